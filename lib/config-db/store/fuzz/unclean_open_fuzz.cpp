// Fuzz target of the writable open after an unclean close: the open that
// finishes what a killed writer left pending (an intent record: an add or
// removal in a list, a move, a rename, a value swap; the engine's key-tree
// delete record), checks the key trees and the heap, and frees what nothing
// refers to. It must finish a damaged file soundly or refuse it untouched.
//
// Base files, made once at start-up in a temporary directory: a sound file
// with five elements (each with a value, the middle one with a comment) in
// each list kind (ordered "interfaces interface", plain "vlans vlan", two
// identifiers "routing route", long identifiers "policy"), and the files a
// writer leaves when killed at each fault point of five changes of the
// middle element of each list (a make of a new key, a move in front of the
// first, a rename, a delete, a value set). The fault hook copies the file at
// each point: the mapping is shared, so the copy holds exactly what a kill
// there leaves, without a process per kill. Copies equal to the one before
// are dropped; what is left holds every pending record kind. One more
// change runs with the heap full (every free block taken first): a rename
// in the two-identifier list, whose finish must allocate.
//
// An input: byte 0 picks the base's change and list (0: the sound file),
// byte 1 the fault point among that change's copies; then up to kMaxEdits
// edits of 8 bytes each:
//   [0] low 3 bits, where: 0 a word of the intent record (kind, three
//       words), 1 a word of the key-tree delete record (mark, root, node,
//       replacement, change count), 2-4 a word of an object the records name
//       or one those objects point to (their neighbours; every object of
//       the file when no record is pending), 5-6 a word of any block in use,
//       7 any word of the file; high 5 bits: high bits of the block index
//       (5-6) or of the word (7, and the page or block of kinds 5 and 7);
//   [1] index of the record word or of the object (modulo their count);
//   [2] word inside the object, the block's two header words first;
//   [3] low 3 bits, how: 0 set, 1 xor, 2 add, 3 the offset of a block
//       (value bits 0-15 pick it) plus 4 * (int8) value bits 16-23, 4 the
//       same among the record's objects, 5 a constant of the formats (record
//       kinds, marks, null, the flag that hides the root), 6 the low 16
//       bits, 7 one byte (bits 8-9 pick it);
//       high 3 bits, the kind of edit: 0-4 a word as [0] says; 5 a whole
//       page from an earlier state of the file ([1] picks the state among
//       the sound file and the change's copies before this one, [2] and the
//       high bits of [0] the page; a lost write); 6 a word of the headers
//       (the engine's words but its lock words, then the store's header;
//       [2]:[1] picks it) changed as the low bits say; 7 a block header,
//       in use or free, with a valid check word ([0]'s high bits and [1]
//       pick the block among all, free ones too; value bits 0-1: how many
//       blocks after it its size spans, 2-3 its in-use and previous-in-use
//       bits, 8-15 bytes (x8) taken off its size);
//   [4..7] the value, little-endian.
// The edited file gets the lock words and clean mark of a writer that died,
// then is opened writable. Oracle: no crash, sanitizer report or hang (the
// fuzzer's -timeout). A refused file must be unchanged but for the engine
// header's lock words and clean mark, and for what the storage engine's own
// open completes of a killed writer's allocator change or key-tree delete
// (compared with what an open of the engine alone makes of the same file).
// A refusal must say why: the store's refusal in the log, or the engine's
// error. An opened file must have
// no record left, a heap that verifies, and every list whole: each walk ends within the number of
// objects the file can hold and meets no object twice, each element met names its list as parent
// and is found by a lookup of its own key, and a keyed list's walk meets as many elements as its
// key tree holds. Then an element is added to each list (the lists checked again), the file closed,
// opened read-only and checked again.
//
// TAVIX_FUZZ_VERBOSE=1 prints what an input did; TAVIX_FUZZ_BASES=1 lists the
// base files (index, change, point, pending records) at start-up.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ddl_store.h"
#include "logging.h"
#include "schema_builder.h"
#include "sysctl_store.h"

namespace {

const char kSchema[] = R"(
package qkernel 7
daemon portiqd
root veltrin-config type=object model=2 flags=config
root veltrin-config-command
root veltrin-command
node veltrin-config/system type=object model=2 flags=config
node veltrin-config/system/host-name type=string flags=config value-size=256 model=1
node veltrin-config/interfaces type=object model=2 flags=config
node veltrin-config/interfaces/interface type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/interfaces/interface/name type=string flags=config,identmatch,identifier,nokeyword value-size=64 model=1
node veltrin-config/interfaces/interface/description type=string flags=config value-size=256 model=1
node veltrin-config/vlans type=object model=2 flags=config
node veltrin-config/vlans/vlan type=object model=4 flags=config,setof,list nidents=1
node veltrin-config/vlans/vlan/id type=uint flags=config,identmatch,identifier,nokeyword value-size=4 model=1
node veltrin-config/vlans/vlan/label type=string flags=config value-size=64 model=1
node veltrin-config/routing type=object model=2 flags=config
node veltrin-config/routing/route type=object model=8 flags=config,setof,list nidents=2
node veltrin-config/routing/route/prefix type=string flags=config,identmatch,identifier,nokeyword value-size=64 model=1
node veltrin-config/routing/route/metric type=uint flags=config,identmatch,identifier value-size=4 model=1
node veltrin-config/routing/route/next-hop type=string flags=config value-size=64 model=1
node veltrin-config/policy type=object model=10 flags=config,setof,list nidents=1
node veltrin-config/policy/name type=string flags=config,identmatch,identifier,nokeyword value-size=300 model=1
node veltrin-config/policy/action type=string flags=config value-size=64 model=1
)";

