/*
 * Table-driven checks of the small text helpers that address reading rests on. Most tests run a
 * list of inputs through one helper and name the failing input in the message, so one bad row does
 * not hide the others. TakeToken changes the string it is given, while the integer readers return
 * a value or fall back. The integer tests pair the reader that takes a default with the one that
 * raises, as both must trim the text by the same rule.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IdException.h"
#include "IdGlobal.h"

namespace {

struct TokenCase {
  std::string input, head, rest;
};

TEST(TakeToken, CutsHeadAtFirstDelimiter) {
  const std::vector<TokenCase> cases = {
      {"192.168.0.1", "192", "168.0.1"}, {"1", "1", ""}, {".5", "", "5"},
      {"4.", "4", ""},                   {"", "", ""},
  };
  for (const auto& c : cases) {
    // TakeToken cuts its argument down to the rest, so each case works on a copy and the untouched
    // text stays available for the failure message.
    std::string input = c.input;
    EXPECT_EQ(TakeToken(input, "."), c.head) << "input '" << c.input << "'";
    EXPECT_EQ(input, c.rest) << "input '" << c.input << "'";
  }
}

// After three calls "4." is left; the fourth takes "4" and its dot with it, so the input ends up
// empty and the trailing dot leaves no trace.
TEST(TakeToken, FourCallsConsumeTheTrailingDelimiter) {
  std::string input = "1.2.3.4.";
  std::vector<std::string> heads;
  for (int i = 0; i < 4; ++i) heads.push_back(TakeToken(input, "."));
  EXPECT_EQ(heads, (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(input, "");
}

TEST(TakeToken, AnEmptyDelimiterIsFoundNowhere) {
  std::string input = "abc";
  EXPECT_EQ(TakeToken(input, ""), "abc");
  EXPECT_EQ(input, "");
}

// The third argument decides whether the input is cut, the fourth whether case counts. Ignoring
// case, "x" matches the 'X' at index 3; with case it matches nothing, so the whole text is the
// head.
TEST(TakeToken, WithoutRemoveLeavesInputAndCaseInsensitiveSearch) {
  std::string input = "abcXdef";
  EXPECT_EQ(TakeToken(input, "x", false, false), "abc");
  EXPECT_EQ(input, "abcXdef");
  EXPECT_EQ(TakeToken(input, "x", true, true), "abcXdef");
  EXPECT_EQ(input, "");
}

struct IntCase {
  std::string text;
  std::int32_t expected;
};

TEST(TextToIntDef, IntegerSyntax) {
  // A '$' or 'x' value may fill all 32 bits and wraps to a negative number, so $FFFFFFFF is -1,
  // but decimal 2147483648 is out of range and gives the default. A leading 0 does not mean octal:
  // 012 is 12.
  const std::vector<IntCase> cases = {
      {"127", 127}, {"0x7f", 127}, {"0X7F", 127}, {"$7f", 127}, {"x7F", 127},
      {"012", 12}, {"-0", 0}, {" 5 ", 5}, {"+5", 5}, {"\t5\n", 5},
      {"$FFFFFFFF", -1}, {"$80000000", -2147483647 - 1}, {"-$10", -16},
      {"-2147483648", -2147483647 - 1}, {"2147483647", 2147483647},
      {std::string("12\0" "34", 5), 12},
      // Not numbers: the default.
      {"", -7}, {" ", -7}, {"-", -7}, {"+", -7}, {"$", -7}, {"0x", -7}, {"1e3", -7},
      {"1 2", -7}, {"- 5", -7}, {"2147483648", -7}, {"-2147483649", -7}, {"256 x", -7},
      {"$123456789", -7}, {"+-5", -7}, {"0x-5", -7},
  };
  // The default -7 is no good row's result, so it can only come from a refused text.
  for (const auto& c : cases) {
    EXPECT_EQ(TextToIntDef(c.text, -7), c.expected) << "text '" << c.text << "'";
  }
}

TEST(TextToIntDef, TrimsFirstThenReadsUpToTheFirstNul) {
  // Found by fuzzing: a NUL inside the trimmed text ends the number there,
  // with whatever stands before it.
  const std::vector<IntCase> cases = {
      {std::string("1 \0" "2", 4), -7},   {std::string("7\t\0", 3), 7},
      {std::string("\0" "12", 3), 12},   {std::string(" 7 \0", 4), 7},
      {std::string("\0\0", 2), -7},      {std::string("-\0" "5", 3), -7},
      {std::string("$F\0G", 4), 15},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextToIntDef(c.text, -7), c.expected) << "text of " << c.text.size() << " bytes";
  }
  try {
    TextToInt(std::string(" ab\0cd ", 8));
    FAIL() << "nothing raised";
  } catch (const EConvertError& e) {
    // The length is given because a plain literal would end at the NUL: 7 characters for the
    // quoted text and 29 for the rest make 36. The message keeps what follows the NUL, although
    // the number reader stops there.
    EXPECT_EQ(e.Message(), std::string("'ab\0cd' is not a valid integer value", 36));
  }
}

TEST(TextToInt, RaisesConvertErrorQuotingTheTrimmedText) {
  EXPECT_EQ(TextToInt(" 42 "), 42);
  try {
    TextToInt(" abc ");
    FAIL() << "nothing raised";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "'abc' is not a valid integer value");
  }
}

TEST(SameTextNoCase, IgnoresCaseButNotBlanks) {
  EXPECT_TRUE(SameTextNoCase("localhost", "LOCALHOST"));
  EXPECT_TRUE(SameTextNoCase("LocalHost", "LOCALHOST"));
  EXPECT_FALSE(SameTextNoCase("localhost", "LOCALHOST "));
  EXPECT_FALSE(SameTextNoCase(" localhost", "LOCALHOST"));
}

TEST(SmallHelpers, MinOfChooseIntAndFormatText) {
  EXPECT_EQ(MinOf(125, 2000), 125);
  EXPECT_EQ(MinOf(-1, 5), -1);
  EXPECT_EQ(ChooseInt(true, 1, 0), 1);
  EXPECT_EQ(ChooseInt(false, 1, 0), 0);
  EXPECT_EQ(FormatText("Resolving hostname %s.", {"example"}), "Resolving hostname example.");
  // A %s without an argument raises instead of staying in the text.
  EXPECT_THROW(FormatText("Resolving hostname %s.", {}), EConvertError);
}

}  // namespace
