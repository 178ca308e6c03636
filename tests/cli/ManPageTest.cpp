// The manual page says what the program says: the lines it shows are lines
// the program writes, every line the program writes is shown, and its exit
// codes are the README's and the ones the built tool gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstddef>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "IdResourceStrings.h"
#include "IdStack.h"
#include "JsonLines.h"
#include "LoopbackPeers.h"
#include "Options.h"
#include "ProbeLoop.h"
#include "ProbeStatistics.h"
#include "ProbeText.h"
#include "ProcessRunner.h"
#include "Rtl/RtlFormat.h"
#include "ServeCommand.h"
#include "ServeTexts.h"
#include "ToolTexts.h"

namespace {

namespace texts = vantick::texts;
using namespace std::chrono_literals;
using vantick::cli::CommandLine;

std::string ReadFile(const char* path) {
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file) << "cannot read " << path;
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

std::vector<std::string> SplitLines(std::string_view text, std::string_view separator = "\n") {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      if (start < text.size()) lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + separator.size();
  }
  return lines;
}

// A text line of the page as the reader sees it: the escapes that the page
// uses turned into their characters, font changes dropped.
std::string Unescape(std::string_view line) {
  static const std::vector<std::pair<std::string_view, std::string_view>> kEscapes = {
      {"\\-", "-"},  {"\\e", "\\"}, {"\\(aq", "'"}, {"\\(dq", "\""}, {"\\&", ""},  {"\\ ", " "},
      {"\\~", " "},  {"\\fB", ""},  {"\\fI", ""},   {"\\fR", ""},   {"\\fP", ""},
  };
  std::string out;
  for (std::size_t i = 0; i < line.size();) {
    bool replaced = false;
    if (line[i] == '\\') {
      for (const auto& [escape, character] : kEscapes) {
        if (line.substr(i).starts_with(escape)) {
          out += character;
          i += escape.size();
          replaced = true;
          break;
        }
      }
      EXPECT_TRUE(replaced) << "an escape this test does not know in: " << line;
      if (!replaced) return out;
    } else {
      out += line[i++];
    }
  }
  return out;
}

// The page as sections (.SH), each with its source lines and the lines of
// its example blocks (.EX to .EE) as shown.
struct ManPage {
  std::map<std::string, std::vector<std::string>> sourceLines;
  std::map<std::string, std::vector<std::string>> exampleLines;
};

ManPage ReadManPage() {
  ManPage page;
  std::string section;
  bool inExample = false;
  for (const std::string& line : SplitLines(ReadFile(VANTICK_MAN_PAGE))) {
    if (line.starts_with(".SH ")) {
      section = line.substr(4);
      inExample = false;
      continue;
    }
    if (line == ".EX") {
      inExample = true;
    } else if (line == ".EE") {
      inExample = false;
    } else if (inExample) {
      page.exampleLines[section].push_back(Unescape(line));
    }
    page.sourceLines[section].push_back(line);
  }
  return page;
}

