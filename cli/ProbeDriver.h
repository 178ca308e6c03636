// The tool from banner to "BYE".
#pragma once

#include <memory>

#include "Arguments.h"
#include "HostText.h"
#include "ToolTexts.h"
#include "IdStack.h"
#include "PortText.h"
#include "ProbeEnvironment.h"
#include "ProbeLoop.h"

namespace vantick::cli {

// Writes the banner and the one-blank line; with fewer than two arguments
// the usage line and nothing else (no client, so the socket library is
// never started). Otherwise creates the client with no owner, gives it
// argument 1 as the host and argument 2 as the port, and probes until a stop
// is requested; then destroys the client and writes "BYE". A host that is
// an IPv6 address is probed over IPv6, without the brackets it may have
// been typed in; the lines show it as typed. Returns the exit
// code. A failure while creating the client or setting host or port is not
// caught here: it escapes to the caller's failure report.
template <class Client>
int RunVantick(const CommandLine& commandLine, ProbeEnvironment& environment) {
  environment.WriteLine(texts::RSProbeBanner);
  environment.WriteLine(texts::RSProbeBlankLine);
  if (commandLine.Count() < 2) {
    environment.WriteLine(texts::RSProbeUsage);
    return 0;
  }
  {
    std::unique_ptr<Client> client = Client::Create();
    const TypedHost host = ClassifyHost(commandLine.Argument(1));
    client->SetHost(host.clientHost);
    if (host.kind == HostKind::IPv6Address) client->SetIPVersion(Id_IPv6);
    // The client keeps the low 16 bits: 65616 probes port 80, -1 port 65535.
    client->SetPort(PortTextToInt(commandLine.Argument(2)));
    RunProbes(*client, environment, commandLine.Argument(1));
  }
  environment.WriteLine(texts::RSProbeBye);
  return 0;
}

}  // namespace vantick::cli
