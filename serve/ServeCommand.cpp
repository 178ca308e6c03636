#include "ServeCommand.h"

#include "Rtl/RtlFormat.h"
#include "ServeTexts.h"
#include "ToolTexts.h"

namespace vantick::serve {

namespace {

constexpr std::string_view kServeOption = "--serve";

}  // namespace

bool IsServeCommand(const cli::CommandLine& commandLine) {
  return commandLine.Count() >= 1 && commandLine.Argument(1) == kServeOption;
}

Parsed<ServeSettings> ParseServeCommand(const cli::CommandLine& commandLine) {
  ServeSettings settings;
  int index = 2;
  std::string_view listenText;
  if (index <= commandLine.Count() && !commandLine.Argument(index).starts_with('-')) {
    listenText = commandLine.Argument(index++);
  }
  Parsed<ListenAddress> listen = ParseListenAddress(listenText);
  if (const auto* refusal = std::get_if<Refusal>(&listen)) return *refusal;
  settings.listen = std::get<ListenAddress>(listen);

  for (; index <= commandLine.Count(); ++index) {
    const std::string& option = commandLine.Argument(index);
    const bool takesValue = option == "--allow" || option == "--max-in-flight" || option == "--max-connections";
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
    } else if (option == "-v") {
      settings.requestLog = RequestLog::EachRequest;
    } else {
      return Refusal{"--serve: unknown argument '" + option + "'"};
    }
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
  if (exitCode == kUsageErrorExitCode) environment.WriteErrorLine(kServeUsage);
  return exitCode;
}

}  // namespace vantick::serve
