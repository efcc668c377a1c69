// The allocator inside a database file (and inside the process arena): boundary
// tags with segregated free lists, all links being offsets from the mapping's
// base so that every process reads the same heap at its own address.
//
// Block at offset o: u32 size|flags (bit 0 in use, bit 1 previous in use),
// u32 check = size|flags ^ o ^ kCheckSalt, then the payload. A free block keeps
// its list links at o+8 (next) and o+12 (previous) and its size in its last
// word, so that the following block can find its start. No two free blocks are
// neighbours. The heap ends with an 8-byte block that is always in use (the
// sentinel). The allocation mark (header word 4) is where the heap starts: the
// bytes between the end of the user header and the mark are the caller's and
// the engine never touches them (the schema's creator lays node slots there).
// Every operation runs under the database lock (DBM_LOCK_ASSERT at each entry
// point); readers only walk (dbm_mal_verify). Since a file closed cleanly is
// opened for writing without a walk, every link and tag is checked before it
// is followed (see "Checks" below).
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "storage_internal.h"
#include "tavix/base/fnv.h"
#include "tavix/base/round_up.h"

namespace tavix::storage {
namespace {

constexpr uint32_t kInUse = 1;
constexpr uint32_t kPrevInUse = 2;
constexpr uint32_t kFlags = 7;
constexpr uint32_t kMinBlock = 24;
constexpr uint32_t kCheckSalt = 0x5a17c0deu;
constexpr uint32_t kExactBins = 64;

// Growth of a full heap. A heap grows by a quarter of its size, so a file
// that keeps growing is extended O(log n) times; at least kGrowMin, so a
// small database does not extend its file on every allocation; at most
// kGrowMax, so a large one does not reserve far more disk than it uses.
// Growth comes in whole kGrowAlign units: whole pages, 8-byte aligned.
constexpr uint64_t kGrowMin = 256 * 1024;
constexpr uint64_t kGrowMax = 8 * kMiB;
constexpr uint64_t kGrowAlign = 64 * 1024;

struct Heap {
  uint8_t *base;
  EngineHeader *h;
  Mapping *m;

