// The TLS handshake and the first-byte phase as the engine's reactor drives
// them: step by step on its one thread, against TLS servers and plain peers
// on 127.0.0.1 that the test starts, with certificates the test makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "IdStack.h"
#include "Reactor.h"
#include "TlsPeers.h"

namespace {

using namespace std::chrono_literals;
using namespace vantick::testing;
using vantick::engine::PhaseFailure;
using vantick::engine::ProbeJob;
using vantick::engine::ProbeOutcome;
using vantick::engine::ProbeResult;
using vantick::engine::Reactor;
using Clock = std::chrono::steady_clock;

// Queues one probe per table row on a single reactor, runs it until the last result is in, then
// checks each result against its row. A row with a leaf gets a TLS server, the others a plain
// peer. Peers, results and expiry times sit in maps under the row's name, which ties the callbacks
// to the later checks. The callback of the last row stops the reactor, so Run returns only when no
// result is outstanding.
ProbeJob Localhost(std::uint16_t port, std::int32_t limitMs) {
  return ProbeJob{*TIdIPAddress::TryParse("127.0.0.1", Id_IPv4), "localhost", port, limitMs, {}};
}

// Owns the row's server for as long as the map entry lives. Port falls back to `plain` without a
// check, so one of the two must be set before it is called.
struct Peer {
  // One of the two, as the case needs.
  std::unique_ptr<TlsPeer> tls;
  std::unique_ptr<BytesPeer> plain;
  std::uint16_t Port() const { return tls ? tls->Port() : plain->Port(); }
};

struct ReactorTlsCase {
  const char* name;
  // The leaf's validity in days from now; no leaf: a plain peer sending
  // `bytes`.
  std::optional<std::pair<long, long>> leafDays;
  std::string bytes;
  vantick::engine::TlsSettings tls;
  // Besides going into the job, a value here makes the checks demand a handshake time and a first
  // line, so it belongs only in rows whose handshake completes.
  std::optional<std::string> expect;
  std::int32_t limitMs;
  ProbeOutcome outcome;
  PhaseFailure failure;
  // The whole message, as a pattern.
  std::string message;
  // Also true for handshakes that fail on verification: the expired leaf and the wrong name still
  // have their certificate in the result.
  bool certificateRead;
};

TEST(EngineReactorTls, DrivesHandshakesAndFirstBytesOfEveryPeerAtOnce) {
  TIdStackUse stack;
  ScratchFolder folder;
  // Valid until day 60, well past the leaves' day 19, so the earliest expiry in a chain is the
  // leaf's.
  const PemPair authority = MakeCertificate({"Reactor Test CA", {}, -1, 60, true});
  const std::string caFile = folder.Write("ca.pem", authority.certificate);
  const vantick::engine::TlsSettings trusted{"", caFile, TIdTLSVerify::Required};
  const ReactorTlsCase cases[] = {
      {"valid", std::pair{-1L, 19L}, "", trusted, std::nullopt, 3000, ProbeOutcome::Reply, PhaseFailure::None, "",
       true},
      {"valid, greeting expected", std::pair{-1L, 19L}, "220 tls.test ready\r\n", trusted, "220 ", 3000,
       ProbeOutcome::Reply, PhaseFailure::None, "", true},
      {"valid, greeting not expected", std::pair{-1L, 19L}, "220 tls.test ready\r\n", trusted, "SSH-", 3000,
       ProbeOutcome::Error, PhaseFailure::UnexpectedReply, R"(Unexpected reply: "220 tls\.test ready")", true},
      {"expired", std::pair{-30L, -1L}, "", trusted, std::nullopt, 3000, ProbeOutcome::Error, PhaseFailure::TlsFailure,
       "TLS handshake failed: certificate has expired", true},
      {"expired, not verified", std::pair{-30L, -1L}, "", {"", caFile, TIdTLSVerify::Skipped}, std::nullopt, 3000,
       ProbeOutcome::Reply, PhaseFailure::None, "", true},
      {"another name", std::pair{-1L, 19L}, "", {"other.test", caFile, TIdTLSVerify::Required}, std::nullopt, 3000,
       ProbeOutcome::Error, PhaseFailure::TlsFailure, "TLS handshake failed: hostname mismatch", true},
      {"a plain peer", std::nullopt, "SSH-2.0-test\r\n", trusted, std::nullopt, 3000, ProbeOutcome::Error,
       PhaseFailure::TlsFailure, "TLS handshake failed: [a-z].*", false},
      {"never answers the ClientHello", std::nullopt, "", trusted, std::nullopt, 800, ProbeOutcome::Timeout,
       PhaseFailure::None, R"(TLS handshake timed out\.)", false},
  };
  std::map<std::string, std::int64_t> notAfter;
  std::map<std::string, Peer> peers;
  Reactor reactor;
  std::map<std::string, ProbeResult> results;
  std::vector<std::string> order;
  for (const ReactorTlsCase& c : cases) {
    // Creates the entry on first use. Row names must differ: two equal names would share one
    // result, the count would never reach the number of rows, and Run would not be stopped.
    Peer& peer = peers[c.name];
    if (c.leafDays) {
      const PemPair leaf = MakeCertificate(
          {"localhost", {"DNS:localhost"}, c.leafDays->first, c.leafDays->second, false}, authority);
      notAfter[c.name] = NotAfterOf(leaf.certificate);
      peer.tls = std::make_unique<TlsPeer>(leaf, std::vector<std::string>{}, c.bytes);
    } else {
      peer.plain = std::make_unique<BytesPeer>(c.bytes);
    }
    ProbeJob job = Localhost(peer.Port(), c.limitMs);
    job.phases.tls = true;
    // No first-byte phase is asked for separately; the rows with a value show that `expect` alone
    // gets the first line read and timed.
    job.phases.expect = c.expect;
    job.tls = c.tls;
    // Captures the locals by reference, which holds because they outlive Run; the name is copied
    // for each probe.
    reactor.StartProbe(job, [&, name = std::string(c.name)](const ProbeResult& result) {
      results[name] = result;
      order.push_back(name);
      if (results.size() == std::size(cases)) reactor.Stop();
    });
  }
  const Clock::time_point started = Clock::now();
  reactor.Run();
  const auto took = Clock::now() - started;
  // Ends the test here if a row has no result, as the lookup by name below would quietly insert an
  // empty one.
  ASSERT_EQ(results.size(), std::size(cases));
  for (const ReactorTlsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbeResult& result = results[c.name];
    EXPECT_EQ(result.outcome, c.outcome) << result.message;
    EXPECT_EQ(result.phaseFailure, c.failure);
    // The match covers the whole text, so an empty pattern accepts only an empty message.
    EXPECT_TRUE(std::regex_match(result.message, std::regex(c.message))) << result.message;
    // The row with the unexpected greeting ends in an error yet has a handshake time, because the
    // handshake was over before the line was judged.
    EXPECT_EQ(result.tlsTime.has_value(), c.outcome == ProbeOutcome::Reply || c.expect.has_value());
    if (c.certificateRead) {
      ASSERT_TRUE(result.tls.has_value());
      EXPECT_EQ(result.tls->subject, "CN=localhost");
      EXPECT_EQ(result.tls->notAfter, notAfter[c.name]);
      EXPECT_EQ(result.tls->earliestChainExpiry, notAfter[c.name]);
    }
    if (result.tlsTime) {
      EXPECT_GT(result.tlsTime->count(), 0);
      EXPECT_TRUE(result.tls->protocol == "TLSv1.3" || result.tls->protocol == "TLSv1.2") << result.tls->protocol;
    }
    if (c.expect) {
      EXPECT_EQ(result.firstLine, "220 tls.test ready");
      EXPECT_GT(result.firstByteTime.value_or(0ns).count(), 0);
    }
  }
  // The silent peer held its own probe to the limit, and no other.
  EXPECT_EQ(order.back(), "never answers the ClientHello");
  // The silent peer's limit is 800 ms. The clock was read after the probes were queued, so 50 ms
  // of slack is left below it.
  EXPECT_GE(took, 750ms);
  EXPECT_LT(took, 8s);
  EXPECT_EQ(reactor.InFlight(), 0u);
}

}  // namespace
