// The output lines of a run of many targets: at once when they come apart,
// together when they come fast, and never held past the wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "BatchedLines.h"
#include "Reactor.h"

namespace {

using vantick::cli::BatchedLines;
using vantick::cli::kLineBatchBytes;
using vantick::cli::ProbeClock;
using vantick::cli::ProbeEnvironment;
using vantick::cli::WallClock;
using vantick::engine::Reactor;
using namespace std::chrono_literals;

// Keeps each text handed to WriteLine as one write.
class RecordedOutput final : public ProbeEnvironment {
 public:
  ProbeClock::time_point Now() override { return ProbeClock::now(); }
  WallClock::time_point WallNow() override { return WallClock::now(); }
  void WriteLine(std::string_view text) override { writes.emplace_back(text); }
  void WriteErrorLine(std::string_view) override {}
  void PauseUntil(ProbeClock::time_point) override {}
  bool StopRequested() override { return false; }

  // Every line written so far, in order, whatever the writes that held them.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const std::string& write : writes) {
      std::size_t begin = 0;
      for (std::size_t end; (end = write.find("\r\n", begin)) != std::string::npos; begin = end + 2) {
        lines.push_back(write.substr(begin, end - begin));
      }
      lines.push_back(write.substr(begin));
    }
    return lines;
  }

  std::vector<std::string> writes;
};

std::vector<std::string> Numbered(std::size_t count, std::size_t width = 0) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < count; ++i) {
    std::string line = "line " + std::to_string(i);
    if (line.size() < width) line.append(width - line.size(), '.');
    lines.push_back(line);
  }
  return lines;
}

TEST(BatchedLines, LinesFartherApartThanTheGapGoOutAtOnceEachInAWriteOfItsOwn) {
  Reactor reactor;
  RecordedOutput output;
  BatchedLines lines(output, reactor);
  lines.WriteLine("first");
  ASSERT_EQ(output.writes, (std::vector<std::string>{"first"}));
  // Well past the gap, however slow the machine: the reactor never runs, so
  // a line that waited would not be there.
  std::this_thread::sleep_for(5ms);
  lines.WriteLine("second");
  EXPECT_EQ(output.writes, (std::vector<std::string>{"first", "second"}));
}

TEST(BatchedLines, LinesThatComeFastGoOutTogetherOnceTheWaitIsOver) {
  Reactor reactor;
  RecordedOutput output;
  BatchedLines lines(output, reactor);
  const std::vector<std::string> sent = Numbered(200);
  for (const std::string& line : sent) lines.WriteLine(line);
  // The first went out at once; nearly all the others wait for the timer.
  ASSERT_GE(output.writes.size(), 1u);
  EXPECT_EQ(output.writes.front(), sent.front());
  EXPECT_LT(output.Lines().size(), sent.size());
  reactor.Context().run_for(200ms);
  EXPECT_EQ(output.Lines(), sent);
  // Written back to back, they came closer than the gap: a few writes for
  // two hundred lines, even if the machine held the thread up now and then.
  EXPECT_LE(output.writes.size(), 10u);
}

TEST(BatchedLines, AFullBatchGoesOutWithoutWaitingForTheTimer) {
  Reactor reactor;
  RecordedOutput output;
  BatchedLines lines(output, reactor);
  const std::vector<std::string> sent = Numbered(2 * kLineBatchBytes / 100, 100);
  for (const std::string& line : sent) lines.WriteLine(line);
  // Once a line waits, the next ones join it until the batch is full; the
  // reactor has not run, so only a full batch can have gone out.
  EXPECT_TRUE(std::any_of(output.writes.begin(), output.writes.end(),
                          [](const std::string& write) { return write.size() >= kLineBatchBytes; }));
  reactor.Context().run_for(200ms);
  EXPECT_EQ(output.Lines(), sent);
}

TEST(BatchedLines, AtTheEndWhatWaitsGoesOutAndLaterLinesGoOutAtOnce) {
  Reactor reactor;
  RecordedOutput output;
  BatchedLines lines(output, reactor);
  const std::vector<std::string> sent = Numbered(50);
  for (const std::string& line : sent) lines.WriteLine(line);
  lines.EndBatching();
  EXPECT_EQ(output.Lines(), sent);
  const std::size_t writes = output.writes.size();
  lines.WriteLine("summary");
  lines.WriteLine("BYE");
  ASSERT_EQ(output.writes.size(), writes + 2);
  EXPECT_EQ(output.writes.back(), "BYE");
  // The timer that was armed never writes again.
  reactor.Context().run_for(50ms);
  EXPECT_EQ(output.writes.size(), writes + 2);
}

}  // namespace
