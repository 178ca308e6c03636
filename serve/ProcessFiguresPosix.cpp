// The process figures on POSIX systems, from Linux's /proc; elsewhere only
// the descriptor limit.
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ProcessFigures.h"

namespace vantick::serve {

namespace {

// The seconds since the epoch at which the system booted ("btime" of
// /proc/stat).
std::optional<double> BootTime() {
  std::ifstream stat("/proc/stat");
  std::string key;
  while (stat >> key) {
    if (key == "btime") {
      double seconds = 0;
      if (stat >> seconds) return seconds;
      return std::nullopt;
    }
    stat.ignore(1 << 20, '\n');
  }
  return std::nullopt;
}

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures figures;

  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    figures.maxDescriptors = static_cast<double>(limit.rlim_cur);
  }

  std::error_code error;
  std::size_t open = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++open;
  }
  // Less the descriptor that the listing itself held.
  if (!error && open > 0) figures.openDescriptors = static_cast<double>(open - 1);

  std::ifstream statFile("/proc/self/stat");
  std::string line;
  if (!std::getline(statFile, line)) return figures;
  // The command name in field 2 may hold blanks and parentheses; the fields
  // after it start behind its last ')'.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return figures;
  std::istringstream fields(line.substr(close + 2));
  // Field 3 (state) is the first here; utime and stime are fields 14 and 15,
  // starttime 22, vsize 23, rss 24.
  std::string field;
  double utime = 0, stime = 0, start = 0, vsize = 0, rss = 0;
  for (int number = 3; number <= 24 && fields >> field; ++number) {
    if (number == 14) utime = std::stod(field);
    if (number == 15) stime = std::stod(field);
    if (number == 22) start = std::stod(field);
    if (number == 23) vsize = std::stod(field);
    if (number == 24) rss = std::stod(field);
  }
  if (!fields) return figures;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  if (ticks > 0) {
    figures.cpuSeconds = (utime + stime) / ticks;
    if (const std::optional<double> boot = BootTime()) figures.startTimeSeconds = *boot + start / ticks;
  }
  figures.virtualBytes = vsize;
  if (page > 0) figures.residentBytes = rss * page;
  return figures;
}

}  // namespace vantick::serve
