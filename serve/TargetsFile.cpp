#include "TargetsFile.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>

#include "Rtl/RtlFormat.h"
#include "ServeTexts.h"

namespace vantick::serve {

namespace {

using nlohmann::json;

// How much of a text from the file a reason shows, and of the JSON
// library's account of a fault.
constexpr std::size_t kShownTextBytes = 80;
constexpr std::size_t kShownFaultBytes = 200;
constexpr std::size_t kReadChunkBytes = 64 * 1024;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kAllAddressesLabel = "__vantick_all_addresses";
constexpr std::string_view kTlsLabel = "__vantick_tls";
constexpr std::string_view kSniLabel = "__vantick_sni";
constexpr std::string_view kFirstByteLabel = "__vantick_first_byte";
constexpr std::string_view kExpectLabel = "__vantick_expect";

// A refusal of the text, before the caller says which file it came from.
struct TextRefusal {
  std::size_t line = 0;
  std::string reason;
};

// A text from the file as a reason shows it: on one line, and cut short
// where a long one would bury the reason. The JSON reader hands over only
// valid UTF-8, so the cut steps back to the start of a character.
std::string ShownText(std::string_view text, std::size_t maximumBytes = kShownTextBytes) {
  std::string shown;
  std::size_t length = text.size();
  if (length > maximumBytes) {
    length = maximumBytes;
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  }
  for (const char c : text.substr(0, length)) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      shown += "\\n";
    } else if (c == '\t') {
      shown += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      shown += FormatText("\\u%04X", {static_cast<int>(byte)});
    } else {
      shown.push_back(c);
    }
  }
  if (length < text.size()) shown += "...";
  return shown;
}

// The line of the byte at `offset` (0-based). At the end of the text, the
// last line that holds anything: "unexpected end of input" belongs there,
// not on the empty line after the last line end.
std::size_t LineOfOffset(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) {
    offset = text.size();
    while (offset > 0 && (text[offset - 1] == '\n' || text[offset - 1] == '\r' || text[offset - 1] == ' ' ||
                          text[offset - 1] == '\t')) {
      --offset;
    }
  }
  const auto head = text.substr(0, offset);
  return 1 + static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
}

// The JSON library's account of a syntax fault without its prefixes (the
// exception's name, and the position, which the reason gives as its line)
// and without the text it last read, which can be a long stretch of the
// file or hold the very bytes that are not UTF-8.
std::string SyntaxFault(const std::string& what) {
  std::string fault = what;
  if (fault.starts_with("[json.exception.")) {
    const std::size_t close = fault.find("] ");
    if (close != std::string::npos) fault.erase(0, close + 2);
  }
  if (fault.starts_with("parse error")) {
    const std::size_t colon = fault.find(": ");
    if (colon != std::string::npos) fault.erase(0, colon + 2);
  }
  const std::size_t lastRead = fault.find("; last read: ");
  if (lastRead != std::string::npos) {
    const std::size_t expected = fault.rfind("; expected ");
    const std::size_t end = expected != std::string::npos && expected > lastRead ? expected : fault.size();
    fault.erase(lastRead, end - lastRead);
  }
  return ShownText(fault, kShownFaultBytes);
}

bool IsLabelNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// Prometheus's own rule for label names.
bool IsLabelName(std::string_view name) {
  return !name.empty() && IsLabelNameStart(name.front()) &&
         std::all_of(name.begin(), name.end(), [](char c) { return IsLabelNameStart(c) || (c >= '0' && c <= '9'); });
}

// Counts the line ends that the JSON reader has read, so that each of the
// reader's events can say on which line its token stands.
class LineCounter {
 public:
  void Passed(char c) {
    if (c == '\n') ++lineEnds_;
    lastWasLineEnd_ = c == '\n';
  }

  // The line of the token just read. A number ends only at the character
  // after it, which the reader reads and puts back; when that was a line
  // end, the number stood on the line before. Every other token ends with
  // its own last character, never a line end.
  std::size_t LineOfToken() const { return 1 + lineEnds_ - (lastWasLineEnd_ ? 1 : 0); }

