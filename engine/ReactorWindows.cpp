#include <limits>

#include "Reactor.h"

namespace vantick::engine {

// Windows has no per-process limit on sockets to raise.
std::size_t RaiseDescriptorLimit() { return std::numeric_limits<std::size_t>::max(); }

// select reports a failed connect in the exception set only.
bool ConnectFailureIsExceptional() { return true; }

}  // namespace vantick::engine
