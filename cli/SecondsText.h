// Seconds as people write them on a command line, read exactly: the value
// of -i and of the prober service's --probe-interval.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace vantick::cli {

// Seconds as decimal digits with at most one decimal point ("2", "0.5",
// ".5", "2."), read exactly to the nanosecond; digits past the ninth
// decimal are dropped. A number with more than nine digits before the point
// (zeros in front aside) is read as nanoseconds::max(), past every limit.
std::optional<std::chrono::nanoseconds> ReadSeconds(std::string_view text);

}  // namespace vantick::cli
