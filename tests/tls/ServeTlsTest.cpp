// /probe with the phases, through real TLS servers and plain peers on
// 127.0.0.1 that the test starts, with certificates the test makes: the
// blackbox exporter's TLS metrics and the phase series, for each kind of
// peer, under --ca and under --tls-insecure.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ServeTestSupport.h"
#include "TlsPeers.h"

namespace {

using namespace vantick::testing;

// Starts a server with one trust setting, sends it a /probe request per table row and compares the
// metrics in the answer with the row. Each test passes its rows to ServeTls::Check, which starts a
// fresh peer for each: a TLS server with a leaf of the private authority or a self-signed
// certificate, or a plain peer. A row states which expiry, version and phase series must be there,
// and Check also fails when one of them appears unasked. Rows run one after another, and a peer
// lives until its row is done.
constexpr const char* kEarliest = "probe_ssl_earliest_cert_expiry";
constexpr const char* kLastChain = "probe_ssl_last_chain_expiry_timestamp_seconds";
// The label is part of the key, so each version is a series of its own.
constexpr const char* kVersion13 = "probe_tls_version_info{version=\"TLS 1.3\"}";
constexpr const char* kVersion12 = "probe_tls_version_info{version=\"TLS 1.2\"}";

// Builds the key of a phase's series: "tls" gives `probe_phase_duration_seconds{phase="tls"}`.
std::string Phase(const char* name) { return "probe_phase_duration_seconds{phase=\"" + std::string(name) + "\"}"; }

// The private authority expires before its leaves, so that the verified
// chain's expiry (the authority's) differs from the sent chain's (the leaf's).
struct Certificates {
  Certificates()
      : authority(MakeCertificate({"Serve Test CA", {}, -1, 10, true})),
        caFile(folder.Write("ca.pem", authority.certificate)) {}
  // Days count from now and may be negative: (-1, 19) is valid today, (-30, -1) ran out yesterday.
  // Both names are in the certificate, so a probe of localhost fails only for its dates or for a
  // name given by sni.
  PemPair Leaf(long notBeforeDays, long notAfterDays) const {
    return MakeCertificate({"localhost", {"DNS:localhost", "IP:127.0.0.1"}, notBeforeDays, notAfterDays, false},
                           authority);
  }
  // Members are initialised in this order, and `caFile` is written from the two before it; moving
  // it up would use a folder and an authority not yet built.
  ScratchFolder folder;
  PemPair authority;
  std::string caFile;
};

// Each TLS kind differs from the valid leaf in one respect that matters: ExpiredLeaf is signed by
// the authority but out of date, while SelfSigned has good dates and the right name but no
// authority behind it.
enum class PeerKind { ValidLeaf, ExpiredLeaf, SelfSigned, Plain };

struct ServeTlsCase {
  const char* name;
  PeerKind peer;
  // What the peer sends: after the handshake, or as a plain peer.
  std::string bytes;
  // The query after target=HOST:PORT.
  std::string query;
  bool success;
  const char* outcome;
  // The leaf's notAfter in both expiry metrics (the verified chain's is
  // the authority's when the chain verified).
  bool expiry;
  // Read only when `expiry` is set. It is false where verification failed and also where it was
  // skipped, and then both metrics give the leaf's expiry.
  bool verifiedChain;
  // True when the handshake completed, with either TLS version.
  bool version;
  // The phases that ran to their end.
  std::vector<const char*> phases;
};

class ServeTls : public ::testing::Test {
 protected:
  // Keeps one server for all the rows, so `trust` holds for the whole table. The ASSERT on the
  // leaf's expiry returns from here and skips the rows that follow.
  void Check(const std::vector<ServeTlsCase>& cases, const vantick::engine::TlsSettings& trust) {
    auto options = LoopbackServerOptions();
    options.tlsTrust = trust;
    const auto server = StartServer(std::move(options));
    const std::uint16_t port = server->Bound().port;
    const std::int64_t authorityExpiry = NotAfterOf(certificates_.authority.certificate);
    for (const ServeTlsCase& c : cases) {
      SCOPED_TRACE(c.name);
      std::unique_ptr<TlsPeer> tls;
      std::unique_ptr<BytesPeer> plain;
      // Stays empty for a plain peer, which has no certificate; a row that sets `expiry` for one
      // is stopped by the assertion below.
      std::optional<std::int64_t> leafExpiry;
      std::uint16_t peerPort = 0;
      if (c.peer == PeerKind::Plain) {
        plain = std::make_unique<BytesPeer>(c.bytes);
        peerPort = plain->Port();
      } else {
        const PemPair leaf =
            c.peer == PeerKind::ValidLeaf     ? certificates_.Leaf(-1, 19)
            : c.peer == PeerKind::ExpiredLeaf ? certificates_.Leaf(-30, -1)
                                              : MakeCertificate({"localhost", {"DNS:localhost"}, -1, 19, false});
        leafExpiry = NotAfterOf(leaf.certificate);
        tls = std::make_unique<TlsPeer>(leaf, std::vector<std::string>{}, c.bytes);
        peerPort = tls->Port();
      }
      const auto samples = ProbeMetrics(port, "target=localhost:" + std::to_string(peerPort) + c.query);
      EXPECT_EQ(samples.at("probe_success"), c.success ? 1 : 0);
      EXPECT_EQ(OutcomeOf(samples), c.outcome);
      if (c.expiry) {
        ASSERT_TRUE(leafExpiry);
        // With a verified chain the two metrics differ: the authority ends on day 10 and the leaf
        // on day 19, so the last chain expiry is day 10 while the earliest one stays at day 19.
        const double lastChain = static_cast<double>(c.verifiedChain ? authorityExpiry : *leafExpiry);
        // A missing series counts as -1, which shows up as a plain mismatch instead of an
        // exception from `at`.
        EXPECT_EQ(samples.count(kEarliest) ? samples.at(kEarliest) : -1, static_cast<double>(*leafExpiry));
        EXPECT_EQ(samples.count(kLastChain) ? samples.at(kLastChain) : -1, lastChain);
      } else {
        EXPECT_EQ(samples.count(kEarliest), 0u);
        EXPECT_EQ(samples.count(kLastChain), 0u);
      }
      EXPECT_EQ(samples.count(kVersion13) + samples.count(kVersion12), c.version ? 1u : 0u);
      for (const char* phase : {"resolve", "connect", "tls", "first_byte"}) {
        // The string_view makes find compare the text; with two `const char*` it would compare
        // pointers.
        const bool ran = std::find(c.phases.begin(), c.phases.end(), std::string_view(phase)) != c.phases.end();
        EXPECT_EQ(samples.count(Phase(phase)), ran ? 1u : 0u) << phase;
        // Presence was checked just above without ending the test, so both keys are tested again
        // before `at` reads them.
        if (ran && samples.count(Phase(phase)) != 0 && samples.count("probe_duration_seconds") != 0) {
          EXPECT_GT(samples.at(Phase(phase)), 0) << phase;
          // A phase is a part of the probe, so its time cannot exceed the whole.
          EXPECT_LE(samples.at(Phase(phase)), samples.at("probe_duration_seconds")) << phase;
        }
      }
    }
  }

