#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "Rtl/RtlSystemError.h"

namespace {

// The system's raw message for a code, as FormatMessage gives it.
std::string RawSystemMessage(DWORD code) {
  char buffer[512] = {};
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, buffer, sizeof buffer, nullptr);
  return std::string(buffer, length);
}

}  // namespace

// Socket error numbers and ordinary system error numbers both come from the
// system's table; only the trailing full stops, blanks and line breaks go.
TEST(SystemErrorText, IsTheSystemMessageWithoutItsEnding) {
  for (const int code : {2, 126, 10054, 10061}) {
    SCOPED_TRACE(code);
    const std::string raw = RawSystemMessage(static_cast<DWORD>(code));
    const std::string text = SystemErrorText(code);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(raw.compare(0, text.size(), text), 0) << raw;
    for (const char rest : raw.substr(text.size())) {
      EXPECT_TRUE(rest == '.' || static_cast<unsigned char>(rest) <= 32) << raw;
    }
    EXPECT_NE(text.back(), '.');
    EXPECT_GT(static_cast<unsigned char>(text.back()), 32);
  }
}

TEST(SystemErrorText, LastOSErrorCodeIsTheThreadsLastError) {
  SetLastError(ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(LastOSErrorCode(), 126);
  SetLastError(0);
  EXPECT_EQ(LastOSErrorCode(), 0);
}
