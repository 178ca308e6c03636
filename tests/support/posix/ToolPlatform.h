// What the built tool does differently on a POSIX system, for the tests that
// run it. The Windows twin of this header sits in ../windows; CMake puts the
// platform's folder on the include path.
#pragma once

#include <csignal>
#include <string_view>

namespace vantick::testing {

// Every line the tool writes ends with this.
inline constexpr std::string_view kToolLineEnd = "\n";

// The tool's exit code when a second stop request, sent while the first is
// still waited on, ends it at once: 128 + SIGINT, as a shell reports it.
inline constexpr int kExitCodeOfAHurriedStop = 128 + SIGINT;

}  // namespace vantick::testing
