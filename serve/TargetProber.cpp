#include "TargetProber.h"

#include <system_error>
#include <utility>

#include "IdResourceStrings.h"
#include "Rtl/RtlException.h"

namespace vantick::serve {

TargetProber::TargetProber(const AllowList& allow, int lookupCapacity, std::chrono::milliseconds lookupIdle,
                           engine::LocalEnd local, engine::TlsSettings tlsTrust)
    // The prober's probes are bounded by the requests in flight; the
    // engine needs no bound of its own beyond the descriptors.
    : allow_(allow), local_(std::move(local)), tlsTrust_(std::move(tlsTrust)), lookups_(lookupCapacity, lookupIdle) {}

TargetProber::~TargetProber() { Stop(); }

void TargetProber::Start() {
  try {
    engineThread_ = std::thread([this] {
      // A step that raises (memory) ends Run with it; the engine goes on
      // with the rest until it is stopped.
      for (;;) {
        try {
          reactor_.Run();
          return;
        } catch (const std::exception&) {
        }
      }
    });
  } catch (const std::system_error& failure) {
    throw EThread::CreateFormatted(vantick::texts::RSThreadCreateError, {failure.code().message()});
  }
}

bool TargetProber::TryProbe(const ProbeQuery& asked, std::chrono::milliseconds limit, Done done) {
  const ProbeQuery query = FromSource(asked, local_);
  const Clock::time_point start = Clock::now();
  auto shared = std::make_shared<Done>(std::move(done));
  if (!NeedsLookup(query)) {
    ++inFlight_;
    Connect(ResolveTarget(query), query, start, limit, shared);
    return true;
  }
  ++inFlight_;
  bool taken = false;
  try {
    taken = lookups_.TrySubmit([this, query, start, limit, shared]() -> LookupPool::Completion {
      // The connect is handed on once the lookup's place is free again.
      return [this, target = ResolveTarget(query), query, start, limit, shared]() mutable {
        Connect(std::move(target), query, start, limit, shared);
      };
    });
  } catch (...) {
    --inFlight_;
    throw;
  }
  if (!taken) --inFlight_;
  return taken;
}

void TargetProber::Connect(ResolvedTarget target, const ProbeQuery& query, Clock::time_point start,
                           std::chrono::milliseconds limit, const std::shared_ptr<Done>& done) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(start + limit - Clock::now());
  AfterLookup next = PlanConnect(std::move(target), query, left, allow_, local_, tlsTrust_);
  if (auto* ended = std::get_if<TargetProbeResult>(&next)) {
    End(std::move(*ended), start, *done);
    return;
  }
  auto step = std::make_shared<ConnectStep>(std::get<ConnectStep>(std::move(next)));
  reactor_.Post([this, step, start, done] {
    reactor_.StartProbe(step->job, [this, step, start, done](const engine::ProbeResult& result) {
      End(ConnectedReport(std::move(step->report), result, step->job.limitMs), start, *done);
    });
  });
}

void TargetProber::End(TargetProbeResult result, Clock::time_point start, const Done& done) {
  if (auto* report = std::get_if<ProbeReport>(&result)) report->total = Clock::now() - start;
  done(std::move(result));
  std::lock_guard lock(endedMutex_);
  --inFlight_;
  ended_.notify_all();
}

void TargetProber::Stop() {
  {
    std::lock_guard lock(endedMutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  // The lookups taken end first and hand their connects to the engine.
  lookups_.Stop();
  if (engineThread_.joinable()) {
    std::unique_lock lock(endedMutex_);
    ended_.wait(lock, [this] { return inFlight_.load() == 0; });
  }
  reactor_.Stop();
  if (engineThread_.joinable()) engineThread_.join();
}

}  // namespace vantick::serve
