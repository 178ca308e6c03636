#include "IdGlobal.h"

#include <chrono>
#include <cstddef>
#include <thread>

#include "IdException.h"
#include "IdResourceStrings.h"

namespace {

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = UpperAscii(c);
  return out;
}

std::string_view TrimControls(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 32) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 32) text.remove_suffix(1);
  return text;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string TakeToken(std::string& input, std::string_view delimiter, bool remove,
                      bool caseSensitive) {
  // The code page is single-byte for every text this system handles, so a
  // plain byte search is the right search.
  std::size_t position;
  if (delimiter.empty()) {
    // An empty delimiter is found nowhere, so the whole input is the head.
    position = std::string::npos;
  } else if (caseSensitive) {
    position = input.find(delimiter);
  } else {
    position = UpperAscii(input).find(UpperAscii(delimiter));
  }
  std::string head;
  if (position != std::string::npos) {
    head = input.substr(0, position);
    if (remove) input.erase(0, position + delimiter.size());
  } else {
    head = input;
    if (remove) input.clear();
  }
  return head;
}

std::optional<std::int32_t> TryTextToInt(std::string_view text) {
  // Trimmed first, then read up to the first NUL: a NUL at either end goes
  // with the blanks, but one inside ends the number where it stands, so
  // "1 " NUL "2" is not the number 1.
  text = TrimControls(text);
  const std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  if (text.empty()) return std::nullopt;

  std::size_t i = 0;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') {
    negative = text[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i >= text.size()) return std::nullopt;

  if (hex) {
    std::uint32_t value = 0;
    for (; i < text.size(); ++i) {
      const int digit = HexDigitValue(text[i]);
      if (digit < 0 || value > 0x0FFFFFFFu) return std::nullopt;
      value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    // The 32 bits read as a signed number; negation wraps like the machine's.
    std::uint32_t result = negative ? (0u - value) : value;
    return static_cast<std::int32_t>(result);
  }

  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9' || value > 214748364) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::int32_t TextToInt(std::string_view text) {
  if (auto value = TryTextToInt(text)) return *value;
  throw EConvertError::CreateFormatted(vantick::texts::RSInvalidInteger, {TrimControls(text)});
}

std::int32_t TextToIntDef(std::string_view text, std::int32_t defaultValue) {
  return TryTextToInt(text).value_or(defaultValue);
}

bool SameTextNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  }
  return true;
}

void SleepMs(std::int32_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
