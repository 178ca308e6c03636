#include "Options.h"

#include <getopt.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "HostText.h"
#include "IdIPAddress.h"
#include "SecondsText.h"
#include "ToolTexts.h"
#include "Rtl/RtlFormat.h"

namespace vantick::cli {

namespace {

using std::chrono::nanoseconds;

// The shortest interval: a probe every 0.1 s is already ten a second.
constexpr nanoseconds kShortestInterval = std::chrono::milliseconds(100);
// The longest: nine digits of whole seconds (some 31 years), which keeps
// every later sum of clock readings far from overflow.
constexpr nanoseconds kLongestInterval = std::chrono::seconds(999'999'999) + nanoseconds(999'999'999);

std::string Problem(std::string_view format, std::string_view text) { return FormatText(format, {text}); }

// Plain decimal digits only, from `lowest` to 2147483647: no sign, no
// blanks, no other base, so that "010" is ten and "0x10" is refused.
std::optional<std::int32_t> ReadWholeNumber(std::string_view text, std::int32_t lowest) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) return std::nullopt;
  }
  if (value < lowest) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// A port of a target or of -p: plain decimal digits, 1 to 65535.
std::optional<std::uint16_t> ReadPort(std::string_view text) {
  const std::optional<std::int32_t> port = ReadWholeNumber(text, 1);
  if (!port || *port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

// An operand split into its host and its port text: "HOST:PORT" (one colon)
// and "[ADDRESS]:PORT". Anything else, a bare IPv6 address included, has no
// port of its own.
struct SplitOperand {
  std::string host;
  std::optional<std::string> portText;
};

SplitOperand Split(std::string_view operand) {
  if (operand.starts_with('[')) {
    const std::size_t close = operand.find("]:");
    if (close != std::string_view::npos) {
      return {std::string(operand.substr(0, close + 1)), std::string(operand.substr(close + 2))};
    }
    return {std::string(operand), std::nullopt};
  }
  const std::size_t colon = operand.find(':');
  if (colon == std::string_view::npos || operand.find(':', colon + 1) != std::string_view::npos) {
    return {std::string(operand), std::nullopt};
  }
  return {std::string(operand.substr(0, colon)), std::string(operand.substr(colon + 1))};
}

// What the options record while the command line is read. The first
// problem found is the one reported.
struct Reading {
  ParsedCommandLine parsed;
  std::optional<TIdIPVersion> family;
  bool bothFamilies = false;
  bool everyAddress = false;
  std::optional<std::string> problem;
  // -p: the port of the targets written without one.
  std::optional<std::uint16_t> port;
  // -S: the family of the source address, which every target must share.
  std::optional<TIdIPVersion> sourceFamily;

  void Fail(std::string text) {
    if (!problem) problem = std::move(text);
  }
  void RequestFamily(TIdIPVersion requested) {
    if (family && *family != requested) bothFamilies = true;
    family = requested;
  }
};

enum class OptionId {
  Count, Interval, Timeout, Port, IPv4, IPv6, AllAddresses, Source, Interface, Timestamp, Micro, Quiet, Json, Changes,
  Resolve, Histogram, Tls, Sni, Ca, TlsInsecure, FirstByte, Expect, Help, Version
};

// One option: its names, the name of its value (none for a flag) and its
// help text.
struct OptionDeclaration {
  OptionId id;
  char shortName;        // '\0' when it has none
  const char* longName;  // nullptr when it has none
  const char* valueName;  // nullptr for a flag
  std::string_view help;
};

// The one place where the options form's options are declared, in the
// order the help lists them. The parser and the help both read this table.
constexpr std::array kOptions = {
    OptionDeclaration{OptionId::Count, 'c', "count", "N", texts::RSHelpCount},
    OptionDeclaration{OptionId::Interval, 'i', "interval", "S", texts::RSHelpInterval},
    OptionDeclaration{OptionId::Timeout, 'w', "timeout", "MS", texts::RSHelpTimeout},
    OptionDeclaration{OptionId::Port, 'p', "port", "PORT", texts::RSHelpPort},
    OptionDeclaration{OptionId::IPv4, '4', nullptr, nullptr, texts::RSHelpIPv4},
    OptionDeclaration{OptionId::IPv6, '6', nullptr, nullptr, texts::RSHelpIPv6},
    OptionDeclaration{OptionId::AllAddresses, 'A', "all-addresses", nullptr, texts::RSHelpAllAddresses},
    OptionDeclaration{OptionId::Source, 'S', "source", "ADDRESS", texts::RSHelpSource},
    OptionDeclaration{OptionId::Interface, 'I', "interface", "NAME", texts::RSHelpInterface},
    OptionDeclaration{OptionId::Timestamp, 'D', "timestamp", nullptr, texts::RSHelpTimestamp},
    OptionDeclaration{OptionId::Micro, 'u', "micro", nullptr, texts::RSHelpMicro},
    OptionDeclaration{OptionId::Quiet, 'q', "quiet", nullptr, texts::RSHelpQuiet},
    OptionDeclaration{OptionId::Json, '\0', "json", nullptr, texts::RSHelpJson},
    OptionDeclaration{OptionId::Changes, '\0', "changes", nullptr, texts::RSHelpChanges},
    OptionDeclaration{OptionId::Resolve, 'r', "resolve-every-probe", nullptr, texts::RSHelpResolve},
    OptionDeclaration{OptionId::Histogram, '\0', "histogram", nullptr, texts::RSHelpHistogram},
    OptionDeclaration{OptionId::Tls, '\0', "tls", nullptr, texts::RSHelpTls},
    OptionDeclaration{OptionId::Sni, '\0', "sni", "NAME", texts::RSHelpSni},
    OptionDeclaration{OptionId::Ca, '\0', "ca", "FILE", texts::RSHelpCa},
    OptionDeclaration{OptionId::TlsInsecure, '\0', "tls-insecure", nullptr, texts::RSHelpTlsInsecure},
    OptionDeclaration{OptionId::FirstByte, '\0', "first-byte", nullptr, texts::RSHelpFirstByte},
    OptionDeclaration{OptionId::Expect, '\0', "expect", "TEXT", texts::RSHelpExpect},
    OptionDeclaration{OptionId::Help, 'h', "help", nullptr, texts::RSHelpHelp},
    OptionDeclaration{OptionId::Version, 'V', "version", nullptr, texts::RSHelpVersion},
};

const OptionDeclaration* FindShort(char name) {
  for (const OptionDeclaration& option : kOptions) {
    if (name != '\0' && option.shortName == name) return &option;
  }
  return nullptr;
}

// What an option does. A value is checked as it is read; an option given
// twice takes its last value.
void Apply(const OptionDeclaration& option, const char* value, Reading& reading) {
  ProbeOptions& probe = reading.parsed.probe;
  const std::string text = value == nullptr ? std::string() : std::string(value);
  switch (option.id) {
    case OptionId::Count:
      probe.count = ReadWholeNumber(text, 1);
      if (!probe.count) reading.Fail(Problem(texts::RSOptionsBadCount, text));
      break;
    case OptionId::Interval:
      probe.interval = ReadSeconds(text);
      if (!probe.interval) {
        reading.Fail(Problem(texts::RSOptionsBadInterval, text));
      } else if (*probe.interval < kShortestInterval) {
        reading.Fail(Problem(texts::RSOptionsShortInterval, text));
      } else if (*probe.interval > kLongestInterval) {
        reading.Fail(Problem(texts::RSOptionsLongInterval, text));
      }
      break;
    case OptionId::Timeout:
      if (const auto milliseconds = ReadWholeNumber(text, 1)) {
        probe.connectTimeoutMs = *milliseconds;
      } else {
        reading.Fail(Problem(texts::RSOptionsBadTimeout, text));
      }
      break;
    case OptionId::Port:
      reading.port = ReadPort(text);
      if (!reading.port) reading.Fail(Problem(texts::RSOptionsBadPort, text));
      break;
    case OptionId::IPv4: reading.RequestFamily(Id_IPv4); break;
    case OptionId::IPv6: reading.RequestFamily(Id_IPv6); break;
    case OptionId::AllAddresses: reading.everyAddress = true; break;
    case OptionId::Source:
      // The strict reader: no zone, no brackets, no older IPv4 forms, so that
      // the address bound is the one the lines would show.
      if (const std::optional<TIdIPAddress> address = TIdIPAddress::TryParseStrict(text)) {
        probe.local.address = text;
        reading.sourceFamily = address->Version();
      } else {
        reading.Fail(Problem(texts::RSOptionsBadSource, text));
      }
      break;
    case OptionId::Interface:
      // Whether the system has it is asked only once the line is read
      // (InterfaceProblem), since that takes the socket stack.
      if (text.empty()) reading.Fail(Problem(texts::RSOptionsNoSuchInterface, text));
      probe.local.interfaceName = text;
      break;
    case OptionId::Timestamp: probe.timestamps = true; break;
    case OptionId::Micro: probe.microseconds = true; break;
    case OptionId::Quiet: probe.quiet = true; break;
    case OptionId::Json: probe.jsonLines = true; break;
    case OptionId::Changes: probe.changesOnly = true; break;
    case OptionId::Resolve: probe.resolveEveryProbe = true; break;
    case OptionId::Histogram: probe.histogram = true; break;
    case OptionId::Tls: probe.tls.enabled = true; break;
    case OptionId::Sni:
      if (text.empty()) reading.Fail(Problem(texts::RSOptionsEmptyValue, "--sni"));
      probe.tls.sni = text;
      break;
    case OptionId::Ca:
      if (text.empty()) reading.Fail(Problem(texts::RSOptionsEmptyValue, "--ca"));
      probe.tls.caFile = text;
      break;
    case OptionId::TlsInsecure: probe.tls.insecure = true; break;
    case OptionId::FirstByte: probe.firstByte = true; break;
    case OptionId::Expect:
      if (text.empty()) reading.Fail(Problem(texts::RSOptionsEmptyValue, "--expect"));
      probe.expect = text;
      probe.firstByte = true;
      break;
    // Help and version win over every problem of the line, so reading
    // goes on after a problem.
    case OptionId::Help: reading.parsed.mode = RunMode::Help; break;
    case OptionId::Version: reading.parsed.mode = RunMode::Version; break;
  }
}

// getopt_long's code for the long option at `index` of kOptions: above
// every character, so that it never meets a short option.
constexpr int kLongCodeBase = 0x100;

// The C library's option reader, over the table. "+" stops at the first
// argument that is not an option (the host), as "--" does; ":" makes a
// missing value its own answer. Nothing is written by getopt itself: every
// problem is reported in the tool's own words. getopt keeps its place in
// globals, so a reading starts it afresh (optind 0) and runs to the end
// before anything else reads options.
std::vector<std::string> ReadOptions(const CommandLine& commandLine, Reading& reading) {
  std::vector<std::string> arguments{"vantick"};
  for (int i = 1; i <= commandLine.Count(); ++i) arguments.push_back(commandLine.Argument(i));
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(arguments.size());

  std::string shortOptions = "+:";
  std::vector<option> longOptions;
  for (std::size_t i = 0; i < kOptions.size(); ++i) {
    const OptionDeclaration& declared = kOptions[i];
    if (declared.shortName != '\0') {
      shortOptions += declared.shortName;
      if (declared.valueName != nullptr) shortOptions += ':';
    }
    if (declared.longName != nullptr) {
      longOptions.push_back({declared.longName, declared.valueName != nullptr ? required_argument : no_argument,
                             nullptr, kLongCodeBase + static_cast<int>(i)});
    }
  }
  longOptions.push_back({nullptr, 0, nullptr, 0});

  // The name of the option at kOptions[index], as the help writes it.
  const auto longName = [](int code) { return std::string("--") + kOptions[code - kLongCodeBase].longName; };
  // The argument that held the option just read, up to any "=".
  const auto typedName = [&arguments](int index) {
    const std::string& text = arguments[static_cast<std::size_t>(index)];
    return text.substr(0, text.find('='));
  };

  opterr = 0;
  optind = 0;
  int afterLastOption = 1;
  while (true) {
    const int code = getopt_long(argc, argv.data(), shortOptions.c_str(), longOptions.data(), nullptr);
    if (code == -1) break;
    afterLastOption = optind;
    const bool flagGivenValue = (code == ':' || code == '?') && optopt >= kLongCodeBase &&
                                kOptions[static_cast<std::size_t>(optopt - kLongCodeBase)].valueName == nullptr;
    if (flagGivenValue) {
      // "--json=1", or a prefix of the name given a value. The C libraries
      // answer this one differently (glibc '?', MinGW's ':'), so it is told
      // apart by the option, not by the answer.
      const std::string typed = typedName(optind - 1);
      reading.Fail(typed == longName(optopt) ? Problem(texts::RSOptionsNoValue, typed)
                                             : Problem(texts::RSOptionsUnknown, typed));
    } else if (code == ':') {
      // An option takes the next argument as its value whatever it is, so
      // a value can only be missing after the last argument.
      reading.Fail(Problem(texts::RSOptionsValueMissing, commandLine.Argument(commandLine.Count())));
    } else if (code == '?') {
      if (optopt != 0 && optopt < kLongCodeBase) {
        reading.Fail(Problem(texts::RSOptionsUnknown, std::string{'-', static_cast<char>(optopt)}));
      } else {
        reading.Fail(Problem(texts::RSOptionsUnknown, typedName(optind - 1)));
      }
    } else if (code >= kLongCodeBase) {
      // getopt_long takes an unambiguous prefix of a long name; the tool
      // takes only the whole name, so that a later option can never change
      // what a command line means.
      const bool valueApart = optarg != nullptr && optarg == argv[static_cast<std::size_t>(optind - 1)];
      const std::string typed = typedName(optind - (valueApart ? 2 : 1));
      if (typed != longName(code)) {
        reading.Fail(Problem(texts::RSOptionsUnknown, typed));
      } else {
        Apply(kOptions[static_cast<std::size_t>(code - kLongCodeBase)], optarg, reading);
      }
    } else {
      Apply(*FindShort(static_cast<char>(code)), optarg, reading);
    }
  }
  // getopt steps over a "--" that ends the options; the host after it may
  // start with "-".
  const int firstRest = optind;
  std::vector<std::string> rest;
  if (firstRest > afterLastOption) rest.emplace_back("--");
  for (int i = firstRest; i < argc; ++i) rest.push_back(arguments[static_cast<std::size_t>(i)]);
  return rest;
}

// The targets of a run: each operand HOST:PORT, [IPV6]:PORT, or a host
// that -p gives its port. A target given twice is probed once.
void TakeTargets(const std::vector<std::string>& operands, Reading& reading) {
  std::vector<TargetOperand>& targets = reading.parsed.probe.targets;
  // Host and port of the targets taken, so that ten thousand operands are
  // not compared pairwise.
  std::unordered_set<std::string> known;
  for (const std::string& operand : operands) {
    SplitOperand split = Split(operand);
    std::optional<std::uint16_t> port = reading.port;
    if (split.portText) {
      port = ReadPort(*split.portText);
      if (!port) return reading.Fail(Problem(texts::RSOptionsBadTargetPort, operand));
    }
    if (split.host.empty() || split.host == "[]") return reading.Fail(Problem(texts::RSOptionsTargetHostMissing, operand));
    if (!port) return reading.Fail(Problem(texts::RSOptionsTargetPortMissing, operand));
    const bool repeated = !known.insert(std::to_string(*port) + " " + split.host).second;
    if (!repeated) targets.push_back(TargetOperand{operand, split.host, {}, *port, Id_IPv4});
  }
}

// True when a target's addresses become several targets: -A, or -4 with -6.
bool Spreads(const Reading& reading) { return reading.everyAddress || reading.bothFamilies; }

// Takes the host and the port from what the options left: "--" when it
// ended them, then the host, the port and whatever follows them; or the
// targets, when the first operand has a port of its own or -p gives one
// (but "-p P HOST PORT" is still one host and its port).
void TakeHostAndPort(const std::vector<std::string>& rest, Reading& reading) {
  std::size_t next = 0;
  if (next < rest.size() && rest[next] == "--") {
    ++next;
  } else if (next < rest.size() && rest[next].starts_with('-')) {
    // A host never starts with "-" unless "--" came first.
    reading.Fail(Problem(texts::RSOptionsUnknown, rest[next]));
    return;
  }
  if (next >= rest.size()) {
    reading.Fail(std::string(texts::RSOptionsHostMissing));
    return;
  }
  ProbeOptions& probe = reading.parsed.probe;
  const std::vector<std::string> operands(rest.begin() + static_cast<std::ptrdiff_t>(next), rest.end());
  const bool firstHasPort = Split(operands[0]).portText.has_value();
  const bool hostAndPort = !firstHasPort && (!reading.port || (operands.size() == 2 && ReadWholeNumber(operands[1], 0)));
  if (!hostAndPort) {
    TakeTargets(operands, reading);
    if (reading.problem) return;
    if (probe.targets.size() > 1 || Spreads(reading)) {
      // The names of several targets are looked up once, before the run.
      if (probe.resolveEveryProbe) reading.Fail(std::string(texts::RSOptionsResolveOneTarget));
      return;
    }
    // One target: the run of one host and port, as today.
    probe.host = probe.targets.front().host;
    probe.portText = std::to_string(probe.targets.front().port);
    probe.targets.clear();
    return;
  }
  probe.host = operands[0];
  if (operands.size() < 2) {
    reading.Fail(Problem(texts::RSOptionsPortMissing, probe.host));
    return;
  }
  probe.portText = operands[1];
  if (Spreads(reading)) {
    // A host and port whose addresses spread over several targets: the run
    // of several, with the one target written as HOST:PORT.
    const std::optional<std::uint16_t> port = ReadPort(probe.portText);
    if (!port) return reading.Fail(Problem(texts::RSOptionsBadPort, probe.portText));
    if (probe.resolveEveryProbe) return reading.Fail(std::string(texts::RSOptionsResolveOneTarget));
    const bool bare6 = probe.host.find(':') != std::string::npos && !probe.host.starts_with('[');
    const std::string shownHost = bare6 ? "[" + probe.host + "]" : probe.host;
    probe.targets.push_back(TargetOperand{shownHost + ":" + probe.portText, probe.host, {}, *port, Id_IPv4});
  }
}

using engine::FamilyName;

// The family of `typed` (a host as typed): the host's own unless -4, -6 or
// the source address says otherwise; an address of another family than the
// one asked for is a usage error. A name is looked up in the source's
// family, so that `-S ::1 localhost` probes localhost's IPv6 address; a name
// without an address of that family fails its lookup as any name does.
TIdIPVersion FamilyOf(const std::string& typed, const TypedHost& host, Reading& reading) {
  const ProbeOptions& probe = reading.parsed.probe;
  const bool typedAddress = host.kind != HostKind::Name;
  const TIdIPVersion hostFamily = host.kind == HostKind::IPv6Address ? Id_IPv6 : Id_IPv4;
  if (reading.bothFamilies) {
    // An address has one family, and so has a source; -A alone takes an
    // address as its one address.
    if (typedAddress) {
      reading.Fail(Problem(texts::RSOptionsBothFamiliesAddress, typed));
    } else if (reading.sourceFamily) {
      reading.Fail(FormatText(texts::RSOptionsBothFamiliesSource,
                              {FamilyName(*reading.sourceFamily), probe.local.address}));
    }
    return hostFamily;
  }
  if (reading.family == Id_IPv4 && host.kind == HostKind::IPv6Address) {
    reading.Fail(Problem(texts::RSOptionsIPv6HostWithIPv4, typed));
  } else if (reading.family == Id_IPv6 && host.kind == HostKind::IPv4Address) {
    reading.Fail(Problem(texts::RSOptionsIPv4HostWithIPv6, typed));
  } else if (reading.sourceFamily && reading.family && *reading.family != *reading.sourceFamily) {
    reading.Fail(FormatText(texts::RSOptionsSourceWithFamily, {reading.family == Id_IPv6 ? "-6" : "-4",
                                                               FamilyName(*reading.sourceFamily), probe.local.address}));
  } else if (reading.sourceFamily && typedAddress && hostFamily != *reading.sourceFamily) {
    reading.Fail(FormatText(texts::RSOptionsSourceWithHost, {FamilyName(*reading.sourceFamily), probe.local.address,
                                                             FamilyName(hostFamily), typed}));
  }
  if (reading.family) return *reading.family;
  if (typedAddress) return hostFamily;
  return reading.sourceFamily.value_or(Id_IPv4);
}

void ChooseFamily(Reading& reading) {
  ProbeOptions& probe = reading.parsed.probe;
  if (reading.everyAddress) {
    probe.spread = AddressSpread::EveryAddress;
    // A source binds one family, so only that family's addresses can be
    // probed from it.
    if (!reading.bothFamilies) probe.everyAddressFamily = reading.family ? reading.family : reading.sourceFamily;
  } else if (reading.bothFamilies) {
    probe.spread = AddressSpread::EachFamily;
  }
  if (!probe.targets.empty()) {
    for (TargetOperand& target : probe.targets) {
      const TypedHost host = ClassifyHost(target.host);
      target.clientHost = host.clientHost;
      target.family = FamilyOf(target.host, host, reading);
    }
    return;
  }
  const TypedHost host = ClassifyHost(probe.host);
  probe.clientHost = host.clientHost;
  probe.family = FamilyOf(probe.host, host, reading);
}

// "-c, --count N", "-4", "    --json": the names as the help shows them,
// long-only options lined up with the long names of the others.
std::string OptionNames(const OptionDeclaration& option) {
  std::string text = option.shortName == '\0' ? "    " : std::string{'-', option.shortName};
  if (option.longName != nullptr) {
    if (option.shortName != '\0') text += ", ";
    text += std::string("--") + option.longName;
  }
  if (option.valueName != nullptr) text += std::string(" ") + option.valueName;
  return text;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (true) {
    const std::size_t end = text.find("\r\n");
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 2);
  }
}

}  // namespace

