// The tool's two forms: the plain `vantick <host> <port>`, and the options
// form, whose first argument starts with "-".
#pragma once

#include "Arguments.h"
#include "ProbeEnvironment.h"

namespace vantick::cli {

// Runs the form the command line is in and gives the exit code. Failures
// that escape the form's driver escape from here too.
int RunTool(const CommandLine& commandLine, ProbeEnvironment& environment);

// The exit code after the report of a failure that escaped RunTool: 1 in
// the plain form, as always; 2 in the options form, where 1 means that no
// probe got a reply.
int EscapedFailureExitCode(const CommandLine& commandLine);

}  // namespace vantick::cli
