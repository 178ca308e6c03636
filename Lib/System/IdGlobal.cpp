#include "IdGlobal.h"

#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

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

std::string HexUpper(unsigned value, std::size_t minDigits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  while (out.size() < minDigits) out.insert(out.begin(), '0');
  return out;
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

std::string NormalizeIPv6Text(std::string_view text) {
  if (text.empty()) return {};
  std::string a(text);
  if (a.front() == ':') a.insert(a.begin(), '0');
  if (a.back() == ':') a.push_back('0');

  std::vector<std::size_t> colons;
  std::vector<std::size_t> dots;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char c = a[i];
    if (c == '.') {
      dots.push_back(i);
      if (dots.size() > 3) return {};
    } else if (c == ':') {
      colons.push_back(i);
      if (colons.size() > 7) return {};
    } else if (c >= '0' && c <= '9') {
      // always accepted
    } else if (HexDigitValue(c) >= 0) {
      if (!dots.empty()) return {};
    } else {
      return {};
    }
  }

  if (dots.size() == 3) {
    if (colons.size() < 2 || colons.size() > 6 || colons.back() > dots.front()) return {};
  } else if (dots.empty()) {
    if (colons.size() < 2 || colons.size() > 7) return {};
  } else {
    return {};
  }

  std::string out;
  auto appendGroup = [&](std::string_view group) {
    // Appended, not "$" + std::string(group): GCC 12 at -O2 and above warns
    // falsely (-Wrestrict) about a literal added to a string temporary.
    std::string hexText = "$";
    hexText += group;
    const std::int32_t value = TextToIntDef(hexText, -1);
    if (value < 0 || value > 0xFFFF) return false;
    out += HexUpper(static_cast<unsigned>(value), 1);
    out += ':';
    return true;
  };

  if (!appendGroup(std::string_view(a).substr(0, colons[0]))) return {};
  bool sawDoubleColon = false;
  for (std::size_t k = 1; k < colons.size(); ++k) {
    if (colons[k] == colons[k - 1] + 1) {
      if (sawDoubleColon) return {};
      sawDoubleColon = true;
      const int fill = 8 - static_cast<int>(colons.size()) - (dots.empty() ? 0 : 1);
      for (int n = 0; n < fill; ++n) out += "0:";
    } else {
      const std::size_t start = colons[k - 1] + 1;
      if (!appendGroup(std::string_view(a).substr(start, colons[k] - start))) return {};
    }
  }

  if (dots.empty()) {
    if (!appendGroup(std::string_view(a).substr(colons.back() + 1))) return {};
  } else {
    const std::string_view view(a);
    const std::string_view parts[4] = {
        view.substr(colons.back() + 1, dots[0] - colons.back() - 1),
        view.substr(dots[0] + 1, dots[1] - dots[0] - 1),
        view.substr(dots[1] + 1, dots[2] - dots[1] - 1),
        view.substr(dots[2] + 1, 3),
    };
    unsigned bytes[4];
    for (int n = 0; n < 4; ++n) {
      const std::int32_t value = TextToIntDef(parts[n], -1);
      if (value < 0 || value > 255) return {};
      bytes[n] = static_cast<unsigned>(value);
    }
    out += HexUpper(bytes[0], 2) + HexUpper(bytes[1], 2) + ":";
    out += HexUpper(bytes[2], 2) + HexUpper(bytes[3], 2) + ":";
  }
  out.pop_back();
  return out;
}

bool TryIPv6TextToWords(std::string_view text, IPv6Words& words) {
  std::string canonical = NormalizeIPv6Text(text);
  if (canonical.empty()) return false;
  for (auto& word : words) {
    const std::string token = TakeToken(canonical, ":");
    word = static_cast<std::uint16_t>(TextToIntDef("$" + token, 0) & 0xFFFF);
  }
  return true;
}

void IPv6TextToWords(std::string_view text, IPv6Words& words) {
  if (!TryIPv6TextToWords(text, words)) {
    throw EIdInvalidIPv6Address::CreateFormatted(vantick::texts::RSInvalidIPv6Address, {text});
  }
}

void SleepMs(std::int32_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
