// The tool's lines as bytes, with the platform's line end from
// ToolPlatform.h (one per OS, chosen by CMake through the include path).
#pragma once

#include <string>
#include <vector>

#include "ToolPlatform.h"

namespace vantick::testing {

// `lines`, each followed by the tool's line end.
inline std::string ToolText(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text.append(line).append(kToolLineEnd);
  return text;
}

}  // namespace vantick::testing
