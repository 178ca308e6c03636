// The TLS handshake and first-byte phases of the options form, run as a user
// would run the tool, against TLS servers and plain peers on 127.0.0.1 that
// the tests start, with certificates the tests make.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "TlsPeers.h"
#include "ToolUnderTest.h"

namespace {

using namespace std::chrono_literals;
using namespace vantick::testing;

// Each test makes the certificates it needs, starts a peer, runs the tool to its end and then
// checks the captured lines, JSON objects or exit code. The authority and its file on disk come
// from one shared World(), built on first use, so a leaf signed in one test verifies against the
// same --ca file as in the next. Outcomes that differ in certificate, options or expected text are
// rows of a table with one loop over them. Patterns leave open what changes between runs, such as
// ports, the negotiated TLS version and the days left.
const std::string kLeafDays = "1[89]";  // a leaf valid for 19 more days and some hours

// The certificates of every test: a private authority, and leaves it signs.
class TlsWorld {
 public:
  // The authority outlives its leaves, 60 days against 19, so the expiry that the tests read is
  // the leaf's. Validity starts a day in the past, which keeps the certificate valid from the
  // moment it is made.
  TlsWorld()
      : authority(MakeCertificate({"Vantick Test CA", {}, -1, 60, true})),
        caFile(folder.Write("ca.pem", authority.certificate)) {}

  PemPair Leaf(const std::string& name, long notBeforeDays, long notAfterDays) const {
    return MakeCertificate({name, {"DNS:" + name, "IP:127.0.0.1"}, notBeforeDays, notAfterDays, false}, authority);
  }

  // Members are initialized in the order they are declared, and caFile's initializer writes the
  // authority's certificate into the folder. Both must stay above caFile.
  ScratchFolder folder;
  PemPair authority;
  std::string caFile;
};

// A function-local static is built at the first call and lives until the program exits, so the
// path in caFile can be given to a tool run in whichever test asks.
TlsWorld& World() {
  static TlsWorld world;
  return world;
}

std::string Port(std::uint16_t port) { return std::to_string(port); }

// One probe with --tls: what its line must match and the exit code.
struct TlsCase {
  const char* name;
  // The leaf's name and validity; an empty name is a self-signed leaf for
  // localhost that the authority did not sign.
  std::string leafName;
  // Both limits count days from now, negative for the past: -30 and -1 make a leaf that ended
  // yesterday, -1 and 19 one that is valid today.
  long notBeforeDays;
  long notAfterDays;
  std::vector<std::string> options;  // "{CA}" is the authority's file
  // Compared with regex_match, so the pattern has to cover the whole line and literal parentheses
  // and dots need escaping.
  std::string linePattern;
  int exitCode;
};

TEST(VantickTls, HandshakeOutcomes) {
  // The start that the reply lines share. A case appends what follows, up to the closing
  // parenthesis.
  const std::string reply = R"(Reply from localhost:[0-9]+ OK\. Time=[0-9]{3,}ms TLS=[0-9]{3,}ms)";
  // The same leaf passes or fails by the options alone: without --ca its issuer is unknown, and
  // with --tls-insecure the failed check moves into the reply line and the exit code becomes 0.
  // The dot in self.signed takes a hyphen or a space, as OpenSSL releases spell it differently.
  // For a leaf that ended a little over a day ago, -1 is the truncated count and -2 the one
  // rounded down, so both match.
  const std::vector<TlsCase> cases = {
      {"valid with --ca", "localhost", -1, 19, {"--ca", "{CA}"},
       reply + R"( \(TLSv1\.[23], certificate expires [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z, )" + kLeafDays +
           R"( days left\))",
       0},
      {"expired", "localhost", -30, -1, {"--ca", "{CA}"}, "TLS handshake failed: certificate has expired", 1},
      {"for another name", "other.test", -1, 19, {"--ca", "{CA}"}, "TLS handshake failed: hostname mismatch", 1},
      {"another name chosen by --sni", "other.test", -1, 19, {"--ca", "{CA}", "--sni", "other.test"},
       reply + ".*days left\\)", 0},
      {"unknown authority", "localhost", -1, 19, {},
       "TLS handshake failed: unable to get local issuer certificate", 1},
      {"self-signed", "", -1, 19, {"--ca", "{CA}"}, "TLS handshake failed: self.signed certificate", 1},
      {"self-signed, insecure", "", -1, 19, {"--tls-insecure"},
       reply + ".*days left, not verified: self.signed certificate\\)", 0},
      {"expired, insecure", "localhost", -30, -1, {"--tls-insecure", "--ca", "{CA}"},
       reply + R"(.*, -[12] days left, not verified: certificate has expired\))", 0},
  };
  for (const TlsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without an authority as second argument MakeCertificate signs the leaf with its own key,
    // which gives the self-signed cases.
    const PemPair leaf = c.leafName.empty()
                             ? MakeCertificate({"localhost", {"DNS:localhost"}, c.notBeforeDays, c.notAfterDays, false})
                             : World().Leaf(c.leafName, c.notBeforeDays, c.notAfterDays);
    TlsPeer peer(leaf);
    std::vector<std::string> arguments{"-c", "1", "--tls"};
    // The table holds a placeholder instead of the path: the options --ca and {CA} become --ca and
    // the file that World() wrote.
    for (const std::string& option : c.options) arguments.push_back(option == "{CA}" ? World().caFile : option);
    arguments.insert(arguments.end(), {"localhost", Port(peer.Port())});
    const ProcessResult result = RunTool(arguments);
    const std::vector<std::string> lines = LinesBeforeSummary(result);
    // An assertion, because lines[0] below would be out of range on an empty result. It ends the
    // whole test, so later cases do not run.
    ASSERT_EQ(lines.size(), 1u) << result.Describe();
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.linePattern))) << lines[0];
    EXPECT_EQ(result.exitCode, c.exitCode) << result.Describe();
  }
}