// The engine header's words the target reads or damages (dbm.h and
// platform/storage/storage_internal.h, EngineHeader).
constexpr size_t kUsedSizeAt = DBM_USED_SIZE_OFFSET; // bytes of the file in use
constexpr size_t kHeapStartAt = 1056;                // the first block
constexpr size_t kIntentAt = 1096;                   // kind, three words
constexpr size_t kIntentWords = 4;
constexpr size_t kTreeDeleteAt = 1112; // mark, root, node, replacement, change count
constexpr size_t kTreeDeleteWords = 5;
constexpr uint32_t kTreeDeleteMark = 0x4c454454; // "TDEL"
// From here to the end of the engine header: the lock words and the clean
// mark, which a comparison of a file's content leaves out.
constexpr size_t kLockWordsAt = DBM_LOCK_WORDS_OFFSET;
constexpr size_t kLockWordsEnd = DBM_USER_HEADER_OFFSET;
// A heap block: its size word (bit 0: in use) and check word, then the
// payload (platform/storage/heap.cpp).
constexpr uint32_t kBlockHeader = 8;
constexpr uint32_t kBlockInUse = 1;
constexpr uint32_t kBlockFlags = 7;
constexpr uint32_t kBlockMin = 24;
// A header's check word: the size word ^ its offset ^ this salt.
constexpr uint32_t kBlockCheckSalt = 0x5a17c0deu;
// A keyed list container's key tree root (its element tree).
constexpr size_t kTreeRootAt = 56;

// The store's intent record kinds (lib/config-db/store/store_internal.h):
// add, remove, value swap, move, rename; with the other words a damaged
// record is most likely to hold.
constexpr uint32_t kConstants[] = {
    0x4f524441,     0x4f524d52, 0x41545452, 0x4f524d56, 0x4f524d4e, kTreeDeleteMark, 0,
    DB_OFFSET_NULL, 1,          8,          0xffff,     0x10000,    DBF_NO_ROOT};

struct ListKind {
  const char *label;
  const char *parent; // nullptr: under the root
  const char *list;
  const char *value;
};
const ListKind kLists[] = {
    {"ordered", "veltrin-config/interfaces", "veltrin-config/interfaces/interface",
     "veltrin-config/interfaces/interface/description"},
    {"plain", "veltrin-config/vlans", "veltrin-config/vlans/vlan",
     "veltrin-config/vlans/vlan/label"},
    {"two-identifier", "veltrin-config/routing", "veltrin-config/routing/route",
     "veltrin-config/routing/route/next-hop"},
    {"long-identifier", nullptr, "veltrin-config/policy", "veltrin-config/policy/action"},
};
constexpr int kListCount = int(sizeof kLists / sizeof kLists[0]);
constexpr int kElements = 5; // keys 0-4 in every list
constexpr int kChanged = 2;  // the element every change changes
constexpr int kNewKey = 7;   // made, or the rename's new name
constexpr int kAddedKey = 9; // added to each list after an accepted open

enum Change { kMake, kMove, kRename, kDelete, kValueSet, kChangeCount };
const char *const kChangeName[kChangeCount] = {"make", "move", "rename", "delete", "value set"};

std::vector<std::string> idents(int list, int k) {
  switch (list) {
  case 0:
    return {"ge-0/0/" + std::to_string(k)};
  case 1:
    return {std::to_string(100 + k)};
  case 2:
    return {"10.0." + std::to_string(k) + ".0/24", std::to_string(k % 3 + 1)};
  default:
    return {std::string(120, 'p') + std::to_string(k)}; // past the short-key limit
  }
}

bool verbose() {
  static const bool v = getenv("TAVIX_FUZZ_VERBOSE") != nullptr;
  return v;
}

[[noreturn]] void fail(const std::string &what) {
  fprintf(stderr, "unclean open fuzz: %s\n", what.c_str());
  abort();
}

tavix::testing::SchemaBuilder *g_schema;
ddl_node_t *node(const char *path) {
  return g_schema->node(path);
}

// ---- Base files -----------------------------------------------------------

constexpr size_t kPage = 4096;

// A block in use: its offset (the header's) and size, header included.
struct Block {
  uint32_t at, size;
};

// A base file: the sound file with some of its pages in other states (a
// change rewrites a few pages), size bytes long.
struct Base {
  std::string label;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> pages; // by offset
  size_t size = 0;
  std::vector<Block> blocks;     // every block in use
  std::vector<uint32_t> focus;   // indexes into blocks: the records' objects first
  std::vector<Block> every = {}; // every block, free ones too
};

