// The summary's histogram of reply times: its buckets, counts, bars and
// lines, from the histogram that the percentiles keep.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "HistogramText.h"
#include "LogHistogram.h"

namespace {

using vantick::cli::HistogramBar;
using vantick::cli::HistogramBoundText;
using vantick::cli::HistogramLines;
using vantick::cli::HistogramRow;
using vantick::cli::HistogramRows;
using vantick::cli::LogHistogram;

// Puts the rows on one line as "from-to:count", with the bounds in milliseconds. Each row ends in
// a blank, so the expected texts do too.
std::string Described(const std::vector<HistogramRow>& rows) {
  std::string text;
  for (const HistogramRow& row : rows) {
    text += HistogramBoundText(row.fromNs) + "-" + HistogramBoundText(row.toNs) + ":" + std::to_string(row.count) + " ";
  }
  return text;
}

struct RowsCase {
  const char* name;
  std::vector<std::int64_t> valuesNs;
  std::string rows;
};

// Values go in as nanoseconds and bounds come out as milliseconds: 183,400 ns is 0.1834 ms and
// falls in 0.1-0.2. The first bucket takes everything from 0 up to a microsecond. Rows run from
// the first filled bucket to the last, with empty ones between them kept at count 0.
TEST(HistogramText, BucketsAreLogSpacedAndCountTheValuesFedIn) {
  const std::vector<RowsCase> cases = {
      {"no reply: no bucket", {}, ""},
      {"one reply", {183'400}, "0.1-0.2:1 "},
      {"below a microsecond, and 0", {0, 700}, "0-0.001:2 "},
      {"empty buckets between are kept, those at the ends left out",
       {150'000, 160'000, 170'000, 300'000, 1'500'000, 1'600'000},
       "0.1-0.2:3 0.2-0.5:1 0.5-1:0 1-2:2 "},
      {"the 1-2-5 steps over the powers of ten",
       {1'500, 3'000, 7'000, 15'000, 30'000, 70'000, 15'000'000, 3'000'000'000},
       "0.001-0.002:1 0.002-0.005:1 0.005-0.01:1 0.01-0.02:1 0.02-0.05:1 0.05-0.1:1 0.1-0.2:0 0.2-0.5:0 0.5-1:0 "
       "1-2:0 2-5:0 5-10:0 10-20:1 20-50:0 50-100:0 100-200:0 200-500:0 500-1000:0 1000-2000:0 2000-5000:1 "},
  };
  for (const RowsCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogHistogram histogram;
    for (const std::int64_t value : c.valuesNs) histogram.Add(value);
    EXPECT_EQ(Described(HistogramRows(histogram)), c.rows);
  }
}

TEST(HistogramText, BoundsAreMillisecondsWithoutNeedlessDecimals) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0"}, {1'000, "0.001"}, {20'000, "0.02"}, {500'000, "0.5"}, {1'000'000, "1"}, {2'000'000'000, "2000"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(HistogramBoundText(ns), text) << ns;
}

// A full bar is 40 marks and the others are rounded to the nearest mark: 999 of 1000 is 39.96 and
// gives 40. A bucket that holds anything gets at least one mark, so 1 of 1000 shows one although
// its share is 0.04; an empty bucket gets none.
TEST(HistogramText, BarsScaleToTheFullestBucket) {
  struct BarCase {
    std::uint64_t count;
    std::uint64_t fullest;
    std::size_t width;
  };
  const std::vector<BarCase> cases = {
      {10, 10, 40}, {5, 10, 20}, {1, 10, 4}, {1, 1000, 1}, {0, 10, 0}, {999, 1000, 40}, {3, 4, 30},
  };
  for (const BarCase& c : cases) {
    const std::string bar = HistogramBar(c.count, c.fullest);
    EXPECT_EQ(bar, std::string(c.width, '#')) << c.count << " of " << c.fullest;
  }
}

// Bounds and counts are right-aligned to their widest entry. One value against the fullest
// bucket's 12 is 3.3 marks, shown as 3. A row with count 0 ends right after the count, without a
// trailing blank.
TEST(HistogramText, LinesLineUpTheColumns) {
  LogHistogram histogram;
  for (int i = 0; i < 12; ++i) histogram.Add(150'000);
  histogram.Add(300'000);
  histogram.Add(15'000'000);
  EXPECT_EQ(HistogramLines(HistogramRows(histogram)),
            (std::vector<std::string>{
                "connect histogram:",
                "  0.1 - 0.2 ms  12 ########################################",
                "  0.2 - 0.5 ms   1 ###",
                "  0.5 -   1 ms   0",
                "    1 -   2 ms   0",
                "    2 -   5 ms   0",
                "    5 -  10 ms   0",
                "   10 -  20 ms   1 ###",
            }));
  // One reply: one full bar; no reply: no histogram at all.
  LogHistogram one;
  // The count column is now one character wide, as no count here has two digits.
  one.Add(183'400);
  EXPECT_EQ(HistogramLines(HistogramRows(one)),
            (std::vector<std::string>{"connect histogram:", "  0.1 - 0.2 ms  1 " + std::string(40, '#')}));
  EXPECT_TRUE(HistogramLines(HistogramRows(LogHistogram())).empty());
}

}  // namespace
