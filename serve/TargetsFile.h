// The targets file of the continuous prober (`--targets FILE`), in the JSON
// form of Prometheus's file-based service discovery, so that one file can
// feed both:
//   [{"targets": ["web1:80", "[::1]:22"], "labels": {"team": "web"}}, ...]
// Everything a file can get wrong is refused with one line that names the
// line of the file where it stands, before any target is probed.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ProbeQuery.h"

namespace vantick::serve {

// One label of a target, as the file gives it.
using TargetLabel = std::pair<std::string, std::string>;

// Which addresses of a name a watched target probes: the first one that
// each probe's own lookup gives, as /probe does, or every one of them, each
// as a target of its own ("__vantick_all_addresses": "true" in the group's
// labels; a label that Prometheus drops, so that one file feeds both).
enum class AddressesProbed { First, All };

// The label prefix of the group options that vantick reads. An option whose
// value is empty is no option, as a label with an empty value is no label.
inline constexpr std::string_view kOptionLabelPrefix = "__vantick_";

struct WatchedTarget {
  // The target as written in the file (after JSON's escapes), e.g. "web1:80".
  std::string text;
  // ParseTarget(text).
  ProbeTarget target;
  // The group's labels, sorted by name; those whose names start with "__"
  // and those with an empty value are left out, as Prometheus drops both
  // before a target's series are stored.
  std::vector<TargetLabel> labels;
  AddressesProbed addresses = AddressesProbed::First;
  // With AddressesProbed::All, once the name's addresses are known: the one
  // this target probes, as its `address` label shows it ("::1"). Empty
  // otherwise, and while the name gives none.
  std::string address{};
  // The steps after the connect that the group asks for, as /probe's tls=1,
  // first_byte=1 and expect=TEXT do ("__vantick_tls", "__vantick_first_byte"
  // and "__vantick_expect"; an expect implies the first byte).
  engine::PhaseSettings phases{};
  // "__vantick_sni", with TLS: the name a handshake sends and checks instead
  // of the target's host.
  std::optional<std::string> sni{};

  // Identity: same text, same labels, same options and address.
  bool operator==(const WatchedTarget&) const = default;
};

// Larger files are refused before they are read.
inline constexpr std::uintmax_t kMaximumTargetsFileBytes = 64 * 1024 * 1024;

// The names of the labels that vantick puts on its own series; a file may
// not give them.
inline constexpr std::array<std::string_view, 3> kReservedLabelNames = {"target", "outcome", "le"};

// Reads the file's text: every target of every group in the order of the
// file. A refusal's reason is "line N: REASON", N the 1-based line of the
// token at fault.
Parsed<std::vector<WatchedTarget>> ReadTargetsText(std::string_view text);

// Reads the file at `path` as ReadTargetsText does. A refusal's reason is
// "--targets: PATH, line N: REASON" for what the text gets wrong, and
// "--targets: PATH: REASON" when the file cannot be read (the system's
// reason), is too large, or is named as YAML (.yml, .yaml), which is not
// read.
Parsed<std::vector<WatchedTarget>> ReadTargetsFile(const std::filesystem::path& path);

}  // namespace vantick::serve
