// The reply times as a text histogram, for people to look at rather than
// read: log-spaced buckets (1, 2, 5, 10, 20, 50 ... microseconds), each with
// its count and a bar, drawn from the histogram that the percentiles keep.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "LogHistogram.h"

namespace vantick::cli {

// One bucket: the connect times from `fromNs` up to, not including, `toNs`.
struct HistogramRow {
  std::int64_t fromNs = 0;
  std::int64_t toNs = 0;
  std::uint64_t count = 0;
};

// The widest bar, in characters; the others scale to it.
inline constexpr int kHistogramBarWidth = 40;

// The buckets from the lowest that holds a value to the highest, with the
// empty ones between them; none for an empty histogram. The first bucket
// runs from 0 to 1 microsecond, then the bounds go 1, 2, 5 times each power
// of ten. A value within LogHistogram::kRelativeError of a bound may be
// counted in the bucket on its other side.
std::vector<HistogramRow> HistogramRows(const LogHistogram& histogram);

// A bound in milliseconds, with no needless decimals: "0.001", "0.5", "20".
std::string HistogramBoundText(std::int64_t ns);

// The bar of a bucket: '#' characters, kHistogramBarWidth for the fullest
// bucket and in proportion for the others, at least one for a bucket that
// holds a value, none for an empty one.
std::string HistogramBar(std::uint64_t count, std::uint64_t fullest);

// The summary's histogram: its header and one line per row, columns lined
// up; nothing when there are no rows.
std::vector<std::string> HistogramLines(const std::vector<HistogramRow>& rows);

}  // namespace vantick::cli
