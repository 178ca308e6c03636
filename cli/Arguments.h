// The tool's command-line arguments, counted the way the driver reads them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantick::cli {

class CommandLine {
 public:
  // Arguments already split, without the program name. An empty argument is
  // dropped: it is neither counted nor given a position.
  explicit CommandLine(std::vector<std::string> arguments);

  // From main's argument vector, which the shell has split (POSIX).
  static CommandLine FromArgv(int argc, const char* const* argv);

  // From one command-line text that starts with the program name, for
  // platforms that hand the program a single text: characters 1 to 32
  // separate arguments, double quotes group text with blanks and are
  // removed, and the program name is not an argument.
  static CommandLine FromText(std::string_view commandLine);

  int Count() const { return static_cast<int>(arguments_.size()); }

  // Argument `index` counted from 1; empty past the last one.
  const std::string& Argument(int index) const;

 private:
  std::vector<std::string> arguments_;
};

}  // namespace vantick::cli
