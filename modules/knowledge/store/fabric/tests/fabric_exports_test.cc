// Linked only against libvexa_knowledge_runtime.so: the ingest queue and the
// ingest-queue server are reachable by a host through the library's exports.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "vexa/modules/knowledge/store/fabric_ingest_queue.h"
#include "vexa/modules/knowledge/store/kr_fabric_server.h"

namespace vexa::modules::knowledge {
namespace {

TEST(FabricExportsTest, QueueAndServerAreReachable) {
  std::string dir = (std::filesystem::temp_directory_path() / "kr_fabric_exports_XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  {
    FabricIngestQueue queue;
    ASSERT_TRUE(queue.Open(dir + "/fabric_queue.sqlite").ok());
    auto job = queue.Enqueue("t1", "{}");
    ASSERT_TRUE(job.ok());
    FabricQueueJob moved = std::move(job.value);
    EXPECT_EQ(queue.Get(moved.id).value.phase, "queued");
    auto stats = queue.Stats();
    FabricQueueStats counts = stats.value;
    EXPECT_EQ(counts.queued, 1);
  }
  FabricServerOptions options;
  EXPECT_EQ(options.host, "127.0.0.1");
  FabricServerOptions copy = options;
  std::atomic<bool> running{false};
  EXPECT_FALSE(StartKrFabricHttp(nullptr, copy, &running));
  StopKrFabricHttp();  // no server: no effect
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vexa::modules::knowledge
