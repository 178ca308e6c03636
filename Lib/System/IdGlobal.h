// Text and number helpers shared by the socket stack and the connection.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Rtl/RtlFormat.h"

// An IPv6 address as eight 16-bit words, the first group first (the byte
// order helpers of the stack turn them around).
using IPv6Words = std::array<std::uint16_t, 8>;

// Time-outs are milliseconds with two reserved values.
inline constexpr std::int32_t TimeoutDefault = -1;
inline constexpr std::int32_t TimeoutInfinite = -2;

// Cuts the head off `input` before the first `delimiter`. With `remove`, the
// head and the delimiter leave `input`; when the delimiter is absent the head
// is the whole input, which then becomes empty.
std::string TakeToken(std::string& input, std::string_view delimiter, bool remove = true,
                      bool caseSensitive = true);

// The integer syntax of address parts and other numbers: trimmed of bytes
// 0..32 at both ends; an optional sign; decimal digits, or "$", "x", "X",
// "0x", "0X" and hexadecimal digits; ends at the text's end or its first NUL.
// Returns nothing for a text that is not such a number.
std::optional<std::int32_t> TryTextToInt(std::string_view text);

// As above; raises EConvertError "'<trimmed text>' is not a valid integer
// value" for a text that is not a number.
std::int32_t TextToInt(std::string_view text);

// As above; gives `defaultValue` for a text that is not a number.
std::int32_t TextToIntDef(std::string_view text, std::int32_t defaultValue);

// Whole-text comparison that ignores letter case.
bool SameTextNoCase(std::string_view a, std::string_view b);

inline std::int32_t MinOf(std::int32_t a, std::int32_t b) { return b < a ? b : a; }
inline std::int32_t ChooseInt(bool flag, std::int32_t a, std::int32_t b) { return flag ? a : b; }

// Suspends the calling thread for `ms` milliseconds; 0 or less returns at once.
void SleepMs(std::int32_t ms);
