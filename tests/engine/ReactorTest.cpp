// The engine's reactor and its per-target schedule on real loopback peers:
// one thread drives every probe, the outcomes are the probe's own, probes
// beyond the limit wait their turn, and each target keeps its own cadence
// and count.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Cadence.h"
#include "IdStack.h"
#include "LoopbackPeers.h"
#include "Reactor.h"
#include "TargetSchedule.h"

namespace {

using namespace std::chrono_literals;
using vantick::engine::FirstStartOffset;
using vantick::engine::ProbeJob;
using vantick::engine::ProbeOutcome;
using vantick::engine::ProbeResult;
using vantick::engine::Reactor;
using vantick::engine::ReactorSettings;
using vantick::engine::ScheduledProbe;
using vantick::engine::ScheduledTarget;
using vantick::engine::TargetSchedule;
using Clock = std::chrono::steady_clock;

ProbeJob Loopback(std::uint16_t port, std::int32_t limitMs = 2000) {
  return ProbeJob{*TIdIPAddress::TryParse("127.0.0.1", Id_IPv4), "127.0.0.1", port, limitMs, {}};
}

// Holds the stack for the reactor's clients, as the tool does for a run.
class EngineReactor : public ::testing::Test {
 protected:
  TIdStackUse stack_;
};

struct ReactorCase {
  const char* name;
  std::uint16_t port;
  std::int32_t limitMs;
  ProbeOutcome outcome;
  std::optional<int> errorCode;
  std::string message;
};

TEST_F(EngineReactor, DrivesProbesOfEveryKindOfPeerAtOnceOnOneThread) {
  LoopbackPeer silent(PeerBehaviour::Silent);
  RefusedPort refused;
  LoopbackPeer neverAnswers(PeerBehaviour::NeverAnswers);
  const ReactorCase cases[] = {
      {"a listener", silent.Port(), 2000, ProbeOutcome::Reply, std::nullopt, ""},
      {"a refused port", refused.Port(), 2000, ProbeOutcome::Error, 10061, "Socket Error # 10061\r\nConnection refused."},
      {"a peer that never answers", neverAnswers.Port(), 300, ProbeOutcome::Timeout, std::nullopt,
       "Connect timed out."},
  };
  Reactor reactor;
  std::map<std::string, ProbeResult> results;
  std::vector<std::thread::id> threads;
  for (const ReactorCase& c : cases) {
    reactor.StartProbe(Loopback(c.port, c.limitMs), [&, name = std::string(c.name)](const ProbeResult& result) {
      results[name] = result;
      threads.push_back(std::this_thread::get_id());
      if (results.size() == std::size(cases)) reactor.Stop();
    });
  }
  const Clock::time_point started = Clock::now();
  reactor.Run();
  const auto took = Clock::now() - started;
  ASSERT_EQ(results.size(), std::size(cases));
  for (const ReactorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbeResult& result = results[c.name];
    EXPECT_EQ(result.outcome, c.outcome) << result.message;
    EXPECT_EQ(result.errorCode, c.errorCode);
    if (c.outcome != ProbeOutcome::Reply) {
      EXPECT_EQ(result.message, c.message);
    }
    EXPECT_EQ(result.address, "127.0.0.1");
  }
  for (const std::thread::id id : threads) EXPECT_EQ(id, std::this_thread::get_id()) << "a completion off the run thread";
  // All at once: the time-out bounds the run, not the sum of the probes.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(reactor.InFlight(), 0u);
}

TEST_F(EngineReactor, AReplyIsTimedFromTheConnectToItsEnd) {
  LoopbackPeer silent(PeerBehaviour::Silent);
  Reactor reactor;
  std::optional<ProbeResult> reply;
  const Clock::time_point started = Clock::now();
  reactor.StartProbe(Loopback(silent.Port()), [&](const ProbeResult& result) {
    reply = result;
    reactor.Stop();
  });
  reactor.Run();
  const auto span = Clock::now() - started;
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->outcome, ProbeOutcome::Reply) << reply->message;
  EXPECT_GT(reply->connectTime.count(), 0);
  EXPECT_LE(reply->connectTime, span);
}