// The bytes of a base file with an input's edits: read and written a word
// or a page at a time, never copied whole (the file is 512 KiB).
struct File {
  const std::vector<uint8_t> *sound;
  const Base *base;
  std::map<size_t, uint32_t> edited; // word offset, value
  // Whole pages put back from an earlier state (by offset), under the word
  // edits; and the states before this one (the change's copies before it).
  std::map<size_t, const uint8_t *> stale = {};
  const Base *earlier = nullptr;
  size_t earlier_count = 0;
  // The page at offset at (a multiple of kPage) before the edits; nullptr
  // past the sound file's end (zeros).
  const uint8_t *page(size_t at) const {
    if (auto s = stale.find(at); s != stale.end())
      return s->second;
    return base_page(at);
  }
  const uint8_t *base_page(size_t at) const {
    auto it = std::lower_bound(base->pages.begin(), base->pages.end(), at,
                               [](const auto &p, size_t a) { return p.first < a; });
    if (it != base->pages.end() && it->first == at)
      return it->second.data();
    return at < sound->size() ? sound->data() + at : nullptr;
  }
  uint32_t word(size_t at) const {
    if (auto it = edited.find(at); it != edited.end())
      return it->second;
    uint32_t w = 0;
    const uint8_t *p = at + 4 <= base->size ? page(at / kPage * kPage) : nullptr;
    if (p)
      memcpy(&w, p + at % kPage, 4);
    return w;
  }
  void write(const std::string &path) const {
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    bool ok = fd >= 0 && ftruncate(fd, off_t(base->size)) == 0;
    size_t from_sound = std::min(sound->size(), base->size);
    ok = ok && pwrite(fd, sound->data(), from_sound, 0) == ssize_t(from_sound);
    for (const auto &[at, bytes] : base->pages)
      ok = ok && pwrite(fd, bytes.data(), bytes.size(), at) == ssize_t(bytes.size());
    for (const auto &[at, p] : stale) {
      size_t n = std::min(kPage, base->size - at);
      ok = ok && pwrite(fd, p, n, off_t(at)) == ssize_t(n);
    }
    for (const auto &[at, w] : edited)
      ok = ok && pwrite(fd, &w, 4, off_t(at)) == 4;
    // As a writer killed while holding the file leaves it: no lock words,
    // no clean mark.
    static const uint8_t kZero[kLockWordsEnd - kLockWordsAt] = {};
    ok = ok && pwrite(fd, kZero, sizeof kZero, kLockWordsAt) == ssize_t(sizeof kZero);
    if (fd >= 0)
      close(fd);
    if (!ok)
      fail("cannot write " + path);
  }
  // The words of the file at path that differ from these (the lock words
  // aside), as text; "" when none.
  std::string changes(const std::string &path) const {
    int fd = open(path.c_str(), O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
      fail("cannot read " + path);
    std::string out;
    if (size_t(st.st_size) != base->size)
      out = " size " + std::to_string(base->size) + " -> " + std::to_string(st.st_size);
    std::unique_ptr<uint8_t[]> now(new uint8_t[kPage]);
    for (size_t at = 0; at < base->size && at < size_t(st.st_size) && out.size() < 600;
         at += kPage) {
      size_t n = std::min(kPage, base->size - at);
      if (pread(fd, now.get(), n, off_t(at)) != ssize_t(n))
        fail("short read of " + path);
      const uint8_t *was = page(at);
      auto first_edit = edited.lower_bound(at);
      bool plain = at + n <= kLockWordsAt || at >= kLockWordsEnd;
      if (plain && (first_edit == edited.end() || first_edit->first >= at + n) &&
          (was ? memcmp(now.get(), was, n) == 0
               : std::all_of(now.get(), now.get() + n, [](uint8_t c) { return c == 0; })))
        continue;
      for (size_t w = at; w + 4 <= at + n; w += 4) {
        uint32_t v;
        memcpy(&v, now.get() + (w - at), 4);
        if ((w < kLockWordsAt || w >= kLockWordsEnd) && v != word(w)) {
          char text[64];
          snprintf(text, sizeof text, " %#zx: %#x -> %#x", w, word(w), v);
          out += text;
        }
      }
    }
    close(fd);
    return out;
  }
};

// The blocks in use, by a walk of the heap from its first block to its used
// end; the walk stops at a size that leaves the heap.
std::vector<Block> blocks_of(const File &f, bool free_too = false) {
  std::vector<Block> out;
  uint32_t end = std::min<uint32_t>(f.word(kUsedSizeAt), uint32_t(f.base->size));
  for (uint32_t at = f.word(kHeapStartAt); at % 8 == 0 && at + kBlockHeader <= end;) {
    uint32_t w = f.word(at), size = w & ~kBlockFlags;
    if (size < kBlockHeader || size > end - at)
      break;
    if (free_too || (w & kBlockInUse))
      out.push_back({at, size});
    at += size;
  }
  return out;
}

// The block whose payload holds offset off, or -1.
int block_holding(const std::vector<Block> &blocks, uint32_t off) {
  auto it = std::upper_bound(blocks.begin(), blocks.end(), off,
                             [](uint32_t o, const Block &b) { return o < b.at; });
  if (it == blocks.begin())
    return -1;
  --it;
  return off >= it->at + kBlockHeader && off < it->at + it->size ? int(it - blocks.begin()) : -1;
}

// The objects the pending records name, then every block one of their words
// points into; every block when nothing is pending.
std::vector<uint32_t> focus_of(const File &f, const std::vector<Block> &blocks) {
  std::vector<uint32_t> named;
  auto name = [&](uint32_t off) {
    int b = block_holding(blocks, off & ~7u);
    if (b >= 0 && std::find(named.begin(), named.end(), uint32_t(b)) == named.end())
      named.push_back(uint32_t(b));
  };
  if (f.word(kIntentAt) != 0)
    for (size_t i = 1; i < kIntentWords; i++)
      name(f.word(kIntentAt + 4 * i));
  if (f.word(kTreeDeleteAt) == kTreeDeleteMark)
    for (size_t i = 1; i < 4; i++)
      name(f.word(kTreeDeleteAt + 4 * i));
  if (named.empty()) {
    for (uint32_t i = 0; i < blocks.size(); i++)
      named.push_back(i);
    return named;
  }
  size_t direct = named.size();
  for (size_t i = 0; i < direct; i++) {
    const Block &b = blocks[named[i]];
    for (uint32_t at = b.at + kBlockHeader; at + 4 <= b.at + b.size; at += 4)
      name(f.word(at));
  }
  return named;
}

std::string record_text(const File &f) {
  std::string s;
  char buf[160];
  if (uint32_t kind = f.word(kIntentAt)) {
    char k[5];
    memcpy(k, &kind, 4);
    k[4] = 0;
    snprintf(buf, sizeof buf, " intent %s %#x %#x %#x", k, f.word(kIntentAt + 4),
             f.word(kIntentAt + 8), f.word(kIntentAt + 12));
    s += buf;
  }
  if (f.word(kTreeDeleteAt) == kTreeDeleteMark) {
    snprintf(buf, sizeof buf, " tree-delete root %#x node %#x by %#x", f.word(kTreeDeleteAt + 4),
             f.word(kTreeDeleteAt + 8), f.word(kTreeDeleteAt + 12));
    s += buf;
  }
  return s.empty() ? " no record" : s;
}

std::vector<uint8_t> read_file(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0)
    fail("cannot read " + path);
  std::vector<uint8_t> out(size_t(st.st_size));
  if (pread(fd, out.data(), out.size(), 0) != ssize_t(out.size()))
    fail("short read of " + path);
  close(fd);
  return out;
}

