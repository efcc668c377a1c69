// Fuzz target of the allocator on a file closed cleanly: a writable open
// trusts the clean-close mark and skips the walk of the heap, so the
// allocator must check every link and tag it follows. The base file is made
// by the engine and closed cleanly (its mark and check word valid); the input
// changes words past its header page only (the check word stays valid), then
// allocates and frees. Oracle: no crash nor sanitizer report; no block handed
// out overlaps another held block (ASan cannot see that inside the mapping,
// so the target keeps the list); after damage reported and repaired, the heap
// verifies. A well-formed block header written by the input where the base
// has none (a forged header) is beyond what the allocator's local checks can
// see, and only a walk finds it: for such inputs the overlap check is off.
//
// Input: byte 0: number of edits (mod 8); then 7 bytes per edit: kind, a, b,
// v0..v3. Kind 0: word b of base block a gets v; 1: that word gets the offset
// of base block v0 plus 4 * (v1 % 16); 2: the word at heap offset (a, b)
// (16 bits, in words) gets v; 3: word b of block a changes by v0 - 128. The
// rest: one op per byte: bit 7 set frees a held block (index: the low bits);
// else allocates 8 + 37 * op bytes, bit 6 also adding op * 1 KiB (growth).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dbm.h"

namespace {

constexpr int kWrite = 0x0C;
constexpr size_t kUserHeader = 64;
constexpr size_t kFileSize = 0x10000;
constexpr size_t kHeapStartAt = 1056; // engine header word: the first block
constexpr size_t kFileSizeAt = 1048;  // engine header word: bytes in use
constexpr size_t kMaxSizeAt = 1052;   // engine header word: the file's maximum size
constexpr size_t kCleanMarkAt = 1672; // engine header word: the clean-close mark
constexpr uint32_t kCleanMark = 0x4e4c4356;
constexpr size_t kMaxOps = 96;

struct Base {
  std::string path;
  std::vector<uint8_t> image;                      // the file as the engine closed it
  std::vector<uint32_t> blocks;                    // offsets of its block headers
  std::vector<std::pair<uint32_t, uint32_t>> live; // [start, end) of payloads in use
  uint32_t heap_start = 0, end = 0, salt = 0;

