// The SYN retransmissions and the kernel's round-trip time as the built tool
// and the prober report them, against a listener whose SYNs nft drops. Each
// test enters a network namespace of its own first (so the drops touch
// nothing else on the machine), and skips, saying why, where it cannot:
// without the right to make one, or without nft and ip.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "LoopbackPeers.h"
#include "ServeTestSupport.h"
#include "ToolUnderTest.h"

namespace {

using namespace std::chrono_literals;
using namespace vantick::testing;
using nlohmann::json;

bool IsExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// The first of the usual places that holds `program`; empty when none does.
std::string SystemProgram(const std::string& program) {
  for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    if (IsExecutable(folder + program)) return folder + program;
  }
  return {};
}

std::vector<std::string> OutputLines(const ProcessResult& result) {
  std::vector<std::string> lines = result.Lines();
  for (std::string& line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return lines;
}

class SynRetransmits : public ::testing::Test {
 protected:
  void SetUp() override {
    if (SystemProgram("nft").empty() || SystemProgram("ip").empty()) {
      GTEST_SKIP() << "needs nft (nftables) and ip (iproute2); tools/install-deps installs them";
    }
    // The calling thread, and every process and thread it starts from now
    // on, live in the new namespace.
    if (::unshare(CLONE_NEWNET) != 0) {
      GTEST_SKIP() << "needs a network namespace of its own (unshare: " << std::strerror(errno)
                   << "); run as root";
    }
  }

  // Brings the namespace's loopback up and drops the SYNs that `arguments`
  // name (tools/drop-syns).
  static void DropSyns(std::vector<std::string> arguments) {
    ProcessOptions options;
    options.arguments = std::move(arguments);
    const ProcessResult result = RunProcess(VANTICK_DROP_SYNS, options);
    ASSERT_EQ(result.exitCode, 0) << result.Describe();
  }

  // The tool's probe object and summary object of one probe with --json.
  static std::pair<json, json> JsonProbe(std::vector<std::string> options, std::uint16_t port) {
    std::vector<std::string> arguments{"--json", "-c", "1"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back("127.0.0.1");
    arguments.push_back(std::to_string(port));
    const ProcessResult result = RunTool(arguments);
    const std::vector<std::string> lines = OutputLines(result);
    EXPECT_EQ(lines.size(), 2u) << result.Describe();
    if (lines.size() != 2) return {};
    return {json::parse(lines[0], nullptr, false), json::parse(lines[1], nullptr, false)};
  }

  // The text lines of one probe, between the banner and "BYE".
  static std::vector<std::string> TextProbe(std::vector<std::string> options, std::uint16_t port) {
    std::vector<std::string> arguments{"-c", "1"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back("127.0.0.1");
    arguments.push_back(std::to_string(port));
    const ProcessResult result = RunTool(arguments);
    std::vector<std::string> lines;
    for (const TimedLine& line : ProbeLines(result)) lines.push_back(line.text);
    return lines;
  }
};

struct DroppedSynCase {
  const char* name;
  // tools/drop-syns' arguments before the port.
  std::vector<std::string> drop;
  std::vector<std::string> toolOptions;
  const char* outcome;
  int retransmits;
  // Loose bounds of the probe's time in milliseconds: the kernel resends
  // after 1 s, and again 1 to 2 s later.
  double atLeastMs;
  double belowMs;
  // The text form's probe line.
  const char* line;
};

TEST_F(SynRetransmits, EachDroppedSynIsCountedInTheJsonTheLineAndTheSummary) {
  const std::vector<DroppedSynCase> cases = {
      {"the first SYN dropped", {"--first", "1"}, {}, "reply", 1, 900, 2500,
       R"(Reply from 127\.0\.0\.1:[0-9]+ OK\. Time=[0-9]+ms \(SYN sent 2 times\))"},
      {"two SYNs dropped, -w 5000", {"--first", "2"}, {"-w", "5000"}, "reply", 2, 1900, 4900,
       R"(Reply from 127\.0\.0\.1:[0-9]+ OK\. Time=[0-9]+ms \(SYN sent 3 times\))"},
      {"every SYN dropped, -w 1500", {"--all"}, {"-w", "1500"}, "timeout", 1, 1400, 2500,
       R"(Connect timed out\. \(SYN sent 2 times\))"},
  };
  // Each case has its own listener port, so that the drops of one leave
  // the others alone.
  std::vector<std::unique_ptr<LoopbackPeer>> listeners;
  std::vector<std::string> dropArguments;
  for (const DroppedSynCase& c : cases) {
    listeners.push_back(std::make_unique<LoopbackPeer>(PeerBehaviour::Silent));
    dropArguments.insert(dropArguments.end(), c.drop.begin(), c.drop.end());
    dropArguments.push_back(std::to_string(listeners.back()->Port()));
  }
  DropSyns(dropArguments);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const DroppedSynCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::uint16_t target = listeners[i]->Port();
    const auto [probe, summary] = JsonProbe(c.toolOptions, target);
    EXPECT_EQ(probe["outcome"], c.outcome) << probe;
    EXPECT_EQ(probe["syn_retransmits"], c.retransmits) << probe;
    EXPECT_FALSE(probe.contains("kernel_rtt_ms")) << "the kernel's sample covers the last SYN only: " << probe;
    if (std::string(c.outcome) == "reply") {
      EXPECT_GE(probe["connect_ms"].get<double>(), c.atLeastMs) << probe;
      EXPECT_LT(probe["connect_ms"].get<double>(), c.belowMs) << probe;
    }
    EXPECT_EQ(summary["syn_retransmitted"], 1) << summary;

    const std::vector<std::string> lines = TextProbe(c.toolOptions, target);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.line))) << lines[0];
    EXPECT_NE(std::find(lines.begin(), lines.end(), "SYN retransmitted: 1 probes"), lines.end())
        << ::testing::PrintToString(lines);
  }

  // The plain form says nothing of it: its line stays as it always was.
  const std::uint16_t first = listeners[0]->Port();
  const ProcessResult plain = RunToolUntil({"127.0.0.1", std::to_string(first)}, "Reply from");
  const std::vector<TimedLine> plainLines = ProbeLines(plain);
  ASSERT_FALSE(plainLines.empty()) << plain.Describe();
  EXPECT_TRUE(std::regex_match(plainLines[0].text, std::regex(R"(Reply from 127\.0\.0\.1:[0-9]+ OK\. Time=[0-9]+ms)")))
      << plainLines[0].text;
}