  uint32_t &word(uint32_t o) { return *reinterpret_cast<uint32_t *>(base + o); }
  uint32_t size(uint32_t o) { return word(o) & ~kFlags; }
  uint32_t flags(uint32_t o) { return word(o) & kFlags; }
  // The size word and its check go out in one 8-byte store, so a process
  // killed at any instruction never leaves a header whose check fails.
  void set(uint32_t o, uint32_t size, uint32_t flags) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
    uint32_t w = size | flags;
    uint64_t both = (uint64_t{w ^ o ^ kCheckSalt} << 32) | w;
    __atomic_store_n(reinterpret_cast<uint64_t *>(base + o), both, __ATOMIC_RELAXED);
  }
  bool checked(uint32_t o) { return word(o + 4) == (word(o) ^ o ^ kCheckSalt); }
  void set_prev_bit(uint32_t o, bool in_use) {
    uint32_t f = flags(o);
    set(o, size(o), in_use ? (f | kPrevInUse) : (f & ~kPrevInUse));
  }
  uint32_t &next(uint32_t o) { return word(o + 8); }
  uint32_t &prev(uint32_t o) { return word(o + 12); }
  uint32_t end() { return h->eh_file_size; }
  // The first check that failed in this operation: what, and its offset.
  const char *fault = nullptr;
  uint32_t fault_at = 0;
  bool damage(const char *what, uint32_t at) {
    if (fault == nullptr) {
      fault = what;
      fault_at = at;
    }
    return false;
  }
};

void fault_point(const char *point) {
  if (dbm_fault_hook != nullptr)
    dbm_fault_hook(point);
}

uint32_t bin_of(uint32_t size) {
  if (size < kMinBlock + 8 * kExactBins)
    return (size - kMinBlock) / 8;
  uint32_t lg = 31 - __builtin_clz(size);
  return std::min<uint32_t>(kExactBins + (lg - 9), kNumBins - 1);
}

// Adds the free block at o (size bytes) to its list. The caller has checked
// the list's head (head_ok) or is rebuilding the lists from a walk.
void list_insert(Heap &hp, uint32_t o, uint32_t size) {
  hp.set(o, size, kPrevInUse);
  hp.word(o + size - 4) = size;
  uint32_t b = bin_of(size);
  uint32_t head = hp.h->eh_bins[b];
  hp.next(o) = head;
  hp.prev(o) = 0;
  if (head != 0)
    hp.prev(head) = o;
  hp.h->eh_bins[b] = o;
  hp.h->eh_bin_map[b / 32] |= 1u << (b % 32);
  hp.h->eh_free_bytes += size;
  hp.h->eh_free_blocks++;
}

// Takes the free block at o off its list. The caller has checked o and its
// links (links_ok).
void list_remove(Heap &hp, uint32_t o) {
  uint32_t size = hp.size(o);
  uint32_t b = bin_of(size);
  uint32_t n = hp.next(o), p = hp.prev(o);
  if (p != 0)
    hp.next(p) = n;
  else
    hp.h->eh_bins[b] = n;
  if (n != 0)
    hp.prev(n) = p;
  if (hp.h->eh_bins[b] == 0)
    hp.h->eh_bin_map[b / 32] &= ~(1u << (b % 32));
  hp.h->eh_free_bytes -= size;
  hp.h->eh_free_blocks--;
}

// ---- Checks before a link or a tag is followed ------------------------------
// A writable open trusts a file marked clean without walking it, so the
// allocator checks every word it follows or writes through: a free-list
// link, a neighbour's header, a footer. A failed check is damage (a disk
// error, a stray writer, a copy put in place while the file was closed):
// the operation writes nothing, records the fault in the Heap, and its entry
// point verifies and repairs the heap (recover). Every check of an operation
// runs before its first write, so a damaged file is never left half-changed
// by it. What the checks cannot see is a header that is well formed in every
// word: a free header forged inside a block's space, with its check word,
// footer and back link right, is handed out; only the walk of the blocks
// (heap_verify) finds it.

// A block header that may be followed: inside the heap, aligned, its check
// word right, and a size that keeps the block inside the heap (the sentinel:
// 8 bytes in use at the very end).
bool header_ok(Heap &hp, uint32_t o) {
  uint32_t end = hp.end();
  if (o < hp.h->eh_heap_start || o > end - 8 || o % 8 != 0 || !hp.checked(o))
    return false;
  uint32_t size = hp.size(o);
  if (o == end - 8)
    return size == 8 && (hp.flags(o) & kInUse);
  return size >= kMinBlock && uint64_t{o} + size <= end - 8;
}

// A block on free list b: a sound header that says free, of a size of list b.
bool listed_ok(Heap &hp, uint32_t o, uint32_t b) {
  return header_ok(hp, o) && !(hp.flags(o) & kInUse) && bin_of(hp.size(o)) == b;
}

// The same, and its last word repeats its size: a free block written through.
bool free_ok(Heap &hp, uint32_t o, uint32_t b) {
  return listed_ok(hp, o, b) && hp.word(o + hp.size(o) - 4) == hp.size(o);
}

// The list neighbours of the free block o (on list b) that list_remove
// writes through: each on list b and linking back to o; with none before
// it, o is the list's head.
bool links_ok(Heap &hp, uint32_t o, uint32_t b) {
  uint32_t n = hp.next(o), p = hp.prev(o);
  if (n != 0 && (n == o || n == p || !listed_ok(hp, n, b) || hp.prev(n) != o))
    return hp.damage("a free block's next link", o + 8);
  if (p != 0 ? (p == o || !listed_ok(hp, p, b) || hp.next(p) != o) : hp.h->eh_bins[b] != o)
    return hp.damage("a free block's previous link", o + 12);
  return true;
}

// The head of list b, which list_insert links back to the block it adds.
// A block about to be taken off (gone, 0 for none) is checked by links_ok:
// as the head it must be list b's own, with nothing before it.
bool head_ok(Heap &hp, uint32_t b, uint32_t gone1, uint32_t gone2 = 0) {
  uint32_t head = hp.h->eh_bins[b];
  if (head == 0)
    return true;
  bool gone = head == gone1 || head == gone2;
  if (gone ? bin_of(hp.size(head)) == b && hp.prev(head) == 0
           : listed_ok(hp, head, b) && hp.prev(head) == 0)
    return true;
  return hp.damage("the head of a free list", head);
}

// What freeing a block does, found before anything is written: the block
// at start of size bytes it becomes once merged with its free neighbours
// (next, prev: the neighbours taken off their lists, 0 when not merged).
struct Release {
  uint32_t start, size, next, prev;
};

// Plans the freeing of the block in use at o, of size bytes. grown: the
// block after it is the sentinel a growth has just written beyond the end.
bool plan_release(Heap &hp, uint32_t o, uint32_t size, bool grown, Release *r) {
  *r = {o, size, 0, 0};
  if (!grown) {
    uint32_t n = o + size;
    if (!header_ok(hp, n))
      return hp.damage("the header of the next block", n);
    if (!(hp.flags(n) & kInUse)) {
      uint32_t nb = bin_of(hp.size(n));
      if (!free_ok(hp, n, nb))
        return hp.damage("the next block's header or footer", n);
      if (!links_ok(hp, n, nb))
        return false;
      r->next = n;
      r->size += hp.size(n);
      if (!header_ok(hp, o + r->size))
        return hp.damage("the header after the next free block", o + r->size);
    }
  }
  if (!(hp.flags(o) & kPrevInUse)) {
    uint32_t psize = hp.word(o - 4);
    if (psize % 8 != 0 || psize < kMinBlock || psize > o - hp.h->eh_heap_start)
      return hp.damage("the footer of the previous block", o - 4);
    uint32_t p = o - psize;
    uint32_t pb = bin_of(psize);
    if (!free_ok(hp, p, pb) || hp.size(p) != psize)
      return hp.damage("the previous block's header or footer", p);
    if (!links_ok(hp, p, pb))
      return false;
    r->prev = p;
    r->start = p;
    r->size += psize;
  }
  return head_ok(hp, bin_of(r->size), r->next, r->prev);
}

void apply_release(Heap &hp, const Release &r) {
  if (r.next != 0) {
    list_remove(hp, r.next);
    fault_point("free.unlinked");
  }
  if (r.prev != 0)
    list_remove(hp, r.prev);
  list_insert(hp, r.start, r.size);
  hp.set_prev_bit(r.start + r.size, false);
}

// Frees the block at o (whose header says in use), merging with free
// neighbours; false, with nothing written, on damage.
bool release_block(Heap &hp, uint32_t o) {
  Release r;
  if (!plan_release(hp, o, hp.size(o), false, &r))
    return false;
  apply_release(hp, r);
  return true;
}

// Finds a free block of at least need bytes; 0 when none, or on damage
// (hp.fault). Each block passed is checked before its next link is read:
// a list's first block has nothing before it, every other one links back.
uint32_t find_fit(Heap &hp, uint32_t need) {
  uint32_t b = bin_of(need);
  while (b < kNumBins) {
    uint32_t bits = hp.h->eh_bin_map[b / 32] >> (b % 32);
    if (bits == 0) {
      b = (b / 32 + 1) * 32; // nothing more in this map word
      continue;
    }
    b += __builtin_ctz(bits);
    if (b >= kNumBins)
      break;
    for (uint32_t o = hp.h->eh_bins[b], prev = 0; o != 0; prev = o, o = hp.next(o)) {
      if (!listed_ok(hp, o, b) || hp.prev(o) != prev) {
        hp.damage("a free-list link",
                  prev != 0 ? prev + 8 : offsetof(EngineHeader, eh_bins) + 4 * b);
        return 0;
      }
      if (hp.size(o) >= need)
        return o;
    }
    b++;
  }
  return 0;
}

// Makes the heap at least need bytes larger; false with errno, or on damage
// (hp.fault, nothing written).
bool grow(Heap &hp, uint32_t need) {
  uint64_t old = hp.h->eh_file_size;
  uint64_t cap = std::min<uint64_t>(hp.h->eh_max_size, hp.m->slot);
  uint64_t chunk = std::clamp<uint64_t>(old / 4, kGrowMin, kGrowMax);
  chunk = std::max<uint64_t>(chunk, uint64_t{need} + 8);
  chunk = base::round_up(chunk, kGrowAlign);
  uint64_t want = std::min<uint64_t>(old + chunk, cap);
  if (want < old + need + 8) {
    set_error(ENOMEM, "%s: database full (%lu of %lu bytes)", hp.m->path.c_str(),
              static_cast<unsigned long>(old), static_cast<unsigned long>(cap));
    return false;
  }
  uint32_t s = static_cast<uint32_t>(old - 8); // the old sentinel
  uint32_t nend = static_cast<uint32_t>(want);
  Release r;
  if (!header_ok(hp, s))
    return hp.damage("the heap's end", s);
  if (!plan_release(hp, s, nend - 8 - s, true, &r))
    return false;
  if (hp.m->trial) {
    // A trial's stores stay in memory, and so does its growth: the file is
    // not extended, the trial's view is.
    if (!trial_extend(hp.m, old, want)) {
      hp.m->grow_refused = true;
      return false;
    }
  } else if (hp.m->file != nullptr) {
    int err =
        posix_fallocate(hp.m->file->fd, static_cast<off_t>(old), static_cast<off_t>(want - old));
    if (err != 0) {
      set_error(err, "%s: growing to %lu bytes: %s", hp.m->path.c_str(),
                static_cast<unsigned long>(want), strerror(err));
      return false;
    }
  }
  // New sentinel first (beyond the heap's end, unseen), then the old one
  // becomes a block reaching it, then the end moves: a process killed
  // between the last two leaves a heap that heap_repair completes.
  hp.set(nend - 8, 8, kInUse | kPrevInUse);
  hp.set(s, nend - 8 - s, kInUse | (hp.flags(s) & kPrevInUse));
  fault_point("grow.extended");
  hp.h->eh_file_size = nend;
  hp.h->eh_grows++;
  apply_release(hp, r);
  return true;
}

Heap heap_of(Mapping *m) {
  return Heap{m->base, m->hdr(), m};
}

} // namespace

