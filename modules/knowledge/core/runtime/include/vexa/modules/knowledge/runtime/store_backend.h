// Choice of the knowledge store from the configuration.
#ifndef VEXA_MODULES_KNOWLEDGE_RUNTIME_STORE_BACKEND_H_
#define VEXA_MODULES_KNOWLEDGE_RUNTIME_STORE_BACKEND_H_

#include <memory>
#include <string>

#include "vexa/modules/knowledge/core/config.h"
#include "vexa/modules/knowledge/store/kr_store.h"
#include "vexa_knowledge_runtime_export.h"

namespace vexa::modules::knowledge {

// The PostgreSQL store when IsPostgresStoreBackend(config.kr_store_backend),
// else the SQLite store. Built closed: nothing is opened.
VEXA_KR_API std::unique_ptr<IKrStore> MakeKrStore(const KnowledgeRuntimeConfig& config);

// Whether NormalizeStoreBackend(name) is "postgres".
VEXA_KR_API bool IsPostgresStoreBackend(const std::string& name);

// `name` with its ASCII letters lower-cased; "postgresql" then becomes
// "postgres". Nothing is trimmed.
VEXA_KR_API std::string NormalizeStoreBackend(std::string name);

// The PostgreSQL connection string: `postgres_dsn` unchanged when set, else
// "postgresql://user[:password]@host:port/db" when host, user and database
// are set, else "". User, password and database are percent-encoded where
// they hold a character the URI form reserves (":", "@", "/", "?", "#", "%"
// or a space); other values come out byte for byte. The result holds the
// password: never log it.
VEXA_KR_API std::string ResolvePostgresDsn(const KnowledgeRuntimeConfig& config);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_RUNTIME_STORE_BACKEND_H_