TEST_F(SynRetransmits, ACleanConnectHasNoneAndTheKernelsTimeMatchesTheReportedOne) {
  LoopbackPeer listener(PeerBehaviour::Silent);
  DropSyns({});
  const ProcessResult result =
      RunTool({"--json", "-c", "5", "-i", "0.1", "127.0.0.1", std::to_string(listener.Port())});
  const std::vector<std::string> jsonLines = OutputLines(result);
  ASSERT_EQ(jsonLines.size(), 6u) << result.Describe();
  // The kernel's span (SYN to SYN-ACK) lies inside the reported one (the
  // connect call to the wake-up after it). On a busy machine the wake-up
  // alone may take milliseconds, so the closest of five probes is compared.
  double closest = 1e9;
  for (std::size_t i = 0; i < 5; ++i) {
    const json probe = json::parse(jsonLines[i], nullptr, false);
    EXPECT_EQ(probe["outcome"], "reply") << probe;
    EXPECT_EQ(probe["syn_retransmits"], 0) << probe;
    ASSERT_TRUE(probe.contains("kernel_rtt_ms")) << probe;
    const double kernel = probe["kernel_rtt_ms"].get<double>();
    const double reported = probe["connect_ms"].get<double>();
    EXPECT_GT(kernel, 0) << probe;
    EXPECT_LE(kernel, reported + 0.002) << probe;
    closest = std::min(closest, reported - kernel);
  }
  EXPECT_LE(closest, 1.0);
  const json summary = json::parse(jsonLines[5], nullptr, false);
  EXPECT_FALSE(summary.contains("syn_retransmitted")) << summary;

  const std::vector<std::string> lines = TextProbe({}, listener.Port());
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(Reply from 127\.0\.0\.1:[0-9]+ OK\. Time=[0-9]+ms)")))
      << lines[0];
  for (const std::string& line : lines) EXPECT_EQ(line.find("SYN"), std::string::npos) << line;
}

TEST_F(SynRetransmits, TheProbeEndpointCountsThem) {
  LoopbackPeer clean(PeerBehaviour::Silent);
  LoopbackPeer dropped(PeerBehaviour::Silent);
  DropSyns({"--first", "1", std::to_string(dropped.Port())});
  const auto server = StartServer();
  const std::uint16_t port = server->Bound().port;

  const auto once = ProbeMetrics(port, "target=127.0.0.1:" + std::to_string(clean.Port()));
  EXPECT_EQ(OutcomeOf(once), "reply");
  ASSERT_TRUE(once.contains("probe_tcp_syn_retransmits"));
  EXPECT_EQ(once.at("probe_tcp_syn_retransmits"), 0);

  const auto twice = ProbeMetrics(port, "target=127.0.0.1:" + std::to_string(dropped.Port()) + "&timeout=5000");
  EXPECT_EQ(OutcomeOf(twice), "reply");
  ASSERT_TRUE(twice.contains("probe_tcp_syn_retransmits"));
  EXPECT_EQ(twice.at("probe_tcp_syn_retransmits"), 1);
  EXPECT_GE(twice.at("probe_tcp_connect_duration_seconds"), 0.9);
}

}  // namespace
