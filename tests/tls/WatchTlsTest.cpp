// The continuous prober's phases, through real TLS servers and plain peers
// on 127.0.0.1 that the test starts, with certificates the test makes: a
// group's TLS handshake and first line counted as their own outcomes,
// timed in a histogram per phase, and the certificate's expiry kept; then
// the whole of it through RunServe with a targets file and --ca, its scrape
// linted by promtool.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ContinuousProber.h"
#include "LibraryUse.h"
#include "LoopbackPeers.h"
#include "ProcessRunner.h"
#include "ServeTestSupport.h"
#include "TlsPeers.h"

namespace {

using namespace vantick::serve;
using namespace vantick::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vantick::engine::PhaseSettings;
using Samples = std::map<std::string, double>;

// Checks what the continuous prober exports for targets that ask for a TLS handshake, a first
// line, both or neither. The tests start peers, hand watched targets to a Fixture or a targets
// file to RunServe, and poll the metrics text until enough probes are counted. That text is parsed
// into a map keyed by the series' full name with its labels, and small helpers build the same
// keys, so the order of labels matters. A missing series reads as -1, which tells a phase or
// outcome that a target does not have from one that stands at 0.
WatchedTarget Watched(const std::string& text, std::vector<TargetLabel> labels, PhaseSettings phases,
                      std::optional<std::string> sni = std::nullopt) {
  const Parsed<ProbeTarget> target = ParseTarget(text);
  EXPECT_TRUE(std::holds_alternative<ProbeTarget>(target)) << text;
  WatchedTarget watched{text, std::get<ProbeTarget>(target), std::move(labels)};
  watched.phases = std::move(phases);
  watched.sni = std::move(sni);
  return watched;
}

// A series' name with its labels: `labels` as the series carries them
// ("target=\"...\",team=\"a\""), then `more`.
std::string Series(const std::string& name, const std::string& labels, const std::string& more = {}) {
  // Name vantick_probes_total, labels target="a:1" and more outcome="reply" give
  // vantick_probes_total{target="a:1",outcome="reply"}. With more empty no comma is added, as the
  // key must equal the exported text exactly.
  return name + "{" + labels + (more.empty() ? "" : "," + more) + "}";
}

// The counts and timestamps looked up here are not negative, so -1 can stand for absence. A wait
// for "at least 3" also stays false while the series does not exist yet.
double Value(const Samples& samples, const std::string& series) {
  const auto found = samples.find(series);
  return found == samples.end() ? -1 : found->second;
}

double Count(const Samples& samples, const std::string& labels, const std::string& outcome) {
  return Value(samples, Series("vantick_probes_total", labels, "outcome=\"" + outcome + "\""));
}

// Reads the histogram's _count series, that is, how many probes had this phase timed, not how long
// it took.
double PhaseCount(const Samples& samples, const std::string& labels, const std::string& phase) {
  return Value(samples, Series("vantick_phase_duration_seconds_count", labels, "phase=\"" + phase + "\""));
}

// The private authority expires before its leaves, so that the verified
// chain's expiry (the authority's) differs from the sent chain's (the leaf's).
struct Certificates {
  // Needs folder and authority to be ready when caFile is initialized, which their order of
  // declaration below provides.
  Certificates()
      : authority(MakeCertificate({"Watch Test CA", {}, -1, 10, true})),
        caFile(folder.Write("ca.pem", authority.certificate)) {}
  // The subject is localhost for each leaf; the tests vary the alternative names, which decide
  // whether a host name or an address passes the check.
  PemPair Leaf(std::vector<std::string> altNames, long notBeforeDays, long notAfterDays) const {
    return MakeCertificate({"localhost", std::move(altNames), notBeforeDays, notAfterDays, false}, authority);
  }
  ScratchFolder folder;
  PemPair authority;
  std::string caFile;
};

struct Fixture {
  // The prober runs before the ContinuousProber is built on it. At an interval of 100 ms the three
  // probes that a test waits for take a fraction of a second, far below the limit in WaitFor.
  explicit Fixture(const std::string& caFile)
      : prober(allowed, 16, 1000ms, {}, vantick::engine::TlsSettings{"", caFile, TIdTLSVerify::Required}) {
    prober.Start();
    ContinuousProber::Settings pace;
    pace.interval = 100ms;
    pace.timeout = 1000ms;
    pace.buckets = std::make_shared<const DurationBuckets>(DurationBuckets::Default());
    watch.emplace(prober, pace);
  }
  // The watch goes first because it was built on the prober. Left to the members' own destruction,
  // it would end only after this body had already stopped the prober.
  ~Fixture() {
    watch.reset();
    prober.Stop();
  }
  // Renders a fresh snapshot at each call. It also works after watch->Stop(), but not once the
  // watch has been reset.
  std::string Text() const { return vantick::testing::WatchExposition(watch->Snapshot()); }
  // Polls every 20 ms for up to 20 s and returns false on timeout without failing the test itself;
  // the callers assert on the result and print the last text.
  bool WaitFor(const std::function<bool(const Samples&)>& ready) const {
    const Clock::time_point end = Clock::now() + 20s;
    while (Clock::now() < end) {
      if (ready(ParseExposition(Text()))) return true;
      std::this_thread::sleep_for(20ms);
    }
    // One more look after the deadline, for a state that was reached during the last sleep.
    return ready(ParseExposition(Text()));
  }

