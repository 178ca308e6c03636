// The console layer's Windows-only behaviour: the OEM code page of the
// failure report, and the offset of an address within the program image.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "Console.h"
#include "ConsoleTestSeam.h"

namespace {

TEST(ConsoleWriteErrorLine, ConvertsFromTheAnsiToTheOemCodePage) {
  if (GetACP() != 1252 || GetOEMCP() != 437) {
    GTEST_SKIP() << "the code pages here are " << GetACP() << " and " << GetOEMCP();
  }
  console_test::CapturedStream error(console_test::StandardStream::Error);
  // 'é' and '£' in Windows-1252; in code page 437 they are 0x82 and 0x9C.
  vantick::console::WriteErrorLine("caf\xE9 \xA3");
  EXPECT_EQ(error.Finish(), "caf\x82 \x9C\r\n");
}

TEST(ConsoleCodeOffset, IsTheOffsetWithinTheProgramImage) {
  const auto base = reinterpret_cast<std::uintptr_t>(GetModuleHandleA(nullptr));
  const auto address = reinterpret_cast<std::uintptr_t>(&vantick::console::ModuleFileName);
  EXPECT_EQ(vantick::console::CodeOffset(address), static_cast<std::uint32_t>(address - base));
  EXPECT_LT(vantick::console::CodeOffset(address), 0x10000000u);
}

}  // namespace
