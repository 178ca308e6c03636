// The TLS phase of the options form against servers that this process did
// not start: `openssl s_server` listeners on 127.0.0.1 that the tls-peers
// fixture starts beside the test, with certificates it made (CTest passes
// their folder in VANTICK_TLS_PEERS). The Windows test programs run under
// Wine and cannot serve TLS themselves, so this is their TLS table; the same
// table runs on Linux against the same servers. The peers that speak no TLS
// are the loopback peers of every test.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "LoopbackPeers.h"
#include "TlsPeersFixture.h"
#include "ToolUnderTest.h"

namespace {

using namespace std::chrono_literals;
using namespace vantick::testing;

std::string Reply(const std::string& host) {
  return "Reply from " + host + R"(:[0-9]+ OK\. Time=[0-9.]+ms TLS=[0-9.]+ms)";
}

TEST(VantickTlsPeers, HandshakeOutcomes) {
  ASSERT_TRUE(Peers().problem.empty()) << Peers().problem;
  struct Case {
    const char* name;
    std::string peer;  // the fixture's leaf
    std::string host;
    std::vector<std::string> options;  // "{CA}" is the authority's file
    std::string linePattern;
    int exitCode;
  };
  const std::string expiry = R"( \(TLSv1\.[23], certificate expires [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z, )";
  const std::vector<Case> cases = {
      {"valid with --ca", "valid", "localhost", {"--ca", "{CA}"},
       Reply("localhost") + expiry + R"(1[89] days left\))", 0},
      {"valid with --ca, by address", "valid", "127.0.0.1", {"--ca", "{CA}"},
       Reply(R"(127\.0\.0\.1)") + expiry + R"(1[89] days left\))", 0},
      {"valid without --ca", "valid", "localhost", {},
       "TLS handshake failed: unable to get local issuer certificate", 1},
      {"expired", "expired", "localhost", {"--ca", "{CA}"}, "TLS handshake failed: certificate has expired", 1},
      {"expired, insecure", "expired", "localhost", {"--ca", "{CA}", "--tls-insecure"},
       Reply("localhost") + expiry + R"(-[12] days left, not verified: certificate has expired\))", 0},
      {"for another name", "other", "localhost", {"--ca", "{CA}"}, "TLS handshake failed: hostname mismatch", 1},
      {"another name chosen by --sni", "other", "localhost", {"--ca", "{CA}", "--sni", "other.test"},
       Reply("localhost") + expiry + R"(1[89] days left\))", 0},
      {"self-signed", "selfsigned", "localhost", {"--ca", "{CA}"}, "TLS handshake failed: self.signed certificate", 1},
      {"self-signed, insecure", "selfsigned", "localhost", {"--tls-insecure"},
       Reply("localhost") + expiry + R"(1[89] days left, not verified: self.signed certificate\))", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Peers().ports.count(c.peer), 1u) << c.peer;
    std::vector<std::string> arguments{"-c", "1", "-w", "5000", "--tls"};
    for (const std::string& option : c.options) arguments.push_back(option == "{CA}" ? Peers().caFile : option);
    arguments.insert(arguments.end(), {c.host, Peers().ports.at(c.peer)});
    const ProcessResult result = RunTool(arguments);
    const std::vector<std::string> lines = LinesBeforeSummary(result);
    ASSERT_EQ(lines.size(), 1u) << result.Describe();
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.linePattern))) << lines[0];
    EXPECT_EQ(result.exitCode, c.exitCode) << result.Describe();
  }
}

TEST(VantickTlsPeers, JsonHasTheSession) {
  ASSERT_TRUE(Peers().problem.empty()) << Peers().problem;
  const ProcessResult result = RunTool(
      {"-c", "2", "-i", "0.2", "--json", "--tls", "--ca", Peers().caFile, "localhost", Peers().ports.at("valid")});
  const std::vector<std::string> lines = result.Lines();
  ASSERT_EQ(lines.size(), 3u) << result.Describe();
  const auto probe = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(probe["outcome"], "reply") << probe;
  EXPECT_GT(probe["tls_ms"].get<double>(), 0);
  EXPECT_TRUE(probe["tls_version"] == "TLSv1.3" || probe["tls_version"] == "TLSv1.2") << probe;
  EXPECT_FALSE(probe["cipher"].get<std::string>().empty());
  EXPECT_EQ(probe["cert_subject"], "CN=localhost");
  EXPECT_EQ(probe["cert_issuer"], "CN=Vantick Test CA");
  const auto daysLeft = probe["cert_days_left"].get<int>();
  EXPECT_TRUE(daysLeft == 18 || daysLeft == 19) << daysLeft;
  EXPECT_TRUE(probe["verify_error"].is_null()) << probe;
  EXPECT_EQ(nlohmann::json::parse(lines[1])["outcome"], "reply");
  const auto summary = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(summary["replies"], 2);
  EXPECT_GT(summary["tls_ms"]["max"].get<double>(), 0);
  EXPECT_EQ(summary["cert_not_after"], probe["cert_not_after"]);
}

