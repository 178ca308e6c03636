// The options form from the banner to the exit code, on a fake clock and
// console with a scripted probe target.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "Arguments.h"
#include "IdException.h"
#include "OptionsDriver.h"
#include "ProbeFakes.h"
#include "Rtl/RtlException.h"

namespace {

using namespace std::chrono_literals;
using vantick::cli::CommandLine;
using vantick::cli::NextProbeStart;
using vantick::cli::ProbeClock;
using vantick::cli::ProbeOutcome;
using vantick::cli::ProbeResult;
using vantick::cli::ProbeTarget;
using vantick::cli::ProbeTargetSettings;
using vantick::cli::RunOptionsForm;
using vantick::cli::fakes::FakeEnvironment;
using vantick::cli::fakes::FakeWorld;

// The first line of a text run, followed by a line holding one space. JSON runs that get as far as
// probing leave both out, while usage errors print them even with --json.
const std::string kBanner = "Vantick 1.0. TCP port access tester. https://vantick.dev , https://github.com/vantick/vantick";

// One scripted probe: the result the target hands back, and the time by which it moves the fake
// clock before returning.
struct TargetStep {
  ProbeResult result;
  ProbeClock::duration takes;
};

// The same duration serves as the reported connect time and the clock advance, so Reply(4ms) both
// prints as 004ms and delays everything after it by 4 ms.
TargetStep Reply(ProbeClock::duration takes) {
  ProbeResult result;
  result.outcome = ProbeOutcome::Reply;
  result.connectTime = takes;
  result.address = "127.0.0.1";
  return {result, takes};
}

// By default no time passes, so failing probes start at round offsets such as 0, 125 and 250 ms.
// The CR LF inside the message matters: probe lines keep it, change lines turn it into a space and
// JSON change objects into a line feed.
TargetStep Refused(ProbeClock::duration takes = 0ms) {
  ProbeResult result;
  result.outcome = ProbeOutcome::Error;
  result.errorCode = 10061;
  result.message = "Socket Error # 10061\r\nConnection refused.";
  result.address = "127.0.0.1";
  return {result, takes};
}

// Error code, message and address stay at their defaults. The 1 ms it takes is visible in results,
// for example as the last digit of an outage of 0.201 s.
TargetStep NoResponse() {
  ProbeResult result;
  result.outcome = ProbeOutcome::NoResponse;
  return {result, 1ms};
}

// A target whose probes end as the script says; it advances the fake clock
// by each probe's time and requests the world's stop by count.
class ScriptedTarget final : public ProbeTarget {
 public:
  // Both are held by reference, so the world and the script must outlive the target. Steps that a
  // run leaves unused stay in the script for the next run in the same test.
  ScriptedTarget(FakeWorld& world, std::deque<TargetStep>& script) : world_(world), script_(script) {}
  // The log entry lets tests check when the target dies, relative to the summary and also when an
  // exception unwinds the run.
  ~ScriptedTarget() override { world_.log.push_back("DestroyTarget"); }

  // The start is recorded before the clock moves, so connectStartsMs holds the times at which
  // probes begin, not those at which they end.
  ProbeResult Probe() override {
    ++world_.connects;
    world_.connectStartsMs.push_back(world_.Ms(world_.now));
    world_.log.push_back("Probe");
    // The step is copied before pop_front destroys the original. A run that makes more probes than
    // the script has steps gets refusals that take no time.
    TargetStep step = script_.empty() ? Refused() : script_.front();
    if (!script_.empty()) script_.pop_front();
    world_.now += step.takes;
    // A count of 0 means no stop by count. The stop is raised while the probe is still under way,
    // and its result is returned all the same, so the driver has to count it.
    if (world_.stopAfterConnects != 0 && world_.connects >= world_.stopAfterConnects) world_.stop = true;
    return step.result;
  }

