// Starting and watching a program on POSIX systems.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "ProcessRunner.h"

extern char** environ;

namespace vantick::testing {

namespace {

class Pipe {
 public:
  Pipe() {
    if (::pipe2(ends_, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int Read() const { return ends_[0]; }
  int Write() const { return ends_[1]; }
  void CloseRead() { Close(ends_[0]); }
  void CloseWrite() { Close(ends_[1]); }

 private:
  static void Close(int& descriptor) {
    if (descriptor >= 0) ::close(descriptor);
    descriptor = -1;
  }
  int ends_[2] = {-1, -1};
};

// Owns the spawn attributes and file actions so that every path frees them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

// Makes `descriptor` of the program lead where `setup` says; `pipe` is used
// for the pipe setups.
void SetUpStream(posix_spawn_file_actions_t& actions, int descriptor, StreamSetup setup, const Pipe& pipe) {
  switch (setup) {
    case StreamSetup::Closed:
      posix_spawn_file_actions_addclose(&actions, descriptor);
      break;
    case StreamSetup::FullDevice:
      posix_spawn_file_actions_addopen(&actions, descriptor, "/dev/full", O_WRONLY, 0);
      break;
    default:
      posix_spawn_file_actions_adddup2(&actions, pipe.Write(), descriptor);
      break;
  }
}

pid_t Spawn(const std::string& program, const ProcessOptions& options, const Pipe& out, const Pipe& err) {
  SpawnSetup setup;
  if (options.inputClosed) {
    posix_spawn_file_actions_addclose(&setup.actions, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  SetUpStream(setup.actions, STDOUT_FILENO, options.output, out);
  SetUpStream(setup.actions, STDERR_FILENO, options.errorOutput, err);

  // The child starts with nothing blocked and the stop signals at their
  // defaults, whatever the test process or its own parent had set (a shell
  // without job control starts background jobs with SIGINT ignored).
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int result = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (result != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(result));
  return pid;
}

void Fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Shrinks the pipe of a stalled setup to one page, so that a program fills
// it within seconds, and fills it for a FullPipe. Gives the number of bytes
// that filled it.
std::size_t PrepareStalledPipe(const Pipe& pipe, StreamSetup setup) {
  if (setup != StreamSetup::StalledPipe && setup != StreamSetup::FullPipe) return 0;
  if (::fcntl(pipe.Write(), F_SETPIPE_SZ, 4096) < 0) Fail("F_SETPIPE_SZ");
  if (setup != StreamSetup::FullPipe) return 0;
  // Non-blocking only while the runner fills it: the flag belongs to the
  // open pipe, which the program shares.
  const int flags = ::fcntl(pipe.Write(), F_GETFL);
  ::fcntl(pipe.Write(), F_SETFL, flags | O_NONBLOCK);
  const std::string filler(4096, '.');
  std::size_t filled = 0;
  while (true) {
    const ssize_t count = ::write(pipe.Write(), filler.data(), filler.size());
    if (count > 0) {
      filled += static_cast<std::size_t>(count);
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    break;
  }
  ::fcntl(pipe.Write(), F_SETFL, flags);
  if (filled == 0) Fail("filling a pipe");
  return filled;
}

// Reads what a stalled pipe holds once the program has ended, without the
// `skip` bytes that filled it beforehand.
std::string DrainStalledPipe(const Pipe& pipe, std::size_t skip) {
  ::fcntl(pipe.Read(), F_SETFL, ::fcntl(pipe.Read(), F_GETFL) | O_NONBLOCK);
  std::string bytes;
  char buffer[4096];
  while (true) {
    const ssize_t count = ::read(pipe.Read(), buffer, sizeof buffer);
    if (count > 0) {
      bytes.append(buffer, static_cast<std::size_t>(count));
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return bytes.size() > skip ? bytes.substr(skip) : std::string();
}

int PendingBytes(const Pipe& pipe) {
  int pending = 0;
  if (::ioctl(pipe.Read(), FIONREAD, &pending) != 0) Fail("FIONREAD");
  return pending;
}

// Adds `bytes` to standard output, stamping each line completed by them.
void TakeOutput(ProcessResult& result, std::string& partial, const char* bytes, std::size_t count,
                RunnerClock::time_point now, const ProcessOptions& options) {
  result.output.append(bytes, count);
  partial.append(bytes, count);
  for (std::size_t end = partial.find('\n'); end != std::string::npos; end = partial.find('\n')) {
    result.outputLines.push_back({partial.substr(0, end), now});
    if (options.onOutputLine) options.onOutputLine(result.outputLines.back().text);
    partial.erase(0, end + 1);
  }
}

}  // namespace

ProcessResult RunProcess(const std::string& program, const ProcessOptions& options) {
  Pipe out;
  Pipe err;
  const std::size_t outFiller = PrepareStalledPipe(out, options.output);
  const std::size_t errFiller = PrepareStalledPipe(err, options.errorOutput);
  ProcessResult result;
  result.started = RunnerClock::now();
  const pid_t pid = Spawn(program, options, out, err);
  out.CloseWrite();
  err.CloseWrite();

  const RunnerClock::time_point killAt = result.started + options.killAfter;
  std::optional<RunnerClock::time_point> stopAt;
  if (options.interruptAfter) stopAt = result.started + *options.interruptAfter;
  // When the stop is asked for again; never when it is not to be.
  RunnerClock::time_point repeatAt = RunnerClock::time_point::max();
  const int stopSignal = options.terminateInsteadOfInterrupt ? SIGTERM : SIGINT;

  // A stalled output is watched through the number of bytes it holds.
  int stalledBytes = 0;
  RunnerClock::time_point stalledSince = result.started;

  std::string partial;
  // Only the pipes that are read as the program writes; the others are read
  // once it has ended.
  bool outOpen = options.output == StreamSetup::Pipe;
  bool errOpen = options.errorOutput == StreamSetup::Pipe;
  int status = 0;
  bool reaped = false;
  while (!reaped) {
    const RunnerClock::time_point now = RunnerClock::now();
    if (options.interruptWhenOutputStalls && options.output == StreamSetup::StalledPipe && !stopAt) {
      const int pending = PendingBytes(out);
      if (pending != stalledBytes) {
        stalledBytes = pending;
        stalledSince = now;
      } else if (pending > 0 && now - stalledSince >= std::chrono::milliseconds(500)) {
        stopAt = now;
      }
    }
    if (!result.stopRequested && stopAt && now >= *stopAt) {
      if (options.beforeStop) options.beforeStop(static_cast<long>(pid));
      ::kill(pid, stopSignal);
      result.stopRequested = now;
      if (options.repeatStopAfter) repeatAt = now + *options.repeatStopAfter;
    }
    if (now >= repeatAt) {
      ::kill(pid, stopSignal);
      repeatAt = RunnerClock::time_point::max();
    }
    if (now >= killAt && !result.killed) {
      ::kill(pid, SIGKILL);
      result.killed = true;
    }
    if (!outOpen && !errOpen) {
      // No output is read as it comes (both are closed, or left to read
      // afterwards): the program has ended, is ending, or runs on.
      const pid_t done = ::waitpid(pid, &status, result.killed ? 0 : WNOHANG);
      if (done == pid) {
        reaped = true;
        break;
      }
      ::usleep(5000);
      continue;
    }

    RunnerClock::time_point wakeAt = killAt;
    if (!result.stopRequested && stopAt) wakeAt = std::min(wakeAt, *stopAt);
    wakeAt = std::min(wakeAt, repeatAt);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count() + 1;

    pollfd watched[2] = {{out.Read(), POLLIN, 0}, {err.Read(), POLLIN, 0}};
    if (!outOpen) watched[0].fd = -1;
    if (!errOpen) watched[1].fd = -1;
    const int ready = ::poll(watched, 2, static_cast<int>(std::clamp<long long>(wait, 0, 1000)));
    if (ready < 0 && errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));

    char buffer[4096];
    if (outOpen && (watched[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t count = ::read(out.Read(), buffer, sizeof buffer);
      if (count > 0) {
        TakeOutput(result, partial, buffer, static_cast<std::size_t>(count), RunnerClock::now(), options);
        if (options.interruptWhenOutput && !stopAt &&
            CountOccurrences(result.output, options.interruptWhenOutput->text) >=
                static_cast<std::size_t>(options.interruptWhenOutput->occurrence)) {
          stopAt = RunnerClock::now() + options.interruptWhenOutput->delay;
        }
      } else if (count == 0 || errno != EINTR) {
        outOpen = false;
      }
    }
    if (errOpen && (watched[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t count = ::read(err.Read(), buffer, sizeof buffer);
      if (count > 0) {
        result.errorOutput.append(buffer, static_cast<std::size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        errOpen = false;
      }
    }
  }
  result.ended = RunnerClock::now();
  if (options.output == StreamSetup::StalledPipe || options.output == StreamSetup::FullPipe) {
    const std::string rest = DrainStalledPipe(out, outFiller);
    TakeOutput(result, partial, rest.data(), rest.size(), result.ended, options);
  }
  if (options.errorOutput == StreamSetup::StalledPipe || options.errorOutput == StreamSetup::FullPipe) {
    result.errorOutput += DrainStalledPipe(err, errFiller);
  }
  if (WIFEXITED(status) && !result.killed) result.exitCode = WEXITSTATUS(status);
  return result;
}

}  // namespace vantick::testing