TEST_F(EngineReactor, ProbesBeyondTheLimitWaitTheirTurnAndAreToldOnce) {
  LoopbackPeer silent(PeerBehaviour::Silent);
  Reactor reactor(ReactorSettings{2});
  std::vector<std::size_t> waits;
  reactor.onFirstWait = [&](std::size_t most) { waits.push_back(most); };
  constexpr int kProbes = 12;
  int replies = 0;
  int ended = 0;
  std::size_t mostInFlight = 0;
  for (int i = 0; i < kProbes; ++i) {
    reactor.StartProbe(Loopback(silent.Port()), [&](const ProbeResult& result) {
      if (result.outcome == ProbeOutcome::Reply) ++replies;
      if (++ended == kProbes) reactor.Stop();
    });
    mostInFlight = std::max(mostInFlight, reactor.InFlight());
  }
  EXPECT_EQ(reactor.Waiting(), static_cast<std::size_t>(kProbes - 2));
  reactor.Post([&] { mostInFlight = std::max(mostInFlight, reactor.InFlight()); });
  reactor.Run();
  EXPECT_EQ(replies, kProbes);
  EXPECT_LE(mostInFlight, 2u);
  EXPECT_EQ(waits, std::vector<std::size_t>{2});
  EXPECT_EQ(reactor.Waiting(), 0u);
}

TEST_F(EngineReactor, TheDescriptorLimitIsRaisedAndKeptBelow) {
  const std::size_t limit = vantick::engine::RaiseDescriptorLimit();
  Reactor reactor;
  EXPECT_GT(reactor.MaxInFlight(), 0u);
  EXPECT_LT(reactor.MaxInFlight(), limit);
}

TEST_F(EngineReactor, PostFromAnotherThreadRunsOnTheReactorsThread) {
  Reactor reactor;
  std::optional<std::thread::id> ranOn;
  std::thread other([&] {
    reactor.Post([&] {
      ranOn = std::this_thread::get_id();
      reactor.Stop();
    });
  });
  reactor.Run();
  other.join();
  ASSERT_TRUE(ranOn);
  EXPECT_EQ(*ranOn, std::this_thread::get_id());
}

// A thread that is to run the reactor may be stopped before it gets to Run
// (a prober that starts and stops at once): that Run ends at once, and the
// next one runs again until its own stop.
TEST_F(EngineReactor, AStopBeforeRunEndsThatRunAndTheNextRunsAgain) {
  Reactor reactor;
  reactor.Stop();
  std::promise<void> firstEnded;
  std::thread runner([&] {
    reactor.Run();
    firstEnded.set_value();
  });
  const bool ended = firstEnded.get_future().wait_for(10s) == std::future_status::ready;
  if (!ended) reactor.Stop();
  runner.join();
  EXPECT_TRUE(ended) << "the stop that came first was lost";

  bool ran = false;
  reactor.Post([&] {
    ran = true;
    reactor.Stop();
  });
  reactor.Run();
  EXPECT_TRUE(ran);
}

TEST(EngineCadence, FirstStartsAreSpreadEvenlyOverOneInterval) {
  struct SpreadCase {
    std::size_t index;
    std::size_t targets;
    std::optional<std::chrono::nanoseconds> interval;
    std::chrono::nanoseconds offset;
  };
  const SpreadCase cases[] = {
      {0, 1, std::nullopt, 0ns},
      {0, 4, std::nullopt, 0ns},
      {1, 4, std::nullopt, 250ms},
      {3, 4, std::nullopt, 750ms},
      {1, 3, 300ms, 100ms},
      {2, 3, 300ms, 200ms},
      {9999, 10000, 1s, 999900us},
      {5, 10, std::chrono::nanoseconds(std::chrono::hours(24 * 365)), std::chrono::hours(24 * 365) / 2},
  };
  for (const SpreadCase& c : cases) {
    EXPECT_EQ(FirstStartOffset(c.index, c.targets, c.interval), c.offset)
        << c.index << " of " << c.targets << ", interval " << (c.interval ? c.interval->count() : -1);
  }
}

// Runs a schedule to its end (or `stopAfter`, then a stop) and gives each
// probe as it ended.
std::vector<ScheduledProbe> RunSchedule(std::vector<ScheduledTarget> targets, vantick::engine::ScheduleSettings settings,
                                        std::optional<std::chrono::milliseconds> stopAfter = std::nullopt,
                                        std::vector<std::chrono::nanoseconds>* elapsed = nullptr) {
  Reactor reactor;
  std::vector<ScheduledProbe> probes;
  const std::size_t count = targets.size();
  TargetSchedule schedule(reactor, std::move(targets), settings,
                          [&](const ScheduledProbe& probe) { probes.push_back(probe); }, [&] { reactor.Stop(); });
  boost::asio::steady_timer stop(reactor.Context());
  if (stopAfter) {
    stop.expires_after(*stopAfter);
    stop.async_wait([&](const boost::system::error_code& error) {
      if (!error) schedule.StopStarting();
    });
  }
  reactor.Post([&] { schedule.Start(); });
  reactor.Run();
  if (elapsed != nullptr) {
    for (std::size_t i = 0; i < count; ++i) elapsed->push_back(schedule.Elapsed(i));
  }
  return probes;
}

