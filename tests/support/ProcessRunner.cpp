/*
 * Turns a finished run into line texts or a failure report, and counts the text matches that fire
 * an output trigger.
 */
#include "ProcessRunner.h"

#include <sstream>

namespace vantick::testing {

std::vector<std::string> ProcessResult::Lines() const {
  std::vector<std::string> lines;
  lines.reserve(outputLines.size());
  for (const auto& line : outputLines) lines.push_back(line.text);
  return lines;
}

std::string ProcessResult::Describe() const {
  std::ostringstream text;
  text << "exit code " << (exitCode ? std::to_string(*exitCode) : std::string("none"))
       << (killed ? " (killed at the time limit)" : "") << "\n--- standard output ---\n"
       << output << "\n--- standard error ---\n"
       << errorOutput;
  return text.str();
}

std::size_t CountOccurrences(const std::string& haystack, const std::string& text) {
  // An empty text would match at the same position forever.
  if (text.empty()) return 0;
  std::size_t count = 0;
  // The search resumes after the whole match, so "aa" counts once in "aaa".
  for (std::size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size())) {
    ++count;
  }
  return count;
}

}  // namespace vantick::testing
