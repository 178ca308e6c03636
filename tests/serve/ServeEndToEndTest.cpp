// The built tool as `vantick --serve`, run as a user runs it: what it
// writes, the requests it answers, how a stop ends it, and its usage errors.
// The same on every platform, except the line ends (CR LF on Windows),
// which the checks take off, and the program's file name in the failure
// report.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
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

const std::string kBanner = "Vantick 1.0. TCP port access tester. https://vantick.dev , https://github.com/vantick/vantick";
const std::string kUsage =
    "use \"vantick --serve [[ADDRESS:]PORT] [--allow LIST] [--max-in-flight N] [--max-connections N] [-v]\"";

// A text without the CR of each CR LF.
std::string WithoutCarriageReturns(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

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
  std::promise<std::uint16_t> portFound;
  bool found = false;
  std::promise<void> done;
  const std::regex serving("Serving Prometheus probes on http://[^ ]*:([0-9]+)/ .*");
  ProcessOptions options;
  options.arguments = std::move(arguments);
  options.killAfter = 30s;
  // The runner asks the tool to stop once the test's requests are done: the
  // request log's line for "/done" is the sign.
  options.interruptWhenOutput = stopSign.empty() ? ProcessOptions::OutputTrigger{"\"GET /done\" 404", 1, 0ms}
                                                 : ProcessOptions::OutputTrigger{stopSign, 1, 3000ms};
  options.onOutputLine = [&](const std::string& text) {
    const std::string line = WithoutCarriageReturns(text);
    std::smatch match;
    if (!found && std::regex_match(line, match, serving)) {
      found = true;
      portFound.set_value(static_cast<std::uint16_t>(std::stoi(match[1])));
    }
  };
  std::future<ProcessResult> run =
      std::async(std::launch::async, [&] { return RunProcess(VANTICK_BINARY, options); });
  std::future<std::uint16_t> port = portFound.get_future();
  if (port.wait_for(20s) == std::future_status::ready) {
    const std::uint16_t servingPort = port.get();
    whileServing(servingPort);
    Get(servingPort, "/done");
  }
  return run.get();
}

TEST(ServeCommand, ServesUntilInterruptedThenSaysBye) {
  LoopbackPeer listener(PeerBehaviour::Silent);
  std::map<std::string, double> samples;
  std::uint16_t servingPort = 0;
  const ProcessResult result = Serve({"--serve", "127.0.0.1:0", "-v"}, [&](std::uint16_t port) {
    servingPort = port;
    samples = ProbeMetrics(port, "target=127.0.0.1:" + std::to_string(listener.Port()));
  });
  EXPECT_EQ(samples["probe_success"], 1);
  EXPECT_EQ(result.exitCode, 0) << result.Describe();
  EXPECT_EQ(result.errorOutput, "");
  const std::vector<std::string> lines = LinesOf(result);
  ASSERT_EQ(lines.size(), 7u) << result.Describe();
  EXPECT_EQ(lines[0], kBanner);
  EXPECT_EQ(lines[1], " ");
  EXPECT_EQ(lines[2], "Serving Prometheus probes on http://127.0.0.1:" + std::to_string(servingPort) +
                          "/ (GET /probe?target=HOST:PORT, /metrics)");
  EXPECT_EQ(lines[3], "No --allow: only this machine can reach the server, and it probes any target.");
  EXPECT_TRUE(std::regex_match(
      lines[4], std::regex("127\\.0\\.0\\.1:[0-9]+ \"GET /probe\\?target=127\\.0\\.0\\.1:" +
                           std::to_string(listener.Port()) + "\" 200 [0-9]+\\.[0-9]{3} ms")))
      << lines[4];
  EXPECT_TRUE(std::regex_match(lines[5], std::regex("127\\.0\\.0\\.1:[0-9]+ \"GET /done\" 404 .*"))) << lines[5];
  EXPECT_EQ(lines[6], "BYE");
}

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
  };
  for (const auto& c : cases) {
    ProcessOptions options;
    options.arguments = c.arguments;
    const ProcessResult result = RunProcess(VANTICK_BINARY, options);
    EXPECT_EQ(result.exitCode, 2) << result.Describe();
    EXPECT_EQ(WithoutCarriageReturns(result.output), kBanner + "\n \n");
    EXPECT_EQ(WithoutCarriageReturns(result.errorOutput), c.message + "\n" + kUsage + "\n") << c.arguments[1];
  }
}

TEST(ServeCommand, APortInUseIsTheFailureReport) {
  const auto first = StartServer();
  ProcessOptions options;
  options.arguments = {"--serve", std::to_string(first->Bound().port)};
  const ProcessResult result = RunProcess(VANTICK_BINARY, options);
  EXPECT_EQ(result.exitCode, 1) << result.Describe();
  EXPECT_TRUE(std::regex_match(WithoutCarriageReturns(result.errorOutput),
                               std::regex("Exception EIdCouldNotBindSocket in module vantick(\\.exe)? at [0-9A-F]{8}\\.\n"
                                          "Could not bind socket\\. Address and port are already in use\\.\n\n")))
      << result.errorOutput;
}

}  // namespace
