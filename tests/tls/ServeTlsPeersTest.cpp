// /probe with tls=1, and the continuous prober's TLS groups, against the
// servers of the tls-peers fixture: the prober's TLS in steps on the
// engine's reactor, with the system's TLS library, and the TLS metrics.
// Under Wine this is the Windows build's table (Schannel); on Linux the same
// rows run on OpenSSL.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ContinuousProber.h"
#include "HttpTestClient.h"
#include "LibraryUse.h"
#include "ServeTestSupport.h"
#include "TlsPeersFixture.h"

namespace {

using namespace vantick::serve;
using namespace vantick::testing;
using namespace std::chrono_literals;

// Probes the fixture's TLS servers in two ways: by single requests to /probe, and through a
// continuous prober that watches three of them. Check sends one request per row to a server it
// starts and compares the samples in the answer with the row. The continuous test polls until each
// target has two counted outcomes, stops the watch and then examines one exposition. Both take
// ports, authority file and expiry times from Peers(), and end at once with its problem text if
// the fixture could not be read.
struct PeerCase {
  const char* name;
  const char* peer;   // the fixture's leaf, or "greeter"
  std::string query;  // after target=localhost:PORT
  bool success;
  const char* outcome;
  // Whose notAfter probe_ssl_earliest_cert_expiry gives; none without.
  const char* expiryOf;
  bool handshake;  // the handshake completed
  // True once a first line arrived, even if it was not the expected one.
  bool firstByte;
};

// One server with one trust setting answers all the rows, so rows that need another setting go
// into another call. A failed ASSERT returns from here and leaves the remaining rows unprobed.
void Check(const std::vector<PeerCase>& cases, TIdTLSVerify verify) {
  ASSERT_TRUE(Peers().problem.empty()) << Peers().problem;
  auto options = LoopbackServerOptions();
  // Without verification no authority is given at all, so the certificate's expiry has to be read
  // without one.
  options.tlsTrust = {"", verify == TIdTLSVerify::Required ? Peers().caFile : "", verify};
  const auto server = StartServer(std::move(options));
  for (const PeerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto samples =
        ProbeMetrics(server->Bound().port, "target=localhost:" + Peers().ports.at(c.peer) + c.query);
    EXPECT_EQ(samples.at("probe_success"), c.success ? 1 : 0);
    EXPECT_EQ(OutcomeOf(samples), c.outcome);
    if (c.expiryOf != nullptr) {
      ASSERT_TRUE(samples.count("probe_ssl_earliest_cert_expiry"));
      // The comparison can be exact: seconds since the epoch are far below 2^53, up to which a
      // double holds every whole number.
      EXPECT_EQ(samples.at("probe_ssl_earliest_cert_expiry"), static_cast<double>(Peers().notAfter.at(c.expiryOf)));
    } else {
      EXPECT_EQ(samples.count("probe_ssl_earliest_cert_expiry"), 0u);
    }
    // Schannel under Wine speaks TLS 1.2 at most; OpenSSL 1.3.
    const std::size_t versions = samples.count("probe_tls_version_info{version=\"TLS 1.2\"}") +
                                 samples.count("probe_tls_version_info{version=\"TLS 1.3\"}");
    // Adds up both versions, so a row passes with either one, but not with both series or with
    // none after a completed handshake.
    EXPECT_EQ(versions, c.handshake ? 1u : 0u);
    // After a failed handshake the series must be absent, not zero.
    EXPECT_EQ(samples.count("probe_phase_duration_seconds{phase=\"tls\"}"), c.handshake ? 1u : 0u);
    EXPECT_EQ(samples.count("probe_phase_duration_seconds{phase=\"first_byte\"}"), c.firstByte ? 1u : 0u);
  }
}

// The rows that fail verification still expect the expiry, but no version and no tls phase.
// "another name" probes a server with the wrong certificate, while "another name by sni" asks the
// valid server for a name it does not have. A `+` in the query is a space, so `expect=220+greeter`
// waits for "220 greeter". The greeter's expiry is looked up under "valid", as it presents that
// leaf.
TEST(ServeTlsPeers, EachPeerWithTheAuthorityGiven) {
  Check({
            {"valid", "valid", "&tls=1", true, "reply", "valid", true, false},
            {"expired", "expired", "&tls=1", false, "error", "expired", false, false},
            {"another name", "other", "&tls=1", false, "error", "other", false, false},
            {"self-signed", "selfsigned", "&tls=1", false, "error", "selfsigned", false, false},
            {"another name by sni", "valid", "&tls=1&sni=other.test", false, "error", "valid", false, false},
            {"greeting expected", "greeter", "&tls=1&first_byte=1&expect=220+greeter", true, "reply", "valid", true,
             true},
            {"greeting not expected", "greeter", "&tls=1&expect=SSH-2.0", false, "error", "valid", true, true},
        },
        TIdTLSVerify::Required);
}

// The same two servers fail in the table above; here only the verification differs, and both must
// answer with a completed handshake.
TEST(ServeTlsPeers, WithoutVerificationTheCertificateIsStillRead) {
  Check({
            {"self-signed", "selfsigned", "&tls=1", true, "reply", "selfsigned", true, false},
            {"expired", "expired", "&tls=1", true, "reply", "expired", true, false},
        },
        TIdTLSVerify::Skipped);
}

// A targets file's TLS groups: each handshake timed in the group's tls
// histogram, a failed one counted as tls_failure, and the certificate's
// expiry kept either way.
TEST(WatchedTlsPeers, EachTlsGroupTimesItsHandshakesAndKeepsTheExpiry) {
  ASSERT_TRUE(Peers().problem.empty()) << Peers().problem;
  // Declared before the prober and the watch, so it is destroyed after them.
  SharedStackUse stack;
  AllowList allowed;
  TargetProber prober(allowed, 16, 1000ms, {},
                      vantick::engine::TlsSettings{"", Peers().caFile, TIdTLSVerify::Required});
  prober.Start();
  ContinuousProber::Settings pace;
  pace.interval = 200ms;
  // Wine builds the chain slowly; the limit is not what is tested here.
  pace.timeout = 5000ms;
  pace.buckets = std::make_shared<const DurationBuckets>(DurationBuckets::Default());
  std::optional<ContinuousProber> watch(std::in_place, prober, pace);
  // The text is both parsed as the target and used as the `target` label, so the lookups below
  // must build the same "localhost:PORT".
  const auto watched = [](const std::string& peer, vantick::engine::PhaseSettings phases) {
    const std::string text = "localhost:" + Peers().ports.at(peer);
    WatchedTarget target{text, std::get<ProbeTarget>(ParseTarget(text)), {}};
    target.phases = std::move(phases);
    return target;
  };
  watch->SetTargets({watched("valid", {true, false, std::nullopt}), watched("expired", {true, false, std::nullopt}),
                     watched("greeter", {true, true, "220 greeter"})});
  const auto labels = [](const std::string& peer) { return "target=\"localhost:" + Peers().ports.at(peer) + "\""; };
  // Gives -1 for a series that is not there, which keeps it apart from a counter at 0 and also
  // fails the `>= 2` tests.
  const auto count = [&](const std::map<std::string, double>& samples, const std::string& peer,
                         const std::string& outcome) {
    // The key is the whole series text, so the labels must stand in the exposition's order:
    // target, then outcome.
    const auto found = samples.find("vantick_probes_total{" + labels(peer) + ",outcome=\"" + outcome + "\"}");
    return found == samples.end() ? -1.0 : found->second;
  };
  const auto text = [&] { return WatchExposition(watch->Snapshot()); };
  const auto ready = [&] {
    const auto samples = ParseExposition(text());
    return count(samples, "valid", "reply") >= 2 && count(samples, "expired", "tls_failure") >= 2 &&
           count(samples, "greeter", "reply") >= 2;
  };
  // Polls every 20 ms for at most 30 s. If the counts are not reached by then, the loop just ends
  // and the assertion below fails, printing the exposition.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!ready() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  // The watch stops before the final text is taken, so the counters and histograms compared below
  // come from one snapshot made after probing ended.
  watch->Stop();
  const std::string exposition = text();
  prober.Stop();
  const auto samples = ParseExposition(exposition);
  ASSERT_TRUE(count(samples, "valid", "reply") >= 2 && count(samples, "expired", "tls_failure") >= 2 &&
              count(samples, "greeter", "reply") >= 2)
      << exposition;
  const auto value = [&](const std::string& series) {
    const auto found = samples.find(series);
    return found == samples.end() ? -1.0 : found->second;
  };
  for (const char* peer : {"valid", "greeter"}) {
    SCOPED_TRACE(peer);
    const double replies = count(samples, peer, "reply");
    // Each reply needed one completed handshake, so the histogram's count must equal the replies,
    // however many rounds were run.
    EXPECT_EQ(value("vantick_phase_duration_seconds_count{" + labels(peer) + ",phase=\"tls\"}"), replies);
    EXPECT_EQ(value("vantick_ssl_earliest_cert_expiry_timestamp_seconds{" + labels(peer) + "}"),
              static_cast<double>(Peers().notAfter.at("valid")));
  }
  EXPECT_EQ(value("vantick_phase_duration_seconds_count{" + labels("greeter") + ",phase=\"first_byte\"}"),
            count(samples, "greeter", "reply"));
  // Expects 0 and not -1: the reply counter must be present although nothing was counted in it.
  // The same holds for the tls histogram on the next line.
  EXPECT_EQ(count(samples, "expired", "reply"), 0) << exposition;
  EXPECT_EQ(value("vantick_phase_duration_seconds_count{" + labels("expired") + ",phase=\"tls\"}"), 0);
  // The handshakes failed, yet the expiry is that of the expired leaf itself, a time already past.
  EXPECT_EQ(value("vantick_ssl_earliest_cert_expiry_timestamp_seconds{" + labels("expired") + "}"),
            static_cast<double>(Peers().notAfter.at("expired")));
}

}  // namespace
