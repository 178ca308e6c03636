// The reckoning of a Happy Eyeballs client from one round of probes of both
// families, and the tally of a run's rounds.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "HappyEyeballs.h"

namespace {

using namespace std::chrono_literals;
using vantick::cli::AttemptEnd;
using vantick::cli::AttemptOf;
using vantick::cli::EyeballsChoice;
using vantick::cli::FamilyAttempt;
using vantick::cli::HappyEyeballsRound;
using vantick::cli::HappyEyeballsTally;

// Turns the choice into a word so that a failed comparison prints "IPv6" or "IPv4" instead of a
// bare number.
const char* ChoiceName(EyeballsChoice choice) {
  switch (choice) {
    case EyeballsChoice::IPv6: return "IPv6";
    case EyeballsChoice::IPv4: return "IPv4";
    case EyeballsChoice::Neither: return "neither";
  }
  return "?";
}

// For a connected attempt the time is how long the connect took; for a failed one it is how long
// the failure took to show, which can decide when IPv4 starts.
constexpr FamilyAttempt Connected(std::chrono::nanoseconds time) { return {AttemptEnd::Connected, time}; }
constexpr FamilyAttempt Failed(std::chrono::nanoseconds time) { return {AttemptEnd::Failed, time}; }

// IPv6 starts at 0 and IPv4 at 250 ms, or earlier if IPv6 fails before that. The first to connect
// is used, and a tie goes to IPv6. With IPv6 at 400 ms and IPv4 at 10 ms, IPv4 is done at 260 ms
// and wins.
TEST(HappyEyeballs, EachRoundGoesToTheFamilyThatConnectsFirstAfterIPv6sHeadStart) {
  struct RoundCase {
    const char* name;
    FamilyAttempt ipv6;
    FamilyAttempt ipv4;
    EyeballsChoice used;
    // How much later the round connects than the quicker of the connecting families would have
    // alone. IPv6 at 300 ms against IPv4 at 100 ms gives 200 ms; it is 0 when the quicker one is
    // used without delay, or when neither connects.
    std::chrono::nanoseconds addedWait;
  };
  const std::vector<RoundCase> cases = {
      {"IPv6 fast, IPv4 faster still", Connected(2ms), Connected(1ms), EyeballsChoice::IPv6, 1ms},
      {"IPv6 fast, IPv4 slower", Connected(2ms), Connected(5ms), EyeballsChoice::IPv6, 0ms},
      {"IPv6 connects at the delay exactly: the tie is IPv6's", Connected(250ms), Connected(0ms),
       EyeballsChoice::IPv6, 250ms},
      {"IPv6 slower than 250 ms, IPv4 started at 250 ms wins", Connected(400ms), Connected(10ms),
       EyeballsChoice::IPv4, 250ms},
      {"IPv6 slower than 250 ms, still first when IPv4 is slow too", Connected(300ms), Connected(100ms),
       EyeballsChoice::IPv6, 200ms},
      {"IPv6 fails at once (refused): IPv4 starts then", Failed(0ms), Connected(3ms), EyeballsChoice::IPv4, 0ms},
      {"IPv6 fails after 100 ms", Failed(100ms), Connected(3ms), EyeballsChoice::IPv4, 100ms},
      {"IPv6 times out: IPv4 after the delay", Failed(2000ms), Connected(3ms), EyeballsChoice::IPv4, 250ms},
      {"IPv4 fails, IPv6 slow", Connected(700ms), Failed(0ms), EyeballsChoice::IPv6, 0ms},
      {"IPv4 times out, IPv6 fast", Connected(1ms), Failed(2000ms), EyeballsChoice::IPv6, 0ms},
      {"both fail", Failed(0ms), Failed(2000ms), EyeballsChoice::Neither, 0ms},
  };
  for (const RoundCase& c : cases) {
    const auto round = HappyEyeballsRound(c.ipv6, c.ipv4);
    EXPECT_STREQ(ChoiceName(round.used), ChoiceName(c.used)) << c.name;
    EXPECT_EQ(round.addedWait, c.addedWait) << c.name;
  }
}

TEST(HappyEyeballs, AProbeIsAnAttemptThatConnectedOrFailed) {
  using vantick::engine::ProbeOutcome;
  struct AttemptCase {
    ProbeOutcome outcome;
    AttemptEnd end;
    std::chrono::nanoseconds time;
  };
  const std::vector<AttemptCase> cases = {
      {ProbeOutcome::Reply, AttemptEnd::Connected, 7ms},
      // The handshake completed before the peer's close was seen.
      {ProbeOutcome::NoResponse, AttemptEnd::Connected, 7ms},
      {ProbeOutcome::Timeout, AttemptEnd::Failed, 1500ms},
      {ProbeOutcome::Error, AttemptEnd::Failed, 0ms},
  };
  for (const AttemptCase& c : cases) {
    vantick::engine::ProbeResult result;
    result.outcome = c.outcome;
    result.connectTime = c.outcome == ProbeOutcome::Timeout || c.outcome == ProbeOutcome::Error
                             ? std::chrono::nanoseconds(0)
                             : std::chrono::nanoseconds(7ms);
    const FamilyAttempt attempt = AttemptOf(result, 1500);
    EXPECT_EQ(attempt.end, c.end) << static_cast<int>(c.outcome);
    EXPECT_EQ(attempt.time, c.time) << static_cast<int>(c.outcome);
  }
}

TEST(HappyEyeballs, TheTallyCountsEachFamilyAndAveragesTheWaitOverRoundsThatConnected) {
  HappyEyeballsTally tally;
  // With no round there is nothing to divide by, and the average must still be 0.
  EXPECT_EQ(tally.AverageAddedWait(), 0ns) << "no round yet";
  tally.Add(HappyEyeballsRound(Failed(2000ms), Connected(10ms)));   // IPv4, +250 ms
  tally.Add(HappyEyeballsRound(Connected(1ms), Connected(1ms)));    // IPv6, +0
  tally.Add(HappyEyeballsRound(Failed(0ms), Failed(0ms)));          // neither
  // IPv4 would start at 250 ms and connect at 300 ms, the same moment as IPv6, so the tie goes to
  // IPv6. The added wait is 300 - 50 = 250 ms.
  tally.Add(HappyEyeballsRound(Connected(300ms), Connected(50ms))); // IPv6, +250 ms
  EXPECT_EQ(tally.Rounds(), 4u);
  EXPECT_EQ(tally.IPv6Used(), 2u);
  EXPECT_EQ(tally.IPv4Used(), 1u);
  EXPECT_EQ(tally.Neither(), 1u);
  EXPECT_EQ(tally.TotalAddedWait(), 500ms);
  // The round in which neither family connected is left out of the divisor: 500 ms over 3 rounds,
  // not 4, which integer division makes 166,666,666 ns.
  EXPECT_EQ(tally.AverageAddedWait(), std::chrono::nanoseconds(500ms) / 3);
}

}  // namespace
