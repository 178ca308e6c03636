// The options form's probe over the library's TCP client.
#pragma once

#include <memory>

#include "ProbeTarget.h"

namespace vantick::cli {

// A target that probes with a TIdTCPClient of its own, created here (which
// raises what creating the client raises) and destroyed with the target.
std::unique_ptr<ProbeTarget> MakeClientProbe(const ProbeTargetSettings& settings);

}  // namespace vantick::cli
