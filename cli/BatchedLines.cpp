/*
 * Passes a line on at once after a quiet gap and otherwise gathers lines until the timer, the size
 * limit or the end of batching flushes them.
 */
#include "BatchedLines.h"

namespace vantick::cli {

BatchedLines::BatchedLines(ProbeEnvironment& output, engine::Reactor& reactor)
    : output_(output), timer_(reactor.Context()) {}

void BatchedLines::WriteLine(std::string_view text) {
  if (!batching_) {
    output_.WriteLine(text);
    return;
  }
  const ProbeClock::time_point now = ProbeClock::now();
  if (pending_.empty() && now - lastWrite_ >= kLineBatchGap) {
    lastWrite_ = now;
    output_.WriteLine(text);
    return;
  }
  if (!pending_.empty()) pending_ += "\r\n";
  pending_ += text;
  if (pending_.size() >= kLineBatchBytes) {
    Flush();
    return;
  }
  // A flush by size leaves the timer running, so later lines share its earlier deadline.
  if (timerArmed_) return;
  timerArmed_ = true;
  timer_.expires_at(lastWrite_ + kLineBatchWait);
  timer_.async_wait([this](const boost::system::error_code& error) {
    timerArmed_ = false;
    if (!error) Flush();
  });
}

void BatchedLines::EndBatching() {
  timer_.cancel();
  Flush();
  batching_ = false;
}

void BatchedLines::Flush() {
  if (pending_.empty()) return;
  std::string lines;
  lines.swap(pending_);
  lastWrite_ = ProbeClock::now();
  output_.WriteLine(lines);
}

}  // namespace vantick::cli