uint32_t heap_start_for(uint32_t user_size) {
  // The heap starts on the next 4 KiB boundary; the bytes between the end of
  // the user header and it are never touched by the engine (see the mark).
  return base::round_up(kHeaderSize + user_size, kPage);
}

void heap_format(Mapping *m, uint32_t user_size, uint32_t file_size, uint32_t max_size) {
  Heap hp = heap_of(m);
  EngineHeader *h = hp.h;
  memset(h, 0, sizeof(*h));
  h->eh_version = kVersion;
  h->eh_user_offset = kHeaderSize;
  h->eh_user_size = user_size;
  h->eh_file_size = file_size;
  h->eh_max_size = max_size;
  uint32_t start = heap_start_for(user_size);
  h->eh_alloc_mark = start;
  h->eh_heap_start = start;
  memset(m->base + kHeaderSize, 0, start - kHeaderSize);
  hp.set(file_size - 8, 8, kInUse | kPrevInUse);
  // The whole heap as one block in use, then freed into the lists.
  hp.set(start, file_size - 8 - start, kInUse | kPrevInUse);
  release_block(hp, start); // a fresh heap: every check passes
  h->eh_create_pending = 1;
  if (m->kind == Kind::Database)
    fault_point("format.magic");
  // Last: a file whose formatting was cut short keeps magic 0, which an open
  // with DBM_O_CREATE formats again.
  __atomic_store_n(&h->eh_magic, kMagic, __ATOMIC_RELEASE);
}