ScheduledTarget Job(const ProbeJob& job) { return ScheduledTarget{job, {}}; }

TEST_F(EngineReactor, EachTargetHasItsOwnCountAndSequence) {
  LoopbackPeer silent(PeerBehaviour::Silent);
  RefusedPort refused;
  ProbeResult notFound;
  notFound.outcome = ProbeOutcome::Error;
  notFound.errorCode = 11001;
  notFound.message = "Socket Error # 11001\r\nHost not found.";
  ScheduledTarget unresolved{std::nullopt, std::make_shared<const ProbeResult>(notFound)};
  std::vector<std::chrono::nanoseconds> elapsed;
  const std::vector<ScheduledProbe> probes =
      RunSchedule({Job(Loopback(silent.Port())), Job(Loopback(refused.Port())), unresolved}, {3, 100ms}, std::nullopt,
                  &elapsed);
  ASSERT_EQ(probes.size(), 9u);
  const ProbeOutcome expected[] = {ProbeOutcome::Reply, ProbeOutcome::Error, ProbeOutcome::Error};
  for (std::size_t target = 0; target < 3; ++target) {
    SCOPED_TRACE(target);
    std::vector<std::int64_t> sequences;
    for (const ScheduledProbe& probe : probes) {
      if (probe.target != target) continue;
      sequences.push_back(probe.sequence);
      EXPECT_EQ(probe.result.outcome, expected[target]) << probe.result.message;
    }
    EXPECT_EQ(sequences, (std::vector<std::int64_t>{1, 2, 3}));
    // Two intervals from the first start to the last, and the last probe.
    EXPECT_GE(elapsed[target], 195ms);
    EXPECT_LT(elapsed[target], 2s);
  }
}

// A start that came late by less than the interval (here the thread is held
// 900 ms after the first reply, the interval being 500 ms) does not push the
// later starts back: each is due an interval after the one before was due.
TEST_F(EngineReactor, ALateStartDoesNotPushTheLaterStartsBack) {
  LoopbackPeer silent(PeerBehaviour::Silent);
  std::vector<vantick::engine::ProbeClock::time_point> starts;
  Reactor reactor;
  TargetSchedule schedule(
      reactor, {Job(Loopback(silent.Port()))}, {4, 500ms},
      [&](const ScheduledProbe& probe) {
        starts.push_back(probe.startedAt);
        if (starts.size() == 1) std::this_thread::sleep_for(900ms);
      },
      [&] { reactor.Stop(); });
  reactor.Post([&] { schedule.Start(); });
  reactor.Run();
  ASSERT_EQ(starts.size(), 4u);
  // Due at 0, 0.5, 1 and 1.5 s: the second starts at about 0.9 s, the
  // others on time. Each pushed back by the one before, they would start
  // at 0.9, 1.4 and 1.9 s.
  EXPECT_GE(starts[1] - starts[0], 890ms);
  EXPECT_GE(starts[3] - starts[0], 1495ms);
  EXPECT_LT(starts[3] - starts[0], 1750ms);
}

TEST_F(EngineReactor, APlainCadenceWaitsASecondAfterAReply) {
  LoopbackPeer silent(PeerBehaviour::Silent);
  RefusedPort refused;
  const Clock::time_point started = Clock::now();
  std::vector<Clock::time_point> arrivals[2];
  Reactor reactor;
  int ended = 0;
  TargetSchedule schedule(
      reactor, {Job(Loopback(silent.Port())), Job(Loopback(refused.Port()))}, {2, std::nullopt},
      [&](const ScheduledProbe& probe) {
        arrivals[probe.target].push_back(Clock::now());
        ++ended;
      },
      [&] { reactor.Stop(); });
  reactor.Post([&] { schedule.Start(); });
  reactor.Run();
  ASSERT_EQ(ended, 4);
  // The listener: a second after the first reply; the refused port: 125 ms
  // after its first start, which came half a second (1 s / 2 targets) in.
  EXPECT_GE(arrivals[0][1] - arrivals[0][0], 990ms);
  EXPECT_GE(arrivals[1][0] - started, 490ms);
  EXPECT_GE(arrivals[1][1] - arrivals[1][0], 115ms);
  EXPECT_LT(arrivals[1][1] - arrivals[1][0], 900ms);
}

