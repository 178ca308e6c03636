#include "Options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>

#include "HostText.h"
#include "IdResourceStrings.h"
#include "Rtl/RtlFormat.h"

namespace vantick::probe {

namespace {

using std::chrono::nanoseconds;

// The shortest interval: a probe every 0.1 s is already ten a second.
constexpr nanoseconds kShortestInterval = std::chrono::milliseconds(100);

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

// Seconds as decimal digits with at most one decimal point ("2", "0.5",
// ".5", "2."), read exactly to the nanosecond; digits past the ninth
// decimal are dropped. At most nine digits before the point.
std::optional<nanoseconds> ReadSeconds(std::string_view text) {
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  const auto allDigits = [](std::string_view part) {
    return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (whole.empty() && fraction.empty()) return std::nullopt;
  if (!allDigits(whole) || !allDigits(fraction)) return std::nullopt;
  const std::string_view significant = whole.substr(std::min(whole.find_first_not_of('0'), whole.size()));
  if (significant.size() > 9) return std::nullopt;
  std::int64_t ns = 0;
  for (const char c : significant) ns = ns * 10 + (c - '0');
  ns *= 1'000'000'000;
  std::int64_t scale = 100'000'000;
  for (std::size_t i = 0; i < fraction.size() && i < 9; ++i, scale /= 10) ns += (fraction[i] - '0') * scale;
  return nanoseconds(ns);
}

// What the declared options record while CLI11 reads the command line. The
// first problem found is the one reported.
struct Reading {
  ParsedCommandLine parsed;
  std::optional<AddressFamily> family;
  bool bothFamilies = false;
  std::optional<std::string> problem;

  void Fail(std::string text) {
    if (!problem) problem = std::move(text);
  }
  void RequestFamily(AddressFamily requested) {
    if (family && *family != requested) bothFamilies = true;
    family = requested;
  }
};

// The one place where the options form's options are declared: names, the
// value's name, the help text and what the option does.
void DeclareOptions(CLI::App& app, Reading& reading) {
  ProbeOptions& probe = reading.parsed.probe;
  const auto flag = [&app](const std::string& names, std::string_view help, std::function<void()> action) {
    return app.add_flag_callback(names, std::move(action), std::string(help));
  };
  const auto value = [&app](const std::string& names, const char* valueName, std::string_view help,
                            std::function<void(const std::string&)> action) {
    return app.add_option_function<std::string>(names, std::move(action), std::string(help))
        ->type_name(valueName)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  };

  value("-c,--count", "N", texts::RSHelpCount, [&](const std::string& text) {
    probe.count = ReadWholeNumber(text, 1);
    if (!probe.count) reading.Fail(Problem(texts::RSOptionsBadCount, text));
  });
  value("-i,--interval", "S", texts::RSHelpInterval, [&](const std::string& text) {
    probe.interval = ReadSeconds(text);
    if (!probe.interval) {
      reading.Fail(Problem(texts::RSOptionsBadInterval, text));
    } else if (*probe.interval < kShortestInterval) {
      reading.Fail(Problem(texts::RSOptionsShortInterval, text));
    }
  });
  value("-w,--timeout", "MS", texts::RSHelpTimeout, [&](const std::string& text) {
    const auto milliseconds = ReadWholeNumber(text, 1);
    if (milliseconds) {
      probe.connectTimeoutMs = *milliseconds;
    } else {
      reading.Fail(Problem(texts::RSOptionsBadTimeout, text));
    }
  });
  flag("-4", texts::RSHelpIPv4, [&] { reading.RequestFamily(AddressFamily::IPv4); });
  flag("-6", texts::RSHelpIPv6, [&] { reading.RequestFamily(AddressFamily::IPv6); });
  flag("-D,--timestamp", texts::RSHelpTimestamp, [&] { probe.timestamps = true; });
  flag("-u,--micro", texts::RSHelpMicro, [&] { probe.microseconds = true; });
  flag("-q,--quiet", texts::RSHelpQuiet, [&] { probe.quiet = true; });
  flag("--json", texts::RSHelpJson, [&] { probe.jsonLines = true; });
  // Read as soon as they are seen, so that they win over a later problem.
  flag("-h,--help", texts::RSHelpHelp, [&] { reading.parsed.mode = RunMode::Help; })->trigger_on_parse();
  flag("-V,--version", texts::RSHelpVersion, [&] { reading.parsed.mode = RunMode::Version; })->trigger_on_parse();
}

// A CLI11 application that reads options up to the first argument that is
// not one (the host) or up to "--", and hands everything from there on back
// as the remaining arguments, together with the options it does not know.
std::unique_ptr<CLI::App> MakeApp(Reading& reading) {
  auto app = std::make_unique<CLI::App>("", "vantick");
  app->set_help_flag();
  app->prefix_command();
  app->allow_extras();
  DeclareOptions(*app, reading);
  return app;
}

// Takes the host and the port from what CLI11 left: options it did not
// know come first, then "--" when it was given, then the host, the port and
// whatever follows them.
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
  probe.host = rest[next];
  if (next + 1 >= rest.size()) {
    reading.Fail(Problem(texts::RSOptionsPortMissing, probe.host));
    return;
  }
  probe.portText = rest[next + 1];
}

// The family follows the host unless -4 or -6 says otherwise; an address of
// the other family than the one asked for is a usage error.
void ChooseFamily(Reading& reading) {
  ProbeOptions& probe = reading.parsed.probe;
  const TypedHost host = ClassifyHost(probe.host);
  probe.clientHost = host.clientHost;
  if (reading.bothFamilies) {
    reading.Fail(std::string(texts::RSOptionsBothFamilies));
  } else if (reading.family == AddressFamily::IPv4 && host.kind == HostKind::IPv6Address) {
    reading.Fail(Problem(texts::RSOptionsIPv6HostWithIPv4, probe.host));
  } else if (reading.family == AddressFamily::IPv6 && host.kind == HostKind::IPv4Address) {
    reading.Fail(Problem(texts::RSOptionsIPv4HostWithIPv6, probe.host));
  }
  probe.family = reading.family.value_or(host.kind == HostKind::IPv6Address ? AddressFamily::IPv6
                                                                            : AddressFamily::IPv4);
}

// "-c, --count N", "-4", "    --json": the names as the help shows them,
// long-only options lined up with the long names of the others.
std::string OptionNames(const CLI::Option& option) {
  std::string text = option.get_snames().empty() ? "    " : "";
  std::string separator;
  for (const std::string& name : option.get_snames()) {
    text += separator + "-" + name;
    separator = ", ";
  }
  for (const std::string& name : option.get_lnames()) {
    text += separator + "--" + name;
    separator = ", ";
  }
  if (option.get_type_size() != 0) text += " " + option.get_type_name();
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
  if (commandLine.Count() < 1) return false;
  const std::string& first = commandLine.Argument(1);
  if (first == "--") return true;
  Reading unused;
  const std::unique_ptr<CLI::App> app = MakeApp(unused);
  if (first.starts_with("--")) {
    const std::string name = first.substr(0, first.find('='));
    return app->get_option_no_throw(name) != nullptr;
  }
  return first.size() >= 2 && first[0] == '-' && app->get_option_no_throw(first.substr(0, 2)) != nullptr;
}

ParsedCommandLine ParseOptionsForm(const CommandLine& commandLine) {
  Reading reading;
  const std::unique_ptr<CLI::App> app = MakeApp(reading);
  // CLI11 takes the arguments last one first.
  std::vector<std::string> arguments;
  for (int i = commandLine.Count(); i >= 1; --i) arguments.push_back(commandLine.Argument(i));
  try {
    app->parse(arguments);
  } catch (const CLI::ArgumentMismatch&) {
    // An option takes the next argument as its value whatever it is, so a
    // value can only be missing after the last argument.
    reading.Fail(Problem(texts::RSOptionsValueMissing, commandLine.Argument(commandLine.Count())));
  } catch (const CLI::ParseError& error) {
    reading.Fail(error.what());
  }
  // The help and the version win over every problem of the line.
  if (reading.parsed.mode == RunMode::Help || reading.parsed.mode == RunMode::Version) {
    return std::move(reading.parsed);
  }
  if (reading.parsed.mode == RunMode::Probe) {
    if (!reading.problem) TakeHostAndPort(app->remaining(), reading);
    if (!reading.problem) ChooseFamily(reading);
  }
  reading.parsed.usageError = std::move(reading.problem);
  return std::move(reading.parsed);
}

std::vector<std::string> HelpLines() {
  Reading unused;
  const std::unique_ptr<CLI::App> app = MakeApp(unused);
  std::vector<std::string> lines = SplitLines(texts::RSHelpHead);
  constexpr std::size_t kDescriptionColumn = 22;
  for (const CLI::Option* option : app->get_options()) {
    const std::vector<std::string> description = SplitLines(option->get_description());
    for (std::size_t i = 0; i < description.size(); ++i) {
      std::string line = i == 0 ? "  " + OptionNames(*option) : std::string();
      line.resize(std::max(line.size() + 1, kDescriptionColumn), ' ');
      lines.push_back(line + description[i]);
    }
  }
  for (std::string& line : SplitLines(texts::RSHelpTail)) lines.push_back(std::move(line));
  return lines;
}

}  // namespace vantick::probe