// The copies the fault hook takes of the file while a change runs, read
// from the writer's own shared mapping (what a kill there leaves in the
// file): the pages of its used part that differ from the sound file, with
// the lock words and clean mark of a writer that died. A copy equal to the
// one before is dropped.
struct Recorder {
  void *db = nullptr;
  std::string label;
  const std::vector<uint8_t> *sound = nullptr;
  std::vector<Base> *out = nullptr;
  Base last;
};
Recorder *g_recorder;

void take_copy(const char *point) {
  Recorder &r = *g_recorder;
  const auto *m = static_cast<const uint8_t *>(r.db);
  uint32_t used;
  memcpy(&used, m + kUsedSizeAt, 4);
  Base b{r.label + " at " + point,
         {},
         std::max(r.sound->size(), (used + kPage - 1) / kPage * kPage),
         {},
         {}};
  static uint8_t first[kPage]; // the header page, with the lock words cleared
  memcpy(first, m, kPage);
  memset(first + kLockWordsAt, 0, kLockWordsEnd - kLockWordsAt);
  for (size_t at = 0; at < used; at += kPage) {
    size_t n = std::min<size_t>(kPage, used - at);
    const uint8_t *now = at == 0 ? first : m + at;
    if (at + n > r.sound->size() || memcmp(now, r.sound->data() + at, n) != 0)
      b.pages.emplace_back(uint32_t(at), std::vector<uint8_t>(now, now + n));
  }
  if (b.size == r.last.size && b.pages == r.last.pages)
    return;
  r.last = b;
  r.out->push_back(std::move(b));
}

void *held(void *db, void *parent, const char *path, const std::vector<std::string> &ids,
           bool create) {
  const char *texts[16] = {};
  for (size_t i = 0; i < ids.size(); i++)
    texts[i] = ids[i].c_str();
  uint32_t f = create ? 1 : 0;
  return db_object_make(db, parent, node(path), ids.empty() ? nullptr : texts, nullptr, nullptr, &f,
                        0);
}

void *list_parent(void *db, int list) {
  void *root = db_root_get(db);
  return kLists[list].parent ? dom_get_child(root, node(kLists[list].parent), 0) : root;
}

// The sound file: five elements in each list, each with a value, the
// middle one with a comment; committed, so that deletes leave records.
void fill(void *db) {
  db_initialize(db);
  void *root = db_root_get(db);
  void *sys = held(db, root, "veltrin-config/system", {}, true);
  if (!sys)
    fail("cannot make the system object");
  db_attr_set(db, sys, node("veltrin-config/system/host-name"), "edge-1", nullptr, 0, 0);
  db_clear_ref(db, sys, 1);
  for (int l = 0; l < kListCount; l++) {
    void *parent = kLists[l].parent ? held(db, root, kLists[l].parent, {}, true) : root;
    for (int k = 0; k < kElements; k++) {
      void *e = parent ? held(db, parent, kLists[l].list, idents(l, k), true) : nullptr;
      if (!e)
        fail(std::string("cannot make an element of ") + kLists[l].list);
      std::string v = "v" + std::to_string(k);
      if (db_attr_set(db, e, node(kLists[l].value), v.c_str(), nullptr, 0, 0) != 0)
        fail("cannot set a value");
      if (k == kChanged && db_comment_add(db, nullptr, e, "/* middle */") != 0)
        fail("cannot add a comment");
      db_clear_ref(db, e, 1);
    }
    if (kLists[l].parent)
      db_clear_ref(db, parent, 1);
  }
  struct Commit {
    static void all(void *o, int depth) {
      auto *h = static_cast<ddl_object_t *>(o);
      h->do_flags |= DOF_COMMITTED;
      h->do_flags &= ~(DOF_CHANGED | DOF_MARK_CHANGED);
      const dom_model_t *r = dom_row(o);
      if (depth > 8 || !r->dm_first_element)
        return;
      for (void *c = r->dm_first_element(nullptr, o, nullptr, 0, nullptr, 0); c;
           c = r->dm_next_element(nullptr, o, c, nullptr, 0, nullptr, 0))
        all(c, depth + 1);
    }
  };
  Commit::all(root, 0);
}

