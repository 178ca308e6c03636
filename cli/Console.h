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

// What became of a line handed to WriteLine.
enum class LineOutcome {
  Written,
  // A stop was requested while standard output took nothing (a reader that
  // has stopped reading): the line, or what was left of it, was dropped.
  DroppedAtStop,
};

// Writes `text` and a line end to standard output and hands both to the
// system at once, also when standard output is a pipe or a file, so that no
// line waits in a buffer or is lost when the process is stopped. Each CR LF
// inside the text becomes the platform's line end (LF on POSIX). While the
// output takes nothing, the line waits, but not past a stop request; once a
// stop is requested, a line is written only as far as the output takes it
// at once. Raises EOSError when the system refuses the write.
LineOutcome WriteLine(std::string_view text);

// As WriteLine, for standard error, and it gives up the same way at a stop.
// Never raises: there is nowhere left to report a failure of the failure
// report.
void WriteErrorLine(std::string_view text);

// Makes sure that the standard descriptors are taken before the process
// opens anything, so that no socket of a probe gets the number of a closed
// one (on POSIX, 0, 1 and 2). A closed one stays as unusable as it was.
void EnsureStandardDescriptors();

// Turns the interrupt and termination requests of the platform (SIGINT and
// SIGTERM on POSIX) into a stop request that the probe loop polls, instead of
// the default end of the process. Only one may exist at a time, and it must
// be created before the process starts any other thread: on POSIX it blocks
// the signals in the creating thread, every later thread inherits that, and
// a watcher thread, started by the first question, takes them. So no system
// call of a connect worker is ever interrupted by them.
//
// Signals that come together are one stop. A second one that comes at least
// kSecondStopPause after the first, while the stop is not yet taken, ends the
// process at once (128 + signal on POSIX): the hurry of a user whose stop is
// held up, by a name lookup that hangs, say.
class StopSignal {
 public:
  // Never raises but for memory.
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // True once a stop has been requested; the caller then takes it and ends
  // by itself, and later stop signals no longer end the process. Raises
  // EThread when the watcher cannot be started.
  bool Requested();

  // Returns at `deadline`, or at once when a stop is or becomes requested.
  // Raises as Requested.
  void WaitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Shorter than a person takes to press Ctrl-C twice; longer than lies
// between the two signals that a shell or GNU timeout sends for one stop.
inline constexpr std::chrono::milliseconds kSecondStopPause{300};

// Turns the platform's request to read the configuration again (SIGHUP on
// POSIX, as daemons take it) into a request that a service's loop polls,
// instead of the default end of the process. Only a service that has
// something to read again creates one; every other form keeps the default,
// so that a hang-up still ends it. Windows has no such request: there
// Requested is always false.
//
// Only one may exist at a time. It may be created while other threads run
// already, and it must be destroyed on the thread that created it. On POSIX
// a handler that only sets a flag takes the signal on whichever thread it
// is delivered to, so that no thread's delivery can end the process; the
// signal is also blocked in the creating thread, and so in every thread
// started later, which therefore never sees a system call cut short by it.
class ReloadSignal {
 public:
  // Never raises but for memory.
  ReloadSignal();
  // Puts back the disposition of the signal from before, and the creating
  // thread's block of it. A request that has not been asked for is dropped.
  ~ReloadSignal();
  ReloadSignal(const ReloadSignal&) = delete;
  ReloadSignal& operator=(const ReloadSignal&) = delete;

  // True once for all the requests that came since the last call (they
  // coalesce into one); never waits.
  bool Requested();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The program's arguments, split by the platform's rules: on POSIX the
// shell has split them; on Windows the whole command-line text is split
// (characters 1 to 32 separate, double quotes group and are removed).
cli::CommandLine ProgramArguments(int argc, const char* const* argv);

// The running program's file name without its directory.
std::string ModuleFileName();

// The offset of a code address within the program image that holds it, so
// that the same place reads the same in every run.
std::uint32_t CodeOffset(std::uintptr_t codeAddress);

// A readable name of a C++ type, for failures from outside the exception
// family.
std::string NativeClassName(const std::type_info& type);

}  // namespace vantick::console
