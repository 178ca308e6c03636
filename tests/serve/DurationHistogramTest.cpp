// The bucket bounds that --buckets reads, the histogram of durations, and
// its text in the exposition format.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "DurationHistogram.h"
#include "Rtl/RtlFormat.h"
#include "ServeTexts.h"

namespace {

using namespace vantick::serve;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Gives an empty string for an accepted list, so callers can put it in a failure message without
// checking first.
std::string Reason(const Parsed<DurationBuckets>& parsed) {
  const auto* refusal = std::get_if<Refusal>(&parsed);
  return refusal == nullptr ? std::string() : refusal->reason;
}

// Text that is refused fails the test but still yields the default buckets, so callers can
// dereference the result at once. ADD_FAILURE is used because the fatal assertions need a function
// that returns void.
std::shared_ptr<const DurationBuckets> BucketsOf(std::string_view text) {
  Parsed<DurationBuckets> parsed = DurationBuckets::Parse(text);
  if (!std::holds_alternative<DurationBuckets>(parsed)) {
    ADD_FAILURE() << text << ": " << Reason(parsed);
    return std::make_shared<const DurationBuckets>(DurationBuckets::Default());
  }
  return std::make_shared<const DurationBuckets>(std::get<DurationBuckets>(std::move(parsed)));
}

// "1,2,...,count" as --buckets takes it.
std::string AscendingList(int count) {
  std::string text;
  for (int bound = 1; bound <= count; ++bound) text += (bound > 1 ? "," : "") + std::to_string(bound);
  return text;
}

TEST(DurationBucketsText, AcceptedListsReadAsTheirBounds) {
  const struct {
    std::string text;
    std::vector<double> bounds;
  } cases[] = {
      {"1", {1}},
      {"0.0005,0.001,0.01,1", {0.0005, 0.001, 0.01, 1}},
      {"1e-3,2E-3,5e+0", {0.001, 0.002, 5}},
      {"0.000000001,0.5,3600", {1e-9, 0.5, 3600}},
      // Smaller than a nanosecond, and larger than any duration: both are
      // positive finite bounds.
      {"1e-12,1e300", {1e-12, 1e300}},
      {"007,8.000", {7, 8}},
  };
  for (const auto& c : cases) {
    const Parsed<DurationBuckets> parsed = DurationBuckets::Parse(c.text);
    ASSERT_TRUE(std::holds_alternative<DurationBuckets>(parsed)) << c.text << ": " << Reason(parsed);
    // Compares doubles exactly: each bound must be the very double that the compiler makes of the
    // same literal.
    EXPECT_EQ(std::get<DurationBuckets>(parsed).Bounds(), c.bounds) << c.text;
  }
  // 64 bounds is the longest list taken; the refused lists below include one of 65.
  const Parsed<DurationBuckets> most = DurationBuckets::Parse(AscendingList(64));
  ASSERT_TRUE(std::holds_alternative<DurationBuckets>(most)) << Reason(most);
  EXPECT_EQ(std::get<DurationBuckets>(most).Bounds().size(), 64u);
  EXPECT_EQ(std::get<DurationBuckets>(most).Bounds().back(), 64);
}

TEST(DurationBucketsText, RefusedListsNameTheValue) {
  // Besides malformed text, these cover zero and negative bounds, bounds that repeat or descend,
  // spaces around a number, and numbers outside the range of a double: 1e400 is too large for one,
  // and 1e-400 is smaller than its least positive value.
  const std::string cases[] = {
      "",
      "0",
      "-1",
      "-0",
      "0,1",
      "nan",
      "inf",
      "+Inf",
      "1,inf",
      "1,1",
      "2,1",
      "0.5,0.25,1",
      "1,",
      ",1",
      "1,,2",
      " 1",
      "1 ",
      "1, 2",
      "+1",
      "0x10",
      "1s",
      "1;2",
      "abc",
      "1e400",
      "1e-400",
      AscendingList(65),
  };
  for (const std::string& text : cases) {
    const Parsed<DurationBuckets> parsed = DurationBuckets::Parse(text);
    EXPECT_FALSE(std::holds_alternative<DurationBuckets>(parsed)) << "'" << text << "' was taken";
    // The reason quotes the whole list as given, not just the faulty item, and does so for the
    // empty list too.
    EXPECT_EQ(Reason(parsed), FormatText(texts::BadBuckets, {text})) << text;
  }
}

TEST(DurationBucketsText, DefaultDoublesFrom25MicrosecondsTo13Seconds) {
  const DurationBuckets buckets = DurationBuckets::Default();
  const std::vector<double>& bounds = buckets.Bounds();
  ASSERT_EQ(bounds.size(), 20u);
  EXPECT_EQ(bounds.front(), 2.5e-05);
  EXPECT_EQ(bounds.back(), 13.1072);
  for (std::size_t k = 0; k < bounds.size(); ++k) {
    // Bound k is 25 µs shifted left by k: k = 5 gives 800,000 ns, the 0.0008 checked below, and k
    // = 19 gives 13,107,200,000 ns, the last bound of 13.1072 s.
    EXPECT_EQ(buckets.BoundNanoseconds()[k], std::int64_t{25000} << k) << k;
    if (k > 0) {
      // Doubling a double changes only its exponent, so exact equality is a fair check here.
      EXPECT_EQ(bounds[k], 2 * bounds[k - 1]) << k;
    }
  }
  // The texts are in short form, without padding zeros: 2.5e-05 keeps its exponent, while four
  // times that, at index 2, reads 0.0001.
  EXPECT_EQ(buckets.BoundTexts().front(), "2.5e-05");
  EXPECT_EQ(buckets.BoundTexts()[2], "0.0001");
  EXPECT_EQ(buckets.BoundTexts()[5], "0.0008");
  EXPECT_EQ(buckets.BoundTexts().back(), "13.1072");
}

TEST(DurationBucketsText, BoundsInNanosecondsFollowTheDecimalText) {
  const struct {
    std::string_view text;
    std::int64_t nanoseconds;
  } cases[] = {
      // The doubles of these lie a little above (0.001) or below (0.3) the
      // decimal; the bound is the decimal.
      {"0.001", 1'000'000},
      {"0.3", 300'000'000},
      {"0.1", 100'000'000},
      {"2.5", 2'500'000'000},
      {"0.000000001", 1},
      // Between two nanoseconds: a whole count of nanoseconds is at most
      // the bound when it is at most the lower one.
      {"1.0000000005", 1'000'000'000},
      {"0.0000000019", 1},
      {"1e-12", 0},
      {"9223372036.854775807", std::numeric_limits<std::int64_t>::max()},
      {"1e300", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    // Each text is a single bound, so front() is its conversion. Fractions of a nanosecond are cut
    // off: 1.0000000005 s is 1,000,000,000.5 ns and becomes 1,000,000,000. The largest 64-bit
    // count is reached exactly by 9223372036.854775807 s, and 1e300 is held at that same value
    // instead of overflowing.
    EXPECT_EQ(BucketsOf(c.text)->BoundNanoseconds().front(), c.nanoseconds) << c.text;
  }
}

TEST(DurationHistogram, DurationsOnABoundFallInItsBucket) {
  // Bucket 0 takes durations up to 1 ms, bucket 1 up to 300 ms and bucket 2 up to 1 s, each bound
  // included. One nanosecond more moves a duration to the next bucket.
  const auto buckets = BucketsOf("0.001,0.3,1");
  const struct {
    nanoseconds duration;
    std::size_t bucket;  // 3 is +Inf
  } cases[] = {
      {0ns, 0},
      {-5ns, 0},
      {1ms - 1ns, 0},
      {1ms, 0},
      {1ms + 1ns, 1},
      {300ms - 1ns, 1},
      {300ms, 1},
      {300ms + 1ns, 2},
      {1s, 2},
      {1s + 1ns, 3},
      {1h, 3},
  };
  for (const auto& c : cases) {
    // A new histogram for each case, so that exactly one bucket may hold a count.
    DurationHistogram histogram(buckets);
    histogram.Add(c.duration);
    for (std::size_t index = 0; index <= 3; ++index) {
      // BucketCount gives a bucket's own count, not the running total that AppendSamples writes.
      EXPECT_EQ(histogram.BucketCount(index), index == c.bucket ? 1u : 0u)
          << c.duration.count() << " ns, bucket " << index;
    }
    EXPECT_EQ(histogram.Count(), 1u);
    // A negative duration counts as zero: -5 ns lands in bucket 0 and leaves the sum at 0.
    EXPECT_EQ(histogram.Sum(), std::max(c.duration, 0ns)) << c.duration.count() << " ns";
  }
}

TEST(DurationHistogram, SamplesAreCumulativeWithExactSum) {
  DurationHistogram histogram(BucketsOf("0.001,0.3,1"));
  // Out of order on purpose of the check: 1 ns and 1 ms fall under 0.001, 250 ms under 0.3, 300 ms
  // + 1 ns under 1 and 2 s under +Inf. The running totals are therefore 2, 3, 4 and 5.
  const nanoseconds durations[] = {1ns, 1ms, 2s, 250ms, 300ms + 1ns};
  for (const nanoseconds duration : durations) histogram.Add(duration);
  EXPECT_EQ(histogram.Count(), 5u);
  EXPECT_EQ(histogram.Sum(), 2s + 550ms + 1ms + 2ns);

  // Text already in the string must survive, since the samples are appended.
  std::string text = "before\n";
  histogram.AppendSamples(text, "vantick_connect_duration_seconds", R"(target="a:1",zone="x")");
  EXPECT_EQ(text,
            "before\n"
            "vantick_connect_duration_seconds_bucket{target=\"a:1\",zone=\"x\",le=\"0.001\"} 2\n"
            "vantick_connect_duration_seconds_bucket{target=\"a:1\",zone=\"x\",le=\"0.3\"} 3\n"
            "vantick_connect_duration_seconds_bucket{target=\"a:1\",zone=\"x\",le=\"1\"} 4\n"
            "vantick_connect_duration_seconds_bucket{target=\"a:1\",zone=\"x\",le=\"+Inf\"} 5\n"
            "vantick_connect_duration_seconds_sum{target=\"a:1\",zone=\"x\"} 2.551000002\n"
            "vantick_connect_duration_seconds_count{target=\"a:1\",zone=\"x\"} 5\n");

  std::string bare;
  // Without labels, `le` stands alone with no comma before it, and the sum and count lines have no
  // braces at all.
  histogram.AppendSamples(bare, "h", "");
  EXPECT_EQ(bare,
            "h_bucket{le=\"0.001\"} 2\n"
            "h_bucket{le=\"0.3\"} 3\n"
            "h_bucket{le=\"1\"} 4\n"
            "h_bucket{le=\"+Inf\"} 5\n"
            "h_sum 2.551000002\n"
            "h_count 5\n");
}

// Every line is written even before the first duration, with a plain 0 for the sum.
TEST(DurationHistogram, EmptyHistogramWritesZeros) {
  DurationHistogram histogram(BucketsOf("0.5"));
  std::string text;
  histogram.AppendSamples(text, "h", R"(target="t")");
  EXPECT_EQ(text,
            "h_bucket{target=\"t\",le=\"0.5\"} 0\n"
            "h_bucket{target=\"t\",le=\"+Inf\"} 0\n"
            "h_sum{target=\"t\"} 0\n"
            "h_count{target=\"t\"} 0\n");
}

TEST(DurationHistogram, SumOfANanosecondAMillisecondAndTwoSecondsIsExact) {
  DurationHistogram histogram(std::make_shared<const DurationBuckets>(DurationBuckets::Default()));
  const nanoseconds durations[] = {1ns, 1ms, 2s};
  for (const nanoseconds duration : durations) histogram.Add(duration);
  std::string text;
  histogram.AppendSamples(text, "h", "");
  // The leading line end ties the match to the start of a line, and the closing one rules out
  // further digits.
  EXPECT_NE(text.find("\nh_sum 2.001000001\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nh_count 3\n"), std::string::npos) << text;
  // 1 ns lies below the first bound (25 µs), 1 ms in le="0.0016", 2 s in le="3.2768".
  EXPECT_NE(text.find("h_bucket{le=\"2.5e-05\"} 1\n"), std::string::npos) << text;
  // The bounds on both sides of a duration are checked: the total rises from 1 to 2 between 0.0008
  // and 0.0016, where 1 ms lies, and from 2 to 3 between 1.6384 and 3.2768, where 2 s lies.
  EXPECT_NE(text.find("h_bucket{le=\"0.0008\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("h_bucket{le=\"0.0016\"} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("h_bucket{le=\"1.6384\"} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("h_bucket{le=\"3.2768\"} 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("h_bucket{le=\"+Inf\"} 3\n"), std::string::npos) << text;
}

TEST(ExpositionNumbers, SecondsAndCountsAreWrittenExactly) {
  // Trailing zeros of the fraction are dropped, but zeros inside it stay: 10 ms + 20 ns is
  // 0.010000020 s and reads 0.01000002. The case with 18 digits holds more than a double can
  // carry, so a conversion through floating point would show up here.
  const struct {
    nanoseconds duration;
    std::string_view text;
  } seconds[] = {
      {0ns, "0"},
      {1ns, "0.000000001"},
      {1500ms, "1.5"},
      {3s, "3"},
      {10ms + 20ns, "0.01000002"},
      {nanoseconds{123456789012345678}, "123456789.012345678"},
      {-1500ms, "-1.5"},
  };
  for (const auto& c : seconds) {
    // The prefix shows that AppendSeconds adds to the string and doesn't replace it.
    std::string text = "x=";
    AppendSeconds(text, c.duration);
    EXPECT_EQ(text, "x=" + std::string(c.text)) << c.duration.count();
  }
  const struct {
    std::uint64_t value;
    std::string_view text;
  } counts[] = {
      {0, "0"},
      {1000000, "1000000"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
  };
  // The largest 64-bit value would be rounded if it passed through a double, and would turn
  // negative if it were taken as signed.
  for (const auto& c : counts) {
    std::string text;
    AppendCount(text, c.value);
    EXPECT_EQ(text, c.text);
  }
}

TEST(LabelText, EscapesBackslashQuoteAndLineEnd) {
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"target", "a\\b\"c\nd:1"}, {"zone", "x y"}, {"empty", ""}, {"utf8", "z\xc3\xbcrich"}};
  // Labels keep their given order, an empty value still gets its pair of quotes, and bytes outside
  // ASCII pass through unescaped.
  EXPECT_EQ(LabelText(labels), "target=\"a\\\\b\\\"c\\nd:1\",zone=\"x y\",empty=\"\",utf8=\"z\xc3\xbcrich\"");
  EXPECT_EQ(LabelText({}), "");
}

}  // namespace
