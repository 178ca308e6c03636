// TextToInt and TextToIntDef against a model written from the integer
// syntax: trimmed of bytes 0..32 at both ends, ending at the first NUL, an
// optional sign, decimal or prefixed hexadecimal digits. TextToIntDef is
// TextToInt whenever that does not raise, and its default otherwise.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "IdGlobal.h"
#include "Rtl/RtlException.h"

namespace {

using vantick::fuzz::Require;

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 32) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 32) text.remove_suffix(1);
  return text;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::int32_t> ModelValue(std::string_view text) {
  text = Trimmed(text);
  text = text.substr(0, text.find('\0'));
  if (text.empty()) return std::nullopt;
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
      if (HexDigit(c) < 0 || value > 0x0FFFFFFF) return std::nullopt;
      value = value * 16 + HexDigit(c);
    }
    std::int64_t signedValue = value >= 0x80000000LL ? value - 0x100000000LL : value;
    if (negative) signedValue = -signedValue;
    if (signedValue > 0x7FFFFFFFLL) signedValue -= 0x100000000LL;
    return static_cast<std::int32_t>(signedValue);
  }
  for (const char c : text) {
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
  const std::optional<std::int32_t> expected = ModelValue(text);
  // Two defaults that cannot both be the value.
  const std::int32_t firstDefault = static_cast<std::int32_t>(size) * 7919 - 1;
  const std::int32_t secondDefault = ~firstDefault;
  const std::int32_t withFirst = TextToIntDef(text, firstDefault);
  const std::int32_t withSecond = TextToIntDef(text, secondDefault);
  Require(TryTextToInt(text) == expected, "TryTextToInt differs from the syntax's value", text);
  try {
    const std::int32_t value = TextToInt(text);
    Require(expected.has_value(), "a text that is no number is accepted", text);
    Require(value == *expected, "the value differs from the syntax's value", text);
    Require(withFirst == value && withSecond == value, "TextToIntDef differs from TextToInt", text);
  } catch (const EConvertError& failure) {
    Require(!expected.has_value(), "a number is refused", text);
    Require(withFirst == firstDefault && withSecond == secondDefault,
            "TextToIntDef gives no default for a text that TextToInt refuses", text);
    Require(failure.Message() == "'" + std::string(Trimmed(text)) + "' is not a valid integer value",
            "the refusal does not name the trimmed text", text);
  }
  return 0;
}
