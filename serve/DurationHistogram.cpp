#include "DurationHistogram.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "Exposition.h"
#include "Rtl/RtlFormat.h"
#include "ServeTexts.h"

namespace vantick::serve {

namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr std::int64_t kLargestNanoseconds = std::numeric_limits<std::int64_t>::max();

// floor(value · 10^9) for the decimal that the shortest text of `value`
// writes, computed in integers: the binary double of 0.3 lies a little below
// 300 ms, and its own floor would leave a duration of exactly 300 ms out of
// the bucket that `le="0.3"` promises it.
std::int64_t WholeNanosecondsOf(double value) {
  char text[40];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
  if (error != std::errc()) return 0;
  // "D.DDDDe±XX": the digits as one whole number, and the power of ten
  // that scales it to seconds.
  std::uint64_t digits = 0;
  int digitCount = 0;
  const char* at = text;
  for (; at != end && *at != 'e'; ++at) {
    if (*at < '0' || *at > '9') continue;
    digits = digits * 10 + static_cast<std::uint64_t>(*at - '0');
    ++digitCount;
  }
  int exponent = 0;
  if (at != end) std::from_chars(at + 1 + (at[1] == '+' ? 1 : 0), end, exponent);
  int scale = exponent - (digitCount - 1) + 9;
  if (scale < 0) {
    // At most 17 significant digits: 10^20 makes any of them 0.
    if (scale < -19) return 0;
    std::uint64_t divisor = 1;
    for (; scale < 0; ++scale) divisor *= 10;
    return static_cast<std::int64_t>(digits / divisor);
  }
  std::uint64_t nanoseconds = digits;
  for (; scale > 0; --scale) {
    if (nanoseconds > static_cast<std::uint64_t>(kLargestNanoseconds) / 10) return kLargestNanoseconds;
    nanoseconds *= 10;
  }
  return static_cast<std::int64_t>(std::min<std::uint64_t>(nanoseconds, kLargestNanoseconds));
}

// A bound's `le` text: the shortest digits that read back to the bound, in
// the %g layout (an exponent only below 1e-4 and from 1e6 on): "0.0008" where
// the shortest text of all would be "8e-04". It is the text that the
// exporters written in Go give the same bounds, so that a query naming a
// bucket's le finds the same label value whichever exporter wrote it.
std::string BoundText(double bound) {
  char text[40];
  const auto [end, error] = std::to_chars(text, text + sizeof text, bound, std::chars_format::general);
  if (error != std::errc()) return MetricValue(bound);
  return std::string(text, end);
}

// One entry of --buckets: a positive finite decimal and nothing around it.
std::optional<double> BoundOf(std::string_view entry) {
  if (entry.empty()) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(entry.data(), entry.data() + entry.size(), value);
  if (error != std::errc() || end != entry.data() + entry.size()) return std::nullopt;
  if (!std::isfinite(value) || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

DurationBuckets::DurationBuckets(std::vector<double> bounds) : bounds_(std::move(bounds)) {
  boundNanoseconds_.reserve(bounds_.size());
  boundTexts_.reserve(bounds_.size());
  for (const double bound : bounds_) {
    boundNanoseconds_.push_back(WholeNanosecondsOf(bound));
    boundTexts_.push_back(BoundText(bound));
  }
}

DurationBuckets DurationBuckets::Default() {
  std::vector<double> bounds;
  // Doubling from 25 µs: the sub-millisecond handshakes of a local network
  // and the second-long ones of a lost SYN each get several buckets.
  for (int k = 0; k < 20; ++k) bounds.push_back(25e-6 * static_cast<double>(1 << k));
  return DurationBuckets(std::move(bounds));
}

Parsed<DurationBuckets> DurationBuckets::Parse(std::string_view text) {
  const auto refusal = [text] { return Refusal{FormatText(texts::BadBuckets, {text})}; };
  std::vector<double> bounds;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view entry = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    const std::optional<double> bound = BoundOf(entry);
    if (!bound || (!bounds.empty() && *bound <= bounds.back())) return refusal();
    bounds.push_back(*bound);
    if (bounds.size() > kMaximumBucketCount) return refusal();
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return DurationBuckets(std::move(bounds));
}

DurationHistogram::DurationHistogram(std::shared_ptr<const DurationBuckets> buckets)
    : buckets_(std::move(buckets)), counts_(buckets_->Bounds().size() + 1, 0) {}

void DurationHistogram::Add(std::chrono::nanoseconds duration) {
  if (duration.count() < 0) duration = std::chrono::nanoseconds{0};
  const std::vector<std::int64_t>& bounds = buckets_->BoundNanoseconds();
  // The first bound that the duration does not exceed; none: +Inf.
  const auto bucket = std::lower_bound(bounds.begin(), bounds.end(), duration.count());
  ++counts_[static_cast<std::size_t>(bucket - bounds.begin())];
  ++count_;
  sum_ += duration;
}

void DurationHistogram::AppendSamples(std::string& out, std::string_view name, std::string_view labelText) const {
  const std::vector<std::string>& boundTexts = buckets_->BoundTexts();
  std::uint64_t cumulative = 0;
  for (std::size_t index = 0; index <= boundTexts.size(); ++index) {
    cumulative += counts_[index];
    out.append(name).append("_bucket{");
    if (!labelText.empty()) out.append(labelText).append(",");
    out.append("le=\"").append(index < boundTexts.size() ? std::string_view(boundTexts[index]) : "+Inf");
    out.append("\"} ");
    AppendCount(out, cumulative);
    out.append("\n");
  }
  const auto appendName = [&out, labelText, name](std::string_view suffix) {
    out.append(name).append(suffix);
    if (!labelText.empty()) out.append("{").append(labelText).append("}");
    out.append(" ");
  };
  appendName("_sum");
  AppendSeconds(out, sum_);
  out.append("\n");
  appendName("_count");
  AppendCount(out, count_);
  out.append("\n");
}

std::string LabelText(std::span<const std::pair<std::string, std::string>> labels) {
  std::string text;
  for (const auto& [name, value] : labels) {
    if (!text.empty()) text.append(",");
    text.append(name).append("=\"");
    for (const char c : value) {
      switch (c) {
        case '\\':
          text.append("\\\\");
          break;
        case '"':
          text.append("\\\"");
          break;
        case '\n':
          text.append("\\n");
          break;
        default:
          text.push_back(c);
      }
    }
    text.append("\"");
  }
  return text;
}

void AppendCount(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, error == std::errc() ? end : digits);
}

void AppendSeconds(std::string& out, std::chrono::nanoseconds duration) {
  std::int64_t nanoseconds = duration.count();
  if (nanoseconds < 0) {
    out.append("-");
    // The most negative count has no positive twin; sums never get there.
    nanoseconds = nanoseconds == std::numeric_limits<std::int64_t>::min() ? kLargestNanoseconds : -nanoseconds;
  }
  AppendCount(out, static_cast<std::uint64_t>(nanoseconds / kNanosecondsPerSecond));
  std::int64_t fraction = nanoseconds % kNanosecondsPerSecond;
  if (fraction == 0) return;
  char digits[10] = "000000000";
  int width = 9;
  for (int at = 8; at >= 0; --at) {
    digits[at] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  while (digits[width - 1] == '0') --width;
  out.append(".").append(digits, static_cast<std::size_t>(width));
}

}  // namespace vantick::serve
