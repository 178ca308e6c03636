// The tool's port text conversion against a model written from its rules:
// both accept the same texts with the same value, and a refusal names the
// whole text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "PortText.h"
#include "Rtl/RtlException.h"

namespace {

using vantick::fuzz::Require;

// The port text's front end: blanks (32 only) may lead, nothing may trail.
std::optional<std::int32_t> ModelPortValue(std::string_view text) {
  const std::size_t at = text.find_first_not_of(' ');
  if (at == std::string_view::npos) return std::nullopt;
  return vantick::fuzz::ModelSignedNumber(text.substr(at));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vantick::fuzz::AsText(data, size);
  const std::optional<std::int32_t> expected = ModelPortValue(text);
  try {
    const std::int32_t value = vantick::cli::PortTextToInt(text);
    Require(expected.has_value(), "a text that the rules refuse is accepted", text);
    Require(value == *expected, "the value differs from the rules' value", text);
  } catch (const EConvertError& failure) {
    Require(!expected.has_value(), "a text that the rules accept is refused", text);
    Require(failure.Message() == "'" + std::string(text) + "' is not a valid integer value",
            "the refusal does not name the whole text", text);
  }
  return 0;
}
