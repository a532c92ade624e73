// The async runtime of the layer: a fixed pool of worker threads with timers.
// A pending timer holds no worker: one timer thread keeps the deadlines and
// hands each task to the pool when it falls due.
#ifndef ONDRIK_WEBVIEW_EXECUTOR_H_
#define ONDRIK_WEBVIEW_EXECUTOR_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace ondrik::webview {

class Executor {
 public:
  using Task = std::function<void()>;

  explicit Executor(size_t workers);
  // Stops the threads; tasks and timers not yet started are dropped.
  ~Executor();

  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs task on a worker thread. A task that throws is logged and dropped.
  void Spawn(Task task);
  // Runs task on a worker thread once delay has passed.
  void After(std::chrono::milliseconds delay, Task task);

  size_t WorkerCount() const { return workers_.size(); }

 private:
  void WorkerLoop();
  void TimerLoop();

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable timer_cv_;
  std::deque<Task> queue_;
  std::multimap<std::chrono::steady_clock::time_point, Task> timers_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::thread timer_thread_;
};

}  // namespace ondrik::webview

#endif  // ONDRIK_WEBVIEW_EXECUTOR_H_
