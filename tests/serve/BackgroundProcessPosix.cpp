/*
 * Runs a child program through posix_spawn and tracks it by process id until it has been reaped.
 * The constructor fixes the child's descriptors and signal state before the start; after that,
 * Running() is the polling step that collects the exit status, and Stop() is built on it. Both
 * share `ended_`, which is set once the child is reaped, so that later calls neither wait for nor
 * signal an id the system may have given to another process. Two free helpers read the output file
 * and pick a port.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "BackgroundProcess.h"

extern char** environ;

namespace vantick::testing {

BackgroundProcess::BackgroundProcess(const std::string& program, const std::vector<std::string>& arguments,
                                     const std::string& outputFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open above: standard error becomes a copy of that descriptor and shares its
  // file offset, so the two outputs don't overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  // A blocked or ignored signal stays so across exec. Clearing both here lets Stop()'s SIGTERM
  // reach the child whatever the test process has set.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int result = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself, so `result` is used, not errno.
  if (result != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(result));
  pid_ = pid;
}

BackgroundProcess::~BackgroundProcess() { Stop(); }

bool BackgroundProcess::Running() {
  if (ended_) return false;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs and its id once it has ended.
  if (::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG) == static_cast<pid_t>(pid_)) {
    ended_ = true;
    if (WIFEXITED(status)) exitCode_ = WEXITSTATUS(status);
    return false;
  }
  return true;
}

std::optional<int> BackgroundProcess::Stop(std::chrono::milliseconds limit) {
  if (!Running()) return exitCode_;
  ::kill(static_cast<pid_t>(pid_), SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (Running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (Running()) {
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    // SIGKILL can't be caught, so this wait may block. The status is dropped and `exitCode_` stays
    // empty.
    int status = 0;
    ::waitpid(static_cast<pid_t>(pid_), &status, 0);
    ended_ = true;
  }
  return exitCode_;
}

std::string ReadFileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::uint16_t UnusedLoopbackPort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) throw std::runtime_error("socket failed");
  // Port 0 from the zeroed structure makes bind choose a free port, which getsockname then
  // reports.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(probe);
    throw std::runtime_error("bind failed");
  }
  ::close(probe);
  return ntohs(address.sin_port);
}

}  // namespace vantick::testing
