// The summary's figures: counts, min/avg/max/mdev, and the percentiles of
// the log histogram, whose error bound is checked against an exact sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "LogHistogram.h"
#include "ProbeStatistics.h"
#include "ProbeText.h"

namespace {

using namespace std::chrono_literals;
using vantick::cli::LogHistogram;
using vantick::cli::ProbeOutcome;
using vantick::cli::ProbeStatistics;
using vantick::cli::RunningMoments;
using vantick::cli::SummaryLines;

TEST(ProbeStatistics, CountsEachOutcomeApart) {
  ProbeStatistics statistics;
  EXPECT_EQ(statistics.Probes(), 0u);
  EXPECT_EQ(statistics.FailedPercent(), 0);
  statistics.Add(ProbeOutcome::Reply, 100us);
  statistics.Add(ProbeOutcome::Reply, 300us);
  statistics.Add(ProbeOutcome::NoResponse, 50us);
  statistics.Add(ProbeOutcome::Timeout, 0ns);
  statistics.Add(ProbeOutcome::Timeout, 0ns);
  statistics.Add(ProbeOutcome::Error, 0ns);
  statistics.Add(ProbeOutcome::Error, 0ns);
  statistics.Add(ProbeOutcome::Error, 0ns);
  EXPECT_EQ(statistics.Probes(), 8u);
  EXPECT_EQ(statistics.Replies(), 2u);
  EXPECT_EQ(statistics.NoResponses(), 1u);
  EXPECT_EQ(statistics.Timeouts(), 2u);
  EXPECT_EQ(statistics.Errors(), 3u);
  EXPECT_EQ(statistics.Failed(), 6u);
  EXPECT_DOUBLE_EQ(statistics.FailedPercent(), 75);
  // Only the replies' times count; a no-response connect time does not.
  EXPECT_EQ(statistics.ConnectMoments().Count(), 2u);
  EXPECT_DOUBLE_EQ(statistics.ConnectMoments().Mean(), 200'000);
}

struct MomentsCase {
  std::vector<double> values;
  double min, mean, max, deviation;
};

TEST(RunningMoments, GivesMinMeanMaxAndPopulationDeviation) {
  const std::vector<MomentsCase> cases = {
      {{}, 0, 0, 0, 0},
      {{5}, 5, 5, 5, 0},
      {{2, 4, 4, 4, 5, 5, 7, 9}, 2, 5, 9, 2},
      {{1, 2, 3, 4}, 1, 2.5, 4, std::sqrt(1.25)},
      {{81, 101, 180, 203}, 81, 141.25, 203, std::sqrt((3630.0625 + 1620.0625 + 1501.5625 + 3813.0625) / 4)},
  };
  for (const MomentsCase& momentsCase : cases) {
    RunningMoments moments;
    for (const double value : momentsCase.values) moments.Add(value);
    EXPECT_EQ(moments.Count(), momentsCase.values.size());
    EXPECT_DOUBLE_EQ(moments.Min(), momentsCase.min);
    EXPECT_DOUBLE_EQ(moments.Mean(), momentsCase.mean);
    EXPECT_DOUBLE_EQ(moments.Max(), momentsCase.max);
    EXPECT_NEAR(moments.StandardDeviation(), momentsCase.deviation, 1e-9) << momentsCase.values.size() << " values";
  }
}

TEST(RunningMoments, StaysAccurateOverManyValuesFarFromZero) {
  // The naive sum of squares loses every digit here; Welford's method keeps
  // them.
  RunningMoments moments;
  for (int i = 0; i < 1'000'000; ++i) moments.Add(1e9 + (i % 2 == 0 ? -1 : 1));
  EXPECT_NEAR(moments.Mean(), 1e9, 1e-6);
  EXPECT_NEAR(moments.StandardDeviation(), 1, 1e-6);
}

// The exact value of a percentile: nearest rank, ceil(p * n / 100).
double ExactPercentile(std::vector<std::int64_t> sorted, int percent) {
  std::sort(sorted.begin(), sorted.end());
  const std::size_t rank = std::max<std::size_t>(1, (sorted.size() * static_cast<std::size_t>(percent) + 99) / 100);
  return static_cast<double>(sorted[rank - 1]);
}

void ExpectWithinTheStatedError(const std::vector<std::int64_t>& values, const std::string& what) {
  LogHistogram histogram;
  for (const std::int64_t value : values) histogram.Add(value);
  ASSERT_EQ(histogram.Count(), values.size());
  std::vector<std::int64_t> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  for (int percent = 1; percent <= 100; ++percent) {
    const double exact = ExactPercentile(sorted, percent);
    const double estimate = histogram.ValueAtPercentile(percent);
    // The bound is exact; the allowance is for the rounding of log and pow.
    EXPECT_LE(std::abs(estimate - exact), exact * LogHistogram::kRelativeError * (1 + 1e-9) + 1e-9)
        << what << ", p" << percent << ": exact " << exact << ", estimate " << estimate;
    EXPECT_GE(estimate, static_cast<double>(sorted.front())) << what;
    EXPECT_LE(estimate, static_cast<double>(sorted.back())) << what;
  }
}

TEST(LogHistogram, EveryPercentileOfRandomValuesIsWithinTheStatedError) {
  std::mt19937_64 random(20240515);
  // Connect times from 1 µs to 2 minutes, spread evenly over the orders of
  // magnitude; then a loopback-like cluster; then values with many zeros
  // and exact repeats.
  std::uniform_real_distribution<double> exponent(3, std::log10(120e9));
  std::lognormal_distribution<double> cluster(std::log(150'000.0), 0.3);
  std::uniform_int_distribution<int> small(0, 40);
  for (const std::size_t count : {1u, 2u, 3u, 10u, 99u, 1000u, 100'000u}) {
    std::vector<std::int64_t> spread;
    std::vector<std::int64_t> clustered;
    std::vector<std::int64_t> repeats;
    for (std::size_t i = 0; i < count; ++i) {
      spread.push_back(static_cast<std::int64_t>(std::pow(10.0, exponent(random))));
      clustered.push_back(static_cast<std::int64_t>(cluster(random)));
      repeats.push_back(small(random) % 5 == 0 ? 0 : small(random));
    }
    ExpectWithinTheStatedError(spread, std::to_string(count) + " spread values");
    ExpectWithinTheStatedError(clustered, std::to_string(count) + " clustered values");
    ExpectWithinTheStatedError(repeats, std::to_string(count) + " small values");
  }
}

TEST(LogHistogram, ValuesOnBucketBoundsAndAtTheEndsOfTheRange) {
  std::vector<std::int64_t> values;
  const double gamma = (1 + LogHistogram::kRelativeError) / (1 - LogHistogram::kRelativeError);
  for (int i = 0; i < 5000; i += 7) {
    const double bound = std::pow(gamma, i);
    if (bound > 9e18) break;
    values.push_back(static_cast<std::int64_t>(std::floor(bound)));
    values.push_back(static_cast<std::int64_t>(std::ceil(bound)));
  }
  values.push_back(INT64_MAX);
  values.push_back(1);
  values.push_back(0);
  ExpectWithinTheStatedError(values, "bounds");
}

TEST(LogHistogram, ChosenValuesGiveTheirRanks) {
  LogHistogram histogram;
  for (const std::int64_t value : {400'000, 100'000, 100'000, 100'000}) histogram.Add(value);
  const double error = 100'000 * LogHistogram::kRelativeError;
  // The first and the last rank are the smallest and the largest value,
  // which are kept exactly.
  EXPECT_DOUBLE_EQ(histogram.ValueAtPercentile(1), 100'000);
  EXPECT_DOUBLE_EQ(histogram.ValueAtPercentile(25), 100'000);
  EXPECT_NEAR(histogram.ValueAtPercentile(26), 100'000, error);
  EXPECT_NEAR(histogram.ValueAtPercentile(50), 100'000, error);
  EXPECT_NEAR(histogram.ValueAtPercentile(75), 100'000, error);
  EXPECT_DOUBLE_EQ(histogram.ValueAtPercentile(76), 400'000);
  EXPECT_DOUBLE_EQ(histogram.ValueAtPercentile(100), 400'000);
  // A negative value counts as 0, and 0 is kept exactly too.
  histogram.Add(-5);
  EXPECT_DOUBLE_EQ(histogram.ValueAtPercentile(1), 0);
  EXPECT_DOUBLE_EQ(histogram.ValueAtPercentile(20), 0);
  EXPECT_NEAR(histogram.ValueAtPercentile(21), 100'000, error);
}

TEST(LogHistogram, AYearOfProbesTakesAFewThousandCounters) {
  LogHistogram histogram;
  std::mt19937_64 random(7);
  std::uniform_int_distribution<std::int64_t> anyTime(0, 120'000'000'000);
  for (int i = 0; i < 200'000; ++i) histogram.Add(anyTime(random));
  histogram.Add(1);
  EXPECT_LT(histogram.Counters(), 3000u);
  EXPECT_EQ(histogram.Count(), 200'001u);
}

// A target's connect times span a narrow range: only the buckets between
// its smallest and largest time take counters, whatever order the times
// come in, so that thousands of targets in one run stay small.
TEST(LogHistogram, TheTimesOfOneTargetTakeAFewHundredCounters) {
  std::mt19937_64 random(11);
  std::uniform_int_distribution<std::int64_t> loopbackTime(30'000, 2'000'000);
  std::vector<std::int64_t> times;
  for (int i = 0; i < 10'000; ++i) times.push_back(loopbackTime(random));
  std::vector<std::int64_t> descending = times;
  std::sort(descending.begin(), descending.end(), std::greater<>());
  std::vector<std::int64_t> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  for (const auto* order : {&times, &descending}) {
    LogHistogram histogram;
    for (const std::int64_t time : *order) histogram.Add(time);
    EXPECT_LT(histogram.Counters(), 900u);
    for (const int percent : {1, 10, 50, 90, 99, 100}) {
      const double exact = static_cast<double>(sorted[static_cast<std::size_t>((10'000 * percent + 99) / 100 - 1)]);
      EXPECT_NEAR(histogram.ValueAtPercentile(percent), exact, exact * LogHistogram::kRelativeError) << percent;
    }
  }
}

// A bucket holds up to 65,535 values in the compact form; the next one
// turns the histogram into a counter per bucket, and no value is lost or
// misplaced on the way, whether later values fall below, between or above
// the buckets already in use.
TEST(LogHistogram, ABucketThatOutgrowsTheCompactFormKeepsEveryValue) {
  std::mt19937_64 random(13);
  std::uniform_int_distribution<std::int64_t> wide(1, 10'000'000);
  std::vector<std::int64_t> values(70'000, 150'000);
  for (int i = 0; i < 3000; ++i) values.push_back(wide(random));
  values.push_back(1);
  values.push_back(0);
  ExpectWithinTheStatedError(values, "a full bucket");

  LogHistogram histogram;
  for (int i = 0; i < 65'535; ++i) histogram.Add(150'000);
  histogram.Add(1'000'000);
  EXPECT_EQ(histogram.Counters(), 3u);
  histogram.Add(150'000);
  // From the bucket of 150 µs to that of 1 ms, about 190 buckets of 1 %.
  EXPECT_GT(histogram.Counters(), 150u);
  std::uint64_t counted = 0;
  histogram.VisitBuckets([&counted](double, std::uint64_t count) { counted += count; });
  EXPECT_EQ(counted, 65'537u);
  EXPECT_DOUBLE_EQ(histogram.ValueAtPercentile(100), 1'000'000);
  EXPECT_NEAR(histogram.ValueAtPercentile(99), 150'000, 150'000 * LogHistogram::kRelativeError);
}

// What a run of 10,000 targets keeps per target: a minute of a loaded
// loopback's times (one probe a second, 30 µs to 5 ms) takes a counter per
// bucket that holds a time, not one per bucket between the ends.
TEST(LogHistogram, AMinuteOfOneTargetsTimesTakesAFewHundredBytes) {
  std::mt19937_64 random(17);
  std::lognormal_distribution<double> loaded(std::log(150'000.0), 1.0);
  for (int run = 0; run < 20; ++run) {
    LogHistogram histogram;
    for (int i = 0; i < 60; ++i) {
      histogram.Add(std::clamp<std::int64_t>(static_cast<std::int64_t>(loaded(random)), 30'000, 5'000'000));
    }
    EXPECT_LE(histogram.Counters(), 61u);
    EXPECT_LE(histogram.CounterBytes(), 512u) << "run " << run;
  }
}

TEST(Summary, ChosenValuesGiveTheLinesExactly) {
  ProbeStatistics statistics;
  for (const auto time : {100us, 100us, 100us, 400us}) statistics.Add(ProbeOutcome::Reply, time);
  statistics.Add(ProbeOutcome::Timeout, 0ns);
  const std::vector<std::string> expected = {
      "--- 127.0.0.1:22 vantick statistics ---",
      "5 probes, 4 replies, 1 failed (20% failed), time 4.01 s",
      "failed: 0 no response, 1 timed out, 0 errors",
      // mean 175 µs; deviation sqrt((3 * 75^2 + 225^2) / 4) µs = 129.904 µs
      "connect min/avg/max/mdev = 0.100/0.175/0.400/0.130 ms",
  };
  std::vector<std::string> lines = SummaryLines(statistics, "127.0.0.1", 22, 4010ms);
  ASSERT_EQ(lines.size(), expected.size() + 1);
  // The median, rank 2 of 4, is 100 µs within 0.5 %; the 90th and 99th
  // percentiles are the last rank, the largest value, exactly.
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex(R"(connect p50/p90/p99 = 0\.(099|100|101)/0\.400/0\.400 ms)")))
      << lines.back();
  lines.pop_back();
  EXPECT_EQ(lines, expected);
}

TEST(Summary, NoReplyMeansNoConnectLinesAndNoProbeNoDivision) {
  ProbeStatistics none;
  EXPECT_EQ(SummaryLines(none, "[::1]", 65535, 0ns),
            (std::vector<std::string>{"--- [::1]:65535 vantick statistics ---",
                                      "0 probes, 0 replies, 0 failed (0% failed), time 0.00 s"}));
  ProbeStatistics failures;
  failures.Add(ProbeOutcome::NoResponse, 1ms);
  failures.Add(ProbeOutcome::Error, 0ns);
  failures.Add(ProbeOutcome::Error, 0ns);
  EXPECT_EQ(SummaryLines(failures, "h", 1, 1234567us),
            (std::vector<std::string>{"--- h:1 vantick statistics ---",
                                      "3 probes, 0 replies, 3 failed (100% failed), time 1.23 s",
                                      "failed: 1 no response, 0 timed out, 2 errors"}));
}

TEST(Summary, PercentTextKeepsWhatMatters) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},          {100, "100"},           {20, "20"},         {100.0 / 3, "33.3"}, {200.0 / 3, "66.7"},
      {12.5, "12.5"},    {0.5, "0.5"},           {0.001, "0.001"},   {99.99, "99.99"},    {99.9999, "99.9999"},
      {1e-5, "0.00001"}, {100.0 / 31e6, "0.000003"}, {100 - 100.0 / 31e6, "99.999997"},
  };
  for (const auto& [percent, text] : cases) EXPECT_EQ(vantick::cli::PercentText(percent), text) << percent;
}

}  // namespace
