/*
 * The mapped storage engine: a database file mapped into the low 4 GiB of
 * every process that opens it, with the engine's header at the start of the
 * mapping, a caller-defined user header after it, an allocator inside the file
 * and patricia trees whose nodes the callers lay out inside their records.
 *
 * Address model. At first use the engine reserves one "compat window" of the
 * address space (default 0x10000000..0x58000000, below AddressSanitizer's
 * shadow and below valgrind's load address). $TAVIX_DBM_WINDOW ("base:size",
 * hexadecimal or decimal, both multiples of 1 MiB) moves or shrinks it. The
 * window holds, from the bottom: the process arena (memory that 32-bit fields
 * may point at), the configuration region starting at dbm_compat_address(), in
 * which every database and pool member gets a slot the engine chooses, and the
 * schema region starting at dbm_schema_address(). A slot is reserved whole at
 * open (the file's maximum size, fixed when the file is created), so the base
 * of a mapping never moves and growth made by another process is visible at
 * once (dbm_size() reports it at once too).
 *
 * Based pointers (db_offset_t) are 32-bit. For a field at address A with page
 * word W = dbm_page_word(A): target = W + value; when bit 0 of W is set the
 * target is ppool_fetch(W & ~1, A). A field outside any mapping (W = 0, which
 * includes every address above 4 GiB) holds a plain 32-bit address. Null is
 * 0xFFFFFFFF in configuration databases and 0 in the schema database.
 *
 * Threads: the engine's process state is guarded for open and close; a
 * handle's lock depth and allocator are used by one thread at a time. After
 * fork() a child must open its databases again (the lock belongs to the
 * process that opened the file).
 */
#ifndef TAVIX_PLATFORM_STORAGE_DBM_H
#define TAVIX_PLATFORM_STORAGE_DBM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A database handle: the address at which the database is mapped. */
typedef void *dbm_t;

/* A based pointer (see above). */
typedef uint32_t db_offset_t;
/* Null in configuration databases and trees */
#define DB_OFFSET_NULL 0xFFFFFFFFu
/* Null in the schema database */
#define DB_OFFSET_SCHEMA_NULL 0u

/* ---- Open flags (in) and reports (out) of dbm_open ---------------------- */
/* Create the file when it is missing or empty */
#define DBM_O_CREATE 0x10
/* Read-only, unless DBM_O_WRITE is also set */
#define DBM_O_RDONLY 0x80
/* Writable even with DBM_O_RDONLY */
#define DBM_O_WRITE 0x100
/* A file this open creates gets mode 0600 (less the umask) instead of 0644:
 * for databases that hold secrets. An existing file keeps its mode. */
#define DBM_O_PRIVATE 0x01000000
/* Every block of the file is referred to (as a based offset, at any byte)
 * from the headers, the caller's area before the heap or another block that
 * is: a writable open that walks the heap (the file was not closed cleanly)
 * and is the file's only holder frees the blocks nothing refers to, which a
 * process killed between allocating and linking, or half-way through an
 * unlink, leaves behind. */
#define DBM_O_RECLAIM 0x02000000
/* With DBM_O_RECLAIM: the open frees nothing itself; the caller calls
 * dbm_reclaim once its own checks of the file have passed, so that a file it
 * refuses is left as the open found it. A heap whose walk passes but whose
 * bookkeeping a killed writer left unsound (counters, lists, bits, footers)
 * is not repaired by the open either: the repair is made by dbm_reclaim or
 * before the first allocation or free, whichever comes first (in a trial,
 * in the trial's view only), and dbm_mal_verify checks the walk only until
 * then. */
#define DBM_O_RECLAIM_LATER 0x04000000
/* Every other in-bit (0x04, 0x08, 0x20, 0x4000, ...) is accepted and ignored. */
/* The file was created: the caller fills the user header */
#define DBM_OUT_CREATED 0x1
#define DBM_OUT_RESELECT                                                                           \
  0x2 /* the file was already open in this process: the new                                        \
         handle shares its descriptor (dbm_fd) and lock, so                                        \
         the caller re-selects the edit session kept for it */

/* ---- The engine header at the start of every mapping -------------------- */
/*
 * Callers read and write some words of it through the handle. The engine keeps
 * its own state (magic, version, sizes, free lists) in the eh_engine words and
 * never touches the callers' words. The user header follows at
 * DBM_USER_HEADER_OFFSET.
 */
