// How close the measured connect time is to the real one, what one
// open-check-close cycle costs, and how precisely a time limit ends.
//
// Run: build/default/bench/connect_bench
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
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

// A stack handler aimed at a loopback port with the tool's 2000 ms limit.
std::unique_ptr<TIdIOHandlerStack> HandlerFor(std::uint16_t port) {
  auto handler = TIdIOHandlerStack::Create();
  handler->SetHost("127.0.0.1");
  handler->SetPort(port);
  handler->ConnectTimeout = 2000;
  return handler;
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
  auto handler = HandlerFor(peer.Port());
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

// A listener that takes one connection at a time and closes its side when
// the client has closed, so that a long run does not pile up connections
// (which would make later iterations slower than earlier ones).
class DrainingListener {
 public:
  DrainingListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("listener");
    }
    port_ = ntohs(address.sin_port);
    server_ = std::thread([this] {
      while (!stop_) {
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) continue;
        char byte;
        while (::recv(connection, &byte, 1, 0) > 0) {
        }
        ::close(connection);
        ++handled_;
      }
    });
  }

  // Waits (outside the measured time) until the listener has taken every
  // connection so far, so that its queue never fills and no connect waits
  // for a SYN to be sent again.
  void WaitDrained(long connections) const {
    while (handled_.load() < connections) std::this_thread::yield();
  }
  ~DrainingListener() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    server_.join();
    ::close(listener_);
  }
  std::uint16_t Port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<long> handled_{0};
  std::thread server_;
};

void SetCycleTime(benchmark::State& state, Clock::time_point start) {
  state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
}

// The kernel's own part of a cycle: socket, connect, close, nothing else.
void BM_KernelConnectBaseline(benchmark::State& state) {
  DrainingListener listener;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(listener.Port());
  long cycles = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      state.SkipWithError("connect failed");
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    SetCycleTime(state, start);
    listener.WaitDrained(++cycles);
  }
}
BENCHMARK(BM_KernelConnectBaseline)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseManualTime();

// One probe's library work against a loopback listener: the connect, the
// connected check and the close. Its difference to the
// baseline above is the library's overhead per probe.
void BM_OpenCheckClose(benchmark::State& state) {
  DrainingListener listener;
  auto client = TIdTCPClient::Create();
  client->SetHost("127.0.0.1");
  client->SetPort(listener.Port());
  long cycles = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    client->SetConnectTimeout(static_cast<std::int32_t>(state.range(0)));
    client->Connect();
    benchmark::DoNotOptimize(client->IsConnected());
    client->Disconnect();
    SetCycleTime(state, start);
    listener.WaitDrained(++cycles);
  }
}
// 2000: the tool's limit, a connect without blocking waited for in slices;
// 0: the blocking connect, for comparison.
// A fixed count: every cycle binds its local port before connecting, and
// the ports of closed connections stay taken for the TIME_WAIT period.
BENCHMARK(BM_OpenCheckClose)->Arg(2000)->Arg(0)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseManualTime();

// TCP_INFO answered at once with a failure, without a system call: a probe
// that does not read the kernel's connect figures.
struct TcpInfoNotRead {
  static inline decltype(TIdSocketFunctions::getsockopt) realGetSockOpt = nullptr;
  static int GetSockOpt(int fd, int level, int name, void* value, socklen_t* length) {
    if (level == IPPROTO_TCP && name == TCP_INFO) {
      errno = EOPNOTSUPP;
      return -1;
    }
    return realGetSockOpt(fd, level, name, value, length);
  }
};

// What reading the kernel's connect figures (one getsockopt of TCP_INFO
// after each connect) adds to a probe: the cycle above with the tool's
// limit, without the reading (0) and with it (1), in the same run.
void BM_OpenCheckCloseTcpInfo(benchmark::State& state) {
  TcpInfoNotRead::realGetSockOpt = SocketFunctions.getsockopt;
  std::optional<ScopedSocketFunction<decltype(SocketFunctions.getsockopt)>> notRead;
  if (state.range(0) == 0) notRead.emplace(SocketFunctions.getsockopt, &TcpInfoNotRead::GetSockOpt);
  DrainingListener listener;
  auto client = TIdTCPClient::Create();
  client->SetHost("127.0.0.1");
  client->SetPort(listener.Port());
  client->SetConnectTimeout(2000);
  long cycles = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    client->Connect();
    benchmark::DoNotOptimize(client->LastConnect().tcpInfo);
    benchmark::DoNotOptimize(client->IsConnected());
    client->Disconnect();
    SetCycleTime(state, start);
    listener.WaitDrained(++cycles);
  }
  if (state.range(0) == 1 && !client->LastConnect().tcpInfo) state.SkipWithError("the kernel told nothing");
}
BENCHMARK(BM_OpenCheckCloseTcpInfo)->Arg(0)->Arg(1)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseManualTime();

// The reading alone, again and again on one connected socket.
void BM_ReadTcpConnectInfo(benchmark::State& state) {
  DrainingListener listener;
  TIdStackUse stack;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(listener.Port());
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    state.SkipWithError("connect failed");
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(SharedStack->ReadTcpConnectInfo(static_cast<TIdStackSocketHandle>(fd)));
  }
  ::close(fd);
}
BENCHMARK(BM_ReadTcpConnectInfo)->Unit(benchmark::kMicrosecond);

// A 2000 ms limit against a peer that never answers.
void BM_TimeoutPrecision(benchmark::State& state) {
  LoopbackPeer peer(PeerBehaviour::NeverAnswers);
  auto handler = HandlerFor(peer.Port());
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
