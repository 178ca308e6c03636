// The readers of a /probe request: the target text, a query component's
// percent-decoding, and the whole query.
//  - ParseTarget accepts exactly what a model of its rules accepts (host
//    characters and length, the dotted IPv4 rule (no leading zeros) for
//    hosts that read as a number (parts of decimal digits or "0x" and
//    hexadecimal digits, or four parts in the integer syntax worth 0..255),
//    an IPv6 address of hexadecimal digits, colons and dots that the
//    C library reads inside brackets, a
//    port of 1 to 5 digits worth 1 to 65535), with the same host and port;
//    FormatTarget of what it gives reads back the same.
//  - A host that the C library's older reader (inet_aton) takes for an
//    address is accepted only as a plain dotted address.
//  - DecodeQueryComponent agrees with a model of "%HH" and '+', and undoes
//    an encoding of every byte.
//  - ParseProbeQuery of "target=<encoded text>" agrees with ParseTarget of
//    the text; on any query it either refuses with a one-line reason or
//    gives a target that ParseTarget accepts and a timeout within bounds.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "IdGlobal.h"
#include "ProbeQuery.h"

namespace {

using vantick::fuzz::Require;
using namespace vantick::serve;

bool ModelDottedIPv4(std::string_view text) {
  int parts = 0;
  while (true) {
    std::size_t digits = 0;
    int value = 0;
    while (digits < text.size() && digits <= 3 && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + (text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[0] == '0')) return false;
    ++parts;
    text.remove_prefix(digits);
    if (text.empty()) return parts == 4;
    if (text.front() != '.' || parts == 4) return false;
    text.remove_prefix(1);
  }
}

// Dot-separated parts that are empty, decimal digits, or "0x"/"0X" and
// hexadecimal digits; or four parts (a fifth may be empty) whose numbers in
// the integer syntax lie in 0..255.
bool ModelReadsAsNumber(const std::string& host) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  bool lenient = parts.size() == 4 || (parts.size() == 5 && parts[4].empty());
  for (std::size_t i = 0; lenient && i < 4; ++i) {
    const std::int32_t value = TextToIntDef(parts[i], -1);
    lenient = value >= 0 && value <= 255;
  }
  if (lenient) return true;
  for (const std::string& part : parts) {
    const bool hex = part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X');
    const std::string digits = hex ? part.substr(2) : part;
    for (const char c : digits) {
      if (hex ? vantick::fuzz::HexDigit(c) < 0 : (c < '0' || c > '9')) return false;
    }
  }
  return true;
}

struct ModelTarget {
  std::string host;
  bool bracketed = false;
  int port = 0;
};

std::optional<ModelTarget> ModelParseTarget(const std::string& text) {
  ModelTarget target;
  std::size_t portStart = 0;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    target.host = text.substr(1, close - 1);
    in6_addr address{};
    if (target.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos ||
        inet_pton(AF_INET6, target.host.c_str(), &address) != 1) {
      return std::nullopt;
    }
    target.bracketed = true;
    portStart = close + 2;
  } else {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) return std::nullopt;
    target.host = text.substr(0, colon);
    if (target.host.empty() || target.host.size() > 253) return std::nullopt;
    for (const char c : target.host) {
      const bool digit = c >= '0' && c <= '9';
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!digit && !letter && c != '-' && c != '_' && c != '.') return std::nullopt;
    }
    if (ModelReadsAsNumber(target.host) && !ModelDottedIPv4(target.host)) return std::nullopt;
    portStart = colon + 1;
  }
  const std::string port = text.substr(portStart);
  if (port.empty() || port.size() > 5) return std::nullopt;
  for (const char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    target.port = target.port * 10 + (c - '0');
  }
  if (target.port < 1 || target.port > 65535) return std::nullopt;
  return target;
}

int Hex(char c) { return vantick::fuzz::HexDigit(c); }

std::optional<std::string> ModelDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else if (i + 2 < text.size() && Hex(text[i + 1]) >= 0 && Hex(text[i + 2]) >= 0) {
      out += static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::string EncodeEveryByte(std::string_view text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view view = vantick::fuzz::AsText(data, size);
  const std::string text(view);

  const Parsed<ProbeTarget> parsed = ParseTarget(text);
  const std::optional<ModelTarget> model = ModelParseTarget(text);
  Require(std::holds_alternative<ProbeTarget>(parsed) == model.has_value(),
          "ParseTarget and the model disagree on acceptance", view);
  if (const auto* target = std::get_if<ProbeTarget>(&parsed)) {
    Require(target->host == model->host && target->bracketed == model->bracketed && target->port == model->port,
            "ParseTarget and the model read different parts", view);
    in_addr older{};
    if (!target->bracketed && inet_aton(target->host.c_str(), &older) != 0) {
      Require(ModelDottedIPv4(target->host), "a host that inet_aton reads is no plain dotted address", view);
    }
    const Parsed<ProbeTarget> again = ParseTarget(FormatTarget(*target));
    Require(std::holds_alternative<ProbeTarget>(again) && std::get<ProbeTarget>(again) == *target,
            "FormatTarget does not read back", view);
  } else {
    const std::string& reason = std::get<Refusal>(parsed).reason;
    Require(!reason.empty() && reason.find('\n') == std::string::npos, "a refusal is not one line", view);
  }

  Require(DecodeQueryComponent(view) == ModelDecode(view), "DecodeQueryComponent and the model disagree", view);
  Require(DecodeQueryComponent(EncodeEveryByte(view)) == text, "decoding does not undo an encoding", view);

  const Parsed<ProbeQuery> query = ParseProbeQuery("target=" + EncodeEveryByte(view));
  Require(std::holds_alternative<ProbeQuery>(query) == std::holds_alternative<ProbeTarget>(parsed),
          "the query and the target text disagree on acceptance", view);
  if (const auto* probe = std::get_if<ProbeQuery>(&query)) {
    Require(probe->target == std::get<ProbeTarget>(parsed), "the query reads another target", view);
    Require((probe->family == Id_IPv6) == probe->target.bracketed, "the family is not the address's", view);
  }

  const Parsed<ProbeQuery> raw = ParseProbeQuery(view);
  if (const auto* probe = std::get_if<ProbeQuery>(&raw)) {
    Require(std::holds_alternative<ProbeTarget>(ParseTarget(FormatTarget(probe->target))),
            "a query gave a target that does not read back", view);
    Require(!probe->timeout || (*probe->timeout >= kMinimumProbeTimeout && *probe->timeout <= kMaximumProbeTimeout),
            "a timeout outside its bounds", view);
  } else {
    const std::string& reason = std::get<Refusal>(raw).reason;
    Require(!reason.empty() && reason.find('\n') == std::string::npos, "a query refusal is not one line", view);
  }
  return 0;
}