 private:
  FakeWorld& world_;
  std::deque<TargetStep>& script_;
};

// GoogleTest builds a new fixture for each test, but several runs inside one test share its state.
// Assigning FakeWorld{} resets the world alone; script, made and makeFails have to be reset by
// hand where they matter.
class OptionsDriver : public ::testing::Test {
 protected:
  // Runs the whole form against the fakes and returns its exit code. The lambda stands in for the
  // factory of real targets and is where the settings derived from the command line become visible
  // to the tests.
  int Run(const std::vector<std::string>& arguments) {
    FakeEnvironment environment(world);
    return RunOptionsForm(CommandLine(arguments), environment, [this](const ProbeTargetSettings& settings) {
      world.log.push_back("MakeTarget");
      // Raised before the settings are recorded, so made lists just the targets that were really
      // built.
      if (makeFails) EIdStackInitializationFailed::RaiseWithMessage("no sockets today");
      made.push_back(settings);
      return std::make_unique<ScriptedTarget>(world, script);
    });
  }

  // Checks the two banner lines and returns what follows them, so index 0 is the first probe line,
  // or the summary header when -q is given. It suits text runs, since JSON output has no banner.
  std::vector<std::string> ProbeAndSummaryLines() const {
    EXPECT_GE(world.lines.size(), 2u);
    // ASSERT macros cannot be used in a function that returns a value, so this return is what
    // keeps a short output from being indexed past its end.
    if (world.lines.size() < 2) return {};
    EXPECT_EQ(world.lines[0], kBanner);
    EXPECT_EQ(world.lines[1], " ");
    return std::vector<std::string>(world.lines.begin() + 2, world.lines.end());
  }

  FakeWorld world;
  std::deque<TargetStep> script;
  // Settings of the targets built, in order. A size of 1 after a run shows that one target served
  // all its probes.
  std::vector<ProbeTargetSettings> made;
  bool makeFails = false;
};

TEST_F(OptionsDriver, ACountOfThreeRepliesThenTheSummaryAndBye) {
  script = {Reply(1ms), Reply(1ms), Reply(4ms)};
  EXPECT_EQ(Run({"-c", "3", "h", "22"}), 0);
  std::vector<std::string> lines = ProbeAndSummaryLines();
  // Three probe lines, the header, the counts, the min/avg line, the percentile line and BYE.
  ASSERT_EQ(lines.size(), 8u);
  // The median (rank 2 of 3) is 1 ms within the histogram's 0.5 %.
  EXPECT_TRUE(std::regex_match(lines[6], std::regex(R"(connect p50/p90/p99 = (0\.99[5-9]|1\.00[0-5])/4\.000/4\.000 ms)")))
      << lines[6];
  // The percentile line was matched with a tolerance above; without it the rest can be compared
  // exactly. The mean of 1, 1 and 4 ms is 2, the squared deviations 1, 1 and 4 average to 2, and
  // the root gives mdev 1.414. The last probe starts at 2.002 s and takes 4 ms, so the run lasts
  // 2.006 s, shown as 2.01.
  lines.erase(lines.begin() + 6);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Reply from h:22 OK. Time=001ms",
                       "Reply from h:22 OK. Time=001ms",
                       "Reply from h:22 OK. Time=004ms",
                       "--- h:22 vantick statistics ---",
                       "3 probes, 3 replies, 0 failed (0% failed), time 2.01 s",
                       "connect min/avg/max/mdev = 1.000/2.000/4.000/1.414 ms",
                       "BYE",
                   }));
  // One second after each reply; none after the last.
  EXPECT_EQ(world.connectStartsMs, (std::vector<double>{0, 1001, 2002}));
  // Three probes have two gaps; a third pause would mean the run waits after its last probe.
  EXPECT_EQ(world.pauses, 2);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].host, "h");
  EXPECT_EQ(made[0].port, 22);
  EXPECT_EQ(made[0].family, Id_IPv4);
  EXPECT_EQ(made[0].connectTimeoutMs, 2000);
  // The target is gone before the summary is written.
  const auto destroyed = std::find(world.log.begin(), world.log.end(), "DestroyTarget");
  const auto header = std::find(world.log.begin(), world.log.end(), "Line --- h:22 vantick statistics ---");
  // If the target were never destroyed, find would give end(), which is not before the header, and
  // the check would fail.
  EXPECT_LT(destroyed, header);
}

