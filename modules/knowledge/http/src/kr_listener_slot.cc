/*
 * Lets one thread stop an HTTP server that another is starting, keeping an early request until the
 * accept loop can act on it; a run goes Begin, Publish, accept loop, End.
 */
#include "vexa/modules/knowledge/http/kr_listener_slot.h"

namespace vexa::modules::knowledge {

bool KrListenerSlot::Begin() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (active_) return false;
  active_ = true;
  server_ = nullptr;
  serving_ = false;
  stop_requested_ = false;
  stopped_ = false;
  return true;
}

bool KrListenerSlot::Publish(httplib::Server& server) {
  // The accept loop asks for its worker pool first thing, once the server
  // counts as running: from then on stop() reaches it.
  auto make_pool = server.new_task_queue;
  server.new_task_queue = [this, &server, make_pool] {
    httplib::TaskQueue* pool = make_pool();
    std::lock_guard<std::mutex> lock(mutex_);
    if (server_ == &server) {
      serving_ = true;
      if (stop_requested_) StopLocked();
    }
    return pool;
  };
  std::lock_guard<std::mutex> lock(mutex_);
  // A stop came between Begin and Publish; the slot stays claimed until the caller calls End.
  if (stop_requested_) return false;
  server_ = &server;
  return true;
}

void KrListenerSlot::End() {
  // Waits out a stop() in progress, which holds this mutex, so the server can be destroyed after
  // End returns.
  std::lock_guard<std::mutex> lock(mutex_);
  active_ = false;
  server_ = nullptr;
  serving_ = false;
  stop_requested_ = false;
  stopped_ = false;
}

bool KrListenerSlot::RequestStop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!active_) return false;
  stop_requested_ = true;
  if (server_ != nullptr && serving_) StopLocked();
  return true;
}

// Needs mutex_ held and server_ set; stopped_ limits stop() to one call per Begin.
void KrListenerSlot::StopLocked() {
  if (stopped_) return;
  stopped_ = true;
  server_->stop();
}

}  // namespace vexa::modules::knowledge
