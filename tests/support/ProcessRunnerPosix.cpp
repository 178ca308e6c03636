// Starting and watching a program on POSIX systems.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

pid_t Spawn(const std::string& program, const std::vector<std::string>& arguments, const Pipe& out,
            const Pipe& err) {
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out.Write(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err.Write(), STDERR_FILENO);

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
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int result = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (result != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(result));
  return pid;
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
  ProcessResult result;
  result.started = RunnerClock::now();
  const pid_t pid = Spawn(program, options.arguments, out, err);
  out.CloseWrite();
  err.CloseWrite();

  const RunnerClock::time_point killAt = result.started + options.killAfter;
  std::optional<RunnerClock::time_point> stopAt;
  if (options.interruptAfter) stopAt = result.started + *options.interruptAfter;
  const int stopSignal = options.terminateInsteadOfInterrupt ? SIGTERM : SIGINT;

  std::string partial;
  bool outOpen = true;
  bool errOpen = true;
  int status = 0;
  bool reaped = false;
  while (!reaped) {
    const RunnerClock::time_point now = RunnerClock::now();
    if (!result.stopRequested && stopAt && now >= *stopAt) {
      ::kill(pid, stopSignal);
      result.stopRequested = now;
    }
    if (now >= killAt && !result.killed) {
      ::kill(pid, SIGKILL);
      result.killed = true;
    }
    if (!outOpen && !errOpen) {
      // Both outputs are closed: the program has ended or is ending.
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
  if (WIFEXITED(status) && !result.killed) result.exitCode = WEXITSTATUS(status);
  return result;
}

}  // namespace vantick::testing
