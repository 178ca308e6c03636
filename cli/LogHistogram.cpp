#include "LogHistogram.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace vantick::cli {

namespace {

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
  if (count_ == 0 || value < smallest_) smallest_ = value;
  if (count_ == 0 || value > largest_) largest_ = value;
  ++count_;
  if (value == 0) {
    ++zeros_;
    return;
  }
  const auto bucket = static_cast<std::size_t>(BucketOf(value));
  if (buckets_.empty()) {
    firstBucket_ = bucket;
  } else if (bucket < firstBucket_) {
    buckets_.insert(buckets_.begin(), firstBucket_ - bucket, 0);
    firstBucket_ = bucket;
  }
  if (bucket - firstBucket_ >= buckets_.size()) buckets_.resize(bucket - firstBucket_ + 1, 0);
  ++buckets_[bucket - firstBucket_];
}

double LogHistogram::ValueAtPercentile(int percent) const {
  percent = std::clamp(percent, 1, 100);
  // Integer arithmetic, so that 90 % of 10 values is rank 9, not 10.
  const std::uint64_t rank = std::max<std::uint64_t>(1, (count_ * static_cast<std::uint64_t>(percent) + 99) / 100);
  // The ends are known exactly.
  if (rank == 1) return static_cast<double>(smallest_);
  if (rank == count_) return static_cast<double>(largest_);
  std::uint64_t seen = zeros_;
  if (seen >= rank) return 0;
  for (std::size_t index = 0; index < buckets_.size(); ++index) {
    seen += buckets_[index];
    if (seen >= rank) {
      return std::clamp(BucketValue(static_cast<int>(firstBucket_ + index)), static_cast<double>(smallest_),
                        static_cast<double>(largest_));
    }
  }
  return static_cast<double>(largest_);
}

void LogHistogram::VisitBuckets(const std::function<void(double value, std::uint64_t count)>& visit) const {
  if (zeros_ > 0) visit(0, zeros_);
  for (std::size_t index = 0; index < buckets_.size(); ++index) {
    if (buckets_[index] == 0) continue;
    visit(std::clamp(BucketValue(static_cast<int>(firstBucket_ + index)), static_cast<double>(smallest_),
                     static_cast<double>(largest_)),
          buckets_[index]);
  }
}

}  // namespace vantick::cli