// One failure of each kind. The third probe starts at 250 ms and uses up its 300 ms, which gives
// the 0.55 s total. With no reply the connect time lines stay out, and so does an outage line. The
// "Not response" text quotes the -w value, not the 1 ms the scripted probe took.
TEST_F(OptionsDriver, NoReplyGivesExitCodeOneAndTheFailuresByKind) {
  TargetStep timeout{};
  timeout.result.outcome = ProbeOutcome::Timeout;
  timeout.result.message = "Connect timed out.";
  timeout.takes = 300ms;
  script = {Refused(), NoResponse(), timeout};
  EXPECT_EQ(Run({"-w", "300", "-c", "3", "h", "22"}), 1);
  EXPECT_EQ(ProbeAndSummaryLines(), (std::vector<std::string>{
                                        "Socket Error # 10061\r\nConnection refused.",
                                        "Not response with timeout=300",
                                        "Connect timed out.",
                                        "--- h:22 vantick statistics ---",
                                        "3 probes, 0 replies, 3 failed (100% failed), time 0.55 s",
                                        "failed: 1 no response, 1 timed out, 1 errors",
                                        "BYE",
                                    }));
  // Without a reply, the probes start 125 ms apart.
  EXPECT_EQ(world.connectStartsMs, (std::vector<double>{0, 125, 250}));
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].connectTimeoutMs, 300);
}

// With -i the outcome no longer matters: the second probe starts at 500 ms after a reply and the
// third at 1000 ms after a refusal. The third ends at 1700 ms, past the 1500 ms at which the
// fourth was due.
TEST_F(OptionsDriver, AnIntervalRunsFromStartToStartWhateverTheOutcome) {
  script = {Reply(1ms), Refused(), Reply(700ms), Reply(1ms)};
  EXPECT_EQ(Run({"-i", "0.5", "-c", "4", "h", "22"}), 0);
  // The third probe outlasts the interval; the fourth starts at once.
  EXPECT_EQ(world.connectStartsMs, (std::vector<double>{0, 500, 1000, 1700}));
}

// Tests the scheduling rule by itself. Without an interval a reply counts one second from the
// probe's end, so 1 ms + 1000 ms gives 1001 ms, whereas a failure counts 125 ms from its start
// however long it took. With an interval the start is what counts.
TEST_F(OptionsDriver, NextProbeStart) {
  const ProbeClock::time_point start{};
  struct Case {
    std::optional<std::chrono::nanoseconds> interval;
    ProbeClock::duration took;
    ProbeOutcome outcome;
    // Offset from the probe's start. It may lie before the probe's end, as with an interval of 100
    // ms and a probe of 500 ms: the function returns the past time as it is, and the run then
    // probes at once.
    ProbeClock::duration next;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 1ms, ProbeOutcome::Reply, 1001ms},
      {std::nullopt, 1ms, ProbeOutcome::Error, 125ms},
      {std::nullopt, 2000ms, ProbeOutcome::Timeout, 125ms},
      {std::nullopt, 1ms, ProbeOutcome::NoResponse, 125ms},
      {200ms, 1ms, ProbeOutcome::Reply, 200ms},
      {200ms, 1ms, ProbeOutcome::Error, 200ms},
      {100ms, 500ms, ProbeOutcome::Reply, 100ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NextProbeStart(c.interval, start, start + c.took, c.outcome), start + c.next)
        << "took " << std::chrono::duration<double, std::milli>(c.took).count() << " ms";
  }
}

