// What the built tool does differently on Windows, for the tests that run
// it. The POSIX twin of this header sits in ../posix; CMake puts the
// platform's folder on the include path.
#pragma once

#include <string_view>

namespace vantick::testing {

// Every line the tool writes ends with this.
inline constexpr std::string_view kToolLineEnd = "\r\n";

// The tool's exit code when a second stop request, sent while the first is
// still waited on, ends it at once: STATUS_CONTROL_C_EXIT, as the console
// ends a process that takes no Ctrl-C.
inline constexpr int kExitCodeOfAHurriedStop = static_cast<int>(0xC000013AU);

}  // namespace vantick::testing
