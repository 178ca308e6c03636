// The bookkeeping of an outage: which probes change the state, and the
// outage figures, over scripted outcomes and start times.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "OutageTracker.h"

namespace {

using namespace std::chrono_literals;
using vantick::cli::AddressWatch;
using vantick::cli::OutageFigures;
using vantick::cli::OutageTracker;
using vantick::cli::ProbeClock;
using vantick::cli::ProbeOutcome;
using vantick::cli::ProbeResult;
using vantick::cli::TargetState;
using vantick::cli::WallClock;

// One probe of a script. startMs counts from the start of both clocks, and Track passes the steps
// on in the order given, so the scripts list them by rising time.
struct Step {
  char outcome;  // 'R' reply, 'E' error, 'T' time-out, 'N' no response
  int startMs;
};

// A letter other than R, T and N gives Error, so a mistyped letter in a script runs as an error
// probe instead of stopping the test. Address and times keep their defaults.
ProbeResult Result(char outcome) {
  ProbeResult result;
  result.outcome = outcome == 'R'   ? ProbeOutcome::Reply
                   : outcome == 'T' ? ProbeOutcome::Timeout
                   : outcome == 'N' ? ProbeOutcome::NoResponse
                                    : ProbeOutcome::Error;
  return result;
}

const WallClock::time_point kWallStart{std::chrono::seconds(1'700'000'000)};

struct Tracked {
  std::string changes;  // "U" first up, "D" down, "u<downMs>/<failed>" up again
  OutageTracker tracker;
};

// Feeds the steps to a fresh tracker and writes each reported change as a short text. A lower-case
// "d" is a Down that is the first change of all, "D" a later one. Each entry ends in a blank, so
// the expected texts do too.
Tracked Track(const std::vector<Step>& steps) {
  Tracked run;
  for (const Step& step : steps) {
    const auto started = ProbeClock::time_point{} + std::chrono::milliseconds(step.startMs);
    const auto wall = kWallStart + std::chrono::milliseconds(step.startMs);
    const auto change = run.tracker.Add(Result(step.outcome), started, wall);
    if (!change) continue;
    // A change carries the wall time at which its own probe started, the same instant that was
    // passed to Add.
    EXPECT_EQ(change->time, wall);
    if (change->state == TargetState::Down) {
      run.changes += change->first ? "d " : "D ";
      // The failure stored with a Down is the one that caused it: for E, T, N in a row the change
      // comes with the E, and the later two report nothing.
      EXPECT_EQ(change->failure.outcome, Result(step.outcome).outcome);
    } else if (change->first) {
      run.changes += "U ";
    } else {
      // For failures started at 200, 400 and 600 and a reply started at 3200 this gives "u3000/3":
      // 3200 - 200 ms, three failed probes.
      run.changes += "u" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(change->downFor).count()) +
                     "/" + std::to_string(change->failedProbes) + " ";
    }
  }
  return run;
}

struct OutageCase {
  const char* name;
  std::vector<Step> steps;
  int endMs;
  std::string changes;
  bool shown;  // the summary shows the figures
  std::uint64_t outages;
  int longestMs;
  int totalMs;
  // Empty when the script holds no reply at all.
  std::optional<int> lastReplyMs;
  bool ongoing;
};

// In the last case the first outage runs from 100 to 2100 (2000 ms) and the open one from 2200 to
// the end at 2500 (300 ms): longest 2000, total 2300, two outages although only one has finished.
TEST(OutageTracker, ChangesAndFiguresFollowTheDefinition) {
  const std::vector<OutageCase> cases = {
      {"replies only: one first line", {{'R', 0}, {'R', 200}, {'R', 400}}, 500, "U ", false, 0, 0, 0, 400, false},
      {"one outage: from the first failure's start to the next reply's start",
       {{'R', 0}, {'E', 200}, {'T', 400}, {'N', 600}, {'R', 3200}, {'R', 3400}}, 3500, "U D u3000/3 ", true, 1, 3000,
       3000, 3400, false},
      {"two outages: the longest and the total",
       {{'R', 0}, {'E', 100}, {'R', 300}, {'E', 400}, {'E', 500}, {'E', 600}, {'R', 1400}}, 1500,
       "U D u200/1 D u1000/3 ", true, 2, 1000, 1200, 1400, false},
      {"down from the start: no outage, nothing had replied",
       {{'E', 0}, {'E', 100}, {'R', 500}, {'R', 600}}, 700, "d u500/2 ", false, 0, 0, 0, 600, false},
      {"never replies: one first line", {{'E', 0}, {'T', 100}}, 200, "d ", false, 0, 0, 0, std::nullopt, false},
      {"an outage under way at the end counts to the end",
       {{'R', 0}, {'R', 100}, {'E', 200}, {'E', 300}}, 1700, "U D ", true, 1, 1500, 1500, 100, true},
      {"a finished and an unfinished outage",
       {{'R', 0}, {'E', 100}, {'R', 2100}, {'E', 2200}}, 2500, "U D u2000/1 D ", true, 2, 2000, 2300, 2100, true},
  };
  for (const OutageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Tracked run = Track(c.steps);
    EXPECT_EQ(run.changes, c.changes);
    EXPECT_EQ(run.tracker.FailedAfterReply(), c.shown);
    // The end time matters only for an outage still open, which is measured up to it. A finished
    // one ends at the start of the reply that closed it.
    const OutageFigures figures = run.tracker.Figures(ProbeClock::time_point{} + std::chrono::milliseconds(c.endMs));
    EXPECT_EQ(figures.outages, c.outages);
    EXPECT_EQ(figures.longest, std::chrono::milliseconds(c.longestMs));
    EXPECT_EQ(figures.total, std::chrono::milliseconds(c.totalMs));
    EXPECT_EQ(figures.ongoing, c.ongoing);
    // ASSERT rather than EXPECT, because the optional is dereferenced below and must hold a value
    // there.
    ASSERT_EQ(figures.lastReply.has_value(), c.lastReplyMs.has_value());
    if (c.lastReplyMs) {
      EXPECT_EQ(*figures.lastReply, kWallStart + std::chrono::milliseconds(*c.lastReplyMs));
    }
  }
}

TEST(AddressWatch, CountsEachChangeOfTheAddressAndIgnoresProbesWithoutOne) {
  AddressWatch watch;
  const std::vector<std::pair<std::string, bool>> probes = {
      {"127.0.0.1", false}, {"127.0.0.1", false}, {"", false},  // a lookup that failed
      {"127.0.0.2", true},  {"127.0.0.2", false}, {"127.0.0.1", true},
  };
  int index = 0;
  for (const auto& [address, changes] : probes) {
    ProbeResult result;
    result.address = address;
    // index is raised here, so the message below counts the probes from 1.
    const auto change = watch.Add(result, kWallStart + std::chrono::seconds(index++));
    ASSERT_EQ(change.has_value(), changes) << "probe " << index << " at " << address;
    if (change) {
      EXPECT_EQ(change->current, address);
    }
  }
  // Read before the "::1" probe below, which is a further change: so far only the fourth and the
  // sixth probe differ from the address before them.
  EXPECT_EQ(watch.Changes(), 2u);
  const auto last = watch.Add([] {
    ProbeResult result;
    result.address = "::1";
    return result;
  }(), kWallStart);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->previous, "127.0.0.1");
  EXPECT_EQ(last->current, "::1");
}

}  // namespace
