// The console layer: the one part of the tool that differs between
// operating systems. Each OS has its own source file; CMake picks it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

#include "Arguments.h"

namespace vantick::console {

// Writes `text` and a line end to standard output and hands both to the
// system at once, also when standard output is a pipe or a file, so that no
// line waits in a buffer or is lost when the process is stopped. Each CR LF
// inside the text becomes the platform's line end (LF on POSIX). Raises
// EOSError when the system refuses the write.
void WriteLine(std::string_view text);

// As WriteLine, for standard error. Never raises: there is nowhere left to
// report a failure of the failure report.
void WriteErrorLine(std::string_view text);

// Turns the interrupt and termination requests of the platform (SIGINT and
// SIGTERM on POSIX) into a stop request that the probe loop polls, instead of
// the default end of the process. Only one may exist at a time, and it must
// be created before the process starts any other thread: on POSIX it blocks
// the signals in the creating thread, every later thread inherits that, and
// a watcher thread takes them. So no system call of a connect worker is
// ever interrupted by them.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  bool Requested() const;

  // Returns at `deadline`, or at once when a stop is or becomes requested.
  void WaitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The program's arguments, split by the platform's rules: on POSIX the
// shell has split them; on Windows the whole command-line text is split
// (characters 1 to 32 separate, double quotes group and are removed).
probe::CommandLine ProgramArguments(int argc, const char* const* argv);

// The running program's file name without its directory.
std::string ModuleFileName();

// The offset of a code address within the program image that holds it, so
// that the same place reads the same in every run.
std::uint32_t CodeOffset(std::uintptr_t codeAddress);

// A readable name of a C++ type, for failures from outside the exception
// family.
std::string NativeClassName(const std::type_info& type);

}  // namespace vantick::console
