// vantick: probes a TCP port again and again and reports how long opening a
// connection takes.
#include <cstdint>
#include <exception>
#include <optional>

#include "Arguments.h"
#include "FailureReport.h"
#include "ProbeEnvironment.h"
#include "Tool.h"

int main(int argc, char** argv) {
  using namespace vantick::probe;
  const auto driver = &RunTool;
  std::optional<CommandLine> commandLine;
  try {
    // Created before anything else: the stop signals must be blocked before
    // the process starts its first thread.
    ConsoleEnvironment environment;
    commandLine.emplace(vantick::console::ProgramArguments(argc, argv));
    return driver(*commandLine, environment);
  } catch (const std::exception& failure) {
    // The driver is the place that lets the failure escape; its address in
    // the image stays the same from run to run.
    const int plainCode = ReportEscapedFailure(failure, reinterpret_cast<std::uintptr_t>(driver));
    return commandLine ? EscapedFailureExitCode(*commandLine) : plainCode;
  }
}
