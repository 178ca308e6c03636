// The built tool as `vantick --serve`, run as a user runs it: what it
// writes, the requests it answers, how a stop ends it, and its usage errors.
// The same on every platform, except the line ends (CR LF on Windows),
// which the checks take off, and the program's file name in the failure
// report.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <regex>
#include <string>
#include <vector>

#include "HttpTestClient.h"
#include "LoopbackPeers.h"
#include "ProcessRunner.h"
#include "ServeTestSupport.h"

namespace {

using namespace vantick::testing;
using namespace std::chrono_literals;

// Both texts are compared whole. The banner is the first line of standard output in serving runs
// and usage errors alike, and the usage text ends the error output of each usage error, so a new
// option or a changed word in the tool has to be copied here.
const std::string kBanner = "Vantick 1.0. TCP port access tester. https://vantick.dev , https://github.com/vantick/vantick";
const std::string kUsage =
    "use \"vantick --serve [[ADDRESS:]PORT] [--allow LIST] [--max-in-flight N] [--max-connections N] "
    "[--source ADDRESS] [--ca FILE] [--tls-insecure] [-v] [--targets FILE [--probe-interval S] [--probe-timeout MS] [--buckets LIST]]\"";

// A text without the CR of each CR LF.
std::string WithoutCarriageReturns(std::string text) {
  // Takes out every CR, wherever it stands; the LFs stay, so the line count is unchanged.
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// Lets the tests compare whole lines by index with the same expected text on Windows and
// elsewhere.
std::vector<std::string> LinesOf(const ProcessResult& result) {
  std::vector<std::string> lines = result.Lines();
  for (std::string& line : lines) line = WithoutCarriageReturns(line);
  return lines;
}

// Starts the tool with `arguments`; `whileServing` runs with the port of
// its start-up line, then the tool is asked to stop. With `stopSign` empty
// the stop comes when the request log shows "GET /done" (which needs -v);
// otherwise 3 s after the first line that holds `stopSign`.
ProcessResult Serve(std::vector<std::string> arguments, const std::function<void(std::uint16_t)>& whileServing,
                    const std::string& stopSign = {}) {
  // Hands the port from the output callback to the waiting thread below. `found` guards it,
  // because setting a promise a second time throws.
  std::promise<std::uint16_t> portFound;
  bool found = false;
  std::promise<void> done;
  const std::regex serving("Serving Prometheus probes on http://[^ ]*:([0-9]+)/ .*");
  ProcessOptions options;
  options.arguments = std::move(arguments);
  // Bounds the run, since the final `run.get()` waits without a limit of its own. It is longer
  // than the 20 s allowed for the start-up line.
  options.killAfter = 30s;
  // The runner asks the tool to stop once the test's requests are done: the
  // request log's line for "/done" is the sign.
  options.interruptWhenOutput = stopSign.empty() ? ProcessOptions::OutputTrigger{"\"GET /done\" 404", 1, 0ms}
                                                 : ProcessOptions::OutputTrigger{stopSign, 1, 3000ms};
  // Takes the port from the first serving line only. `line` is a named copy because `match` points
  // into it and has to be read while it lives.
  options.onOutputLine = [&](const std::string& text) {
    const std::string line = WithoutCarriageReturns(text);
    std::smatch match;
    if (!found && std::regex_match(line, match, serving)) {
      found = true;
      portFound.set_value(static_cast<std::uint16_t>(std::stoi(match[1])));
    }
  };
  // The run needs a thread of its own, as its result comes only when the tool has ended, and the
  // requests have to be made before that. The task uses the locals above by reference. `run` is
  // declared after them, so if `whileServing` throws, its destructor waits for the task before
  // they go.
  std::future<ProcessResult> run =
      std::async(std::launch::async, [&] { return RunProcess(VANTICK_BINARY, options); });
  std::future<std::uint16_t> port = portFound.get_future();
  // When no serving line comes in time, the requests are skipped and the result is still returned,
  // so the caller's checks can show what the tool wrote instead.
  if (port.wait_for(20s) == std::future_status::ready) {
    const std::uint16_t servingPort = port.get();
    whileServing(servingPort);
    // With the default trigger, this request's log line is what brings the stop, so it has to come
    // after `whileServing`. With a `stopSign` the stop is timed already, and the answer is ignored
    // in both cases.
    Get(servingPort, "/done");
  }
  return run.get();
}

TEST(ServeCommand, ServesUntilInterruptedThenSaysBye) {
  LoopbackPeer listener(PeerBehaviour::Silent);
  std::map<std::string, double> samples;
  std::uint16_t servingPort = 0;
  // Port 0 leaves the choice to the system, so the test keeps the number to check the start-up
  // line against it. `Serve` runs this callback on the calling thread, so the locals need no lock.
  const ProcessResult result = Serve({"--serve", "127.0.0.1:0", "-v"}, [&](std::uint16_t port) {
    servingPort = port;
    samples = ProbeMetrics(port, "target=127.0.0.1:" + std::to_string(listener.Port()));
  });
  EXPECT_EQ(samples["probe_success"], 1);
  EXPECT_EQ(result.exitCode, 0) << result.Describe();
  EXPECT_EQ(result.errorOutput, "");
  const std::vector<std::string> lines = LinesOf(result);
  // Four start-up lines, one line each for /probe and /done, and BYE. It is an ASSERT because the
  // indexing below needs all seven.
  ASSERT_EQ(lines.size(), 7u) << result.Describe();
  EXPECT_EQ(lines[0], kBanner);
  EXPECT_EQ(lines[1], " ");
  EXPECT_EQ(lines[2], "Serving Prometheus probes on http://127.0.0.1:" + std::to_string(servingPort) +
                          "/ (GET /probe?target=HOST:PORT, /metrics)");
  EXPECT_EQ(lines[3], "No --allow: only this machine can reach the server, and it probes any target.");
  // The client's port and the duration vary from run to run, so only their form is checked: a
  // number, and milliseconds with three decimals.
  EXPECT_TRUE(std::regex_match(
      lines[4], std::regex("127\\.0\\.0\\.1:[0-9]+ \"GET /probe\\?target=127\\.0\\.0\\.1:" +
                           std::to_string(listener.Port()) + "\" 200 [0-9]+\\.[0-9]{3} ms")))
      << lines[4];
  EXPECT_TRUE(std::regex_match(lines[5], std::regex("127\\.0\\.0\\.1:[0-9]+ \"GET /done\" 404 .*"))) << lines[5];
  EXPECT_EQ(lines[6], "BYE");
}

// Without -v there is no "/done" line to trigger the stop, so a start-up line does it, 3 s after
// it appears. The probe has to be finished by then. The five lines expected are those of the test
// above less its two request lines.
TEST(ServeCommand, WithoutVItLogsNoRequest) {
  LoopbackPeer listener(PeerBehaviour::Silent);
  std::map<std::string, double> samples;
  const ProcessResult result = Serve(
      {"--serve", "0"},
      [&](std::uint16_t port) { samples = ProbeMetrics(port, "target=127.0.0.1:" + std::to_string(listener.Port())); },
      "No --allow");
  EXPECT_EQ(samples["probe_success"], 1);
  const std::vector<std::string> lines = LinesOf(result);
  ASSERT_EQ(lines.size(), 5u) << result.Describe();
  EXPECT_EQ(lines[3], "No --allow: only this machine can reach the server, and it probes any target.");
  EXPECT_EQ(lines[4], "BYE");
}

// No stop is requested here, so the tool has to end by itself in each case. The test writes
// neither t.json nor targets.yml: the errors expected are about the option's value or the file's
// name, and have to come before any complaint that the file is missing.
TEST(ServeCommand, UsageErrorsExitWithTwo) {
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"--serve", "0.0.0.0:0"},
       "--serve: 0.0.0.0 is not a loopback address; a prober that anyone can reach connects wherever it is told, "
       "so binding it there needs --allow with the targets it may probe"},
      {{"--serve", "localhost:80"},
       "--serve: 'localhost:80' is not [ADDRESS:]PORT (an IPv4 address, or an IPv6 address in brackets, and a port "
       "from 0 to 65535)"},
      {{"--serve", "0", "--max-in-flight", "0"}, "--max-in-flight: '0' is not a number from 1 to 4096"},
      {{"--serve", "0", "--allow", "10.0.0.0/99"},
       "--allow: '10.0.0.0/99' is not an address, an address range (ADDRESS/BITS) or a host name"},
      {{"--serve", "0", "--allow"}, "--allow: needs a value"},
      // A list of no entries would probe any target.
      {{"--serve", "0", "--allow", ","}, "--allow: ',' names no target"},
      {{"--serve", "0", "--allow", ",,"}, "--allow: ',,' names no target"},
      {{"--serve", "0", "--max-connections", "0"}, "--max-connections: '0' is not a number from 1 to 65536"},
      {{"--serve", "0", "extra"}, "--serve: unknown argument 'extra'"},
      {{"--serve", "0", "--targets"}, "--targets: needs a value"},
      {{"--serve", "0", "--source"}, "--source: needs a value"},
      {{"--serve", "0", "--source", "localhost"}, "--source: 'localhost' is not an IPv4 or IPv6 address"},
      {{"--serve", "0", "--source", "[::1]"}, "--source: '[::1]' is not an IPv4 or IPv6 address"},
      {{"--serve", "0", "--probe-interval", "1"}, "--probe-interval: needs --targets FILE"},
      {{"--serve", "0", "--buckets", "0.1,1"}, "--buckets: needs --targets FILE"},
      {{"--serve", "0", "--targets", "t.json", "--probe-interval", "0.09"},
       "--probe-interval: '0.09' is not a number of seconds from 0.1 to 86400"},
      {{"--serve", "0", "--targets", "t.json", "--probe-timeout", "0"},
       "--probe-timeout: '0' is not a whole number of milliseconds from 1 to 60000"},
      {{"--serve", "0", "--targets", "t.json", "--buckets", "1,0.5"},
       "--buckets: '1,0.5' is not a list of ascending positive seconds (1 to 64 of them)"},
      {{"--serve", "0", "--targets", "targets.yml"},
       "--targets: targets.yml: YAML is not supported; write the file as JSON"},
  };
  for (const auto& c : cases) {
    ProcessOptions options;
    options.arguments = c.arguments;
    const ProcessResult result = RunProcess(VANTICK_BINARY, options);
    EXPECT_EQ(result.exitCode, 2) << result.Describe();
    EXPECT_EQ(WithoutCarriageReturns(result.output), kBanner + "\n \n");
    // The second argument labels a failure, so a new case needs at least two arguments.
    EXPECT_EQ(WithoutCarriageReturns(result.errorOutput), c.message + "\n" + kUsage + "\n") << c.arguments[1];
  }
}

