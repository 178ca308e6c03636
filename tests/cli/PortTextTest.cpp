/*
 * Checks how the text of a port argument becomes a 32-bit number, and which texts are refused.
 * Three tables drive PortTextToInt: accepted forms with their values, refused texts with the exact
 * error message, and values reduced to 16 bits. The conversion itself does not limit the result to
 * the port range, so 65616 and -1 are valid results here.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "PortText.h"
#include "Rtl/RtlException.h"

namespace {

using vantick::cli::PortTextToInt;

struct ValueCase {
  std::string text;
  std::int32_t value;
};

// Hexadecimal digits fill the 32 bits as a pattern, so $FFFFFFFF is -1, while the same size in
// decimal, 2147483648, is refused. Negating $80000000 gives the same value again. The smallest
// value is written as -2147483647 - 1 because 2147483648 does not fit an int.
TEST(PortTextToInt, ReadsDecimalAndHexadecimalForms) {
  const std::vector<ValueCase> cases = {
      {"80", 80},
      {" 80", 80},
      {"   80", 80},
      {"+80", 80},
      {"080", 80},
      {"$50", 80},
      {"x50", 80},
      {"X50", 80},
      {"0x50", 80},
      {"0X50", 80},
      {"-65456", -65456},
      {"65616", 65616},
      {"0", 0},
      {"-0", 0},
      {"65536", 65536},
      {"-1", -1},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"0000000000000080", 80},
      {"$ff", 255},
      {"-$10", -16},
      {"+0x10", 16},
      {"$FFFFFFFF", -1},
      {"$80000000", -2147483647 - 1},
      {"-$80000000", -2147483647 - 1},
      {"$7FFFFFFF", 2147483647},
      {"$00000000FFFFFFFF", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PortTextToInt(c.text), c.value) << "text '" << c.text << "'";
  }
}

TEST(PortTextToInt, RefusesOtherTextsNamingTheWholeText) {
  const std::vector<std::string> cases = {
      "80 ",  // trailing blank
      "8O",   // letter O
      "-",
      "+",
      "",
      " ",
      "0x",
      "$",
      "x",
      "2147483648",
      "-2147483649",
      "21474836470",
      "$100000000",
      "0x123456789",
      "\t80",  // only the blank counts as leading space
      "80\t",
      "+-80",
      "--80",
      "- 80",
      "$-10",
      "0x-5",
      "8 0",
      "1e3",
      "0b101",
      std::string("80\0", 3),
  };
  for (const auto& text : cases) {
    try {
      PortTextToInt(text);
      ADD_FAILURE() << "no failure for '" << text << "'";
    } catch (const EConvertError& failure) {
      // The message holds the text in full, including blanks, tabs and the zero character of the
      // last case, which the explicit length 3 keeps in the string.
      EXPECT_EQ(failure.Message(), "'" + text + "' is not a valid integer value") << "text '" << text << "'";
      EXPECT_STREQ(failure.ClassName(), "EConvertError");
    }
  }
}

TEST(PortTextToInt, LowSixteenBitsGiveThePortOfTheEdgeCases) {
  // The client keeps the value modulo 65536; these are the cases the tool
  // documents.
  const std::vector<std::pair<std::string, std::uint16_t>> cases = {
      {"-1", 65535}, {"65536", 0}, {"-65536", 0}, {"65616", 80}, {"-65456", 80}, {"$FFFF0050", 80},
  };
  for (const auto& [text, port] : cases) {
    // The mask works on the two's complement pattern: -65456 + 65536 = 80.
    EXPECT_EQ(static_cast<std::uint16_t>(PortTextToInt(text) & 0xFFFF), port) << "text '" << text << "'";
  }
}

}  // namespace