std::string RegexEscaped(std::string_view text) {
  static const std::string kSpecial = ".^$|()[]{}*+?\\";
  std::string out;
  for (const char c : text) {
    if (kSpecial.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// A pattern for the lines that a format of the program's texts gives: %s is
// any text, %d and %u a number, %03d at least three digits, %p the eight
// hexadecimal digits of the failure report's code offset, %% a percent sign.
std::string FormatPattern(std::string_view format) {
  std::string pattern;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      pattern += RegexEscaped(format.substr(i, 1));
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      pattern += '%';
      ++i;
      continue;
    }
    const std::size_t conversion = format.find_first_of("sdup", i + 1);
    const std::string_view width = format.substr(i + 1, conversion - i - 1);
    switch (format[conversion]) {
      case 's': pattern += ".*"; break;
      case 'p': pattern += "[0-9A-F]{8}"; break;
      default:
        if (width.empty()) {
          pattern += "-?[0-9]+";
        } else {
          pattern += "[0-9]{";
          pattern += std::to_string(std::stoi(std::string(width)));
          pattern += ",}";
        }
    }
    i = conversion;
  }
  return pattern;
}

// Every line the program writes to its console, as patterns. The two-line
// texts are split at their line end.
std::vector<std::string> ProgramLinePatterns() {
  std::vector<std::string> patterns = {
      FormatPattern(texts::RSProbeBanner),
      FormatPattern(texts::RSProbeBlankLine),
      FormatPattern(texts::RSProbeUsage),
      FormatPattern(texts::RSProbeReply),
      FormatPattern(texts::RSProbeNoResponse),
      FormatPattern(texts::RSConnectTimeout),
      FormatPattern(texts::RSProbeBye),
      // The socket errors the page shows, after their number line.
      FormatPattern(texts::RSStackECONNREFUSED),
      FormatPattern(texts::RSStackHOST_NOT_FOUND),
      // The report's message line for a port text that is not an integer.
      FormatPattern(std::string(texts::RSInvalidInteger) + std::string(texts::RSProbeFullStop)),
      // The prober service's own lines.
      FormatPattern(vantick::serve::texts::Serving),
      FormatPattern(vantick::serve::texts::LoopbackOnly),
      FormatPattern(vantick::serve::texts::AllowedTargets),
      FormatPattern(vantick::serve::texts::RequestLogLine),
      FormatPattern(vantick::serve::texts::RequestLogDropped),
      FormatPattern(vantick::serve::kServeUsage),
      FormatPattern(vantick::serve::texts::WatchingTargets),
      FormatPattern(vantick::serve::texts::TargetsReloaded),
  };
  for (const std::string_view twoLines : {texts::RSSocketError, texts::RSProbeFailureReport}) {
    patterns.push_back(FormatPattern(SplitLines(twoLines, "\r\n").front()));
  }
  // The options form: the finer reply time, the summary, the version and
  // the usage error's lines; the JSON lines are checked on their own.
  for (const std::string_view format :
       {texts::RSProbeReplyMicro, texts::RSSummaryHeader, texts::RSSummaryCounts, texts::RSSummaryFailures,
        texts::RSSummaryConnect, texts::RSSummaryPercentiles, texts::RSOptionsVersion, texts::RSOptionsUsageError,
        texts::RSOptionsTryHelp}) {
    patterns.push_back(FormatPattern(format));
  }
  // Watching an outage: the changes, the summary's additions, the histogram.
  for (const std::string_view format :
       {texts::RSChangeUp, texts::RSChangeDown, texts::RSChangeBackUp, texts::RSChangeAddress, texts::RSSummaryOutages,
        texts::RSSummaryOutagesOngoing, texts::RSSummaryAddressChanges, texts::RSSummaryHistogram,
        texts::RSHistogramRow}) {
    patterns.push_back(FormatPattern(format));
  }
  // A timestamp leads a probe line.
  for (const std::string_view probeLine : {texts::RSProbeReply, texts::RSProbeReplyMicro, texts::RSProbeNoResponse}) {
    patterns.push_back(R"(\[[0-9]+\.[0-9]{6}\] )" + FormatPattern(probeLine));
  }
  patterns.emplace_back(R"re(\{"type":"(probe|summary|change|address_change)",.*\})re");
  return patterns;
}

TEST(ManPage, EveryLineItShowsIsALineTheProgramWrites) {
  const ManPage page = ReadManPage();
  std::vector<std::regex> patterns;
  for (const std::string& pattern : ProgramLinePatterns()) patterns.emplace_back(pattern);
  std::size_t shown = 0;
  for (const auto& [section, lines] : page.exampleLines) {
    for (std::string line : lines) {
      if (line.starts_with("$ ")) continue;  // the command typed
      if (line.starts_with("^C")) line.erase(0, 2);  // the terminal's echo of Ctrl-C
      ++shown;
      EXPECT_TRUE(std::any_of(patterns.begin(), patterns.end(),
                              [&](const std::regex& pattern) { return std::regex_match(line, pattern); }))
          << "section " << section << " shows a line the program does not write: [" << line << "]";
    }
  }
  EXPECT_GE(shown, 10u);
}

TEST(ManPage, OutputShowsEveryLineTheProgramWrites) {
  ManPage page = ReadManPage();
  const std::vector<std::string>& shown = page.exampleLines["OUTPUT"];
  const std::vector<std::string> socketError = SplitLines(texts::RSSocketError, "\r\n");
  const std::vector<std::string> expected = {
      std::string(texts::RSProbeBanner),
      std::string(texts::RSProbeUsage),
      vantick::cli::ReplyLine("127.0.0.1", 22, 1ms),
      vantick::cli::NoResponseLine(vantick::engine::kDefaultConnectTimeoutMs),
      std::string(texts::RSConnectTimeout),
      "Socket Error # 10061",
      std::string(texts::RSStackECONNREFUSED),
      "Socket Error # 11001",
      std::string(texts::RSStackHOST_NOT_FOUND),
      std::string(texts::RSProbeBye),
      std::string(texts::RSOptionsVersion),
      std::string(texts::RSOptionsTryHelp),
  };
  ASSERT_EQ(socketError.front(), "Socket Error # %d");
  for (const std::string& line : expected) {
    EXPECT_TRUE(std::find(shown.begin(), shown.end(), line) != shown.end()) << "OUTPUT does not show: " << line;
  }
}

// The options form's lines, made by the program's own code from chosen
// values, are all shown as they are.
TEST(ManPage, OutputShowsTheOptionsFormsLines) {
  using namespace vantick::cli;
  ManPage page = ReadManPage();
  const std::vector<std::string>& shown = page.exampleLines["OUTPUT"];
  std::vector<std::string> expected;
  ProbeStatistics statistics;
  for (const auto time : {100us, 100us, 100us, 400us}) statistics.Add(ProbeOutcome::Reply, time);
  statistics.Add(ProbeOutcome::Timeout, 0ns);
  expected = SummaryLines(statistics, "127.0.0.1", 22, 5010ms);
  ASSERT_EQ(expected.size(), 5u);
  ProbeRecord reply;
  reply.started = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)) +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(123456us);
  reply.result.outcome = ProbeOutcome::Reply;
  reply.result.connectTime = 183'400ns;
  expected.push_back(ProbeLineText(reply, "127.0.0.1", 22, {false, true, 2000}));
  expected.push_back(ProbeLineText(reply, "127.0.0.1", 22, {true, false, 2000}));
  const ParsedCommandLine unknown = ParseOptionsForm(CommandLine({"-q", "-x", "127.0.0.1", "22"}));
  ASSERT_TRUE(unknown.usageError);
  expected.push_back(FormatText(texts::RSOptionsUsageError, {*unknown.usageError}));
  for (const std::string& line : expected) {
    EXPECT_TRUE(std::find(shown.begin(), shown.end(), line) != shown.end()) << "OUTPUT does not show: " << line;
  }
}