TEST_F(OptionsDriver, AStopEndsTheRunWithTheSummaryAndTheExitCodeOfWhatRan) {
  script = {Reply(1ms), Reply(1ms), Reply(1ms)};
  // The stop arrives in the second pause. The second probe ends at 1.002 s and the third would be
  // due at 2.002 s, so the 1.50 s in the summary includes the part of the pause already waited.
  // The third scripted reply stays unused.
  world.stopDuringPause = 2;
  EXPECT_EQ(Run({"-q", "h", "22"}), 0);
  EXPECT_EQ(world.connects, 2);
  EXPECT_EQ(ProbeAndSummaryLines(), (std::vector<std::string>{
                                        "--- h:22 vantick statistics ---",
                                        "2 probes, 2 replies, 0 failed (0% failed), time 1.50 s",
                                        "connect min/avg/max/mdev = 1.000/1.000/1.000/0.000 ms",
                                        "connect p50/p90/p99 = 1.000/1.000/1.000 ms",
                                        "BYE",
                                    }));
  // A stop before the first probe: nothing probed, no reply.
  world = FakeWorld{};
  // The stop takes precedence over -c 5. The summary is still written, with 0% failed for zero
  // probes, and the exit code is 1 because nothing replied.
  world.stop = true;
  EXPECT_EQ(Run({"-c", "5", "h", "22"}), 1);
  EXPECT_EQ(world.connects, 0);
  EXPECT_EQ(ProbeAndSummaryLines(),
            (std::vector<std::string>{"--- h:22 vantick statistics ---",
                                      "0 probes, 0 replies, 0 failed (0% failed), time 0.00 s", "BYE"}));
}

// The third probe raises the stop and is also the one that replies. Were its result dropped, the
// exit code would be 1 and the counts 2 probes and 2 failures.
TEST_F(OptionsDriver, AProbeUnderWayWhenTheStopComesIsCounted) {
  script = {Refused(), Refused(), Reply(1ms)};
  world.stopAfterConnects = 3;
  EXPECT_EQ(Run({"-q", "h", "22"}), 0);
  EXPECT_EQ(world.connects, 3);
  ASSERT_GE(world.lines.size(), 4u);
  // Index 3 follows the banner, the line with a space and the summary header.
  EXPECT_EQ(world.lines[3], "3 probes, 1 replies, 2 failed (66.7% failed), time 0.25 s");
}

// The stamp is the probe's start. The first reply takes 183.456 µs and the next probe starts one
// second after it ends, hence the fraction .000183 in the second stamp. One reply out of two is
// enough for exit code 0.
TEST_F(OptionsDriver, FinerTimesAndTimestamps) {
  script = {Reply(183'456ns), Refused()};
  EXPECT_EQ(Run({"-D", "-u", "-c", "2", "h", "22"}), 0);
  const std::vector<std::string> lines = ProbeAndSummaryLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[1700000000.000000] Reply from h:22 OK. Time=0.183ms");
  EXPECT_EQ(lines[1], "[1700000001.000183] Socket Error # 10061\r\nConnection refused.");
}

// The output and the target see different forms of the arguments. JSON shows the host as typed,
// with brackets, and the port reduced to 16 bits (65558 - 65536 = 22), while the target settings
// hold the bare address and the full number.
TEST_F(OptionsDriver, JsonLinesAloneOnStandardOutput) {
  script = {Reply(1ms), Refused()};
  EXPECT_EQ(Run({"--json", "-c", "2", "[::1]", "65558"}), 0);
  ASSERT_EQ(world.lines.size(), 3u);
  std::vector<nlohmann::json> objects;
  for (const std::string& line : world.lines) {
    // parse throws on malformed text, so accept comes first and a stray line, such as a banner, is
    // reported by its content.
    ASSERT_TRUE(nlohmann::json::accept(line)) << line;
    objects.push_back(nlohmann::json::parse(line));
  }
  EXPECT_EQ(objects[0]["seq"], 1);
  EXPECT_EQ(objects[0]["outcome"], "reply");
  EXPECT_EQ(objects[0]["host"], "[::1]");
  EXPECT_EQ(objects[0]["port"], 22);
  EXPECT_EQ(objects[0]["time"], "2023-11-14T22:13:20.000000Z");
  EXPECT_EQ(objects[1]["seq"], 2);
  EXPECT_EQ(objects[1]["outcome"], "error");
  EXPECT_EQ(objects[1]["error_code"], 10061);
  EXPECT_EQ(objects[2]["type"], "summary");
  EXPECT_EQ(objects[2]["probes"], 2);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].host, "::1");
  EXPECT_EQ(made[0].port, 65558);
  EXPECT_EQ(made[0].family, Id_IPv6);

  // With -q only the summary.
  world = FakeWorld{};
  script = {Reply(1ms)};
  EXPECT_EQ(Run({"--json", "-q", "-c", "1", "h", "22"}), 0);
  ASSERT_EQ(world.lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(world.lines[0])["type"], "summary");
}

