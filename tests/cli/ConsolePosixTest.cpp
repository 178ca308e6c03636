// The console layer's POSIX-only behaviour: a line that meets a standard
// output that takes nothing, and stop signals that come together or late.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "Console.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

// A stop signal that came before the watcher started is the answer of the
// first question, whichever of the two it is, and however the race with the
// starting watcher goes (many rounds, each with a fresh watcher).
TEST(ConsoleStopSignal, ASignalBeforeTheFirstQuestionIsItsAnswer) {
  enum class Question { Requested, WaitUntil };
  for (const Question question : {Question::Requested, Question::WaitUntil}) {
    for (int round = 0; round < 25; ++round) {
      vantick::console::StopSignal stop;
      ::kill(::getpid(), SIGTERM);  // blocked: it waits in the pending set
      if (question == Question::Requested) {
        EXPECT_TRUE(stop.Requested()) << "round " << round;
      } else {
        const auto start = Clock::now();
        stop.WaitUntil(start + 20s);
        EXPECT_LT(Clock::now() - start, 10s) << "round " << round;
        EXPECT_TRUE(stop.Requested()) << "round " << round;
      }
    }
  }
}

}  // namespace