// Runs change c on list l of the open file db.
void run_change(void *db, Change c, int l) {
  void *parent = list_parent(db, l);
  void *e = parent ? held(db, parent, kLists[l].list, idents(l, c == kMake ? kNewKey : kChanged),
                          c == kMake)
                   : nullptr;
  if (!e)
    fail(std::string("the change's element is missing: ") + kChangeName[c]);
  db_clear_ref(db, e, 1);
  std::vector<std::string> ids = idents(l, c == kMove ? 0 : kNewKey);
  const char *texts[16] = {};
  for (size_t i = 0; i < ids.size(); i++)
    texts[i] = ids[i].c_str();
  switch (c) {
  case kMake:
    break;
  case kMove:
    db_insert(db, parent, e, node(kLists[l].list), texts, 1, 0);
    break;
  case kRename:
    if (!db_rename(db, parent, e, node(kLists[l].list), texts, 0))
      fail("the rename failed");
    break;
  case kDelete:
    if (db_object_delete(db, e, node(kLists[l].list), 1) != 0)
      fail("the delete failed");
    break;
  default:
    if (db_attr_set(db, e, node(kLists[l].value), "changed", nullptr, 0, 0) != 0)
      fail("the value set failed");
  }
}

// Takes every free block of the heap, the largest first, so that each
// allocation takes a block of its own size whole: the heap is then full
// without the file having grown. The blocks are linked from nothing (the
// reclaim of the next open after an unclean close frees them, last).
void fill_heap(void *db) {
  const auto *m = static_cast<const uint8_t *>(db);
  auto word = [&](uint32_t at) {
    uint32_t w;
    memcpy(&w, m + at, 4);
    return w;
  };
  std::vector<uint32_t> sizes;
  uint32_t end = word(kUsedSizeAt);
  for (uint32_t at = word(kHeapStartAt); at + kBlockHeader < end;) {
    uint32_t size = word(at) & ~kBlockFlags;
    if (size < kBlockMin)
      break;
    if (!(word(at) & kBlockInUse))
      sizes.push_back(size);
    at += size;
  }
  std::sort(sizes.rbegin(), sizes.rend());
  for (uint32_t size : sizes)
    if (!dbm_malloc(db, size - kBlockHeader))
      fail("cannot fill the heap");
  if (word(kUsedSizeAt) != end)
    fail("filling the heap grew the file");
}

struct Bases {
  std::string dir, path;
  std::vector<uint8_t> sound;
  std::vector<std::vector<Base>> by_change; // [0]: the sound file
};

Bases &bases() {
  static Bases b = [] {
    Bases x;
    char tmpl[] = "/tmp/cfgdb-unclean-fuzz-XXXXXX";
    if (!mkdtemp(tmpl))
      abort();
    x.dir = tmpl;
    x.path = x.dir + "/fuzz.db";
    setenv("TAVIX_ROOT", tmpl, 1);
    uint32_t mem = 128u << 20; // a small object-id map
    sysctl_store_set("hw.physmem", SYSCTL_KIND_UINT, &mem, 4, 0);
    g_schema = new tavix::testing::SchemaBuilder(kSchema);
    g_schema->load_in_memory();
    db_set_object_auth_method([](uint32_t, uint32_t, void *, int, const char **) { return 1; });
    std::string sound_path = x.dir + "/sound.db";
    int created = 0;
    void *db = db_open2(sound_path.c_str(), &created, nullptr, DBM_O_CREATE, 0);
    if (!db || !created)
      fail("cannot create the sound file");
    fill(db);
    db_close(db);
    x.sound = read_file(sound_path);
    memset(x.sound.data() + kLockWordsAt, 0, kLockWordsEnd - kLockWordsAt);
    x.by_change.push_back({{"sound file", {}, x.sound.size(), {}, {}}});
    std::string work = x.dir + "/change.db";
    for (int c = 0; c < kChangeCount; c++)
      for (int l = 0; l < kListCount; l++) {
        x.by_change.emplace_back();
        Recorder r{nullptr,
                   std::string(kChangeName[c]) + " in the " + kLists[l].label + " list",
                   &x.sound,
                   &x.by_change.back(),
                   {}};
        File{&x.sound, &x.by_change[0][0], {}}.write(work);
        r.db = db_open2(work.c_str(), nullptr, nullptr, 0, 0);
        if (!r.db)
          fail("cannot open the sound file");
        g_recorder = &r;
        take_copy("its start");
        r.out->clear();
        dbm_fault_hook = take_copy;
        run_change(r.db, Change(c), l);
        take_copy("its end");
        dbm_fault_hook = nullptr;
        g_recorder = nullptr;
        db_close(r.db);
      }
    {
      // The heap full once the rename is recorded: its finish must allocate
      // (the new element's children), and so grow the file, under a pending
      // record. The copies start there.
      x.by_change.emplace_back();
      Recorder r{nullptr,
                 "rename in the two-identifier list, the heap full",
                 &x.sound,
                 &x.by_change.back(),
                 {}};
      File{&x.sound, &x.by_change[0][0], {}}.write(work);
      r.db = db_open2(work.c_str(), nullptr, nullptr, 0, 0);
      if (!r.db)
        fail("cannot open the sound file");
      g_recorder = &r;
      dbm_fault_hook = [](const char *point) {
        static bool filling = false, filled = false;
        if (filling)
          return;
        if (!filled && strcmp(point, "rename.recorded") == 0) {
          filling = filled = true;
          fill_heap(g_recorder->db);
          filling = false;
          g_recorder->out->clear();
          g_recorder->last = Base{};
        }
        if (filled)
          take_copy(point);
      };
      run_change(r.db, kRename, 2);
      take_copy("its end");
      dbm_fault_hook = nullptr;
      g_recorder = nullptr;
      db_close(r.db);
      if (r.out->size() < 2)
        fail("the rename with the heap full left no copy");
    }
    for (auto &list : x.by_change)
      for (Base &base : list) {
        File f{&x.sound, &base, {}};
        base.blocks = blocks_of(f);
        base.every = blocks_of(f, true);
        base.focus = focus_of(f, base.blocks);
      }
    if (getenv("TAVIX_FUZZ_BASES"))
      for (size_t c = 0; c < x.by_change.size(); c++)
        for (size_t p = 0; p < x.by_change[c].size(); p++) {
          const Base &base = x.by_change[c][p];
          fprintf(stderr, "base %zu/%zu: %s:%s (%zu objects in focus, %zu pages)\n", c, p,
                  base.label.c_str(), record_text(File{&x.sound, &base, {}}).c_str(),
                  base.focus.size(), base.pages.size());
        }
    return x;
  }();
  return b;
}

