// What the harnesses share: the check of a property, which ends the run with
// a report when the property does not hold (libFuzzer then keeps the input
// that broke it), and reading the fuzzer's bytes as a text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace vantick::fuzz {

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The text with every byte outside 32..126 written as \xHH.
inline std::string Printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 32 && byte < 127 && byte != '\\') {
      out.push_back(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    }
  }
  return out;
}

inline void Require(bool holds, const char* property, std::string_view input) {
  if (holds) return;
  std::fprintf(stderr, "\nproperty broken: %s\ninput: \"%s\"\n", property, Printable(input).c_str());
  std::abort();
}

inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The number both integer readers share once their front end (which blanks
// may lead or trail, where the text ends) has been applied: one optional
// sign; "$", "x", "X", "0x" or "0X" and hexadecimal digits, or decimal
// digits; nothing after the digits. A further hexadecimal digit fails once
// the value exceeds 0FFFFFFF, a further decimal one once it exceeds
// 214748364; 32 hexadecimal bits are taken as signed before a "-" negates.
inline std::optional<std::int32_t> ModelSignedNumber(std::string_view text) {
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

}  // namespace vantick::fuzz
