// The parser records live in the ground of the knowledge runtime (kr_core);
// this header is kept for code that includes them from here.
#ifndef VEXA_MODULES_KNOWLEDGE_INGEST_PARSER_RECORDS_H_
#define VEXA_MODULES_KNOWLEDGE_INGEST_PARSER_RECORDS_H_

#include "vexa/modules/knowledge/core/parser_records.h"

#endif  // VEXA_MODULES_KNOWLEDGE_INGEST_PARSER_RECORDS_H_
