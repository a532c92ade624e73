// The choice of store and the PostgreSQL connection string.
#include "vexa/modules/knowledge/runtime/store_backend.h"

#include <string_view>

#include "vexa/modules/knowledge/store/pg_kr_store.h"
#include "vexa/modules/knowledge/store/sqlite_kr_store.h"

namespace vexa::modules::knowledge {

namespace {

// Characters that would change the meaning of a connection URI if they
// stood unescaped in its user, password or database part.
bool IsReservedInDsn(unsigned char c) {
  switch (c) {
    case ':':
    case '@':
    case '/':
    case '?':
    case '#':
    case '%':
    case ' ':
      return true;
    default:
      return false;
  }
}

// Bytes outside the reserved set pass unchanged, so "p@ss/1" becomes "p%40ss%2F1". Since '%' is
// itself reserved, a literal "%41" becomes "%2541" and decodes back to what was configured.
std::string PercentEncodeDsnPart(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!IsReservedInDsn(c)) {
      out.push_back(ch);
      continue;
    }
    out.push_back('%');
    // The high four bits give the first hex digit and the low four the second: '@' is 0x40 and
    // becomes "%40".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  return out;
}

}  // namespace

// Lowercases ASCII letters without regard to locale and folds one alias; an unknown name comes
// back lowercased, not rejected.
std::string NormalizeStoreBackend(std::string name) {
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name == "postgresql") return "postgres";
  return name;
}

bool IsPostgresStoreBackend(const std::string& name) {
  return NormalizeStoreBackend(name) == "postgres";
}

std::string ResolvePostgresDsn(const KnowledgeRuntimeConfig& config) {
  // A configured connection string wins over the separate parts and is returned as written,
  // without escaping.
  if (!config.postgres_dsn.empty()) return config.postgres_dsn;
  // Host, user and database are required, the password is not; an empty result means there is
  // nothing to connect with.
  if (config.postgres_host.empty() || config.postgres_user.empty() || config.postgres_db.empty()) {
    return "";
  }
  std::string dsn = "postgresql://" + PercentEncodeDsnPart(config.postgres_user);
  if (!config.postgres_password.empty()) {
    dsn += ":" + PercentEncodeDsnPart(config.postgres_password);
  }
  dsn += "@" + config.postgres_host + ":" + std::to_string(config.postgres_port) + "/" +
         PercentEncodeDsnPart(config.postgres_db);
  return dsn;
}

// A name that does not normalize to "postgres", the empty one included, selects SQLite.
std::unique_ptr<IKrStore> MakeKrStore(const KnowledgeRuntimeConfig& config) {
  if (IsPostgresStoreBackend(config.kr_store_backend)) {
    return NewPgKrStore();
  }
  return NewSqliteKrStore();
}

}  // namespace vexa::modules::knowledge
