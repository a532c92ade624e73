// The virtual slots of IKrStore: the core operations sit first, in their fixed
// order right after the destructor, and every later addition follows them, so
// that a store built against the core operations' order matches the exported
// class slot for slot. Read from the member pointers of the Itanium C++ ABI
// (GCC and clang), where a virtual member's pointer holds its vtable offset.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vexa/modules/knowledge/store/kr_store.h"

namespace vexa::modules::knowledge {
namespace {

struct Slot {
  const char* name;
  std::ptrdiff_t index;
};

// The slot index of a virtual member function: the Itanium ABI stores
// 1 + the byte offset of its vtable entry in the first word of the pointer.
template <typename Member>
std::ptrdiff_t SlotIndex(Member member) {
  static_assert(sizeof(Member) == 2 * sizeof(std::uintptr_t));
  std::uintptr_t words[2] = {0, 0};
  std::memcpy(words, &member, sizeof(member));
  return static_cast<std::ptrdiff_t>((words[0] - 1) / sizeof(void*));
}

#define KR_SLOT(name) \
  Slot { #name, SlotIndex(&IKrStore::name) }

TEST(KrStoreSlotOrderTest, CoreOperationsComeFirstInTheirFixedOrder) {
#if defined(__GNUC__) || defined(__clang__)
  const std::vector<Slot> core = {
      KR_SLOT(Open),
      KR_SLOT(EnsureSchema),
      KR_SLOT(Close),
      KR_SLOT(InsertBase),
      KR_SLOT(ListBases),
      KR_SLOT(GetBase),
      KR_SLOT(UpdateBase),
      KR_SLOT(DeleteKnowledgeBaseCascade),
      KR_SLOT(InsertAcl),
      KR_SLOT(HasPermission),
      KR_SLOT(InsertSource),
      KR_SLOT(UpsertSource),
      KR_SLOT(ListSources),
      KR_SLOT(ListRemoteSources),
      KR_SLOT(FindDocumentByHash),
      KR_SLOT(InsertDocument),
      KR_SLOT(GetDocument),
      KR_SLOT(UpdateDocumentStatus),
      KR_SLOT(InsertChunk),
      KR_SLOT(InsertObject),
      KR_SLOT(InsertFts),
      KR_SLOT(InsertEmbedding),
      KR_SLOT(InsertJob),
      KR_SLOT(UpdateJob),
      KR_SLOT(GetJob),
      KR_SLOT(FtsSearch),
      KR_SLOT(LoadEmbeddings),
      KR_SLOT(CountEmbeddings),
      KR_SLOT(GetObject),
      KR_SLOT(FindObjectIdByChunk),
      KR_SLOT(DeleteDocumentCascade),
      KR_SLOT(ListDocuments),
      KR_SLOT(ListChunks),
      KR_SLOT(FindDocumentIdByTitle),
      KR_SLOT(GetSyncState),
      KR_SLOT(UpsertSyncState),
      KR_SLOT(IncrQuota),
      KR_SLOT(GetQuota),
      KR_SLOT(FtsAvailable),
  };
  ASSERT_EQ(core.size(), 39u);
  // The destructor takes the first two entries (complete and deleting).
  for (std::size_t i = 0; i < core.size(); ++i) {
    EXPECT_EQ(core[i].index, static_cast<std::ptrdiff_t>(i + 2)) << core[i].name;
  }
  const std::ptrdiff_t last_core = core.back().index;
  const std::vector<Slot> additions = {
      KR_SLOT(GetHitDetails),    KR_SLOT(DeleteAclGrants),      KR_SLOT(ContentVersion),
      KR_SLOT(RunInTransaction), KR_SLOT(ListUnfinishedJobs),   KR_SLOT(ListDocumentUris),
      KR_SLOT(CheckAccess),      KR_SLOT(ListEmbeddedChunkIds), KR_SLOT(TouchJob),
  };
  for (const Slot& slot : additions) {
    EXPECT_GT(slot.index, last_core) << slot.name;
  }
#else
  GTEST_SKIP() << "slot offsets are read from the Itanium ABI's member pointers";
#endif
}

#undef KR_SLOT

}  // namespace
}  // namespace vexa::modules::knowledge