// ---- Edits ---------------------------------------------------------------

constexpr size_t kEditBytes = 8;
constexpr size_t kMaxEdits = 16;

// Applies one edit to f; a text saying what it did (verbose runs).
std::string apply_edit(const uint8_t *e, File *f) {
  const Base &base = *f->base;
  uint32_t value;
  memcpy(&value, e + 4, 4);
  const std::vector<Block> &blocks = base.blocks;
  size_t at = 0;
  int where = e[0] & 7, high = e[0] >> 3;
  auto in_block = [&](const Block &b) {
    uint32_t words = b.size / 4; // the header's two words first
    return b.at + 4 * (e[2] % words);
  };
  char text[128];
  switch (e[3] >> 5) {
  case 5: {
    // A page as an earlier state held it: the sound file, or a copy the
    // change left before this one.
    size_t state = e[1] % (f->earlier_count + 1); // 0: the sound file
    size_t at = kPage * ((size_t(high) << 8 | e[2]) % (base.size / kPage));
    const uint8_t *p = nullptr;
    if (state == 0 && at + kPage <= f->sound->size())
      p = f->sound->data() + at;
    else if (state > 0 && at + kPage <= f->earlier[state - 1].size)
      p = File{f->sound, &f->earlier[state - 1], {}}.base_page(at);
    if (p == nullptr)
      return "";
    f->stale[at] = p;
    snprintf(text, sizeof text, "page %#zx from state %zu", at, state);
    return text;
  }
  case 6:
    // The engine's words before its lock words, then the store's header.
    at = 4 * ((size_t(e[2]) << 8 | e[1]) % ((kLockWordsAt + DB_HEADER_SIZE) / 4));
    if (at >= kLockWordsAt)
      at += kLockWordsEnd - kLockWordsAt;
    where = -1;
    break;
  case 7: {
    // A block header with a valid check word: over this block and up to
    // three after it, less some bytes, in use or free.
    const std::vector<Block> &every = base.every;
    if (every.empty())
      return "";
    size_t i = (size_t(high) << 8 | e[1]) % every.size();
    uint32_t size = 0;
    for (size_t k = i; k < every.size() && k <= i + (value & 3); k++)
      size += every[k].size;
    uint32_t less = 8 * ((value >> 8) & 0xff);
    if (size - kBlockMin >= less)
      size -= less;
    uint32_t o = every[i].at, w = size | ((value >> 2) & 3), was = f->word(o);
    f->edited[o] = w;
    f->edited[o + 4] = w ^ o ^ kBlockCheckSalt;
    snprintf(text, sizeof text, "block header %#x: %#x -> %#x", o, was, w);
    return text;
  }
  default:
    break;
  }
  switch (where) {
  case -1:
    break;
  case 0:
    at = kIntentAt + 4 * (e[1] % kIntentWords);
    break;
  case 1:
    at = kTreeDeleteAt + 4 * (e[1] % kTreeDeleteWords);
    break;
  case 2:
  case 3:
  case 4:
    if (base.focus.empty())
      return "";
    at = in_block(blocks[base.focus[e[1] % base.focus.size()]]);
    break;
  case 5:
  case 6:
    if (blocks.empty())
      return "";
    at = in_block(blocks[(size_t(high) << 8 | e[1]) % blocks.size()]);
    break;
  default:
    at = 4 * ((size_t(high) << 16 | size_t(e[2]) << 8 | e[1]) % (base.size / 4));
  }
  uint32_t old = f->word(at), now = old;
  auto block_at = [&](uint32_t index) -> uint32_t {
    return blocks.empty() ? 0 : blocks[index % blocks.size()].at + kBlockHeader;
  };
  int32_t delta = 4 * int8_t(value >> 16);
  switch (e[3] % 8) {
  case 0:
    now = value;
    break;
  case 1:
    now = old ^ value;
    break;
  case 2:
    now = old + value;
    break;
  case 3:
    now = block_at(value & 0xffff) + uint32_t(delta);
    break;
  case 4:
    now = base.focus.empty()
              ? old
              : block_at(base.focus[(value & 0xffff) % base.focus.size()]) + uint32_t(delta);
    break;
  case 5:
    now = kConstants[value % (sizeof kConstants / sizeof kConstants[0])];
    break;
  case 6:
    now = (old & 0xffff0000u) | (value & 0xffff);
    break;
  default: {
    int shift = 8 * ((value >> 8) & 3);
    now = (old & ~(0xffu << shift)) | ((value & 0xff) << shift);
  }
  }
  f->edited[at] = now;
  snprintf(text, sizeof text, "word %#zx: %#x -> %#x", at, old, now);
  return text;
}

