/*
 * Hands log lines from the threads that call Write to one writer thread, through a queue guarded
 * by a mutex. Run takes one line at a time and calls the sink with the mutex released, so a
 * blocked sink delays no caller. Finish sets a flag that ends Run once the queue is empty; a sink
 * that raises ends it at once.
 */
#include "RequestLogWriter.h"

#include <system_error>

#include "IdResourceStrings.h"
#include "Rtl/RtlException.h"
#include "Rtl/RtlFormat.h"
#include "ServeTexts.h"

namespace vantick::serve {

namespace {

std::string DroppedLine(std::uint64_t count) {
  return FormatText(texts::RequestLogDropped, {static_cast<long long>(count)});
}

}  // namespace

RequestLogWriter::RequestLogWriter(Sink sink, std::size_t queueLines, FailureHandler onFailure)
    : sink_(std::move(sink)), queueLines_(queueLines == 0 ? 1 : queueLines), onFailure_(std::move(onFailure)) {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& failure) {
    throw EThread::CreateFormatted(vantick::texts::RSThreadCreateError, {failure.code().message()});
  }
}

RequestLogWriter::~RequestLogWriter() { Finish(); }

bool RequestLogWriter::Write(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (failed_ || finishing_) return true;
    if (lines_.size() >= queueLines_) {
      ++droppedUnsaid_;
      return false;
    }
    // The count goes where the lines are missing, before the first line
    // that the queue takes again.
    if (droppedUnsaid_ != 0) {
      // This may pass the limit by one: with a limit of 1 and 3 lines dropped, the emptied queue
      // takes the count line and then the new line.
      lines_.push_back(DroppedLine(droppedUnsaid_));
      droppedUnsaid_ = 0;
    }
    lines_.push_back(std::move(line));
  }
  queued_.notify_one();
  return true;
}

void RequestLogWriter::Finish() {
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
    if (droppedUnsaid_ != 0 && !failed_) {
      lines_.push_back(DroppedLine(droppedUnsaid_));
      droppedUnsaid_ = 0;
    }
  }
  queued_.notify_one();
  // The failure handler runs on the writer's thread and may call this; a thread that joined itself
  // would raise.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void RequestLogWriter::Run() {
  std::unique_lock lock(mutex_);
  while (true) {
    queued_.wait(lock, [this] { return !lines_.empty() || finishing_; });
    if (lines_.empty()) return;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    lock.unlock();
    try {
      sink_(line);
    } catch (...) {
      const std::exception_ptr failure = std::current_exception();
      lock.lock();
      failed_ = true;
      lines_.clear();
      // Released before the handler runs, so that it can call Write or Finish without blocking on
      // this lock.
      lock.unlock();
      if (onFailure_) onFailure_(failure);
      return;
    }
    lock.lock();
  }
}

}  // namespace vantick::serve