typedef struct dbm_engine_header {
  uint32_t eh_magic;        /*    0: engine */
  uint32_t eh_alloc_mark;   /*    4: allocation mark: offset at which the
                                    allocator's area begins (the first 4 KiB
                                    boundary after the user header); the bytes
                                    from the end of the user header up to it
                                    belong to the caller and the engine never
                                    touches them. Kept by the engine. */
  uint32_t eh_schema_slots; /*    8: set by the schema's creator */
  uint32_t eh_engine0;      /*   12: engine */
  uint32_t eh_pkg_seq[256]; /*   16: package sequence numbers (callers) */
  uint32_t eh_engine1[64];  /* 1040: engine */
  uint32_t eh_db_flags;     /* 1296: database flags (callers) */
  uint32_t eh_ctime_sec;    /* 1300: change time, seconds (callers) */
  uint32_t eh_ctime_usec;   /* 1304: change time, microseconds (callers) */
  uint32_t eh_engine2[185]; /* 1308: engine */
} dbm_engine_header_t;

/* The database lock's words, and the clean-close mark that says whether the
   file is open for writing, lie in the engine area from this offset to the
   end of the engine header: they change whenever a process locks or opens
   the file for writing, so a comparison of a file's content leaves them out.
   A read-only open changes none of them. */
#define DBM_LOCK_WORDS_OFFSET 1664u
#define DBM_USER_HEADER_OFFSET 2048u

/* ---- Window ------------------------------------------------------------- */

/* Fixed map address of configuration databases: the start of the
 * configuration region (a hint to dbm_open; the engine picks the slot). The
 * path is accepted for the callers' sake and does not change the answer.
 * NULL when the window cannot be reserved (errno set). */
void *dbm_compat_address(const char *path);
/* The address at which the schema database maps, above dbm_compat_address;
 * their difference fits 32 bits. NULL when the window cannot be reserved. */
void *dbm_schema_address(void);
/* Maximum size of a configuration database (and of its slot): what a database
 * created in the configuration region may grow to. addr is accepted and
 * ignored. 0 when the window cannot be reserved. */
size_t dbm_config_db_size(const void *addr);

/* ---- Open, close, header words ------------------------------------------ */

/* Opens (or with DBM_O_CREATE creates) the database file at path.
 * addr: NULL or a hint inside the configuration region: the engine picks a
 *   slot; dbm_schema_address(): the file maps exactly there or the open fails
 *   with EBUSY.
 * user_header: bytes of the user header; an existing file must have been
 *   created with the same size (0 accepts any).
 * initial_size: size of a new file (at least the headers plus 4 KiB).
 * flags: in: DBM_O_*; out: the in-bits with DBM_OUT_* in bits 0 and 1. May be
 *   NULL (writable, no create).
 * Returns the handle, or NULL with errno and dbm_last_error() describing why
 * (ENOENT missing file, EINVAL foreign/truncated/corrupted/wrongly sized file,
 * EBUSY schema address taken, ENOMEM window full or unreservable, ENOSPC). */
dbm_t dbm_open(const char *path, void *addr, size_t user_header, size_t initial_size, int *flags);
/* Unmaps the handle (deferred while pool holds on it remain) and closes its
 * descriptor when no other handle of this process shares it. 0, or -1 with
 * errno EINVAL for an unknown handle. */
int dbm_close(dbm_t db);
/* Writes the mapping back (msync) and fsyncs the file. 0 or -1 with errno.
 * A read-only handle has written nothing: 0 at once, no system call. */
int dbm_sync(dbm_t db);
/* The user header (handle + DBM_USER_HEADER_OFFSET); NULL for NULL. */
void *dbm_header(dbm_t db);
/* Current file size in bytes (0 for an unknown handle). */
size_t dbm_size(dbm_t db);
/* Bytes in allocated heap blocks, their block headers included (0 for an
 * unknown handle): what the file's content occupies, free space left out. */
