// The first-byte phase of the options form against plain peers on
// 127.0.0.1, run as a user would run the tool: a greeter, a peer that never
// writes, one that sends a megabyte, and a first line that is not UTF-8.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "LoopbackPeers.h"
#include "ToolUnderTest.h"

namespace {

using namespace std::chrono_literals;
using namespace vantick::testing;

// The tests here start a peer that writes given bytes or stays silent, run the tool for one probe
// against it, and check its lines, exit code, JSON or running time. The peer is built before the
// run because its port goes on the command line. No state is shared between tests.
std::string Port(std::uint16_t port) { return std::to_string(port); }

// --first-byte and --expect against plain peers.
TEST(VantickFirstByte, Outcomes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> options;
    std::string linePattern;
    int exitCode;
  };
  // Both times need at least three digits, so a loopback time below 100 ms matches only when it is
  // padded with zeros.
  const std::string reply = R"(Reply from 127\.0\.0\.1:[0-9]+ OK\. Time=[0-9]{3,}ms FirstByte=[0-9]{3,}ms)";
  // The escaped case passes the length 8 for its bytes: 0x01, 0xFF, a quote, x, a backslash, a
  // tab, CR and LF. The pattern expects the first six in escaped form and the line end dropped.
  const std::vector<Case> cases = {
      {"greeter, first byte", "SSH-2.0-test\r\n", {"--first-byte"}, reply, 0},
      {"greeter, expected", "SSH-2.0-test\r\n", {"--expect", "SSH-2.0"}, reply, 0},
      {"greeter, not expected", "SSH-2.0-test\r\n", {"--expect", "220 "}, R"(Unexpected reply: "SSH-2\.0-test")", 1},
      {"escaped", std::string("\x01\xff\"x\\\t\r\n", 8), {"--expect", "y"},
       R"(Unexpected reply: "\\x01\\xFF\\"x\\\\\\t")", 1},
      {"never writes", "", {"-w", "800", "--first-byte"}, R"(Read timed out\.)", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPeer peer = c.bytes.empty() ? LoopbackPeer(PeerBehaviour::Silent) : LoopbackPeer(c.bytes);
    std::vector<std::string> arguments{"-c", "1"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    // The host and port go last, since what follows the port is not read as an option.
    arguments.insert(arguments.end(), {"127.0.0.1", Port(peer.Port())});
    const ProcessResult result = RunTool(arguments);
    const std::vector<std::string> lines = LinesBeforeSummary(result);
    ASSERT_EQ(lines.size(), 1u) << result.Describe();
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.linePattern))) << lines[0];
    EXPECT_EQ(result.exitCode, c.exitCode) << result.Describe();
  }
}

TEST(VantickFirstByte, ThePeerThatNeverWritesIsHeldToTheLimit) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  const ProcessResult result = RunTool({"-c", "1", "-w", "800", "--first-byte", "127.0.0.1", Port(peer.Port())});
  // The time covers the whole process, so the lower bound shows that the 800 ms limit was really
  // waited for.
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(result.ended - result.started);
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 6000ms);
}

TEST(VantickFirstByte, AMegabyteIsNotReadWhole) {
  LoopbackPeer peer(std::string(1 << 20, 'a'));
  const ProcessResult result =
      RunTool({"-c", "1", "--json", "--first-byte", "127.0.0.1", Port(peer.Port())});
  const std::vector<std::string> lines = result.Lines();
  ASSERT_EQ(lines.size(), 2u) << result.Describe();
  const auto probe = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(probe["outcome"], "reply");
  // The first line stops at its limit: the rest of the megabyte is never read.
  EXPECT_EQ(probe["first_line"].get<std::string>(), std::string(1024, 'a'));
}

TEST(VantickFirstByte, InvalidUtf8StaysValidJson) {
  // Thirteen bytes with three kinds of bad UTF-8: 0xFF and 0xFE, which never occur in it, 0xC3
  // without its continuation byte, and a three-byte sequence cut after two.
  LoopbackPeer peer(std::string("\xff\xfe ok \xc3\x28 \xe2\x82\r\n", 13));
  const ProcessResult result = RunTool({"-c", "1", "--json", "--first-byte", "127.0.0.1", Port(peer.Port())});
  const std::vector<std::string> lines = result.Lines();
  ASSERT_EQ(lines.size(), 2u) << result.Describe();
  const auto probe = nlohmann::json::parse(lines[0]);  // throws on invalid JSON
  // U+FFFD in UTF-8, the character expected in place of bad bytes.
  const std::string replacement = "\xef\xbf\xbd";
  const std::string text = probe["first_line"].get<std::string>();
  EXPECT_NE(text.find(replacement), std::string::npos) << text;
  EXPECT_NE(text.find(" ok "), std::string::npos) << text;
  EXPECT_GT(probe["first_byte_ms"].get<double>(), 0);
}

}  // namespace
