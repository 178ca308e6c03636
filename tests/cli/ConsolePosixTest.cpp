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

// Standard output led into a pipe of one page that nobody reads, until
// Restore. Nothing is checked while it leads there: a failure written into
// that pipe would be lost, or would wait for room for good. So the tests
// record what they see and check it after Restore.
class StalledOutput {
 public:
  StalledOutput() : saved_(::dup(STDOUT_FILENO)) {
    ready_ = saved_ >= 0 && ::pipe(ends_) == 0 && ::fcntl(ends_[1], F_SETPIPE_SZ, 4096) >= 0 &&
             ::dup2(ends_[1], STDOUT_FILENO) >= 0;
  }
  ~StalledOutput() {
    Restore();
    ::close(ends_[0]);
    ::close(ends_[1]);
  }

  // Whether standard output leads into the pipe.
  bool Ready() const { return ready_; }

  // Leads standard output back to where it led before.
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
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
  bool ready_ = false;
};

using vantick::console::LineOutcome;

TEST(ConsoleWriteLine, GivesUpTheLineAtAStopWhileTheOutputTakesNothing) {
  vantick::console::StopSignal stop;
  EXPECT_FALSE(stop.Requested());
  StalledOutput output;
  // The first line takes the pipe's one page; the second waits for room.
  const LineOutcome first = vantick::console::WriteLine("first");
  const auto start = Clock::now();
  LineOutcome second;
  {
    DelayedTermination termination(200ms);
    second = vantick::console::WriteLine("second");
  }
  const auto secondTook = Clock::now() - start;
  const bool requested = stop.Requested();
  // After the stop, a line that does not go at once is dropped at once.
  const auto again = Clock::now();
  const LineOutcome bye = vantick::console::WriteLine("BYE");
  const auto byeTook = Clock::now() - again;
  const std::string taken = output.Read(4096);
  // With room again, a line goes out whole.
  const LineOutcome byeWithRoom = vantick::console::WriteLine("BYE");
  const std::string byeWritten = output.Read(4096);
  output.Restore();

  ASSERT_TRUE(output.Ready());
  EXPECT_EQ(first, LineOutcome::Written);
  EXPECT_EQ(second, LineOutcome::DroppedAtStop);
  EXPECT_GE(secondTook, 150ms) << "the line waited for room until the stop";
  EXPECT_LT(secondTook, 10s);
  EXPECT_TRUE(requested);
  EXPECT_EQ(bye, LineOutcome::DroppedAtStop);
  EXPECT_LT(byeTook, 5s);
  EXPECT_EQ(taken, "first\n");
  EXPECT_EQ(byeWithRoom, LineOutcome::Written);
  EXPECT_EQ(byeWritten, "BYE\n");
}

TEST(ConsoleWriteLine, ALineCutShortAtAStopIsEndedBeforeTheNext) {
  vantick::console::StopSignal stop;
  EXPECT_FALSE(stop.Requested());
  StalledOutput output;
  // A line of three pages: the first page goes, the rest waits for room
  // that does not come before the stop.
  const std::string longLine(3 * 4096, 'x');
  DelayedTermination termination(200ms);
  const LineOutcome cut = vantick::console::WriteLine(longLine);
  const std::string taken = output.Read(3 * 4096);
  const LineOutcome bye = vantick::console::WriteLine("BYE");
  const std::string byeWritten = output.Read(4096);
  output.Restore();

  ASSERT_TRUE(output.Ready());
  EXPECT_EQ(cut, LineOutcome::DroppedAtStop);
  EXPECT_FALSE(taken.empty());
  EXPECT_LT(taken.size(), longLine.size());
  EXPECT_EQ(taken, std::string(taken.size(), 'x'));
  EXPECT_EQ(bye, LineOutcome::Written);
  EXPECT_EQ(byeWritten, "\nBYE\n");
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
