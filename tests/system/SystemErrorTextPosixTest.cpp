#include <gtest/gtest.h>

#include "Rtl/RtlSystemError.h"

// The C library has no texts for the Winsock numbers; its invented
// "Unknown error" text must not leak into messages.
TEST(SystemErrorText, WinsockCodesHaveNoSystemTextOnPosix) {
  EXPECT_EQ(SystemErrorText(10061), "");
  EXPECT_EQ(SystemErrorText(10093), "");
}
