// The tool's driver over the real client, against a peer that greets, with
// one failure of the connected check injected through the OS function
// table. The library leaves the connection up after such a failure; the
// tool's probe must still end with the client disconnected, so that the
// next probe measures again instead of saying "Already connected.".
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "Arguments.h"
#include "IdSocketFunctionsPosix.h"
#include "IdTCPClient.h"
#include "LoopbackPeers.h"
#include "ProbeDriver.h"
#include "ProbeEnvironment.h"
#include "ScopedSocketFunction.h"

namespace {

using namespace std::chrono_literals;
using vantick::cli::ProbeClock;

// Stands in for the console: keeps the lines, does not pause (the spacing
// of the probes is not what is tested here), and asks to stop once it holds
// `linesUntilStop` lines.
class RecordingEnvironment final : public vantick::cli::ProbeEnvironment {
 public:
  explicit RecordingEnvironment(std::size_t linesUntilStop) : linesUntilStop_(linesUntilStop) {}

  ProbeClock::time_point Now() override { return ProbeClock::now(); }
  vantick::cli::WallClock::time_point WallNow() override { return vantick::cli::WallClock::now(); }
  void WriteLine(std::string_view text) override { lines.emplace_back(text); }
  void WriteErrorLine(std::string_view text) override { errorLines.emplace_back(text); }
  void PauseUntil(ProbeClock::time_point) override {}
  bool StopRequested() override { return lines.size() >= linesUntilStop_; }

  std::vector<std::string> lines;
  std::vector<std::string> errorLines;

 private:
  const std::size_t linesUntilStop_;
};

// The injected calls. Set up while no connect worker runs; the worker only
// reads them.
TIdSocketFunctions gOriginal{};
const LoopbackPeer* gPeer = nullptr;
std::atomic<int> gConnects{0};
std::atomic<int> gChecks{0};
int gFailingErrno = 0;

// The connect returns once the peer has greeted, so that the connected check
// after it always finds the greeting and reads. The connect may be one that
// only starts (EINPROGRESS): on loopback the peer accepts and greets all the
// same.
int ConnectThenAwaitGreeting(int fd, const sockaddr* address, socklen_t length) {
  const int result = gOriginal.connect(fd, address, length);
  const int failure = errno;
  if (result == 0 || failure == EINPROGRESS) gPeer->WaitHandled(++gConnects, 5s);
  errno = failure;
  return result;
}

ssize_t RecvFailingFirst(int fd, void* buffer, std::size_t length, int flags) {
  if (++gChecks == 1) {
    errno = gFailingErrno;
    return -1;
  }
  return gOriginal.recv(fd, buffer, length, flags);
}

int PollFailingFirst(pollfd* fds, nfds_t count, int timeoutMs) {
  if (++gChecks == 1) {
    errno = gFailingErrno;
    return -1;
  }
  return gOriginal.poll(fds, count, timeoutMs);
}

struct CheckFailureCase {
  const char* name;
  bool inPoll;  // the connected check's poll fails, else its recv
  int errnoValue;
  const char* line;
};

TEST(ToolProbeAfterAFailedConnectedCheck, EndsDisconnectedAndTheNextProbeMeasuresAgain) {
  const std::vector<CheckFailureCase> cases = {
      {"recv ENOMEM", false, ENOMEM, "Socket Error # 10055\r\nNo buffer space available."},
      {"recv ETIMEDOUT", false, ETIMEDOUT, "Socket Error # 10060\r\nConnection timed out."},
      {"poll ENOMEM", true, ENOMEM, "Socket Error # 10055\r\nNo buffer space available."},
  };
  for (const CheckFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPeer peer(PeerBehaviour::Greeting, 5);
    gOriginal = SocketFunctions;
    gPeer = &peer;
    gConnects = 0;
    gChecks = 0;
    gFailingErrno = c.errnoValue;
    ScopedSocketFunction connect(SocketFunctions.connect, &ConnectThenAwaitGreeting);
    ScopedSocketFunction recv(SocketFunctions.recv, c.inPoll ? gOriginal.recv : &RecvFailingFirst);
    ScopedSocketFunction poll(SocketFunctions.poll, c.inPoll ? &PollFailingFirst : gOriginal.poll);

    // The banner, its blank line, the failure's line and three more probes.
    RecordingEnvironment environment(6);
    const vantick::cli::CommandLine commandLine({"127.0.0.1", std::to_string(peer.Port())});
    EXPECT_EQ(vantick::cli::RunVantick<TIdTCPClient>(commandLine, environment), 0);

    ASSERT_EQ(environment.lines.size(), 7u);
    EXPECT_EQ(environment.lines[2], c.line);
    const std::regex reply("Reply from 127\\.0\\.0\\.1:" + std::to_string(peer.Port()) + " OK\\. Time=[0-9]{3,}ms");
    for (std::size_t i = 3; i < 6; ++i) {
      EXPECT_TRUE(std::regex_match(environment.lines[i], reply)) << "line " << i << ": " << environment.lines[i];
    }
    EXPECT_EQ(environment.lines.back(), "BYE");
    EXPECT_TRUE(environment.errorLines.empty());
    EXPECT_EQ(gConnects.load(), 4);
  }
}

}  // namespace
