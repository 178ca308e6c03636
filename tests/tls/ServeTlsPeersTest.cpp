// /probe with tls=1 against the servers of the tls-peers fixture: the
// prober's TLS in steps on the engine's reactor, with the system's TLS
// library, and the blackbox exporter's TLS metrics. Under Wine this is the
// Windows build's table (Schannel); on Linux the same rows run on OpenSSL.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ServeTestSupport.h"
#include "TlsPeersFixture.h"

namespace {

using namespace vantick::testing;

struct PeerCase {
  const char* name;
  const char* peer;   // the fixture's leaf, or "greeter"
  std::string query;  // after target=localhost:PORT
  bool success;
  const char* outcome;
  // Whose notAfter probe_ssl_earliest_cert_expiry gives; none without.
  const char* expiryOf;
  bool handshake;  // the handshake completed
  bool firstByte;
};

void Check(const std::vector<PeerCase>& cases, TIdTLSVerify verify) {
  ASSERT_TRUE(Peers().problem.empty()) << Peers().problem;
  auto options = LoopbackServerOptions();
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
      EXPECT_EQ(samples.at("probe_ssl_earliest_cert_expiry"), static_cast<double>(Peers().notAfter.at(c.expiryOf)));
    } else {
      EXPECT_EQ(samples.count("probe_ssl_earliest_cert_expiry"), 0u);
    }
    // Schannel under Wine speaks TLS 1.2 at most; OpenSSL 1.3.
    const std::size_t versions = samples.count("probe_tls_version_info{version=\"TLS 1.2\"}") +
                                 samples.count("probe_tls_version_info{version=\"TLS 1.3\"}");
    EXPECT_EQ(versions, c.handshake ? 1u : 0u);
    EXPECT_EQ(samples.count("probe_phase_duration_seconds{phase=\"tls\"}"), c.handshake ? 1u : 0u);
    EXPECT_EQ(samples.count("probe_phase_duration_seconds{phase=\"first_byte\"}"), c.firstByte ? 1u : 0u);
  }
}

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

TEST(ServeTlsPeers, WithoutVerificationTheCertificateIsStillRead) {
  Check({
            {"self-signed", "selfsigned", "&tls=1", true, "reply", "selfsigned", true, false},
            {"expired", "expired", "&tls=1", true, "reply", "expired", true, false},
        },
        TIdTLSVerify::Skipped);
}

}  // namespace
