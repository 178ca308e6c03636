// The console layer on POSIX systems.
#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "Console.h"
#include "IdResourceStrings.h"
#include "Rtl/RtlException.h"

namespace vantick::console {

namespace {

// A CR LF pair inside a text becomes a single LF, and the line gets its LF.
std::string WithLineEnds(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    line.push_back(text[i]);
  }
  line.push_back('\n');
  return line;
}

std::string BaseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

// What the watcher and the rest of the tool share about a stop.
struct StopRecord {
  std::atomic<bool> requested{false};
  // Set by the watcher just before it first waits for a signal. From then
  // on every stop signal goes to it, and the pending set need not be asked
  // for one that it has not taken yet: one system call less per question.
  std::atomic<bool> listening{false};
  // Becomes readable at the first stop request, so that a wait for the next
  // probe's start is one system call (a condition variable's timed wait
  // costs two: the wait and the wake of the mutex it takes back).
  int wakeRead = -1;
  int wakeWrite = -1;
  std::mutex mutex;
  std::condition_variable changed;
  // Under the mutex: when the first stop signal came, and whether the loop
  // has taken the stop.
  std::chrono::steady_clock::time_point firstSignal;
  bool taken = false;
};

// The record of the StopSignal in force, for the writers; null while there
// is none.
std::atomic<StopRecord*> gActiveStop{nullptr};

// True when a stop signal waits on the process: one that came before the
// watcher started, or while there is none (it could not start, or the
// signals are blocked without a StopSignal).
bool StopSignalPending() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
}

bool StopAsked() {
  const StopRecord* record = gActiveStop.load(std::memory_order_acquire);
  if (record != nullptr && record->requested.load(std::memory_order_acquire)) return true;
  if (record != nullptr && record->listening.load(std::memory_order_acquire)) return false;
  return StopSignalPending();
}

// How long a writer whose output takes nothing waits before it looks for a
// stop request again.
constexpr int kStopLookMs = 50;

struct WriteResult {
  enum class End { Complete, Stopped, Failed } end;
  std::size_t written;  // bytes the system took
};

// Writes every byte, waiting while the descriptor takes nothing, but not
// past a stop request; once a stop is asked for, it writes only what the
// descriptor takes at once. A chunk is written only when poll says the
// descriptor takes bytes, and no larger than PIPE_BUF, which a pipe then
// takes whole: the write itself never waits on a pipe. Failed leaves errno
// set.
WriteResult WriteUnlessStopped(int descriptor, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    pollfd target{descriptor, POLLOUT, 0};
    const int ready = ::poll(&target, 1, StopAsked() ? 0 : kStopLookMs);
    if (ready == 0 || (ready < 0 && errno == EINTR)) {
      if (StopAsked()) return {WriteResult::End::Stopped, written};
      continue;
    }
    // Ready, in error (a reader gone, a closed descriptor), or poll itself
    // failed: the write tells what is wrong, if anything.
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - written, PIPE_BUF);
    const ssize_t count = ::write(descriptor, bytes.data() + written, chunk);
    if (count < 0) {
      if (errno == EINTR) continue;
      return {WriteResult::End::Failed, written};
    }
    written += static_cast<std::size_t>(count);
  }
  return {WriteResult::End::Complete, written};
}

// Standard output ends inside a line whose rest was dropped at a stop; the
// next line then starts on a line of its own.
std::atomic<bool> gOutputLineCut{false};

// Closed descriptors are opened on /dev/null for the direction they are not
// used in: a read of standard input and a write to the outputs fail with
// EBADF as they would on a closed descriptor, so the tool reports exactly
// what it would have; only the number is taken.
void HoldIfClosed(int descriptor, int openFlags) {
  if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) return;
  const int opened = ::open("/dev/null", openFlags);
  if (opened < 0 || opened == descriptor) return;
  ::dup2(opened, descriptor);
  ::close(opened);
}

}  // namespace