namespace {

// Takes a block of need bytes (a multiple of 8) off the lists and marks it in
// use; 0 when the heap is full (errno) or on damage (hp.fault, nothing
// written but a growth of the file, whose space is then free).
uint32_t take_block(Heap &hp, uint32_t need) {
  uint32_t o;
  while ((o = find_fit(hp, need)) == 0)
    if (hp.fault != nullptr || !grow(hp, need))
      return 0;
  uint32_t size = hp.size(o);
  uint32_t b = bin_of(size);
  bool split = size - need >= kMinBlock;
  if (!free_ok(hp, o, b)) {
    hp.damage("a free block's footer", o + size - 4);
    return 0;
  }
  if (!links_ok(hp, o, b) || (split && !head_ok(hp, bin_of(size - need), o)))
    return 0;
  if (!split && !header_ok(hp, o + size)) {
    hp.damage("the header of the next block", o + size);
    return 0;
  }
  list_remove(hp, o);
  fault_point("alloc.removed");
  if (split) {
    // The remainder's header first: it lies inside the free block until the
    // block shrinks, so a walk sees the old block or both, never a gap.
    list_insert(hp, o + need, size - need);
    fault_point("alloc.remainder");
    hp.set(o, need, kInUse | kPrevInUse);
    // the block after the remainder already has "previous free"
  } else {
    need = size;
    hp.set(o, size, kInUse | kPrevInUse);
    fault_point("alloc.taken");
    hp.set_prev_bit(o + size, true);
  }
  fault_point("alloc.counted");
  hp.h->eh_used_bytes += need;
  return o;
}

// An allocator call met damage (hp.fault): the heap is verified and, where
// the walk finds it unsound, repaired as a writable open repairs it, except
// that blocks nothing refers to stay (the caller may hold blocks it has not
// linked yet). The damage is reported once, with the outcome, through
// dbm_damage_hook or on stderr, and counted on the handle. True when the
// heap is now sound (the call may run again); false with the error set when
// the repair could not make it so: the handle then refuses every later
// allocation and free.
bool recover(Mapping *m, const Heap &hp) {
  m->damage.fetch_add(1, std::memory_order_relaxed);
  if (m->file != nullptr) {
    m->file->heap_damaged = true; // its close verifies before marking clean
    m->file->unsynced = true;
  }
  std::string outcome;
  bool sound = heap_verify(m) == 0;
  if (!sound) {
    std::string why = error_text(), done;
    if (heap_repair(m, &done) == 0) {
      sound = true;
      outcome = "repaired (" + why + "): " + done;
    } else {
      m->heap_refused = true;
      outcome = "cannot be repaired: " + std::string(error_text()) +
                "; this handle allocates and frees no more";
    }
  } else {
    outcome = "the heap verifies";
  }
  std::string what = std::string(hp.fault) + "; " + outcome;
  if (dbm_damage_hook != nullptr)
    dbm_damage_hook(m->path.c_str(), what.c_str(), hp.fault_at);
  else
    fprintf(stderr, "%s: damaged: %s at offset %#x: %s\n", m->path.c_str(), hp.fault, hp.fault_at,
            outcome.c_str());
  if (!sound)
    set_error(EILSEQ, "%s: corrupted: %s", m->path.c_str(), what.c_str());
  return sound;
}

bool refused(Mapping *m) {
  if (m->heap_refused)
    set_error(EILSEQ, "%s: corrupted: the heap could not be repaired", m->path.c_str());
  return m->heap_refused;
}

} // namespace

