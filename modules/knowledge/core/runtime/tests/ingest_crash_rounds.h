// Rounds of an ingesting child process killed at random moments, on any
// store: after each kill every acknowledged ingest is listed and
// retrievable, retrieval shows nothing of a document that is not "indexed",
// every chunk of an indexed document has its embedding, and the clean-up of
// a runtime that starts next leaves no unfinished job, no unfinished
// document, no orphan chunk and no staged file without its document.
#ifndef VEXA_MODULES_KNOWLEDGE_CORE_RUNTIME_TESTS_INGEST_CRASH_ROUNDS_H_
#define VEXA_MODULES_KNOWLEDGE_CORE_RUNTIME_TESTS_INGEST_CRASH_ROUNDS_H_

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "vexa/modules/knowledge/core/config.h"

namespace vexa::modules::knowledge::testing {

struct CrashRoundsStore {
  // Environment entries ("NAME=value") the child adds to the caller's: how
  // it reaches the store (kr_ingest_crash_child names them).
  std::vector<std::string> child_env;
  // A runtime's configuration for the store, on the data folder.
  std::function<KnowledgeRuntimeConfig(const std::filesystem::path& data_dir)> config;
  // The rows of `sql` (each as its columns' texts), read apart from the runtime.
  std::function<std::vector<std::vector<std::string>>(const std::string& sql)> rows;
  // The store's own checks after a kill, before any runtime opens it.
  std::function<void(const std::filesystem::path& data_dir)> check_store;
};

struct CrashRoundsPlan {
  int rounds = 22;
  int min_delay_ms = 150;
  int max_delay_ms = 900;
};

// Runs the rounds under `scratch`; returns how many unfinished documents
// the kills left (to show the kills hit ingests in flight).
int RunIngestCrashRounds(const CrashRoundsStore& store, const CrashRoundsPlan& plan,
                         const std::filesystem::path& scratch);

}  // namespace vexa::modules::knowledge::testing

#endif  // VEXA_MODULES_KNOWLEDGE_CORE_RUNTIME_TESTS_INGEST_CRASH_ROUNDS_H_
