// The built tool given hostile command lines: huge, binary and control
// texts, a host that looks like an option, a port text of ten thousand
// digits, empty arguments. Each run has a time limit and ends with an
// interrupt; every one must end with a clear outcome (probe lines and "BYE",
// or the standard-error report), never a crash or a hang.
//
// Host texts that are not IPv4 address texts go to the system's resolver.
// The ones used here all hold a label longer than 63 bytes, which the
// resolver refuses before it builds a query, so nothing leaves the machine;
// the test makes sure of that with res_mkquery first, and fails without
// running the tool when the resolver would build one.
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "LoopbackPeers.h"
#include "ToolUnderTest.h"

namespace {

using namespace std::chrono_literals;
using namespace vantick::testing;

const std::string kHead = ToolHead();

// The resolver can build no query for `name`, so looking it up sends nothing.
bool ResolverRefusesLocally(const std::string& name) {
  unsigned char query[NS_PACKETSZ];
  return res_mkquery(ns_o_query, name.c_str(), ns_c_in, ns_t_a, nullptr, 0, nullptr, query,
                     sizeof query) == -1;
}

// The lines between the banner and "BYE" of a run that the interrupt ended.
std::vector<std::string> LinesUntilStop(const ProcessResult& result) {
  ExpectEndedByStop(result);
  std::vector<std::string> texts;
  for (const TimedLine& line : ProbeLines(result)) texts.push_back(line.text);
  return texts;
}

struct UnresolvableHost {
  const char* name;
  std::string host;
  // A host that starts with "-" comes after "--", in the options form,
  // whose summary follows the probe lines.
  bool afterEndOfOptions = false;
};

std::string BinaryBytes() {
  std::string bytes;
  for (int value = 0x80; value <= 0xFF; ++value) bytes.push_back(static_cast<char>(value));
  return bytes;
}

TEST(HostileHost, TextsThatNoResolverFindsGiveHostNotFoundOnEveryProbe) {
  const std::vector<UnresolvableHost> cases = {
      {"100000 letters", std::string(100000, 'a')},
      {"control characters", std::string("ctl\x01\x02\x1b[31m\x7f").append(70, 'c')},
      {"binary bytes 0x80 to 0xFF", BinaryBytes()},
      {"a leading minus", std::string("-").append(70, 'x'), true},
      {"a leading double minus", std::string("--help").append(70, 'h'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!ResolverRefusesLocally(c.host)) {
      ADD_FAILURE() << "the resolver would send a query for this host text; not run";
      continue;
    }
    const ProcessResult result =
        RunToolFor(c.afterEndOfOptions ? std::vector<std::string>{"--", c.host, "80"} : std::vector<std::string>{c.host, "80"},
                   1500ms);
    std::vector<std::string> lines;
    if (c.afterEndOfOptions) {
      // The options form: a stop without a reply gives exit code 1.
      ASSERT_TRUE(result.stopRequested) << result.Describe();
      EXPECT_EQ(result.exitCode, 1) << result.Describe();
      EXPECT_EQ(result.errorOutput, "");
      for (const TimedLine& line : ProbeLines(result)) lines.push_back(line.text);
      const auto summary = std::find(lines.begin(), lines.end(), "--- " + c.host + ":80 vantick statistics ---");
      ASSERT_NE(summary, lines.end()) << result.Describe();
      lines.erase(summary, lines.end());
    } else {
      lines = LinesUntilStop(result);
    }
    ASSERT_GE(lines.size(), 2u) << result.Describe();
    ASSERT_EQ(lines.size() % 2, 0u) << result.Describe();
    for (std::size_t i = 0; i < lines.size(); i += 2) {
      EXPECT_EQ(lines[i], "Socket Error # 11001");
      EXPECT_EQ(lines[i + 1], "Host not found.");
    }
  }
}

TEST(HostileHost, AnAddressTextInsideAHugeOrControlLadenHostIsProbedAndShownAsTyped) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  const std::string port = std::to_string(peer.Port());
  // Bytes 1 to 32 around the numbers are no part of them, so both texts are
  // the address 127.0.0.1; the reply line shows each byte as typed.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"99991 blanks before the address", std::string(99991, ' ') + "127.0.0.1"},
      {"a tab before and a line feed after", "\t127.0.0.1\n"},
      {"control characters inside", "\x01" "127\x02.\x03" "0.0\x1f.1\x1b"},
  };
  for (const auto& [name, host] : cases) {
    SCOPED_TRACE(name);
    ProcessOptions options;
    options.arguments = {host, port};
    options.interruptWhenOutput = ProcessOptions::OutputTrigger{" OK. Time=", 1, 0ms};
    options.killAfter = 20s;
    const ProcessResult result = RunTool(options);
    EXPECT_FALSE(result.killed) << result.Describe();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.errorOutput, "");
    const std::string reply = "Reply from " + host + ":" + port + " OK. Time=";
    const std::size_t at = result.output.find(reply);
    ASSERT_NE(at, std::string::npos) << "the reply does not show the host as typed: "
                                     << result.output.substr(0, 300);
    const std::string rest = result.output.substr(at + reply.size(), 16);
    EXPECT_TRUE(std::regex_search(rest, std::regex("^[0-9]{3,}ms\n"))) << rest;
    EXPECT_TRUE(result.output.starts_with(kHead));
    EXPECT_TRUE(result.output.ends_with("\nBYE\n"));
  }
}