LineOutcome WriteLine(std::string_view text) {
  std::string line = WithLineEnds(text);
  if (gOutputLineCut.load(std::memory_order_relaxed)) line.insert(0, 1, '\n');
  const WriteResult result = WriteUnlessStopped(STDOUT_FILENO, line);
  switch (result.end) {
    case WriteResult::End::Complete:
      gOutputLineCut.store(false, std::memory_order_relaxed);
      return LineOutcome::Written;
    case WriteResult::End::Stopped:
      if (result.written > 0) gOutputLineCut.store(line[result.written - 1] != '\n', std::memory_order_relaxed);
      return LineOutcome::DroppedAtStop;
    case WriteResult::End::Failed:
      break;
  }
  EOSError::RaiseLastOSError();
}

void WriteErrorLine(std::string_view text) {
  const int saved = errno;
  WriteUnlessStopped(STDERR_FILENO, WithLineEnds(text));
  errno = saved;
}

void EnsureStandardDescriptors() {
  HoldIfClosed(STDIN_FILENO, O_WRONLY);
  HoldIfClosed(STDOUT_FILENO, O_RDONLY);
  HoldIfClosed(STDERR_FILENO, O_RDONLY);
}

// The signals are taken by sigwait on a watcher thread rather than by a
// handler: nothing runs in signal context, and the only thread that ever
// receives them is the watcher.
struct StopSignal::State {
  StopRecord record;
  std::atomic<bool> closing{false};
  std::thread watcher;

  // Started by the first question rather than at construction, so that a
  // tool that cannot start it has written its banner first, and one that
  // probes nothing starts no thread.
  void StartWatching() {
    if (watcher.joinable()) return;
    // Taken here, on the asking thread, rather than by the new watcher: a
    // signal that the watcher had taken but not yet recorded would be in
    // neither the pending set nor the request, and the first question,
    // which must have it for its answer, would miss it.
    TakeEarlySignals();
    try {
      watcher = std::thread([this] { Watch(); });
    } catch (const std::system_error& failure) {
      throw EThread::CreateFormatted(texts::RSThreadCreateError, {failure.code().message()});
    }
    // Until the watcher listens, a question must look at the pending set,
    // where the watcher may just have taken a signal that it has not yet
    // recorded: such a question would say "no stop" after one that said
    // "stop". Waiting here for the watcher to listen leaves the request the
    // only answer from the first question on, and it never goes back, also
    // when a loaded machine starts the watcher late.
    std::unique_lock<std::mutex> lock(record.mutex);
    record.changed.wait(lock, [this] { return record.listening.load(std::memory_order_acquire); });
  }

  // Records every stop signal that waits in the pending set, without
  // waiting for one; false when it is the destructor's call to end.
  bool TakeEarlySignals() {
    const sigset_t signals = StopSignals();
    const timespec noWait{0, 0};
    while (true) {
      const int received = sigtimedwait(&signals, nullptr, &noWait);
      if (received < 0) {
        if (errno == EINTR) continue;
        return true;
      }
      if (!Take(received)) return false;
    }
  }

  void Watch() {
    const sigset_t signals = StopSignals();
    // The signals that came since the first question are taken before the
    // watcher says that it listens, so that no question finds it listening
    // while one of them still waits in the pending set.
    if (!TakeEarlySignals()) return;
    {
      std::lock_guard<std::mutex> lock(record.mutex);
      record.listening.store(true, std::memory_order_release);
    }
    record.changed.notify_all();
    while (true) {
      int received = 0;
      if (sigwait(&signals, &received) != 0) continue;
      if (!Take(received)) return;
    }
  }

  // Records one stop signal; false when it is the destructor's call to end.
  bool Take(int received) {
    if (closing.load(std::memory_order_acquire)) return false;
    const auto now = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(record.mutex);
    if (!record.requested.load(std::memory_order_acquire)) {
      record.firstSignal = now;
      record.requested.store(true, std::memory_order_release);
      lock.unlock();
      record.changed.notify_all();
      WakeWaiter();
      return true;
    }
    // Decided under the lock that taking the stop holds, so that no "BYE"
    // is written before an end with the signal's code.
    if (!record.taken && now - record.firstSignal >= kSecondStopPause) std::_Exit(128 + received);
    return true;
  }

