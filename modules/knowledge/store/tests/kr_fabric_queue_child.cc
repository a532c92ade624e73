// A second claimant for the ingest queue tests, in its own process.
//
//   kr_fabric_queue_child <database> drain <replica>
//     claims until no job is queued; prints each claimed id on a line.
//   kr_fabric_queue_child <database> hold <replica>
//     claims one job, prints "<id> <token>" and blocks until killed.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "vexa/modules/knowledge/store/fabric_ingest_queue.h"

using vexa::modules::knowledge::FabricIngestQueue;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <database> drain|hold <replica>\n", argv[0]);
    return 2;
  }
  FabricIngestQueue queue;
  // Without a busy timeout, opening fails while the other process commits.
  auto opened = queue.Open(argv[1]);
  for (int tries = 0; !opened.ok() && tries < 200; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    opened = queue.Open(argv[1]);
  }
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error.message.c_str());
    return 1;
  }
  const std::string mode = argv[2];
  const std::string replica = argv[3];
  if (mode == "hold") {
    for (;;) {
      auto claimed = queue.ClaimNext(replica, 60000);
      if (claimed.ok() && !claimed.value.id.empty()) {
        std::printf("%s %s\n", claimed.value.id.c_str(), claimed.value.claim_token.c_str());
        std::fflush(stdout);
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  for (;;) {
    auto claimed = queue.ClaimNext(replica, 60000);
    if (claimed.ok() && !claimed.value.id.empty()) {
      std::printf("%s\n", claimed.value.id.c_str());
      continue;
    }
    // An empty claim may only mean the other process held the lock.
    auto stats = queue.Stats();
    if (stats.ok() && stats.value.queued == 0) break;
    std::this_thread::yield();
  }
  std::fflush(stdout);
  return 0;
}
