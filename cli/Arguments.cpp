/*
 * Brings an argument vector or a single command-line text into one list read by positions from 1;
 * both factories end in the constructor, which alone drops empty arguments.
 */
#include "Arguments.h"

#include <cstddef>
#include <utility>

namespace vantick::cli {

namespace {

bool IsSeparator(char c) {
  const auto code = static_cast<unsigned char>(c);
  return code >= 1 && code <= 32;
}

}  // namespace

CommandLine::CommandLine(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {
  std::erase_if(arguments_, [](const std::string& argument) { return argument.empty(); });
}

CommandLine CommandLine::FromArgv(int argc, const char* const* argv) {
  std::vector<std::string> arguments;
  // A null entry becomes an empty string, which the constructor then drops.
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i] ? argv[i] : "");
  return CommandLine(std::move(arguments));
}

CommandLine CommandLine::FromText(std::string_view commandLine) {
  std::vector<std::string> tokens;
  std::size_t pos = 0;
  while (true) {
    while (pos < commandLine.size() && IsSeparator(commandLine[pos])) ++pos;
    if (pos >= commandLine.size()) break;
    std::string token;
    bool quoted = false;
    for (; pos < commandLine.size(); ++pos) {
      const char c = commandLine[pos];
      if (c == '"') {
        // Quotes may open inside a token: a" b"c gives the one token "a bc", and an unclosed quote
        // runs to the end of the text.
        quoted = !quoted;
      } else if (!quoted && IsSeparator(c)) {
        break;
      } else {
        token.push_back(c);
      }
    }
    // Kept even when empty, as "" gives, so that an empty program name still holds the first
    // place.
    tokens.push_back(std::move(token));
  }
  // The first token names the program, even when it came out empty.
  if (!tokens.empty()) tokens.erase(tokens.begin());
  return CommandLine(std::move(tokens));
}

const std::string& CommandLine::Argument(int index) const {
  static const std::string none;
  if (index < 1 || index > Count()) return none;
  return arguments_[static_cast<std::size_t>(index - 1)];
}

}  // namespace vantick::cli