TEST(VantickTls, JsonHasTheSessionAndTheSummaryThePhase) {
  TlsPeer peer(World().Leaf("localhost", -1, 19));
  const ProcessResult result =
      RunTool({"-c", "2", "-i", "0.2", "--json", "--tls", "--ca", World().caFile, "localhost", Port(peer.Port())});
  const std::vector<std::string> lines = result.Lines();
  // Two probes and the summary, one JSON object a line.
  ASSERT_EQ(lines.size(), 3u) << result.Describe();
  const auto probe = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(probe["outcome"], "reply");
  EXPECT_GT(probe["tls_ms"].get<double>(), 0);
  EXPECT_TRUE(probe["tls_version"] == "TLSv1.3" || probe["tls_version"] == "TLSv1.2") << probe;
  EXPECT_FALSE(probe["cipher"].get<std::string>().empty());
  EXPECT_EQ(probe["cert_subject"], "CN=localhost");
  EXPECT_EQ(probe["cert_issuer"], "CN=Vantick Test CA");
  EXPECT_TRUE(std::regex_match(probe["cert_not_after"].get<std::string>(),
                               std::regex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z)")));
  const auto daysLeft = probe["cert_days_left"].get<int>();
  EXPECT_TRUE(daysLeft == 18 || daysLeft == 19) << daysLeft;
  // On success the key is present with a null value. It has to be there, since operator[] on a
  // const JSON object may not be used with a missing key.
  EXPECT_TRUE(probe["verify_error"].is_null());
  const auto summary = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(summary["replies"], 2);
  for (const char* figure : {"min", "avg", "max", "p50", "p90", "p99"}) {
    EXPECT_GT(summary["tls_ms"][figure].get<double>(), 0) << figure;
  }
  EXPECT_EQ(summary["cert_not_after"], probe["cert_not_after"]);
}

TEST(VantickTls, AFailedVerificationIsItsOwnOutcomeInJson) {
  TlsPeer peer(World().Leaf("other.test", -1, 19));
  const ProcessResult result =
      RunTool({"-c", "1", "--json", "--tls", "--ca", World().caFile, "localhost", Port(peer.Port())});
  const std::vector<std::string> lines = result.Lines();
  ASSERT_EQ(lines.size(), 2u) << result.Describe();
  const auto probe = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(probe["outcome"], "tls_failure");
  EXPECT_EQ(probe["verify_error"], "hostname mismatch");
  EXPECT_EQ(probe["message"], "TLS handshake failed: hostname mismatch");
  // After a failed handshake the time is left out altogether, not written as null. This asks with
  // contains because the const object must not be indexed by an absent key.
  EXPECT_FALSE(probe.contains("tls_ms"));
}

// Peers that do not speak TLS: the handshake fails or runs out of time, and
// the probe ends within its limit either way.
TEST(VantickTls, PeersThatDoNotSpeakTls) {
  struct Case {
    const char* name;
    // What the peer sends to a client; the silent case leaves it empty.
    std::string bytes;
    std::string timeout;
    std::string linePattern;
    std::chrono::milliseconds atLeast;
    // For plain text the bound lies under the limit, 1500 ms against 2000 ms, which shows that the
    // tool gave up on the bytes it read and did not wait for the timeout.
    std::chrono::milliseconds below;
  };
  const std::vector<Case> cases = {
      {"plain text", "SSH-2.0-test\r\n", "2000", "TLS handshake failed: [a-z].*", 0ms, 1500ms},
      {"never answers the ClientHello", "", "1000", R"(TLS handshake timed out\.)", 900ms, 6000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BytesPeer peer(c.bytes);
    const ProcessResult result = RunTool({"-c", "1", "-w", c.timeout, "--tls", "127.0.0.1", Port(peer.Port())});
    const std::vector<std::string> lines = LinesBeforeSummary(result);
    ASSERT_EQ(lines.size(), 1u) << result.Describe();
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.linePattern))) << lines[0];
    EXPECT_EQ(result.exitCode, 1);
    // The time spans the whole process, start-up included. The silent peer's limit of 1000 ms is
    // therefore checked loosely, from 900 ms up to 6000 ms.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(result.ended - result.started);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
  }
}

