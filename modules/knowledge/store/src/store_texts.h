// The error texts that both stores write, named once so that the SQLite and
// the PostgreSQL store answer a caller with the same words.
#ifndef VEXA_MODULES_KNOWLEDGE_STORE_STORE_TEXTS_H_
#define VEXA_MODULES_KNOWLEDGE_STORE_STORE_TEXTS_H_

namespace vexa::modules::knowledge::store_text {

// not_found: a single row that does not exist.
inline constexpr char kBaseNotFound[] = "knowledge base not found";
inline constexpr char kDocumentNotFound[] = "document not found";
inline constexpr char kObjectNotFound[] = "object not found";
inline constexpr char kJobNotFound[] = "job not found";
inline constexpr char kObjectForChunkNotFound[] = "object for chunk not found";
inline constexpr char kNoHashMatch[] = "no hash match";
inline constexpr char kNoTitleMatch[] = "no title match";
// conflict: a source id that another base already holds.
inline constexpr char kSourceInUse[] = "source id in use by another knowledge base";
// invalid_argument.
inline constexpr char kKbIdRequired[] = "kb_id required";
inline constexpr char kBadQuotaField[] = "bad quota field";
// failed_precondition: an operation on a store that is not open.
inline constexpr char kDbNotOpen[] = "db not open";
// internal: a search stopped by a read interrupt.
inline constexpr char kSearchInterrupted[] = "search interrupted";
// The driver text of a missing connection, after "<tag>: ".
inline constexpr char kNoDb[] = "no db";

}  // namespace vexa::modules::knowledge::store_text

#endif  // VEXA_MODULES_KNOWLEDGE_STORE_STORE_TEXTS_H_
