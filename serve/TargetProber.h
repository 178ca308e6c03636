// The probes of /probe: a name is looked up on a thread of the lookup pool
// (the system's lookup blocks), the address checked against the allowed
// targets, and the connect runs on the engine, whose one thread drives
// every connect in flight. An address text needs no lookup thread at all.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "AllowList.h"
#include "LookupPool.h"
#include "ProbeQuery.h"
#include "Reactor.h"
#include "TargetProbe.h"

namespace vantick::serve {

class TargetProber {
 public:
  // Given the probe's result once it has ended, on the engine's thread or a
  // lookup thread; it must not block.
  using Done = std::function<void(TargetProbeResult)>;

  // At most `lookupCapacity` lookups at a time; a lookup thread ends after
  // `lookupIdle` without work.
  // Every probe's socket is tied to `local` (--source); a TLS probe checks
  // its peer as `tlsTrust` says (--ca, --tls-insecure).
  TargetProber(const AllowList& allow, int lookupCapacity, std::chrono::milliseconds lookupIdle,
               engine::LocalEnd local = {}, engine::TlsSettings tlsTrust = {});
  // Stops first.
  ~TargetProber();
  TargetProber(const TargetProber&) = delete;
  TargetProber& operator=(const TargetProber&) = delete;

  // Starts the engine's thread. Raises EThread ("Thread creation error:
  // ...") when it cannot be started.
  void Start();

  // Starts a probe of `query` whose lookup and connect take at most
  // `limit` together. False, without side effects, when the target is a
  // name and every lookup place is taken. Raises EThread when a lookup
  // thread is needed and cannot be started (the probe is not taken then).
  bool TryProbe(const ProbeQuery& query, std::chrono::milliseconds limit, Done done);

  // Takes no further probe, lets those taken end (each within its limit,
  // but a lookup that hangs as long as it hangs) and joins every thread.
  void Stop();

  // Probes taken and not ended, lookups that still hang included.
  int InFlight() const { return inFlight_.load(); }
  // Lookup threads alive, idle ones included.
  int LookupThreads() const { return lookups_.Threads(); }

  // The engine's context, for timers that start probes from its thread.
  boost::asio::io_context& Engine() { return reactor_.Context(); }

 private:
  using Clock = std::chrono::steady_clock;

  // After the lookup, on whichever thread did it.
  void Connect(ResolvedTarget target, const ProbeQuery& query, Clock::time_point start,
               std::chrono::milliseconds limit, const std::shared_ptr<Done>& done);
  void End(TargetProbeResult result, Clock::time_point start, const Done& done);

  const AllowList& allow_;
  const engine::LocalEnd local_;
  const engine::TlsSettings tlsTrust_;
  LookupPool lookups_;
  engine::Reactor reactor_;
  std::thread engineThread_;
  std::atomic<int> inFlight_{0};
  std::mutex endedMutex_;
  std::condition_variable ended_;
  bool stopped_ = false;
};

}  // namespace vantick::serve
