// The process's own figures for the standard process metrics, as far as
// the platform gives them. One source file per OS; CMake picks it.
#pragma once

#include <optional>

namespace vantick::serve {

struct ProcessFigures {
  std::optional<double> cpuSeconds;        // user and system time
  std::optional<double> residentBytes;
  std::optional<double> virtualBytes;
  std::optional<double> startTimeSeconds;  // since the Unix epoch
  std::optional<double> openDescriptors;
  std::optional<double> maxDescriptors;
};

// Whatever cannot be read stays empty; raises nothing.
ProcessFigures ReadProcessFigures();

}  // namespace vantick::serve
