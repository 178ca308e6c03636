/*
 * Expands a format in one pass from left to right: plain characters are copied, and each
 * placeholder takes the next argument in order, turns it into text and pads it to its width.
 * FormatText owns the cursor over the format and the one over the arguments, while Pad and Hex are
 * pure helpers. Every fault ends in RaiseInvalidFormat, which throws, so a caller never gets a
 * partly filled text.
 */
#include "Rtl/RtlFormat.h"

#include <cstddef>
#include <cstdio>

#include "IdResourceStrings.h"
#include "Rtl/RtlException.h"

namespace {

[[noreturn]] void RaiseInvalidFormat(std::string_view format) {
  // Built by hand: going through FormatText again could recurse on a fault.
  std::string_view pattern = vantick::texts::RSInvalidFormat;
  std::string message;
  // The pattern must contain "%s"; the + 2 below steps over those two characters.
  const std::size_t hole = pattern.find("%s");
  message.append(pattern.substr(0, hole));
  message.append(format);
  message.append(pattern.substr(hole + 2));
  throw EConvertError(std::move(message));
}

std::string Pad(std::string digits, std::size_t width, bool zeroPad) {
  if (digits.size() >= width) return digits;
  const std::size_t fill = width - digits.size();
  if (zeroPad) {
    // Zeros go between the sign and the digits: "-5" at width 4 has a fill of 2 and becomes
    // "-005", not "00-5".
    const std::size_t signLength = (!digits.empty() && digits[0] == '-') ? 1 : 0;
    digits.insert(signLength, fill, '0');
    return digits;
  }
  return std::string(fill, ' ') + digits;
}

std::string Hex(std::uint64_t value, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  // The body runs once even for zero, which therefore gives "0" and not an empty text.
  do {
    out.insert(out.begin(), digits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return out;
}

}  // namespace

std::string FormatText(std::string_view format, FormatArgs args) {
  std::string out;
  auto next = args.begin();
  std::size_t i = 0;
  while (i < format.size()) {
    const char c = format[i++];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i >= format.size()) RaiseInvalidFormat(format);
    if (format[i] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    bool zeroPad = false;
    if (format[i] == '0') {
      zeroPad = true;
      ++i;
    }
    std::size_t width = 0;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      width = width * 10 + static_cast<std::size_t>(format[i] - '0');
      // Checked at every digit, so a long run of digits cannot overflow width; 1024 still passes
      // and 1025 raises.
      if (width > 1024) RaiseInvalidFormat(format);
      ++i;
    }
    if (i >= format.size()) RaiseInvalidFormat(format);
    const char kind = format[i++];
    if (next == args.end()) RaiseInvalidFormat(format);
    const FormatArg& arg = *next++;
    switch (kind) {
      case 's':
        if (!arg.IsText()) RaiseInvalidFormat(format);
        out.append(Pad(std::string(arg.Text()), width, false));
        break;
      case 'd':
        if (arg.IsText()) RaiseInvalidFormat(format);
        out.append(Pad(std::to_string(arg.Integer()), width, zeroPad));
        break;
      case 'u':
        if (arg.IsText()) RaiseInvalidFormat(format);
        // The cast brings back the upper half of the unsigned range, which FormatArg stores as
        // negative; an int of -1 prints as 18446744073709551615.
        out.append(Pad(std::to_string(static_cast<std::uint64_t>(arg.Integer())), width, zeroPad));
        break;
      case 'x':
      case 'X':
        if (arg.IsText()) RaiseInvalidFormat(format);
        out.append(Pad(Hex(static_cast<std::uint64_t>(arg.Integer()), kind == 'X'), width, zeroPad));
        break;
      case 'p':
        if (arg.IsText()) RaiseInvalidFormat(format);
        // Without a width, 0x401000 comes out as "00401000".
        out.append(Pad(Hex(static_cast<std::uint64_t>(arg.Integer()), true), width ? width : 8, true));
        break;
      default:
        RaiseInvalidFormat(format);
    }
  }
  return out;
}
