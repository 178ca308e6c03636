// The lookup pool: a bounded number of jobs, refusal beyond it, threads that
// end when idle, and a stop that lets the jobs taken finish.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "LookupPool.h"

namespace {

using vantick::serve::LookupPool;
using namespace std::chrono_literals;

// A gate that jobs wait at until the test opens it.
class Gate {
 public:
  // Counts itself in before it blocks, and wakes the test that may be waiting for that count. Once
  // the gate is open it stays open, so later callers pass straight through.
  void Wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // True as soon as `count` jobs have arrived, false after 10 s. The count never goes down, so it
  // tells arrivals, not jobs still blocked.
  bool WaitForWaiters(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// A job without completion.
LookupPool::Job Job(std::function<void()> work) {
  return [work = std::move(work)]() -> LookupPool::Completion {
    work();
    return {};
  };
}

// Polls every 10 ms for about 10 s, with one last look after the final sleep.
bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST(LookupPool, TakesUpToItsCapacityAndRefusesTheNextAtOnce) {
  LookupPool pool(3, 10s);
  Gate gate;
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(pool.TrySubmit([&]() -> LookupPool::Completion {
      gate.Wait();
      ran.fetch_add(1);
      return {};
    }));
  }
  // With all three jobs blocked at the gate, the pool is full for certain and the counts below
  // can't change under the checks.
  ASSERT_TRUE(gate.WaitForWaiters(3));
  EXPECT_EQ(pool.InFlight(), 3);
  EXPECT_EQ(pool.Threads(), 3);
  // Adds 100 rather than 1, so that a refused job that ran after all would show in the total of 3
  // expected below.
  EXPECT_FALSE(pool.TrySubmit(Job([&] { ran.fetch_add(100); })));
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return pool.InFlight() == 0; }));
  EXPECT_EQ(ran.load(), 3);
  // A slot that has come free takes a job again, on a thread that waits.
  EXPECT_TRUE(pool.TrySubmit(Job([&] { ran.fetch_add(1); })));
  ASSERT_TRUE(Eventually([&] { return ran.load() == 4; }));
  EXPECT_LE(pool.Threads(), 3);
}

TEST(LookupPool, AnIdleThreadTakesTheNextJobInsteadOfANewOne) {
  LookupPool pool(8, 10s);
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> done{false};
    ASSERT_TRUE(pool.TrySubmit(Job([&] { done.store(true); })));
    // Waiting for the place to come free, not just for the job's flag, keeps the jobs strictly one
    // after another. The idle time of 10 s keeps the thread from ending between them.
    ASSERT_TRUE(Eventually([&] { return done.load() && pool.InFlight() == 0; }));
  }
  EXPECT_EQ(pool.Threads(), 1);
}

TEST(LookupPool, ThreadsEndWhenIdle) {
  LookupPool pool(4, 50ms);
  Gate gate;
  // The gate holds each job on its thread; without it a quick job could free its thread for the
  // next, and fewer than four would start.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.TrySubmit(Job([&] { gate.Wait(); })));
  ASSERT_TRUE(gate.WaitForWaiters(4));
  EXPECT_EQ(pool.Threads(), 4);
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 0; })) << pool.Threads() << " threads left";
  // Ended threads are joined when the next job comes.
  std::atomic<bool> done{false};
  ASSERT_TRUE(pool.TrySubmit(Job([&] { done.store(true); })));
  EXPECT_TRUE(Eventually([&] { return done.load(); }));
}

TEST(LookupPool, StopLetsTheJobsTakenFinishAndRefusesMore) {
  // Declared before the pool, so it outlives the jobs that count in it.
  std::atomic<int> finished{0};
  LookupPool pool(2, 10s);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.TrySubmit(Job([&] {
      // Keeps the jobs unfinished when Stop is called. The count is then checked without polling,
      // so Stop itself must have waited for both.
      std::this_thread::sleep_for(100ms);
      finished.fetch_add(1);
    })));
  }
  pool.Stop();
  EXPECT_EQ(finished.load(), 2);
  EXPECT_EQ(pool.Threads(), 0);
  EXPECT_FALSE(pool.TrySubmit(Job([&] { finished.fetch_add(1); })));
  EXPECT_EQ(finished.load(), 2);
}

TEST(LookupPool, TheCompletionRunsOnceTheJobsPlaceIsFree) {
  LookupPool pool(1, 10s);
  // Starts at -1, meaning not run yet, because both 0 and 1 are counts the completion could see.
  std::atomic<int> inFlightAtCompletion{-1};
  ASSERT_TRUE(pool.TrySubmit([&]() -> LookupPool::Completion {
    return [&] { inFlightAtCompletion.store(pool.InFlight()); };
  }));
  ASSERT_TRUE(Eventually([&] { return inFlightAtCompletion.load() != -1; }));
  EXPECT_EQ(inFlightAtCompletion.load(), 0);
}

TEST(LookupPool, AJobThatThrowsDoesNotTakeThePoolDown) {
  // With a capacity of one, a place not given back after the exception would keep InFlight() at 1
  // and have the second job refused.
  LookupPool pool(1, 10s);
  ASSERT_TRUE(pool.TrySubmit([]() -> LookupPool::Completion { throw std::runtime_error("job failed"); }));
  ASSERT_TRUE(Eventually([&] { return pool.InFlight() == 0; }));
  std::atomic<bool> done{false};
  ASSERT_TRUE(pool.TrySubmit(Job([&] { done.store(true); })));
  EXPECT_TRUE(Eventually([&] { return done.load(); }));
}

}  // namespace
