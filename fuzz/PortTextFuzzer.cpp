// The tool's port text conversion against a model written from its rules:
// both accept the same texts with the same value, and a refusal names the
// whole text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "PortText.h"
#include "Rtl/RtlException.h"

namespace {

using vantick::fuzz::Require;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The rules, one by one: blanks (32 only) may lead; one optional sign; then
// "$", "x", "X", "0x" or "0X" and hexadecimal digits, or decimal digits;
// nothing after the digits.
std::optional<std::int32_t> ModelPortValue(std::string_view text) {
  std::size_t at = text.find_first_not_of(' ');
  if (at == std::string_view::npos) return std::nullopt;
  text.remove_prefix(at);
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  bool hexadecimal = false;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    hexadecimal = true;
    text.remove_prefix(2);
  } else if (text.starts_with("$") || text.starts_with("x") || text.starts_with("X")) {
    hexadecimal = true;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;

  std::int64_t value = 0;
  if (hexadecimal) {
    for (const char c : text) {
      // A further digit fails once the value exceeds 0FFFFFFF.
      if (HexDigit(c) < 0 || value > 0x0FFFFFFF) return std::nullopt;
      value = value * 16 + HexDigit(c);
    }
    // 32 bits taken as signed, then negated for "-", within 32 bits.
    std::int64_t signedValue = value >= 0x80000000LL ? value - 0x100000000LL : value;
    if (negative) signedValue = -signedValue;
    if (signedValue > 0x7FFFFFFFLL) signedValue -= 0x100000000LL;
    return static_cast<std::int32_t>(signedValue);
  }
  for (const char c : text) {
    // A further digit fails once the value exceeds 214748364.
    if (c < '0' || c > '9' || value > 214748364) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  if (value < -2147483648LL || value > 2147483647LL) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vantick::fuzz::AsText(data, size);
  const std::optional<std::int32_t> expected = ModelPortValue(text);
  try {
    const std::int32_t value = vantick::probe::PortTextToInt(text);
    Require(expected.has_value(), "a text that the rules refuse is accepted", text);
    Require(value == *expected, "the value differs from the rules' value", text);
  } catch (const EConvertError& failure) {
    Require(!expected.has_value(), "a text that the rules accept is refused", text);
    Require(failure.Message() == "'" + std::string(text) + "' is not a valid integer value",
            "the refusal does not name the whole text", text);
  }
  return 0;
}
