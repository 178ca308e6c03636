/*
 * Compares the whole text that FailureReportText builds from an exception class, a module name, a
 * code offset and a message, so the CRLF line ends and the offset's eight uppercase hexadecimal
 * digits count as much as the words.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FailureReport.h"

namespace {

struct ReportCase {
  std::string message;
  std::uint32_t offset;
  std::string expected;
};

// The last character alone decides: "Connect timed out." and ".." stay as they are, while a blank
// at the end still gets a full stop after it. An empty message gets none and leaves an empty line.
TEST(FailureReportText, AddsAFullStopOnlyWhereOneIsMissing) {
  const std::string head = "Exception EConvertError in module vantick at ";
  const std::vector<ReportCase> cases = {
      {"'abc' is not a valid integer value", 0x1A2B, head + "00001A2B.\r\n'abc' is not a valid integer value.\r\n"},
      {"Connect timed out.", 0xDEADBEEF, head + "DEADBEEF.\r\nConnect timed out.\r\n"},
      {"", 0, head + "00000000.\r\n\r\n"},
      {"Socket Error # 10061\r\nConnection refused.", 0x400,
       head + "00000400.\r\nSocket Error # 10061\r\nConnection refused.\r\n"},
      {"Socket Error # 11001\r\nHost not found", 0x400,
       head + "00000400.\r\nSocket Error # 11001\r\nHost not found.\r\n"},
      {"ends with a blank ", 0x12345678, head + "12345678.\r\nends with a blank .\r\n"},
      {"..", 0xABCDEF, head + "00ABCDEF.\r\n..\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vantick::cli::FailureReportText("EConvertError", "vantick", c.offset, c.message), c.expected)
        << "message '" << c.message << "'";
  }
}

TEST(FailureReportText, NamesClassAndModuleAsGiven) {
  EXPECT_EQ(vantick::cli::FailureReportText("EIdStackInitializationFailed", "vantick.exe", 0x10, "x"),
            "Exception EIdStackInitializationFailed in module vantick.exe at 00000010.\r\nx.\r\n");
}

}  // namespace
