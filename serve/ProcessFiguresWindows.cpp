// The process figures on Windows: processor time, start time and memory.
// Windows has handles rather than descriptors, so those two stay empty.
#include <windows.h>
#include <psapi.h>

#include "ProcessFigures.h"

namespace vantick::serve {

namespace {

// 100-nanosecond units.
double Ticks(const FILETIME& time) {
  return static_cast<double>(static_cast<unsigned long long>(time.dwHighDateTime) << 32 | time.dwLowDateTime);
}

// From 1601-01-01 to 1970-01-01, in 100-nanosecond units.
constexpr double kEpochDifference = 116444736000000000.0;

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures figures;
  FILETIME creation{}, exit{}, kernel{}, user{};
  if (GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user)) {
    figures.cpuSeconds = (Ticks(kernel) + Ticks(user)) / 1e7;
    figures.startTimeSeconds = (Ticks(creation) - kEpochDifference) / 1e7;
  }
  PROCESS_MEMORY_COUNTERS_EX memory{};
  if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory),
                           sizeof memory)) {
    figures.residentBytes = static_cast<double>(memory.WorkingSetSize);
    // Wine gives 0 here, which would read as a figure.
    if (memory.PrivateUsage > 0) figures.virtualBytes = static_cast<double>(memory.PrivateUsage);
  }
  return figures;
}

}  // namespace vantick::serve
