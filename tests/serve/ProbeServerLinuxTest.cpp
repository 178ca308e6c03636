// The prober service under load and against names, where Linux lets the
// test see more: the process's threads and descriptors (/proc), the
// resolver's refusal to build a query, and a lookup held up through the
// C library's function table.
#include <arpa/nameser.h>
#include <netdb.h>
#include <resolv.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "IdSocketFunctionsPosix.h"
#include "LoopbackPeers.h"
#include "ProcessResources.h"
#include "ScopedSocketFunction.h"
#include "ServeTestSupport.h"

namespace {

using namespace vantick::testing;
using namespace vantick::serve;
using namespace std::chrono_literals;

std::string Target(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

TEST(ProbeServerLoad, TwoHundredAtOnceWithALimitOf64GiveSixtyFourProbesAndTheRestBusy) {
  LoopbackPeer silentQueue(PeerBehaviour::NeverAnswers);
  // A sanitizer's run-time (ThreadSanitizer's) starts a thread of its own
  // with the first thread that the process creates: create one first, so
  // that the baseline already holds it.
  std::thread([] {}).join();
  const ProcessResources before = ReadProcessResources();
  {
    ProbeServer::Options options = LoopbackServerOptions();
    options.maxInFlight = 64;
    const auto server = StartServer(std::move(options));
    const std::vector<std::string> requests(
        200, GetRequest("/probe?target=" + Target(silentQueue.Port()) + "&timeout=3000"));
    const std::vector<HttpAnswer> answers = ExchangeAll("127.0.0.1", server->Bound().port, requests, 30s);

    int probed = 0;
    int busy = 0;
    std::optional<std::chrono::steady_clock::time_point> firstProbe;
    std::chrono::steady_clock::time_point lastBusy{};
    for (const HttpAnswer& answer : answers) {
      if (answer.status == 200) {
        ++probed;
        EXPECT_EQ(OutcomeOf(ParseExposition(answer.body)), "timeout");
        firstProbe = std::min(firstProbe.value_or(answer.arrived), answer.arrived);
      } else if (answer.status == 503) {
        ++busy;
        EXPECT_EQ(answer.body, "too many probes in flight (limit 64); try again\n");
        lastBusy = std::max(lastBusy, answer.arrived);
      } else {
        ADD_FAILURE() << answer.Describe();
      }
    }
    EXPECT_EQ(probed, 64);
    EXPECT_EQ(busy, 136);
    // "At once": every refusal came before the first probe had ended.
    ASSERT_TRUE(firstProbe);
    EXPECT_LT(lastBusy, *firstProbe);
    const auto metrics = ParseExposition(Get(server->Bound().port, "/metrics").body);
    EXPECT_EQ(metrics.at("vantick_probes_total{outcome=\"timeout\"}"), 64);
    EXPECT_EQ(metrics.at("vantick_requests_rejected_total{reason=\"busy\"}"), 136);
    EXPECT_EQ(metrics.at("vantick_probes_in_flight"), 0);
  }
  const ProcessResources after = ReadProcessResources();
  EXPECT_EQ(after.threads, before.threads) << before.Describe() << " / " << after.Describe();
  EXPECT_EQ(after.descriptors, before.descriptors) << before.Describe() << " / " << after.Describe();
}

// The resolver can build no query for `name`, so looking it up sends nothing.
bool ResolverRefusesLocally(const std::string& name) {
  unsigned char query[NS_PACKETSZ];
  return res_mkquery(ns_o_query, name.c_str(), ns_c_in, ns_t_a, nullptr, 0, nullptr, query, sizeof query) == -1;
}

TEST(ProbeServerNames, AnUnresolvableNameIsAnErrorWithHostNotFound) {
  // A label longer than 63 bytes: the resolver refuses it on this machine.
  const std::string name = std::string(64, 'n') + ".invalid";
  ASSERT_TRUE(ResolverRefusesLocally(name));
  const auto server = StartServer();
  const auto samples = ProbeMetrics(server->Bound().port, "target=" + name + ":80");
  EXPECT_EQ(samples.at("probe_success"), 0);
  EXPECT_EQ(OutcomeOf(samples), "error");
  EXPECT_EQ(samples.at("probe_socket_error_code"), 11001);
  EXPECT_EQ(samples.at("probe_ip_protocol"), 4);
  EXPECT_EQ(samples.at("probe_tcp_connect_duration_seconds"), 0);
}

std::atomic<int> gSlowLookups{0};

// Holds up the lookup of "slow.test" for 1.5 s, then says it does not
// exist; answers every other name as 127.0.0.1, which never leaves the
// machine.
int SlowLookup(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  addrinfo numeric = *hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  if (std::string(node) == "slow.test") {
    gSlowLookups.fetch_add(1);
    std::this_thread::sleep_for(1500ms);
    return EAI_NONAME;
  }
  return getaddrinfo("127.0.0.1", service, &numeric, result);
}

TEST(ProbeServerNames, AHangingLookupIsAnsweredAsATimeoutAtTheLimit) {
  // Swapped before the server's threads start and put back after they end.
  ScopedSocketFunction slow(SocketFunctions.getaddrinfo, &SlowLookup);
  const auto server = StartServer();
  const std::uint16_t port = server->Bound().port;
  const auto start = std::chrono::steady_clock::now();
  const auto samples = ProbeMetrics(port, "target=slow.test:80&timeout=300");
  const auto answeredAfter = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(gSlowLookups.load(), 1);
  EXPECT_EQ(OutcomeOf(samples), "timeout");
  EXPECT_EQ(samples.at("probe_socket_error_code"), 10060);
  // Loose bound: well before the lookup's 1.5 s.
  EXPECT_LT(answeredAfter, 1200ms);
  // The probe still holds its place until its lookup returns.
  EXPECT_EQ(server->ProbesInFlight(), 1);
  EXPECT_TRUE(Eventually([&] { return server->ProbesInFlight() == 0; }));
  // The late result changes no answer and no count.
  const auto metrics = ParseExposition(Get(port, "/metrics").body);
  EXPECT_EQ(metrics.at("vantick_probes_total{outcome=\"timeout\"}"), 1);
  EXPECT_EQ(metrics.at("vantick_probes_total{outcome=\"error\"}"), 0);
  server->Shutdown();
}

// Holds up every lookup of "held.test" until the test lets them go, then
// says that the name does not exist; answers every other name as
// 127.0.0.1, which never leaves the machine.
struct HeldLookups {
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline bool released = false;
  static inline int held = 0;

  static int Lookup(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    if (std::string(node) == "held.test") {
      std::unique_lock lock(mutex);
      ++held;
      changed.wait_for(lock, 20s, [] { return released; });
      --held;
      return EAI_NONAME;
    }
    addrinfo numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    return getaddrinfo("127.0.0.1", service, &numeric, result);
  }
  static void Hold() {
    std::lock_guard lock(mutex);
    released = false;
  }
  static void Release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  static int Held() {
    std::lock_guard lock(mutex);
    return held;
  }
};

// Lets the held lookups go when the test ends, before the server joins
// their threads, also when a check fails.
struct ReleaseAtEnd {
  ReleaseAtEnd() { HeldLookups::Hold(); }
  ~ReleaseAtEnd() { HeldLookups::Release(); }
};

TEST(ProbeServerNames, ALateResultNeverAnswersALaterRequestOnTheSameConnection) {
  LoopbackPeer silentQueue(PeerBehaviour::NeverAnswers);
  ScopedSocketFunction held(SocketFunctions.getaddrinfo, &HeldLookups::Lookup);
  const auto server = StartServer();
  const ReleaseAtEnd releaseAtEnd;
  const std::uint16_t port = server->Bound().port;
  // Three requests on one kept-alive connection, as Prometheus reuses one
  // across targets: a lookup that hangs, a probe that takes its 2 s, and
  // the prober's own metrics.
  const std::string keptAlive = " HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string requests = "GET /probe?target=held.test:80&timeout=300" + keptAlive +
                               "GET /probe?target=" + Target(silentQueue.Port()) + "&timeout=2000" + keptAlive +
                               GetRequest("/metrics");
  std::future<HttpAnswer> exchange = std::async(std::launch::async, [&] { return Exchange(port, requests); });
  // The first request has been answered as a time-out and the second one's
  // probe runs beside the lookup that still hangs: now the lookup ends.
  ASSERT_TRUE(Eventually([&] { return server->ProbesInFlight() == 2; }));
  EXPECT_EQ(HeldLookups::Held(), 1);
  HeldLookups::Release();

  const HttpAnswer all = exchange.get();
  const std::vector<HttpAnswer> answers = ParseHttpAnswers(all.raw);
  ASSERT_EQ(answers.size(), 3u) << all.Describe();
  const struct {
    const char* request;
    std::string outcome;
    double errorCode;
  } expected[] = {
      {"the lookup that hung", "timeout", 10060},
      // Its own outcome, not the late "host not found" of the first.
      {"the probe after it", "timeout", 10060},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto samples = ParseExposition(answers[i].body);
    EXPECT_EQ(OutcomeOf(samples), expected[i].outcome) << expected[i].request;
    EXPECT_EQ(samples.at("probe_socket_error_code"), expected[i].errorCode) << expected[i].request;
  }
  EXPECT_GE(ParseExposition(answers[1].body).at("probe_duration_seconds"), 1.9);
  const auto metrics = ParseExposition(answers[2].body);
  EXPECT_EQ(metrics.at("vantick_late_results_total"), 1);
  EXPECT_EQ(metrics.at("vantick_probes_total{outcome=\"timeout\"}"), 2);
  EXPECT_EQ(metrics.at("vantick_probes_total{outcome=\"error\"}"), 0);
}

TEST(ProbeServerNames, ALookupThatHangsGivesItsPlaceUpAtItsLimit) {
  LoopbackPeer listener(PeerBehaviour::Silent);
  ScopedSocketFunction held(SocketFunctions.getaddrinfo, &HeldLookups::Lookup);
  ProbeServer::Options options = LoopbackServerOptions();
  options.maxInFlight = 1;
  const auto server = StartServer(std::move(options));
  const ReleaseAtEnd releaseAtEnd;
  const std::uint16_t port = server->Bound().port;
  const std::string hanging = "target=held.test:80&timeout=200";
  const std::string reachable = "target=" + Target(listener.Port());
  const std::string named = "target=listener.test:" + std::to_string(listener.Port());

  // Each step in turn, while every lookup of held.test still hangs.
  const struct {
    const std::string& query;
    int status;
    std::string outcome;
  } steps[] = {
      {hanging, 200, "timeout"},
      // The place of the first is free again, though its thread still waits.
      {reachable, 200, "reply"},
      {hanging, 200, "timeout"},
      // An address needs no lookup: its connect runs on the engine.
      {reachable, 200, "reply"},
      // As many threads as places wait for lookups now: a name finds none.
      {named, 503, ""},
  };
  for (const auto& step : steps) {
    const HttpAnswer answer = Get(port, "/probe?" + step.query);
    ASSERT_EQ(answer.status, step.status) << step.query << "\n" << answer.Describe();
    if (!step.outcome.empty()) {
      EXPECT_EQ(OutcomeOf(ParseExposition(answer.body)), step.outcome) << step.query;
    }
  }
  EXPECT_EQ(HeldLookups::Held(), 2);
  HeldLookups::Release();
  EXPECT_TRUE(Eventually([&] { return server->ProbesInFlight() == 0; }));
  EXPECT_EQ(OutcomeOf(ProbeMetrics(port, reachable)), "reply");
  const auto metrics = ParseExposition(Get(port, "/metrics").body);
  EXPECT_EQ(metrics.at("vantick_late_results_total"), 2);
  EXPECT_EQ(metrics.at("vantick_requests_rejected_total{reason=\"busy\"}"), 1);
}

TEST(ProbeServerLoad, LookupThreadsEndWhenIdleAndTheConnectsRunOnTheEnginesOneThread) {
  LoopbackPeer listener(PeerBehaviour::Silent);
  ScopedSocketFunction lookup(SocketFunctions.getaddrinfo, &HeldLookups::Lookup);
  const std::size_t threadsBefore = ReadProcessResources().threads;
  ProbeServer::Options options = LoopbackServerOptions();
  options.lookupThreadIdle = 100ms;
  const auto server = StartServer(std::move(options));
  const std::string named = "/probe?target=listener.test:" + std::to_string(listener.Port());
  const std::string address = "/probe?target=" + Target(listener.Port());
  std::vector<std::string> requests(8, GetRequest(named));
  requests.insert(requests.end(), 8, GetRequest(address));
  const std::vector<HttpAnswer> answers = ExchangeAll("127.0.0.1", server->Bound().port, requests);
  for (const HttpAnswer& answer : answers) {
    ASSERT_EQ(answer.status, 200) << answer.Describe();
    EXPECT_EQ(OutcomeOf(ParseExposition(answer.body)), "reply") << answer.Describe();
  }
  EXPECT_TRUE(Eventually([&] { return server->LookupThreads() == 0; }));
  // Only the I/O thread and the engine's are left, whatever the number of
  // probes that ran.
  EXPECT_TRUE(Eventually([&] { return ReadProcessResources().threads == threadsBefore + 2; }));
}

}  // namespace