 private:
  std::size_t lineEnds_ = 0;
  bool lastWasLineEnd_ = false;
};

// The text as the JSON reader reads it: one character at a time, each
// counted as it is passed.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, LineCounter* counter) : at_(at), counter_(counter) {}

  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    counter_->Passed(*at_);
    ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  LineCounter* counter_;
};

// What the reader expects next.
enum class Place {
  Start,         // the file's one value: the list of groups
  GroupList,     // a group or the list's end
  Group,         // a key of the group or its end
  TargetsValue,  // the value of "targets"
  Targets,       // a target or the list's end
  LabelsValue,   // the value of "labels"
  Labels,        // a label name or the object's end
  LabelValue,    // the value of a label
  End,           // nothing: the list is closed
};

struct ListedTarget {
  std::string text;
  ProbeTarget target;
  std::size_t line = 0;
};

// The JSON reader's events in the order of the file, gathered into
// targets. Each event that finds a fault keeps the refusal and stops the
// reader by answering false.
class TargetsFileReader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  TargetsFileReader(std::string_view text, const LineCounter& counter) : text_(text), counter_(counter) {}
  TargetsFileReader(const TargetsFileReader&) = delete;
  TargetsFileReader& operator=(const TargetsFileReader&) = delete;

  bool null() {
    // A Go program that writes the file gives a nil list or map as null;
    // Prometheus reads it as empty, and so does this reader.
    if (place_ == Place::TargetsValue || place_ == Place::LabelsValue) {
      place_ = Place::Group;
      return true;
    }
    return Unexpected();
  }
  bool boolean(bool) { return Unexpected(); }
  bool number_integer(number_integer_t) { return Unexpected(); }
  bool number_unsigned(number_unsigned_t) { return Unexpected(); }
  bool number_float(number_float_t, const string_t&) { return Unexpected(); }
  bool binary(binary_t&) { return Unexpected(); }

  bool string(string_t& value) {
    if (place_ == Place::Targets) return AddTarget(value);
    if (place_ == Place::LabelValue) return AddLabel(value);
    return Unexpected();
  }

  bool start_object(std::size_t) {
    if (place_ == Place::GroupList) {
      group_ = Group{};
      group_.line = counter_.LineOfToken();
      place_ = Place::Group;
      return true;
    }
    if (place_ == Place::LabelsValue) {
      place_ = Place::Labels;
      return true;
    }
    return Unexpected();
  }

  bool key(string_t& name) {
    if (place_ == Place::Labels) return LabelName(name);
    return GroupKey(name);
  }

  bool end_object() {
    if (place_ == Place::Labels) {
      place_ = Place::Group;
      return true;
    }
    place_ = Place::GroupList;
    return EndGroup();
  }

  bool start_array(std::size_t) {
    if (place_ == Place::Start) {
      place_ = Place::GroupList;
      return true;
    }
    if (place_ == Place::TargetsValue) {
      place_ = Place::Targets;
      return true;
    }
    return Unexpected();
  }

  bool end_array() {
    place_ = place_ == Place::Targets ? Place::Group : Place::End;
    return true;
  }

  bool parse_error(std::size_t bytesRead, const std::string&, const nlohmann::detail::exception& fault) {
    // The byte at fault is the last one read; past the end, the end.
    const std::size_t offset = bytesRead > 0 ? bytesRead - 1 : 0;
    refusal_ = TextRefusal{LineOfOffset(text_, offset), FormatText(texts::TargetsNotJson, {SyntaxFault(fault.what())})};
    return false;
  }

  const std::optional<TextRefusal>& Refused() const { return refusal_; }
  std::vector<WatchedTarget> TakeTargets() { return std::move(targets_); }

 private:
  struct Group {
    std::size_t line = 0;
    bool hasTargets = false;
    bool hasLabels = false;
    std::vector<ListedTarget> targets;
    std::vector<TargetLabel> labels;
    // Every label name given, also those left out of `labels`.
    std::set<std::string> labelNames;
    std::string pendingLabel;
    AddressesProbed addresses = AddressesProbed::First;
    // The phase options; firstByte is what "__vantick_first_byte" said, if
    // anything, before an expect implies it.
    engine::PhaseSettings phases;
    std::optional<bool> firstByte;
    std::optional<std::string> sni;
    // Where the options that depend on others stand, for their refusals.
    std::size_t sniLine = 0;
    std::size_t expectLine = 0;
  };

  // Orders the targets kept so far by identity, to find one listed twice.
  // The options are no part of it: the same target with the same labels
  // would give the same series, whatever its options.
  struct SameIdentity {
    const std::vector<WatchedTarget>* targets;
    bool operator()(std::size_t left, std::size_t right) const {
      const WatchedTarget& a = (*targets)[left];
      const WatchedTarget& b = (*targets)[right];
      return std::tie(a.text, a.labels, a.addresses) < std::tie(b.text, b.labels, b.addresses);
    }
  };

  bool Refuse(std::string reason) { return RefuseAt(counter_.LineOfToken(), std::move(reason)); }
  bool RefuseAt(std::size_t line, std::string reason) {
    refusal_ = TextRefusal{line, std::move(reason)};
    return false;
  }

  // A value where the file's form has no place for it.
  bool Unexpected() {
    switch (place_) {
      case Place::GroupList:
        return Refuse(std::string(texts::TargetGroupNotObject));
      case Place::TargetsValue:
        return Refuse(std::string(texts::GroupTargetsNotList));
      case Place::Targets:
        return Refuse(std::string(texts::GroupTargetNotString));
      case Place::LabelsValue:
        return Refuse(std::string(texts::GroupLabelsNotObject));
      case Place::LabelValue:
        return Refuse(FormatText(texts::LabelValueNotString, {ShownText(group_.pendingLabel)}));
      case Place::Start:
        break;
      // The JSON reader gives no value where a key or the end belongs.
      case Place::Group:
      case Place::Labels:
      case Place::End:
        break;
    }
    return Refuse(std::string(texts::TargetsNotAList));
  }

  bool GroupKey(const std::string& name) {
    bool* seen = nullptr;
    if (name == "targets") {
      seen = &group_.hasTargets;
      place_ = Place::TargetsValue;
    } else if (name == "labels") {
      seen = &group_.hasLabels;
      place_ = Place::LabelsValue;
    } else {
      // A misspelt key would otherwise drop what it holds without a word.
      return Refuse(FormatText(texts::UnknownGroupKey, {ShownText(name)}));
    }
    if (*seen) return Refuse(FormatText(texts::RepeatedGroupKey, {name}));
    *seen = true;
    return true;
  }

  bool AddTarget(const std::string& text) {
    Parsed<ProbeTarget> target = ParseTarget(text);
    if (const auto* refusal = std::get_if<Refusal>(&target)) {
      return Refuse(FormatText(texts::BadListedTarget, {ShownText(text), refusal->reason}));
    }
    group_.targets.push_back({text, std::get<ProbeTarget>(target), counter_.LineOfToken()});
    return true;
  }

  bool LabelName(const std::string& name) {
    if (!IsLabelName(name)) return Refuse(FormatText(texts::BadLabelName, {ShownText(name)}));
    if (std::find(kReservedLabelNames.begin(), kReservedLabelNames.end(), name) != kReservedLabelNames.end()) {
      return Refuse(FormatText(texts::ReservedLabelName, {name}));
    }
    if (!group_.labelNames.insert(name).second) return Refuse(FormatText(texts::RepeatedLabel, {ShownText(name)}));
    group_.pendingLabel = name;
    place_ = Place::LabelValue;
    return true;
  }

  bool AddLabel(const std::string& value) {
    if (group_.pendingLabel.starts_with(kOptionLabelPrefix)) return AddOption(value);
    // Names with "__" are Prometheus's meta labels, gone after its
    // relabelling; an empty value is no label there either.
    if (!group_.pendingLabel.starts_with("__") && !value.empty()) {
      group_.labels.emplace_back(std::move(group_.pendingLabel), value);
    }
    place_ = Place::Labels;
    return true;
  }

  // A group option: a label of vantick's own, which Prometheus drops as it
  // drops every "__" label. A name that is no option is refused, since a
  // misspelt one would otherwise do nothing without a word. An empty value
  // is no option, as an empty label is no label.
  bool AddOption(const std::string& value) {
    const std::string& name = group_.pendingLabel;
    place_ = Place::Labels;
    if (name == kSniLabel) {
      if (!value.empty()) group_.sni = value;
      group_.sniLine = counter_.LineOfToken();
      return true;
    }
    if (name == kExpectLabel) {
      if (!value.empty()) group_.phases.expect = value;
      group_.expectLine = counter_.LineOfToken();
      return true;
    }
    if (name != kAllAddressesLabel && name != kTlsLabel && name != kFirstByteLabel) {
      return Refuse(FormatText(texts::UnknownOptionLabel, {ShownText(name)}));
    }
    if (value != "true" && value != "false" && !value.empty()) return Refuse(FormatText(texts::BadOptionFlag, {name}));
    if (value.empty()) return true;
    const bool on = value == "true";
    if (name == kAllAddressesLabel) {
      if (on) group_.addresses = AddressesProbed::All;
    } else if (name == kTlsLabel) {
      group_.phases.tls = on;
    } else {
      group_.firstByte = on;
    }
    return true;
  }

  bool EndGroup() {
    if (!group_.hasTargets) return RefuseAt(group_.line, std::string(texts::GroupWithoutTargets));
    if (group_.addresses == AddressesProbed::All && group_.labelNames.count("address") != 0) {
      return RefuseAt(group_.line, std::string(texts::AddressLabelWithAllAddresses));
    }
    // The options may come in any order: those that depend on others are
    // judged once the group is whole.
    if (group_.sni && !group_.phases.tls) return RefuseAt(group_.sniLine, std::string(texts::SniOptionWithoutTls));
    if (group_.phases.expect && group_.firstByte.has_value() && !*group_.firstByte) {
      return RefuseAt(group_.expectLine, std::string(texts::ExpectOptionWithoutFirstByte));
    }
    group_.phases.firstByte = group_.firstByte.value_or(false) || group_.phases.expect.has_value();
    if (group_.phases.Any() && group_.labelNames.count("phase") != 0) {
      return RefuseAt(group_.line, std::string(texts::PhaseLabelWithPhases));
    }
    if (group_.phases.tls && group_.labelNames.count("version") != 0) {
      return RefuseAt(group_.line, std::string(texts::VersionLabelWithTls));
    }
    std::sort(group_.labels.begin(), group_.labels.end());
    for (ListedTarget& listed : group_.targets) {
      targets_.push_back(
          {std::move(listed.text), listed.target, group_.labels, group_.addresses, {}, group_.phases, group_.sni});
      if (!identities_.insert(targets_.size() - 1).second) {
        return RefuseAt(listed.line, FormatText(texts::DuplicateTarget, {ShownText(targets_.back().text)}));
      }
    }
    return true;
  }

  std::string_view text_;
  const LineCounter& counter_;
  Place place_ = Place::Start;
  Group group_;
  std::vector<WatchedTarget> targets_;
  std::set<std::size_t, SameIdentity> identities_{SameIdentity{&targets_}};
  std::optional<TextRefusal> refusal_;
};

