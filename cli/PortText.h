// The port argument's integer syntax.
#pragma once

#include <cstdint>
#include <string_view>

namespace vantick::cli {

// Reads the port argument as a signed 32-bit integer:
//   - leading blanks (the character 32 only) are skipped;
//   - one optional sign, "+" or "-";
//   - hexadecimal after "$", "x", "X", "0x" or "0X": one or more hex digits,
//     taken as 32 unsigned bits (a further digit fails once the value exceeds
//     0FFFFFFF), then read as signed, so eight F digits give -1;
//   - decimal otherwise: one or more digits (a further digit fails once the
//     value exceeds 214748364), within -2147483648 .. 2147483647;
//   - nothing may follow the digits, not even a blank.
// Raises EConvertError "'<text>' is not a valid integer value" naming the
// whole text as given. Unlike TextToInt, this neither trims tabs nor trailing
// blanks nor stops at a NUL.
std::int32_t PortTextToInt(std::string_view text);

}  // namespace vantick::cli