// A targets file of the test's own, in the system's folder for such files.
class TargetsFile {
 public:
  // Only settles the path; the file appears with the first `Write`.
  explicit TargetsFile(const std::string& name)
      : path_((std::filesystem::temp_directory_path() / (name + "-" + std::to_string(Pid()) + ".json")).string()) {}
  ~TargetsFile() {
    // This overload reports a file system error in `ignored` instead of throwing, which in a
    // destructor would end the test program.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  // The stream is a temporary, closed at the end of the statement, so the text has left its buffer
  // when `Write` returns. Binary mode keeps each LF as it is on Windows.
  void Write(const std::string& text) const { std::ofstream(path_, std::ios::binary | std::ios::trunc) << text; }
  const std::string& Path() const { return path_; }

 private:
  // Not the process id but the steady clock's tick count, reduced to 0 to 1000000006. It changes
  // between calls, so it is called once, in the constructor, and the path is kept.
  static long Pid() {
    return static_cast<long>(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007);
  }
  std::string path_;
};

// For a:1 and b:2 it gives [{"targets": ["a:1", "b:2"], "labels": {"team": "web"}}]. Nothing is
// escaped, so a target must hold no quote or backslash.
std::string TargetsText(const std::vector<std::string>& targets) {
  std::string text = "[{\"targets\": [";
  for (std::size_t i = 0; i < targets.size(); ++i) text += (i ? ", \"" : "\"") + targets[i] + "\"";
  return text + "], \"labels\": {\"team\": \"web\"}}]\n";
}

// The metrics of the server on `port` once `ready` holds for them; the
// last ones seen when that takes longer than 20 s.
std::map<std::string, double> MetricsOnce(std::uint16_t port,
                                          const std::function<bool(const std::map<std::string, double>&)>& ready) {
  // 200 rounds with 100 ms between them make the 20 s, and the requests' own time comes on top.
  // The caller is not told whether `ready` ever held, so it has to check the values again.
  std::map<std::string, double> metrics;
  for (int i = 0; i < 200; ++i) {
    metrics = ParseExposition(Get(port, "/metrics").body);
    if (ready(metrics)) break;
    std::this_thread::sleep_for(100ms);
  }
  return metrics;
}

TEST(ServeCommand, WatchesTheTargetsOfAFileAndReadsItAgainWhenItChanges) {
  LoopbackPeer first(PeerBehaviour::Silent), second(PeerBehaviour::Silent);
  const std::string one = "127.0.0.1:" + std::to_string(first.Port());
  const std::string two = "127.0.0.1:" + std::to_string(second.Port());
  // The key has to equal the series text exactly, label order included: the target, then the
  // file's own label, then the outcome.
  const auto replies = [](const std::string& target) {
    return "vantick_probes_total{target=\"" + target + "\",team=\"web\",outcome=\"reply\"}";
  };
  TargetsFile file("vantick-watch");
  file.Write(TargetsText({one}));

  std::map<std::string, double> started, broken, reloaded;
  const ProcessResult result =
      Serve({"--serve", "127.0.0.1:0", "--targets", file.Path(), "--probe-interval", "0.1", "-v"},
            [&](std::uint16_t port) {
              // `count` comes first because `at` throws while the series does not exist yet.
              started = MetricsOnce(port, [&](const auto& m) { return m.count(replies(one)) && m.at(replies(one)) >= 3; });
              // A file that no longer reads keeps the targets, and says so.
              file.Write("[{\"targets\": [\"" + one + "\"], \"labels\": {\"1team\": \"web\"}}]\n");
              broken = MetricsOnce(port, [](const auto& m) { return m.at("vantick_targets_reload_success") == 0; });
              file.Write(TargetsText({two}));
              reloaded = MetricsOnce(port, [&](const auto& m) { return m.count(replies(two)) && m.at(replies(two)) >= 2; });
            });
  EXPECT_EQ(result.exitCode, 0) << result.Describe();
  // On a map, [] gives 0 for a missing series, so a missing one fails the check instead of
  // throwing.
  EXPECT_GE(started[replies(one)], 3) << result.Describe();
  // Both numbers come from one answer of /metrics, so they have to agree even while probes go on:
  // each reply adds one duration to the histogram.
  EXPECT_EQ(started["vantick_connect_duration_seconds_count{target=\"" + one + "\",team=\"web\"}"],
            started[replies(one)]);
  EXPECT_EQ(started["vantick_targets_reload_success"], 1);
  EXPECT_EQ(broken["vantick_targets_reload_success"], 0);
  // The count must not start over when a reload fails.
  EXPECT_GE(broken[replies(one)], started[replies(one)]);
  EXPECT_EQ(reloaded["vantick_targets_reload_success"], 1);
  EXPECT_GE(reloaded[replies(two)], 2);
  EXPECT_EQ(reloaded.count(replies(one)), 0u) << "a removed target leaves /metrics";
  EXPECT_GT(reloaded["vantick_targets_last_reload_timestamp_seconds"],
            started["vantick_targets_last_reload_timestamp_seconds"]);

  const std::vector<std::string> lines = LinesOf(result);
  ASSERT_GE(lines.size(), 6u) << result.Describe();
  // No --probe-timeout was given, and the limit shown is as long as the interval: 0.1 s, 100 ms.
  EXPECT_EQ(lines[4], "Probing 1 targets from " + file.Path() + " every 0.1 s, each within 100 ms");
  // Searched for rather than indexed, because the polling logs a varying number of request lines
  // before it.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Targets read again from " + file.Path() + ": 1 targets"),
            lines.end())
      << result.Describe();
  // The whole error output is compared, so the bad file has to be reported once only, however long
  // it stays in place.
  EXPECT_EQ(WithoutCarriageReturns(result.errorOutput),
            "--targets: " + file.Path() +
                ", line 1: label name '1team' must be letters, digits and '_', and must not start with a digit; "
                "keeping the 1 targets read before\n");
}

