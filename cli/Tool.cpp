/*
 * One test of the command line picks both the driver that runs and the exit code for a failure
 * that escapes it, so the two cannot disagree.
 */
#include "Tool.h"

#include "ClientProbe.h"
#include "IdTCPClient.h"
#include "Options.h"
#include "OptionsDriver.h"
#include "ProbeDriver.h"

namespace vantick::cli {

int RunTool(const CommandLine& commandLine, ProbeEnvironment& environment) {
  if (IsOptionsForm(commandLine)) return RunOptionsForm(commandLine, environment, &MakeClientProbe);
  return RunVantick<TIdTCPClient>(commandLine, environment);
}

int EscapedFailureExitCode(const CommandLine& commandLine) {
  return IsOptionsForm(commandLine) ? kExitUsageOrFailure : 1;
}

}  // namespace vantick::cli