bool IsOptionsForm(const CommandLine& commandLine) {
  // No host name begins with "-" (a DNS label never does), so such a first
  // argument was meant as an option; read as a host, "-x 127.0.0.1 80" would
  // probe the host "-x" at the port "127.0.0.1".
  return commandLine.Count() >= 1 && commandLine.Argument(1).starts_with('-');
}

namespace {

// The TLS options need --tls.
void CheckPhases(Reading& reading) {
  const ProbeOptions& probe = reading.parsed.probe;
  const bool tlsDetail = probe.tls.sni || probe.tls.caFile || probe.tls.insecure;
  if (tlsDetail && !probe.tls.enabled) reading.Fail(std::string(texts::RSOptionsTlsDetailWithoutTls));
}

}  // namespace

ParsedCommandLine ParseOptionsForm(const CommandLine& commandLine) {
  Reading reading;
  const std::vector<std::string> rest = ReadOptions(commandLine, reading);
  // The help and the version win over every problem of the line.
  if (reading.parsed.mode == RunMode::Help || reading.parsed.mode == RunMode::Version) {
    return std::move(reading.parsed);
  }
  if (!reading.problem) TakeHostAndPort(rest, reading);
  if (!reading.problem) ChooseFamily(reading);
  if (!reading.problem) CheckPhases(reading);
  reading.parsed.usageError = std::move(reading.problem);
  return std::move(reading.parsed);
}

std::vector<std::string> HelpLines() {
  std::vector<std::string> lines = SplitLines(texts::RSHelpHead);
  constexpr std::size_t kDescriptionColumn = 22;
  for (const OptionDeclaration& option : kOptions) {
    const std::vector<std::string> description = SplitLines(option.help);
    for (std::size_t i = 0; i < description.size(); ++i) {
      std::string line = i == 0 ? "  " + OptionNames(option) : std::string();
      line.resize(std::max(line.size() + 1, kDescriptionColumn), ' ');
      lines.push_back(line + description[i]);
    }
  }
  for (std::string& line : SplitLines(texts::RSHelpTail)) lines.push_back(std::move(line));
  return lines;
}

}  // namespace vantick::cli
