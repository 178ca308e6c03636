// The built tool as `vantick --serve`, run as a user runs it: what it
// writes, the requests it answers, how a stop ends it, and its usage errors.
#include <gtest/gtest.h>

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
const std::string kUsage = "use \"vantick --serve [[ADDRESS:]PORT] [--allow LIST] [--max-in-flight N] [-v]\"";

// Starts the tool with `arguments`; `whileServing` runs with the port of
// its start-up line, then the tool is asked to stop (SIGINT, or SIGTERM).
ProcessResult Serve(std::vector<std::string> arguments, const std::function<void(std::uint16_t)>& whileServing,
                    bool terminate = false) {
  std::promise<std::uint16_t> portFound;
  bool found = false;
  std::promise<void> done;
  const std::regex serving("Serving Prometheus probes on http://[^ ]*:([0-9]+)/ .*");
  ProcessOptions options;
  options.arguments = std::move(arguments);
  options.terminateInsteadOfInterrupt = terminate;
  options.killAfter = 30s;
  // The runner asks the tool to stop once the test's requests are done: the
  // request log's line for "/done" is the sign.
  options.interruptWhenOutput = ProcessOptions::OutputTrigger{"\"GET /done\" 404", 1, 0ms};
  options.onOutputLine = [&](const std::string& line) {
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
  const std::vector<std::string> lines = result.Lines();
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

TEST(ServeCommand, WithoutVItLogsNoRequestAndSigtermStopsItToo) {
  ProcessOptions options;
  options.arguments = {"--serve", "0"};
  options.terminateInsteadOfInterrupt = true;
  options.interruptWhenOutput = ProcessOptions::OutputTrigger{"No --allow", 1, 300ms};
  const ProcessResult result = RunProcess(VANTICK_BINARY, options);
  EXPECT_EQ(result.exitCode, 0) << result.Describe();
  const std::vector<std::string> lines = result.Lines();
  ASSERT_EQ(lines.size(), 5u) << result.Describe();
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
      {{"--serve", "0", "extra"}, "--serve: unknown argument 'extra'"},
  };
  for (const auto& c : cases) {
    ProcessOptions options;
    options.arguments = c.arguments;
    const ProcessResult result = RunProcess(VANTICK_BINARY, options);
    EXPECT_EQ(result.exitCode, 2) << result.Describe();
    EXPECT_EQ(result.output, kBanner + "\n \n");
    EXPECT_EQ(result.errorOutput, c.message + "\n" + kUsage + "\n") << c.arguments[1];
  }
}

TEST(ServeCommand, APortInUseIsTheFailureReport) {
  const auto first = StartServer();
  ProcessOptions options;
  options.arguments = {"--serve", std::to_string(first->Bound().port)};
  const ProcessResult result = RunProcess(VANTICK_BINARY, options);
  EXPECT_EQ(result.exitCode, 1) << result.Describe();
  EXPECT_TRUE(std::regex_match(result.errorOutput,
                               std::regex("Exception EIdCouldNotBindSocket in module vantick at [0-9A-F]{8}\\.\n"
                                          "Could not bind socket\\. Address and port are already in use\\.\n\n")))
      << result.errorOutput;
}

}  // namespace
