// vantick: probes a TCP port again and again and reports how long opening a
// connection takes.
#include <cstdint>
#include <exception>
#include <optional>

#include "Arguments.h"
#include "FailureReport.h"
#include "ProbeEnvironment.h"
#include "ServeCommand.h"
#include "Tool.h"

int main(int argc, char** argv) {
  using namespace vantick::cli;
  const auto driver = &RunTool;
  // Before anything opens a descriptor: a closed standard one would be the
  // number that a probe's socket gets.
  vantick::console::EnsureStandardDescriptors();
  // Before the process starts its first thread, so that the stop signals are
  // blocked in every thread; and until the end, so that a stop also ends a
  // failure report that cannot be written.
  ConsoleEnvironment environment;
  std::optional<CommandLine> commandLine;
  bool serving = false;
  try {
    commandLine.emplace(vantick::console::ProgramArguments(argc, argv));
    if (vantick::serve::IsServeCommand(*commandLine)) {
      serving = true;
      return environment.ExitCode(vantick::serve::RunServeCommand(*commandLine, environment));
    }
    return environment.ExitCode(driver(*commandLine, environment));
  } catch (const std::exception& failure) {
    // The driver is the place that lets the failure escape; its address in
    // the image stays the same from run to run.
    const int plainCode = ReportEscapedFailure(failure, reinterpret_cast<std::uintptr_t>(driver));
    // "--serve" starts with "-" but is no option of the probing forms; its
    // failure report keeps the plain form's code.
    return commandLine && !serving ? EscapedFailureExitCode(*commandLine) : plainCode;
  }
}