  Certificates certificates_;
};

// Where the handshake fails, resolve and connect are still reported and only tls is missing. Rows
// with `expect` but no `first_byte` show that `expect` alone brings the first_byte phase, and that
// the phase counts as run even when the line is the wrong one. The peer that never writes leaves
// it out, as no byte came.
TEST_F(ServeTls, MetricsForEachPeerWithAPrivateAuthority) {
  const std::vector<ServeTlsCase> cases = {
      {"valid", PeerKind::ValidLeaf, "", "&tls=1", true, "reply", true, true, true, {"resolve", "connect", "tls"}},
      {"valid, first line expected", PeerKind::ValidLeaf, "220 smtp.test ESMTP\r\n",
       "&tls=1&first_byte=1&expect=220+smtp", true, "reply", true, true, true,
       {"resolve", "connect", "tls", "first_byte"}},
      {"valid, first line not expected", PeerKind::ValidLeaf, "220 smtp.test ESMTP\r\n", "&tls=1&expect=SSH-2.0",
       false, "error", true, true, true, {"resolve", "connect", "tls", "first_byte"}},
      {"expired", PeerKind::ExpiredLeaf, "", "&tls=1", false, "error", true, false, false, {"resolve", "connect"}},
      {"another name by sni", PeerKind::ValidLeaf, "", "&tls=1&sni=other.test", false, "error", true, false, false,
       {"resolve", "connect"}},
      {"self-signed", PeerKind::SelfSigned, "", "&tls=1", false, "error", true, false, false, {"resolve", "connect"}},
      {"a plain peer", PeerKind::Plain, "SSH-2.0-test\r\n", "&tls=1", false, "error", false, false, false,
       {"resolve", "connect"}},
      {"a plain greeter, first byte", PeerKind::Plain, "SSH-2.0-test\r\n", "&first_byte=1", true, "reply", false,
       false, false, {"resolve", "connect", "first_byte"}},
      {"a plain greeter, expected", PeerKind::Plain, "SSH-2.0-test\r\n", "&expect=SSH-2.0", true, "reply", false,
       false, false, {"resolve", "connect", "first_byte"}},
      {"a plain greeter, not expected", PeerKind::Plain, "SSH-2.0-test\r\n", "&expect=220", false, "error", false,
       false, false, {"resolve", "connect", "first_byte"}},
      {"a peer that never writes", PeerKind::Plain, "", "&first_byte=1&timeout=500", false, "timeout", false, false,
       false, {"resolve", "connect"}},
  };
  Check(cases, {"", certificates_.caFile, TIdTLSVerify::Required});
}

// The server gets no authority file. Certificates that fail in the table above now end in a reply,
// and with no verified chain both expiry metrics are the leaf's.
TEST_F(ServeTls, InsecureServerStillReadsTheCertificate) {
  const std::vector<ServeTlsCase> cases = {
      {"self-signed", PeerKind::SelfSigned, "", "&tls=1", true, "reply", true, false, true,
       {"resolve", "connect", "tls"}},
      {"expired", PeerKind::ExpiredLeaf, "", "&tls=1", true, "reply", true, false, true, {"resolve", "connect", "tls"}},
  };
  Check(cases, {"", "", TIdTLSVerify::Skipped});
}

// Without the phases in the query, the answer has none of their series.
TEST_F(ServeTls, APlainProbeHasNoPhaseSeries) {
  // The peer does speak TLS, but nothing in the query asks for it, so connecting is enough for a
  // reply. The empty phase list makes Check demand that even resolve and connect are absent.
  const std::vector<ServeTlsCase> cases = {
      {"a TLS server probed plainly", PeerKind::ValidLeaf, "", "", true, "reply", false, false, false, {}},
  };
  Check(cases, {"", certificates_.caFile, TIdTLSVerify::Required});
}

}  // namespace
