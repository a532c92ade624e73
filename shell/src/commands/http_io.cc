/*
 * Runs libcurl transfers for other threads on one background thread. Start() queues a handle with
 * its completion in pending_ and wakes the loop; Loop() moves the queue into a map that it alone
 * touches, drives the multi handle and passes each ended transfer to its completion. The mutex
 * guards pending_, stopping_ and in_flight_ and is not held while a completion runs. Stop() sets
 * the flag, upon which the loop cancels what is left, and then joins the thread.
 */
#include "commands/http_io.h"

#include <cstdio>
#include <exception>

namespace ondrik::shell {

namespace {

// How long the loop sleeps when nothing happens; a new transfer or Stop()
// wakes it at once.
constexpr int kIdlePollMs = 1000;

void GlobalInit() {
  static const bool done = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)done;
}

void RunDone(HttpIo::Done& done, CURLcode result) {
  if (!done) return;
  try {
    done(result);
  } catch (const std::exception& e) {
    // The exception ends here: leaving the thread's function it would terminate the process.
    std::fprintf(stderr, "[shell-http-io] a completion failed: %s\n", e.what());
  }
}

}  // namespace

HttpIo::HttpIo() {
  GlobalInit();
  multi_ = curl_multi_init();
  thread_ = std::thread([this] { Loop(); });
}

HttpIo::~HttpIo() {
  // The thread must have ended before the multi handle is freed, since Loop() uses it up to its
  // last cancellation.
  Stop();
  curl_multi_cleanup(multi_);
}

void HttpIo::Start(CURL* easy, Done done) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Flag and queue change under one lock, so an entry accepted here is in the queue no later
    // than when the loop sees stopping_ and still gets its completion.
    if (!stopping_) {
      pending_.emplace_back(easy, std::move(done));
      ++in_flight_;
      curl_multi_wakeup(multi_);
      return;
    }
  }
  RunDone(done, CURLE_ABORTED_BY_CALLBACK);
}

void HttpIo::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
    curl_multi_wakeup(multi_);
  }
  if (thread_.joinable()) thread_.join();
}

size_t HttpIo::InFlight() const {
  std::lock_guard<std::mutex> lock(mu_);
  return in_flight_;
}

void HttpIo::Loop() {
  std::map<CURL*, Done> running;
  auto finish = [&](CURL* easy, CURLcode result) {
    curl_multi_remove_handle(multi_, easy);
    auto it = running.find(easy);
    if (it == running.end()) return;
    Done done = std::move(it->second);
    running.erase(it);
    RunDone(done, result);
    // `done` (and with it the caller's easy handle) goes here, after the
    // handle has left the multi handle.
    done = nullptr;
    // Locked only after the completion has run, because that may call Start() or InFlight(), which
    // take the same mutex.
    std::lock_guard<std::mutex> lock(mu_);
    --in_flight_;
  };
  for (;;) {
    std::vector<std::pair<CURL*, Done>> added;
    bool stop = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      added.swap(pending_);
      stop = stopping_;
    }
    for (auto& [easy, done] : added) {
      running.emplace(easy, std::move(done));
      if (curl_multi_add_handle(multi_, easy) != CURLM_OK) finish(easy, CURLE_FAILED_INIT);
    }
    if (stop) break;
    int active = 0;
    curl_multi_perform(multi_, &active);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
    }
    curl_multi_poll(multi_, nullptr, 0, kIdlePollMs, nullptr);
  }
  // Cancelled: every transfer still running, and any that came in meanwhile.
  for (;;) {
    std::vector<std::pair<CURL*, Done>> added;
    {
      std::lock_guard<std::mutex> lock(mu_);
      added.swap(pending_);
    }
    for (auto& [easy, done] : added) running.emplace(easy, std::move(done));
    if (running.empty()) break;
    finish(running.begin()->first, CURLE_ABORTED_BY_CALLBACK);
  }
}

namespace {

std::mutex g_shared_mu;
HttpIo* g_shared = nullptr;

}  // namespace

HttpIo& SharedHttpIo() {
  std::lock_guard<std::mutex> lock(g_shared_mu);
  // Never destroyed: completions may still name it while the process ends.
  if (g_shared == nullptr) g_shared = new HttpIo();
  return *g_shared;
}

void StopSharedHttpIo() {
  HttpIo* io = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_shared_mu);
    io = g_shared;
  }
  // Stop() waits for completions, and one of them may call SharedHttpIo(), so g_shared_mu must be
  // free by now.
  if (io != nullptr) io->Stop();
}

}  // namespace ondrik::shell
