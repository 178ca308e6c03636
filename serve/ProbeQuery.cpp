/*
 * Turns the text of a probe request into checked values, or into a Refusal that carries the
 * message for the client. ParseProbeQuery splits and decodes the query, collects the known
 * parameters first and checks them afterwards, so their order in the query does not matter. It
 * hands the target to ParseTarget and the time-out to ReadProbeTimeout. ProbeLimit is a separate
 * step that combines the time-out asked for with the scraper's header. The functions share no
 * state, and the first problem found ends the parsing.
 */
#include "ProbeQuery.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "IdGlobal.h"
#include "IdIPAddress.h"
#include "ServeTexts.h"

namespace vantick::serve {

namespace {

constexpr std::size_t kMaximumHostLength = 253;
constexpr std::size_t kMaximumPortDigits = 5;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHostCharacter(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' || c == '.';
}

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Up to `maximumDigits` decimal digits and nothing else.
std::optional<std::uint32_t> DecimalNumber(std::string_view text, std::size_t maximumDigits) {
  // The limit on digits also prevents overflow: the longest text that callers let through has 9
  // digits, and 999999999 fits in 32 bits. Leading zeros count as digits, so with a limit of 5
  // "00080" is 80 and "000080" is refused.
  if (text.empty() || text.size() > maximumDigits) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

// A host that some reader takes for an IPv4 address rather than a name:
// the library's own reader (parts such as "0x7f" or "x7F"), or the C
// library's older one behind the resolver (one to four parts, decimal,
// octal or "0x" hexadecimal, such as "2130706433" or "0x7f000001"). Each
// dot-separated part is empty, decimal digits, or "0x"/"0X" and
// hexadecimal digits; or the library reads the whole host as an address.
bool ReadsAsNumber(std::string_view host) {
  if (TIdIPAddress::TryParse(host, Id_IPv4)) return true;
  // Checks one part per round and stops at the first that is no number: "0x7f.1" passes both parts
  // and gives true, while "1.example" fails at its second. An empty part passes, because all_of
  // holds for an empty range, so a trailing dot does not turn a number into a name.
  while (true) {
    const std::size_t dot = host.find('.');
    std::string_view part = host.substr(0, dot);
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
      part.remove_prefix(2);
      if (!std::all_of(part.begin(), part.end(), [](char c) { return HexValue(c) >= 0; })) return false;
    } else if (!std::all_of(part.begin(), part.end(), IsDigit)) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

Parsed<std::uint16_t> ParsePort(std::string_view text) {
  const std::optional<std::uint32_t> value = DecimalNumber(text, kMaximumPortDigits);
  // Port 0 is refused as well as anything above 65535, which five digits could still express; the
  // cast below therefore loses nothing.
  if (!value || *value < 1 || *value > 65535) return Refusal{std::string(texts::BadPort)};
  return static_cast<std::uint16_t>(*value);
}

}  // namespace

Parsed<ProbeTarget> ParseTarget(std::string_view text) {
  ProbeTarget target;
  std::string_view portText;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return Refusal{std::string(texts::BadIPv6Target)};
    // For "[::1]:443" the bracket closes at index 4, so the address is "::1", the rest is ":443"
    // and the port text is "443". The host is stored without brackets; `bracketed` lets
    // FormatTarget put them back.
    const std::string_view address = text.substr(1, close - 1);
    if (!TIdIPAddress::TryParseStrict(address, Id_IPv6)) return Refusal{std::string(texts::BadIPv6Target)};
    const std::string_view rest = text.substr(close + 1);
    if (!rest.starts_with(':')) return Refusal{std::string(texts::TargetWithoutPort)};
    target.host = std::string(address);
    target.bracketed = true;
    portText = rest.substr(1);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return Refusal{std::string(texts::TargetWithoutPort)};
    const std::string_view host = text.substr(0, colon);
    // The split is at the last colon, so one left in the host means an IPv6 address without
    // brackets: "::1:80" gives the host "::1" and is refused instead of guessing where the port
    // starts.
    if (host.find(':') != std::string_view::npos) return Refusal{std::string(texts::BadIPv6Target)};
    if (host.empty() || host.size() > kMaximumHostLength || !std::all_of(host.begin(), host.end(), IsHostCharacter)) {
      return Refusal{std::string(texts::BadHost)};
    }
    // Such a host is checked against the allowed targets and connected to
    // as the one address that the strict reader gives, or not at all.
    if (ReadsAsNumber(host) && !TIdIPAddress::TryParseStrict(host, Id_IPv4)) {
      return Refusal{std::string(texts::BadIPv4Target)};
    }
    target.host = std::string(host);
    portText = text.substr(colon + 1);
  }
  Parsed<std::uint16_t> port = ParsePort(portText);
  if (auto* refusal = std::get_if<Refusal>(&port)) return *refusal;
  target.port = std::get<std::uint16_t>(port);
  return target;
}

std::string FormatTarget(const ProbeTarget& target) {
  const std::string port = std::to_string(target.port);
  return target.bracketed ? "[" + target.host + "]:" + port : target.host + ":" + port;
}

std::optional<std::string> DecodeQueryComponent(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      decoded.push_back(' ');
    } else if (text[i] == '%') {
      // Both hex digits must be there: "%41" becomes "A", while "%4" at the end fails the whole
      // component.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      decoded.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      decoded.push_back(text[i]);
    }
  }
  return decoded;
}

