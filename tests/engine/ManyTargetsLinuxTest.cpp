// A thousand targets on one engine thread: 127.0.x.y addresses, all local
// on Linux, to one listener bound to the wildcard address (loopback traffic
// only). Every target replies, and the process's thread count stays where
// it was.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "IdStack.h"
#include "Reactor.h"
#include "TargetSchedule.h"

namespace {

using namespace std::chrono_literals;
using vantick::engine::ProbeJob;
using vantick::engine::ProbeOutcome;
using vantick::engine::Reactor;
using vantick::engine::ScheduledProbe;
using vantick::engine::ScheduledTarget;
using vantick::engine::TargetSchedule;
using vantick::engine::kStartsPerTurn;

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Accepts on every local address and holds each connection open until it
// goes, so that every probe finds its peer still there.
class WildcardListener {
 public:
  WildcardListener() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 4096) != 0) {
      ADD_FAILURE() << "no listener";
      return;
    }
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    server_ = std::thread([this] { Serve(); });
  }
  ~WildcardListener() {
    stop_ = true;
    if (server_.joinable()) server_.join();
    for (const int connection : held_) close(connection);
    if (listener_ >= 0) close(listener_);
  }
  std::uint16_t Port() const { return port_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd wait{listener_, POLLIN, 0};
      if (poll(&wait, 1, 20) <= 0) continue;
      const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) held_.push_back(connection);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread server_;
};

std::vector<ScheduledTarget> LoopbackTargets(std::size_t count, std::uint16_t port) {
  std::vector<ScheduledTarget> targets;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string address = "127.0." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
    targets.push_back(ScheduledTarget{ProbeJob{*TIdIPAddress::TryParse(address, Id_IPv4), address, port, 5000, {}}, {}});
  }
  return targets;
}

TEST(EngineManyTargets, AThousandTargetsAllReplyOnOneThread) {
  constexpr std::size_t kTargets = 1000;
  WildcardListener listener;
  ASSERT_NE(listener.Port(), 0);
  TIdStackUse stack;
  std::vector<ScheduledTarget> targets = LoopbackTargets(kTargets, listener.Port());
  const int threadsBefore = ThreadCount();
  int mostThreads = threadsBefore;
  std::vector<int> replies(kTargets, 0);
  std::size_t probes = 0;
  Reactor reactor;
  TargetSchedule schedule(
      reactor, std::move(targets), {2, 500ms},
      [&](const ScheduledProbe& probe) {
        ++probes;
        if (probe.result.outcome == ProbeOutcome::Reply) ++replies[probe.target];
        if (probes % 100 == 0) mostThreads = std::max(mostThreads, ThreadCount());
      },
      [&] { reactor.Stop(); });
  reactor.Post([&] { schedule.Start(); });
  reactor.Run();
  EXPECT_EQ(probes, 2 * kTargets);
  std::size_t withoutReply = 0;
  for (const int count : replies) withoutReply += count == 2 ? 0 : 1;
  EXPECT_EQ(withoutReply, 0u) << "targets without two replies";
  EXPECT_EQ(mostThreads, threadsBefore) << "the engine started threads";
}

// A thread held up (here on purpose, for 300 ms after the first starts were
// armed over 50 ms) finds a thousand timers due at once. The probes start in
// turns of kStartsPerTurn between the reactor's looks at its sockets, so
// that the first ends are seen after a few turns, not after every start:
// a probe in flight holds some 3 KiB, and its end would be taken late.
TEST(EngineManyTargets, TimersDueTogetherStartInTurnsNotAllAtOnce) {
  constexpr std::size_t kTargets = 1000;
  WildcardListener listener;
  ASSERT_NE(listener.Port(), 0);
  TIdStackUse stack;
  std::vector<vantick::engine::ProbeClock::time_point> starts;
  std::optional<vantick::engine::ProbeClock::time_point> firstEnd;
  std::vector<int> replies(kTargets, 0);
  Reactor reactor;
  TargetSchedule schedule(
      reactor, LoopbackTargets(kTargets, listener.Port()), {1, 50ms},
      [&](const ScheduledProbe& probe) {
        if (!firstEnd) firstEnd = vantick::engine::ProbeClock::now();
        starts.push_back(probe.startedAt);
        if (probe.result.outcome == ProbeOutcome::Reply) ++replies[probe.target];
      },
      [&] { reactor.Stop(); });
  reactor.Post([&] {
    schedule.Start();
    std::this_thread::sleep_for(300ms);
  });
  reactor.Run();
  ASSERT_EQ(starts.size(), kTargets);
  ASSERT_TRUE(firstEnd);
  const auto startedBeforeFirstEnd = std::count_if(starts.begin(), starts.end(), [&](auto start) { return start < *firstEnd; });
  EXPECT_LE(static_cast<std::size_t>(startedBeforeFirstEnd), 4 * kStartsPerTurn);
  EXPECT_EQ(std::count(replies.begin(), replies.end(), 1), static_cast<std::ptrdiff_t>(kTargets));
}

// A stop while targets wait for their turn: they never start, the probes in
// flight end, and the run finishes.
TEST(EngineManyTargets, AStopDropsTheTargetsWaitingForTheirTurn) {
  constexpr std::size_t kTargets = 1000;
  WildcardListener listener;
  ASSERT_NE(listener.Port(), 0);
  TIdStackUse stack;
  std::size_t probes = 0;
  bool finished = false;
  Reactor reactor;
  TargetSchedule schedule(
      reactor, LoopbackTargets(kTargets, listener.Port()), {1, 50ms},
      [&](const ScheduledProbe&) {
        ++probes;
        schedule.StopStarting();
      },
      [&] {
        finished = true;
        reactor.Stop();
      });
  reactor.Post([&] {
    schedule.Start();
    std::this_thread::sleep_for(300ms);
  });
  reactor.Run();
  EXPECT_TRUE(finished);
  EXPECT_GE(probes, 1u);
  EXPECT_LE(probes, 4 * kStartsPerTurn);
}

}  // namespace
