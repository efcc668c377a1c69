// Internal state of the storage engine shared by its files: the window and its
// slots, the per-process records of mappings and open files, the on-file
// engine header, and the allocator. Mappings are created and destroyed under
// g_mutex; lookups by address go through the owner table without a lock.
#ifndef TAVIX_PLATFORM_STORAGE_INTERNAL_H
#define TAVIX_PLATFORM_STORAGE_INTERNAL_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "dbm.h"
#include "tavix/base/annotated_mutex.h"

namespace tavix::storage {

constexpr uint32_t kMagic = 0x4d425654; // "TVBM" little-endian
constexpr uint32_t kVersion = 1;
constexpr uint32_t kHeaderSize = DBM_USER_HEADER_OFFSET;
constexpr uint32_t kNumBins = 88;
constexpr size_t kMaxAlloc = 2u << 20; // largest block handed out
constexpr size_t kMiB = 1u << 20;
// The page size the engine lays files out in: the heap starts on a page
// boundary and files are created and mapped in whole pages.
constexpr uint32_t kPage = 4096;

// The engine's view of the 2048-byte header. The callers' words keep the
// offsets of dbm_engine_header_t; everything else is the engine's.
struct EngineHeader {
  uint32_t eh_magic;          // 0
  uint32_t eh_alloc_mark;     // 4: start of the heap (== eh_heap_start)
  uint32_t eh_schema_slots;   // 8: callers
  uint32_t eh_version;        // 12
  uint32_t eh_pkg_seq[256];   // 16: callers
  uint32_t eh_user_offset;    // 1040
  uint32_t eh_user_size;      // 1044
  uint32_t eh_file_size;      // 1048: bytes of the file in use
  uint32_t eh_max_size;       // 1052: the file never grows beyond this (slot size)
  uint32_t eh_heap_start;     // 1056: first block
  uint32_t eh_bin_map[3];     // 1060: bins that are not empty
  uint32_t eh_used_bytes;     // 1072: bytes in blocks in use
  uint32_t eh_free_bytes;     // 1076: bytes in free blocks
  uint32_t eh_free_blocks;    // 1080
  uint32_t eh_grows;          // 1084: times the file grew
  uint32_t eh_tree_changes;   // 1088: bumped by every change of a tree in the file
  uint32_t eh_create_pending; // 1092: set when formatted, cleared by dbm_create_done
  uint32_t eh_intent[4];      // 1096: a caller's change under way: kind, three words
  // 1112: a key-tree delete under way (patricia.cpp): kTreeDeleteMark, the
  // offsets of the tree's root, of the node taken out and of the node that
  // takes its place, and eh_tree_changes as the delete left it. Zero in
  // files written before it existed; the mark is written last and cleared
  // first.
  uint32_t eh_tree_delete[5];
  uint32_t eh_pad1[41];       // 1132
  uint32_t eh_db_flags;       // 1296: callers
  uint32_t eh_ctime_sec;      // 1300: callers
  uint32_t eh_ctime_usec;     // 1304: callers
  uint32_t eh_pad2;           // 1308
  uint32_t eh_bins[kNumBins]; // 1312: heads of the free lists (offsets, 0 = empty)
  // 1664: the database lock (lock.cpp): the writer word, the high mark of
  // the slots taken, then one word per process that holds the file for
  // writing. Zero in a file nobody locks. With them, the words that say
  // whether the file is open for writing, which change with them (a
  // comparison of a file's content leaves all of them out):
  uint32_t eh_lock_writer;
  uint32_t eh_lock_hi;
  // 1672: kCleanMark when the last process holding the file for writing
  // closed it with the heap sound and synced; 0 while any process has it
  // open for writing, and in files written before the mark existed.
  uint32_t eh_clean;
  uint32_t eh_clean_check; // 1676: clean_check() of the header at that close
  uint32_t eh_lock_slots[(kHeaderSize - 1680) / 4 - 1];
  uint32_t eh_holder_died; // 2044: a writer's lock slot was found dead
};
static_assert(sizeof(EngineHeader) == kHeaderSize);
static_assert(sizeof(EngineHeader) == sizeof(dbm_engine_header_t));
static_assert(offsetof(EngineHeader, eh_alloc_mark) == 4);
static_assert(offsetof(EngineHeader, eh_schema_slots) == 8);
static_assert(offsetof(EngineHeader, eh_pkg_seq) == 16);
static_assert(offsetof(EngineHeader, eh_user_offset) == 1040);
static_assert(offsetof(EngineHeader, eh_db_flags) == 1296);
static_assert(offsetof(EngineHeader, eh_ctime_usec) == 1304);
static_assert(offsetof(EngineHeader, eh_tree_changes) == 1088);
static_assert(offsetof(EngineHeader, eh_intent) == 1096);
static_assert(offsetof(EngineHeader, eh_tree_delete) == 1112);
static_assert(offsetof(EngineHeader, eh_pad1) == 1132);
static_assert(offsetof(EngineHeader, eh_clean) == 1672);
static_assert(offsetof(EngineHeader, eh_holder_died) == kHeaderSize - 4);
static_assert(offsetof(EngineHeader, eh_file_size) == DBM_USED_SIZE_OFFSET);
static_assert(offsetof(EngineHeader, eh_bins) == 1312);
static_assert(offsetof(EngineHeader, eh_lock_writer) == 1312 + 4 * kNumBins);
static_assert(offsetof(EngineHeader, eh_lock_slots) == 1680);
static_assert(offsetof(EngineHeader, eh_lock_writer) == DBM_LOCK_WORDS_OFFSET);
static_assert(offsetof(dbm_engine_header_t, eh_pkg_seq) == 16);
static_assert(offsetof(dbm_engine_header_t, eh_engine1) == 1040);
static_assert(offsetof(dbm_engine_header_t, eh_db_flags) == 1296);
static_assert(offsetof(dbm_engine_header_t, eh_ctime_sec) == 1300);
static_assert(offsetof(dbm_engine_header_t, eh_ctime_usec) == 1304);
static_assert(sizeof(dbm_patnode_t) == 12);
static_assert(sizeof(dbm_patroot_t) == 8);

struct ReaderArea; // lock.cpp

// One open file of this process, shared by every handle of the same file so
// that they share one lock depth and one place in the file's lock table.
struct File {
  pid_t pid = 0; // the process that opened it (a forked child opens anew)
  dev_t dev = 0;
  ino_t ino = 0;
  int fd = -1;
  bool writable = false;
  int refs = 0;
  int depth = 0; // recursive lock depth
  int mode = 0;  // lock held: 0 none, LOCK_SH or LOCK_EX
  // The lock words (lock.cpp): the file's first page, mapped writable when
  // the descriptor is (only writers and fallback readers store to it).
  EngineHeader *lock_page = nullptr;
  int slot = -1;           // this process's entry in the file's lock table
  bool flock_also = false; // writers also take flock: flock-only readers may exist
  bool flock_held = false;
  bool writer = false;        // some handle of this file is writable
  bool reclaim = false;       // opened with DBM_O_RECLAIM
  bool reclaim_later = false; // and DBM_O_RECLAIM_LATER
  // The allocator changed the file since it was opened clean or last synced
  // (dbm_sync): its close may not mark it clean, since the mark could reach
  // the disk before the blocks it vouches for.
  bool unsynced = true;
  // Writable handles of this file open in this process whose open walked
  // the heap or skipped the walk on a valid clean mark (dbm.cpp, settle).
  int verified_writers = 0;
  // The allocator met damage in the file (heap.cpp): its close marks it
  // clean only when a full check of the heap then passes (dbm.cpp, teardown).
  bool heap_damaged = false;
  // A writable open with DBM_O_RECLAIM_LATER found the heap unsound but
  // walkable and left its repair (heap_repair) to the first allocation or
  // free through any handle of the file, or to dbm_reclaim: the caller checks
  // the file first, and a file it refuses is left as found (a free header
  // an earlier state left spanning blocks in use would have its footer
  // written into the last of them). repair_why: what the walk found.
  bool repair_due = false;
  std::string repair_why;
  // Shared locks: the reader area beside the file (lock.cpp), or, when it
  // cannot be had, the file's own table (readers that may write the file)
  // or flock (readers that may not).
  int reader_path = 0; // 0 not chosen, 1 reader area, 2 file's table, 3 flock
  ReaderArea *area = nullptr;
  int area_fd = -1;
  int area_slot = -1;
  // The lock words read through the first page of a handle's own mapping of
  // the file (its base) instead of a page mapped for them: one mapping, and
  // one unmapping, fewer per open. Null when lock_page is a page of its own.
  uint8_t *lock_alias = nullptr;
  bool lock_alias_ro = false; // that mapping is read-only
  bool area_kept = false;     // the area was kept by this process before (lock.cpp)
};

enum class Kind { Database, Arena, Env };

struct Env;

// One mapping: a slot of the window and what is mapped in it.
struct Mapping {
  Kind kind = Kind::Database;
  uint8_t *base = nullptr;
  size_t slot = 0; // bytes reserved
  bool readonly = false;
  bool pool = false;    // page words carry bit 0
  bool closing = false; // dbm_close came while holds remained
  long holds = 0;
  File *file = nullptr; // Database only
  int anon_depth = 0;   // lock depth of process-memory handles
  std::string path;
  Env *env = nullptr; // member of an environment
  int env_seq = -1;
  bool ephemeral = false;
  // Damage checked reads met in the mapping (the first one is reported).
  std::atomic<unsigned long> damage{0};
  // The allocator met damage that a repair could not make sound: every
  // later allocation and free of this handle fails (heap.cpp).
  bool heap_refused = false;
  // The open found the file not closed cleanly and walked its heap
  // (dbm_open_unclean).
  bool walked = false;
  // Opened with DBM_O_RECLAIM_LATER where the open would have freed the
  // blocks nothing refers to: dbm_reclaim does it.
  bool reclaim_due = false;
  // A trial is running (dbm_trial_begin): the slot is mapped private, and
  // a growth extends that view only (trial_extend); grow_refused notes that
  // an allocation needed one the view could not be given.
  bool trial = false;
  bool grow_refused = false;
  // What the allocator notes in memory, as it was at the trial's begin.
  bool trial_unsynced = false, trial_heap_damaged = false, trial_heap_refused = false,
       trial_repair_due = false;
  EngineHeader *hdr() const { return reinterpret_cast<EngineHeader *>(base); }
};

struct Env {
  Mapping *self = nullptr;
  std::vector<Mapping *> members;
};

// ---- window.cpp ----
extern base::RecursiveMutex g_mutex;
struct WindowLayout {
  uintptr_t base, size; // whole window
  uintptr_t arena, arena_size;
  uintptr_t config, config_size;
  uintptr_t schema, schema_size;
};
// Reserves the window at first use; nullptr (errno, error text) when it cannot.
const WindowLayout *window();
// Takes a free range of size bytes in the configuration region, preferring
// hint; 0 when none.
uintptr_t slot_take(size_t size, uintptr_t hint);
// Takes exactly [addr, addr+size) if free; false otherwise.
bool slot_take_at(uintptr_t addr, size_t size);
// Gives a range back and re-reserves it as inaccessible memory.
void slot_release(uintptr_t addr, size_t size);
// Bumped whenever a slot is mapped or given back: what a thread remembers of
// a mapping (patricia.cpp) is stale once it changes.
extern std::atomic<uint64_t> map_epoch;
// Page words and owners of a mapping's slot.
void pages_install(Mapping *m);
void pages_clear(Mapping *m);
Mapping *owner_of(const void *addr);
// The mapping whose base is h, or nullptr.
Mapping *handle_mapping(const void *h);
Mapping *arena_mapping();

// ---- errors ----
const char *error_text();
void set_error(int err, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- Lock assertions ----
// True while this process holds the mapping's lock (dbm_lock, or the guard of
// an allocator call): the file's lock depth, or the depth of a process-memory
// handle.
inline bool lock_held(const Mapping *m) {
  return m->file != nullptr ? m->file->depth > 0 : m->anon_depth > 0;
}
[[noreturn]] void lock_assert_failed(const char *file, int line, const char *func);

// Checks at the top of a function that its caller holds the mapping's lock. A
// failure is a bug in the engine: builds with TAVIX_LOCK_ASSERTS (the debug
// and sanitizer builds) report it and abort; other builds check nothing.
#if defined(TAVIX_LOCK_ASSERTS)
#define DBM_LOCK_ASSERT(m)                                                                         \
  (lock_held(m) ? (void)0 : lock_assert_failed(__FILE__, __LINE__, __func__))
#else
#define DBM_LOCK_ASSERT(m) ((void)0)
#endif

// ---- heap.cpp ----
// Formats the heap of a fresh mapping whose first file_size bytes exist.
void heap_format(Mapping *m, uint32_t user_size, uint32_t file_size, uint32_t max_size);
// The allocator's entry points: the caller holds the mapping's lock.
void *heap_alloc(Mapping *m, size_t size);
int heap_free(Mapping *m, void *ptr);
// 0 when sound; -1 with the fault in the error text. heap_check_sizes checks
// the header's sizes only (constant time); heap_verify also walks every block
// and free list (linear in the file).
int heap_check_sizes(Mapping *m);
int heap_verify(Mapping *m);
// heap_walkable: every block header and the heap's end are sound, which is
// all a reader needs (what only the allocator relies on is left to the next
// writer). heap_repair (writable, locked): rebuilds everything the block walk
// derives (counters, free lists, previous-in-use bits, footers, neighbouring
// free blocks, a growth cut short) and says what it changed in *report; -1
// when the walk itself fails (a header that is not one).
int heap_walkable(Mapping *m);
int heap_repair(Mapping *m, std::string *report);
// The payload at offset at is that of a block in use with room for n bytes
// (constant time: the block's checked header). heap_block_holding: the
// payload offset of the block in use that holds [at, at + n), 0 when none
// (a walk of the blocks, linear in the file).
bool heap_block_live(Mapping *m, uint32_t at, uint32_t n);
uint32_t heap_block_holding(Mapping *m, uint32_t at, uint32_t n);
// Calls fn for each block in use, in file order, with its payload's offset
// and size, as a walk of the headers from the heap's start meets them (the
// sentinel left out); -1 when the walk meets a header that is not one.
// The heap ends in its 8-byte sentinel (no growth cut short).
bool heap_last_block_is_sentinel(Mapping *m);
int heap_blocks_in_use(Mapping *m, void (*fn)(void *arg, uint32_t at, uint32_t size), void *arg);
// Frees the blocks in use that nothing refers to: no 32-bit word at any byte
// of the headers, of the caller's area before the heap or of a block that is
// itself referred to holds an offset inside them. A process killed between
// allocating a block and linking it, or half-way through a delete, leaves
// such blocks. Conservative: any word that looks like an offset into a block
// keeps it. Run by a writable open that walked the heap (sound) and is the
// file's only holder. The bytes freed, -1 when the heap does not verify.
long heap_reclaim(Mapping *m);
// The check word stored with the clean mark: a hash of the allocator's
// words of the header (sizes, counters, free-list heads), so that a file
// changed by a writer that does not know the mark never passes for clean.
uint32_t clean_check(const EngineHeader *h);
constexpr uint32_t kCleanMark = 0x4e4c4356; // "VCLN"
// Bytes a header plus user header take, rounded to the heap's alignment.
uint32_t heap_start_for(uint32_t user_size);

// ---- lock.cpp ----
// Maps the lock words of a formatted database file (its first page) and
// decides how the file locks, for a writable handle (for_write) or a
// read-only one; false with the error set. st: the file's stat (fetched when
// null). alias: a mapping of the whole file through which the words are
// read and, when it is writable, stored (used when the file has no lock
// words mapped yet and the mapping allows what the file's lock needs).
bool lock_attach(File *f, const char *path, bool for_write, const struct stat *st = nullptr,
                 const Mapping *alias = nullptr);
// The mapping the lock words are read through (File::lock_alias) is going
// away while the file stays open: maps them a page of their own. False when
// that cannot be done (the mapping must then stay).
bool lock_rehome(File *f);
// Under the exclusive lock: the other processes holding a place in the
// file's lock table that still live; places of processes that died are
// cleared and counted in *died.
int lock_other_holders(File *f, int *died);
// This process's place in the file's lock table still holds its pid: no
// other process has taken it for a dead holder's.
bool lock_slot_held(const File *f);
// Gives up the file's place in the lock table and unmaps the lock words (a
// page of their own only: an alias stays with its mapping).
void lock_detach(File *f);
// Takes the lock at depth 0 (mode LOCK_SH or LOCK_EX), or upgrades a shared
// lock to an exclusive one. 0, or -1 with errno.
int lock_take(File *f, int mode);
void lock_release(File *f);
// System calls the lock has made in this process (futex, flock, fcntl).
unsigned long lock_syscalls();

// ---- patricia.cpp ----
// Tree indexes built by the process's threads so far (tests read it).
unsigned long patricia_index_builds();
// "TDEL": a key-tree delete is under way (EngineHeader::eh_tree_delete).
constexpr uint32_t kTreeDeleteMark = 0x4c454454;
// Finishes the key-tree delete a process killed in the middle of it left in
// the mapping at base (writable, under the exclusive lock; its page words
// need not be installed yet), from whatever prefix of its writes it made,
// and clears the record. 0 when none was pending, 1 when one was finished,
// -1 when the record was dropped unused: it names nothing plausible, or a
// tree has changed since (a build that does not know the record wrote the
// file), so the record no longer describes the tree, or it does not match
// the file: held (when given) answers whether [off, off + n) lies in a block
// in use (the root, n and q), and n and q must be nodes of the root's tree
// (reached from its top, or in the place the delete gave them).
int patricia_finish_delete(uintptr_t base,
                           bool (*held)(void *ctx, uint32_t off, uint32_t n) = nullptr,
                           void *ctx = nullptr);
// A key-tree delete record is pending in the mapping at base.
bool patricia_delete_pending(uintptr_t base);

// ---- dbm.cpp ----
int lock_mapping(Mapping *m);
int unlock_mapping(Mapping *m);
Mapping *open_mapping(const char *path, void *addr, size_t user_header, size_t initial_size,
                      int *flags);
int close_mapping(Mapping *m);
void teardown(Mapping *m);
Mapping *anon_mapping(Kind kind, size_t slot, uint32_t user_size, uintptr_t hint);
// Gives a trial's view of the file memory from its end at from up to to
// bytes (private to this process, dropped at the trial's end); false with
// the error set when it cannot.
bool trial_extend(Mapping *m, uint64_t from, uint64_t to);

} // namespace tavix::storage

#endif
