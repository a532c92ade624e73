/*
 * Runs tasks on a fixed set of worker threads, at once or after a delay. One more thread watches
 * the timers and moves each due task to the workers' queue, so delayed tasks run on the workers
 * too. One mutex guards the queue, the timers and the stop flag, and no task runs while it is
 * held.
 */
#include "ondrik/webview/executor.h"

#include <cstdio>
#include <exception>

namespace ondrik::webview {

Executor::Executor(size_t workers) {
  if (workers == 0) workers = 1;
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { WorkerLoop(); });
  timer_thread_ = std::thread([this] { TimerLoop(); });
}

// Waits for tasks already running but drops those still queued or timed. It joins the workers, so
// it must not run on one of them.
Executor::~Executor() {
  // Dropped tasks are destroyed outside the lock: their captures may call back.
  std::deque<Task> dropped;
  std::multimap<std::chrono::steady_clock::time_point, Task> dropped_timers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    dropped_timers.swap(timers_);
  }
  work_cv_.notify_all();
  timer_cv_.notify_all();
  for (auto& worker : workers_) worker.join();
  timer_thread_.join();
}

void Executor::Spawn(Task task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Once stopping, a task is discarded without notice. Its captures are destroyed after the lock
    // is released.
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  work_cv_.notify_one();
}

void Executor::After(std::chrono::milliseconds delay, Task task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  }
  // The new timer may be due before the one being waited for, so the timer thread has to wake and
  // look again.
  timer_cv_.notify_one();
}

void Executor::WorkerLoop() {
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> lock(mu_);
      work_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      // An exception leaving the thread function would end the process, hence both handlers below.
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[webview] async task failed: %s\n", e.what());
    } catch (...) {
      std::fputs("[webview] async task failed\n", stderr);
    }
  }
}

void Executor::TimerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (timers_.empty()) {
      timer_cv_.wait(lock);
      continue;
    }
    auto due = timers_.begin()->first;
    if (std::chrono::steady_clock::now() < due) {
      // A wake-up proves nothing here: the loop checks the stop flag, the earliest timer and the
      // clock again each time.
      timer_cv_.wait_until(lock, due);
      continue;
    }
    queue_.push_back(std::move(timers_.begin()->second));
    timers_.erase(timers_.begin());
    work_cv_.notify_one();
  }
}

}  // namespace ondrik::webview
