// The one way to drop a result on purpose.
//
// The result types of the libraries (KnowledgeStatusOr, LlmStatusOr and the
// task host's run outcome) are [[nodiscard]]: a call whose outcome nobody
// reads does not compile cleanly. Where an outcome truly does not matter
// (best-effort bookkeeping, clean-up after a failure that is already being
// reported), the call goes through IgnoreResult with a short reason, so a
// reader sees why and a search finds every such place.
#ifndef ONDRIK_PLATFORM_IGNORE_RESULT_H_
#define ONDRIK_PLATFORM_IGNORE_RESULT_H_

namespace ondrik {

// Takes a result and a reason and does nothing with either.
template <typename Result>
constexpr void IgnoreResult(const Result& /*result*/, const char* /*why*/) {}

}  // namespace ondrik

#endif  // ONDRIK_PLATFORM_IGNORE_RESULT_H_
