/*
 * Tests the console functions on Windows through the process's real standard handles. The output
 * tests swap a standard handle for the write end of an anonymous pipe, write through the console
 * functions, then put the handle back and compare the bytes drained from the read end. The stop
 * tests measure waits on a steady clock and raise a genuine Ctrl+C in a console allocated for the
 * purpose. The standard handles belong to the whole process, so a test that swaps one has to
 * restore it before the next test runs.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "Console.h"
#include "Rtl/RtlException.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Points a standard handle at a pipe for the life of the object.
class CapturedHandle {
 public:
  explicit CapturedHandle(DWORD which) : which_(which), saved_(GetStdHandle(which)) {
    EXPECT_TRUE(CreatePipe(&read_, &write_, nullptr, 0));
    EXPECT_TRUE(SetStdHandle(which_, write_));
  }
  ~CapturedHandle() {
    Restore();
    if (read_ != nullptr) CloseHandle(read_);
  }

  // Puts the handle back and gives what was written to it.
  std::string Finish() {
    // Closing write_ has to come first: once it is closed and the pipe is empty, ReadFile fails
    // and ends the loop, while with it still open the last read would block.
    Restore();
    std::string bytes;
    char buffer[256];
    DWORD count = 0;
    while (ReadFile(read_, buffer, sizeof buffer, &count, nullptr) && count > 0) {
      bytes.append(buffer, count);
    }
    return bytes;
  }

 private:
  void Restore() {
    // A null write_ marks the handle as already put back, so the destructor's call after Finish
    // does nothing.
    if (write_ == nullptr) return;
    SetStdHandle(which_, saved_);
    CloseHandle(write_);
    write_ = nullptr;
  }

  DWORD which_;
  HANDLE saved_;
  HANDLE read_ = nullptr;
  HANDLE write_ = nullptr;
};

struct LineEndCase {
  std::string text;
  std::string written;
};

TEST(ConsoleWriteLine, EndsEachLineWithCrLfAndKeepsTheTextsOwn) {
  // The text with a NUL inside needs explicit lengths, 8 going in and 10 with CR LF added, or the
  // string would end at the NUL.
  const std::vector<LineEndCase> cases = {
      {"Reply from 127.0.0.1:80 OK. Time=001ms", "Reply from 127.0.0.1:80 OK. Time=001ms\r\n"},
      {"", "\r\n"},
      {" ", " \r\n"},
      {"Socket Error # 10061\r\nConnection refused.",
       "Socket Error # 10061\r\nConnection refused.\r\n"},
      {"a\rb\nc", "a\rb\nc\r\n"},
      {std::string("nul\0byte", 8), std::string("nul\0byte\r\n", 10)},
  };
  for (const auto& c : cases) {
    CapturedHandle output(STD_OUTPUT_HANDLE);
    vantick::console::WriteLine(c.text);
    EXPECT_EQ(output.Finish(), c.written);
  }
}

TEST(ConsoleWriteLine, RaisesWhenStandardOutputIsGone) {
  const HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, INVALID_HANDLE_VALUE);
  // Without the flag, a call that raised nothing would skip the catch block and pass unchecked.
  bool raised = false;
  try {
    vantick::console::WriteLine("lost");
  } catch (const EOSError& failure) {
    raised = true;
    EXPECT_EQ(failure.ErrorCode(), ERROR_INVALID_HANDLE);
  }
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  EXPECT_TRUE(raised);
}

TEST(ConsoleWriteErrorLine, WritesToStandardErrorWithCrLf) {
  CapturedHandle error(STD_ERROR_HANDLE);
  vantick::console::WriteErrorLine("Exception E in module m at 00000000.\r\nmessage.\r\n");
  // The text ends in CR LF already and the call adds its own, hence the empty last line.
  EXPECT_EQ(error.Finish(), "Exception E in module m at 00000000.\r\nmessage.\r\n\r\n");
}

TEST(ConsoleWriteErrorLine, ConvertsFromTheAnsiToTheOemCodePage) {
  // The expected bytes hold for this pair of code pages alone.
  if (GetACP() != 1252 || GetOEMCP() != 437) {
    GTEST_SKIP() << "the code pages here are " << GetACP() << " and " << GetOEMCP();
  }
  CapturedHandle error(STD_ERROR_HANDLE);
  // 'é' and '£' in Windows-1252; in code page 437 they are 0x82 and 0x9C.
  vantick::console::WriteErrorLine("caf\xE9 \xA3");
  EXPECT_EQ(error.Finish(), "caf\x82 \x9C\r\n");
}

TEST(ConsoleStopSignal, WaitsUntilTheDeadlineWhenNoStopComes) {
  vantick::console::StopSignal stop;
  const auto start = Clock::now();
  stop.WaitUntil(start + 150ms);
  EXPECT_GE(Clock::now() - start, 150ms);
  EXPECT_FALSE(stop.Requested());
}

TEST(ConsoleStopSignal, CtrlCEndsTheWaitAndStaysRequested) {
  // A console of this test's own, so that the event reaches nobody else.
  FreeConsole();
  ASSERT_TRUE(AllocConsole());
  // The stop signal exists before the event is raised, since a Ctrl+C that nothing handles ends
  // the process.
  vantick::console::StopSignal stop;
  std::thread sender([] {
    std::this_thread::sleep_for(100ms);
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  });
  const auto start = Clock::now();
  stop.WaitUntil(start + 20s);
  sender.join();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(stop.Requested());
  const auto again = Clock::now();
  stop.WaitUntil(again + 20s);
  EXPECT_LT(Clock::now() - again, 5s);
}

TEST(ConsoleModuleFileName, IsTheProgramFileWithoutDirectory) {
  EXPECT_EQ(vantick::console::ModuleFileName(), "probe_tests.exe");
}

TEST(ConsoleCodeOffset, IsTheOffsetWithinTheProgramImage) {
  // The module handle of the program is its load address, so the subtraction below gives an offset
  // that does not change with where the image is loaded.
  const auto base = reinterpret_cast<std::uintptr_t>(GetModuleHandleA(nullptr));
  const auto address = reinterpret_cast<std::uintptr_t>(&vantick::console::ModuleFileName);
  EXPECT_EQ(vantick::console::CodeOffset(address), static_cast<std::uint32_t>(address - base));
  EXPECT_LT(vantick::console::CodeOffset(address), 0x10000000u);
}

TEST(ConsoleNativeClassName, IsReadable) {
  EXPECT_EQ(vantick::console::NativeClassName(typeid(std::runtime_error)), "std::runtime_error");
}

}  // namespace
