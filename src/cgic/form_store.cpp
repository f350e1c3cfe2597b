// The form store: a chain of blocks that grow as the form does, and the
// adopted heap blocks that go with them.
#include "cgic/form_store.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cgic/intake.h"
#include "cgic/parse_limits.h"

namespace {

// Records and strings are aligned to this: enough for the records made here
// (pointers and ints), and a field of a few bytes wastes at most 7.
constexpr size_t kAlign = alignof(void*);
// The first block holds a small form whole; each next one is twice the last,
// up to kMaxBlock, so a form of a million fields takes a few hundred blocks
// and a small one wastes little.
constexpr size_t kFirstBlock = 4096;
constexpr size_t kMaxBlock = 1 << 20;

struct Block {
  Block* next;
  size_t size;  // bytes of data
  size_t used;
  alignas(std::max_align_t) char data[];
};

struct Adopted {
  void* block;
  Adopted* next;
};

Block* gBlocks = nullptr;  // newest first
Adopted* gAdopted = nullptr;
size_t gNextSize = kFirstBlock;
size_t gTotal = 0;

char gEmpty[1] = "";

size_t RoundUp(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

}  // namespace

void* cgiFormStoreAlloc(size_t n) {
  n = RoundUp(n == 0 ? 1 : n);
  if (gBlocks == nullptr || gBlocks->size - gBlocks->used < n) {
    // A request larger than a quarter of the next block gets a block of its
    // own behind the current one, which stays in use.
    bool own = n > gNextSize / 4;
    size_t size = own ? n : gNextSize;
    if (size > SIZE_MAX - sizeof(Block)) return nullptr;
    auto* b = static_cast<Block*>(malloc(sizeof(Block) + size));
    if (b == nullptr) return nullptr;
    b->size = size;
    b->used = 0;
    gTotal += size;
    if (own && gBlocks != nullptr) {
      b->next = gBlocks->next;
      gBlocks->next = b;
      b->used = n;
      return b->data;
    }
    b->next = gBlocks;
    gBlocks = b;
    if (!own && gNextSize < kMaxBlock) gNextSize *= 2;
  }
  void* p = gBlocks->data + gBlocks->used;
  gBlocks->used += n;
  return p;
}

char* cgiFormStoreCopy(const char* s, size_t n) {
  char* d = static_cast<char*>(cgiFormStoreAlloc(n + 1));
  if (d == nullptr) return nullptr;
  if (n > 0) memcpy(d, s, n);
  d[n] = '\0';
  return d;
}

cgiFormEntry* cgiFormStoreEntry(void) {
  auto* e = static_cast<cgiFormEntry*>(cgiFormStoreAlloc(sizeof(cgiFormEntry)));
  if (e == nullptr) return nullptr;
  memset(e, 0, sizeof *e);
  e->attr = e->value = e->fileName = e->contentType = e->tfileName = gEmpty;
  e->fromStore = 1;
  return e;
}

bool cgiFormStoreAdopt(void* block) {
  auto* a = static_cast<Adopted*>(cgiFormStoreAlloc(sizeof(Adopted)));
  if (a == nullptr) {
    free(block);
    return false;
  }
  a->block = block;
  a->next = gAdopted;
  gAdopted = a;
  return true;
}

void cgiFormStoreRelease(void) {
  // The adoption records live in the blocks: walk them first.
  for (Adopted* a = gAdopted; a != nullptr; a = a->next) free(a->block);
  gAdopted = nullptr;
  while (Block* b = gBlocks) {
    gBlocks = b->next;
    free(b);
  }
  gNextSize = kFirstBlock;
  gTotal = 0;
}

int cgiFormEntryLimitInForce(void) {
  return cgiFormEntryLimit > 0 ? cgiFormEntryLimit : kDefaultFormEntryLimit;
}

size_t cgiFormStoreSize(void) { return gTotal; }
