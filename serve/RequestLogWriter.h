// The request log of `vantick --serve -v`, written on a thread of its own so
// that an output that takes nothing (a reader that stopped reading a pipe)
// never holds up the server's I/O thread. Lines wait in a queue of bounded
// length; a line that finds the queue full is dropped and counted, and when
// the output takes lines again, one line says how many were dropped, in the
// place where they were missing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace vantick::serve {

inline constexpr std::size_t kDefaultRequestLogQueueLines = 1024;

class RequestLogWriter {
 public:
  using Sink = std::function<void(std::string_view line)>;
  // Called on the writer's thread with what the sink raised; the writer
  // writes nothing more after it.
  using FailureHandler = std::function<void(std::exception_ptr)>;

  // Starts the writer's thread. Raises EThread with the library's "Thread
  // creation error" text when it cannot.
  RequestLogWriter(Sink sink, std::size_t queueLines, FailureHandler onFailure);
  // Writes what is queued, then joins the thread.
  ~RequestLogWriter();
  RequestLogWriter(const RequestLogWriter&) = delete;
  RequestLogWriter& operator=(const RequestLogWriter&) = delete;

  // Queues a line; never waits for the output. False when the line was
  // dropped because the queue was full. After the sink has failed, or once
  // finishing, lines go nowhere (the server is stopping then).
  bool Write(std::string line);

  // Writes what is queued (and the count of lines dropped at the end, if
  // any), then ends the thread. Safe to call more than once.
  void Finish();

 private:
  void Run();

  Sink sink_;
  const std::size_t queueLines_;
  FailureHandler onFailure_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::string> lines_;
  // Dropped since the last line that said so.
  std::uint64_t droppedUnsaid_ = 0;
  bool finishing_ = false;
  bool failed_ = false;
  std::thread thread_;
};

}  // namespace vantick::serve
