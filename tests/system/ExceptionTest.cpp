/*
 * Pins down the exception classes and the text functions they build on: which handler catches
 * which class, what code and message an object carries, and how FormatText and SystemErrorText
 * produce that text. Class relations are checked mostly at compile time, messages at run time.
 * Where wording belongs to the operating system, the expected text is built with SystemErrorText
 * or taken from the object, so the tests don't depend on the system's language.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "IdException.h"
#include "IdResourceStrings.h"
#include "Rtl/RtlSystemError.h"

namespace texts = vantick::texts;

// Catching by reference to the base keeps the thrown object whole, so its real class can be
// examined. The cast alone would also accept a derived class; the class name narrows it down.
TEST(ExceptionFamily, RaiseWithMessageRaisesExactlyTheClassItIsCalledOn) {
  try {
    EIdConnectTimeout::RaiseWithMessage(std::string(texts::RSConnectTimeout));
    FAIL() << "nothing raised";
  } catch (const EIdException& e) {
    EXPECT_NE(dynamic_cast<const EIdConnectTimeout*>(&e), nullptr);
    EXPECT_STREQ(e.ClassName(), "EIdConnectTimeout");
    EXPECT_EQ(e.Message(), "Connect timed out.");
  }
  // EXPECT_THROW also accepts classes derived from the one named, so these two lines check that
  // handlers for the bases catch the error.
  EXPECT_THROW(EIdConnectTimeout::RaiseWithMessage("x"), Exception);
  EXPECT_THROW(EIdNotASocket::RaiseWithMessage("x"), EIdSocketError);
}

// The static assertions stop the build when a base class changes. The negative ones matter as
// much: they keep a handler for one branch from swallowing errors of another.
TEST(ExceptionFamily, BasesDecideWhichHandlersCatch) {
  // Socket errors and stack errors are siblings under EIdException.
  static_assert(std::is_base_of_v<EIdSocketError, EIdNotASocket>);
  static_assert(std::is_base_of_v<EIdException, EIdSocketError>);
  static_assert(!std::is_base_of_v<EIdSocketError, EIdStackSetSizeExceeded>);
  static_assert(!std::is_base_of_v<EIdSocketError, EIdStackInitializationFailed>);
  static_assert(!std::is_base_of_v<EIdSocketError, EIdIPVersionUnsupported>);
  static_assert(std::is_base_of_v<EIdStackError, EIdIPVersionUnsupported>);
  static_assert(!std::is_base_of_v<EIdStackError, EIdIPv6Unavailable>);
  static_assert(!std::is_base_of_v<EIdStackError, EIdInvalidServiceName>);
  static_assert(std::is_base_of_v<EIdSocketHandleError, EIdCouldNotBindSocket>);
  static_assert(std::is_base_of_v<EIdSilentException, EIdConnClosedGracefully>);
  static_assert(std::is_base_of_v<Exception, EConvertError>);
  // A formatting error lies outside the EIdException family, so a handler for that family lets it
  // pass.
  static_assert(!std::is_base_of_v<EIdException, EConvertError>);
  static_assert(std::is_base_of_v<Exception, EOSError>);

  bool caughtAsSocketError = false;
  try {
    throw EIdNotASocket(10038, "m");
  } catch (const EIdSocketError& e) {
    caughtAsSocketError = true;
    EXPECT_EQ(e.ErrorCode(), 10038);
  }
  EXPECT_TRUE(caughtAsSocketError);

  // The inner handler is for the sibling branch and must be passed over. Only the outer one sets
  // the flag, so the flag shows which of them ran.
  bool escapedSocketHandler = false;
  try {
    try {
      EIdStackSetSizeExceeded::RaiseWithMessage(std::string(texts::RSSetSizeExceeded));
    } catch (const EIdSocketError&) {
      FAIL() << "a stack error was caught as a socket error";
    }
  } catch (const EIdStackError&) {
    escapedSocketHandler = true;
  }
  EXPECT_TRUE(escapedSocketHandler);
}

TEST(ExceptionFamily, CreateWithCodeKeepsCodeAndMessage) {
  const EIdSocketError error(10054, "Socket Error # 10054\r\nConnection reset by peer.");
  EXPECT_EQ(error.ErrorCode(), 10054);
  EXPECT_EQ(error.Message(), "Socket Error # 10054\r\nConnection reset by peer.");
  // what() must give the same text as Message(), for handlers that know only the standard
  // interface.
  EXPECT_STREQ(error.what(), error.Message().c_str());
}

TEST(ExceptionFamily, CreateAndCreateFormatted) {
  EXPECT_EQ(EIdPortRequired::Create("").Message(), "");
  const auto range = EIdInvalidPortRange::CreateFormatted(texts::RSInvalidPortRange, {5000, 4000});
  // The arguments fill the placeholders in the order given, even though the first number is the
  // larger.
  EXPECT_EQ(range.Message(), "Invalid Port Range (5000 - 4000)");
  EXPECT_STREQ(range.ClassName(), "EIdInvalidPortRange");
  const auto ipv6 = EIdInvalidIPv6Address::CreateFormatted(texts::RSInvalidIPv6Address, {"::g"});
  EXPECT_EQ(ipv6.Message(), "::g is not a valid IPv6 address");
}

// With code 0 no separator and no system text follow the title, so title and message are equal.
TEST(ExceptionFamily, WinsockStubErrorWithCodeZeroHasTitleAlone) {
  const auto error = EIdWinsockStubError::CreateWithTitle(0, texts::RSWS2LoadError, {"WS2_32.DLL"});
  EXPECT_EQ(error.Message(), "Error on loading Winsock2 library (WS2_32.DLL)");
  EXPECT_EQ(error.Title(), error.Message());
  EXPECT_EQ(error.OSErrorCode(), 0);
  EXPECT_EQ(error.OSErrorText(), "");
}

TEST(ExceptionFamily, WinsockStubErrorComposesTitleAndSystemText) {
  // 10093 has no system text here, so the message ends in ": ".
  const auto unknown = EIdWinsockStubError::CreateWithTitle(10093, texts::RSWS2CallError, {"connect"});
  EXPECT_EQ(unknown.Title(), "Error on call to Winsock2 library function connect");
  EXPECT_EQ(unknown.OSErrorCode(), 10093);
  EXPECT_EQ(unknown.Message(), unknown.Title() + ": " + SystemErrorText(10093));

  // A code the system knows: the text is appended without a trailing full stop.
  const auto known = EIdWinsockStubError::CreateWithTitle(2, texts::RSWS2LoadError, {"WS2_32.DLL"});
  // The checks below call back(), which is undefined on an empty string, so this is an ASSERT that
  // ends the test.
  ASSERT_FALSE(known.OSErrorText().empty());
  EXPECT_EQ(known.Message(), known.Title() + ": " + known.OSErrorText());
  const char last = known.OSErrorText().back();
  EXPECT_NE(last, '.');
  // Rules out a trailing space, CR or LF. The cast is needed because a byte above 127 is negative
  // where char is signed and would wrongly fail the comparison.
  EXPECT_GT(static_cast<unsigned char>(last), 32);
}

TEST(SystemErrorText, UnknownCodeGivesEmptyText) {
  EXPECT_EQ(SystemErrorText(123456), "");
}

// Code 0 gives a fixed sentence without a number. Other codes put the number first, then CR LF,
// then the system's text.
TEST(OSError, MessageForCodeAndForZero) {
  EXPECT_EQ(EOSError::ForCode(0).Message(), "A call to an OS function failed");
  const auto error = EOSError::ForCode(2);
  EXPECT_EQ(error.ErrorCode(), 2);
  EXPECT_EQ(error.Message(), "System Error.  Code: 2.\r\n" + SystemErrorText(2));
}

TEST(Format, FillsPlaceholdersAndRefusesMissingOrMismatchedArguments) {
  EXPECT_EQ(FormatText("Socket Error # %d\r\n%s", {-5, "x"}), "Socket Error # -5\r\nx");
  // Width 3 pads 7 to "007" with the zero flag and to two spaces and "7" without it. "%%" takes no
  // argument, so 9 goes to "%u".
  EXPECT_EQ(FormatText("%03d|%3d|%%|%u", {7, 7, 9u}), "007|  7|%|9");
  // "%p" gives eight upper-case hexadecimal digits, padded with zeros.
  EXPECT_EQ(FormatText("at %p.", {0x1A2Bu}), "at 00001A2B.");
  EXPECT_EQ(FormatText("%d", {1234567}), "1234567");  // no thousands separators
  // Two placeholders with one argument are refused, not filled with an empty text.
  EXPECT_THROW(FormatText("%s and %s", {"one"}), EConvertError);
  // Types aren't converted in either direction: text for "%d" and a number for "%s" both throw.
  EXPECT_THROW(FormatText("%d", {"text"}), EConvertError);
  EXPECT_THROW(FormatText("%s", {5}), EConvertError);
  // A percent sign with nothing after it is an error, as is the unknown letter on the next line.
  EXPECT_THROW(FormatText("100%", {}), EConvertError);
  EXPECT_THROW(FormatText("%q", {1}), EConvertError);
}
