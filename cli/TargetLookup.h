// The one name lookup of each target of a run of several, before the run,
// so that the engine's thread never waits for a resolver.
#pragma once

#include <cstdint>
#include <memory>

#include "Options.h"
#include "TargetSchedule.h"

namespace vantick::cli {

// Holds a use of the library's shared stack for the run, so that the
// clients of the probes do not start and end it each time.
class SharedStackHold {
 public:
  SharedStackHold();
  ~SharedStackHold();
  SharedStackHold(const SharedStackHold&) = delete;
  SharedStackHold& operator=(const SharedStackHold&) = delete;
};

// The target's job: its address (an address as typed, else the name looked
// up once) and port under the limit; or, when the lookup fails, the
// result that each of its probes reports, as the one-target form reports a
// name that does not resolve. Needs a SharedStackHold. Raises nothing that
// the library raises. Every probe of the target ties its socket to `local`.
engine::ScheduledTarget LookUpTarget(const TargetOperand& target, std::int32_t connectTimeoutMs,
                                     const engine::LocalEnd& local);

}  // namespace vantick::cli