void *heap_alloc(Mapping *m, size_t n) {
  DBM_LOCK_ASSERT(m);
  if (n > kMaxAlloc) {
    set_error(EINVAL, "%s: allocation of %zu bytes is above the 2 MiB limit", m->path.c_str(), n);
    return nullptr;
  }
  uint32_t need = std::max<uint32_t>(kMinBlock, ((static_cast<uint32_t>(n) + 7) & ~7u) + 8);
  // Once more after a repair; damage met again is beyond what it mends.
  for (int round = 0; round < 2 && !refused(m); round++) {
    Heap hp = heap_of(m);
    uint32_t o = take_block(hp, need);
    if (o != 0)
      return m->base + o + 8;
    if (hp.fault == nullptr || !recover(m, hp))
      return nullptr;
  }
  if (!m->heap_refused)
    set_error(EILSEQ, "%s: corrupted: damage met again after a repair", m->path.c_str());
  return nullptr;
}

int heap_free(Mapping *m, void *ptr) {
  DBM_LOCK_ASSERT(m);
  for (int round = 0; round < 2 && !refused(m); round++) {
    Heap hp = heap_of(m);
    uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
    uintptr_t b = reinterpret_cast<uintptr_t>(m->base);
    if (p < b + hp.h->eh_heap_start + 8 || p >= b + hp.end() || (p - b) % 8 != 0) {
      set_error(EINVAL, "%s: free of %p: not a block of this database", m->path.c_str(), ptr);
      return -1;
    }
    uint32_t o = static_cast<uint32_t>(p - b - 8);
    // In 64 bits: a size near 2^32 must not wrap the block's end back into the heap.
    if (!hp.checked(o) || !(hp.flags(o) & kInUse) || hp.size(o) < kMinBlock ||
        uint64_t{o} + hp.size(o) > hp.end() - 8) {
      set_error(EINVAL, "%s: free of %p: not a live block (double free or overwritten header)",
                m->path.c_str(), ptr);
      return -1;
    }
    Release r;
    if (plan_release(hp, o, hp.size(o), false, &r)) {
      hp.h->eh_used_bytes -= hp.size(o);
      apply_release(hp, r);
      return 0;
    }
    if (!recover(m, hp))
      return -1;
  }
  if (!m->heap_refused)
    set_error(EILSEQ, "%s: corrupted: damage met again after a repair", m->path.c_str());
  return -1;
}

bool heap_block_live(Mapping *m, uint32_t at, uint32_t n) {
  Heap hp = heap_of(m);
  if (at % 8 != 0 || at < hp.h->eh_heap_start + 8 || at >= hp.end())
    return false;
  uint32_t o = at - 8;
  return hp.checked(o) && (hp.flags(o) & kInUse) && hp.size(o) >= kMinBlock &&
         uint64_t{o} + hp.size(o) <= hp.end() - 8 && n <= hp.size(o) - 8;
}

uint32_t heap_block_holding(Mapping *m, uint32_t at, uint32_t n) {
  Heap hp = heap_of(m);
  uint32_t end = hp.end();
  for (uint32_t o = hp.h->eh_heap_start; o < end - 8;) {
    uint32_t size = hp.size(o);
    if (!hp.checked(o) || size < kMinBlock || uint64_t{o} + size > end - 8)
      return 0;
    if (at < o + size)
      return (hp.flags(o) & kInUse) && at >= o + 8 && uint64_t{at} + n <= uint64_t{o} + size ? o + 8
                                                                                             : 0;
    o += size;
  }
  return 0;
}

bool heap_last_block_is_sentinel(Mapping *m) {
  Heap hp = heap_of(m);
  uint32_t s = hp.end() - 8;
  return hp.checked(s) && hp.size(s) == 8 && (hp.flags(s) & kInUse);
}

int heap_blocks_in_use(Mapping *m, void (*fn)(void *arg, uint32_t at, uint32_t size), void *arg) {
  if (heap_walkable(m) < 0)
    return -1;
  Heap hp = heap_of(m);
  for (uint32_t o = hp.h->eh_heap_start, end = hp.end(); o < end - 8; o += hp.size(o))
    if (hp.flags(o) & kInUse)
      fn(arg, o + 8, hp.size(o) - 8);
  return 0;
}

