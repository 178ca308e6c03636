/*
 * Counts values in buckets whose bounds grow by a constant factor, so that the relative error
 * stays the same at every magnitude. Add starts with a sorted sparse list and moves once, through
 * MakeDense, to a plain array of counters; at most one of the two holds anything, which lets
 * ForEachBucket walk both in turn. Zeros, the total and the two extremes are kept apart from the
 * buckets.
 */
#include "LogHistogram.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace vantick::cli {

namespace {

// About 1.01005, so neighbouring bounds lie some 1 % apart. The value 1000 falls in bucket 691,
// whose middle is about 997.3.
constexpr double kGamma = (1 + LogHistogram::kRelativeError) / (1 - LogHistogram::kRelativeError);
const double kLogGamma = std::log(kGamma);

}  // namespace

int LogHistogram::BucketOf(std::int64_t value) {
  // A value next to a bound may land in the neighbouring bucket through
  // rounding; the error there is kRelativeError all the same, since a bound
  // lies equally far from the middles of both buckets.
  return std::max(0, static_cast<int>(std::ceil(std::log(static_cast<double>(value)) / kLogGamma)));
}

double LogHistogram::BucketValue(int bucket) { return 2 * std::pow(kGamma, bucket) / (kGamma + 1); }

void LogHistogram::Add(std::int64_t value) {
  value = std::max<std::int64_t>(value, 0);
  // The count is tested because the initial 0 is not a value: without it smallest_ would stay 0
  // for positive input.
  if (count_ == 0 || value < smallest_) smallest_ = value;
  if (count_ == 0 || value > largest_) largest_ = value;
  ++count_;
  // Zero has no logarithm, so it must leave before BucketOf.
  if (value == 0) {
    ++zeros_;
    return;
  }
  const auto bucket = static_cast<std::size_t>(BucketOf(value));
  if (dense_.empty()) {
    const auto at = std::lower_bound(sparse_.begin(), sparse_.end(), bucket,
                                     [](const SparseBucket& entry, std::size_t wanted) { return entry.bucket < wanted; });
    if (at == sparse_.end() || at->bucket != bucket) {
      sparse_.insert(at, SparseBucket{static_cast<std::uint16_t>(bucket), 1});
      return;
    }
    if (at->count < kMostInSparseBucket) {
      ++at->count;
      return;
    }
    // The new value is not counted yet. It goes on into the dense code below, where 65,535 becomes
    // 65,536.
    MakeDense();
  }
  // Grows downwards: with firstBucket_ 700 and bucket 695, five zero counters go in front, and the
  // new value's offset is then 0.
  if (bucket < firstBucket_) {
    dense_.insert(dense_.begin(), firstBucket_ - bucket, 0);
    firstBucket_ = bucket;
  }
  if (bucket - firstBucket_ >= dense_.size()) dense_.resize(bucket - firstBucket_ + 1, 0);
  ++dense_[bucket - firstBucket_];
}

void LogHistogram::MakeDense() {
  // Only a full bucket makes the histogram dense, so there is one.
  firstBucket_ = sparse_.front().bucket;
  dense_.assign(sparse_.back().bucket - firstBucket_ + 1, 0);
  for (const SparseBucket& entry : sparse_) dense_[entry.bucket - firstBucket_] = entry.count;
  // Swapping with an empty vector releases the memory, which clear() would keep.
  std::vector<SparseBucket>().swap(sparse_);
}

template <class Visit>
void LogHistogram::ForEachBucket(Visit visit) const {
  for (const SparseBucket& entry : sparse_) {
    if (!visit(static_cast<std::size_t>(entry.bucket), static_cast<std::uint64_t>(entry.count))) return;
  }
  for (std::size_t index = 0; index < dense_.size(); ++index) {
    if (dense_[index] > 0 && !visit(firstBucket_ + index, dense_[index])) return;
  }
}

double LogHistogram::ValueAtPercentile(int percent) const {
  percent = std::clamp(percent, 1, 100);
  // Integer arithmetic, so that 90 % of 10 values is rank 9, not 10.
  const std::uint64_t rank = std::max<std::uint64_t>(1, (count_ * static_cast<std::uint64_t>(percent) + 99) / 100);
  // The ends are known exactly.
  if (rank == 1) return static_cast<double>(smallest_);
  if (rank == count_) return static_cast<double>(largest_);
  // Zeros are the lowest values, so they take the first ranks before any bucket is visited.
  std::uint64_t seen = zeros_;
  if (seen >= rank) return 0;
  double value = static_cast<double>(largest_);
  ForEachBucket([&](std::size_t bucket, std::uint64_t count) {
    seen += count;
    if (seen < rank) return true;
    // A bucket's middle can lie outside the values really added, so it is held between the
    // extremes.
    value = std::clamp(BucketValue(static_cast<int>(bucket)), static_cast<double>(smallest_),
                       static_cast<double>(largest_));
    return false;
  });
  return value;
}

void LogHistogram::VisitBuckets(const std::function<void(double value, std::uint64_t count)>& visit) const {
  if (zeros_ > 0) visit(0, zeros_);
  ForEachBucket([&](std::size_t bucket, std::uint64_t count) {
    visit(std::clamp(BucketValue(static_cast<int>(bucket)), static_cast<double>(smallest_),
                     static_cast<double>(largest_)),
          count);
    return true;
  });
}

}  // namespace vantick::cli
