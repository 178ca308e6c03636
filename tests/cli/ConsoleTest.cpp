// The console layer as every platform has it. What differs per OS comes from
// ConsoleTestSeam.h (how a stream is captured or taken away, how a stop is
// sent) and ToolText.h (the line end).
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "Console.h"
#include "ConsoleTestSeam.h"
#include "Rtl/RtlException.h"
#include "ToolText.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using console_test::CapturedStream;
using console_test::StandardStream;
using vantick::testing::ToolText;

struct LineEndCase {
  std::string text;
  // The lines that must come out, each with the platform's line end.
  std::vector<std::string> written;
};

TEST(ConsoleWriteLine, EndsEachLineAndEachCrLfInsideWithThePlatformsLineEnd) {
  const std::vector<LineEndCase> cases = {
      {"Reply from 127.0.0.1:80 OK. Time=001ms", {"Reply from 127.0.0.1:80 OK. Time=001ms"}},
      {"", {""}},
      {" ", {" "}},
      {"Socket Error # 10061\r\nConnection refused.", {"Socket Error # 10061", "Connection refused."}},
      // A CR or an LF alone is the text's own.
      {"a\rb\nc", {"a\rb\nc"}},
      {"a\rb\nc\r", {"a\rb\nc\r"}},
      {"\r\n\r\n", {"", "", ""}},
      {std::string("nul\0byte", 8), {std::string("nul\0byte", 8)}},
  };
  for (const auto& c : cases) {
    CapturedStream output(StandardStream::Output);
    vantick::console::WriteLine(c.text);
    EXPECT_EQ(output.Finish(), ToolText(c.written));
  }
}

TEST(ConsoleWriteLine, RaisesWhenStandardOutputIsGone) {
  bool raised = false;
  int errorCode = 0;
  {
    // Checked only once standard output is back, where a failure is seen.
    console_test::LostStandardOutput lost;
    try {
      vantick::console::WriteLine("lost");
    } catch (const EOSError& failure) {
      raised = true;
      errorCode = failure.ErrorCode();
    }
  }
  EXPECT_TRUE(raised);
  EXPECT_EQ(errorCode, console_test::LostStandardOutput::WriteErrorCode());
}

TEST(ConsoleWriteErrorLine, WritesToStandardErrorWithTheSameLineEnds) {
  CapturedStream error(StandardStream::Error);
  vantick::console::WriteErrorLine("Exception E in module m at 00000000.\r\nmessage.\r\n");
  EXPECT_EQ(error.Finish(), ToolText({"Exception E in module m at 00000000.", "message.", ""}));
}

TEST(ConsoleStopSignal, WaitsUntilTheDeadlineWhenNoStopComes) {
  vantick::console::StopSignal stop;
  const auto start = Clock::now();
  stop.WaitUntil(start + 150ms);
  EXPECT_GE(Clock::now() - start, 150ms);
  EXPECT_FALSE(stop.Requested());
}

TEST(ConsoleStopSignal, AStopRequestEndsTheWaitAndStaysRequested) {
  ASSERT_TRUE(console_test::PrepareStopRequests());
  vantick::console::StopSignal stop;
  std::thread sender([] {
    std::this_thread::sleep_for(100ms);
    console_test::SendStopRequest();
  });
  const auto start = Clock::now();
  stop.WaitUntil(start + 20s);
  sender.join();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(stop.Requested());
  // Later waits return at once.
  const auto again = Clock::now();
  stop.WaitUntil(again + 20s);
  EXPECT_LT(Clock::now() - again, 5s);
}

// A stop ends a service; it does not make it read its configuration again.
TEST(ConsoleReloadSignal, AStopRequestIsNoReloadRequest) {
  ASSERT_TRUE(console_test::PrepareStopRequests());
  vantick::console::StopSignal stop;
  vantick::console::ReloadSignal reload;
  EXPECT_FALSE(reload.Requested());
  std::thread sender([] {
    std::this_thread::sleep_for(100ms);
    console_test::SendStopRequest();
  });
  stop.WaitUntil(Clock::now() + 20s);
  sender.join();
  EXPECT_TRUE(stop.Requested());
  EXPECT_FALSE(reload.Requested());
}

TEST(ConsoleModuleFileName, IsTheProgramFileWithoutDirectory) {
  EXPECT_EQ(vantick::console::ModuleFileName(), VANTICK_TEST_PROGRAM_FILE_NAME);
}

TEST(ConsoleNativeClassName, IsReadable) {
  EXPECT_EQ(vantick::console::NativeClassName(typeid(std::runtime_error)), "std::runtime_error");
}

}  // namespace
