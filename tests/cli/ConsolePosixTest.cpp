// The console layer's POSIX-only behaviour: a line that meets a standard
// output that takes nothing, stop signals that come together or late, and
// hang-ups taken as requests to read the configuration again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Console.h"
#include "ProbeEnvironment.h"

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

// Asks until the reload signal reports a request, or `limit` has passed: a
// hang-up that another thread takes reaches the flag a moment later.
bool RequestedWithin(vantick::console::ReloadSignal& reload, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!reload.Requested()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A thread started before the ReloadSignal, so that it does not block
// SIGHUP: the system may deliver the signal to it. It runs the task handed
// to Run, one at a time, and reports the system thread id it runs on.
class EarlierThread {
 public:
  EarlierThread() : thread_([this] { Serve(); }) {}
  ~EarlierThread() {
    Run(nullptr);
    thread_.join();
  }

  // Runs `task` on the thread and returns once it is done; a null task ends
  // the thread.
  void Run(std::function<void()> task) {
    std::unique_lock<std::mutex> lock(mutex_);
    task_ = std::move(task);
    hasTask_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !hasTask_; });
  }

  // Starts `task` on the thread without waiting for it to end.
  void Start(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    task_ = std::move(task);
    hasTask_ = true;
    changed_.notify_all();
  }

  // Waits for the task given to Start.
  void Finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !hasTask_; });
  }

  pthread_t Handle() { return thread_.native_handle(); }

  pid_t SystemId() const { return systemId_.load(); }

 private:
  void Serve() {
    systemId_.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return hasTask_; });
        task = task_;
      }
      if (task) task();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        hasTask_ = false;
      }
      changed_.notify_all();
      if (!task) return;
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> task_;
  bool hasTask_ = false;
  std::atomic<pid_t> systemId_{0};
  std::thread thread_;
};

// The scheduling state of a thread of this process ('S' while it sleeps in
// a system call), from /proc.
char ThreadState(pid_t thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state follows the name, which is in parentheses and may hold spaces.
  const std::size_t nameEnd = line.rfind(')');
  return nameEnd == std::string::npos || nameEnd + 2 >= line.size() ? '?' : line[nameEnd + 2];
}

using vantick::console::ReloadSignal;

TEST(ConsoleReloadSignal, HangUpsAskedForTogetherAreOneRequest) {
  for (const int hangUps : {1, 3}) {
    ReloadSignal reload;
    EXPECT_FALSE(reload.Requested());
    // Blocked in this thread: they wait in the pending set together.
    for (int i = 0; i < hangUps; ++i) ::kill(::getpid(), SIGHUP);
    EXPECT_TRUE(RequestedWithin(reload, 5s)) << hangUps << " hang-ups";
    EXPECT_FALSE(reload.Requested()) << hangUps << " hang-ups";
    // A later hang-up is a request again.
    ::kill(::getpid(), SIGHUP);
    EXPECT_TRUE(RequestedWithin(reload, 5s)) << hangUps << " hang-ups";
    EXPECT_FALSE(reload.Requested()) << hangUps << " hang-ups";
  }
}

TEST(ConsoleReloadSignal, HangUpsTakenByAThreadFromBeforeAreOneRequest) {
  EarlierThread earlier;
  ReloadSignal reload;
  // Raised at itself by a thread that does not block it, each one runs the
  // handler before raise returns; with the default in force, the first
  // would have ended this process.
  earlier.Run([] {
    for (int i = 0; i < 3; ++i) ::raise(SIGHUP);
  });
  EXPECT_TRUE(reload.Requested());
  EXPECT_FALSE(reload.Requested());
}

// So that no system call of a worker started later is ever cut short by a
// hang-up.
TEST(ConsoleReloadSignal, AThreadStartedWhileItExistsBlocksTheSignal) {
  ReloadSignal reload;
  bool blocked = false;
  std::thread later([&blocked] {
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    blocked = sigismember(&mask, SIGHUP) == 1;
  });
  later.join();
  EXPECT_TRUE(blocked);
}

// ThreadSanitizer runs a signal's handler only once the thread leaves the
// intercepted call that the signal met; a read that the system restarts
// never leaves it, so there the handler cannot be seen to run in time.
#if defined(__SANITIZE_THREAD__)
constexpr bool kHandlersWaitForTheCallTheyMeet = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kHandlersWaitForTheCallTheyMeet = true;
#else
constexpr bool kHandlersWaitForTheCallTheyMeet = false;
#endif
#else
constexpr bool kHandlersWaitForTheCallTheyMeet = false;
#endif