// ---- Checks of an opened file ----------------------------------------------

bool is_list(int model) {
  return model == MODEL_BASCTN || model == MODEL_ORDCTN || model == MODEL_MULCTN ||
         model == MODEL_LNGCTN;
}

std::string where_is(void *db, void *o) {
  char buf[160];
  snprintf(buf, sizeof buf, "object at %#lx (model %d)",
           static_cast<unsigned long>(static_cast<uint8_t *>(o) - static_cast<uint8_t *>(db)),
           static_cast<const ddl_object_t *>(o)->do_model);
  return buf;
}

// The key an element of a keyed list sits under in the list's tree.
std::vector<uint8_t> tree_key(void *ctn, void *elt) {
  auto *root = reinterpret_cast<const dbm_patroot_t *>(static_cast<uint8_t *>(ctn) + kTreeRootAt);
  if (root->pr_flags & DBM_PAT_KEY_BY_POINTER)
    return {};
  auto *n = static_cast<const dbm_patnode_t *>(elt);
  size_t len = n->pn_length ? n->pn_length : root->pr_key_bytes;
  const uint8_t *k =
      static_cast<const uint8_t *>(elt) + sizeof(dbm_patnode_t) + root->pr_key_offset;
  return std::vector<uint8_t>(k, k + len);
}

// Walks the object tree under o: "" when sound, else what is wrong. seen:
// every object met so far; budget: how many more the file can hold.
std::string check_tree(void *db, void *o, std::set<void *> *seen, size_t *budget, int depth) {
  const dom_model_t *r = dom_row(o);
  if (depth > 32 || !r || !r->dm_first_element)
    return "";
  int model = static_cast<const ddl_object_t *>(o)->do_model;
  std::vector<void *> met;
  for (void *c = r->dm_first_element(db, o, nullptr, 0, nullptr, DOV_DELETED); c;
       c = r->dm_next_element(db, o, c, nullptr, 0, nullptr, DOV_DELETED)) {
    if ((*budget)-- == 0)
      return "a walk does not end, under " + where_is(db, o);
    if (!seen->insert(c).second)
      return "a walk meets " + where_is(db, c) + " again, under " + where_is(db, o);
    if (dom_get_parent(c) != o)
      return where_is(db, c) + " met under " + where_is(db, o) + " names another parent";
    met.push_back(c);
  }
  if (is_list(model)) {
    for (void *e : met) {
      void *found = nullptr;
      if (model == MODEL_LNGCTN) {
        int len = 0;
        void *key = dom_row(e)->dm_value(e, nullptr, &len);
        if (!key || len <= 0)
          continue; // a damaged key link: the read reports it
        found = r->dm_first_element(db, o, key, len, nullptr, DOV_DELETED);
        if (found && found != e &&
            !(dom_row(found)->dm_match && dom_row(found)->dm_match(found, key, len) == 0))
          found = nullptr;
        else if (found)
          found = e;
      } else {
        std::vector<uint8_t> key = tree_key(o, e);
        if (key.empty())
          continue;
        found = r->dm_first_element(db, o, key.data(), int(key.size()), nullptr, DOV_DELETED);
      }
      if (found != e)
        return "the lookup of the key of " + where_is(db, e) + " in the list " + where_is(db, o) +
               " finds " + (found ? where_is(db, found) : "nothing");
    }
    if (model != MODEL_LNGCTN) {
      size_t count = 0;
      auto *root = reinterpret_cast<dbm_patroot_t *>(static_cast<uint8_t *>(o) + kTreeRootAt);
      if (dbm_patricia_check(root, nullptr, nullptr, &count) != 0)
        return "the key tree of the list " + where_is(db, o) + " is unsound: " + dbm_last_error();
      if (count != met.size())
        return "the list " + where_is(db, o) + " walks " + std::to_string(met.size()) +
               " elements, its key tree holds " + std::to_string(count);
    }
  }
  for (void *c : met) {
    std::string m = check_tree(db, c, seen, budget, depth + 1);
    if (!m.empty())
      return m;
  }
  return "";
}

std::string check_file(void *db) {
  void *root = db_root_get(db);
  if (!root)
    return "the root is gone";
  std::set<void *> seen{root};
  size_t budget = dbm_used_bytes(db) / sizeof(ddl_object_t) + 1;
  // Every object, whatever the version it is stamped with.
  uint32_t saved = db_set_traverse_version(UINT32_MAX);
  db_lock(db);
  std::string m = check_tree(db, root, &seen, &budget, 0);
  db_unlock(db);
  db_set_traverse_version(saved);
  return m;
}

