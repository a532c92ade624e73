// The one listener of a kind of knowledge runtime server in a process (the
// sidecar server, the ingest-queue server), reached by its stop function
// from any thread.
#ifndef VEXA_MODULES_KNOWLEDGE_HTTP_KR_LISTENER_SLOT_H_
#define VEXA_MODULES_KNOWLEDGE_HTTP_KR_LISTENER_SLOT_H_

#include <mutex>

#include <httplib.h>

namespace vexa::modules::knowledge {

// A start runs Begin ... End. A stop that arrives in between ends that
// start: before Publish it makes Publish refuse; after it, the listener is
// stopped as soon as its accept loop runs (the library's stop() does not
// reach a server that has not begun to accept yet, so a stop could
// otherwise be lost and leave a server listening).
class KrListenerSlot {
 public:
  // A start begins. False, changing nothing, while another start holds the slot.
  bool Begin();
  // Makes `server`, which must not listen yet, the listener and hooks the
  // start of its accept loop. False, publishing nothing, when a stop
  // arrived since Begin.
  bool Publish(httplib::Server& server);
  // The start ends: the listener is withdrawn and the slot is free.
  void End();
  // Asks the start under way to end; false, with no effect, when there is none.
  bool RequestStop();

 private:
  void StopLocked();

  std::mutex mutex_;
  bool active_ = false;
  httplib::Server* server_ = nullptr;
  bool serving_ = false;         // the listener is in its accept loop
  bool stop_requested_ = false;  // a stop arrived during this start
  bool stopped_ = false;         // the listener was told to stop
};

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_HTTP_KR_LISTENER_SLOT_H_
