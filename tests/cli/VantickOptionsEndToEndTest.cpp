// The built tool's options form, run as a user would run it, against peers
// on loopback (127.0.0.1 and ::1): a table of command lines with the lines
// and the exit code each must give, then the cadence, a stop, JSON lines
// read by a JSON parser, and the help. The same tests run on every
// platform; ToolPlatform.h gives the line end.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "IdStack.h"
#include "LoopbackPeers.h"
#include "StackSeam.h"
#include "ToolUnderTest.h"

namespace {

using namespace std::chrono_literals;
using namespace vantick::testing;

// Command lines are run against loopback peers, and what the tool wrote is split into lines and
// matched against patterns, exit codes and arrival times. Most tests share the four peers of the
// fixture, whose ports are known only at run time, so arguments and patterns carry placeholders
// that Filled replaces just before use. The tables go through RunCases for one target and
// ExpectTargetsRun for several. The outage test uses a listener of its own that can close and
// reopen its port while the tool runs. The pattern pieces below are joined into whole-line
// patterns, so literal text put next to them must be escaped for a regex.
const std::string kLineEnd(kToolLineEnd);
const std::string& kBanner = kToolBanner;
// Texts shown verbatim inside the patterns below.
const std::string kReplyTime = R"( OK\. Time=[0-9]{3,}ms)";
// This begins after the number of failures, which the caller puts in front: "0" + kCounts matches
// "0 failed (0% failed), time 0.01 s". The percentage is a capture group, so it would shift the
// numbers of groups that come later in the same pattern.
const std::string kCounts = R"( failed \(([0-9.]+)% failed\), time [0-9]+\.[0-9]{2} s)";
// The summary has this line only when a probe replied. All four figures need exactly three
// decimals, unlike the whole milliseconds of a reply line.
const std::string kConnect = R"(connect min/avg/max/mdev = [0-9]+\.[0-9]{3}/[0-9]+\.[0-9]{3}/[0-9]+\.[0-9]{3}/[0-9]+\.[0-9]{3} ms)";
const std::string kPercentiles = R"(connect p50/p90/p99 = [0-9]+\.[0-9]{3}/[0-9]+\.[0-9]{3}/[0-9]+\.[0-9]{3} ms)";
// This is a pattern, not plain text: the last dot is escaped.
const std::string kTryHelp = "Try 'vantick --help'\\.";
// UTC with six digits of fraction. It has no capture group, so a pattern that embeds it can still
// count its own groups from 1, as the outage test does.
const std::string kIsoTime = R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z)";
// The time a change line starts with.
const std::string kChangeTime = R"(\[)" + kIsoTime + R"(\])";
// A host that starts with "-" and that no resolver looks up: its label is
// longer than 63 bytes, which the resolver refuses before it sends anything.
const std::string kDashHost = std::string("-").append(70, 'x');

// The text split at the platform's line end; every line must end with it.
std::vector<std::string> SplitLines(const std::string& text) {
  // Text that ends with its line end gives no empty piece at the end, while an empty line in the
  // middle or at the end is kept as "". Empty text gives no lines, which is how a silent standard
  // error matches an empty list of patterns.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find(kLineEnd, start);
    if (end == std::string::npos) {
      // A non-fatal failure, because the ASSERT macros cannot be used in a function that returns a
      // value. The unfinished rest is still returned, so the caller's line-by-line report shows
      // it.
      ADD_FAILURE() << "a line without its line end: [" << text.substr(start) << "]";
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + kLineEnd.size();
  }
  return lines;
}

// A command line, the patterns its standard output and standard error
// must match line by line, and its exit code.
struct CommandCase {
  // Shown through SCOPED_TRACE, so a failure tells which row of the table it belongs to.
  std::string name;
  // May hold the placeholders of Filled, as may the two lists of patterns below.
  std::vector<std::string> arguments;
  // One regex per line, each of which must match its whole line. An empty list means that the
  // stream must stay empty.
  std::vector<std::string> output;
  std::vector<std::string> errorOutput;
  int exitCode;
};

void ExpectLinesMatch(const std::vector<std::string>& lines, const std::vector<std::string>& patterns,
                      const std::string& what) {
  // A wrong number of lines is reported but does not end the check. The loop stops at the shorter
  // list, so the lines both sides have are still compared and the first one that differs is named.
  EXPECT_EQ(lines.size(), patterns.size()) << what;
  for (std::size_t i = 0; i < lines.size() && i < patterns.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i])))
        << what << ", line " << i + 1 << ": [" << lines[i] << "] does not match " << patterns[i];
  }
}

// The peers every test may use, set up once for the suite.
class VantickOptions : public ::testing::Test {
 protected:
  // GoogleTest calls this once, before the first test of the fixture, and makes a new fixture
  // object for each test. That is why the peers are static: they outlive the single test, and
  // their ports stay the same through the suite.
  static void SetUpTestSuite() {
    listener = std::make_unique<LoopbackPeer>(PeerBehaviour::Silent);
    listener6 = std::make_unique<LoopbackPeer>(PeerBehaviour::Silent, peer_sockets::PeerFamily::IPv6);
    refused = std::make_unique<RefusedPort>();
    neverAnswers = std::make_unique<LoopbackPeer>(PeerBehaviour::NeverAnswers);
  }
  // Without these resets the peers would live on until static objects are destroyed at program
  // exit, after GoogleTest has finished with the suite.
  static void TearDownTestSuite() {
    listener.reset();
    listener6.reset();
    refused.reset();
    neverAnswers.reset();
  }

  // {L}, {L6}, {R} and {N} stand for the ports of the listener, the listener
  // on ::1, the refused port and the peer that never answers.
  static std::string Filled(std::string text) {
    // The ports are read from the peers on each call, so Filled works only between SetUpTestSuite
    // and TearDownTestSuite; a table built at namespace scope could hold placeholders but could
    // not be filled there. The order of the pairs does not matter: the closing brace is part of
    // the name, so "{L}" is never found inside "{L6}".
    const std::vector<std::pair<std::string, std::uint16_t>> ports = {
        {"{L6}", listener6->Port()}, {"{L}", listener->Port()}, {"{R}", refused->Port()}, {"{N}", neverAnswers->Port()}};
    for (const auto& [name, port] : ports) {
      // The search starts again from the front after each replacement. It ends because the digits
      // put in can never form a placeholder. Regex counts such as {3,} or {40} are left alone,
      // since only the four names are looked for.
      for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name)) {
        text.replace(at, name.size(), std::to_string(port));
      }
    }
    return text;
  }

  // Works on its own copy, so the constant tables can be passed in directly. Callers write out
  // std::vector<std::string>{...} because a bare list of two literals would also fit the
  // std::string overload above, whose constructor takes a pair of iterators.
  static std::vector<std::string> Filled(std::vector<std::string> texts) {
    for (std::string& text : texts) text = Filled(text);
    return texts;
  }

  // Runs each command line, its ports filled in, and checks what it wrote
  // and its exit code.
  static void RunCases(const std::vector<CommandCase>& cases) {
    // The checks are all non-fatal, so one bad row does not keep the later rows from running.
    // Arguments and patterns are filled from the same peers, so "{L}" in a pattern is the very
    // port the command line was given.
    for (const CommandCase& command : cases) {
      SCOPED_TRACE(command.name);
      ProcessOptions options;
      options.arguments = Filled(command.arguments);
      options.killAfter = 15s;
      const ProcessResult result = RunTool(options);
      EXPECT_EQ(result.exitCode, command.exitCode) << result.Describe();
      ExpectLinesMatch(SplitLines(result.output), Filled(command.output), "standard output");
      ExpectLinesMatch(SplitLines(result.errorOutput), Filled(command.errorOutput), "standard error");
    }
  }

  // Null outside the suite's set-up and tear-down; Filled reads all four without a check, even for
  // a text that holds no placeholder.
  static inline std::unique_ptr<LoopbackPeer> listener;
  static inline std::unique_ptr<LoopbackPeer> listener6;
  static inline std::unique_ptr<RefusedPort> refused;
  static inline std::unique_ptr<LoopbackPeer> neverAnswers;
};