  // One byte, never read: the pipe stays readable for every later wait.
  void WakeWaiter() {
    if (record.wakeWrite < 0) return;
    const char byte = 1;
    while (::write(record.wakeWrite, &byte, 1) < 0 && errno == EINTR) {
    }
  }
};

StopSignal::StopSignal() : state_(std::make_unique<State>()) {
  const sigset_t signals = StopSignals();
  // Blocked for good, and before anything else: also after the watcher has
  // gone, a late signal stays pending instead of killing a process that is
  // ending by itself.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // An inherited "ignore" would make the kernel drop the signals even while
  // they are blocked, and sigwait would never see them.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  sigaction(SIGINT, &byDefault, nullptr);
  sigaction(SIGTERM, &byDefault, nullptr);
  // A reader that has gone away (a closed pipe) is a failed write, reported
  // like any other failure, not a silent death by SIGPIPE.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  // Without the pipe (no descriptor left) the waits fall back to the
  // condition variable.
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    state_->record.wakeRead = ends[0];
    state_->record.wakeWrite = ends[1];
  }
  gActiveStop.store(&state_->record, std::memory_order_release);
}

StopSignal::~StopSignal() {
  gActiveStop.store(nullptr, std::memory_order_release);
  if (state_->watcher.joinable()) {
    state_->closing.store(true, std::memory_order_release);
    // Directed at the watcher itself, so that only its sigwait can take it.
    pthread_kill(state_->watcher.native_handle(), SIGTERM);
    state_->watcher.join();
  }
  if (state_->record.wakeRead >= 0) ::close(state_->record.wakeRead);
  if (state_->record.wakeWrite >= 0) ::close(state_->record.wakeWrite);
}

bool StopSignal::Requested() {
  state_->StartWatching();
  StopRecord& record = state_->record;
  // A signal still pending is a stop too while the watcher may not have
  // started waiting yet; once it waits, it takes each signal itself.
  if (!record.requested.load(std::memory_order_acquire) &&
      (record.listening.load(std::memory_order_acquire) || !StopSignalPending())) {
    return false;
  }
  std::lock_guard<std::mutex> lock(record.mutex);
  record.taken = true;
  return true;
}

void StopSignal::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  state_->StartWatching();
  StopRecord& record = state_->record;
  if (record.wakeRead < 0) {
    std::unique_lock<std::mutex> lock(record.mutex);
    record.changed.wait_until(lock, deadline,
                              [&record] { return record.requested.load(std::memory_order_acquire); });
    return;
  }
  // The watcher writes to the pipe after it sets the request, so a wait
  // that starts after either sees the stop.
  while (!record.requested.load(std::memory_order_acquire)) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec limit{static_cast<time_t>(seconds.count()),
                         static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
    pollfd wake{record.wakeRead, POLLIN, 0};
    // A signal cannot cut the wait short (they are blocked here); a failure
    // other than that would only spin, so it ends the wait as a timeout would.
    const int ready = ::ppoll(&wake, 1, &limit, nullptr);
    if (ready < 0 && errno != EINTR) return;
  }
}

namespace {

// Set by the handler of SIGHUP, on whichever thread the system delivers it
// to; taken by ReloadSignal::Requested. A lock-free atomic is the one kind
// of shared state that a handler may touch.
std::atomic<bool> gHangUpCame{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler may only touch lock-free atomics");

void RecordHangUp(int) { gHangUpCame.store(true, std::memory_order_release); }

sigset_t HangUpSignal() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGHUP);
  return signals;
}