TEST(ServeCommand, ABadTargetsFileIsAUsageErrorThatNamesItsLine) {
  TargetsFile file("vantick-bad");
  file.Write("[\n  {\"targets\": [\"127.0.0.1:22\"]},\n  {\"targets\": [\"127.0.0.1\"]}\n]\n");
  ProcessOptions options;
  options.arguments = {"--serve", "0", "--targets", file.Path()};
  const ProcessResult result = RunProcess(VANTICK_BINARY, options);
  EXPECT_EQ(result.exitCode, 2) << result.Describe();
  EXPECT_EQ(WithoutCarriageReturns(result.output), kBanner + "\n \n");
  EXPECT_EQ(WithoutCarriageReturns(result.errorOutput),
            "--targets: " + file.Path() + ", line 3: target '127.0.0.1': target must be HOST:PORT or [IPV6]:PORT\n" +
                kUsage + "\n");
}

TEST(ServeCommand, APortInUseIsTheFailureReport) {
  // Has to live until the tool has ended, since it is what holds the port.
  const auto first = StartServer();
  ProcessOptions options;
  options.arguments = {"--serve", std::to_string(first->Bound().port)};
  const ProcessResult result = RunProcess(VANTICK_BINARY, options);
  EXPECT_EQ(result.exitCode, 1) << result.Describe();
  // The address in the report varies, so any eight upper-case hex digits pass. The match covers
  // the whole error output, including the blank line at its end, so a usage text after it would
  // fail.
  EXPECT_TRUE(std::regex_match(WithoutCarriageReturns(result.errorOutput),
                               std::regex("Exception EIdCouldNotBindSocket in module vantick(\\.exe)? at [0-9A-F]{8}\\.\n"
                                          "Could not bind socket\\. Address and port are already in use\\.\n\n")))
      << result.errorOutput;
}

}  // namespace
