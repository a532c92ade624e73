// How the output of a finished package child is read, for every caller of
// the child runner: the result JSON taken from standard output, and the
// outcome rules for human-input requests and failure messages.
#ifndef TRELLAN_SRC_PROCESS_OUTPUT_H_
#define TRELLAN_SRC_PROCESS_OUTPUT_H_

#include <optional>
#include <string>

#include "trellan/execution_records.h"

namespace urt {

// The whole text as one strict JSON document, when that is an object.
std::optional<Json> ParseJsonObject(const std::string& text);

// The result JSON of a child's standard output: the whole text, else the
// last line that is an object, else the object from the last "{" to the
// first "}" after it outside strings; an empty object otherwise.
Json ExtractResultJson(const std::string& stdout_text);

// True when `json` asks for human input: "challenge" is an object,
// "hitl_pending" a non-empty array, or "code" the text "HITL_REQUIRED".
bool IsHumanInputRequired(const Json& json);

// Settles success and message of a child that ended by itself: exit code 4
// or a human-input request succeeds; a failure without message gets one
// (ApplyFailureMessage).
void ApplyOutcomeRules(ExecutionResult& result, const std::string& stderr_text);

// The failure message alone: a failed result without a message takes the
// result JSON's non-empty "message", else the first 500 bytes of standard
// error, else "process failed". A cancelled child gets only this rule, so a
// cancel is never turned into a success.
void ApplyFailureMessage(ExecutionResult& result, const std::string& stderr_text);

}  // namespace urt

#endif  // TRELLAN_SRC_PROCESS_OUTPUT_H_
