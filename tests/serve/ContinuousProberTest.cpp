// The continuous prober against real peers on loopback: each target probed
// on its own schedule, its outcomes counted and its replies in the
// histogram, a start skipped while the last probe still runs, the allowed
// targets, a new set of targets that keeps what stayed, and a stop with
// probes in flight.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ContinuousProber.h"
#include "LoopbackPeers.h"
#include "LibraryUse.h"
#include "ServeTestSupport.h"

namespace {

using namespace vantick::serve;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

WatchedTarget Watched(const std::string& text, std::vector<TargetLabel> labels = {}) {
  const Parsed<ProbeTarget> target = ParseTarget(text);
  EXPECT_TRUE(std::holds_alternative<ProbeTarget>(target)) << text;
  return WatchedTarget{text, std::get<ProbeTarget>(target), std::move(labels)};
}

std::string Target(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The value of the one sample whose name and labels are `series`, e.g.
// vantick_probes_total{target="127.0.0.1:5",outcome="reply"}; empty when
// the exposition has none.
std::optional<double> Sample(const std::string& text, const std::string& series) {
  const std::string start = series + " ";
  std::size_t at = 0;
  while ((at = text.find(start, at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') {
      const std::size_t valueStart = at + start.size();
      return std::stod(text.substr(valueStart, text.find('\n', valueStart) - valueStart));
    }
    at += start.size();
  }
  return std::nullopt;
}

double Count(const std::string& text, const std::string& target, const std::string& outcome) {
  return Sample(text, "vantick_probes_total{target=\"" + target + "\",outcome=\"" + outcome + "\"}").value_or(-1);
}

struct Fixture {
  explicit Fixture(ContinuousProber::Settings settings, AllowList allow = {}, vantick::engine::LocalEnd local = {})
      : allowed(std::move(allow)), prober(allowed, 16, 1000ms, std::move(local)) {
    prober.Start();
    watch.emplace(prober, std::move(settings));
  }
  ~Fixture() {
    watch.reset();
    prober.Stop();
  }
  std::string Text() const { return vantick::testing::WatchExposition(watch->Snapshot()); }
  // Waits until `ready` holds for the exposition, at most `limit`.
  bool WaitFor(const std::function<bool(const std::string&)>& ready, std::chrono::milliseconds limit) const {
    const Clock::time_point end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (ready(Text())) return true;
      std::this_thread::sleep_for(20ms);
    }
    return ready(Text());
  }

  SharedStackUse stack;
  AllowList allowed;
  TargetProber prober;
  std::optional<ContinuousProber> watch;
};

ContinuousProber::Settings Pace(std::chrono::milliseconds interval, std::chrono::milliseconds timeout) {
  ContinuousProber::Settings settings;
  settings.interval = interval;
  settings.timeout = timeout;
  settings.buckets = std::make_shared<const DurationBuckets>(DurationBuckets::Default());
  return settings;
}

TEST(ContinuousProber, CountsEachTargetsOutcomesOnItsOwnSchedule) {
  LoopbackPeer listener(PeerBehaviour::Silent);
  RefusedPort refused;
  LoopbackPeer blackhole(PeerBehaviour::NeverAnswers);
  const std::string up = Target(listener.Port()), down = Target(refused.Port()), hangs = Target(blackhole.Port());
  Fixture fixture(Pace(100ms, 250ms));
  const Clock::time_point start = Clock::now();
  fixture.watch->SetTargets({Watched(up), Watched(down), Watched(hangs)});

  ASSERT_TRUE(fixture.WaitFor(
      [&](const std::string& text) {
        return Count(text, up, "reply") >= 8 && Count(text, down, "error") >= 8 && Count(text, hangs, "skipped") >= 2;
      },
      20s))
      << fixture.Text();
  fixture.watch->Stop();
  const double elapsedIntervals = std::chrono::duration<double>(Clock::now() - start) / 100ms;
  const std::string text = fixture.Text();

  // One start per interval, the first at once: never more than that.
  const double replies = Count(text, up, "reply");
  EXPECT_LE(replies, elapsedIntervals + 1) << text;
  EXPECT_EQ(Count(text, up, "error"), 0) << text;
  EXPECT_EQ(Count(text, up, "skipped"), 0) << text;
  // Every reply, and only replies, in the histogram.
  EXPECT_EQ(Sample(text, "vantick_connect_duration_seconds_count{target=\"" + up + "\"}"), replies) << text;
  EXPECT_EQ(Sample(text, "vantick_connect_duration_seconds_bucket{target=\"" + up + "\",le=\"+Inf\"}"), replies);
  EXPECT_EQ(Sample(text, "vantick_connect_duration_seconds_count{target=\"" + down + "\"}"), 0) << text;
  EXPECT_EQ(Sample(text, "vantick_probe_success{target=\"" + up + "\"}"), 1) << text;
  EXPECT_EQ(Sample(text, "vantick_probe_success{target=\"" + down + "\"}"), 0) << text;
  EXPECT_TRUE(Sample(text, "vantick_last_reply_timestamp_seconds{target=\"" + up + "\"}")) << text;
  EXPECT_FALSE(Sample(text, "vantick_last_reply_timestamp_seconds{target=\"" + down + "\"}")) << text;
  // A probe that runs 250 ms holds its target's next two starts.
  EXPECT_GE(Count(text, hangs, "timeout"), 1) << text;
  EXPECT_EQ(Count(text, hangs, "reply"), 0) << text;
  // Addresses need no lookup.
  EXPECT_EQ(text.find("vantick_lookup_duration_seconds"), std::string::npos) << text;
  EXPECT_EQ(Sample(text, "vantick_targets"), 3);
  EXPECT_GE(Sample(text, "vantick_probe_start_lateness_seconds_count").value_or(0), replies);
}

TEST(ContinuousProber, ANameIsLookedUpForEveryProbe) {
  LoopbackPeer listener(PeerBehaviour::Silent);
  const std::string name = "localhost:" + std::to_string(listener.Port());
  Fixture fixture(Pace(100ms, 1000ms));
  fixture.watch->SetTargets({Watched(name)});
  ASSERT_TRUE(fixture.WaitFor([&](const std::string& text) { return Count(text, name, "reply") >= 3; }, 20s))
      << fixture.Text();
  fixture.watch->Stop();
  const std::string text = fixture.Text();
  EXPECT_EQ(Sample(text, "vantick_lookup_duration_seconds_count{target=\"" + name + "\"}"),
            Count(text, name, "reply"))
      << text;
}

TEST(ContinuousProber, AnAddressOutsideTheAllowedTargetsIsCountedNotProbed) {
  LoopbackPeer listener(PeerBehaviour::Silent);
  const std::string target = Target(listener.Port());
  Parsed<AllowList> allow = AllowList::FromEntries(
      {"127.0.0.2"}, [](const std::string&, std::string&) { return std::vector<std::string>{}; });
  ASSERT_TRUE(std::holds_alternative<AllowList>(allow));
  Fixture fixture(Pace(100ms, 1000ms), std::get<AllowList>(std::move(allow)));
  fixture.watch->SetTargets({Watched(target)});
  ASSERT_TRUE(fixture.WaitFor(
      [&](const std::string& text) { return Count(text, target, "refused_by_allow_list") >= 3; }, 20s))
      << fixture.Text();
  fixture.watch->Stop();
  EXPECT_EQ(listener.Accepted(), 0);
  EXPECT_EQ(Count(fixture.Text(), target, "reply"), 0);
  EXPECT_EQ(Sample(fixture.Text(), "vantick_probe_success{target=\"" + target + "\"}"), 0);
}

// --source: the probes come from the source address, and a target of the
// other family fails without a connect.
TEST(ContinuousProber, EveryProbeComesFromTheSourceAddressOfItsFamily) {
  LoopbackPeer listener(PeerBehaviour::Silent), other(PeerBehaviour::Silent);
  const std::string target = Target(listener.Port());
  const std::string otherTarget = Target(other.Port());
  // The whole of 127.0.0.0/8 is this machine's; the listener is on 127.0.0.1.
  Fixture fixture(Pace(100ms, 1000ms), {}, {"127.0.0.2", ""});
  fixture.watch->SetTargets({Watched(target)});
  ASSERT_TRUE(fixture.WaitFor([&](const std::string& text) { return Count(text, target, "reply") >= 2; }, 20s))
      << fixture.Text();
  // The prober counts a reply when the handshake completes; the listener
  // records the connection only once its thread has accepted it, which
  // under Wine can come well after. The probes go on meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (listener.ClientAddresses().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  fixture.watch->Stop();
  const std::vector<std::string> from = listener.ClientAddresses();
  EXPECT_GE(from.size(), 2u);
  for (const std::string& address : from) EXPECT_EQ(address, "127.0.0.2");

  Fixture six(Pace(100ms, 1000ms), {}, {"::1", ""});
  six.watch->SetTargets({Watched(otherTarget)});
  ASSERT_TRUE(six.WaitFor([&](const std::string& text) { return Count(text, otherTarget, "error") >= 2; }, 20s))
      << six.Text();
  six.watch->Stop();
  EXPECT_EQ(other.Accepted(), 0);
}

TEST(ContinuousProber, ANewSetKeepsTheSeriesOfTargetsThatStayed) {
  LoopbackPeer first(PeerBehaviour::Silent), second(PeerBehaviour::Silent), third(PeerBehaviour::Silent);
  const std::string stays = Target(first.Port()), goes = Target(second.Port()), comes = Target(third.Port());
  Fixture fixture(Pace(100ms, 1000ms));
  fixture.watch->SetTargets({Watched(stays, {{"team", "a"}}), Watched(goes)});
  const std::string keptSeries = "vantick_probes_total{target=\"" + stays + "\",team=\"a\",outcome=\"reply\"}";
  ASSERT_TRUE(fixture.WaitFor([&](const std::string& text) { return Sample(text, keptSeries).value_or(0) >= 5; }, 20s))
      << fixture.Text();
  const double before = Sample(fixture.Text(), keptSeries).value_or(0);

  // The same target with other labels is another series.
  fixture.watch->SetTargets({Watched(stays, {{"team", "a"}}), Watched(comes), Watched(stays, {{"team", "b"}})});
  ASSERT_TRUE(fixture.WaitFor([&](const std::string& text) { return Count(text, comes, "reply") >= 3; }, 20s));
  const std::string text = fixture.Text();
  EXPECT_GE(Sample(text, keptSeries).value_or(0), before + 2) << text;
  EXPECT_TRUE(Sample(text, "vantick_probes_total{target=\"" + stays + "\",team=\"b\",outcome=\"reply\"}")) << text;
  EXPECT_EQ(text.find("target=\"" + goes + "\""), std::string::npos) << text;
  EXPECT_EQ(Sample(text, "vantick_targets"), 3);
  // Nothing probes the target that left.
  const int acceptedAfter = second.Accepted();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(second.Accepted(), acceptedAfter);
}

// A group's first bytes and expected text (no TLS: this runs on every
// build). A target whose options change is a new target: its series start
// afresh, as those of a target whose labels change.
TEST(ContinuousProber, TheFirstBytesAreTimedAndAChangedOptionStartsTheSeriesAfresh) {
  // A first line ends at a line end or at the line's limit; the greeting
  // has no line end.
  LoopbackPeer greeter(PeerBehaviour::Greeting, vantick::engine::kFirstLineLimit);
  const std::string target = Target(greeter.Port());
  const std::string labels = "target=\"" + target + "\",team=\"a\"";
  const auto outcome = [&](const std::string& text, const std::string& name) {
    return Sample(text, "vantick_probes_total{" + labels + ",outcome=\"" + name + "\"}");
  };
  const auto firstBytes = [&](const std::string& text) {
    return Sample(text, "vantick_phase_duration_seconds_count{" + labels + ",phase=\"first_byte\"}");
  };
  Fixture fixture(Pace(100ms, 1000ms));
  WatchedTarget plain = Watched(target, {{"team", "a"}});
  fixture.watch->SetTargets({plain});
  ASSERT_TRUE(fixture.WaitFor([&](const std::string& text) { return outcome(text, "reply").value_or(0) >= 3; }, 20s))
      << fixture.Text();
  EXPECT_EQ(fixture.Text().find("vantick_phase_duration_seconds"), std::string::npos) << fixture.Text();
  EXPECT_FALSE(outcome(fixture.Text(), "unexpected_reply")) << fixture.Text();

  WatchedTarget greeted = plain;
  greeted.phases = {false, true, std::string(4, static_cast<char>(LoopbackPeer::kGreetingByte))};
  fixture.watch->SetTargets({greeted});
  ASSERT_TRUE(fixture.WaitFor([&](const std::string& text) { return firstBytes(text).value_or(0) >= 3; }, 20s))
      << fixture.Text();
  WatchedTarget disappointed = plain;
  disappointed.phases = {false, true, "SSH-2.0"};
  fixture.watch->SetTargets({disappointed});
  ASSERT_TRUE(fixture.WaitFor(
      [&](const std::string& text) { return outcome(text, "unexpected_reply").value_or(0) >= 3; }, 20s))
      << fixture.Text();
  fixture.watch->Stop();
  const std::string text = fixture.Text();
  // Only the last set's series: nothing of the replies before, and every
  // first line that came timed.
  EXPECT_EQ(outcome(text, "reply"), 0) << text;
  EXPECT_EQ(firstBytes(text), outcome(text, "unexpected_reply")) << text;
  EXPECT_EQ(Sample(text, "vantick_probe_success{" + labels + "}"), 0) << text;
  EXPECT_EQ(Sample(text, "vantick_targets"), 1);
}

TEST(ContinuousProber, StartsAreSpreadOverTheInterval) {
  std::vector<std::unique_ptr<LoopbackPeer>> peers;
  std::vector<WatchedTarget> targets;
  for (int i = 0; i < 10; ++i) {
    peers.push_back(std::make_unique<LoopbackPeer>(PeerBehaviour::Silent));
    targets.push_back(Watched(Target(peers.back()->Port())));
  }
  const auto accepted = [&] {
    int count = 0;
    for (const auto& peer : peers) count += peer->Accepted();
    return count;
  };
  // Ten targets every 10 s: one start a second, the first at once.
  Fixture fixture(Pace(10000ms, 1000ms));
  const Clock::time_point start = Clock::now();
  fixture.watch->SetTargets(targets);
  while (accepted() < 1 && Clock::now() - start < 5s) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  const int seen = accepted();
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(seen, 1);
  // However slow the machine, no start comes before its turn.
  EXPECT_LE(seen, 1 + elapsed / 1s) << std::chrono::duration<double>(elapsed).count() << " s";
  EXPECT_LT(seen, 10);
}

// A pacer whose wait has just ended as the prober is destroyed: the prober
// goes only once that wait's handler is done with it. A prober on the heap,
// so that the sanitizers see a late use of it.
TEST(ContinuousProber, ADestructionWhileThePacerFiresWaitsForItsHandler) {
  LoopbackPeer listener(PeerBehaviour::Silent);
  RefusedPort refused;
  SharedStackUse stack;
  AllowList allowed;
  TargetProber prober(allowed, 16, 1000ms);
  prober.Start();
  std::vector<WatchedTarget> targets;
  for (int i = 0; i < 8; ++i) {
    targets.push_back(Watched(Target(i % 2 ? listener.Port() : refused.Port()), {{"n", std::to_string(i)}}));
  }
  for (int round = 0; round < 30; ++round) {
    auto watch = std::make_unique<ContinuousProber>(prober, Pace(1ms, 250ms));
    watch->SetTargets(targets);
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 7));
    const Clock::time_point stop = Clock::now();
    watch.reset();
    EXPECT_LT(Clock::now() - stop, 5s) << "round " << round;
  }
  prober.Stop();
  EXPECT_GE(listener.Accepted(), 1);
}

TEST(ContinuousProber, StopWaitsForTheProbesInFlightWithinTheirLimit) {
  LoopbackPeer blackhole(PeerBehaviour::NeverAnswers);
  Fixture fixture(Pace(100ms, 400ms));
  fixture.watch->SetTargets({Watched(Target(blackhole.Port()))});
  std::this_thread::sleep_for(150ms);
  const Clock::time_point stop = Clock::now();
  fixture.watch->Stop();
  EXPECT_LT(Clock::now() - stop, 5s);
  EXPECT_GE(Count(fixture.Text(), Target(blackhole.Port()), "timeout"), 1) << fixture.Text();
}

}  // namespace