std::variant<std::vector<WatchedTarget>, TextRefusal> ReadTargets(std::string_view text) {
  // The JSON reader takes a zero byte for the end of the text and would
  // pass over whatever follows it; JSON has no place for one.
  const std::size_t zero = text.find('\0');
  if (zero != std::string_view::npos) {
    return TextRefusal{LineOfOffset(text, zero), FormatText(texts::TargetsNotJson, {texts::TargetsZeroByte})};
  }
  // The JSON reader would pass over it, Prometheus does not: a file that
  // only one of them reads is no file for both.
  if (text.starts_with(kByteOrderMark)) return TextRefusal{1, std::string(texts::TargetsByteOrderMark)};
  LineCounter counter;
  TargetsFileReader reader(text, counter);
  const CountingIterator first(text.data(), &counter);
  const CountingIterator last(text.data() + text.size(), &counter);
  // The reading stops early only where an event answered false, and each
  // such event keeps its refusal.
  json::sax_parse(first, last, &reader);
  if (reader.Refused()) return *reader.Refused();
  return reader.TakeTargets();
}

std::string PathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

bool IsYamlName(const std::filesystem::path& path) {
  std::string extension = PathText(path.extension());
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return extension == ".yml" || extension == ".yaml";
}

// The system's reason, without the full stop and line end that some
// systems' texts carry.
std::string SystemReason(const std::error_code& error) {
  std::string reason = error.message();
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.')) {
    reason.pop_back();
  }
  return reason;
}

