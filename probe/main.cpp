// vantick: probes a TCP port again and again and reports how long opening a
// connection takes.
#include <cstdint>
#include <exception>

#include "Arguments.h"
#include "FailureReport.h"
#include "IdTCPClient.h"
#include "ProbeDriver.h"
#include "ProbeEnvironment.h"
#include "ServeCommand.h"

int main(int argc, char** argv) {
  using namespace vantick::probe;
  const auto driver = &RunVantick<TIdTCPClient>;
  try {
    // Created before anything else: the stop signals must be blocked before
    // the process starts its first thread.
    ConsoleEnvironment environment;
    const CommandLine commandLine = vantick::console::ProgramArguments(argc, argv);
    if (vantick::serve::IsServeCommand(commandLine)) {
      vantick::serve::ConsoleServeEnvironment serveEnvironment(environment);
      return vantick::serve::RunServeCommand(commandLine, serveEnvironment);
    }
    return driver(commandLine, environment);
  } catch (const std::exception& failure) {
    // The driver is the place that lets the failure escape; its address in
    // the image stays the same from run to run.
    return ReportEscapedFailure(failure, reinterpret_cast<std::uintptr_t>(driver));
  }
}
