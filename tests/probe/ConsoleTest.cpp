#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <cerrno>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <vector>

#include "Console.h"
#include "Rtl/RtlException.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Points a standard descriptor at a pipe for the life of the object.
class CapturedDescriptor {
 public:
  explicit CapturedDescriptor(int descriptor) : descriptor_(descriptor), saved_(::dup(descriptor)) {
    EXPECT_EQ(::pipe(ends_), 0);
    EXPECT_GE(::dup2(ends_[1], descriptor_), 0);
  }
  ~CapturedDescriptor() { Restore(); }

  // Puts the descriptor back and gives what was written to it.
  std::string Finish() {
    Restore();
    std::string bytes;
    char buffer[256];
    ssize_t count = 0;
    while ((count = ::read(ends_[0], buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(count));
    ::close(ends_[0]);
    ends_[0] = -1;
    return bytes;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, descriptor_);
    ::close(saved_);
    saved_ = -1;
    ::close(ends_[1]);
  }

  int descriptor_;
  int saved_;
  int ends_[2] = {-1, -1};
};

struct LineEndCase {
  std::string text;
  std::string written;
};

TEST(ConsoleWriteLine, EndsEachLineWithLineFeedAndTurnsCrLfIntoLineFeed) {
  const std::vector<LineEndCase> cases = {
      {"Reply from 127.0.0.1:80 OK. Time=001ms", "Reply from 127.0.0.1:80 OK. Time=001ms\n"},
      {"", "\n"},
      {" ", " \n"},
      {"Socket Error # 10061\r\nConnection refused.", "Socket Error # 10061\nConnection refused.\n"},
      {"a\rb\nc\r", "a\rb\nc\r\n"},
      {"\r\n\r\n", "\n\n\n"},
      {std::string("nul\0byte", 8), std::string("nul\0byte\n", 9)},
  };
  for (const auto& c : cases) {
    CapturedDescriptor output(STDOUT_FILENO);
    vantick::console::WriteLine(c.text);
    EXPECT_EQ(output.Finish(), c.written);
  }
}

TEST(ConsoleWriteLine, RaisesWhenStandardOutputIsGone) {
  const int saved = ::dup(STDOUT_FILENO);
  ::close(STDOUT_FILENO);
  bool raised = false;
  try {
    vantick::console::WriteLine("lost");
  } catch (const EOSError& failure) {
    raised = true;
    EXPECT_EQ(failure.ErrorCode(), EBADF);
  }
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  EXPECT_TRUE(raised);
}

TEST(ConsoleWriteErrorLine, WritesToStandardErrorWithTheSameLineEnds) {
  CapturedDescriptor error(STDERR_FILENO);
  vantick::console::WriteErrorLine("Exception E in module m at 00000000.\r\nmessage.\r\n");
  EXPECT_EQ(error.Finish(), "Exception E in module m at 00000000.\nmessage.\n\n");
}

TEST(ConsoleStopSignal, WaitsUntilTheDeadlineWhenNoStopComes) {
  vantick::console::StopSignal stop;
  const auto start = Clock::now();
  stop.WaitUntil(start + 150ms);
  EXPECT_GE(Clock::now() - start, 150ms);
  EXPECT_FALSE(stop.Requested());
}

TEST(ConsoleStopSignal, ATerminationSignalEndsTheWaitAndStaysRequested) {
  vantick::console::StopSignal stop;
  std::thread sender([] {
    std::this_thread::sleep_for(100ms);
    ::kill(::getpid(), SIGTERM);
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

TEST(ConsoleModuleFileName, IsTheProgramFileWithoutDirectory) {
  EXPECT_EQ(vantick::console::ModuleFileName(), "probe_tests");
}

TEST(ConsoleNativeClassName, IsReadable) {
  EXPECT_EQ(vantick::console::NativeClassName(typeid(std::runtime_error)), "std::runtime_error");
}

}  // namespace