size_t dbm_used_bytes(dbm_t db);
/* The descriptor of the file (-1 for an unknown or anonymous handle). */
int dbm_fd(dbm_t db);
/* The path given at open, owned by the handle (NULL for unknown handles). */
const char *dbm_filename(dbm_t db);
/* 1 when the handle is mapped read-only, 0 when writable, -1 unknown. */
int dbm_is_readonly(dbm_t db);
/* 1 when this writable handle's open found the file not closed cleanly (its
 * last writer died, or closed it unsynced, or the file predates the clean
 * mark) and so walked its heap: what the caller's own structures may need
 * checked too (dbm_patricia_check). 0 for an open that skipped the walk (a
 * valid clean mark, or this process already held the file for writing
 * through a handle whose open walked it), for read-only handles and for
 * created files; -1 (EINVAL) for an unknown handle. */
int dbm_open_unclean(dbm_t db);
/* A trial on a writable handle whose caller holds its lock: from
 * dbm_trial_begin, every store through the handle stays in this process's
 * memory and never reaches the file, so a process killed meanwhile leaves the
 * file as it was; dbm_trial_end drops those stores and the handle sees the
 * file again, with the handle's own state (what the allocator noted) as it
 * was at the begin. The file does not grow during a trial: a growth an
 * allocation needs extends the trial's view only, with memory of this
 * process past the file's end (dbm_size reports the view's size until the
 * end). Begin returns 0; -1 with errno when no trial began and the handle
 * is as it was (a read-only, anonymous or unlocked handle, a trial already
 * begun, or a mapping that could not be made); or -2 with errno when the
 * private mapping could not be made and the file's own could not be made
 * back either: the handle then maps nothing of the file, must write nothing
 * through it and must be closed. End returns 0, 1 when an allocation failed
 * because the memory for a growth of the view could not be had (what the
 * trial found is then incomplete), or -1 with errno (EINVAL without a trial;
 * a mapping that could not be made back, after which the handle must be
 * closed, as after -2 from begin). */
int dbm_trial_begin(dbm_t db);
int dbm_trial_end(dbm_t db);
/* Text of this thread's last engine failure (never NULL). */
const char *dbm_last_error(void);

/* ---- Lock --------------------------------------------------------------- */
/*
 * Recursive lock between processes: exclusive for a writable handle, shared
 * for a read-only one; taken when the depth goes from 0 to 1 and released when
 * it returns to 0. Every handle of one file in this process shares one depth.
 * Uncontended, neither taking nor releasing it makes a system call (the
 * writers' words lie in the file's engine header, the readers' in a page of
 * shared memory beside it: a read-only open writes nothing to the file; see
 * lock.cpp); a process that dies holding it never leaves it held. A process
 * that may only read the file and cannot have that page locks with flock. Returns 0, or -1 with
 * errno (EPERM when unlocking at depth 0, EINVAL for an unknown handle).
 */
int dbm_lock(dbm_t db);
int dbm_unlock(dbm_t db);
int dbm_lock_depth(dbm_t db);
/* System calls this process has made for the lock (sleeps, wake-ups, flock,
 * liveness checks): a counter for tests and benchmarks. */
unsigned long dbm_lock_syscalls(void);

/* ---- Allocator ---------------------------------------------------------- */
/*
 * Blocks inside the file (or, for db == NULL, inside the process arena),
 * 8-byte aligned, 16 bytes to 2 MiB (smaller requests get 16). The file grows
 * in chunks as needed. NULL with errno: EROFS read-only handle, EINVAL size,
 * ENOMEM slot full, ENOSPC disk full. Each call takes the lock for itself.
 * Damage to the heap that a call meets (a free-list link or a block's size
 * word or footer that fails its check) is never followed: the call reports
 * it (dbm_damage_hook, else stderr; counted in dbm_damage_count), verifies
 * and repairs the heap as a writable open does, without freeing blocks nothing
 * refers to, and goes on. Where no repair makes the heap sound it fails with
 * EILSEQ, as does every later call of this handle, and the file is not marked
 * clean at its close.
 */
void *dbm_malloc(dbm_t db, size_t size);
void *dbm_calloc(dbm_t db, size_t count, size_t size);
/* Frees a block; a pointer that is no live block of db is refused (-1,
 * EINVAL) and nothing changes. NULL is ignored. Damage met: as above (-1,
 * EILSEQ when it cannot be repaired). */