  uint32_t word(const std::vector<uint8_t> &img, uint32_t at) const {
    uint32_t v;
    memcpy(&v, img.data() + at, 4);
    return v;
  }
};

// Blocks of 16 to 600 bytes with every other one freed, and one of 3000
// bytes freed among them: free blocks on many lists, each between blocks in use.
Base make_base() {
  Base b;
  char tmpl[] = "/tmp/dbm-clean-fuzz-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0)
    abort();
  close(fd);
  unlink(tmpl);
  b.path = tmpl;
  int flags = kWrite | DBM_O_CREATE | DBM_O_PRIVATE;
  dbm_t db = dbm_open(b.path.c_str(), nullptr, kUserHeader, kFileSize, &flags);
  if (db == nullptr)
    abort();
  std::vector<void *> made;
  for (int i = 0; i < 40; i++)
    made.push_back(dbm_malloc(db, i == 21 ? 3000 : 16 + (i * 97) % 585));
  for (size_t i = 0; i < made.size(); i++)
    if (made[i] == nullptr || (i % 2 == 1 && dbm_free(db, made[i]) != 0))
      abort();
  if (dbm_sync(db) != 0 || dbm_close(db) != 0)
    abort();
  // A maximum size of 1 MiB instead of the default: each open maps a slot of
  // that size and installs a page word per page, which would otherwise take
  // most of the time of an input. Set with the mark cleared; the next
  // writable open walks the file and its clean close binds the new size.
  fd = open(b.path.c_str(), O_RDWR);
  const uint32_t small[1] = {1u << 20}, zero[1] = {0};
  if (pwrite(fd, small, 4, kMaxSizeAt) != 4 || pwrite(fd, zero, 4, kCleanMarkAt) != 4)
    abort();
  close(fd);
  flags = kWrite;
  db = dbm_open(b.path.c_str(), nullptr, kUserHeader, 0, &flags);
  if (db == nullptr || dbm_sync(db) != 0 || dbm_close(db) != 0)
    abort();
  fd = open(b.path.c_str(), O_RDONLY);
  off_t size = lseek(fd, 0, SEEK_END);
  b.image.resize(static_cast<size_t>(size));
  if (pread(fd, b.image.data(), b.image.size(), 0) != size)
    abort();
  close(fd);
  if (b.word(b.image, kCleanMarkAt) != kCleanMark)
    abort(); // the base must be a file the engine closed cleanly
  b.heap_start = b.word(b.image, kHeapStartAt);
  b.end = b.word(b.image, kFileSizeAt);
  // The check word's salt, from the first block: check = size word ^ offset ^ salt.
  b.salt = b.word(b.image, b.heap_start + 4) ^ b.word(b.image, b.heap_start) ^ b.heap_start;
  for (uint32_t o = b.heap_start; o < b.end - 8; o += b.word(b.image, o) & ~7u) {
    b.blocks.push_back(o);
    uint32_t w = b.word(b.image, o);
    if (w & 1)
      b.live.emplace_back(o + 8, o + (w & ~7u));
  }
  return b;
}

const Base &base() {
  static const Base b = make_base();
  return b;
}

unsigned g_reports;
void count_report(const char *, const char *, unsigned long) {
  g_reports++;
}

// Applies the input's edits to img; true when one of them leaves a block
// header passing its check where the base has none, or a different one.
bool apply_edits(const Base &b, std::vector<uint8_t> &img, const uint8_t *&p, const uint8_t *end) {
  if (p == end)
    return false;
  unsigned n = *p++ % 8;
  std::vector<uint32_t> touched;
  for (unsigned i = 0; i < n && end - p >= 7; i++, p += 7) {
    unsigned kind = p[0] % 4;
    uint32_t v = p[3] | p[4] << 8 | p[5] << 16 | static_cast<uint32_t>(p[6]) << 24;
    uint32_t at;
    if (kind == 2)
      at = b.heap_start + 4 * ((p[1] | p[2] << 8) % ((b.end - b.heap_start) / 4));
    else
      at = b.blocks[p[1] % b.blocks.size()] + 4 * (p[2] % 64);
    if (at + 4 > b.end)
      continue;
    if (kind == 1)
      v = b.blocks[p[3] % b.blocks.size()] + 4 * (p[4] % 16);
    else if (kind == 3)
      v = b.word(img, at) + p[3] - 128;
    memcpy(img.data() + at, &v, 4);
    touched.push_back(at & ~7u);
  }
  for (uint32_t o : touched) {
    if (o < b.heap_start || o + 8 > b.end)
      continue;
    uint32_t w = b.word(img, o);
    bool checked = b.word(img, o + 4) == (w ^ o ^ b.salt);
    bool same = w == b.word(b.image, o) && b.word(img, o + 4) == b.word(b.image, o + 4);
    if (checked && !same)
      return true;
  }
  return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const Base &b = base();
  const uint8_t *p = data, *end = data + size;
  std::vector<uint8_t> img = b.image;
  bool forged = apply_edits(b, img, p, end);
  int fd = open(b.path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0 || write(fd, img.data(), img.size()) != static_cast<ssize_t>(img.size()))
    abort();
  close(fd);
  dbm_damage_hook = count_report;
  g_reports = 0;
  int flags = kWrite;
  dbm_t db = dbm_open(b.path.c_str(), nullptr, kUserHeader, 0, &flags);
  if (db == nullptr)
    abort(); // the header page is the base's: the open trusts the mark
  auto *mem = static_cast<uint8_t *>(db);
  std::vector<std::pair<uint32_t, uint32_t>> held = b.live;
  for (size_t ops = 0; p < end && ops < kMaxOps; p++, ops++) {
    if (*p & 0x80) {
      if (held.empty())
        continue;
      size_t i = (*p & 0x7f) % held.size();
      dbm_free(db, mem + held[i].first); // may be refused: a header the input broke
      held.erase(held.begin() + static_cast<long>(i));
      continue;
    }
    size_t n = 8 + 37u * *p + ((*p & 0x40) ? *p * 1024u : 0);
    auto *q = static_cast<uint8_t *>(dbm_malloc(db, n));
    if (q == nullptr)
      continue;
    auto s = static_cast<uint32_t>(q - mem), e = static_cast<uint32_t>(s + n);
    uint32_t used = *reinterpret_cast<const uint32_t *>(mem + kFileSizeAt);
    if (s < b.heap_start || e > used)
      abort(); // a block outside the heap
    if (!forged)
      for (auto [hs, he] : held)
        if (s < he && hs < e)
          abort();      // handed out twice
    memset(q, 0xa5, n); // as a caller fills its block
    held.emplace_back(s, e);
  }
  if (g_reports > 0) {
    // Repaired (the handle goes on) or refused (every call fails, EILSEQ).
    errno = 0;
    void *q = dbm_malloc(db, 8);
    bool refused = q == nullptr && errno == EILSEQ;
    if (!refused && dbm_mal_verify(db, 0) != 0)
      abort(); // reported and repaired, yet unsound
    if (refused && dbm_free(db, mem + b.live[0].first) != -1)
      abort();
  }
  dbm_close(db);
  return 0;
}
