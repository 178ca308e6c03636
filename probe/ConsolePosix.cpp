// The console layer on POSIX systems.
#include <cxxabi.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "Console.h"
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

// Writes every byte; false with errno set when the system refuses.
bool WriteAll(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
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

}  // namespace

void WriteLine(std::string_view text) {
  if (!WriteAll(STDOUT_FILENO, WithLineEnds(text))) EOSError::RaiseLastOSError();
}

void WriteErrorLine(std::string_view text) {
  const int saved = errno;
  WriteAll(STDERR_FILENO, WithLineEnds(text));
  errno = saved;
}

// The signals are taken by sigwait on a watcher thread rather than by a
// handler: nothing runs in signal context, and the only thread that ever
// receives them is the watcher.
struct StopSignal::State {
  std::atomic<bool> requested{false};
  std::atomic<bool> closing{false};
  std::mutex mutex;
  std::condition_variable changed;
  std::thread watcher;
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

  State* state = state_.get();
  state->watcher = std::thread([state, signals] {
    while (true) {
      int received = 0;
      if (sigwait(&signals, &received) != 0) continue;
      if (state->closing.load(std::memory_order_acquire)) return;
      // A second stop while the first is still waiting (a name lookup that
      // hangs, say, which no limit of the tool covers) ends the process now.
      if (state->requested.load(std::memory_order_acquire)) std::_Exit(128 + received);
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->requested.store(true, std::memory_order_release);
      }
      state->changed.notify_all();
    }
  });
}

StopSignal::~StopSignal() {
  state_->closing.store(true, std::memory_order_release);
  // Directed at the watcher itself, so that only its sigwait can take it.
  pthread_kill(state_->watcher.native_handle(), SIGTERM);
  state_->watcher.join();
}

bool StopSignal::Requested() const { return state_->requested.load(std::memory_order_acquire); }

void StopSignal::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->changed.wait_until(lock, deadline,
                             [this] { return state_->requested.load(std::memory_order_acquire); });
}

probe::CommandLine ProgramArguments(int argc, const char* const* argv) {
  return probe::CommandLine::FromArgv(argc, argv);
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
