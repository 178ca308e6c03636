#include <gtest/gtest.h>

#include <fcntl.h>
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

// Sends the process a termination request after `delay`, from a thread
// started after the StopSignal, which therefore blocks it too.
class DelayedTermination {
 public:
  explicit DelayedTermination(std::chrono::milliseconds delay)
      : sender_([delay] {
          std::this_thread::sleep_for(delay);
          ::kill(::getpid(), SIGTERM);
        }) {}
  ~DelayedTermination() { sender_.join(); }

 private:
  std::thread sender_;
};

// Standard output led into a pipe of one page that nobody reads.
class StalledOutput {
 public:
  StalledOutput() : saved_(::dup(STDOUT_FILENO)) {
    EXPECT_EQ(::pipe(ends_), 0);
    EXPECT_GE(::fcntl(ends_[1], F_SETPIPE_SZ, 4096), 0);
    EXPECT_GE(::dup2(ends_[1], STDOUT_FILENO), 0);
  }
  ~StalledOutput() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(ends_[0]);
    ::close(ends_[1]);
  }

  // Reads what the pipe holds, up to `limit` bytes.
  std::string Read(std::size_t limit) {
    ::fcntl(ends_[0], F_SETFL, O_NONBLOCK);
    std::string bytes(limit, '\0');
    const ssize_t count = ::read(ends_[0], bytes.data(), limit);
    bytes.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    return bytes;
  }

 private:
  int saved_;
  int ends_[2] = {-1, -1};
};

TEST(ConsoleWriteLine, GivesUpTheLineAtAStopWhileTheOutputTakesNothing) {
  vantick::console::StopSignal stop;
  EXPECT_FALSE(stop.Requested());
  StalledOutput output;
  // The first line takes the pipe's one page; the second waits for room.
  EXPECT_EQ(vantick::console::WriteLine("first"), vantick::console::LineOutcome::Written);
  const auto start = Clock::now();
  {
    DelayedTermination termination(200ms);
    EXPECT_EQ(vantick::console::WriteLine("second"), vantick::console::LineOutcome::DroppedAtStop);
  }
  EXPECT_GE(Clock::now() - start, 150ms) << "the line waited for room until the stop";
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(stop.Requested());
  // After the stop, a line that does not go at once is dropped at once.
  const auto again = Clock::now();
  EXPECT_EQ(vantick::console::WriteLine("BYE"), vantick::console::LineOutcome::DroppedAtStop);
  EXPECT_LT(Clock::now() - again, 5s);
  EXPECT_EQ(output.Read(4096), "first\n");
  // With room again, a line goes out whole.
  EXPECT_EQ(vantick::console::WriteLine("BYE"), vantick::console::LineOutcome::Written);
  EXPECT_EQ(output.Read(4096), "BYE\n");
}

TEST(ConsoleWriteLine, ALineCutShortAtAStopIsEndedBeforeTheNext) {
  vantick::console::StopSignal stop;
  EXPECT_FALSE(stop.Requested());
  StalledOutput output;
  // A line of three pages: the first page goes, the rest waits for room
  // that does not come before the stop.
  const std::string longLine(3 * 4096, 'x');
  DelayedTermination termination(200ms);
  EXPECT_EQ(vantick::console::WriteLine(longLine), vantick::console::LineOutcome::DroppedAtStop);
  const std::string taken = output.Read(3 * 4096);
  EXPECT_FALSE(taken.empty());
  EXPECT_LT(taken.size(), longLine.size());
  EXPECT_EQ(taken, std::string(taken.size(), 'x'));
  EXPECT_EQ(vantick::console::WriteLine("BYE"), vantick::console::LineOutcome::Written);
  EXPECT_EQ(output.Read(4096), "\nBYE\n");
}

TEST(ConsoleStopSignal, TwoSignalsTogetherAreOneStop) {
  vantick::console::StopSignal stop;
  stop.WaitUntil(Clock::now());  // starts the watcher
  ::kill(::getpid(), SIGTERM);
  std::this_thread::sleep_for(20ms);
  ::kill(::getpid(), SIGTERM);
  // A second signal taken as a hurry would have ended this process.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(stop.Requested());
}

TEST(ConsoleStopSignal, ASignalAfterTheStopWasTakenIsIgnored) {
  vantick::console::StopSignal stop;
  {
    DelayedTermination termination(50ms);
    stop.WaitUntil(Clock::now() + 20s);
  }
  ASSERT_TRUE(stop.Requested());
  // Well past the pause that makes a second signal a hurry; the stop is
  // taken, so the tool ends by itself.
  std::this_thread::sleep_for(vantick::console::kSecondStopPause + 200ms);
  ::kill(::getpid(), SIGTERM);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(stop.Requested());
}

TEST(ConsoleModuleFileName, IsTheProgramFileWithoutDirectory) {
  EXPECT_EQ(vantick::console::ModuleFileName(), "probe_tests");
}

TEST(ConsoleNativeClassName, IsReadable) {
  EXPECT_EQ(vantick::console::NativeClassName(typeid(std::runtime_error)), "std::runtime_error");
}

}  // namespace