int dbm_free(dbm_t db, void *ptr);
/* The repair and the reclaim a DBM_O_RECLAIM_LATER open left due (the
 * handle is writable; under the lock): repairs the heap if that is due, then,
 * when the open walked the heap and was the file's only holder, as it still
 * is, frees the blocks nothing refers to. The bytes freed, 0 when none was
 * due (or the repair failed: later allocations and frees then fail). */
long dbm_reclaim(dbm_t db);
/* 1 when dbm_reclaim would free now: the reclaim is due and the handle is
 * still the file's only holder (no other live process in the file's lock
 * table, where every writer is; no other handle of the file open in this
 * process); else 0. Under the lock; also during a trial. What the caller
 * keeps in the file for live holders (counts of objects handed out) is then
 * held by nobody. */
int dbm_reclaim_due(dbm_t db);
/* 1 when p is the start of a block of db's heap that is in use and holds at
 * least n bytes (its checked header, in constant time), else 0: for a check
 * of an offset read from the file before anything is written through it. */
int dbm_block_live(dbm_t db, const void *p, size_t n);
/* Calls fn(arg, block, size) for each block of db's heap that is in use, in
 * address order, with its payload's start and size, as a walk of the block
 * headers from the heap's start meets them: a header an earlier state left
 * inside a free block, which dbm_block_live takes, is not met. Linear in the
 * file: for the checks of an open that walked the heap anyway. The caller
 * holds the lock. 0, or -1 with errno (EINVAL an unknown handle, EILSEQ a
 * header the walk cannot pass; fn may have been called for the blocks
 * before it). */
int dbm_blocks_in_use(dbm_t db, void (*fn)(void *arg, const void *block, size_t size), void *arg);
/* Walks every block and free list of db (NULL: the arena) and checks them.
 * 0 when sound, -1 when corrupt (errno EILSEQ; dbm_last_error() names the
 * fault; with report non-zero it is also written to stderr). */
int dbm_mal_verify(dbm_t db, int report);

/* ---- Creation and interruption ----------------------------------------- */
/*
 * A file is formatted with a "creation pending" mark. A caller that lays its
 * own structures into a new file (DBM_OUT_CREATED) clears the mark with
 * dbm_create_done when they are complete; a later open that still finds it
 * set knows the creator died half-way and can lay them again. 1 pending,
 * 0 done, -1 with errno (EINVAL unknown handle, EROFS read-only for _done).
 *
 * A writable open repairs what a process killed inside the allocator leaves
 * behind (counters, free lists, previous-in-use bits, footers, a growth cut
 * short), writing one line to stderr; a read-only open reads such a file as
 * it is. Only a block header that is not one still refuses the file.
 *
 * Clean close. When the last process holding a file for writing closes it,
 * no process died holding it, and the file was synced (dbm_sync) after its
 * last allocator change, the close marks the file clean (a header word and
 * a check word bound to the allocator's header words). The next writable
 * open then checks the header's sizes only instead of walking every block,
 * and clears the mark until its own clean close. Files written before the
 * mark existed have zero there and are walked; a writer that does not know
 * the mark changes the words it is bound to, or leaves a dead slot in the
 * lock table when killed, and the file is walked again.
 */
int dbm_create_pending(dbm_t db);
int dbm_create_done(dbm_t db);
/* An intent record: a caller about to make a change of several writes that
 * only it can finish (linking one object into two structures, say) records
 * what it is doing (kind != 0 and three words), makes the change, and clears
 * the record. A writable open that finds a record left by a process killed
 * in between hands it to the caller (dbm_intent_get), which finishes the
 * change and clears it. One record per file, under the database lock. While
 * set, its words keep the blocks they name from the reclaim (DBM_O_RECLAIM);
 * once cleared they keep nothing, though they stay in the header. 0, or
 * -1 with errno (EINVAL unknown handle, EROFS read-only). dbm_intent_get: the
 * kind (0: none) and its words. */
int dbm_intent_set(dbm_t db, uint32_t kind, uint32_t a, uint32_t b, uint32_t c);
int dbm_intent_clear(dbm_t db);
uint32_t dbm_intent_get(dbm_t db, uint32_t words[3]);
/* Test hook: when set, called with a point's name at each step inside the
 * allocator where a process killed there leaves the file to be repaired, and
 * between the writes of a key-tree delete in a file ("tree.del.*"; an add
 * publishes its node with one write and passes none). Callers that order
 * their own writes for a kill (the object store's list rings, value swaps
 * and deletes) call it at their steps too. */