int heap_check_sizes(Mapping *m) {
  Heap hp = heap_of(m);
  EngineHeader *h = hp.h;
  const char *name = m->path.c_str();
  uint64_t limit = std::min<uint64_t>(h->eh_max_size, m->slot);
  uint32_t end = h->eh_file_size;
  if (h->eh_magic != kMagic || h->eh_version != kVersion || h->eh_user_offset != kHeaderSize) {
    set_error(EILSEQ, "%s: not a database of this engine (magic %#x, version %u)", name,
              h->eh_magic, h->eh_version);
    return -1;
  }
  // The user header is at most 1 MiB (as dbm_open takes it); a larger size
  // would wrap the heap start computed from it.
  if (h->eh_alloc_mark != h->eh_heap_start || end > limit || end % 8 != 0 ||
      h->eh_user_size > kMiB || h->eh_heap_start != heap_start_for(h->eh_user_size) ||
      uint64_t{h->eh_heap_start} + kMinBlock + 8 > end) {
    set_error(EILSEQ, "%s: inconsistent sizes (mark %u, size %u, heap %u, limit %lu)", name,
              h->eh_alloc_mark, end, h->eh_heap_start, static_cast<unsigned long>(limit));
    return -1;
  }
  return 0;
}

int heap_verify(Mapping *m) {
  DBM_LOCK_ASSERT(m);
  if (heap_check_sizes(m) < 0)
    return -1;
  Heap hp = heap_of(m);
  EngineHeader *h = hp.h;
  const char *name = m->path.c_str();
  uint32_t end = h->eh_file_size;
  uint32_t o = h->eh_heap_start;
  bool prev_in_use = true;
  uint64_t nfree = 0, free_bytes = 0, used_bytes = 0;
  // Offsets of the free blocks met on the walk, in ascending order: every
  // entry of the free lists must be one of them, or a forged header (inside a
  // block in use, or with a size running past the heap) would be handed out.
  std::vector<uint32_t> walked_free;
  while (o < end - 8) {
    uint32_t size = hp.size(o);
    if (!hp.checked(o) || size < kMinBlock || uint64_t{o} + size > end - 8) {
      set_error(EILSEQ, "%s: block at %u: bad header (size %u)", name, o, size);
      return -1;
    }
    if (((hp.flags(o) & kPrevInUse) != 0) != prev_in_use) {
      set_error(EILSEQ, "%s: block at %u: wrong previous-in-use bit", name, o);
      return -1;
    }
    bool in_use = hp.flags(o) & kInUse;
    if (!in_use) {
      if (!prev_in_use) {
        set_error(EILSEQ, "%s: block at %u: two free blocks side by side", name, o);
        return -1;
      }
      if (hp.word(o + size - 4) != size) {
        set_error(EILSEQ, "%s: free block at %u: footer %u, size %u", name, o,
                  hp.word(o + size - 4), size);
        return -1;
      }
      nfree++;
      free_bytes += size;
      walked_free.push_back(o);
    } else {
      used_bytes += size;
    }
    prev_in_use = in_use;
    o += size;
  }
  if (o != end - 8 || !hp.checked(o) || hp.size(o) != 8 || !(hp.flags(o) & kInUse) ||
      ((hp.flags(o) & kPrevInUse) != 0) != prev_in_use) {
    set_error(EILSEQ, "%s: heap end at %u: bad sentinel", name, o);
    return -1;
  }
  if (nfree != h->eh_free_blocks || free_bytes != h->eh_free_bytes ||
      used_bytes != h->eh_used_bytes) {
    set_error(EILSEQ, "%s: counters disagree with the blocks (free %lu/%u, used %lu/%u)", name,
              static_cast<unsigned long>(nfree), h->eh_free_blocks,
              static_cast<unsigned long>(used_bytes), h->eh_used_bytes);
    return -1;
  }
  uint64_t listed = 0;
  for (uint32_t b = 0; b < kNumBins; b++) {
    bool mapped = h->eh_bin_map[b / 32] & (1u << (b % 32));
    if (mapped != (h->eh_bins[b] != 0)) {
      set_error(EILSEQ, "%s: bin %u: map bit disagrees with the list", name, b);
      return -1;
    }
    uint32_t prev = 0;
    for (uint32_t f = h->eh_bins[b]; f != 0; f = hp.next(f)) {
      if (++listed > nfree || f < h->eh_heap_start || f >= end - 8 || f % 8 != 0 ||
          !hp.checked(f) || (hp.flags(f) & kInUse) || bin_of(hp.size(f)) != b ||
          hp.prev(f) != prev || !std::binary_search(walked_free.begin(), walked_free.end(), f)) {
        set_error(EILSEQ, "%s: free list %u: bad entry at %u", name, b, f);
        return -1;
      }
      prev = f;
    }
  }
  if (listed != nfree) {
    set_error(EILSEQ, "%s: %lu free blocks, %lu on the lists", name,
              static_cast<unsigned long>(nfree), static_cast<unsigned long>(listed));
    return -1;
  }
  return 0;
}

