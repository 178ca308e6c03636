#include "PortText.h"

#include <cstddef>
#include <optional>

#include "IdResourceStrings.h"
#include "Rtl/RtlException.h"

namespace vantick::cli {

namespace {

std::optional<std::uint32_t> HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<std::uint32_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
  return std::nullopt;
}

// The magnitude of the hexadecimal digits from `pos` to the end.
std::optional<std::uint32_t> ReadHex(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (; pos < text.size(); ++pos) {
    const auto digit = HexDigitValue(text[pos]);
    if (!digit || value > 0x0FFFFFFFu) return std::nullopt;
    value = value * 16 + *digit;
  }
  return value;
}

// The magnitude of the decimal digits from `pos` to the end. The bound lets
// 2147483648 through for the caller's sign check.
std::optional<std::uint32_t> ReadDecimal(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c < '0' || c > '9' || value > 214748364u) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

std::optional<std::int32_t> TryPortTextToInt(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && text[pos] == ' ') ++pos;

  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }

  const auto at = [&](std::size_t i) { return i < text.size() ? text[i] : '\0'; };
  std::optional<std::uint32_t> magnitude;
  if (at(pos) == '$' || at(pos) == 'x' || at(pos) == 'X') {
    magnitude = ReadHex(text, pos + 1);
  } else if (at(pos) == '0' && (at(pos + 1) == 'x' || at(pos + 1) == 'X')) {
    magnitude = ReadHex(text, pos + 2);
  } else {
    magnitude = ReadDecimal(text, pos);
    if (magnitude && *magnitude > (negative ? 2147483648u : 2147483647u)) return std::nullopt;
  }
  if (!magnitude) return std::nullopt;

  // Two's complement in unsigned arithmetic: hexadecimal values above
  // 7FFFFFFF are negative, and negating the smallest value keeps it.
  const std::uint32_t bits = negative ? 0u - *magnitude : *magnitude;
  return static_cast<std::int32_t>(bits);
}

}  // namespace

std::int32_t PortTextToInt(std::string_view text) {
  if (const auto value = TryPortTextToInt(text)) return *value;
  EConvertError::RaiseWithMessage(FormatText(vantick::texts::RSInvalidInteger, {text}));
}

}  // namespace vantick::cli