extern void (*dbm_fault_hook)(const char *point);
/* Test hook: when set, called with a name before each mapping a trial makes
 * ("trial.private": the slot mapped private at the begin; "trial.shared":
 * mapped back over the file, after a failed begin or at the end;
 * "trial.grow": memory past the file's end for a growth). A non-zero result
 * is an errno that mapping fails with; a failed "trial.private" or
 * "trial.shared" leaves the slot inaccessible, as a failed mmap over it may
 * leave it. */
extern int (*dbm_trial_map_hook)(const char *what);

/* ---- Page table and based pointers -------------------------------------- */

/* 1024 entries by address bits 31-22, each NULL or 1024 page words by bits
 * 21-12. A page word is 0, the base of the database mapped there, or (bit 0
 * set) a pool word: the member's base | 1. NULL until the window exists. */
extern uintptr_t **dbm_vmbase_map;

static inline uintptr_t dbm_page_word(const void *addr) {
  uintptr_t a = (uintptr_t)addr;
  uintptr_t *l2;
  if ((a >> 32) != 0 || dbm_vmbase_map == NULL)
    return 0;
  l2 = dbm_vmbase_map[(a >> 22) & 0x3ff];
  return l2 ? l2[(a >> 12) & 0x3ff] : 0;
}

/* Resolves the based pointer stored at field; NULL when it holds null_value. */
void *dbm_based_get(const void *field, db_offset_t null_value);
/* The value to store at field so that it designates target (null_value for
 * NULL). A target that is not reachable from the field (outside 32 bits of
 * the field's base) gives null_value and errno ERANGE. */
db_offset_t dbm_based_value(const void *field, const void *target, db_offset_t null_value);
/* Stores that value at field; 0, or -1 with ERANGE (null stored). */
int dbm_based_set(void *field, const void *target, db_offset_t null_value);

/* ---- Checked reads ------------------------------------------------------ */
/*
 * Readers follow links stored in a file that another process wrote and that
 * may be damaged; the open checks only the headers, so every link is checked
 * where it is followed. dbm_based_checked resolves the based pointer at field
 * like dbm_based_get and checks its target: it lies inside the used part of
 * the mapping that holds it, is aligned to align (a power of two, 1 for
 * none) and has size bytes there. A target that fails gives NULL, as a null
 * pointer does; the damage is counted on the mapping and reported once per
 * open (one line on stderr naming the file and the offset). Fields and
 * targets in process memory (outside every mapping) are resolved unchecked.
 */
void *dbm_based_checked(const void *field, db_offset_t null_value, size_t size, size_t align);
/* 1 when [p, p + size) lies inside the used part of the mapping that holds p
 * and p is aligned to align, or p lies in process memory; 0 (damage reported
 * as above) otherwise. */
int dbm_span_checked(const void *p, size_t size, size_t align);
/* Reports damage a caller's own check found in the record at p (what: a few
 * words naming it): counted and reported like a failed dbm_based_checked. */
void dbm_damage_report(const void *p, const char *what);
/* When set, receives the once-per-open report instead of stderr: the file's
 * path, what was found and its offset in the file. */
extern void (*dbm_damage_hook)(const char *path, const char *what, unsigned long offset);
/* Damage met by checked reads of this handle's mapping since it was opened
 * (0 for an unknown handle). */
unsigned long dbm_damage_count(dbm_t db);
/* Bytes in use in the mapping that holds p, 0 when p lies in process memory:
 * what bounds the number of records a walk through a file can meet. */
size_t dbm_used_size_at(const void *p);
/* The same for the mapping whose base is base (a page word with bit 0
 * cleared), read in place: for checks that run on every record a walk meets.
 * The engine keeps the word at this offset of its header. */
#define DBM_USED_SIZE_OFFSET 1048u
static inline size_t dbm_used_size_of_base(uintptr_t base) {
  return __atomic_load_n((const uint32_t *)(base + DBM_USED_SIZE_OFFSET), __ATOMIC_RELAXED);
}

/* ---- Trees -------------------------------------------------------------- */
/*
 * Patricia trees inside the file (or in process memory: the arena or any
 * memory below 4 GiB outside a mapping). Nodes are the first 12 bytes of the
 * caller's records; the engine never allocates. Keys are compared as unsigned
 * bytes, a key that is a prefix of another sorting first. Links are based
 * pointers; DB_OFFSET_NULL in both links marks a node that is in no tree.
 */