// The first bytes read through TLS: the greeter's line, expected or not.
TEST(VantickTlsPeers, FirstLineThroughTls) {
  ASSERT_TRUE(Peers().problem.empty()) << Peers().problem;
  struct Case {
    const char* name;
    std::string expect;
    std::string linePattern;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {"expected", "220 ", Reply("localhost") + R"( FirstByte=[0-9.]+ms.*)", 0},
      {"not expected", "SSH-2.0", R"(Unexpected reply: "220 greeter\.tst")", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = RunTool({"-c", "1", "-w", "5000", "--tls", "--ca", Peers().caFile, "--expect", c.expect,
                                          "localhost", Peers().ports.at("greeter")});
    const std::vector<std::string> lines = LinesBeforeSummary(result);
    ASSERT_EQ(lines.size(), 1u) << result.Describe();
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.linePattern))) << lines[0];
    EXPECT_EQ(result.exitCode, c.exitCode) << result.Describe();
  }
  const ProcessResult json = RunTool({"-c", "1", "--json", "--tls", "--ca", Peers().caFile, "--first-byte", "localhost",
                                      Peers().ports.at("greeter")});
  ASSERT_GE(json.Lines().size(), 1u) << json.Describe();
  const auto probe = nlohmann::json::parse(json.Lines()[0]);
  EXPECT_EQ(probe["first_line"], "220 greeter.tst") << probe;
  EXPECT_GT(probe["first_byte_ms"].get<double>(), 0);
  EXPECT_GT(probe["tls_ms"].get<double>(), 0);
}

// Peers that speak no TLS: the handshake fails (within its limit, or the
// line would say that it timed out) or runs out of time, and the probe ends
// within the limit either way.
TEST(VantickTlsPeers, PeersThatDoNotSpeakTls) {
  struct Case {
    const char* name;
    PeerBehaviour behaviour;
    std::string timeout;
    std::string linePattern;
    std::chrono::milliseconds atLeast;
  };
  const std::vector<Case> cases = {
      {"plain text", PeerBehaviour::Greeting, "1500", "TLS handshake failed: [a-z].*", 0ms},
      {"never answers the ClientHello", PeerBehaviour::Silent, "1000", R"(TLS handshake timed out\.)", 900ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPeer peer(c.behaviour, 64);
    const ProcessResult result =
        RunTool({"-c", "1", "-w", c.timeout, "--tls", "127.0.0.1", std::to_string(peer.Port())});
    const std::vector<std::string> lines = LinesBeforeSummary(result);
    ASSERT_EQ(lines.size(), 1u) << result.Describe();
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.linePattern))) << lines[0];
    EXPECT_EQ(result.exitCode, 1) << result.Describe();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(result.ended - result.started);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, 8000ms);
  }
}

// Several TLS targets run on the engine's reactor, whose handshake goes in
// steps: each target replies, on OpenSSL and on Schannel alike.
TEST(VantickTlsPeers, SeveralTargetsWhereTheHandshakeGoesInSteps) {
  ASSERT_TRUE(Peers().problem.empty()) << Peers().problem;
  // The valid leaf names both.
  const std::vector<std::string> targets = {"localhost:" + Peers().ports.at("valid"),
                                            "127.0.0.1:" + Peers().ports.at("valid")};
  const ProcessResult result =
      RunTool({"-c", "2", "-i", "0.2", "--tls", "--ca", Peers().caFile, targets[0], targets[1]});
  EXPECT_EQ(result.exitCode, 0) << result.Describe();
  for (const std::string& target : targets) {
    const std::regex reply(R"(Reply from [a-z0-9.]+:[0-9]+ OK\. Time=[0-9.]+ms TLS=[0-9.]+ms.*)");
    int replies = 0;
    for (std::string line : result.Lines()) {
      if (line.ends_with('\r')) line.pop_back();
      if (line.starts_with(target + " ") && std::regex_match(line.substr(target.size() + 1), reply)) ++replies;
    }
    EXPECT_EQ(replies, 2) << target << "\n" << result.Describe();
  }
}

}  // namespace