  // The order of these members matters: allowed is passed to prober's constructor, and destruction
  // runs backwards, so stack is the last to go.
  SharedStackUse stack;
  AllowList allowed;
  TargetProber prober;
  // Optional so that it can be created after prober.Start() and destroyed before prober.Stop().
  std::optional<ContinuousProber> watch;
};

TEST(WatchedPhases, EachGroupCountsItsPhasesOutcomesAndTimesThem) {
  Certificates certificates;
  const PemPair valid = certificates.Leaf({"DNS:localhost", "IP:127.0.0.1"}, -1, 19);
  const PemPair expired = certificates.Leaf({"DNS:localhost", "IP:127.0.0.1"}, -30, -1);
  TlsPeer validPeer(valid);
  TlsPeer expiredPeer(expired);
  TlsPeer mailPeer(valid, {}, "220 smtp.test ESMTP\r\n");
  BytesPeer greeter("SSH-2.0-test\r\n");
  const std::string validTarget = "localhost:" + std::to_string(validPeer.Port());
  const std::string expiredTarget = "localhost:" + std::to_string(expiredPeer.Port());
  const std::string mailTarget = "localhost:" + std::to_string(mailPeer.Port());
  const std::string greeterTarget = "127.0.0.1:" + std::to_string(greeter.Port());

  Fixture fixture(certificates.caFile);
  // The phase settings are, in order, the TLS handshake, the first line, and the text expected in
  // it. The last three targets share one greeter and the same target text, so the case label alone
  // keeps their series apart.
  fixture.watch->SetTargets({
      Watched(validTarget, {}, {true, false, std::nullopt}),
      Watched(expiredTarget, {}, {true, false, std::nullopt}),
      Watched(mailTarget, {}, {true, true, "220 "}),
      Watched(greeterTarget, {{"case", "matched"}}, {false, true, "SSH-2.0"}),
      Watched(greeterTarget, {{"case", "not_matched"}}, {false, true, "220"}),
      Watched(greeterTarget, {{"case", "plain"}}, {}),
  });
  const std::string validLabels = "target=\"" + validTarget + "\"";
  const std::string expiredLabels = "target=\"" + expiredTarget + "\"";
  const std::string mailLabels = "target=\"" + mailTarget + "\"";
  const std::string matchedLabels = "target=\"" + greeterTarget + "\",case=\"matched\"";
  const std::string notMatchedLabels = "target=\"" + greeterTarget + "\",case=\"not_matched\"";
  const std::string plainLabels = "target=\"" + greeterTarget + "\",case=\"plain\"";
  // Waits for the outcome each target should end in, failures included. A target with the wrong
  // outcome leaves the wait to run out, and the text printed then shows what was counted instead.
  ASSERT_TRUE(fixture.WaitFor([&](const Samples& samples) {
    return Count(samples, validLabels, "reply") >= 3 && Count(samples, expiredLabels, "tls_failure") >= 3 &&
           Count(samples, mailLabels, "reply") >= 3 && Count(samples, matchedLabels, "reply") >= 3 &&
           Count(samples, notMatchedLabels, "unexpected_reply") >= 3 && Count(samples, plainLabels, "reply") >= 3;
  })) << fixture.Text();
  // The checks below compare counters with each other for equality, so probing ends first and a
  // single text is read afterwards.
  fixture.watch->Stop();
  const std::string text = fixture.Text();
  const Samples samples = ParseExposition(text);

  // A handshake for every reply, and the certificate's dates as OpenSSL
  // reads them from the test's own certificates.
  const double validReplies = Count(samples, validLabels, "reply");
  EXPECT_EQ(PhaseCount(samples, validLabels, "tls"), validReplies) << text;
  EXPECT_EQ(Count(samples, validLabels, "tls_failure"), 0) << text;
  EXPECT_EQ(Value(samples, Series("vantick_probe_success", validLabels)), 1) << text;
  // The peer sends just its leaf, so the earliest expiry is 19 days away although the authority
  // ends after 10. The verified chain includes the authority, and the next check therefore expects
  // its date.
  EXPECT_EQ(Value(samples, Series("vantick_ssl_earliest_cert_expiry_timestamp_seconds", validLabels)),
            static_cast<double>(NotAfterOf(valid.certificate)));
  EXPECT_EQ(Value(samples, Series("vantick_ssl_last_chain_expiry_timestamp_seconds", validLabels)),
            static_cast<double>(NotAfterOf(certificates.authority.certificate)));
  const double tls13 = Value(samples, Series("vantick_tls_version_info", validLabels, "version=\"TLS 1.3\""));
  const double tls12 = Value(samples, Series("vantick_tls_version_info", validLabels, "version=\"TLS 1.2\""));
  // Exactly one version may be exported: its series is 1 and the other is absent.
  EXPECT_TRUE((tls13 == 1 && tls12 == -1) || (tls12 == 1 && tls13 == -1)) << text;
  EXPECT_EQ(Count(samples, validLabels, "unexpected_reply"), -1) << "no text expected, no such outcome: " << text;

  // An expired certificate: its own outcome, no handshake timed, and its
  // date exported all the same.
  EXPECT_EQ(Count(samples, expiredLabels, "reply"), 0) << text;
  EXPECT_EQ(Count(samples, expiredLabels, "error"), 0) << text;
  // The count is 0 and not -1: the series exists because the target asks for TLS, but no handshake
  // was completed.
  EXPECT_EQ(PhaseCount(samples, expiredLabels, "tls"), 0) << text;
  EXPECT_EQ(Value(samples, Series("vantick_probe_success", expiredLabels)), 0) << text;
  EXPECT_EQ(Value(samples, Series("vantick_ssl_earliest_cert_expiry_timestamp_seconds", expiredLabels)),
            static_cast<double>(NotAfterOf(expired.certificate)));
  // Searches for the start of the series up to its labels, which finds it whatever version it
  // names.
  EXPECT_EQ(text.find("vantick_tls_version_info{" + expiredLabels), std::string::npos) << text;

  // TLS, then the greeting through it: both phases for every reply.
  const double mailReplies = Count(samples, mailLabels, "reply");
  EXPECT_EQ(PhaseCount(samples, mailLabels, "tls"), mailReplies) << text;
  EXPECT_EQ(PhaseCount(samples, mailLabels, "first_byte"), mailReplies) << text;
  EXPECT_EQ(Count(samples, mailLabels, "unexpected_reply"), 0) << text;

  // A plain greeter: the first line decides, and its first bytes are timed
  // whether it matched or not.
  EXPECT_EQ(PhaseCount(samples, matchedLabels, "first_byte"), Count(samples, matchedLabels, "reply")) << text;
  EXPECT_EQ(Count(samples, matchedLabels, "unexpected_reply"), 0) << text;
  EXPECT_EQ(Count(samples, notMatchedLabels, "reply"), 0) << text;
  EXPECT_EQ(Count(samples, notMatchedLabels, "error"), 0) << text;
  // A line that does not match still counts as timed, so the histogram follows the unexpected
  // replies here.
  EXPECT_EQ(PhaseCount(samples, notMatchedLabels, "first_byte"), Count(samples, notMatchedLabels, "unexpected_reply"))
      << text;
  EXPECT_EQ(Value(samples, Series("vantick_probe_success", notMatchedLabels)), 0) << text;
  // Neither group asks for TLS, so its series have to be absent, not zero.
  for (const std::string& labels : {matchedLabels, notMatchedLabels}) {
    EXPECT_EQ(PhaseCount(samples, labels, "tls"), -1) << text;
    EXPECT_EQ(Count(samples, labels, "tls_failure"), -1) << text;
    EXPECT_EQ(text.find("vantick_ssl_earliest_cert_expiry_timestamp_seconds{" + labels), std::string::npos) << text;
  }

  // Without options: none of the phases' series or outcomes.
  EXPECT_EQ(text.find(plainLabels + ",phase="), std::string::npos) << text;
  EXPECT_EQ(Count(samples, plainLabels, "tls_failure"), -1) << text;
  EXPECT_EQ(Count(samples, plainLabels, "unexpected_reply"), -1) << text;
}

// One of a name's addresses, probed as a target of its own: the handshake
// still sends and checks the name (the leaf has no IP entry), or the
// group's sni.
TEST(WatchedPhases, AnAddressOfANameChecksTheNameOrTheGroupsSni) {
  Certificates certificates;
  const PemPair leaf = certificates.Leaf({"DNS:localhost"}, -1, 19);
  TlsPeer peer(leaf);
  const std::string target = "localhost:" + std::to_string(peer.Port());
  WatchedTarget byName = Watched(target, {{"case", "name"}}, {true, false, std::nullopt});
  // The leaf does not name other.test, so this group has to fail if its sni is really what gets
  // checked.
  WatchedTarget bySni = Watched(target, {{"case", "sni"}}, {true, false, std::nullopt}, "other.test");
  for (WatchedTarget* watched : {&byName, &bySni}) {
    // The test sets the address itself instead of having the name resolved. It then appears as a
    // label between target and the group's own labels.
    watched->addresses = AddressesProbed::All;
    watched->address = "127.0.0.1";
  }
  Fixture fixture(certificates.caFile);
  fixture.watch->SetTargets({byName, bySni});
  const std::string nameLabels = "target=\"" + target + "\",address=\"127.0.0.1\",case=\"name\"";
  const std::string sniLabels = "target=\"" + target + "\",address=\"127.0.0.1\",case=\"sni\"";
  ASSERT_TRUE(fixture.WaitFor([&](const Samples& samples) {
    return Count(samples, nameLabels, "reply") >= 2 && Count(samples, sniLabels, "tls_failure") >= 2;
  })) << fixture.Text();
  fixture.watch->Stop();
  const std::string text = fixture.Text();
  const Samples samples = ParseExposition(text);
  EXPECT_EQ(Count(samples, nameLabels, "tls_failure"), 0) << text;
  EXPECT_EQ(PhaseCount(samples, nameLabels, "tls"), Count(samples, nameLabels, "reply")) << text;
  EXPECT_EQ(Count(samples, sniLabels, "reply"), 0) << text;
  // The certificate came, its check failed.
  EXPECT_EQ(Value(samples, Series("vantick_ssl_earliest_cert_expiry_timestamp_seconds", sniLabels)),
            static_cast<double>(NotAfterOf(leaf.certificate)));
}

// `vantick --serve --ca FILE --targets FILE` as a whole: the group's options
// read from the file, the probes checked against --ca, and a scrape of
// /metrics that promtool takes.
TEST(WatchedPhases, RunServeProbesATlsGroupOfTheTargetsFileWithTheCaOfTheCommandLine) {
  Certificates certificates;
  const PemPair leaf = certificates.Leaf({"DNS:localhost", "IP:127.0.0.1"}, -1, 19);
  TlsPeer peer(leaf, {}, "220 smtp.test ESMTP\r\n");
  BytesPeer greeter("SSH-2.0-test\r\n");
  const std::string tlsTarget = "localhost:" + std::to_string(peer.Port());
  const std::string greeterTarget = "127.0.0.1:" + std::to_string(greeter.Port());
  ServeSettings settings;
  // Port 0 lets the system choose a free one, which WaitForServingPort returns further down.
  settings.listen.port = 0;
  settings.caFile = certificates.caFile;
  // The labels that start with __vantick_ are options and do not reach the series: the first group
  // is looked up by its target and team="mail" alone. It sets an expected text without asking for
  // the first byte, and a first_byte phase is still awaited.
  settings.watch.targetsFile = certificates.folder.Write(
      "targets.json", R"([{"targets": [")" + tlsTarget +
                          R"("], "labels": {"__vantick_tls": "true", "__vantick_expect": "220", "team": "mail"}},
                           {"targets": [")" + greeterTarget +
                          R"("], "labels": {"__vantick_first_byte": "true"}}])");
  settings.watch.probeInterval = 100ms;
  ScriptedServeEnvironment environment;
  // Written by the serving thread and read after join(), which orders the two accesses.
  int exitCode = -1;
  // From here to join() nothing may leave the test early, since destroying a joinable std::thread
  // ends the program. That is why the checks in between are EXPECTs and the assertion on the port
  // comes after the join.
  std::thread serving([&] { exitCode = RunServe(settings, environment); });
  const std::uint16_t port = environment.WaitForServingPort();
  std::string body;
  if (port != 0) {
    const std::string tlsLabels = "target=\"" + tlsTarget + "\",team=\"mail\"";
    const std::string greeterLabels = "target=\"" + greeterTarget + "\"";
    // Each attempt overwrites body, so the scrape that met the condition is the one checked below
    // and linted at the end.
    EXPECT_TRUE(Eventually([&] {
      body = Get(port, "/metrics").body;
      const Samples samples = ParseExposition(body);
      return PhaseCount(samples, tlsLabels, "first_byte") >= 2 && PhaseCount(samples, greeterLabels, "first_byte") >= 2;
    })) << body;
    const Samples samples = ParseExposition(body);
    // At least 2 rather than an exact number, because the server is still probing.
    EXPECT_GE(PhaseCount(samples, tlsLabels, "tls"), 2) << body;
    EXPECT_EQ(Count(samples, tlsLabels, "tls_failure"), 0) << body;
    EXPECT_EQ(Value(samples, Series("vantick_ssl_earliest_cert_expiry_timestamp_seconds", tlsLabels)),
              static_cast<double>(NotAfterOf(leaf.certificate)));
    EXPECT_EQ(Count(samples, greeterLabels, "tls_failure"), -1) << body;
  }
  // Must come before join(), which waits for RunServe to return.
  environment.RequestStop();
  serving.join();
  ASSERT_NE(port, 0);
  EXPECT_EQ(exitCode, 0);

  const std::filesystem::path promtool = LINT_PROMTOOL_BINARY;
  // The skip comes last, so the checks above have run on machines without promtool too.
  if (promtool.empty() || !std::filesystem::exists(promtool)) {
    GTEST_SKIP() << "no promtool (Debian's prometheus package has it): the scrape was not linted";
  }
  const std::string scrape = certificates.folder.Write("scrape.txt", body);
  // With sh -c the first argument after the script becomes $0 and the next $1, here promtool's
  // path and the scrape file, so neither needs quoting into the script. exec replaces the shell,
  // and the exit code is promtool's own.
  ProcessOptions options;
  // promtool reads the metrics from its standard input only.
  options.arguments = {"-c", "exec \"$0\" check metrics < \"$1\"", promtool.string(), scrape};
  const ProcessResult result = RunProcess("/bin/sh", options);
  // The exit code is optional, so a process that ended without one does not pass as 0.
  EXPECT_EQ(result.exitCode, std::optional<int>(0)) << result.Describe() << "\n"
                                                    << result.output << result.errorOutput << "\n"
                                                    << body;
}

}  // namespace