TEST_F(EngineReactor, AStopEndsTheStartsAndLetsTheProbesInFlightEnd) {
  LoopbackPeer neverAnswers(PeerBehaviour::NeverAnswers);
  LoopbackPeer silent(PeerBehaviour::Silent);
  const Clock::time_point started = Clock::now();
  const std::vector<ScheduledProbe> probes =
      RunSchedule({Job(Loopback(neverAnswers.Port(), 600)), Job(Loopback(silent.Port()))}, {std::nullopt, 400ms}, 100ms);
  const auto took = Clock::now() - started;
  // The stop came while the first target's probe was in flight: it ran to
  // its time-out; the second had not started yet and never did.
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].target, 0u);
  EXPECT_EQ(probes[0].result.outcome, ProbeOutcome::Timeout);
  EXPECT_GE(took, 590ms);
  EXPECT_LT(took, 5s);
}

}  // namespace

namespace {

// A probe's first-byte phase on the reactor, beside a plain connect: what
// each peer gives, and that the phase never holds up the reactor's thread.
struct FirstByteCase {
  const char* name;
  PeerBehaviour behaviour;
  std::size_t greetingBytes;
  std::optional<std::string> expect;
  std::int32_t limitMs;
  ProbeOutcome outcome;
  vantick::engine::PhaseFailure failure;
  std::string message;
  // The first line read, when one was.
  std::optional<std::string> firstLine;
};

TEST_F(EngineReactor, RunsTheFirstByteStepOnItsThreadBesidePlainConnects) {
  using vantick::engine::PhaseFailure;
  const std::string fullLine(1024, LoopbackPeer::kGreetingByte);
  const FirstByteCase cases[] = {
      {"a greeter", PeerBehaviour::Greeting, 3000, std::nullopt, 2000, ProbeOutcome::Reply, PhaseFailure::None, "",
       fullLine},
      {"a greeter, expected", PeerBehaviour::Greeting, 3000, "GGGG", 2000, ProbeOutcome::Reply, PhaseFailure::None, "",
       fullLine},
      {"a greeter, not expected", PeerBehaviour::Greeting, 3000, "220 ", 2000, ProbeOutcome::Error,
       PhaseFailure::UnexpectedReply, "Unexpected reply: \"" + fullLine + "\"", fullLine},
      {"a peer that never writes", PeerBehaviour::Silent, 0, std::nullopt, 700, ProbeOutcome::Timeout,
       PhaseFailure::None, "Read timed out.", std::nullopt},
      {"a peer that closes at once", PeerBehaviour::CloseAtOnce, 0, std::nullopt, 2000, ProbeOutcome::Error,
       PhaseFailure::None, "Connection Closed Gracefully.", std::nullopt},
  };
  std::vector<std::unique_ptr<LoopbackPeer>> peers;
  LoopbackPeer plainPeer(PeerBehaviour::Silent);
  Reactor reactor;
  std::map<std::string, ProbeResult> results;
  std::vector<std::string> order;
  const std::size_t expected = std::size(cases) + 1;
  auto record = [&](std::string name) {
    return [&, name](const ProbeResult& result) {
      results[name] = result;
      order.push_back(name);
      if (results.size() == expected) reactor.Stop();
    };
  };
  for (const FirstByteCase& c : cases) {
    peers.push_back(std::make_unique<LoopbackPeer>(c.behaviour, c.greetingBytes));
    ProbeJob job = Loopback(peers.back()->Port(), c.limitMs);
    job.phases.firstByte = true;
    job.phases.expect = c.expect;
    reactor.StartProbe(job, record(c.name));
  }
  reactor.StartProbe(Loopback(plainPeer.Port()), record("plain"));
  const Clock::time_point started = Clock::now();
  reactor.Run();
  const auto took = Clock::now() - started;
  ASSERT_EQ(results.size(), expected);
  for (const FirstByteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbeResult& result = results[c.name];
    EXPECT_EQ(result.outcome, c.outcome) << result.message;
    EXPECT_EQ(result.phaseFailure, c.failure);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.firstLine, c.firstLine);
    EXPECT_EQ(result.firstByteTime.has_value(), c.firstLine.has_value());
    if (c.outcome == ProbeOutcome::Reply) {
      EXPECT_EQ(result.phase, vantick::engine::ProbePhase::FirstByte);
      EXPECT_GT(result.connectTime.count(), 0);
      EXPECT_GT(result.firstByteTime->count(), 0);
    }
  }
  EXPECT_EQ(results["plain"].outcome, ProbeOutcome::Reply) << results["plain"].message;
  // The silent peer's wait ran beside the others: the plain connect ended
  // before it, and the run took about the one limit, not a sum.
  const auto silentAt = std::find(order.begin(), order.end(), std::string("a peer that never writes"));
  EXPECT_LT(std::find(order.begin(), order.end(), std::string("plain")), silentAt);
  EXPECT_EQ(silentAt, order.end() - 1) << "the time-out should end last";
  EXPECT_GE(took, 650ms);
  EXPECT_LT(took, 6s);
  EXPECT_EQ(reactor.InFlight(), 0u);
}

}  // namespace