// --first-byte through TLS (the plain peers: cli/VantickFirstByteEndToEndTest.cpp).
TEST(VantickFirstByte, ThroughTls) {
  // The greeting goes out through the TLS session. Its line ending is not part of the first_line
  // expected below.
  TlsPeer peer(World().Leaf("localhost", -1, 19), {}, "220 smtp.test ESMTP\r\n");
  // No --first-byte is given: --expect alone is enough to have the first bytes read and timed.
  const ProcessResult result =
      RunTool({"-c", "1", "--json", "--tls", "--ca", World().caFile, "--expect", "220", "localhost",
               Port(peer.Port())});
  const std::vector<std::string> lines = result.Lines();
  ASSERT_EQ(lines.size(), 2u) << result.Describe();
  const auto probe = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(probe["outcome"], "reply");
  EXPECT_EQ(probe["first_line"], "220 smtp.test ESMTP");
  EXPECT_GT(probe["tls_ms"].get<double>(), 0);
  EXPECT_GT(probe["first_byte_ms"].get<double>(), 0);
  const auto summary = nlohmann::json::parse(lines[1]);
  EXPECT_GT(summary["first_byte_ms"]["max"].get<double>(), 0);
}

TEST(VantickTlsOptions, UsageErrors) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  // The last row has two HOST:PORT targets, so the rule is checked for that form of the command
  // line too.
  const std::vector<Case> cases = {
      {{"--sni", "a.test", "localhost", "443"}, "vantick: --sni, --ca and --tls-insecure need --tls"},
      {{"--tls-insecure", "localhost", "443"}, "vantick: --sni, --ca and --tls-insecure need --tls"},
      {{"--ca", "ca.pem", "localhost", "443"}, "vantick: --sni, --ca and --tls-insecure need --tls"},
      {{"--sni", "a.test", "a.test:443", "b.test:443"}, "vantick: --sni, --ca and --tls-insecure need --tls"},
  };
  for (const Case& c : cases) {
    const ProcessResult result = RunTool(c.arguments);
    // Exit code 2 marks a usage error, apart from the 1 of a failed probe.
    EXPECT_EQ(result.exitCode, 2) << result.Describe();
    // Compares the first line of the error output alone; without a line break, find gives npos and
    // substr keeps the whole text.
    EXPECT_EQ(result.errorOutput.substr(0, result.errorOutput.find('\n')), c.error);
  }
}

// Several targets in one run, each with its own phases: every probe line
// starts with its target, and each target's summary has its own phase
// lines.
struct TargetsCase {
  const char* name;
  std::vector<std::string> options;
  // Per target: the pattern of its probe lines (after "TARGET ").
  std::vector<std::string> linePatterns;
  // Per target: whether its summary has a phase line of that name.
  std::vector<bool> phaseSummary;
  // The words that open the phase's line in a target's summary, such as "first byte".
  std::string phase;
  int exitCode;
};

