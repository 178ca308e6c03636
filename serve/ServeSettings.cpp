/*
 * Turns the texts of the service's options into typed values, or into a Refusal whose line quotes
 * the text as it was given. The port and the two limits are checked for digits, then for length,
 * then converted and checked for range, so the conversion cannot throw. CheckServeSettings judges
 * the listen address and the allow list together, so it has to run once both are final.
 */
#include "ServeSettings.h"

#include <algorithm>

#include "IdGlobal.h"
#include "IdIPAddress.h"
#include "SecondsText.h"
#include "ServeTexts.h"

namespace vantick::serve {

namespace {

Refusal BadListenAddress(std::string_view text) {
  return Refusal{FormatText(texts::BadListenAddress, {text})};
}

bool IsAllDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Five digits at most keep std::stoul within its range. Leading zeros count towards them: "00080"
// is port 80 and "000080" is refused, while "65536" passes the length and fails the range.
std::optional<std::uint16_t> ListenPort(std::string_view text) {
  if (!IsAllDigits(text) || text.size() > 5) return std::nullopt;
  const unsigned long value = std::stoul(std::string(text));
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// An address that the strict reader does not take counts as not loopback, so CheckServeSettings
// asks for an allow list.
bool ListenAddress::IsLoopback() const {
  // An IPv4-mapped loopback address counts too.
  const std::optional<TIdIPAddress> value = TIdIPAddress::TryParseStrict(address, IsIPv6() ? Id_IPv6 : Id_IPv4);
  return value && value->IsLoopback();
}

std::string ListenAddress::Describe() const {
  const std::string portText = std::to_string(port);
  return IsIPv6() ? "[" + address + "]:" + portText : address + ":" + portText;
}

Parsed<ListenAddress> ParseListenAddress(std::string_view text) {
  ListenAddress listen;
  if (text.empty()) return listen;
  if (IsAllDigits(text)) {
    const std::optional<std::uint16_t> port = ListenPort(text);
    if (!port) return BadListenAddress(text);
    listen.port = *port;
    return listen;
  }
  std::string_view address;
  std::string_view rest;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return BadListenAddress(text);
    // In "[::1]:80" the bracket closes at index 4, so three characters, "::1", are the address and
    // ":80" is the rest.
    address = text.substr(1, close - 1);
    rest = text.substr(close + 1);
    if (!TIdIPAddress::TryParseStrict(address, Id_IPv6)) return BadListenAddress(text);
  } else {
    // An IPv6 address without brackets is cut at its first colon, and the piece before it then
    // fails as IPv4. Without a colon the whole text is the address.
    const std::size_t colon = text.find(':');
    address = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    if (!TIdIPAddress::TryParseStrict(address, Id_IPv4)) return BadListenAddress(text);
  }
  if (!rest.empty()) {
    if (!rest.starts_with(':')) return BadListenAddress(text);
    const std::optional<std::uint16_t> port = ListenPort(rest.substr(1));
    if (!port) return BadListenAddress(text);
    listen.port = *port;
  }
  listen.address = std::string(address);
  return listen;
}

Parsed<int> ParseMaxInFlight(std::string_view text) {
  if (!IsAllDigits(text) || text.size() > 4) return Refusal{FormatText(texts::BadMaxInFlight, {text})};
  const int value = std::stoi(std::string(text));
  if (value < 1 || value > kMaximumMaxInFlight) return Refusal{FormatText(texts::BadMaxInFlight, {text})};
  return value;
}

Parsed<int> ParseMaxConnections(std::string_view text) {
  if (!IsAllDigits(text) || text.size() > 5) return Refusal{FormatText(texts::BadMaxConnections, {text})};
  const int value = std::stoi(std::string(text));
  if (value < 1 || value > kMaximumMaxConnections) return Refusal{FormatText(texts::BadMaxConnections, {text})};
  return value;
}

std::vector<std::string> SplitAllowList(std::string_view text) {
  std::vector<std::string> entries;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = text.substr(0, comma);
    if (!entry.empty()) entries.emplace_back(entry);
    // This exit has to precede remove_prefix: npos + 1 wraps to 0, which would remove nothing and
    // loop forever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return entries;
}

std::optional<Refusal> CheckServeSettings(const ServeSettings& settings) {
  if (settings.allow.empty() && !settings.listen.IsLoopback()) {
    return Refusal{FormatText(texts::NonLoopbackWithoutAllow, {settings.listen.address})};
  }
  return std::nullopt;
}

std::chrono::milliseconds DefaultProbeTimeout(std::chrono::nanoseconds probeInterval) {
  // The cast drops any fraction of a millisecond, so the result never exceeds the interval.
  const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(probeInterval);
  return std::min(std::chrono::milliseconds(engine::kDefaultConnectTimeoutMs), interval);
}

Parsed<std::chrono::nanoseconds> ParseProbeInterval(std::string_view text) {
  const std::optional<std::chrono::nanoseconds> interval = cli::ReadSeconds(text);
  if (!interval || *interval < kShortestProbeInterval || *interval > kLongestProbeInterval) {
    return Refusal{FormatText(texts::BadProbeInterval, {text})};
  }
  return *interval;
}

Parsed<std::string> ParseSourceAddress(std::string_view text) {
  // Without a version argument either family is taken.
  if (!TIdIPAddress::TryParseStrict(text)) return Refusal{FormatText(texts::BadSource, {text})};
  return std::string(text);
}

Parsed<std::chrono::milliseconds> ParseProbeTimeout(std::string_view text) {
  const std::optional<std::chrono::milliseconds> timeout = ReadProbeTimeout(text);
  if (!timeout) return Refusal{FormatText(texts::BadProbeTimeout, {text})};
  return *timeout;
}

}  // namespace vantick::serve