TEST(ConsoleReloadSignal, AHangUpDoesNotCutShortAReadOfAThreadFromBefore) {
  if (kHandlersWaitForTheCallTheyMeet) {
    GTEST_SKIP() << "under ThreadSanitizer a handler waits for the read that the signal met to end";
  }
  int ends[2] = {-1, -1};
  ASSERT_EQ(::pipe(ends), 0);
  EarlierThread earlier;
  ReloadSignal reload;
  ssize_t count = 0;
  int error = 0;
  std::atomic<bool> reading{false};
  earlier.Start([&] {
    char byte = 0;
    reading.store(true);
    count = ::read(ends[0], &byte, 1);
    error = errno;
  });
  // Until the thread sleeps in its read, so that the signal meets the read:
  // between the flag and the read it runs.
  const auto deadline = Clock::now() + 10s;
  while (!(reading.load() && ThreadState(earlier.SystemId()) == 'S') && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ::pthread_kill(earlier.Handle(), SIGHUP);
  const bool requested = RequestedWithin(reload, 5s);
  ASSERT_EQ(::write(ends[1], "x", 1), 1);
  earlier.Finish();
  ::close(ends[0]);
  ::close(ends[1]);

  EXPECT_TRUE(requested);
  EXPECT_EQ(count, 1) << "errno " << error;
}

// What becomes of a hang-up after the ReloadSignal has gone, in a child
// process, which the default may end.
struct DispositionCase {
  const char* name;
  // Sets the disposition and block of SIGHUP from before the ReloadSignal.
  void (*before)();
  // Runs while the ReloadSignal exists.
  void (*during)();
  // Runs after it has gone; gives the child's exit code.
  int (*after)();
  std::function<bool(int)> expectedEnd;
};

sigset_t HangUpSet() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGHUP);
  return signals;
}

void DefaultAndUnblocked() {
  ::signal(SIGHUP, SIG_DFL);
  const sigset_t signals = HangUpSet();
  ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

void Ignored() {
  DefaultAndUnblocked();
  ::signal(SIGHUP, SIG_IGN);
}

void Blocked() {
  DefaultAndUnblocked();
  const sigset_t signals = HangUpSet();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void Nothing() {}

void HangUp() { ::raise(SIGHUP); }

int HangUpThenZero() {
  ::raise(SIGHUP);
  return 0;
}

// 0 when the hang-up waits in the pending set instead of taking effect.
int HangUpThenZeroIfPending() {
  ::raise(SIGHUP);
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGHUP) == 1 ? 0 : 2;
}

int Zero() { return 0; }

int UnblockThenZero() {
  const sigset_t signals = HangUpSet();
  ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  return 0;
}

TEST(ConsoleReloadSignalDeathTest, ItsEndPutsBackWhatAHangUpDidBefore) {
  const std::vector<DispositionCase> cases = {
      {"default: a hang-up ends the process again", &DefaultAndUnblocked, &Nothing, &HangUpThenZero,
       ::testing::KilledBySignal(SIGHUP)},
      {"ignored: it stays ignored", &Ignored, &Nothing, &HangUpThenZero, ::testing::ExitedWithCode(0)},
      {"blocked: it stays blocked", &Blocked, &Nothing, &HangUpThenZeroIfPending, ::testing::ExitedWithCode(0)},
      {"a request never asked for is dropped, not an end of the process", &DefaultAndUnblocked, &HangUp, &Zero,
       ::testing::ExitedWithCode(0)},
      {"blocked: a request never asked for is not left pending", &Blocked, &HangUp, &UnblockThenZero,
       ::testing::ExitedWithCode(0)},
  };
  for (const DispositionCase& test : cases) {
    EXPECT_EXIT(
        {
          test.before();
          {
            ReloadSignal reload;
            test.during();
          }
          std::_Exit(test.after());
        },
        test.expectedEnd, "")
        << test.name;
  }
}

// The tool keeps a hang-up's default; only the service that asks for it
// turns it into a request.
TEST(ConsoleEnvironmentDeathTest, AHangUpIsARequestOnlyOnceAskedToListen) {
  EXPECT_EXIT(
      {
        DefaultAndUnblocked();
        vantick::cli::ConsoleEnvironment environment;
        ::raise(SIGHUP);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGHUP), "");
  EXPECT_EXIT(
      {
        DefaultAndUnblocked();
        vantick::cli::ConsoleEnvironment environment;
        const bool before = environment.ReloadRequested();
        environment.ListenForReload();
        environment.ListenForReload();
        const bool beforeHangUp = environment.ReloadRequested();
        ::raise(SIGHUP);
        const bool once = environment.ReloadRequested();
        const bool twice = environment.ReloadRequested();
        std::_Exit(!before && !beforeHangUp && once && !twice ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