// The banner is plain text, so its special characters get a backslash: in the replacement, $&
// stands for the matched character. Only the characters in the class are covered; a banner with a
// brace, a bar, a caret, a dollar or a backslash would need the wider set that Escaped uses. The
// second line of the head is a single space, not an empty line.
std::vector<std::string> Head() { return {std::regex_replace(kBanner, std::regex(R"([.?+*()\[\]])"), "\\$&"), " "}; }

// The first list is taken by value and extended, so shared pieces such as oneReply stay as they
// were. Calls nest to build an output from the top down: the head, then the probe lines, then the
// summary.
std::vector<std::string> Joined(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The two lines a usage error leaves on standard error. The problem is used as a regex, so callers
// escape the dots and brackets in it.
std::vector<std::string> UsageError(const std::string& problem) {
  return {"vantick: " + problem, kTryHelp};
}

// The table also fixes the exit codes of the options form with one target: 0 when a probe replied
// and for the version, 1 when none replied, 2 when the command line is wrong. A port text that is
// not an integer gives 2 here, while the plain form ends with 1 for the same text.
TEST_F(VantickOptions, EachCommandLineGivesItsLinesAndExitCode) {
  // With one target a failed probe takes two lines. The same number is expected on every platform,
  // whatever the system's own error code is.
  const std::vector<std::string> refusal = {"Socket Error # 10061", R"(Connection refused\.)"};
  const std::vector<std::string> oneReply = {"--- 127\\.0\\.0\\.1:{L} vantick statistics ---",
                                             "1 probes, 1 replies, 0" + kCounts, kConnect, kPercentiles, "BYE"};
  // Host and port are pattern text, not plain text: the caller escapes the dots and brackets, and
  // the port is usually a placeholder that Filled replaces later.
  const auto replyFrom = [](const std::string& host, const std::string& port) {
    return "Reply from " + host + ":" + port + kReplyTime;
  };
  // Usage errors still print the head on standard output and nothing else there; the problem goes
  // to standard error. The usage rows mostly name a port that listens, so a tool that went on to
  // probe would add a reply line and fail the row. In the row with arguments after the port, "-c
  // 5" must have no effect: the summary still says one probe. The last row's third error pattern
  // is empty because the report ends with an empty line.
  const std::vector<CommandCase> cases = {
      {"a count of 1",
       {"-c", "1", "127.0.0.1", "{L}"},
       Joined(Joined(Head(), {replyFrom("127\\.0\\.0\\.1", "{L}")}), oneReply),
       {},
       0},
      {"-c 3 and an interval against a refused port",
       {"-c", "3", "-i", "0.1", "127.0.0.1", "{R}"},
       Joined(Joined(Joined(Joined(Head(), refusal), refusal), refusal),
              {"--- 127\\.0\\.0\\.1:{R} vantick statistics ---", "3 probes, 0 replies, 3" + kCounts,
               "failed: 0 no response, 0 timed out, 3 errors", "BYE"}),
       {},
       1},
      {"-w against a peer that never answers",
       {"-w", "300", "-c", "1", "127.0.0.1", "{N}"},
       Joined(Head(), {R"(Connect timed out\.)", "--- 127\\.0\\.0\\.1:{N} vantick statistics ---",
                       "1 probes, 0 replies, 1" + kCounts, "failed: 0 no response, 1 timed out, 0 errors", "BYE"}),
       {},
       1},
      {"-4", {"-4", "-c", "1", "127.0.0.1", "{L}"}, Joined(Joined(Head(), {replyFrom("127\\.0\\.0\\.1", "{L}")}), oneReply), {}, 0},
      {"-6 and a listener on ::1",
       {"-6", "-c", "1", "::1", "{L6}"},
       Joined(Head(), {replyFrom("::1", "{L6}"), "--- ::1:{L6} vantick statistics ---", "1 probes, 1 replies, 0" + kCounts,
                       kConnect, kPercentiles, "BYE"}),
       {},
       0},
      {"::1 without -6",
       {"--count", "1", "::1", "{L6}"},
       Joined(Head(), {replyFrom("::1", "{L6}"), "--- ::1:{L6} vantick statistics ---", "1 probes, 1 replies, 0" + kCounts,
                       kConnect, kPercentiles, "BYE"}),
       {},
       0},
      {"[::1]",
       {"-c", "1", "[::1]", "{L6}"},
       Joined(Head(), {replyFrom(R"(\[::1\])", "{L6}"), R"(--- \[::1\]:{L6} vantick statistics ---)",
                       "1 probes, 1 replies, 0" + kCounts, kConnect, kPercentiles, "BYE"}),
       {},
       0},
      {"-D",
       {"-D", "-c", "1", "127.0.0.1", "{L}"},
       Joined(Joined(Head(), {R"(\[[0-9]{10}\.[0-9]{6}\] )" + replyFrom("127\\.0\\.0\\.1", "{L}")}), oneReply),
       {},
       0},
      {"-u",
       {"--micro", "-c", "1", "127.0.0.1", "{L}"},
       Joined(Joined(Head(), {R"(Reply from 127\.0\.0\.1:{L} OK\. Time=[0-9]+\.[0-9]{3}ms)"}), oneReply),
       {},
       0},
      {"-q", {"-q", "-c", "2", "-i", "0.1", "127.0.0.1", "{L}"},
       Joined(Head(), {"--- 127\\.0\\.0\\.1:{L} vantick statistics ---", "2 probes, 2 replies, 0" + kCounts, kConnect,
                       kPercentiles, "BYE"}),
       {},
       0},
      {"--", {"-c", "1", "--", "127.0.0.1", "{L}"}, Joined(Joined(Head(), {replyFrom("127\\.0\\.0\\.1", "{L}")}), oneReply), {}, 0},
      {"a host that starts with - after --",
       {"-c", "1", "--", kDashHost, "{L}"},
       Joined(Head(), {"Socket Error # 11001", R"(Host not found\.)", "--- " + kDashHost + ":{L} vantick statistics ---",
                       "1 probes, 0 replies, 1" + kCounts, "failed: 0 no response, 0 timed out, 1 errors", "BYE"}),
       {},
       1},
      {"arguments after the port are ignored",
       {"-c", "1", "127.0.0.1", "{L}", "-c", "5", "--bogus"},
       Joined(Joined(Head(), {replyFrom("127\\.0\\.0\\.1", "{L}")}), oneReply),
       {},
       0},
      {"-V", {"-V"}, Joined(Head(), {R"(vantick 1\.0)"}), {}, 0},
      {"--version with more", {"--version", "127.0.0.1", "{L}"}, Joined(Head(), {R"(vantick 1\.0)"}), {}, 0},
      {"a missing value", {"-c"}, Head(), UsageError("option -c needs a value"), 2},
      {"a bad count", {"-c", "0", "127.0.0.1", "{L}"}, Head(),
       UsageError("the count must be a whole number from 1 to 2147483647, not '0'"), 2},
      {"an interval below 0.1 s", {"-i", "0.01", "127.0.0.1", "{L}"}, Head(),
       UsageError("the interval must be at least 0\\.1 seconds, not '0\\.01'"), 2},
      {"an unknown option", {"-q", "-x", "127.0.0.1", "{L}"}, Head(), UsageError("unknown option -x"), 2},
      {"no port", {"-c", "1", "127.0.0.1"}, Head(), UsageError("the port is missing after the host 127\\.0\\.0\\.1"), 2},
      {"no host", {"-c", "1"}, Head(), UsageError("the host and the port are missing"), 2},
      {"-6 with an IPv4 address", {"-6", "-c", "1", "127.0.0.1", "{L}"}, Head(),
       UsageError("-6 cannot probe the IPv4 address 127\\.0\\.0\\.1"), 2},
      {"-4 with an IPv6 address", {"-4", "-c", "1", "[::1]", "{L6}"}, Head(),
       UsageError(R"(-4 cannot probe the IPv6 address \[::1\])"), 2},
      // The source address: bound before the connect, of the target's family.
      {"-S 127.0.0.1", {"-S", "127.0.0.1", "-c", "1", "127.0.0.1", "{L}"},
       Joined(Joined(Head(), {replyFrom("127\\.0\\.0\\.1", "{L}")}), oneReply), {}, 0},
      {"--source ::1 with an IPv6 target", {"--source", "::1", "-c", "1", "::1", "{L6}"},
       Joined(Head(), {replyFrom("::1", "{L6}"), "--- ::1:{L6} vantick statistics ---", "1 probes, 1 replies, 0" + kCounts,
                       kConnect, kPercentiles, "BYE"}),
       {}, 0},
      {"-S ::1 with an IPv4 target", {"-S", "::1", "-c", "1", "127.0.0.1", "{L}"}, Head(),
       UsageError(R"(the IPv6 source address ::1 cannot probe the IPv4 address 127\.0\.0\.1)"), 2},
      {"-S 127.0.0.1 with an IPv6 target", {"-S", "127.0.0.1", "-c", "1", "[::1]", "{L6}"}, Head(),
       UsageError(R"(the IPv4 source address 127\.0\.0\.1 cannot probe the IPv6 address \[::1\])"), 2},
      {"-S ::1 with an IPv4 target among several", {"-S", "::1", "-c", "1", "[::1]:{L6}", "127.0.0.1:{L}"}, Head(),
       UsageError(R"(the IPv6 source address ::1 cannot probe the IPv4 address 127\.0\.0\.1)"), 2},
      {"-6 with an IPv4 source", {"-6", "-S", "127.0.0.1", "-c", "1", "localhost", "{L}"}, Head(),
       UsageError(R"(-6 cannot probe from the IPv4 source address 127\.0\.0\.1)"), 2},
      {"a source that is no address", {"-S", "localhost", "-c", "1", "127.0.0.1", "{L}"}, Head(),
       UsageError("the source must be an IPv4 or IPv6 address, not 'localhost'"), 2},
      // TEST-NET-1 is no address of this machine: the bind fails, so no
      // connect is ever made, and the probe's line is the library's text.
      {"a source that is not local", {"-S", "192.0.2.1", "-c", "1", "127.0.0.1", "{R}"},
       Joined(Head(), {R"(Could not bind socket\. Address and port are already in use\.)",
                       "--- 127\\.0\\.0\\.1:{R} vantick statistics ---", "1 probes, 0 replies, 1" + kCounts,
                       "failed: 0 no response, 0 timed out, 1 errors", "BYE"}),
       {}, 1},
      // No host starts with "-": a first argument that does is an option,
      // and one the tool does not have is a usage error.
      {"-x first", {"-x", "127.0.0.1", "{L}"}, Head(), UsageError("unknown option -x"), 2},
      {"-t first", {"-t", "127.0.0.1", "{L}"}, Head(), UsageError("unknown option -t"), 2},
      {"-n 3 first", {"-n", "3", "127.0.0.1", "{L}"}, Head(), UsageError("unknown option -n"), 2},
      {"--nosuch first", {"--nosuch", "127.0.0.1", "{L}"}, Head(), UsageError("unknown option --nosuch"), 2},
      {"- first", {"-", "{L}"}, Head(), UsageError("unknown option -"), 2},
      // The changes of state, with the wall-clock time masked.
      {"--changes against a listener",
       {"--changes", "-c", "2", "-i", "0.1", "127.0.0.1", "{L}"},
       Joined(Joined(Head(), {kChangeTime + " up"}), Joined({oneReply[0], "2 probes, 2 replies, 0" + kCounts},
                                                            {kConnect, kPercentiles, "BYE"})),
       {},
       0},
      {"--changes against a refused port",
       {"--changes", "-c", "3", "-i", "0.1", "127.0.0.1", "{R}"},
       Joined(Head(), {kChangeTime + R"( down: Socket Error # 10061 Connection refused\.)",
                       "--- 127\\.0\\.0\\.1:{R} vantick statistics ---", "3 probes, 0 replies, 3" + kCounts,
                       "failed: 0 no response, 0 timed out, 3 errors", "BYE"}),
       {},
       1},
      {"--changes as JSON",
       {"--json", "--changes", "-c", "1", "127.0.0.1", "{R}"},
       {R"(\{"type":"change","time":")" + kIsoTime + R"(","host":"127\.0\.0\.1","port":{R},"state":"down",)"
        R"("first":true,"outcome":"error","error_code":10061,"message":"Socket Error # 10061\\nConnection refused\."\})",
        R"(\{"type":"summary",.*"probes":1,.*\})"},
       {},
       1},
      {"--histogram with one reply",
       {"--histogram", "-q", "-c", "1", "127.0.0.1", "{L}"},
       Joined(Head(), {oneReply[0], "1 probes, 1 replies, 0" + kCounts, kConnect, kPercentiles, "connect histogram:",
                       R"(  [0-9.]+ - [0-9.]+ ms  1 #{40})", "BYE"}),
       {},
       0},
      {"--histogram without a reply",
       {"--histogram", "-q", "-c", "1", "127.0.0.1", "{R}"},
       Joined(Head(), {"--- 127\\.0\\.0\\.1:{R} vantick statistics ---", "1 probes, 0 replies, 1" + kCounts,
                       "failed: 0 no response, 0 timed out, 1 errors", "BYE"}),
       {},
       1},
      {"-r with an address: nothing to look up, nothing changes",
       {"-r", "-q", "-c", "1", "127.0.0.1", "{L}"},
       Joined(Head(), {oneReply[0], "1 probes, 1 replies, 0" + kCounts, kConnect, kPercentiles, "address changes: 0",
                       "BYE"}),
       {},
       0},
      {"a port text that is not an integer",
       {"-c", "1", "127.0.0.1", "8O"},
       Head(),
       {"Exception EConvertError in module " + ToolModuleName() + R"( at [0-9A-F]{8}\.)",
        R"('8O' is not a valid integer value\.)", ""},
       2},
  };
  RunCases(cases);
}

// The arrival times of the lines that start with `prefix`.
std::vector<RunnerClock::time_point> Arrivals(const ProcessResult& result, const std::string& prefix) {
  // The times are those at which the test received each line, not those at which the tool wrote
  // it. They therefore include the delay of the pipe, and the bounds of the tests that use them
  // leave room for it.
  std::vector<RunnerClock::time_point> times;
  for (const auto& line : result.outputLines) {
    if (line.text.starts_with(prefix)) times.push_back(line.arrived);
  }
  return times;
}

TEST_F(VantickOptions, ACountOfThreeKeepsThePlainCadenceAndEndsWithTheSummary) {
  // No interval is given, so this checks the options form's default of one second between starts.
  const ProcessResult result = RunTool(Filled(std::vector<std::string>{"-c", "3", "127.0.0.1", "{L}"}));
  EXPECT_EQ(result.exitCode, 0) << result.Describe();
  const auto replies = Arrivals(result, "Reply from");
  // Fatal, because the code below calls replies.back(), which needs at least one element.
  ASSERT_EQ(replies.size(), 3u) << result.Describe();
  for (std::size_t i = 1; i < replies.size(); ++i) {
    // A second from start to start; arrival adds each probe's own time and
    // the pipe's delivery (see the plain form's cadence test).
    EXPECT_GE(Ms(replies[i] - replies[i - 1]), 850);
    // The upper bound is wide for slow machines; it is there to catch a probe that was skipped or
    // a pause that was taken several times over.
    EXPECT_LT(Ms(replies[i] - replies[i - 1]), 3000);
  }
  // No pause after the last probe: the summary follows at once.
  const std::vector<std::string> lines = SplitLines(result.output);
  // Two lines of head, three replies and the five lines of the summary make ten. The header of the
  // summary is then at index 5 and the counts at index 6.
  ASSERT_EQ(lines.size(), 10u) << result.Describe();
  EXPECT_TRUE(std::regex_match(lines[6], std::regex("3 probes, 3 replies, 0" + kCounts))) << lines[6];
  // A pause after the last probe would put about 1000 ms between the last reply and the end, which
  // this bound would catch.
  EXPECT_LT(Ms(result.ended - replies.back()), 800) << result.Describe();
}

// A refused port is used because the plain form probes one about every 125 ms. The lower bound of
// 250 ms lies between that and the 300 ms asked for, so an interval that was ignored for refusals
// would fail.
TEST_F(VantickOptions, AnIntervalSpacesTheStarts) {
  const ProcessResult result =
      RunTool(Filled(std::vector<std::string>{"-c", "3", "-i", "0.3", "127.0.0.1", "{R}"}));
  EXPECT_EQ(result.exitCode, 1) << result.Describe();
  // Only the first of a refusal's two lines is looked for, which gives one arrival per probe.
  const auto refusals = Arrivals(result, "Socket Error # 10061");
  ASSERT_EQ(refusals.size(), 3u) << result.Describe();
  for (std::size_t i = 1; i < refusals.size(); ++i) {
    EXPECT_GE(Ms(refusals[i] - refusals[i - 1]), 250);
    EXPECT_LT(Ms(refusals[i] - refusals[i - 1]), 2000);
  }
}

// No count is given in these runs, so they would go on without end; the stop is what brings the
// summary. The exit code then follows the same rule as a run that ends by its count.
TEST_F(VantickOptions, AStopWritesTheSummaryAndTheExitCodeTellsWhetherAProbeReplied) {
  struct StopCase {
    std::vector<std::string> arguments;
    std::string trigger;
    int exitCode;
    std::string counts;
  };
  // Each trigger is the last line its probe writes. When it shows up for the second time both
  // probes are complete, and the counts can be checked exactly.
  const std::vector<StopCase> cases = {
      {{"127.0.0.1", "{L}"}, "Reply from", 0, "2 probes, 2 replies, 0"},
      {{"127.0.0.1", "{R}"}, "Connection refused.", 1, "2 probes, 0 replies, 2"},
  };
  for (const StopCase& stop : cases) {
    ProcessOptions options;
    // The option in front selects the options form; without it these would be plain runs, which
    // write no summary. The interval also leaves 0.2 s for the stop to arrive before a third
    // probe.
    options.arguments = Filled(std::vector<std::string>{"-i", "0.2"});
    for (const std::string& argument : Filled(stop.arguments)) options.arguments.push_back(argument);
    options.interruptWhenOutput = ProcessOptions::OutputTrigger{stop.trigger, 2, 0ms};
    const ProcessResult result = RunTool(options);
    ASSERT_TRUE(result.stopRequested) << result.Describe();
    EXPECT_EQ(result.exitCode, stop.exitCode) << result.Describe();
    const std::vector<std::string> lines = SplitLines(result.output);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "BYE");
    // The header is searched for rather than taken from a fixed index, since a reply takes one
    // line and a refusal two. The counts are the line after it.
    const auto header = std::find_if(lines.begin(), lines.end(),
                                     [](const std::string& line) { return line.starts_with("--- "); });
    ASSERT_NE(header, lines.end()) << result.Describe();
    // Checked before header + 1 is dereferenced: a header that came last would leave nothing to
    // read.
    ASSERT_NE(header + 1, lines.end());
    // The stop came right after the second probe, during the pause.
    EXPECT_TRUE(std::regex_match(*(header + 1), std::regex(stop.counts + kCounts))) << *(header + 1);
  }
  // "--" alone is the options form with no option: endless, but with the
  // summary and the options form's exit code.
  ProcessOptions options;
  // The "-c 1" comes after the port and must be ignored. If it were obeyed the tool would end
  // after one refusal, and the third one that triggers the stop would never come.
  options.arguments = Filled(std::vector<std::string>{"--", "127.0.0.1", "{R}", "-c", "1"});
  options.interruptWhenOutput = ProcessOptions::OutputTrigger{"Connection refused.", 3, 0ms};
  const ProcessResult result = RunTool(options);
  EXPECT_EQ(result.exitCode, 1) << result.Describe();
  EXPECT_NE(result.output.find("statistics ---" + kLineEnd), std::string::npos) << result.Describe();
  // At least three, not exactly three: another probe may finish before the stop takes effect.
  EXPECT_GE(vantick::testing::CountOccurrences(result.output, "Connection refused."), 3u);
}