int heap_walkable(Mapping *m) {
  if (heap_check_sizes(m) < 0)
    return -1;
  Heap hp = heap_of(m);
  const char *name = m->path.c_str();
  uint32_t end = hp.end();
  uint32_t o = hp.h->eh_heap_start;
  while (o < end - 8) {
    uint32_t size = hp.size(o);
    if (!hp.checked(o) || size < kMinBlock || uint64_t{o} + size > end - 8) {
      set_error(EILSEQ, "%s: block at %u: bad header (size %u)", name, o, size);
      return -1;
    }
    o += size;
  }
  // An end whose growth was cut short still ends in a block in use.
  if (o != end - 8 || !hp.checked(o) || !(hp.flags(o) & kInUse)) {
    set_error(EILSEQ, "%s: heap end at %u: bad sentinel", name, o);
    return -1;
  }
  return 0;
}

int heap_repair(Mapping *m, std::string *report) {
  DBM_LOCK_ASSERT(m);
  // Only what the walk of the headers explains is repaired.
  if (heap_walkable(m) < 0)
    return -1;
  Heap hp = heap_of(m);
  EngineHeader *h = hp.h;
  const char *name = m->path.c_str();
  uint32_t end = h->eh_file_size;
  uint32_t o = end - 8; // the last block: the sentinel, or an old one cut short
  std::vector<std::string> done;
  if (hp.size(o) != 8) {
    // A growth cut short: the old sentinel already reaches the new one, the
    // heap's end has not moved yet. The file must hold the new sentinel.
    uint64_t nend = uint64_t{o} + hp.size(o) + 8;
    struct stat st;
    uint64_t limit = std::min<uint64_t>(h->eh_max_size, m->slot);
    if (hp.size(o) < kMinBlock || nend > limit || m->file == nullptr ||
        fstat(m->file->fd, &st) != 0 || nend > static_cast<uint64_t>(st.st_size) ||
        !hp.checked(static_cast<uint32_t>(nend - 8)) ||
        hp.word(static_cast<uint32_t>(nend - 8)) != (8 | kInUse | kPrevInUse)) {
      set_error(EILSEQ, "%s: heap end at %u: bad sentinel", name, o);
      return -1;
    }
    h->eh_file_size = static_cast<uint32_t>(nend);
    end = h->eh_file_size;
    hp.set(o, hp.size(o), hp.flags(o) & ~kInUse); // the grown space is free
    done.push_back("finished a growth of the file");
  }
  // Every block is walkable: rebuild what the allocator derives from the
  // walk. Neighbouring free blocks merge, free blocks get their footers,
  // every block the right previous-in-use bit, the lists and counters anew.
  unsigned merged = 0, bits = 0, footers = 0;
  uint32_t old_counts[3] = {h->eh_used_bytes, h->eh_free_bytes, h->eh_free_blocks};
  memset(h->eh_bins, 0, sizeof(h->eh_bins));
  memset(h->eh_bin_map, 0, sizeof(h->eh_bin_map));
  h->eh_used_bytes = h->eh_free_bytes = h->eh_free_blocks = 0;
  bool prev_in_use = true;
  for (o = h->eh_heap_start; o < end - 8;) {
    uint32_t size = hp.size(o);
    if (hp.flags(o) & kInUse) {
      if (((hp.flags(o) & kPrevInUse) != 0) != prev_in_use) {
        hp.set_prev_bit(o, prev_in_use);
        bits++;
      }
      h->eh_used_bytes += size;
      prev_in_use = true;
      o += size;
      continue;
    }
    uint32_t n = o + size;
    while (n < end - 8 && !(hp.flags(n) & kInUse)) {
      size += hp.size(n);
      n += hp.size(n);
      merged++;
    }
    if (!(hp.flags(o) & kPrevInUse))
      bits++;
    if (hp.word(o + size - 4) != size)
      footers++;
    list_insert(hp, o, size); // header (previous in use), footer, list, counters
    prev_in_use = false;
    o = n;
  }
  if (((hp.flags(end - 8) & kPrevInUse) != 0) != prev_in_use) {
    hp.set_prev_bit(end - 8, prev_in_use);
    bits++;
  }
  if (merged)
    done.push_back(std::to_string(merged) + " free blocks merged");
  if (bits)
    done.push_back(std::to_string(bits) + " previous-in-use bits");
  if (footers)
    done.push_back(std::to_string(footers) + " footers");
  if (old_counts[0] != h->eh_used_bytes || old_counts[1] != h->eh_free_bytes ||
      old_counts[2] != h->eh_free_blocks)
    done.push_back("counters (used " + std::to_string(old_counts[0]) + " -> " +
                   std::to_string(h->eh_used_bytes) + ", free " + std::to_string(old_counts[1]) +
                   " -> " + std::to_string(h->eh_free_bytes) + " in " +
                   std::to_string(h->eh_free_blocks) + " blocks)");
  done.push_back("free lists rebuilt");
  report->clear();
  for (const std::string &d : done)
    report->append(report->empty() ? "" : ", ").append(d);
  return heap_verify(m);
}

