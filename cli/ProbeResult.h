// A probe of the options form as the run numbered and dated it.
#pragma once

#include <chrono>
#include <cstdint>

#include "Probe.h"

namespace vantick::cli {

using engine::ProbeOutcome;
using engine::ProbeResult;

struct ProbeRecord {
  std::int64_t sequence = 0;  // from 1
  std::chrono::system_clock::time_point started;
  ProbeResult result;
};

}  // namespace vantick::cli
