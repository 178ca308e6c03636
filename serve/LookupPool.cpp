/*
 * Runs blocking jobs on threads started on demand. TrySubmit queues a job, then wakes an idle
 * worker or starts one; Work runs it unlocked, frees its place and calls its completion. One mutex
 * guards the queue, counts and worker list.
 */
#include "LookupPool.h"

#include <system_error>

#include "IdResourceStrings.h"
#include "Rtl/RtlException.h"

namespace vantick::serve {

LookupPool::LookupPool(int capacity, std::chrono::milliseconds idleTime) : capacity_(capacity), idleTime_(idleTime) {}

LookupPool::~LookupPool() { Stop(); }

bool LookupPool::TrySubmit(Job job) {
  std::unique_lock lock(mutex_);
  ReapEnded(lock);
  if (stopping_ || static_cast<int>(waiting_.size()) + running_ >= capacity_) return false;
  waiting_.push_back(std::move(job));
  // A notified worker counts as idle until it wakes, so the test is against the queue length: with
  // one idle worker and two waiting jobs, a second thread starts.
  if (idle_ >= static_cast<int>(waiting_.size())) {
    jobArrived_.notify_one();
    return true;
  }
  try {
    Worker& worker = workers_.emplace_back();
    worker.thread = std::thread(&LookupPool::Work, this, std::ref(worker));
  } catch (const std::system_error& failure) {
    // The lock was held throughout, so both entries are still the last ones.
    workers_.pop_back();
    waiting_.pop_back();
    throw EThread::CreateFormatted(vantick::texts::RSThreadCreateError, {failure.code().message()});
  }
  return true;
}

int LookupPool::InFlight() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(waiting_.size()) + running_;
}

int LookupPool::Threads() const {
  std::lock_guard lock(mutex_);
  int alive = 0;
  for (const Worker& worker : workers_) alive += worker.ended ? 0 : 1;
  return alive;
}

void LookupPool::Stop() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Joining happens without the mutex, which workers need to finish. Swapping lists leaves the
    // entries in place, so the reference held by Work stays valid.
    workers.swap(workers_);
  }
  jobArrived_.notify_all();
  for (Worker& worker : workers) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

void LookupPool::Work(Worker& self) {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    const bool woken = jobArrived_.wait_for(lock, idleTime_, [this] { return !waiting_.empty() || stopping_; });
    --idle_;
    if (!waiting_.empty()) {
      Job job = std::move(waiting_.front());
      waiting_.pop_front();
      ++running_;
      lock.unlock();
      // A job reports its own failures; one that escapes must not end the
      // process from a thread nobody watches.
      Completion completion;
      try {
        completion = job();
      } catch (...) {
      }
      // Destroys the job's captures outside the lock, before its place becomes free.
      job = nullptr;
      lock.lock();
      --running_;
      if (completion) {
        lock.unlock();
        try {
          completion();
        } catch (...) {
        }
        completion = nullptr;
        lock.lock();
      }
      continue;
    }
    // Reached with an empty queue, so stopping leaves no taken job behind.
    if (stopping_ || !woken) {
      self.ended = true;
      return;
    }
  }
}

void LookupPool::ReapEnded(std::unique_lock<std::mutex>&) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->ended) {
      // The thread set `ended` as its last step under the lock held here;
      // it only has to return, which needs no lock.
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace vantick::serve
