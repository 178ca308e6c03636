// The IPv4 address test and the IPv4 text-to-bytes conversion of the stack.
//  - IsIPv4Address holds exactly for four dot-separated parts (a fifth, empty
//    part is allowed: "1.2.3.4.") whose numbers lie in 0..255.
//  - A text that it accepts converts with TextToAddress without raising, to
//    those four numbers; that is what lets the connect use it unchanged.
//  - TextToAddress reads the first four parts, ignores the rest, and raises
//    EConvertError when one of them is no number.
//  - Four bytes written as a text by AddressToText read back as themselves.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "IdGlobal.h"
#include "IdStack.h"
#include "IdStackBSDBase.h"
#include "Rtl/RtlException.h"

namespace {

using vantick::fuzz::Require;

std::vector<std::string> SplitAtDots(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    parts.emplace_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  AcquireStack();  // held for the whole run
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view view = vantick::fuzz::AsText(data, size);
  const std::string text(view);
  std::vector<std::string> parts = SplitAtDots(text);

  bool expected = parts.size() == 4 || (parts.size() == 5 && parts[4].empty());
  for (std::size_t i = 0; expected && i < 4; ++i) {
    const std::int32_t value = TextToIntDef(parts[i], -1);
    expected = value >= 0 && value <= 255;
  }
  const bool accepted = SharedStack->IsIPv4Address(text);
  Require(accepted == expected, "IsIPv4Address disagrees with four parts in 0..255", view);

  parts.resize(std::max<std::size_t>(parts.size(), 4));
  std::optional<std::vector<std::uint8_t>> bytes{std::vector<std::uint8_t>{}};
  for (std::size_t i = 0; i < 4 && bytes; ++i) {
    const std::optional<std::int32_t> value = TryTextToInt(parts[i]);
    if (value) {
      bytes->push_back(static_cast<std::uint8_t>(*value & 0xFF));
    } else {
      bytes.reset();
    }
  }
  try {
    const TIdAddressBytes converted = dynamic_cast<TIdStackBSDBase&>(*SharedStack).TextToAddress(text, Id_IPv4);
    Require(bytes.has_value(), "TextToAddress accepts a text with a part that is no number", view);
    Require(converted == *bytes, "TextToAddress gives other bytes than the four parts", view);
  } catch (const EConvertError&) {
    Require(!bytes.has_value(), "TextToAddress refuses four numbers", view);
    Require(!accepted, "an accepted address text does not convert", view);
  }

  if (size >= 4) {
    const std::string written = dynamic_cast<TIdStackBSDBase&>(*SharedStack).AddressToText(std::span(data, 4), Id_IPv4);
    Require(SharedStack->IsIPv4Address(written), "a written address is no address", view);
    const TIdAddressBytes read = dynamic_cast<TIdStackBSDBase&>(*SharedStack).TextToAddress(written, Id_IPv4);
    Require(read == TIdAddressBytes(data, data + 4), "a written address reads back differently", view);
  }
  return 0;
}
