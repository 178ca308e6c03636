// A compact histogram of non-negative integer values (nanoseconds here)
// that answers percentile questions with a stated relative error. A probe a
// second for a year is 31 million values; their buckets take a few thousand
// counters, whatever their number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace vantick::cli {

class LogHistogram {
 public:
  // Every value that ValueAtPercentile gives lies within this fraction of
  // the true value of the same rank: |estimate - true| <= 0.005 * true.
  static constexpr double kRelativeError = 0.005;

  // Values below 0 count as 0.
  void Add(std::int64_t value);

  std::uint64_t Count() const { return count_; }

  // The counters in use: one per bucket from the smallest value's to the
  // largest's, and one for 0. At most about 2,550 for values up to two
  // minutes in nanoseconds; a few hundred for the times of one target,
  // which matters with thousands of targets in one run.
  std::size_t Counters() const { return buckets_.size() + 1; }

  // The value of rank ceil(percent * Count() / 100) (at least rank 1) among
  // the values added, in ascending order, within kRelativeError; never
  // below the smallest value added or above the largest, and exact for the
  // first and the last rank. `percent` is 1 to 100. Requires Count() > 0.
  double ValueAtPercentile(int percent) const;

  // Calls `visit` for each bucket that holds values, in ascending order,
  // with the value that stands for them (within kRelativeError of each,
  // never outside the smallest and largest value added) and their count.
  void VisitBuckets(const std::function<void(double value, std::uint64_t count)>& visit) const;

 private:
  // Bucket i holds the values in (gamma^(i-1), gamma^i]; 0 has a counter of
  // its own. The middle of a bucket, 2 gamma^i / (gamma + 1), is within
  // (gamma - 1) / (gamma + 1) = kRelativeError of every value in it.
  static int BucketOf(std::int64_t value);
  static double BucketValue(int bucket);

  // Buckets firstBucket_ onwards.
  std::vector<std::uint64_t> buckets_;
  std::size_t firstBucket_ = 0;
  std::uint64_t zeros_ = 0;
  std::uint64_t count_ = 0;
  std::int64_t smallest_ = 0;
  std::int64_t largest_ = 0;
};

}  // namespace vantick::cli
