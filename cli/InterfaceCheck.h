// The question whether -I names an interface that the system can bind to,
// asked once before the run so that a wrong name is a usage error and not
// every probe's failure.
#pragma once

#include <optional>
#include <string>

namespace vantick::cli {

// The usage error's text for the interface `name`: none when the system has
// it; its absence, or that the system cannot tie a socket to an interface
// (Windows), otherwise. Takes a use of the library's stack for the question.
std::optional<std::string> InterfaceProblem(const std::string& name);

}  // namespace vantick::cli
