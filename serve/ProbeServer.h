// The HTTP server of `vantick --serve`: GET /probe, /metrics and /. One I/O
// thread serves every connection; the probes' connects run on the engine's
// one thread and names are looked up on threads of their own, so a slow
// probe never holds up another request. The HTTP library is used
// behind this class and nowhere else.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "AllowList.h"
#include "ContinuousProber.h"
#include "Exposition.h"
#include "RequestLogWriter.h"
#include "ServeSettings.h"

namespace vantick::serve {

// What a request may take: the request line and headers together, every
// byte of them counted, and the time to send them.
inline constexpr std::size_t kMaximumHeaderBytes = 8192;
inline constexpr std::chrono::seconds kRequestReadLimit{30};
// How long after its limit a probe's answer may come before the server
// answers for it with a time-out (a name lookup that hangs).
inline constexpr std::chrono::milliseconds kAnswerGrace{250};

class ProbeServer {
 public:
  struct Options {
    ListenAddress listen;
    AllowList allow;
    // --source: the local address of every probe, /probe's and the
    // continuous prober's.
    engine::LocalEnd local;
    // --ca and --tls-insecure: how every TLS probe checks its peer (its
    // peer name is the query's).
    engine::TlsSettings tlsTrust;
    // Requests whose probe has not been answered yet. A probe whose name
    // lookup outlasts its limit is answered as a time-out and gives its place
    // up then; its late result is dropped and counted. Its lookup thread
    // stays until the lookup returns, and at most this many such threads
    // are kept.
    int maxInFlight = kDefaultMaxInFlight;
    // Connections served at once; further ones wait in the listening
    // socket's queue until one of these closes. While one waits, a
    // kept-alive connection between two requests is closed to make room.
    int maxConnections = kDefaultMaxConnections;
    // Given one line per request, on a thread of its own, so it may block;
    // empty for no request log. May raise: the server then stops answering
    // and Failure() holds what it raised.
    std::function<void(std::string_view)> requestLog;
    // Lines of the request log that wait for the output; past this, lines
    // are dropped and counted.
    std::size_t requestLogQueueLines = kDefaultRequestLogQueueLines;
    // How long a lookup thread waits for work before it ends.
    std::chrono::milliseconds lookupThreadIdle{10000};
    // The continuous prober's pace (--targets); empty for none. Its probes
    // share the lookup places and the engine with /probe's.
    std::optional<ContinuousProber::Settings> watch;
  };

  // Binds and listens. Raises EIdCouldNotBindSocket when the address and
  // port are in use, EIdException naming the address for another failure.
  explicit ProbeServer(Options options);
  // Shuts down first.
  ~ProbeServer();
  ProbeServer(const ProbeServer&) = delete;
  ProbeServer& operator=(const ProbeServer&) = delete;

  // The address and port listened on (the chosen port for port 0).
  ListenAddress Bound() const;

  // Starts the engine's thread and the I/O thread, and the request log's
  // thread when there is a request log. Raises EThread ("Thread creation error: ...") when a
  // thread cannot be started.
  void Start();

  // Accepts nothing more; lets the probes in flight finish (each within its
  // limit) and answers them; closes every connection and joins every thread.
  // Safe to call more than once.
  void Shutdown();

  // The continuous prober's targets, and what the last reading of their
  // file gave; only with Options::watch, after Start.
  void SetTargets(std::vector<WatchedTarget> targets);
  void RecordReload(ReloadOutcome outcome, std::chrono::system_clock::time_point when);

  // The failure of the request log that stopped the server, if any.
  std::exception_ptr Failure() const;

  const ServerCounters& Counters() const;
  // Probes running, those answered already as a time-out while their
  // lookup still hangs included.
  int ProbesInFlight() const;
  // The lookup threads alive, idle ones included.
  int LookupThreads() const;

  // The server's state, defined next to the HTTP library's code.
  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantick::serve
