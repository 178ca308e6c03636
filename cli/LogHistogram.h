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

  // The counters in use: one per bucket that holds values (or, once some
  // bucket has held more than 65,535, one per bucket from the smallest
  // value's to the largest's), and one for 0. At most about 2,550 for values
  // up to two minutes in nanoseconds; a few dozen for a minute of one
  // target's times, which matters with thousands of targets in one run.
  std::size_t Counters() const { return (dense_.empty() ? sparse_.size() : dense_.size()) + 1; }

  // The bytes the counters take beside the object itself, as allocated.
  std::size_t CounterBytes() const {
    return sparse_.capacity() * sizeof(SparseBucket) + dense_.capacity() * sizeof(std::uint64_t);
  }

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

  // Calls `visit(bucket, count)` for each bucket that holds values, in
  // ascending order, until it returns false.
  template <class Visit>
  void ForEachBucket(Visit visit) const;
  void MakeDense();

  // A bucket that holds values, and how many. The largest bucket, that of
  // INT64_MAX, is about 4,370, so both halves fit 16 bits; four bytes a
  // bucket keep a minute of each of 10,000 targets' times in a few MiB.
  struct SparseBucket {
    std::uint16_t bucket;
    std::uint16_t count;
  };
  static constexpr std::uint16_t kMostInSparseBucket = UINT16_MAX;

  // The buckets that hold values, in ascending order; or, once a bucket
  // outgrew its 16 bits, none, and dense_ holds every bucket from
  // firstBucket_ onwards. The dense form costs a counter for each empty
  // bucket between, which a target whose times wander pays only after a
  // long run.
  std::vector<SparseBucket> sparse_;
  std::vector<std::uint64_t> dense_;
  std::size_t firstBucket_ = 0;
  std::uint64_t zeros_ = 0;
  std::uint64_t count_ = 0;
  std::int64_t smallest_ = 0;
  std::int64_t largest_ = 0;
};

}  // namespace vantick::cli
