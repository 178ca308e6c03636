// The command line of the prober service, read by hand until the options
// parser takes `--serve` over: `vantick --serve [VALUE] [--allow LIST]...
// [--max-in-flight N] [--max-connections N] [--source ADDRESS] [--ca FILE] [--tls-insecure] [-v] [--targets FILE
// [--probe-interval S] [--probe-timeout MS] [--buckets LIST]]`, with --serve first. The value readers of
// ServeSettings.h do the real work, so that moving these few rules into the
// parser changes no behaviour.
#pragma once

#include "Arguments.h"
#include "Serve.h"

namespace vantick::serve {

inline constexpr std::string_view kServeUsage =
    "use \"vantick --serve [[ADDRESS:]PORT] [--allow LIST] [--max-in-flight N] [--max-connections N] "
    "[--source ADDRESS] [--ca FILE] [--tls-insecure] [-v] "
    "[--targets FILE [--probe-interval S] [--probe-timeout MS] [--buckets LIST]]\"";

// The first argument is --serve.
bool IsServeCommand(const cli::CommandLine& commandLine);

// The settings that the arguments after --serve give. A value for --serve
// is the next argument when it does not start with '-'.
Parsed<ServeSettings> ParseServeCommand(const cli::CommandLine& commandLine);

// Writes the banner and the one-blank line, reads the command line and
// runs the service. A usage error (a bad command line, or settings that
// RunServe refuses) gives its one-line reason and the usage line on
// standard error, and kUsageErrorExitCode.
int RunServeCommand(const cli::CommandLine& commandLine, ServeEnvironment& environment);

}  // namespace vantick::serve