uint32_t clean_check(const EngineHeader *h) {
  // FNV-1a over the words the allocator keeps in the header, each word's
  // bytes in file order (little-endian, low byte first), as files marked by
  // earlier builds were.
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
  uint32_t x = base::kFnv1aBasis;
  auto mix = [&x](uint32_t w) { x = base::fnv1a(x, &w, sizeof w); };
  for (uint32_t w :
       {h->eh_alloc_mark, h->eh_file_size, h->eh_max_size, h->eh_heap_start, h->eh_used_bytes,
        h->eh_free_bytes, h->eh_free_blocks, h->eh_grows, h->eh_tree_changes})
    mix(w);
  for (uint32_t w : h->eh_bin_map)
    mix(w);
  for (uint32_t w : h->eh_bins)
    mix(w);
  return x;
}

long heap_reclaim(Mapping *m) {
  DBM_LOCK_ASSERT(m);
  if (heap_verify(m) < 0)
    return -1;
  Heap hp = heap_of(m);
  EngineHeader *h = hp.h;
  const uint32_t start = h->eh_heap_start, end = h->eh_file_size;
  // The blocks in use (the sentinel left out), and for every 8-byte granule
  // of the heap the block that holds it (index + 1; 0 for a free block).
  std::vector<uint32_t> blocks;
  std::vector<uint32_t> owner((end - start) / 8, 0);
  for (uint32_t o = start; o < end - 8; o += hp.size(o)) {
    if (!(hp.flags(o) & kInUse))
      continue;
    blocks.push_back(o);
    std::fill(owner.begin() + (o - start) / 8, owner.begin() + (o + hp.size(o) - start) / 8,
              static_cast<uint32_t>(blocks.size()));
  }
  std::vector<uint8_t> marked(blocks.size(), 0);
  std::vector<uint32_t> todo;
  // Every 32-bit word at every byte of [from, to) that is an offset inside a
  // block in use marks that block.
  auto scan = [&](uint32_t from, uint32_t to) {
    for (uint32_t i = from; i + 4 <= to; i++) {
      uint32_t v;
      memcpy(&v, hp.base + i, 4);
      if (v < start || v >= end - 8)
        continue;
      uint32_t b = owner[(v - start) / 8];
      if (b != 0 && !marked[b - 1]) {
        marked[b - 1] = 1;
        todo.push_back(b - 1);
      }
    }
  };
  // The roots: the engine header's words that callers keep (the schema
  // slots, the package words, the flags and creation time) and the intent
  // record while it is set, then the caller's header and area before the
  // heap. The engine's own words are no references: the heap's start, the
  // bytes in use and the other sizes and counters would read as offsets into
  // the blocks they measure and keep a block nothing refers to (the first
  // block, always). The tree-delete record is finished and cleared before
  // the reclaim runs (dbm.cpp, settle), and its words stay behind once
  // cleared; so do a cleared intent record's (dbm_intent_clear zeroes the
  // kind only), which would keep what the change they named left behind: a
  // value swap's new value, dropped by the finishing when the old one was
  // still linked, is referred to by nothing else.
  scan(offsetof(EngineHeader, eh_schema_slots), offsetof(EngineHeader, eh_version));
  scan(offsetof(EngineHeader, eh_pkg_seq), offsetof(EngineHeader, eh_user_offset));
  if (__atomic_load_n(&h->eh_intent[0], __ATOMIC_ACQUIRE) != 0)
    scan(offsetof(EngineHeader, eh_intent), offsetof(EngineHeader, eh_tree_delete));
  scan(offsetof(EngineHeader, eh_db_flags), offsetof(EngineHeader, eh_pad2));
  scan(sizeof(EngineHeader), start);
  while (!todo.empty()) {
    uint32_t o = blocks[todo.back()];
    todo.pop_back();
    scan(o + 8, o + hp.size(o));
  }
  long freed = 0;
  for (size_t i = 0; i < blocks.size(); i++) {
    if (marked[i])
      continue;
    uint32_t o = blocks[i];
    freed += hp.size(o);
    h->eh_used_bytes -= hp.size(o);
    if (!release_block(hp, o))
      return -1; // not after a walk that verified
  }
  if (freed > 0 && heap_verify(m) < 0)
    return -1;
  return freed;
}

} // namespace tavix::storage