TEST_F(OptionsDriver, AUsageErrorGoesToStandardErrorWithExitCodeTwo) {
  // In order: an unknown option, a count of zero, an option without its value, and an address that
  // contradicts the family asked for.
  const std::vector<std::vector<std::string>> cases = {
      {"-q", "-x", "h", "22"}, {"--json", "-c", "0", "h", "22"}, {"-c"}, {"-6", "127.0.0.1", "22"}};
  for (const auto& arguments : cases) {
    world = FakeWorld{};
    EXPECT_EQ(Run(arguments), 2);
    // The banner first, as in every run, even when --json was asked for.
    EXPECT_EQ(world.lines, (std::vector<std::string>{kBanner, " "}));
    ASSERT_EQ(world.errorLines.size(), 2u);
    EXPECT_TRUE(world.errorLines[0].starts_with("vantick: ")) << world.errorLines[0];
    EXPECT_EQ(world.errorLines[1], "Try 'vantick --help'.");
    EXPECT_EQ(world.connects, 0);
  }
  // made is not cleared between the cases, so this one check covers them all.
  EXPECT_TRUE(made.empty());
}

// -V wins over the host and port beside it: the version is printed and no target is made.
TEST_F(OptionsDriver, HelpAndVersion) {
  EXPECT_EQ(Run({"-V", "h", "22"}), 0);
  EXPECT_EQ(world.lines, (std::vector<std::string>{kBanner, " ", "vantick 1.0"}));
  world = FakeWorld{};
  EXPECT_EQ(Run({"--help"}), 0);
  ASSERT_GT(world.lines.size(), 20u);
  EXPECT_EQ(world.lines[2], "Usage: vantick [OPTION]... [--] <host> <port>");
  EXPECT_TRUE(world.errorLines.empty());
  EXPECT_TRUE(made.empty());
}

// These failures leave the driver as exceptions instead of becoming an exit code, so whoever calls
// it has to handle them.
TEST_F(OptionsDriver, WhatFailsBeforeOrWhileProbingEscapes) {
  // A port text that is not an integer: before any target is made.
  try {
    Run({"-c", "1", "h", "8O"});
    // Without this, a run that returned normally would skip the check of the message unnoticed.
    ADD_FAILURE() << "no failure";
  } catch (const EConvertError& failure) {
    EXPECT_EQ(failure.Message(), "'8O' is not a valid integer value");
  }
  EXPECT_TRUE(made.empty());
  EXPECT_EQ(world.lines, (std::vector<std::string>{kBanner, " "}));

  world = FakeWorld{};
  makeFails = true;
  EXPECT_THROW(Run({"-c", "1", "h", "22"}), EIdStackInitializationFailed);
  EXPECT_EQ(world.lines, (std::vector<std::string>{kBanner, " "}));

  world = FakeWorld{};
  // Resetting the world does not touch this flag; left set, the run would fail at the factory and
  // never reach the failing write.
  makeFails = false;
  script = {Reply(1ms)};
  // Makes the console throw when the reply line is written, in the middle of the run. As the
  // destruction is the last log entry, the target was released during unwinding and no summary was
  // attempted after it.
  world.failingLines = {"Reply from"};
  EXPECT_THROW(Run({"-c", "1", "h", "22"}), EOSError);
  EXPECT_EQ(world.log.back(), "DestroyTarget");
}

