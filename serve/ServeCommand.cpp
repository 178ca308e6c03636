/*
 * Recognises the serve command, turns its arguments into settings and runs the service with them.
 * Parsing goes from left to right and stops at the first refusal, which travels back as a value
 * and is written out in one place, followed by the usage text. Checks that need more than the
 * command line, such as reading the targets file, are left to RunServe, whose usage errors get the
 * same usage text here.
 */
#include "ServeCommand.h"

#include "Rtl/RtlFormat.h"
#include "ServeTexts.h"
#include "ToolTexts.h"

namespace vantick::serve {

namespace {

constexpr std::string_view kServeOption = "--serve";

}  // namespace

// Arguments count from 1, and the option is recognised only in first place. The count is checked
// first, so that an empty command line never reads an argument.
bool IsServeCommand(const cli::CommandLine& commandLine) {
  return commandLine.Count() >= 1 && commandLine.Argument(1) == kServeOption;
}

// A repeated option replaces its earlier value, except --allow, whose entries add up over all its
// uses.
Parsed<ServeSettings> ParseServeCommand(const cli::CommandLine& commandLine) {
  ServeSettings settings;
  int index = 2;
  std::string_view listenText;
  // An address is taken only directly after --serve; a bare word later on is refused as an unknown
  // argument.
  if (index <= commandLine.Count() && !commandLine.Argument(index).starts_with('-')) {
    listenText = commandLine.Argument(index++);
  }
  Parsed<ListenAddress> listen = ParseListenAddress(listenText);
  if (const auto* refusal = std::get_if<Refusal>(&listen)) return *refusal;
  settings.listen = std::get<ListenAddress>(listen);

  // An option of the continuous prober given without --targets.
  std::string watchOption;
  // Each branch that takes a value steps index onto it, and the loop then steps past it: in
  // "--serve --ca file -v" the option is read at 2, its value at 3 and -v at 4.
  for (; index <= commandLine.Count(); ++index) {
    const std::string& option = commandLine.Argument(index);
    // Every option whose branch below reads a value must be listed here, or as the last argument
    // it would read past the end. Only the presence of a value is checked: "--ca -v" takes "-v" as
    // the file name.
    const bool takesValue = option == "--allow" || option == "--max-in-flight" || option == "--max-connections" ||
                            option == "--targets" || option == "--probe-interval" || option == "--probe-timeout" ||
                            option == "--buckets" || option == "--source" || option == "--ca";
    if (takesValue && index == commandLine.Count()) return Refusal{option + ": needs a value"};
    if (option == "--allow") {
      const std::string& list = commandLine.Argument(++index);
      std::vector<std::string> entries = SplitAllowList(list);
      // A list of nothing would leave the prober open to every target, the
      // opposite of what --allow asks for.
      if (entries.empty()) return Refusal{FormatText(texts::EmptyAllowList, {list})};
      for (std::string& entry : entries) settings.allow.push_back(std::move(entry));
    } else if (option == "--max-in-flight") {
      Parsed<int> limit = ParseMaxInFlight(commandLine.Argument(++index));
      if (const auto* refusal = std::get_if<Refusal>(&limit)) return *refusal;
      settings.maxInFlight = std::get<int>(limit);
    } else if (option == "--max-connections") {
      Parsed<int> limit = ParseMaxConnections(commandLine.Argument(++index));
      if (const auto* refusal = std::get_if<Refusal>(&limit)) return *refusal;
      settings.maxConnections = std::get<int>(limit);
    } else if (option == "--targets") {
      settings.watch.targetsFile = commandLine.Argument(++index);
      if (settings.watch.targetsFile.empty()) return Refusal{option + ": needs a value"};
    } else if (option == "--probe-interval") {
      Parsed<std::chrono::nanoseconds> interval = ParseProbeInterval(commandLine.Argument(++index));
      if (const auto* refusal = std::get_if<Refusal>(&interval)) return *refusal;
      settings.watch.probeInterval = std::get<std::chrono::nanoseconds>(interval);
      watchOption = option;
    } else if (option == "--probe-timeout") {
      Parsed<std::chrono::milliseconds> timeout = ParseProbeTimeout(commandLine.Argument(++index));
      if (const auto* refusal = std::get_if<Refusal>(&timeout)) return *refusal;
      settings.watch.probeTimeout = std::get<std::chrono::milliseconds>(timeout);
      watchOption = option;
    } else if (option == "--buckets") {
      Parsed<DurationBuckets> buckets = DurationBuckets::Parse(commandLine.Argument(++index));
      if (const auto* refusal = std::get_if<Refusal>(&buckets)) return *refusal;
      settings.watch.buckets = std::make_shared<const DurationBuckets>(std::get<DurationBuckets>(std::move(buckets)));
      watchOption = option;
    } else if (option == "--source") {
      Parsed<std::string> source = ParseSourceAddress(commandLine.Argument(++index));
      if (const auto* refusal = std::get_if<Refusal>(&source)) return *refusal;
      settings.source = std::get<std::string>(std::move(source));
    } else if (option == "--ca") {
      settings.caFile = commandLine.Argument(++index);
      if (settings.caFile.empty()) return Refusal{option + ": needs a value"};
    } else if (option == "--tls-insecure") {
      settings.tlsInsecure = true;
    } else if (option == "-v") {
      settings.requestLog = RequestLog::EachRequest;
    } else {
      return Refusal{"--serve: unknown argument '" + option + "'"};
    }
  }
  // Checked after the loop, so that --targets may come after the options that depend on it. The
  // refusal names the last such option given: --probe-timeout when it follows --probe-interval.
  if (!watchOption.empty() && !settings.watch.Enabled()) {
    return Refusal{FormatText(texts::WatchOptionWithoutTargets, {watchOption})};
  }
  return settings;
}

int RunServeCommand(const cli::CommandLine& commandLine, ServeEnvironment& environment) {
  environment.WriteLine(vantick::texts::RSProbeBanner);
  environment.WriteLine(vantick::texts::RSProbeBlankLine);
  Parsed<ServeSettings> settings = ParseServeCommand(commandLine);
  if (const auto* refusal = std::get_if<Refusal>(&settings)) {
    environment.WriteErrorLine(refusal->reason);
    environment.WriteErrorLine(kServeUsage);
    return kUsageErrorExitCode;
  }
  const int exitCode = RunServe(std::get<ServeSettings>(settings), environment);
  // RunServe has already written the reason, so only the usage text is added. Failures to listen
  // or to start a thread raise instead and pass through without it.
  if (exitCode == kUsageErrorExitCode) environment.WriteErrorLine(kServeUsage);
  return exitCode;
}

}  // namespace vantick::serve