// Takes the SIGHUPs that wait in the pending set of the process or of this
// thread, without waiting; true when there was one. A hang-up stays there
// when every thread blocks it, and so no handler ever runs for it.
bool TakePendingHangUps() {
  const sigset_t signals = HangUpSignal();
  const timespec noWait{0, 0};
  bool taken = false;
  while (true) {
    const int received = sigtimedwait(&signals, nullptr, &noWait);
    if (received == SIGHUP) {
      taken = true;
      continue;
    }
    if (received < 0 && errno == EINTR) continue;
    return taken;
  }
}

}  // namespace

// Why no SIGHUP can end the process or be lost while a ReloadSignal exists,
// whatever threads there are:
// - The handler is put in place before the signal is blocked, and taken
//   away only after the block is lifted: a thread that does not block it
//   (one started before, such as the stop watcher) runs the handler, which
//   sets the flag; and where every thread blocks it, it waits in the
//   pending set, where Requested takes it. Nothing else takes SIGHUP: the
//   stop watcher waits only for SIGINT and SIGTERM.
// - The handler sets a lock-free atomic and nothing else, so it may cut into
//   any code, and it leaves errno alone.
// - SA_RESTART restarts the system calls that it cuts short on the threads
//   that do not block it; the few that the system never restarts (sigwait,
//   poll and the like) already take EINTR as "look again" in the tool.
//   Threads started after the ReloadSignal inherit the block and never run
//   the handler at all.
struct ReloadSignal::State {
  struct sigaction previousAction {};
  bool wasBlocked = false;
};

ReloadSignal::ReloadSignal() : state_(std::make_unique<State>()) {
  gHangUpCame.store(false, std::memory_order_release);
  struct sigaction record {};
  record.sa_handler = &RecordHangUp;
  sigemptyset(&record.sa_mask);
  record.sa_flags = SA_RESTART;
  // Over an inherited "ignore" too (nohup): a service that has a file to
  // read again wants the request, and it outlives the hang-up all the same.
  sigaction(SIGHUP, &record, &state_->previousAction);
  const sigset_t signals = HangUpSignal();
  sigset_t previousMask;
  pthread_sigmask(SIG_BLOCK, &signals, &previousMask);
  state_->wasBlocked = sigismember(&previousMask, SIGHUP) == 1;
}

ReloadSignal::~ReloadSignal() {
  // A hang-up that came while this listened was a request, not a late end
  // of the process: the pending ones go first, and the unblock comes while
  // the handler still takes any that arrive meanwhile. Threads started
  // since keep the block that they inherited; a later hang-up goes to a
  // thread that does not block it and has the restored effect.
  TakePendingHangUps();
  if (!state_->wasBlocked) {
    const sigset_t signals = HangUpSignal();
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  }
  sigaction(SIGHUP, &state_->previousAction, nullptr);
}

bool ReloadSignal::Requested() {
  const bool pending = TakePendingHangUps();
  const bool handled = gHangUpCame.exchange(false, std::memory_order_acq_rel);
  return pending || handled;
}

cli::CommandLine ProgramArguments(int argc, const char* const* argv) {
  return cli::CommandLine::FromArgv(argc, argv);
}

std::string ModuleFileName() {
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
  if (length > 0 && static_cast<std::size_t>(length) < sizeof path) {
    return BaseName(std::string_view(path, static_cast<std::size_t>(length)));
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ModuleFileName), &info) != 0 && info.dli_fname != nullptr) {
    return BaseName(info.dli_fname);
  }
  return {};
}

std::uint32_t CodeOffset(std::uintptr_t codeAddress) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(codeAddress), &info) == 0 || info.dli_fbase == nullptr) {
    return static_cast<std::uint32_t>(codeAddress);
  }
  return static_cast<std::uint32_t>(codeAddress - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
}

std::string NativeClassName(const std::type_info& type) {
  int status = 0;
  char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && readable != nullptr) ? readable : type.name();
  std::free(readable);
  return name;
}

}  // namespace vantick::console