TargetStep ReplyFrom(const std::string& address) {
  TargetStep step = Reply(1ms);
  step.result.address = address;
  return step;
}

TEST_F(OptionsDriver, ChangesGiveOneLinePerChangeOfStateAndTheSummaryTheOutage) {
  script = {Reply(1ms), Reply(1ms), Refused(), Refused(), Refused(), Reply(1ms), Reply(1ms)};
  EXPECT_EQ(Run({"--changes", "-i", "0.2", "-c", "7", "h", "22"}), 0);
  const std::vector<std::string> lines = ProbeAndSummaryLines();
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
            (std::vector<std::string>{
                "[2023-11-14T22:13:20.000000Z] up",
                "[2023-11-14T22:13:20.400000Z] down: Socket Error # 10061 Connection refused.",
                "[2023-11-14T22:13:21.000000Z] up after 0.600 s down, 3 probes failed",
                "--- h:22 vantick statistics ---",
            }));
  EXPECT_EQ(lines[8], "outages: 1, longest 0.600 s, total 0.600 s, last reply at 2023-11-14T22:13:21.200000Z");
  EXPECT_EQ(lines[9], "BYE");
  // Without --changes the probe lines stay, and the outage is summed all
  // the same.
  world = FakeWorld{};
  // The outage begins at 0.2 s and no reply closes it, so it is measured to the end of the last
  // probe, 0.4 s + 1 ms, which gives 0.201 s.
  script = {Reply(1ms), Refused(), NoResponse()};
  EXPECT_EQ(Run({"-i", "0.2", "-c", "3", "h", "22"}), 0);
  EXPECT_EQ(ProbeAndSummaryLines(), (std::vector<std::string>{
                                        "Reply from h:22 OK. Time=001ms",
                                        "Socket Error # 10061\r\nConnection refused.",
                                        "Not response with timeout=2000",
                                        "--- h:22 vantick statistics ---",
                                        "3 probes, 1 replies, 2 failed (66.7% failed), time 0.40 s",
                                        "failed: 1 no response, 0 timed out, 1 errors",
                                        "connect min/avg/max/mdev = 1.000/1.000/1.000/0.000 ms",
                                        "connect p50/p90/p99 = 1.000/1.000/1.000 ms",
                                        "outages: 1 (the last still under way), longest 0.201 s, total 0.201 s, "
                                        "last reply at 2023-11-14T22:13:20.000000Z",
                                        "BYE",
                                    }));
}

