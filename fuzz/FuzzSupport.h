// What the harnesses share: the check of a property, which ends the run with
// a report when the property does not hold (libFuzzer then keeps the input
// that broke it), and reading the fuzzer's bytes as a text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

}  // namespace vantick::fuzz