// Reads "2023-11-14T22:13:20.123456Z".
std::chrono::system_clock::time_point ReadIsoTime(const std::string& text) {
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  long long micro = 0;
  EXPECT_EQ(std::sscanf(text.c_str(), "%d-%u-%uT%u:%u:%u.%lldZ", &year, &month, &day, &hour, &minute, &second, &micro), 7)
      << text;
  const std::chrono::sys_days date{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
  return date + std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::microseconds(micro));
}

std::chrono::nanoseconds FromMilliseconds(double ms) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(ms * 1000)) * 1000);
}

// The JSON lines shown are byte for byte what the program writes for the
// probes they describe, and the summary line is the one those probes give.
TEST(ManPage, JsonLinesAreTheOnesTheProgramWrites) {
  using namespace vantick::cli;
  using json = nlohmann::ordered_json;
  ManPage page = ReadManPage();
  ProbeStatistics statistics;
  std::size_t probes = 0;
  std::size_t summaries = 0;
  for (const std::string& line : page.exampleLines["OUTPUT"]) {
    if (!line.starts_with("{")) continue;
    ASSERT_TRUE(json::accept(line)) << line;
    const json object = json::parse(line);
    const std::string host = object["host"];
    const auto port = object["port"].get<std::uint16_t>();
    if (object["type"] == "probe") {
      ++probes;
      ProbeRecord record;
      record.sequence = object["seq"];
      record.started = ReadIsoTime(object["time"]);
      ProbeResult& result = record.result;
      const std::string outcome = object["outcome"];
      result.outcome = outcome == "reply"         ? ProbeOutcome::Reply
                       : outcome == "no_response" ? ProbeOutcome::NoResponse
                       : outcome == "timeout"     ? ProbeOutcome::Timeout
                                                  : ProbeOutcome::Error;
      result.address = object.value("address", "");
      result.family = object["family"] == 6 ? Id_IPv6 : Id_IPv4;
      if (object.contains("connect_ms")) result.connectTime = FromMilliseconds(object["connect_ms"]);
      if (object.contains("lookup_ms")) result.lookupTime = FromMilliseconds(object["lookup_ms"]);
      if (object.contains("error_code") && !object["error_code"].is_null()) result.errorCode = object["error_code"];
      if (object.contains("message")) {
        const std::string message = object["message"];
        result.message = std::regex_replace(message, std::regex("\n"), "\r\n");
      }
      EXPECT_EQ(ProbeJsonLine(record, host, port), line);
      statistics.Add(result.outcome, result.connectTime);
    } else {
      ++summaries;
      const auto elapsed = std::chrono::milliseconds(std::llround(object["time_s"].get<double>() * 1000));
      EXPECT_EQ(SummaryJsonLine(statistics, host, port, elapsed), line);
    }
  }
  EXPECT_GE(probes, 2u);
  EXPECT_EQ(summaries, 1u);
}

