/*
 * Regroups the fine buckets of a LogHistogram into 1-2-5 buckets and renders them as aligned text.
 * HistogramRows does the regrouping, and HistogramLines takes its rows, measures them all and then
 * formats each one. Bounds stay whole nanoseconds until HistogramBoundText writes them as
 * milliseconds digit by digit, so the labels carry no rounding.
 */
#include "HistogramText.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "Rtl/RtlFormat.h"
#include "ToolTexts.h"

namespace vantick::cli {

namespace {

constexpr std::int64_t kFirstBoundNs = 1000;

// The upper bound of bucket `index`: 1 µs for bucket 0, then 2, 5, 10 µs...
std::int64_t UpperBound(std::size_t index) {
  constexpr std::int64_t kSteps[] = {1, 2, 5};
  std::int64_t power = kFirstBoundNs;
  for (std::size_t i = 0; i < index / 3; ++i) power *= 10;
  // Index 4 gives one factor of ten and step 2: 2 * 10,000 ns, which is 20 µs.
  return kSteps[index % 3] * power;
}

std::int64_t LowerBound(std::size_t index) { return index == 0 ? 0 : UpperBound(index - 1); }

// A value equal to a bound belongs to the bucket above it: 999 ns gives 0, 1000 ns gives 1.
std::size_t BucketIndex(double ns) {
  std::size_t index = 0;
  // Bounds above 5e18 ns would overflow; no connect time comes near them.
  while (index < 47 && ns >= static_cast<double>(UpperBound(index))) ++index;
  return index;
}

std::string RightAligned(const std::string& text, std::size_t width) {
  // The comparison comes first because the unsigned subtraction would wrap for a text wider than
  // the column.
  return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
}

}  // namespace

std::vector<HistogramRow> HistogramRows(const LogHistogram& histogram) {
  std::vector<std::uint64_t> counts;
  histogram.VisitBuckets([&counts](double value, std::uint64_t count) {
    const std::size_t index = BucketIndex(value);
    // Grows on demand, so the values may arrive in any order.
    if (index >= counts.size()) counts.resize(index + 1, 0);
    counts[index] += count;
  });
  std::vector<HistogramRow> rows;
  // With no counts this is end(), and the loop adds no rows.
  const auto first = std::find_if(counts.begin(), counts.end(), [](std::uint64_t count) { return count > 0; });
  for (auto it = first; it != counts.end(); ++it) {
    const auto index = static_cast<std::size_t>(it - counts.begin());
    rows.push_back({LowerBound(index), UpperBound(index), *it});
  }
  return rows;
}

std::string HistogramBoundText(std::int64_t ns) {
  std::string text = std::to_string(ns / 1'000'000);
  const std::int64_t fraction = ns % 1'000'000;
  if (fraction == 0) return text;
  std::string digits = std::to_string(fraction);
  // Restores the leading zeros that to_string drops: 1000 ns gives "1000", then "001000", and
  // trimmed "001", so "0.001".
  digits.insert(0, 6 - digits.size(), '0');
  while (digits.back() == '0') digits.pop_back();
  return text + "." + digits;
}

std::string HistogramBar(std::uint64_t count, std::uint64_t fullest) {
  if (count == 0 || fullest == 0) return std::string();
  const double share = static_cast<double>(count) / static_cast<double>(fullest);
  // A count of 1 against 1000 scales to 0.04 and rounds to 0; the minimum keeps it visible.
  const auto width = std::max<long>(1, std::lround(share * kHistogramBarWidth));
  return std::string(static_cast<std::size_t>(width), '#');
}

std::vector<std::string> HistogramLines(const std::vector<HistogramRow>& rows) {
  if (rows.empty()) return {};
  std::size_t fromWidth = 0;
  std::size_t toWidth = 0;
  std::size_t countWidth = 0;
  std::uint64_t fullest = 0;
  // Widths and the fullest count must be known before the first row is formatted.
  for (const HistogramRow& row : rows) {
    fromWidth = std::max(fromWidth, HistogramBoundText(row.fromNs).size());
    toWidth = std::max(toWidth, HistogramBoundText(row.toNs).size());
    countWidth = std::max(countWidth, std::to_string(row.count).size());
    fullest = std::max(fullest, row.count);
  }
  std::vector<std::string> lines{std::string(texts::RSSummaryHistogram)};
  for (const HistogramRow& row : rows) {
    std::string line = FormatText(texts::RSHistogramRow,
                                  {RightAligned(HistogramBoundText(row.fromNs), fromWidth),
                                   RightAligned(HistogramBoundText(row.toNs), toWidth),
                                   RightAligned(std::to_string(row.count), countWidth), HistogramBar(row.count, fullest)});
    while (line.back() == ' ') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace vantick::cli
