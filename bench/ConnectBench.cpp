// How close the measured connect time is to the real one, what one
// open-check-close cycle costs, and how precisely a time limit ends.
//
// Run: build/default/bench/connect_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "IdException.h"
#include "IdIOHandlerStack.h"
#include "IdSocketFunctionsPosix.h"
#include "IdStack.h"
#include "IdTCPClient.h"
#include "LoopbackPeers.h"
#include "ScopedSocketFunction.h"

namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct InjectedDelay {
  static inline int delayMs = 0;
  static inline decltype(TIdSocketFunctions::connect) realConnect = nullptr;
  static int Connect(int fd, const sockaddr* address, socklen_t length) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    return realConnect(fd, address, length);
  }
};

// The connect takes a known time (injected); the time measured around Open
// should match it, not be rounded up to a waiting slice.
void BM_MeasuredConnectTime(benchmark::State& state) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  InjectedDelay::delayMs = static_cast<int>(state.range(0));
  InjectedDelay::realConnect = SocketFunctions.connect;
  ScopedSocketFunction slow(SocketFunctions.connect, &InjectedDelay::Connect);
  auto handler = TIdIOHandlerStack::Create();
  handler->SetHost("127.0.0.1");
  handler->SetPort(peer.Port());
  handler->ConnectTimeout = 2000;
  double totalError = 0;
  double worstError = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    handler->Open();
    const double error = MillisecondsSince(start) - InjectedDelay::delayMs;
    state.PauseTiming();
    totalError += error;
    worstError = std::max(worstError, std::abs(error));
    handler->Close();
    state.ResumeTiming();
  }
  state.counters["mean_error_ms"] = totalError / static_cast<double>(state.iterations());
  state.counters["worst_error_ms"] = worstError;
}
BENCHMARK(BM_MeasuredConnectTime)->Arg(0)->Arg(7)->Arg(50)->Arg(333)->Arg(1100)->Iterations(10)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// One probe's library work against a loopback listener: connect (worker
// thread included), the connected check and the close.
void BM_OpenCheckClose(benchmark::State& state) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  auto client = TIdTCPClient::Create();
  client->SetHost("127.0.0.1");
  client->SetPort(peer.Port());
  for (auto _ : state) {
    client->SetConnectTimeout(2000);
    client->Connect();
    benchmark::DoNotOptimize(client->IsConnected());
    client->Disconnect();
  }
}
BENCHMARK(BM_OpenCheckClose)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same cycle with the blocking connect on the calling thread: the
// difference to the cycle above is what the worker thread costs.
void BM_OpenCheckCloseNoWorker(benchmark::State& state) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  auto client = TIdTCPClient::Create();
  client->SetHost("127.0.0.1");
  client->SetPort(peer.Port());
  for (auto _ : state) {
    client->SetConnectTimeout(0);
    client->Connect();
    benchmark::DoNotOptimize(client->IsConnected());
    client->Disconnect();
  }
}
BENCHMARK(BM_OpenCheckCloseNoWorker)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A 2000 ms limit against a peer that never answers.
void BM_TimeoutPrecision(benchmark::State& state) {
  LoopbackPeer peer(PeerBehaviour::NeverAnswers);
  auto handler = TIdIOHandlerStack::Create();
  handler->SetHost("127.0.0.1");
  handler->SetPort(peer.Port());
  handler->ConnectTimeout = 2000;
  double worst = 0;
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    try {
      handler->Open();
      state.SkipWithError("connected to a peer that never answers");
      break;
    } catch (const EIdConnectTimeout&) {
    }
    const double elapsed = MillisecondsSince(start);
    total += elapsed;
    worst = std::max(worst, elapsed);
  }
  state.counters["mean_ms"] = total / static_cast<double>(state.iterations());
  state.counters["worst_ms"] = worst;
}
BENCHMARK(BM_TimeoutPrecision)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
