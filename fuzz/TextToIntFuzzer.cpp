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

// The shared syntax's front end: trimmed of bytes 0..32 at both ends, then
// read up to the first NUL.
std::optional<std::int32_t> ModelValue(std::string_view text) {
  text = Trimmed(text);
  return vantick::fuzz::ModelSignedNumber(text.substr(0, text.find('\0')));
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