Parsed<ProbeQuery> ParseProbeQuery(std::string_view query) {
  std::optional<std::string> targetText;
  std::optional<std::string> familyText;
  std::optional<std::string> timeoutText;
  std::optional<std::string> tlsText;
  std::optional<std::string> sniText;
  std::optional<std::string> firstByteText;
  std::optional<std::string> expectText;
  while (!query.empty()) {
    // Splits at the raw '&' and '=' before decoding, so an escaped %26 or %3D inside a value stays
    // part of it. Pairs without a name or value, as in "a=1&&b=2", are skipped.
    const std::size_t ampersand = query.find('&');
    const std::string_view pair = query.substr(0, ampersand);
    query.remove_prefix(ampersand == std::string_view::npos ? query.size() : ampersand + 1);
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    const std::optional<std::string> name = DecodeQueryComponent(pair.substr(0, equals));
    // A name without '=' gets an empty value, so a bare "tls" is refused later as a bad flag and
    // does not switch TLS on.
    const std::optional<std::string> value =
        DecodeQueryComponent(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
    if (!name || !value) return Refusal{std::string(texts::BadPercentEscape)};
    std::optional<std::string>* slot = nullptr;
    if (*name == "target") slot = &targetText;
    if (*name == "family") slot = &familyText;
    if (*name == "timeout") slot = &timeoutText;
    if (*name == "tls") slot = &tlsText;
    if (*name == "sni") slot = &sniText;
    if (*name == "first_byte") slot = &firstByteText;
    if (*name == "expect") slot = &expectText;
    // Unknown parameters are ignored, though a broken escape in one has already been refused
    // above.
    if (slot == nullptr) continue;
    // Tests for presence, not for text, so "sni=&sni=a" counts as a repetition too.
    if (slot->has_value()) return Refusal{std::string(texts::RepeatedParameter) + *name};
    *slot = *value;
  }

  if (!targetText) return Refusal{std::string(texts::MissingTarget)};
  Parsed<ProbeTarget> target = ParseTarget(*targetText);
  if (auto* refusal = std::get_if<Refusal>(&target)) return *refusal;

  ProbeQuery probe;
  probe.target = std::get<ProbeTarget>(target);
  // The default follows the form of the target; familyAsked stays unset unless the query names a
  // family.
  probe.family = probe.target.bracketed ? Id_IPv6 : Id_IPv4;
  if (familyText) {
    if (*familyText != "4" && *familyText != "6") return Refusal{std::string(texts::BadFamily)};
    const TIdIPVersion asked = *familyText == "4" ? Id_IPv4 : Id_IPv6;
    // An address says its own family; a different one cannot be honoured.
    const bool dottedIPv4 = TIdIPAddress::TryParseStrict(probe.target.host, Id_IPv4).has_value();
    if ((probe.target.bracketed && asked == Id_IPv4) || (dottedIPv4 && asked == Id_IPv6)) {
      return Refusal{std::string(texts::FamilyAgainstAddress)};
    }
    probe.family = asked;
    probe.familyAsked = true;
  }
  if (timeoutText) {
    probe.timeout = ReadProbeTimeout(*timeoutText);
    if (!probe.timeout) return Refusal{std::string(texts::BadTimeout)};
  }
  if (tlsText && *tlsText != "0" && *tlsText != "1") return Refusal{std::string(texts::BadTlsFlag)};
  if (firstByteText && *firstByteText != "0" && *firstByteText != "1") {
    return Refusal{std::string(texts::BadFirstByteFlag)};
  }
  // An absent parameter compares unequal to "1", so both phases are off by default.
  probe.phases.tls = tlsText == "1";
  probe.phases.firstByte = firstByteText == "1";
  if (sniText) {
    if (!probe.phases.tls) return Refusal{std::string(texts::SniWithoutTls)};
    if (sniText->empty()) return Refusal{std::string(texts::EmptySni)};
    probe.sni = *sniText;
  }
  if (expectText) {
    if (expectText->empty()) return Refusal{std::string(texts::EmptyExpect)};
    // Expecting text implies waiting for the first byte, so an absent flag is switched on below;
    // an explicit 0 contradicts it and is refused.
    if (firstByteText == "0") return Refusal{std::string(texts::ExpectWithoutFirstByte)};
    probe.phases.expect = *expectText;
    probe.phases.firstByte = true;
  }
  return probe;
}

std::optional<std::chrono::milliseconds> ReadProbeTimeout(std::string_view text) {
  // Nine digits cannot overflow the reader; the range check then applies the real limits, both of
  // them inclusive.
  const std::optional<std::uint32_t> ms = DecimalNumber(text, 9);
  if (!ms || *ms < kMinimumProbeTimeout.count() || *ms > kMaximumProbeTimeout.count()) return std::nullopt;
  return std::chrono::milliseconds(*ms);
}

Parsed<std::chrono::milliseconds> ProbeLimit(std::optional<std::chrono::milliseconds> asked,
                                             std::optional<std::string_view> scrapeTimeoutHeader) {
  // The result is the smaller of this limit and the header's time less a margin, so the header can
  // shorten a probe but not lengthen it.
  std::chrono::milliseconds limit = asked.value_or(kDefaultProbeLimit);
  if (scrapeTimeoutHeader) {
    double seconds = 0;
    const char* first = scrapeTimeoutHeader->data();
    const char* last = first + scrapeTimeoutHeader->size();
    const auto [end, error] = std::from_chars(first, last, seconds, std::chars_format::fixed);
    // The whole header must be a plain number: "1e3" stops at the "e" in fixed format and is
    // refused. The finiteness check is needed because from_chars also reads "inf" and "nan".
    if (error != std::errc() || end != last || !std::isfinite(seconds) || seconds <= 0) {
      return Refusal{std::string(texts::BadScrapeTimeout)};
    }
    // Whole milliseconds, rounded down, so that the cap never exceeds the
    // scraper's own limit; beyond a day the figure means no cap at all.
    const double capMs = std::min(seconds * 1000.0, 86'400'000.0);
    // The cap above has to come first, as converting a double too large for the integer type is
    // undefined.
    const auto scrape = std::chrono::milliseconds(static_cast<std::int64_t>(capMs));
    // The margin takes at most half of a short time: a header of 0.1 gives 100 ms and loses no
    // more than 50.
    const std::chrono::milliseconds margin = std::min(kScrapeTimeoutMargin, scrape / 2);
    limit = std::min(limit, scrape - margin);
  }
  // A tiny header can round down to nothing: 0.0005 gives 0 ms, which becomes 1 here so that the
  // limit stays positive.
  return std::max(limit, std::chrono::milliseconds(1));
}

}  // namespace vantick::serve