// A listener on 127.0.0.1 whose port refuses while it is closed and listens
// again once it is reopened on the same port. A thread of its own accepts
// and holds the connections until the listener closes.
class InterruptedListener {
 public:
  // The bind comes first because it gives port_ its value, which Port() hands to the tool and
  // Reopen() binds again. The thread starts last, when the listener is already set, so it needs no
  // lock here.
  InterruptedListener() {
    listener_ = peer_sockets::OpenBoundLoopback(port_);
    peer_sockets::StartListening(listener_, 16);
    server_ = std::thread([this] { Serve(); });
  }
  ~InterruptedListener() {
    {
      // Set under the lock because the thread reads it under the same lock.
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    // The join must stay outside the block above. Serve needs the mutex to see stop_, so joining
    // while holding it would never return. Once the thread has ended nothing else accepts, and
    // CloseAll can run without the lock.
    server_.join();
    CloseAll();
  }
  InterruptedListener(const InterruptedListener&) = delete;
  InterruptedListener& operator=(const InterruptedListener&) = delete;

  std::uint16_t Port() const { return port_; }

  // Closes the accepted connections along with the listener. Taking the lock means that the thread
  // is not inside an accept on the socket being closed.
  void Close() {
    const std::lock_guard<std::mutex> lock(mutex_);
    CloseAll();
  }
  // To be called after Close: it overwrites listener_ without closing what was there. The port has
  // to be the old one, since the running tool was given it on its command line.
  void Reopen() {
    const std::lock_guard<std::mutex> lock(mutex_);
    listener_ = peer_sockets::OpenBoundLoopbackOnPort(port_);
    peer_sockets::StartListening(listener_, 16);
  }

 private:
  // Accepts in short waits, under the lock, so that Close never pulls the
  // socket out from under a wait.
  void Serve() {
    while (true) {
      {
        // Held for the whole round, including the wait for a connection of up to 20 ms. This is
        // what keeps Close, Reopen and the destructor from changing listener_ under the accept.
        const std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
        if (listener_ != peer_sockets::kNoSocket) {
          const peer_sockets::PeerSocket connection = peer_sockets::AcceptWithin(listener_, 20);
          // Accepted connections are kept open rather than dropped, so the peer's side does not
          // close them before CloseAll does.
          if (connection != peer_sockets::kNoSocket) held_.push_back(connection);
          // Skips the sleep below, as AcceptWithin has already waited.
          continue;
        }
      }
      // Reached only while the listener is closed. The lock has been released by then, so Reopen
      // and the destructor can get in during the sleep, and the loop does not spin.
      std::this_thread::sleep_for(20ms);
    }
  }
  // The caller holds mutex_, or has joined the thread as the destructor does.
  void CloseAll() {
    peer_sockets::ClosePeerSocket(listener_);
    // Serve takes this value as the sign that the port is closed, and a closed socket's handle
    // must not be used again.
    listener_ = peer_sockets::kNoSocket;
    for (const peer_sockets::PeerSocket connection : held_) peer_sockets::ClosePeerSocket(connection);
    held_.clear();
  }

  std::uint16_t port_ = 0;
  std::mutex mutex_;
  bool stop_ = false;
  // Guarded by mutex_, as are stop_ and held_; kNoSocket while the port is closed.
  peer_sockets::PeerSocket listener_ = peer_sockets::kNoSocket;
  std::vector<peer_sockets::PeerSocket> held_;
  std::thread server_;
};

// Runs the tool with `arguments` then the listener's address; once a line
// holds `upText`, the listener refuses for three seconds.
ProcessResult RunThroughAnOutage(std::vector<std::string> arguments, const std::string& upText) {
  // Declared before the thread that uses it and destroyed after that thread has been joined.
  InterruptedListener peer;
  std::mutex mutex;
  std::condition_variable changed;
  bool up = false;
  bool done = false;
  std::thread outage([&] {
    std::unique_lock<std::mutex> lock(mutex);
    // The condition is tested before sleeping and after each wake-up, so a notification that came
    // before the wait began is not lost. The thread wakes for either reason: the tool reported the
    // target up, or the tool has ended.
    changed.wait(lock, [&] { return up || done; });
    // The tool has already ended, so there is no one left to see an outage.
    if (done) return;
    // Released before the three seconds begin. Otherwise the output callback, which takes the same
    // mutex when a line matches, would be blocked for the whole outage.
    lock.unlock();
    peer.Close();
    std::this_thread::sleep_for(3s);
    peer.Reopen();
  });
  ProcessOptions options;
  // The address goes after the options, because options after the port would be ignored.
  arguments.insert(arguments.end(), {"127.0.0.1", std::to_string(peer.Port())});
  options.arguments = arguments;
  // Starting the outage from a line of output, not after a fixed delay, ensures that the tool has
  // seen the target up first. The text can match again when the target comes back; setting the
  // flag a second time does nothing, since the thread has passed its wait.
  options.onOutputLine = [&](const std::string& line) {
    if (line.find(upText) == std::string::npos) return;
    const std::lock_guard<std::mutex> lock(mutex);
    up = true;
    changed.notify_all();
  };
  options.killAfter = 30s;
  ProcessResult result = RunTool(options);
  {
    const std::lock_guard<std::mutex> lock(mutex);
    // Needed when the awaited line never came: without it the thread would wait forever and the
    // join below would hang. After a normal run it has no effect.
    done = true;
    changed.notify_all();
  }
  // Joined before the function returns, because the thread refers to the mutex, the flags and the
  // peer, which are all local. If the tool ended early, this waits until the outage is over.
  outage.join();
  return result;
}

// The outage the issue describes: about three seconds of refusals between
// replies, probed every 0.2 s. The outage runs from the first refused
// probe's start to the next reply's start, so it is the three seconds give
// or take one interval.
TEST_F(VantickOptions, ThreeSecondsOfRefusalsAreOneOutageInTheChangesAndTheSummary) {
  // Thirty probes at 0.2 s take about six seconds. The outage starts just after the first reply
  // and lasts three, which leaves more than two seconds in which the target is seen up again.
  const ProcessResult text = RunThroughAnOutage({"--changes", "-i", "0.2", "-c", "30"}, "] up");
  EXPECT_EQ(text.exitCode, 0) << text.Describe();
  std::vector<std::string> changes;
  std::string outages;
  for (const std::string& line : SplitLines(text.output)) {
    // Only the lines of changes start with a bracket, the one that opens their time. Exactly three
    // are expected: up, down, and up again.
    if (line.starts_with("[")) changes.push_back(line);
    if (line.starts_with("outages: ")) outages = line;
  }
  ASSERT_EQ(changes.size(), 3u) << text.Describe();
  EXPECT_TRUE(std::regex_match(changes[0], std::regex(kChangeTime + " up"))) << changes[0];
  EXPECT_TRUE(std::regex_match(changes[1], std::regex(kChangeTime + R"( down: Socket Error # 10061 Connection refused\.)")))
      << changes[1];
  std::smatch upAgain;
  ASSERT_TRUE(std::regex_match(changes[2], upAgain,
                               std::regex(kChangeTime + R"( up after ([0-9]+\.[0-9]{3}) s down, ([0-9]+) probes failed)")))
      << changes[2];
  // The first group is the length of the outage and the second the number of failed probes; the
  // time in front has no group of its own.
  const double downFor = std::stod(upAgain[1].str());
  // The length is measured between starts of probes 0.2 s apart, so it can miss the true three
  // seconds by an interval; 0.5 leaves some room beyond that.
  EXPECT_NEAR(downFor, 3.0, 0.5) << changes[2];
  // One failed probe per 0.2 s of the outage.
  EXPECT_NEAR(std::stod(upAgain[2].str()), downFor / 0.2, 2) << changes[2];
  // The text as printed is used again, not the number. With one outage the longest and the total
  // are the same, and both must show the same digits as the change line.
  const std::string seconds = upAgain[1].str();
  EXPECT_TRUE(std::regex_match(outages, std::regex("outages: 1, longest " + seconds + " s, total " + seconds +
                                                   " s, last reply at " + kIsoTime)))
      << outages;

  // A second run with a listener of its own. The text that starts the outage is matched in the raw
  // line, so it depends on the JSON being written without a space after the colon.
  const ProcessResult json = RunThroughAnOutage({"--json", "--changes", "-i", "0.2", "-c", "30"}, R"("state":"up")");
  EXPECT_EQ(json.exitCode, 0) << json.Describe();
  std::vector<nlohmann::json> objects;
  for (const std::string& line : SplitLines(json.output)) objects.push_back(nlohmann::json::parse(line));
  // Three changes and the summary. With --changes no probe objects are written, so one more object
  // would mean that they had slipped in.
  ASSERT_EQ(objects.size(), 4u) << json.Describe();
  EXPECT_EQ(objects[0]["state"], "up");
  EXPECT_EQ(objects[0]["first"], true);
  EXPECT_EQ(objects[1]["state"], "down");
  EXPECT_EQ(objects[1]["error_code"], 10061);
  EXPECT_EQ(objects[2]["state"], "up");
  const double downS = objects[2]["down_s"];
  EXPECT_NEAR(downS, 3.0, 0.5);
  EXPECT_EQ(objects[3]["type"], "summary");
  EXPECT_EQ(objects[3]["outages"], 1);
  // Compared exactly, without a tolerance: the summary must give the very number the change gave.
  EXPECT_EQ(objects[3]["longest_outage_s"], downS);
  EXPECT_EQ(objects[3]["total_outage_s"], downS);
  EXPECT_EQ(objects[3]["outage_ongoing"], false);
}

TEST_F(VantickOptions, JsonLinesAreAllThereIsOnStandardOutput) {
  using nlohmann::json;
  const ProcessResult replies =
      RunTool(Filled(std::vector<std::string>{"--json", "-c", "2", "-i", "0.1", "127.0.0.1", "{L}"}));
  EXPECT_EQ(replies.exitCode, 0) << replies.Describe();
  EXPECT_EQ(replies.errorOutput, "");
  const std::vector<std::string> lines = SplitLines(replies.output);
  // Two probes and one summary. The head and "BYE" of the text form must not appear, as they are
  // not JSON and would break a reader that parses line by line.
  ASSERT_EQ(lines.size(), 3u) << replies.Describe();
  std::vector<json> objects;
  for (const std::string& line : lines) {
    // Asked first because parse would throw on bad text; this way the failure shows the line.
    ASSERT_TRUE(json::accept(line)) << line;
    objects.push_back(json::parse(line));
  }
  for (int i = 0; i < 2; ++i) {
    const json& probe = objects[static_cast<std::size_t>(i)];
    EXPECT_EQ(probe["type"], "probe");
    // The sequence numbers start at 1.
    EXPECT_EQ(probe["seq"], i + 1);
    EXPECT_TRUE(std::regex_match(probe["time"].get<std::string>(),
                                 std::regex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z)")))
        << probe["time"];
    EXPECT_EQ(probe["host"], "127.0.0.1");
    EXPECT_EQ(probe["port"], listener->Port());
    EXPECT_EQ(probe["address"], "127.0.0.1");
    EXPECT_EQ(probe["family"], 4);
    EXPECT_EQ(probe["outcome"], "reply");
    EXPECT_GE(probe["connect_ms"].get<double>(), 0);
    EXPECT_LT(probe["connect_ms"].get<double>(), 1000);
    EXPECT_FALSE(probe.contains("lookup_ms")) << "an address needs no lookup";
  }
  EXPECT_EQ(objects[2]["type"], "summary");
  EXPECT_EQ(objects[2]["probes"], 2);
  EXPECT_EQ(objects[2]["replies"], 2);
  EXPECT_TRUE(objects[2]["connect_ms"].contains("p99"));

  const ProcessResult refusals = RunTool(Filled(std::vector<std::string>{"--json", "-c", "1", "127.0.0.1", "{R}"}));
  EXPECT_EQ(refusals.exitCode, 1) << refusals.Describe();
  const std::vector<std::string> refusalLines = SplitLines(refusals.output);
  ASSERT_EQ(refusalLines.size(), 2u) << refusals.Describe();
  const json refused = json::parse(refusalLines[0], nullptr, false);
  EXPECT_EQ(refused["outcome"], "error");
  EXPECT_EQ(refused["address"], "127.0.0.1");
  EXPECT_EQ(refused["error_code"], 10061);
  // The two lines of the text form become one string here, joined by a newline whatever the
  // platform's line end is.
  EXPECT_EQ(refused["message"], "Socket Error # 10061\nConnection refused.");
  const json summary = json::parse(refusalLines[1], nullptr, false);
  EXPECT_EQ(summary["errors"], 1);
  // Without a reply there is nothing to measure, so the figures are left out of the summary rather
  // than written as zeros.
  EXPECT_FALSE(summary.contains("connect_ms"));

  const ProcessResult overIPv6 = RunTool(Filled(std::vector<std::string>{"--json", "-q", "-c", "1", "[::1]", "{L6}"}));
  EXPECT_EQ(overIPv6.exitCode, 0) << overIPv6.Describe();
  const std::vector<std::string> summaryOnly = SplitLines(overIPv6.output);
  // With -q the probe object is dropped and the summary alone remains.
  ASSERT_EQ(summaryOnly.size(), 1u) << overIPv6.Describe();
  const json summary6 = json::parse(summaryOnly[0], nullptr, false);
  EXPECT_EQ(summary6["type"], "summary");
  // The host is shown as typed, with its brackets. The address of the probe, checked further down,
  // is the bare "::1".
  EXPECT_EQ(summary6["host"], "[::1]");
  EXPECT_EQ(summary6["replies"], 1);

  const ProcessResult probe6 = RunTool(Filled(std::vector<std::string>{"--json", "-c", "1", "[::1]", "{L6}"}));
  const std::vector<std::string> probe6Lines = SplitLines(probe6.output);
  ASSERT_EQ(probe6Lines.size(), 2u) << probe6.Describe();
  const json reply6 = json::parse(probe6Lines[0], nullptr, false);
  EXPECT_EQ(reply6["family"], 6);
  EXPECT_EQ(reply6["address"], "::1");
  EXPECT_EQ(reply6["outcome"], "reply");
}

// What this system tells of a clean connect's SYN retransmissions, asked
// directly on a socket of the test's own (TCP_INFO, or SIO_TCP_INFO on
// Windows); empty where it tells nothing, as an emulator may.
std::optional<std::uint32_t> SynRetransmitsTheSystemTells(std::uint16_t port) {
  // Declared before SharedStack is first used and kept until the function returns.
  TIdStackUse use;
  const auto names = SharedStack->Options();
  const TIdStackSocketHandle socket = SharedStack->CreateSocket(names.sockStream, names.ipprotoTcp, Id_IPv4, false);
  SharedStack->Connect(socket, TIdIPAddress::Parse("127.0.0.1", Id_IPv4), port);
  // Asked between the connect and the disconnect, while the socket still has a connection to tell
  // about.
  const std::optional<std::uint32_t> told = SystemSynRetransmits(socket);
  SharedStack->Disconnect(socket);
  return told;
}

TEST_F(VantickOptions, TheKernelsConnectFiguresAreThereExactlyWhereTheSystemTellsThem) {
  using nlohmann::json;
  // The same question is first put to the system directly, against the same listener. The answer
  // decides what the tool must show, so the test needs no list of platforms.
  const std::optional<std::uint32_t> told = SynRetransmitsTheSystemTells(listener->Port());
  const ProcessResult result = RunTool(Filled(std::vector<std::string>{"--json", "-c", "1", "127.0.0.1", "{L}"}));
  EXPECT_EQ(result.exitCode, 0) << result.Describe();
  const std::vector<std::string> lines = SplitLines(result.output);
  ASSERT_EQ(lines.size(), 2u) << result.Describe();
  const json probe = json::parse(lines[0], nullptr, false);
  EXPECT_EQ(probe["outcome"], "reply") << probe;
  // Never a 0 that nobody measured.
  ASSERT_EQ(probe.contains("syn_retransmits"), told.has_value()) << probe;
  // Where the system tells nothing the round-trip time must be missing too, and there is nothing
  // more to check.
  if (!told) {
    EXPECT_FALSE(probe.contains("kernel_rtt_ms")) << probe;
    return;
  }
  EXPECT_EQ(probe["syn_retransmits"], 0) << "a clean connect on loopback: " << probe;
  // Optional even when the retransmissions are known, so it is checked only if present.
  if (probe.contains("kernel_rtt_ms")) {
    EXPECT_GE(probe["kernel_rtt_ms"].get<double>(), 0) << probe;
    // The handshake's round trip is part of the connect, so it cannot be much longer than the
    // connect time; the extra millisecond allows for two different measurements.
    EXPECT_LE(probe["kernel_rtt_ms"].get<double>(), probe["connect_ms"].get<double>() + 1) << probe;
  }
  const json summary = json::parse(lines[1], nullptr, false);
  // The summary mentions retransmissions only if there were some; a clean run leaves the field
  // out.
  EXPECT_FALSE(summary.contains("syn_retransmitted")) << summary;
}

TEST_F(VantickOptions, TimestampsAreTheWallClock) {
  const auto before = std::chrono::system_clock::now();
  const ProcessResult result = RunTool(Filled(std::vector<std::string>{"-D", "-c", "1", "127.0.0.1", "{L}"}));
  const auto after = std::chrono::system_clock::now();
  const std::vector<std::string> lines = SplitLines(result.output);
  // The two lines of the head come first, so the stamped probe line is at index 2.
  ASSERT_GE(lines.size(), 3u) << result.Describe();
  std::smatch match;
  // A search with an anchor, not a full match, because the reply follows the stamp on the same
  // line.
  ASSERT_TRUE(std::regex_search(lines[2], match, std::regex(R"(^\[([0-9]+)\.([0-9]{6})\] )"))) << lines[2];
  // The six digits are whole microseconds, so ".250000" adds a quarter of a second and ".000250"
  // adds 250 microseconds. The cast is needed where the system clock counts in coarser steps than
  // that, since such a conversion is not implicit.
  const auto stamp = std::chrono::system_clock::time_point(std::chrono::seconds(std::stoll(match[1]))) +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(
                         std::chrono::microseconds(std::stoll(match[2])));
  // The stamp must lie between the start and the end of the run. The second of slack on either
  // side absorbs rounding and small corrections of the clock, yet would still expose a time in the
  // wrong zone or from a steady clock.
  EXPECT_GE(stamp, before - 1s);
  EXPECT_LE(stamp, after + 1s);
}

TEST_F(VantickOptions, TheHelpListsEveryOptionAndTheExitCodes) {
  const ProcessResult result = RunTool(std::vector<std::string>{"--help"});
  EXPECT_EQ(result.exitCode, 0) << result.Describe();
  EXPECT_EQ(result.errorOutput, "");
  const std::string& text = result.output;
  // The trailing space in "-4 " and "-6 " makes the search find the option itself and not a digit
  // at the end of some other word.
  for (const std::string entry : {"-c, --count N", "-i, --interval S", "-w, --timeout MS", "-4 ", "-6 ",
                                  "-D, --timestamp", "-u, --micro", "-q, --quiet", "--json", "-h, --help",
                                  "-V, --version", "Exit codes"}) {
    EXPECT_NE(text.find(entry), std::string::npos) << entry;
  }
  EXPECT_TRUE(text.starts_with(kBanner + kLineEnd + " " + kLineEnd + "Usage: vantick")) << text;
}

// The plain form probes an IPv6 address over IPv6 too, and shows the host
// as typed; nothing else changes.
TEST_F(VantickOptions, ThePlainFormProbesAnIPv6AddressOverIPv6) {
  for (const std::string host : {"::1", "[::1]"}) {
    ProcessOptions options;
    options.arguments = Filled(std::vector<std::string>{host, "{L6}"});
    // The plain form has no count, so it is stopped after the first reply, during the pause of
    // about a second that follows.
    options.interruptWhenOutput = ProcessOptions::OutputTrigger{"Reply from", 1, 0ms};
    const ProcessResult result = RunTool(options);
    EXPECT_EQ(result.exitCode, 0) << result.Describe();
    const std::vector<std::string> lines = SplitLines(result.output);
    // The head, one reply and "BYE". There is no summary here, unlike an options-form run that is
    // stopped.
    ASSERT_EQ(lines.size(), 4u) << result.Describe();
    EXPECT_EQ(lines[0], kBanner);
    EXPECT_EQ(lines[1], " ");
    // Unescaped, "[::1]" would be a character class that matches a single character, and the
    // pattern would never fit the shown host.
    const std::string shownHost = std::regex_replace(host, std::regex(R"([\[\]])"), "\\$&");
    EXPECT_TRUE(std::regex_match(
        lines[2], std::regex("Reply from " + shownHost + ":" + std::to_string(listener6->Port()) + kReplyTime)))
        << lines[2];
    EXPECT_EQ(lines[3], "BYE");
  }
}

// A run of several targets: what each target must show, in order, among the
// probe lines, and its summary lines.
struct TargetLines {
  // Plain text, not a pattern, and given as on the command line. It is the prefix that the
  // target's lines must carry.
  std::string typed;
  // Patterns for what follows the target and its space, in the order of the probes; empty when the
  // run must show no probe lines. The summary patterns leave out the prefix in the same way.
  std::vector<std::string> probes;
  std::vector<std::string> summary;
};

struct TargetsCase {
  std::string name;
  std::vector<std::string> arguments;
  std::vector<TargetLines> targets;
  // A pattern for the last line but one, which covers all targets together.
  std::string totals;
  int exitCode;
};

// Also escapes braces, so it must be applied after Filled or to text without placeholders: "{L}"
// would turn into "\{L\}", which Filled no longer finds. That is why the reply pattern for targets
// escapes the host but adds the port as it is.
std::string Escaped(const std::string& text) { return std::regex_replace(text, std::regex(R"([.?+*()\[\]|{}^$\\])"), "\\$&"); }

// Checks a run of several targets: the head, then probe lines in any order
// across targets but in order within each (each line starting with its
// target), then the summaries in the given order, the totals and "BYE".
void ExpectTargetsRun(const ProcessResult& result, const std::vector<TargetLines>& targets, const std::string& totals) {
  // Expects the typed names to be filled already, because they are compared as plain text.
  const std::vector<std::string> lines = SplitLines(result.output);
  std::size_t summaryLines = 0;
  for (const TargetLines& target : targets) summaryLines += target.summary.size();
  // The 4 stands for the two lines of the head, the totals and "BYE". The check is fatal since the
  // index arithmetic below would wrap around on a shorter output.
  ASSERT_GE(lines.size(), 4 + summaryLines) << result.Describe();
  ExpectLinesMatch({lines[0], lines[1]}, Head(), "head");
  EXPECT_EQ(lines.back(), "BYE");
  EXPECT_TRUE(std::regex_match(lines[lines.size() - 2], std::regex(totals))) << lines[lines.size() - 2];
  // The summaries are counted back from the end, as the number of probe lines is not assumed. In
  // the first case of the table there are 21 lines, 9 of them in summaries: 21 - 2 - 9 = 10, so
  // the probe lines are at 2 to 9.
  const std::size_t summaryStart = lines.size() - 2 - summaryLines;
  std::vector<std::string> summaryPatterns;
  for (const TargetLines& target : targets) {
    for (const std::string& pattern : target.summary) summaryPatterns.push_back(Escaped(target.typed) + " " + pattern);
  }
  ExpectLinesMatch(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(summaryStart), lines.end() - 2),
                   summaryPatterns, "summaries");
  std::vector<std::vector<std::string>> probeLines(targets.size());
  for (std::size_t i = 2; i < summaryStart; ++i) {
    // The number of targets serves as "no owner yet", which the check after the loop turns into a
    // failure.
    std::size_t owner = targets.size();
    for (std::size_t t = 0; t < targets.size(); ++t) {
      if (lines[i].starts_with(targets[t].typed + " ")) owner = t;
    }
    ASSERT_LT(owner, targets.size()) << "a line that names no target: [" << lines[i] << "]";
    // The prefix and its space are cut off, and the lines gathered per target. This drops the
    // order between targets, which depends on timing, and keeps the order within each one.
    probeLines[owner].push_back(lines[i].substr(targets[owner].typed.size() + 1));
  }
  for (std::size_t t = 0; t < targets.size(); ++t) ExpectLinesMatch(probeLines[t], targets[t].probes, targets[t].typed);
}

TEST_F(VantickOptions, SeveralTargetsNameTheirTargetOnEveryLine) {
  // With several targets an error takes one line, its number and its text joined by a space.
  // Otherwise the second line would not name its target.
  const std::string refusal = R"(Socket Error # 10061 Connection refused\.)";
  const std::string timedOut = R"(Connect timed out\.)";
  const std::string notFound = R"(Socket Error # 11001 Host not found\.)";
  const auto reply = [](const std::string& host, const std::string& port) {
    return "Reply from " + Escaped(host) + ":" + port + kReplyTime;
  };
  // The failures are worked out from the other two numbers: counts(2, 0) begins "2 probes, 0
  // replies, 2".
  const auto counts = [](int probes, int replies) {
    return std::to_string(probes) + " probes, " + std::to_string(replies) + " replies, " +
           std::to_string(probes - replies) + kCounts;
  };
  const std::vector<std::string> replied = {kConnect, kPercentiles};
  const auto failures = [](int noResponse, int timedOut, int errors) {
    return "failed: " + std::to_string(noResponse) + " no response, " + std::to_string(timedOut) + " timed out, " +
           std::to_string(errors) + " errors";
  };
  // Has its own ending instead of kCounts, because this line shows no running time. totals(4, 1,
  // 8, 2) expects 4 targets, 1 of them with a reply, 8 probes, 2 replies and therefore 6 failed.
  const auto totals = [](int targets, int replied, int probes, int replies) {
    return "--- " + std::to_string(targets) + " targets, " + std::to_string(replied) + " with a reply: " +
           std::to_string(probes) + " probes, " + std::to_string(replies) + " replies, " +
           std::to_string(probes - replies) + R"( failed \(([0-9.]+)% failed\) ---)";
  };
  // The first label has 70 characters, over the limit of 63, so the lookup fails the same way with
  // or without a network.
  const std::string unresolvable = std::string(70, 'x') + ".invalid";
  // With several targets the exit code is 0 only when each of them replied, so one refused port
  // among them gives 1 even though another target answers. In the row with a repeated target,
  // three operands give two targets and 4 probes, not 6, and the target keeps its first place in
  // the order.
  const std::vector<TargetsCase> cases = {
      {"each target a different peer",
       {"-c", "2", "-i", "0.2", "-w", "300", "127.0.0.1:{L}", "127.0.0.1:{R}", "127.0.0.1:{N}", unresolvable + ":80"},
       {{"127.0.0.1:{L}", {reply("127.0.0.1", "{L}"), reply("127.0.0.1", "{L}")}, Joined({counts(2, 2)}, replied)},
        {"127.0.0.1:{R}", {refusal, refusal}, {counts(2, 0), failures(0, 0, 2)}},
        {"127.0.0.1:{N}", {timedOut, timedOut}, {counts(2, 0), failures(0, 2, 0)}},
        {unresolvable + ":80", {notFound, notFound}, {counts(2, 0), failures(0, 0, 2)}}},
       totals(4, 1, 8, 2),
       1},
      {"-p for hosts without a port; an operand's own port wins",
       {"-c", "1", "-p", "{L}", "127.0.0.1", "127.0.0.1:{R}"},
       {{"127.0.0.1", {reply("127.0.0.1", "{L}")}, Joined({counts(1, 1)}, replied)},
        {"127.0.0.1:{R}", {refusal}, {counts(1, 0), failures(0, 0, 1)}}},
       totals(2, 1, 2, 1),
       1},
      {"one host on several ports, and [::1]",
       {"-c", "1", "127.0.0.1:{L}", "[::1]:{L6}"},
       {{"127.0.0.1:{L}", {reply("127.0.0.1", "{L}")}, Joined({counts(1, 1)}, replied)},
        {"[::1]:{L6}", {reply("[::1]", "{L6}")}, Joined({counts(1, 1)}, replied)}},
       totals(2, 2, 2, 2),
       0},
      {"a target given twice is probed once",
       {"-c", "2", "-i", "0.1", "127.0.0.1:{R}", "127.0.0.1:{L}", "127.0.0.1:{R}"},
       {{"127.0.0.1:{R}", {refusal, refusal}, {counts(2, 0), failures(0, 0, 2)}},
        {"127.0.0.1:{L}", {reply("127.0.0.1", "{L}"), reply("127.0.0.1", "{L}")}, Joined({counts(2, 2)}, replied)}},
       totals(2, 1, 4, 2),
       1},
      {"-q gives only the summaries",
       {"-q", "-c", "2", "-i", "0.1", "127.0.0.1:{L}", "127.0.0.1:{R}"},
       {{"127.0.0.1:{L}", {}, Joined({counts(2, 2)}, replied)},
        {"127.0.0.1:{R}", {}, {counts(2, 0), failures(0, 0, 2)}}},
       totals(2, 1, 4, 2),
       1},
      {"--changes and --histogram per target, each line naming it",
       {"--changes", "--histogram", "-c", "1", "127.0.0.1:{L}", "127.0.0.1:{R}"},
       {{"127.0.0.1:{L}", {kChangeTime + " up"},
         Joined(Joined({counts(1, 1)}, replied), {"connect histogram:", R"(  [0-9.]+ - [0-9.]+ ms  1 #{40})"})},
        {"127.0.0.1:{R}", {kChangeTime + " down: " + refusal}, {counts(1, 0), failures(0, 0, 1)}}},
       totals(2, 1, 2, 1),
       1},
      {"-D and -u keep the target first",
       {"-D", "-u", "-c", "1", "127.0.0.1:{L}", "127.0.0.1:{R}"},
       {{"127.0.0.1:{L}", {R"(\[[0-9]{10}\.[0-9]{6}\] Reply from 127\.0\.0\.1:{L} OK\. Time=[0-9]+\.[0-9]{3}ms)"},
         Joined({counts(1, 1)}, replied)},
        {"127.0.0.1:{R}", {R"(\[[0-9]{10}\.[0-9]{6}\] )" + refusal}, {counts(1, 0), failures(0, 0, 1)}}},
       totals(2, 1, 2, 1),
       1},
  };
  for (const TargetsCase& command : cases) {
    SCOPED_TRACE(command.name);
    ProcessOptions options;
    options.arguments = Filled(command.arguments);
    options.killAfter = 15s;
    const ProcessResult result = RunTool(options);
    EXPECT_EQ(result.exitCode, command.exitCode) << result.Describe();
    EXPECT_EQ(result.errorOutput, "");
    // A copy, since the table is constant and its placeholders have yet to be replaced. Filling
    // comes before the check, which compares typed names literally and escapes their braces.
    std::vector<TargetLines> targets = command.targets;
    for (TargetLines& target : targets) {
      target.typed = Filled(target.typed);
      target.probes = Filled(target.probes);
      target.summary = Filled(target.summary);
    }
    ExpectTargetsRun(result, targets, Filled(command.totals));
  }
}

TEST_F(VantickOptions, OperandsThatAreOneTargetOrAUsageError) {
  // Two operands are read as a host and its port or as two targets, and these rows mark the
  // border. The later rows all end up with one target, even when it is written twice, and must
  // show the lines of a single target without a name in front. In the last row the port after the
  // host wins over -p: the reply proves it, as the port given with -p refuses.
  const std::vector<CommandCase> cases = {
      {"an operand without a port among targets",
       {"-c", "1", "127.0.0.1:{L}", "127.0.0.1"},
       Head(),
       UsageError(R"(the target 127\.0\.0\.1 has no port \(HOST:PORT, or -p PORT\))"),
       2},
      {"a port out of range", {"-c", "1", "127.0.0.1:70000", "127.0.0.1:{L}"}, Head(),
       UsageError(R"(the port of the target 127\.0\.0\.1:70000 must be a whole number from 1 to 65535)"), 2},
      {"a bad -p", {"-p", "0", "127.0.0.1"}, Head(), UsageError("the port must be a whole number from 1 to 65535, not '0'"), 2},
      {"-6 with an IPv4 target", {"-6", "-c", "1", "[::1]:{L6}", "127.0.0.1:{L}"}, Head(),
       UsageError(R"(-6 cannot probe the IPv4 address 127\.0\.0\.1)"), 2},
      // One target, however written, keeps the lines of one target.
      {"HOST:PORT alone",
       {"-c", "1", "127.0.0.1:{L}"},
       Joined(Head(), {"Reply from 127\\.0\\.0\\.1:{L}" + kReplyTime, "--- 127\\.0\\.0\\.1:{L} vantick statistics ---",
                       "1 probes, 1 replies, 0" + kCounts, kConnect, kPercentiles, "BYE"}),
       {},
       0},
      {"-p with one host, and the same target twice",
       {"-c", "1", "-p", "{L}", "127.0.0.1", "127.0.0.1:{L}"},
       Joined(Head(), {"Reply from 127\\.0\\.0\\.1:{L}" + kReplyTime, "--- 127\\.0\\.0\\.1:{L} vantick statistics ---",
                       "1 probes, 1 replies, 0" + kCounts, kConnect, kPercentiles, "BYE"}),
       {},
       0},
      {"-p with HOST PORT is still one host and its port",
       {"-c", "1", "-p", "{R}", "127.0.0.1", "{L}"},
       Joined(Head(), {"Reply from 127\\.0\\.0\\.1:{L}" + kReplyTime, "--- 127\\.0\\.0\\.1:{L} vantick statistics ---",
                       "1 probes, 1 replies, 0" + kCounts, kConnect, kPercentiles, "BYE"}),
       {},
       0},
  };
  RunCases(cases);
}

TEST_F(VantickOptions, AStopOfSeveralTargetsWritesEverySummary) {
  struct StopCase {
    std::vector<std::string> arguments;
    int exitCode;
  };
  // Every target replied before the stop: 0; one never did: 1.
  const std::vector<StopCase> cases = {
      {{"-i", "0.2", "127.0.0.1:{L}", "[::1]:{L6}"}, 0},
      {{"-i", "0.2", "127.0.0.1:{L}", "127.0.0.1:{R}"}, 1},
  };
  for (const StopCase& stop : cases) {
    ProcessOptions options;
    options.arguments = Filled(stop.arguments);
    // The second reply: the second target started 0.1 s in, before the
    // first target's second probe.
    options.interruptWhenOutput = ProcessOptions::OutputTrigger{"Reply from", 2, 0ms};
    // No count is given, so this also limits a run in which the second reply never comes.
    options.killAfter = 15s;
    const ProcessResult result = RunTool(options);
    ASSERT_TRUE(result.stopRequested) << result.Describe();
    EXPECT_EQ(result.exitCode, stop.exitCode) << result.Describe();
    const std::vector<std::string> lines = SplitLines(result.output);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.back(), "BYE");
    EXPECT_TRUE(lines[lines.size() - 2].starts_with("--- 2 targets")) << result.Describe();
    // The first two arguments are "-i" and its value, so the targets are at 2 and 3.
    for (std::size_t t = 2; t < 4; ++t) {
      const std::string target = Filled(stop.arguments[t]);
      const auto counts = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
        // Probe lines carry the same prefix, so the words of the counts are needed to tell a
        // summary from them.
        return line.starts_with(target + " ") && line.find(" probes, ") != std::string::npos;
      });
      EXPECT_NE(counts, lines.end()) << target << " has no summary: " << result.Describe();
    }
  }
}

