// Checked printf-style formatting with fixed English settings.
//
// Formats are constants of the program, never outside text; even so, a
// placeholder without a matching argument, or with an argument of the wrong
// kind, raises EConvertError instead of reading memory it does not own.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

class FormatArg {
 public:
  FormatArg(int value) : value_(static_cast<std::int64_t>(value)) {}
  FormatArg(long value) : value_(static_cast<std::int64_t>(value)) {}
  FormatArg(long long value) : value_(static_cast<std::int64_t>(value)) {}
  FormatArg(unsigned value) : value_(static_cast<std::int64_t>(value)) {}
  FormatArg(unsigned long value) : value_(static_cast<std::int64_t>(value)) {}
  FormatArg(unsigned long long value) : value_(static_cast<std::int64_t>(value)) {}
  FormatArg(std::string_view value) : value_(value) {}
  FormatArg(const std::string& value) : value_(std::string_view(value)) {}
  FormatArg(const char* value) : value_(std::string_view(value)) {}

  bool IsText() const { return std::holds_alternative<std::string_view>(value_); }
  std::int64_t Integer() const { return std::get<std::int64_t>(value_); }
  std::string_view Text() const { return std::get<std::string_view>(value_); }

 private:
  std::variant<std::int64_t, std::string_view> value_;
};

using FormatArgs = std::initializer_list<FormatArg>;

// Fills %s (text), %d (signed decimal), %u (unsigned decimal), %x / %X
// (hexadecimal), %p (code address: at least eight upper-case hex digits) and
// %% (a percent sign). An optional "0" flag and a decimal width may stand
// between "%" and the letter. Raises EConvertError on a malformed format, a
// missing argument or an argument of the wrong kind. The settings are fixed
// English ones, so that no message depends on the user's locale.
std::string FormatText(std::string_view format, FormatArgs args);
