// Durations counted into buckets, and written as a classic histogram of
// the exposition format (cumulative _bucket samples, _sum, _count).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ProbeQuery.h"

namespace vantick::serve {

// The most bounds that --buckets takes: each costs every histogram of every
// target a counter and every scrape a line.
inline constexpr std::size_t kMaximumBucketCount = 64;

// The upper bounds of a histogram's buckets, in seconds: ascending,
// positive, finite; +Inf is implied.
class DurationBuckets {
 public:
  // 25 µs · 2^k for k = 0..19: 25 µs to about 13.1 s.
  static DurationBuckets Default();
  // The value of --buckets: seconds, comma-separated, e.g.
  // "0.0005,0.001,0.01,1"; 1 to kMaximumBucketCount bounds, each a positive
  // finite decimal (an exponent is accepted), strictly ascending. Nothing
  // else is taken: no spaces, no empty entry, no "inf" or "nan".
  static Parsed<DurationBuckets> Parse(std::string_view text);

  const std::vector<double>& Bounds() const { return bounds_; }
  // Each bound as a whole number of nanoseconds, rounded down: a duration
  // in whole nanoseconds is at most the bound exactly when it is at most
  // this number. It is taken from the bound's decimal text (the one that
  // `le` shows), not from the binary double, so that 0.001 is 1000000 and a
  // duration of exactly 1 ms falls in its bucket.
  const std::vector<std::int64_t>& BoundNanoseconds() const { return boundNanoseconds_; }
  // Each bound's `le` text ("0.0008", "2.5e-05", "13.1072"), made once for
  // every scrape of every target.
  const std::vector<std::string>& BoundTexts() const { return boundTexts_; }

 private:
  // Bounds that are already known to be ascending, positive and finite.
  explicit DurationBuckets(std::vector<double> bounds);

  std::vector<double> bounds_;
  std::vector<std::int64_t> boundNanoseconds_;
  std::vector<std::string> boundTexts_;
};

// Counts of durations per bucket, their number and their exact sum (integer
// nanoseconds, so that _sum equals the sum of the recorded times exactly).
// Memory fixed by the bucket count. Not thread-safe.
class DurationHistogram {
 public:
  // `buckets` is not null; the histograms of every target share it.
  explicit DurationHistogram(std::shared_ptr<const DurationBuckets> buckets);

  // A duration exactly on a bound falls in that bound's bucket ("le" is
  // "less or equal"); one above every bound only in +Inf. A negative
  // duration, which a clock that went back could give, counts as 0.
  void Add(std::chrono::nanoseconds duration);
  std::uint64_t Count() const { return count_; }
  std::chrono::nanoseconds Sum() const { return sum_; }
  // The non-cumulative count of bucket `index`; index Bounds().size() is
  // the +Inf bucket.
  std::uint64_t BucketCount(std::size_t index) const { return counts_.at(index); }
  const DurationBuckets& Buckets() const { return *buckets_; }

  // Appends NAME_bucket{LABELS,le="B"} (cumulative, every bound then
  // le="+Inf"), NAME_sum{LABELS} in seconds, NAME_count{LABELS}.
  // `labelText` is already escaped (see LabelText); when it is empty the
  // bucket lines carry le alone and _sum and _count no braces.
  void AppendSamples(std::string& out, std::string_view name, std::string_view labelText) const;

 private:
  std::shared_ptr<const DurationBuckets> buckets_;
  // One per bound, then +Inf; not cumulative, so that Add touches one.
  std::vector<std::uint64_t> counts_;
  std::uint64_t count_ = 0;
  std::chrono::nanoseconds sum_{0};
};

// name="value" pairs joined by commas, the values escaped as the text
// format wants (\\, \", \n). The names are taken as they are: the caller
// has checked them.
std::string LabelText(std::span<const std::pair<std::string, std::string>> labels);

// A whole number as the exposition writes counts: plain decimal digits,
// never the exponent form that a double's shortest text can take.
void AppendCount(std::string& out, std::uint64_t value);

// Nanoseconds as exact decimal seconds ("2.001000001", "0.5", "3"), so that
// a sum of durations reads back as the durations' sum to the nanosecond.
void AppendSeconds(std::string& out, std::chrono::nanoseconds duration);

}  // namespace vantick::serve
