/*
 * Swaps what the standard descriptor numbers lead to with dup and dup2; captured text stays in the
 * pipe until Finish reads it, so output beyond the pipe's capacity would block the writer.
 */
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "ConsoleTestSeam.h"

namespace console_test {

struct CapturedStream::Pipe {
  int descriptor = -1;
  int saved = -1;
  int ends[2] = {-1, -1};

  // Both write ends must go, the copy that dup2 replaces and ends[1], or the read loop in Finish
  // would never meet end of file. With saved at -1, the destructor's call after Finish does
  // nothing.
  void Restore() {
    if (saved < 0) return;
    ::dup2(saved, descriptor);
    ::close(saved);
    saved = -1;
    ::close(ends[1]);
  }
};

CapturedStream::CapturedStream(StandardStream stream) : pipe_(std::make_unique<Pipe>()) {
  pipe_->descriptor = stream == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO;
  pipe_->saved = ::dup(pipe_->descriptor);
  EXPECT_EQ(::pipe(pipe_->ends), 0);
  EXPECT_GE(::dup2(pipe_->ends[1], pipe_->descriptor), 0);
}

CapturedStream::~CapturedStream() {
  pipe_->Restore();
  if (pipe_->ends[0] >= 0) ::close(pipe_->ends[0]);
}

std::string CapturedStream::Finish() {
  pipe_->Restore();
  std::string bytes;
  char buffer[256];
  ssize_t count = 0;
  while ((count = ::read(pipe_->ends[0], buffer, sizeof buffer)) > 0) {
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(pipe_->ends[0]);
  pipe_->ends[0] = -1;
  return bytes;
}

struct LostStandardOutput::Saved {
  // Duplicated in the constructor's initialiser, before its body closes the original.
  int descriptor = ::dup(STDOUT_FILENO);
};

LostStandardOutput::LostStandardOutput() : saved_(std::make_unique<Saved>()) { ::close(STDOUT_FILENO); }

LostStandardOutput::~LostStandardOutput() {
  ::dup2(saved_->descriptor, STDOUT_FILENO);
  ::close(saved_->descriptor);
}

int LostStandardOutput::WriteErrorCode() { return EBADF; }

bool PrepareStopRequests() { return true; }

void SendStopRequest() { ::kill(::getpid(), SIGTERM); }

}  // namespace console_test