// The whole file, at most kMaximumTargetsFileBytes; a refusal's reason
// otherwise.
Parsed<std::string> ReadWholeFile(const std::filesystem::path& path) {
  const std::string tooLarge =
      FormatText(texts::TargetsFileTooLarge, {static_cast<int>(kMaximumTargetsFileBytes / (1024 * 1024))});
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error) return Refusal{SystemReason(error)};
  if (std::filesystem::is_directory(status)) return Refusal{SystemReason(make_error_code(std::errc::is_a_directory))};
  // A regular file is judged by its size before a byte of it is read; a
  // pipe only as it is read.
  std::uintmax_t expectedSize = 0;
  if (std::filesystem::is_regular_file(status)) {
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (!error && size > kMaximumTargetsFileBytes) return Refusal{tooLarge};
    if (!error) expectedSize = size;
  }

  // The streams keep no reason of their own; the C library's beneath them
  // leaves it in errno.
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    const int cause = errno;
    return Refusal{cause != 0 ? SystemReason(std::error_code(cause, std::generic_category()))
                              : std::string(texts::TargetsFileCannotRead)};
  }
  std::string content;
  // Growing a large text step by step would copy it over and over.
  content.reserve(static_cast<std::size_t>(expectedSize));
  std::string chunk(kReadChunkBytes, '\0');
  while (file) {
    file.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    content.append(chunk.data(), static_cast<std::size_t>(file.gcount()));
    if (content.size() > kMaximumTargetsFileBytes) return Refusal{tooLarge};
  }
  if (file.bad()) return Refusal{std::string(texts::TargetsFileCannotRead)};
  return content;
}

}  // namespace