typedef struct dbm_patnode {
  uint16_t pn_length;  /* key bytes of this node; 0: the tree's key length */
  uint16_t pn_bit;     /* bit tested here (0xFFFF: the top node) */
  db_offset_t pn_left; /* links; DB_OFFSET_NULL while in no tree */
  db_offset_t pn_right;
} dbm_patnode_t;

typedef struct dbm_patroot {
  db_offset_t pr_top;    /* top node, DB_OFFSET_NULL when empty */
  uint16_t pr_key_bytes; /* key length (maximum for variable-length keys) */
  uint8_t pr_key_offset; /* where the key (or its pointer) lies after the node */
  uint8_t pr_flags;      /* DBM_PAT_KEY_BY_POINTER */
} dbm_patroot_t;
#define DBM_PAT_KEY_BY_POINTER                                                                     \
  0x1 /* the word at the key offset is a based                                                     \
         pointer to the key */
/* Longest key accepted */
#define DBM_PAT_MAX_KEY 7000u

/* Makes root an empty tree. 0, or -1 (EINVAL) for key_bytes above
 * DBM_PAT_MAX_KEY or key_offset above 255. */
int dbm_patricia_root_init(void *root, int key_by_pointer, unsigned key_bytes, unsigned key_offset);
/* Sets the node's key length (0: the tree's) and marks it as in no tree. */
void dbm_patricia_node_init_length(void *node, unsigned key_length);
/* Adds node; non-zero on success, 0 when its key is already present or the
 * node cannot be linked (read-only mapping, node unreachable from the root). */
int dbm_patricia_add(void *root, void *node);
/* Removes node; non-zero on success, 0 with errno when it cannot: ENOENT the
 * node is in no tree or not in this one, EILSEQ the tree is damaged on the
 * node's path (a link outside the file, or the node reached only as a key:
 * a delete cut short by a build that did not record it), EROFS read-only
 * mapping, EINVAL a null argument or a node unreachable from the root's
 * mapping. A delete in a file is kill-safe: it is recorded in the engine
 * header while it writes, and a process killed in the middle leaves a
 * delete the next writable open (or the next add or delete in that file)
 * finishes before anything else reads the tree. */
int dbm_patricia_delete(void *root, void *node);
/* The node whose key is the key_bytes bytes at key, or NULL. */
void *dbm_patricia_get(void *root, unsigned key_bytes, const void *key);
/* 1 when node is reachable in the tree by its own key, else 0. */
int dbm_patricia_member(void *root, void *node);
/* The node after node in key order (the first for NULL), or NULL. A node that
 * is in no tree gives the first node with a greater key. */
void *dbm_patricia_find_next(void *root, void *node);
/* The first node whose key begins with the first prefix_bits bits of key, or
 * NULL; _next gives the one after node with the same prefix, or NULL. */
void *dbm_patricia_subtree_match(void *root, unsigned prefix_bits, const void *key);
void *dbm_patricia_subtree_next(void *root, void *node, unsigned prefix_bits, const void *key);
/* Checks the whole tree at root, for a file a killed writer may have left
 * unsound: every link lands inside the file on a node that accept (when not
 * NULL; called once per node with arg, non-zero for a node that may be a
 * member, such as a live record of the caller's list) takes; every node is a
 * branch point once (reached by one downward link: the walk ends, and meets
 * no subtree twice) and its key is designated once, by an upward link to a
 * node on its own path; keys come in order, each one's search finds its
 * node, and neighbours in key order first differ at the bit of the branch
 * point between them (a key damaged in a bit its path never tests is no
 * longer the key its path implies). Linear in the tree (a search per key: n log n), with memory for
 * a mark per node. 0 when sound, with the number of keys in *count (may be NULL); -1 with errno
 * EILSEQ and dbm_last_error() naming the fault and the node's offset, ENOMEM out of memory, EINVAL
 * null root. Takes no lock: the caller holds the database lock. */
int dbm_patricia_check(void *root, int (*accept)(void *node, void *arg), void *arg, size_t *count);

#ifdef __cplusplus
}
#endif

#endif