TEST_F(VantickOptions, JsonSummariesOfSeveralTargetsNameTheTarget) {
  const ProcessResult result =
      RunTool(Filled(std::vector<std::string>{"--json", "-c", "1", "127.0.0.1:{L}", "127.0.0.1:{R}"}));
  EXPECT_EQ(result.exitCode, 1) << result.Describe();
  const std::vector<std::string> lines = SplitLines(result.output);
  // Two probes, two summaries and the totals. The summaries start at index 2 because they are
  // written after the probes have ended.
  ASSERT_EQ(lines.size(), 5u) << result.Describe();
  std::vector<std::string> summaryTargets;
  for (std::size_t i = 0; i < 2; ++i) {
    const auto probe = nlohmann::json::parse(lines[i]);
    // Only the type is checked, not the target, since the order of the probes between targets is
    // not fixed.
    EXPECT_EQ(probe["type"], "probe");
  }
  for (std::size_t i = 2; i < 4; ++i) {
    const auto summary = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(summary["type"], "summary");
    summaryTargets.push_back(summary["target"]);
  }
  // The summaries, unlike the probes, must come in the order of the command line, with the targets
  // as typed.
  EXPECT_EQ(summaryTargets, Filled(std::vector<std::string>{"127.0.0.1:{L}", "127.0.0.1:{R}"}));
  const auto totals = nlohmann::json::parse(lines[4]);
  EXPECT_EQ(totals["type"], "totals");
  EXPECT_EQ(totals["targets"], 2);
  EXPECT_EQ(totals["targets_replied"], 1);
  EXPECT_EQ(totals["probes"], 2);
}

}  // namespace
