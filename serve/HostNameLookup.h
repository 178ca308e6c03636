// The system's lookup of every address of a host name, both families, for
// the names of --allow.
#pragma once

#include <string>
#include <vector>

namespace vantick::serve {

// The addresses of `name`, each once, in the resolver's order; none, with
// the resolver's reason in `failure`, when the name does not resolve.
std::vector<std::string> LookUpHostName(const std::string& name, std::string& failure);

}  // namespace vantick::serve