TEST(VantickPhasesSeveralTargets, EachTargetHasItsOwnPhases) {
  TlsPeer valid(World().Leaf("localhost", -1, 19));
  TlsPeer expired(World().Leaf("localhost", -30, -1));
  // Used in all three runs: as a peer that fails the TLS handshake, as a greeter, and as the
  // greeter whose line meets --expect.
  BytesPeer plain("SSH-2.0-test\r\n");
  BytesPeer smtp("220 smtp.test ESMTP\r\n");
  const std::string tlsReply = R"(Reply from localhost:[0-9]+ OK\. Time=[0-9]{3,}ms TLS=[0-9]{3,}ms.*)";
  const std::string greeted = R"(Reply from 127\.0\.0\.1:[0-9]+ OK\. Time=[0-9]{3,}ms FirstByte=[0-9]{3,}ms)";
  const std::vector<std::string> tlsTargets = {"localhost:" + Port(valid.Port()), "localhost:" + Port(expired.Port()),
                                               "localhost:" + Port(plain.Port())};
  const std::vector<std::string> greeters = {"127.0.0.1:" + Port(plain.Port()), "127.0.0.1:" + Port(smtp.Port())};
  struct Run {
    TargetsCase c;
    std::vector<std::string> targets;
  };
  // One failing target is enough for exit code 1, even when another one replied. In the last run
  // the mail greeter's line was read but did not match, and its summary is expected to have no
  // first byte line.
  const std::vector<Run> runs = {
      {{"TLS: valid, expired, plain",
        {"--tls", "--ca", World().caFile},
        {tlsReply, "TLS handshake failed: certificate has expired", "TLS handshake failed: [a-z].*"},
        {true, false, false},
        "tls",
        1},
       tlsTargets},
      {{"first byte of two greeters",
        {"--first-byte"},
        {greeted, greeted},
        {true, true},
        "first byte",
        0},
       greeters},
      {{"expect met by one greeter",
        {"--expect", "SSH-2.0"},
        {greeted, R"(Unexpected reply: "220 smtp\.test ESMTP")"},
        {true, false},
        "first byte",
        1},
       greeters},
  };
  for (const Run& run : runs) {
    const TargetsCase& c = run.c;
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments{"-c", "2", "-i", "0.2"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.insert(arguments.end(), run.targets.begin(), run.targets.end());
    const ProcessResult result = RunTool(arguments);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.Describe();
    const std::vector<std::string> lines = result.Lines();
    // The index t ties a target to its pattern and its phase flag, so the three lists of a run
    // need the same length and order.
    for (std::size_t t = 0; t < run.targets.size(); ++t) {
      SCOPED_TRACE(run.targets[t]);
      // The trailing space keeps a port from matching a longer one: "localhost:80 " is not the
      // start of "localhost:8080 ".
      const std::string prefix = run.targets[t] + " ";
      int probes = 0;
      bool phaseLine = false;
      for (const std::string& line : lines) {
        if (!line.starts_with(prefix)) continue;
        const std::string rest = line.substr(prefix.size());
        if (rest.starts_with(c.phase + " min/avg/max/mdev = ")) phaseLine = true;
        // Probe lines are recognized by these beginnings. A probe line worded otherwise is not
        // counted, and the check for two probes after the loop then fails.
        if (rest.starts_with("Reply from ") || rest.starts_with("TLS handshake") || rest.starts_with("Unexpected")) {
          ++probes;
          EXPECT_TRUE(std::regex_match(rest, std::regex(c.linePatterns[t]))) << rest;
        }
      }
      EXPECT_EQ(probes, 2) << result.Describe();
      EXPECT_EQ(phaseLine, c.phaseSummary[t]) << result.Describe();
    }
  }
}

// With -A each address of a name is a target of its own, with its own
// handshake: the IPv4 loopback's replies through TLS, whatever ::1 does.
TEST(VantickPhasesSeveralTargets, EveryAddressOfANameWithTls) {
  TlsPeer valid(World().Leaf("localhost", -1, 19));
  const ProcessResult result = RunTool(
      {"-c", "1", "--json", "-A", "--tls", "--ca", World().caFile, "localhost", Port(valid.Port())});
  bool sawIPv4 = false;
  for (const std::string& line : result.Lines()) {
    const auto object = nlohmann::json::parse(line);
    // The type is tested first, so the address is read from probe objects alone; the const object
    // may not be indexed by a key it lacks.
    if (object["type"] != "probe" || object["address"] != "127.0.0.1") continue;
    sawIPv4 = true;
    EXPECT_EQ(object["outcome"], "reply") << line;
    EXPECT_GT(object["tls_ms"].get<double>(), 0) << line;
    EXPECT_EQ(object["cert_subject"], "CN=localhost") << line;
  }
  EXPECT_TRUE(sawIPv4) << result.Describe();
}

}  // namespace
