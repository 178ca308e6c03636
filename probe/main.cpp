// vantick: probes a TCP port again and again and reports how long opening a
// connection takes.
#include <cstdint>
#include <exception>

#include "Arguments.h"
#include "FailureReport.h"
#include "IdTCPClient.h"
#include "ProbeDriver.h"
#include "ProbeEnvironment.h"

int main(int argc, char** argv) {
  using namespace vantick::probe;
  const auto driver = &RunVantick<TIdTCPClient>;
  // Before anything opens a descriptor: a closed standard one would be the
  // number that a probe's socket gets.
  vantick::console::EnsureStandardDescriptors();
  // Before the process starts its first thread, so that the stop signals are
  // blocked in every thread; and until the end, so that a stop also ends a
  // failure report that cannot be written.
  ConsoleEnvironment environment;
  try {
    return environment.ExitCode(driver(vantick::console::ProgramArguments(argc, argv), environment));
  } catch (const std::exception& failure) {
    // The driver is the place that lets the failure escape; its address in
    // the image stays the same from run to run.
    return ReportEscapedFailure(failure, reinterpret_cast<std::uintptr_t>(driver));
  }
}
