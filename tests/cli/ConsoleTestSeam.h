// What the console tests do differently per OS: lead a standard stream into
// a pipe, take standard output away, and send this process a stop request.
// One source file per OS implements this; CMake picks it.
#pragma once

#include <memory>
#include <string>

namespace console_test {

enum class StandardStream { Output, Error };

// Leads a standard stream of this process into a pipe for the life of the
// object.
class CapturedStream {
 public:
  explicit CapturedStream(StandardStream stream);
  ~CapturedStream();

  // Puts the stream back and gives what was written to it.
  std::string Finish();

 private:
  struct Pipe;
  std::unique_ptr<Pipe> pipe_;
};

// Leaves this process without a usable standard output for the life of the
// object.
class LostStandardOutput {
 public:
  LostStandardOutput();
  ~LostStandardOutput();

  // The system's error code for a write to it: EBADF on POSIX,
  // ERROR_INVALID_HANDLE on Windows.
  static int WriteErrorCode();

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

// Makes this process able to receive the stop requests of SendStopRequest
// (on Windows, a console of its own, so that the event reaches nobody else).
// False when it cannot. Call it before the StopSignal is created.
bool PrepareStopRequests();

// Sends this process the platform's stop request: SIGTERM on POSIX, Ctrl-C on
// Windows.
void SendStopRequest();

}  // namespace console_test