// The option names with the names of their values ("-c N", "--json"), from a
// text that lists one option's names, such as "-c N, --count N" or
// "-c, --count N": the value name belongs to every name.
std::set<std::string> OptionEntries(const std::string& names) {
  static const std::regex option("(^|[ ,`])(-{1,2}[A-Za-z0-9][A-Za-z0-9-]*)");
  static const std::regex value(" ([A-Z]+)\\b");
  std::smatch valueMatch;
  const std::string valueName = std::regex_search(names, valueMatch, value) ? " " + valueMatch[1].str() : "";
  std::set<std::string> entries;
  for (auto it = std::sregex_iterator(names.begin(), names.end(), option); it != std::sregex_iterator(); ++it) {
    entries.insert((*it)[2].str() + valueName);
  }
  return entries;
}

// The first column of the README's table of options.
std::set<std::string> ReadmeOptions() {
  std::set<std::string> options;
  bool inSection = false;
  for (const std::string& line : SplitLines(ReadFile(VANTICK_README))) {
    if (line.starts_with("#")) inSection = line == "## Options";
    if (!inSection || !line.starts_with("| `")) continue;
    for (const std::string& entry : OptionEntries(line.substr(2, line.find(" |", 2) - 2))) options.insert(entry);
  }
  return options;
}

// The names column of the help's option lines, as the built tool writes it.
std::set<std::string> HelpOptions() {
  vantick::testing::ProcessOptions options;
  options.arguments = {"--help"};
  const vantick::testing::ProcessResult result = vantick::testing::RunProcess(VANTICK_BINARY, options);
  EXPECT_EQ(result.exitCode, 0) << result.Describe();
  std::set<std::string> entries;
  bool inOptions = false;
  for (const std::string& line : result.Lines()) {
    if (line == "Options:") {
      inOptions = true;
      continue;
    }
    if (inOptions && line.empty()) break;
    if (!inOptions || !(line.starts_with("  -") || line.starts_with("      -"))) continue;
    const std::size_t namesStart = line.find('-');
    const std::string names = line.substr(namesStart, line.find("  ", namesStart) - namesStart);
    for (const std::string& entry : OptionEntries(names)) entries.insert(entry);
  }
  return entries;
}

// The tag lines of the .TP entries of OPTIONS, as shown.
std::set<std::string> ManPageOptions() {
  const std::vector<std::string> lines = ReadManPage().sourceLines["OPTIONS"];
  std::set<std::string> entries;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] != ".TP") continue;
    std::string tag = lines[i + 1];
    tag = tag.substr(tag.find(' ') + 1);
    tag.erase(std::remove(tag.begin(), tag.end(), '"'), tag.end());
    for (const std::string& entry : OptionEntries(Unescape(tag))) entries.insert(entry);
  }
  return entries;
}

TEST(ManPage, TheReadmeTheHelpAndThePageListTheSameOptions) {
  const std::set<std::string> help = HelpOptions();
  EXPECT_GE(help.size(), 19u);
  EXPECT_TRUE(help.count("-c N") && help.count("--count N") && help.count("--json") && help.count("-4"));
  EXPECT_EQ(ReadmeOptions(), help);
  EXPECT_EQ(ManPageOptions(), help);
}

TEST(ManPage, ProberServiceShowsEveryLineTheServiceWrites) {
  ManPage page = ReadManPage();
  const std::vector<std::string>& shown = page.exampleLines["PROBER SERVICE"];
  const std::vector<std::string_view> formats = {vantick::serve::texts::Serving, vantick::serve::texts::LoopbackOnly,
                                                 vantick::serve::texts::AllowedTargets,
                                                 vantick::serve::texts::RequestLogLine,
                                                 vantick::serve::texts::RequestLogDropped, vantick::serve::kServeUsage,
                                                 vantick::serve::texts::WatchingTargets,
                                                 vantick::serve::texts::TargetsReloaded};
  for (const std::string_view format : formats) {
    const std::regex pattern(FormatPattern(format));
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(),
                            [&](const std::string& line) { return std::regex_match(line, pattern); }))
        << "PROBER SERVICE does not show: " << format;
  }
}

