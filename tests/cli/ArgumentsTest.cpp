/*
 * Checks how a command line becomes numbered arguments, from an argv array and from one raw text.
 * Either way the program name is dropped, empty arguments take no position, and numbering starts
 * at 1. AllArguments gathers the result into a vector, so that one comparison covers count, order
 * and text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Arguments.h"

namespace {

using vantick::cli::CommandLine;

std::vector<std::string> AllArguments(const CommandLine& commandLine) {
  std::vector<std::string> arguments;
  for (int i = 1; i <= commandLine.Count(); ++i) arguments.push_back(commandLine.Argument(i));
  return arguments;
}

TEST(CommandLine, FromArgvDropsEmptyArgumentsAndTheProgramName) {
  const char* argv[] = {"/usr/bin/vantick", "", "127.0.0.1", "", "80", "extra", nullptr};
  // The count of 6 leaves out the closing nullptr; without the program name and the two empty
  // strings, 3 arguments remain.
  const CommandLine commandLine = CommandLine::FromArgv(6, argv);
  EXPECT_EQ(commandLine.Count(), 3);
  EXPECT_EQ(AllArguments(commandLine), (std::vector<std::string>{"127.0.0.1", "80", "extra"}));
}

TEST(CommandLine, ArgumentsOutsideTheRangeAreEmpty) {
  const char* argv[] = {"vantick", "host", nullptr};
  const CommandLine commandLine = CommandLine::FromArgv(2, argv);
  EXPECT_EQ(commandLine.Count(), 1);
  EXPECT_EQ(commandLine.Argument(1), "host");
  EXPECT_EQ(commandLine.Argument(2), "");
  EXPECT_EQ(commandLine.Argument(0), "");
  EXPECT_EQ(commandLine.Argument(-1), "");
}

TEST(CommandLine, KeepsBlanksInsideAnArgument) {
  const char* argv[] = {"vantick", "host", " 80", nullptr};
  EXPECT_EQ(CommandLine::FromArgv(3, argv).Argument(2), " 80");
}

struct TextCase {
  std::string commandLine;
  std::vector<std::string> arguments;
};

TEST(CommandLine, FromTextSplitsAtControlCharactersAndBlanksAndGroupsByQuotes) {
  // One literal is split after \x1f because a hex escape would take the digits of 80 as its own.
  // Quotes group without separating: ho"st 8"0 is the single argument "host 80", and an unclosed
  // quote runs to the end.
  const std::vector<TextCase> cases = {
      {"vantick", {}},
      {"", {}},
      {"vantick 127.0.0.1 80", {"127.0.0.1", "80"}},
      {"  vantick\t127.0.0.1\x01\x1f" "80  ", {"127.0.0.1", "80"}},
      {"\"C:\\Program Files\\vantick.exe\" host 80", {"host", "80"}},
      {"vantick host \" 80\"", {"host", " 80"}},
      {"vantick \"\" host \"\" 80", {"host", "80"}},  // empty arguments take no position
      {"vantick ho\"st 8\"0", {"host 80"}},
      {"vantick a\"\"b", {"ab"}},
      {"vantick \"open", {"open"}},
      {"vantick host 80 third fourth", {"host", "80", "third", "fourth"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AllArguments(CommandLine::FromText(c.commandLine)), c.arguments)
        << "command line '" << c.commandLine << "'";
  }
}

}  // namespace