struct BadPortText {
  const char* name;
  std::string text;
};

TEST(HostilePort, TextsThatAreNoIntegerEndWithTheReportNamingTheWholeText) {
  const std::vector<BadPortText> cases = {
      {"10000 digits", std::string(10000, '9')},
      {"two double quotes", "\"\""},
      {"binary bytes", "\xff\xfe\x80"},
      {"control characters", "\x01" "80"},
      {"an option", "--port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = RunTool({"127.0.0.1", c.text});
    EXPECT_FALSE(result.killed) << result.Describe();
    EXPECT_EQ(result.exitCode, 1) << result.Describe();
    EXPECT_EQ(result.output, kHead);
    const std::regex report("Exception EConvertError in module vantick at [0-9A-F]{8}\\.\n");
    EXPECT_TRUE(std::regex_search(result.errorOutput.substr(0, 60), report)) << result.errorOutput.substr(0, 200);
    EXPECT_TRUE(result.errorOutput.ends_with("\n'" + c.text + "' is not a valid integer value.\n\n"))
        << result.errorOutput.substr(0, 200);
  }
}

TEST(HostilePort, TenThousandDigitsOfASmallNumberAreStillTheNumber) {
  // Leading zeros never overflow, however many there are. The refusal shows
  // that the probe went to the port that the digits name.
  RefusedPort refused;
  const std::string port = std::to_string(refused.Port());
  const ProcessResult result = RunToolFor({"127.0.0.1", std::string(10000 - port.size(), '0') + port}, 1000ms);
  const std::vector<std::string> lines = LinesUntilStop(result);
  ASSERT_GE(lines.size(), 2u) << result.Describe();
  EXPECT_EQ(lines[0], "Socket Error # 10061");
  EXPECT_EQ(lines[1], "Connection refused.");
}

TEST(HostileArguments, EmptyArgumentsAreSkipped) {
  RefusedPort refused;
  const std::string port = std::to_string(refused.Port());

  ProcessResult usage = RunTool({"", ""});
  EXPECT_EQ(usage.exitCode, 0) << usage.Describe();
  EXPECT_EQ(usage.output, kHead + "use \"vantick <ip> <port>\"\n");
  EXPECT_EQ(usage.errorOutput, "");

  usage = RunTool({"127.0.0.1", "", "", ""});
  EXPECT_EQ(usage.exitCode, 0) << usage.Describe();
  EXPECT_EQ(usage.output, kHead + "use \"vantick <ip> <port>\"\n");

  const ProcessResult probed = RunToolFor({"", "", "127.0.0.1", "", port, ""}, 1000ms);
  const std::vector<std::string> lines = LinesUntilStop(probed);
  ASSERT_GE(lines.size(), 2u) << probed.Describe();
  EXPECT_EQ(lines[0], "Socket Error # 10061");
  EXPECT_EQ(lines[1], "Connection refused.");
}

TEST(GreetingService, EveryProbeGetsAReplyAlthoughThePeerSpeaksFirst) {
  // A service that greets (SSH, SMTP) leaves unread bytes behind. They must
  // not make the next probe think that it is still connected.
  LoopbackPeer peer(PeerBehaviour::Greeting, 32);
  ProcessOptions options;
  options.arguments = {"127.0.0.1", std::to_string(peer.Port())};
  options.interruptWhenOutput = ProcessOptions::OutputTrigger{"Reply from", 3, 0ms};
  options.killAfter = 15s;
  const ProcessResult result = RunTool(options);
  const std::vector<std::string> lines = LinesUntilStop(result);
  ASSERT_EQ(lines.size(), 3u) << result.Describe();
  for (const auto& line : lines) EXPECT_TRUE(line.starts_with("Reply from 127.0.0.1:")) << line;
}

}  // namespace