// The synopsis and the usage line name the same program with as many
// arguments.
TEST(ManPage, SynopsisHasTheShapeOfTheUsageLine) {
  const std::vector<std::string> synopsis = ReadManPage().sourceLines["SYNOPSIS"];
  ASSERT_FALSE(synopsis.empty());
  const std::string usage(texts::RSProbeUsage);
  const std::regex placeholder("<[a-z]+>");
  const auto usageArguments = std::distance(std::sregex_iterator(usage.begin(), usage.end(), placeholder),
                                            std::sregex_iterator());
  const std::string programName = synopsis.front().substr(3);
  EXPECT_NE(usage.find(programName + " <"), std::string::npos) << synopsis.front();
  EXPECT_EQ(std::count_if(synopsis.begin(), synopsis.end(), [](const std::string& line) { return line.starts_with(".I "); }),
            usageArguments);
}

// The exit codes with their descriptions, from the .TP entries of EXIT STATUS.
std::map<std::string, std::string> ManPageExitCodes() {
  const std::vector<std::string> lines = ReadManPage().sourceLines["EXIT STATUS"];
  std::map<std::string, std::string> codes;
  std::string current;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == ".TP" && i + 1 < lines.size() && lines[i + 1].starts_with(".B ")) {
      current = lines[++i].substr(3);
      codes[current];
    } else if (!current.empty()) {
      codes[current] += Unescape(lines[i]) + " ";
    }
  }
  return codes;
}

// The first column of the README's exit code table.
std::set<std::string> ReadmeExitCodes() {
  std::set<std::string> codes;
  bool inSection = false;
  for (const std::string& line : SplitLines(ReadFile(VANTICK_README))) {
    if (line.starts_with("#")) inSection = line == "### Exit codes";
    if (!inSection || !line.starts_with("| ")) continue;
    const std::string code = line.substr(2, line.find(" |", 2) - 2);
    if (code != "Code" && code.find_first_not_of("-") != std::string::npos) codes.insert(code);
  }
  return codes;
}

TEST(ManPage, ExitCodesAreTheReadmes) {
  std::set<std::string> documented;
  for (const auto& [code, description] : ManPageExitCodes()) documented.insert(code);
  EXPECT_EQ(documented, ReadmeExitCodes());
  EXPECT_FALSE(documented.empty());
}

// The built tool's exit code in a case, and a word that the page's
// description of that code must hold.
struct ExitCase {
  std::vector<std::string> arguments;
  int expectedCode;
  std::string describedAs;
};

TEST(ManPage, ExitCodesAreTheOnesTheToolGives) {
  const std::map<std::string, std::string> codes = ManPageExitCodes();
  RefusedPort refused;
  const std::vector<ExitCase> cases = {
      {{}, 0, "usage line"},
      {{"127.0.0.1", "8O"}, 1, "report"},
      {{"-V"}, 0, "-V"},
      {{"-c", "1", "127.0.0.1", std::to_string(refused.Port())}, 1, "no probe got a reply"},
      {{"-q", "-x", "127.0.0.1", "22"}, 2, "usage error"},
      {{"-c", "1", "127.0.0.1", "8O"}, 2, "report"},
      {{"--serve", "0.0.0.0:0"}, 2, "usage error"},
  };
  for (const ExitCase& exitCase : cases) {
    vantick::testing::ProcessOptions options;
    options.arguments = exitCase.arguments;
    const vantick::testing::ProcessResult result = vantick::testing::RunProcess(VANTICK_BINARY, options);
    ASSERT_EQ(result.exitCode, exitCase.expectedCode) << result.Describe();
    const auto entry = codes.find(std::to_string(exitCase.expectedCode));
    ASSERT_NE(entry, codes.end()) << "EXIT STATUS lacks " << exitCase.expectedCode;
    EXPECT_NE(entry->second.find(exitCase.describedAs), std::string::npos)
        << "EXIT STATUS " << entry->first << ": " << entry->second;
  }
}

}  // namespace
