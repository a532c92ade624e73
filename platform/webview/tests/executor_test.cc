/*
 * Tests a worker pool that runs tasks at once through Spawn or later through After. Callbacks
 * report back through promises, and the waits have time limits so that a broken executor fails a
 * test rather than hanging it there.
 */
#include "ondrik/webview/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

namespace ondrik::webview {
namespace {

using namespace std::chrono_literals;

TEST(Executor, PendingTimerHoldsNoWorker) {
  Executor executor(1);
  std::promise<std::string> first;
  // The timer is due at 400 ms but the task gets only 200 ms, so a timer that slept on the sole
  // worker would fail the first check.
  executor.After(400ms, [&] { first.set_value("timer"); });
  std::promise<void> task_ran;
  executor.Spawn([&] { task_ran.set_value(); });
  // With one worker, the spawned task must run while the timer still waits.
  EXPECT_EQ(task_ran.get_future().wait_for(200ms), std::future_status::ready);
  auto timer = first.get_future();
  EXPECT_EQ(timer.wait_for(2s), std::future_status::ready);
}

TEST(Executor, TimersFireInDeadlineOrderNotTooEarly) {
  Executor executor(2);
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> done;
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration first_at{};
  // The later timer is scheduled first, so insertion order would give 2, 1. With two workers the
  // callbacks may overlap, hence the mutex.
  executor.After(150ms, [&] {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(2);
    done.set_value();
  });
  executor.After(50ms, [&] {
    std::lock_guard<std::mutex> lock(mu);
    first_at = std::chrono::steady_clock::now() - start;
    order.push_back(1);
  });
  ASSERT_EQ(done.get_future().wait_for(3s), std::future_status::ready);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_GE(first_at, 50ms);
}

TEST(Executor, ThrowingTaskLeavesTheWorkerAlive) {
  Executor executor(1);
  executor.Spawn([] { throw std::runtime_error("boom"); });
  std::promise<void> after;
  // With a single worker, this task can run only if the exception did not end that thread.
  executor.Spawn([&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(2s), std::future_status::ready);
}

TEST(Executor, DestructionDropsPendingTimers) {
  std::atomic<bool> ran{false};
  {
    Executor executor(1);
    // Due long after the block ends; a destructor that waited for it or ran it early would set the
    // flag.
    executor.After(10s, [&] { ran = true; });
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace ondrik::webview