Parsed<std::vector<WatchedTarget>> ReadTargetsText(std::string_view text) {
  auto read = ReadTargets(text);
  if (auto* refusal = std::get_if<TextRefusal>(&read)) {
    return Refusal{FormatText(texts::TargetsTextLine, {refusal->line, refusal->reason})};
  }
  return std::get<std::vector<WatchedTarget>>(std::move(read));
}

Parsed<std::vector<WatchedTarget>> ReadTargetsFile(const std::filesystem::path& path) {
  const std::string shownPath = PathText(path);
  // No YAML reader is kept for both the native and the Windows build.
  if (IsYamlName(path)) return Refusal{FormatText(texts::TargetsFileUnusable, {shownPath, texts::TargetsFileYaml})};
  Parsed<std::string> content = ReadWholeFile(path);
  if (const auto* refusal = std::get_if<Refusal>(&content)) {
    return Refusal{FormatText(texts::TargetsFileUnusable, {shownPath, refusal->reason})};
  }
  auto read = ReadTargets(std::get<std::string>(content));
  if (auto* refusal = std::get_if<TextRefusal>(&read)) {
    return Refusal{FormatText(texts::TargetsFileLine, {shownPath, refusal->line, refusal->reason})};
  }
  return std::get<std::vector<WatchedTarget>>(std::move(read));
}

}  // namespace vantick::serve
