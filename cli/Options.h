// The options form of the command line: `vantick [OPTION]... [--] <host>
// <port>`, or `vantick [OPTION]... [--] TARGET...` with each target
// HOST:PORT, [IPV6]:PORT, or HOST with -p. Options come only before the
// first operand, "--" ends them; after `<host> <port>` the rest is ignored.
// A command line whose first argument starts with "-" is always this form
// (no host name begins with "-"), so an option the tool does not have is a
// usage error here, never a host; a host that starts with "-" comes after
// "--". Any other first argument is the plain form, which this parser never
// sees.
//
// Every option is declared once, in Options.cpp; the parser and the help
// text both come from that declaration.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Arguments.h"
#include "IdStack.h"
#include "Probe.h"

namespace vantick::cli {

// What the command line asks the tool to do.
enum class RunMode { Probe, Help, Version };

// Which of a name's addresses a target probes: the first of its family;
// the first of each family (-4 with -6), each a target of its own; or every
// address (-A), each a target of its own.
enum class AddressSpread { FirstAddress, EachFamily, EveryAddress };

// One target of a run of several, as its operand gave it.
struct TargetOperand {
  // The operand as typed: every line of the target starts with it.
  std::string typed;
  // The host part as typed (an IPv6 address keeps its brackets), for the
  // lines that show host and port.
  std::string host;
  // The host as the client takes it (an IPv6 address without brackets).
  std::string clientHost;
  std::uint16_t port = 0;
  TIdIPVersion family = Id_IPv4;
};

// The TLS handshake after the connect, and how it is checked.
struct TlsOptions {
  bool enabled = false;
  // The name sent and checked instead of the host.
  std::optional<std::string> sni;
  // Certificates trusted beside the system's store.
  std::optional<std::string> caFile;
  // The chain and the name are not checked; the certificate is still read.
  bool insecure = false;
};

// The probe run's settings, as the options and the host and port give them.
struct ProbeOptions {
  // Stop after this many probes; endless when empty.
  std::optional<std::int32_t> count;
  // From one probe's start to the next; the plain form's cadence when empty.
  std::optional<std::chrono::nanoseconds> interval;
  std::int32_t connectTimeoutMs = engine::kDefaultConnectTimeoutMs;
  TIdIPVersion family = Id_IPv4;
  AddressSpread spread = AddressSpread::FirstAddress;
  // With -A and only one of -4 and -6: the family of the addresses taken.
  std::optional<TIdIPVersion> everyAddressFamily;
  bool timestamps = false;
  bool microseconds = false;
  bool quiet = false;
  bool jsonLines = false;
  // Only the changes of state instead of every probe.
  bool changesOnly = false;
  // Look the name up before every probe and report a changed address.
  bool resolveEveryProbe = false;
  // The summary adds a histogram of the reply times.
  bool histogram = false;
  // -S and -I: the source address (a strict IPv4 or IPv6 address, as typed)
  // and the network interface of every probe. The parser does not ask the
  // system whether the interface exists (InterfaceProblem does).
  engine::LocalEnd local;
  TlsOptions tls;
  // Wait for the peer's first bytes after the connect (and TLS).
  bool firstByte = false;
  // The text the peer's first line must contain; implies firstByte.
  std::optional<std::string> expect;
  // The host as typed, for every line that shows it.
  std::string host;
  // The host as the client takes it (an IPv6 address without brackets).
  std::string clientHost;
  // The port as typed; the driver reads it with the port text rules.
  std::string portText;
  // Two or more targets, in the order given (a repeated target once): the
  // run of several targets; or one whose addresses spread over several.
  // Empty for one target, which host, clientHost, portText and family
  // describe.
  std::vector<TargetOperand> targets;
};

struct ParsedCommandLine {
  RunMode mode = RunMode::Probe;
  ProbeOptions probe;
  // The problem of a command line that is a usage error, in one line.
  std::optional<std::string> usageError;
};

// True when the first argument starts with "-": "--", an option of the
// tool, or one it does not have (which ParseOptionsForm reports). Anything
// else is the plain form, whose behaviour the options never change.
bool IsOptionsForm(const CommandLine& commandLine);

// Reads an options-form command line. A help or version request wins over
// whatever else the line holds, as long as it was read before a problem
// that stops the reading (a missing value at the end).
ParsedCommandLine ParseOptionsForm(const CommandLine& commandLine);

// The help text, one entry per line.
std::vector<std::string> HelpLines();

}  // namespace vantick::cli