// Starting down is reported as a change with first set, and the next reply gives its 0.5 s, yet
// the summary counts one outage: failures before the first reply are not an outage. The one
// counted runs from 1.0 s to 1.5 s.
TEST_F(OptionsDriver, ChangesAsJsonAreObjectsOfTheirOwnTypeAndAStopStillGivesTheSummary) {
  script = {Refused(), Reply(2ms), NoResponse(), Reply(1ms), Reply(1ms)};
  world.stopAfterConnects = 5;
  EXPECT_EQ(Run({"--json", "--changes", "-i", "0.5", "h", "22"}), 0);
  std::vector<nlohmann::json> objects;
  for (const std::string& line : world.lines) objects.push_back(nlohmann::json::parse(line));
  // Four changes and the summary. The fifth probe repeats the state "up" and adds no object.
  ASSERT_EQ(objects.size(), 5u);
  // Comparing parsed objects ignores key order and spacing, but a missing or additional key still
  // fails.
  EXPECT_EQ(objects[0], nlohmann::json::parse(R"({"type":"change","time":"2023-11-14T22:13:20.000000Z","host":"h",
      "port":22,"state":"down","first":true,"outcome":"error","error_code":10061,
      "message":"Socket Error # 10061\nConnection refused."})"));
  EXPECT_EQ(objects[1], nlohmann::json::parse(R"({"type":"change","time":"2023-11-14T22:13:20.500000Z","host":"h",
      "port":22,"state":"up","first":false,"down_s":0.5,"failed_probes":1})"));
  EXPECT_EQ(objects[2], nlohmann::json::parse(R"({"type":"change","time":"2023-11-14T22:13:21.000000Z","host":"h",
      "port":22,"state":"down","first":false,"outcome":"no_response"})"));
  EXPECT_EQ(objects[3]["down_s"], 0.5);
  EXPECT_EQ(objects[4]["type"], "summary");
  EXPECT_EQ(objects[4]["probes"], 5);
  EXPECT_EQ(objects[4]["outages"], 1);
  EXPECT_EQ(objects[4]["longest_outage_s"], 0.5);
  EXPECT_EQ(objects[4]["total_outage_s"], 0.5);
  EXPECT_EQ(objects[4]["last_reply"], "2023-11-14T22:13:22.000000Z");
  EXPECT_EQ(objects[4]["outage_ongoing"], false);
  // These keys exist just when their options, -r and --histogram, are given.
  EXPECT_FALSE(objects[4].contains("address_changes"));
  EXPECT_FALSE(objects[4].contains("histogram"));
  // -q leaves the summary alone.
  world = FakeWorld{};
  script = {Reply(1ms), Refused()};
  EXPECT_EQ(Run({"-q", "--changes", "-c", "2", "h", "22"}), 0);
  ASSERT_GE(world.lines.size(), 3u);
  EXPECT_EQ(world.lines[2], "--- h:22 vantick statistics ---");
}

// The first address seen is no change, so the sequence 1, 1, 2, 2 of last digits counts one. Under
// -q the change itself is not printed but is still counted in the summary.
TEST_F(OptionsDriver, ResolvingBeforeEveryProbeReportsEachChangedAddress) {
  script = {ReplyFrom("127.0.0.1"), ReplyFrom("127.0.0.1"), ReplyFrom("127.0.0.2"), ReplyFrom("127.0.0.2")};
  EXPECT_EQ(Run({"-r", "-q", "-c", "4", "-i", "0.2", "h", "22"}), 0);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(made[0].lookUpEveryProbe);
  std::vector<std::string> lines = ProbeAndSummaryLines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4], "address changes: 1");
  // Text: the change after the probe's line.
  world = FakeWorld{};
  made.clear();
  script = {ReplyFrom("127.0.0.1"), ReplyFrom("127.0.0.2")};
  EXPECT_EQ(Run({"--resolve-every-probe", "-c", "2", "-i", "0.2", "h", "22"}), 0);
  lines = ProbeAndSummaryLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "Reply from h:22 OK. Time=001ms");
  EXPECT_EQ(lines[2], "[2023-11-14T22:13:20.200000Z] address changed from 127.0.0.1 to 127.0.0.2");
  // JSON: an object of its own, and the count in the summary.
  world = FakeWorld{};
  script = {ReplyFrom("127.0.0.1"), ReplyFrom("127.0.0.2")};
  EXPECT_EQ(Run({"--json", "--changes", "-r", "-c", "2", "-i", "0.2", "h", "22"}), 0);
  // The first reply's "up" change, the address change and the summary. The second reply leaves the
  // state as it was.
  ASSERT_EQ(world.lines.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(world.lines[1]),
            nlohmann::json::parse(R"({"type":"address_change","time":"2023-11-14T22:13:20.200000Z","host":"h",
                "port":22,"old_address":"127.0.0.1","new_address":"127.0.0.2"})"));
  EXPECT_EQ(nlohmann::json::parse(world.lines[2])["address_changes"], 1);
  // Without -r the target is told to look the name up once.
  world = FakeWorld{};
  made.clear();
  // The script still switches addresses here, so the absence of any address line comes from the
  // missing option and not from the data.
  script = {ReplyFrom("127.0.0.1"), ReplyFrom("127.0.0.2")};
  EXPECT_EQ(Run({"-c", "2", "h", "22"}), 0);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_FALSE(made[0].lookUpEveryProbe);
  for (const std::string& line : world.lines) EXPECT_EQ(line.find("address"), std::string::npos) << line;
}