// After an accepted open: the checks, then a new element in each list.
std::string check_and_edit(void *db) {
  uint32_t words[3];
  if (uint32_t kind = dbm_intent_get(db, words))
    return "an intent record is left pending after the open: " + std::to_string(kind);
  if (dbm_mal_verify(db, 0) != 0)
    return std::string("the heap of the accepted file does not verify: ") + dbm_last_error();
  std::string m = check_file(db);
  if (!m.empty())
    return m;
  for (int l = 0; l < kListCount; l++) {
    void *parent = list_parent(db, l);
    void *e = parent ? held(db, parent, kLists[l].list, idents(l, kAddedKey), true) : nullptr;
    if (e)
      db_clear_ref(db, e, 1);
  }
  if (dbm_mal_verify(db, 0) != 0)
    return std::string("the heap does not verify after the adds: ") + dbm_last_error();
  m = check_file(db);
  return m.empty() ? m : "after an add to each list: " + m;
}

// The words of file b that differ from those of file a (the lock words
// aside), as text; "" when none.
std::string words_differ(const std::string &a, const std::string &b) {
  auto read_all = [](const std::string &path) {
    std::string bytes;
    int fd = open(path.c_str(), O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
      fail("cannot read " + path);
    bytes.resize(size_t(st.st_size));
    if (pread(fd, bytes.data(), bytes.size(), 0) != ssize_t(bytes.size()))
      fail("short read of " + path);
    close(fd);
    return bytes;
  };
  std::string x = read_all(a), y = read_all(b), out;
  if (x.size() != y.size())
    out = " size " + std::to_string(x.size()) + " -> " + std::to_string(y.size());
  for (size_t w = 0; w + 4 <= std::min(x.size(), y.size()) && out.size() < 600; w += 4) {
    if (w >= kLockWordsAt && w < kLockWordsEnd)
      continue;
    uint32_t u, v;
    memcpy(&u, x.data() + w, 4);
    memcpy(&v, y.data() + w, 4);
    if (u != v) {
      char text[64];
      snprintf(text, sizeof text, " %#zx: %#x -> %#x", w, u, v);
      out += text;
    }
  }
  return out;
}

// The refusal the store logged during an open: its "refused" line, or the
// event a refusal raises when no line says more.
std::string g_refusal;

void on_log(void *, const logging_record_t *rec) {
  if (rec->lr_message == nullptr)
    return;
  if (rec->lr_tag == nullptr
          ? strstr(rec->lr_message, "refused") != nullptr
          : g_refusal.empty() && strcmp(rec->lr_tag, "UI_DBASE_INSANE_OPEN") == 0)
    g_refusal = rec->lr_message;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Bases &b = bases();
  logging_set_capture(on_log, nullptr);
  g_refusal.clear();
  const auto &by_change = b.by_change;
  const std::vector<Base> &change = by_change[size > 0 ? data[0] % by_change.size() : 0];
  size_t point = size > 1 ? data[1] % change.size() : 0;
  File file{&b.sound, &change[point], {}};
  file.earlier = change.data();
  file.earlier_count = point;
  std::string edits;
  for (size_t i = 2, n = 0; i + kEditBytes <= size && n < kMaxEdits; i += kEditBytes, n++) {
    std::string done = apply_edit(data + i, &file);
    if (verbose())
      edits += "\n  " + done;
  }
  file.write(b.path);
  if (verbose())
    fprintf(stderr, "base %s:%s; edits:%s\n", file.base->label.c_str(), record_text(file).c_str(),
            edits.empty() ? " none" : edits.c_str());
  void *db = db_open2(b.path.c_str(), nullptr, nullptr, 0, 0);
  if (!db) {
    // Refused: the file as the open found it, but for the lock words.
    std::string why = !g_refusal.empty() ? g_refusal : std::string(dbm_last_error());
    if (verbose())
      fprintf(stderr, "refused: %s\n", why.c_str());
    if (g_refusal.empty() && why == "no error")
      fail("the file was refused without a reason");
    if (!file.changes(b.path).empty()) {
      // The storage engine's own open completes what a killed writer left
      // of its allocator and of a key-tree delete before the store looks at
      // the objects; those writes stay in a file the store then refuses.
      // Anything past what the engine alone makes of the same file is the
      // store's, and a refusal must not have written it.
      std::string engine = b.path + ".engine";
      file.write(engine);
      int flags = 0x0C | DBM_O_PRIVATE | DBM_O_RECLAIM | DBM_O_RECLAIM_LATER;
      if (dbm_t e = dbm_open(engine.c_str(), dbm_compat_address(engine.c_str()), DB_HEADER_SIZE,
                             DB_INITIAL_SIZE, &flags))
        dbm_close(e);
      std::string changed = words_differ(engine, b.path);
      unlink(engine.c_str());
      if (!changed.empty())
        fail("the refused file was changed (" + why + "):" + changed);
    }
    return 0;
  }
  std::string m = check_and_edit(db);
  db_close(db);
  if (!m.empty())
    fail("writable open: " + m);
  db = db_open2(b.path.c_str(), nullptr, nullptr, DBM_O_RDONLY, 0);
  if (!db)
    fail(std::string("the read-only open refuses what the writable one accepted: ") +
         dbm_last_error());
  m = check_file(db);
  db_close(db);
  if (!m.empty())
    fail("read-only open: " + m);
  if (verbose())
    fprintf(stderr, "accepted, checked, added to, and read again\n");
  return 0;
}
