/*
 * Swaps the process's standard handles with SetStdHandle, which reaches code that calls
 * GetStdHandle afterwards; captured text waits in the pipe until Finish reads it, so output beyond
 * its buffer would block the writer.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "ConsoleTestSeam.h"

namespace console_test {

struct CapturedStream::Pipe {
  DWORD which = 0;
  HANDLE saved = nullptr;
  HANDLE read = nullptr;
  HANDLE write = nullptr;

  // Once the write handle is closed, ReadFile in Finish fails when the pipe is drained, which ends
  // its loop. A null write makes a second call do nothing.
  void Restore() {
    if (write == nullptr) return;
    SetStdHandle(which, saved);
    CloseHandle(write);
    write = nullptr;
  }
};

CapturedStream::CapturedStream(StandardStream stream) : pipe_(std::make_unique<Pipe>()) {
  pipe_->which = stream == StandardStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
  pipe_->saved = GetStdHandle(pipe_->which);
  EXPECT_TRUE(CreatePipe(&pipe_->read, &pipe_->write, nullptr, 0));
  EXPECT_TRUE(SetStdHandle(pipe_->which, pipe_->write));
}

CapturedStream::~CapturedStream() {
  pipe_->Restore();
  if (pipe_->read != nullptr) CloseHandle(pipe_->read);
}

std::string CapturedStream::Finish() {
  pipe_->Restore();
  std::string bytes;
  char buffer[256];
  DWORD count = 0;
  while (ReadFile(pipe_->read, buffer, sizeof buffer, &count, nullptr) && count > 0) bytes.append(buffer, count);
  return bytes;
}

struct LostStandardOutput::Saved {
  HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
};

LostStandardOutput::LostStandardOutput() : saved_(std::make_unique<Saved>()) {
  SetStdHandle(STD_OUTPUT_HANDLE, INVALID_HANDLE_VALUE);
}

LostStandardOutput::~LostStandardOutput() { SetStdHandle(STD_OUTPUT_HANDLE, saved_->handle); }

int LostStandardOutput::WriteErrorCode() { return ERROR_INVALID_HANDLE; }

// AllocConsole fails while the process still has a console, so that one is let go first.
bool PrepareStopRequests() {
  FreeConsole();
  return AllocConsole() != FALSE;
}

// Group 0 means every process that shares this console.
void SendStopRequest() { GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0); }

}  // namespace console_test
