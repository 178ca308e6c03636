// The threads that look names up for the prober's probes: the system's
// lookup blocks, and neither the server's I/O thread nor the engine's may
// wait for one. At most `capacity` jobs are taken at a time; one more is refused
// at once instead of queued, so the backlog cannot grow without bound. A
// job returns its completion, which runs once the job's place is free
// again: a client that is answered there and asks again at once finds its
// place free. A thread is started only when no idle one can take a job, and
// ends after `idleTime` without work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace vantick::serve {

class LookupPool {
 public:
  // What runs after a job's place is free; may be empty.
  using Completion = std::function<void()>;
  using Job = std::function<Completion()>;

  LookupPool(int capacity, std::chrono::milliseconds idleTime);
  // Runs the jobs already taken to their end, then joins every thread.
  ~LookupPool();
  LookupPool(const LookupPool&) = delete;
  LookupPool& operator=(const LookupPool&) = delete;

  // Takes the job when fewer than `capacity` are waiting or running; false,
  // without side effects, when the pool is full or stopped. Raises EThread
  // when a needed thread cannot be started (the job is not taken then).
  bool TrySubmit(Job job);

  // Jobs waiting or running.
  int InFlight() const;
  int Capacity() const { return capacity_; }
  // Threads alive, idle ones included.
  int Threads() const;

  // Refuses further jobs, lets the jobs taken finish and joins every thread.
  void Stop();

 private:
  struct Worker {
    std::thread thread;
    bool ended = false;
  };

  void Work(Worker& self);
  // Joins the threads that have ended; the lock is held.
  void ReapEnded(std::unique_lock<std::mutex>& lock);

  const int capacity_;
  const std::chrono::milliseconds idleTime_;
  mutable std::mutex mutex_;
  std::condition_variable jobArrived_;
  std::deque<Job> waiting_;
  int running_ = 0;
  int idle_ = 0;
  bool stopping_ = false;
  // A list, so that each worker's entry stays where it is while others come
  // and go.
  std::list<Worker> workers_;
};

}  // namespace vantick::serve