// Buckets run from the lowest to the highest one in use, with empty ones between them kept. Bars
// are scaled to the fullest bucket, so the one with a single reply is half as long as the one with
// two.
TEST_F(OptionsDriver, TheHistogramEndsTheSummaryInTextAndJson) {
  // A failure before any reply: no outage line between.
  script = {Refused(), Reply(150us), Reply(160us), Reply(1500us)};
  EXPECT_EQ(Run({"--histogram", "-q", "-c", "4", "h", "22"}), 0);
  const std::vector<std::string> lines = ProbeAndSummaryLines();
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.end()),
            (std::vector<std::string>{
                "connect histogram:",
                "  0.1 - 0.2 ms  2 ########################################",
                "  0.2 - 0.5 ms  0",
                "  0.5 -   1 ms  0",
                "    1 -   2 ms  1 ####################",
                "BYE",
            }));
  world = FakeWorld{};
  script = {Reply(150us), Reply(1500us)};
  EXPECT_EQ(Run({"--histogram", "--json", "-q", "-c", "2", "h", "22"}), 0);
  ASSERT_EQ(world.lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(world.lines[0])["histogram"],
            nlohmann::json::parse(R"([{"from_ms":0.1,"to_ms":0.2,"count":1},{"from_ms":0.2,"to_ms":0.5,"count":0},
                {"from_ms":0.5,"to_ms":1.0,"count":0},{"from_ms":1.0,"to_ms":2.0,"count":1}])"));
  // No reply: the header stays out, and JSON has no bucket.
  world = FakeWorld{};
  script = {Refused()};
  EXPECT_EQ(Run({"--histogram", "-q", "-c", "1", "h", "22"}), 1);
  for (const std::string& line : world.lines) EXPECT_NE(line, "connect histogram:");
  world = FakeWorld{};
  script = {Refused()};
  EXPECT_EQ(Run({"--histogram", "--json", "-c", "1", "h", "22"}), 1);
  ASSERT_EQ(world.lines.size(), 2u);
  // An empty array rather than no key: the option was given, but there was nothing to sort into
  // buckets.
  EXPECT_EQ(nlohmann::json::parse(world.lines[1])["histogram"], nlohmann::json::array());
}

// Each case must stop at the first argument with the exact problem text, a lone minus included,
// before any target is made.
TEST_F(OptionsDriver, AFirstArgumentThatStartsWithAMinusIsNeverAHost) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-x", "127.0.0.1", "80"}, "vantick: unknown option -x"},
      {{"-t", "127.0.0.1", "80"}, "vantick: unknown option -t"},
      {{"-n", "3", "127.0.0.1", "80"}, "vantick: unknown option -n"},
      {{"--nosuch", "127.0.0.1", "80"}, "vantick: unknown option --nosuch"},
      {{"-", "80"}, "vantick: unknown option -"},
  };
  for (const auto& [arguments, problem] : cases) {
    world = FakeWorld{};
    EXPECT_EQ(Run(arguments), 2) << arguments[0];
    EXPECT_EQ(world.errorLines, (std::vector<std::string>{problem, "Try 'vantick --help'."}));
    EXPECT_EQ(world.connects, 0);
  }
  EXPECT_TRUE(made.empty());
  // After "--" it is the host.
  world = FakeWorld{};
  script = {Refused()};
  // Without -c the run has no end of its own; the stop after the first probe lets it finish, with
  // exit code 1 because that probe was refused.
  world.stopAfterConnects = 1;
  EXPECT_EQ(Run({"--", "-x", "80"}), 1);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].host, "-x");
  EXPECT_EQ(world.connects, 1);
}

}  // namespace
