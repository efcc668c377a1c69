// An editor process killed with SIGKILL at random moments, also while it
// creates the file: it creates elements of a plain, an ordered, a
// long-identifier and a multi-identifier list with a value, replaces and
// clears values, and deletes elements, syncs every few dozen edits, and
// journals each edit before and after in shared memory. After every kill the
// next writable open succeeds, a walk of each list and lookups by key agree
// on every key, every edit the journal shows as finished is there with its
// value, and the edit under way left its element and value as they were or
// as the edit makes them (an element being deleted may have lost its value
// first: the values below an element go before it, each its own step with
// its deletion record).
// Rounds: TAVIX_KILL_ROUNDS (default 160); the file is made afresh every
// four rounds, or once with TAVIX_KILL_ONE_FILE set (e.g. 1000 rounds on one
// file). Each file, when its rounds are done, holds no block that nothing
// refers to: a walk of a copy of it frees nothing (the writable open after a
// kill frees what the killed editor left allocated and unlinked). The test
// also reports the file's used bytes against a clean run that makes the same
// content without kills, which differ by the order of the edits alone (a free
// block too small to split is handed out whole). Directed cases stop
// the editor at named steps of each change (fault points that raise SIGKILL),
// and the kill table (below) stops every change of every list kind at each
// fault point it passes.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <random>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "dbm.h"
#include "ppool.h"
#include "store_fixture.h"
#include "store_internal.h"

namespace tavix::varnel_test {
namespace {

// The kill tests' files (each test's root, made under TMPDIR) live in memory
// where the machine has a tmpfs at /dev/shm and TMPDIR names no other place:
// a killed writer leaves its mapped file in the page cache there as on a
// disk, and the copies made for each kill and the pages each child dirties
// are not written out behind the run. Set at load, before any test makes its
// root.
[[maybe_unused]] const bool g_files_in_memory = [] {
  struct stat st;
  if (!getenv("TMPDIR") && stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) &&
      access("/dev/shm", W_OK | X_OK) == 0)
    setenv("TMPDIR", "/dev/shm", 0);
  return true;
}();

// The lists: plain, ordered, long-identifier and multi-identifier.
constexpr int kLists = 4;
constexpr int kKeys = 40;
const char *const kListPath[kLists] = {"veltrin-config/vlans/vlan",
                                       "veltrin-config/interfaces/interface",
                                       "veltrin-config/policy", "veltrin-config/routing/route"};
const char *const kParentPath[kLists] = {"veltrin-config/vlans", "veltrin-config/interfaces",
                                         nullptr, "veltrin-config/routing"};
const char *const kAttrPath[kLists] = {
    "veltrin-config/vlans/vlan/label", "veltrin-config/interfaces/interface/description",
    "veltrin-config/policy/action", "veltrin-config/routing/route/next-hop"};
// A walk of a list longer than this does not end.
constexpr int kWalkBound = 2 * kKeys + 8;

// The identifiers of key k of list i: routes share a prefix four at a time
// and differ by their metric.
struct Idents {
  std::string text[2];
  Idents(int list, int k) {
    if (list == 0)
      text[0] = std::to_string(100 + k);
    else if (list == 1)
      text[0] = "ge-0/0/" + std::to_string(k);
    else if (list == 2)
      text[0] = std::string(120, 'p') + std::to_string(k); // past the short-key limit
    else {
      text[0] = "10.0." + std::to_string(k / 4) + ".0/24";
      text[1] = std::to_string(1 + k % 4);
    }
  }
  std::vector<const char *> vec() const {
    if (text[1].empty())
      return {text[0].c_str()};
    return {text[0].c_str(), text[1].c_str()};
  }
  // As the store takes them (pointing into this object).
  const char *const *texts() {
    t_[0] = text[0].c_str();
    t_[1] = text[1].empty() ? nullptr : text[1].c_str();
    return t_;
  }

private:
  const char *t_[16] = {};
};

// What an edit does to its element.
enum Edit : uint8_t { kCreate, kReplace, kClear, kDelete };

// Shared with the editor: what each key is, as far as finished edits go.
// A value is its number ("v<n>"), 0 for none.
struct Journal {
  std::atomic<uint32_t> edits;   // finished edits
  std::atomic<int32_t> busy;     // list * kKeys + key under edit, or -1
  std::atomic<uint32_t> started; // the editor has its database open
  std::atomic<uint8_t> busy_edit;
  std::atomic<int32_t> busy_was;    // the value before it, -2 no element
  std::atomic<uint16_t> busy_value; // the value the edit under way sets
  std::atomic<uint8_t> present[kLists][kKeys];
  std::atomic<uint16_t> value[kLists][kKeys];
};

std::string value_text(unsigned v) {
  return std::string("v").append(std::to_string(v));
}

class Kill : public StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Deletions are authorised (the editor plays a user who may do anything).
    db_set_object_auth_method([](uint32_t, uint32_t, void *, int, const char **) { return 1; });
  }
  // The parent of list i under the root (nullptr when absent).
  void *parent_of(int i) {
    return kParentPath[i] ? dom_get_child(root(), node(kParentPath[i]), 0) : root();
  }
  // The container of list i (nullptr when absent).
  void *container(int i) {
    void *parent = parent_of(i);
    return parent ? dom_get_child(parent, node(kListPath[i]), 0) : nullptr;
  }
  // The parent of list i with a reference for the caller (made if absent
  // with create), or nullptr: a parent that goes when empty stays while
  // held.
  void *hold_parent(int i, bool create) {
    if (!kParentPath[i])
      return db_make_ref(db_, root(), 1);
    uint32_t f = create ? 1 : 0;
    return db_object_make(db_, root(), node(kParentPath[i]), nullptr, nullptr, nullptr, &f, 0);
  }
  // The element of key k found through the key tree, or nullptr.
  void *lookup(int i, int k) {
    void *parent = parent_of(i);
    if (!parent)
      return nullptr;
    Idents id(i, k);
    uint32_t f = 0;
    void *e = db_object_make(db_, parent, node(kListPath[i]), id.texts(), nullptr, nullptr, &f, 0);
    if (e)
      db_clear_ref(db_, e, 1);
    return e;
  }
  // Key k of list i, made (with its parent and container when absent);
  // with the caller's reference.
  void *make_element(int i, int k) {
    void *parent = hold_parent(i, true);
    void *e = parent ? make(parent, kListPath[i], Idents(i, k).vec()) : nullptr;
    if (parent)
      db_clear_ref(db_, parent, 1);
    return e;
  }
  // One edit of key k of list i: create it with value v (or set v on it),
  // replace its value by v, clear its value, or delete it.
  void edit(int i, int k, Edit what, unsigned v) {
    std::string text = value_text(v);
    if (what == kCreate) {
      void *e = make_element(i, k);
      if (!e)
        _exit(5);
      db_attr_set(db_, e, node(kAttrPath[i]), text.c_str(), nullptr, 0, 0);
      db_clear_ref(db_, e, 1);
    } else if (void *e = lookup(i, k)) {
      if (what == kReplace && db_attr_set(db_, e, node(kAttrPath[i]), text.c_str(), nullptr, 0, 0))
        _exit(7);
      if (what == kClear)
        db_attr_clear(db_, e, node(kAttrPath[i]), 0);
      if (what == kDelete && db_object_delete(db_, e, node(kListPath[i]), 1) != 0)
        _exit(6);
    }
  }
  // The number of element e's value; 0 none, -1 one that is no "v<n>".
  int value_of(int i, void *e) {
    ddl_node_t *n = node(kAttrPath[i]);
    void *a = dom_get_child(e, n, 0);
    if (!a)
      return 0;
    int length = 0;
    auto *v = static_cast<const char *>(dom_row(a)->dm_value(a, n, &length));
    if (!v || length <= 1 || v[0] != 'v')
      return -1;
    std::string t(v, strnlen(v, size_t(length)));
    return value_text(unsigned(atoi(t.c_str() + 1))) == t ? atoi(t.c_str() + 1) : -1;
  }
  void open_editor_db() {
    if (!open_db())
      _exit(2);
    if (!root())
      db_initialize(db_); // a creator killed before the root was made
  }
  // The writable open after a kill, counting the repairs it reports (one
  // line each on stderr, passed on).
  void *open_counting_repairs(const char *name = "/var/run/db/veltrin.db") {
    FILE *log = tmpfile();
    if (!log)
      return open_db(0, name);
    fflush(stderr);
    int saved = dup(2);
    dup2(fileno(log), 2);
    void *db = open_db(0, name);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    rewind(log);
    char line[1024];
    while (fgets(line, sizeof line, log)) {
      fputs(line, stderr);
      if (strstr(line, "interrupted writer left"))
        finished_changes_++;
      else if (strstr(line, "repaired"))
        heap_repairs_++;
      if (strstr(line, "groups' application counts"))
        groups_recounts_++;
    }
    fclose(log);
    return db;
  }
  int heap_repairs_ = 0, finished_changes_ = 0, groups_recounts_ = 0;
  // The bytes of blocks that nothing refers to in the closed file name (what
  // the engine's walk frees, as the writable open after an unclean close
  // does), -1 when they cannot be measured. The file's used bytes are read by
  // a read-only open, which frees nothing; then a copy whose lock words and
  // clean mark are zero, as in a file no writer closed cleanly, is opened
  // for writing with the engine's own reclaim (not the store's open, whose
  // call of it is part of what the test checks).
  long unreferenced_bytes(const char *name) {
    std::string from = root_.path(name), copy = root_.path("/var/run/db/walked.db");
    int flags = DBM_O_RDONLY;
    dbm_t ro = dbm_open(from.c_str(), nullptr, 0, 0, &flags);
    if (!ro)
      return -1;
    long used = long(dbm_used_bytes(ro));
    dbm_close(ro);
    std::error_code ec;
    std::filesystem::copy_file(from, copy, std::filesystem::copy_options::overwrite_existing, ec);
    int fd = ec ? -1 : open(copy.c_str(), O_WRONLY);
    if (fd < 0)
      return -1;
    char zero[DBM_USER_HEADER_OFFSET - DBM_LOCK_WORDS_OFFSET] = {};
    bool cleared = pwrite(fd, zero, sizeof zero, DBM_LOCK_WORDS_OFFSET) == ssize_t(sizeof zero);
    close(fd);
    flags = DBM_O_RECLAIM;
    dbm_t walked = cleared ? dbm_open(copy.c_str(), nullptr, 0, 0, &flags) : nullptr;
    if (!walked)
      return -1;
    long left = dbm_open_unclean(walked) == 1 ? long(dbm_used_bytes(walked)) : -1;
    dbm_close(walked);
    unlink(copy.c_str());
    return left < 0 ? -1 : used - left;
  }
  // After a kill: the checks of the file header comment.
  void check_after_kill(Journal *j) {
    ASSERT_NE(open_counting_repairs(), nullptr) << dbm_last_error();
    if (!root())
      db_initialize(db_);
    ASSERT_NE(root(), nullptr);
    EXPECT_EQ(dbm_mal_verify(db_, 1), 0);
    for (int i = 0; i < kLists; i++) {
      std::set<void *> walked;
      if (void *ctn = container(i)) {
        const dom_model_t *r = dom_row(ctn);
        int steps = 0;
        for (void *e = r->dm_first_element(db_, ctn, nullptr, 0, nullptr, 0); e;
             e = r->dm_next_element(db_, ctn, e, nullptr, 0, nullptr, 0)) {
          ASSERT_LT(++steps, kWalkBound) << "list " << i << ": the walk does not end";
          ASSERT_TRUE(walked.insert(e).second) << "list " << i << ": an element met twice";
        }
      }
      std::set<void *> found;
      for (int k = 0; k < kKeys; k++) {
        void *e = lookup(i, k);
        if (e)
          found.insert(e);
        int v = e ? value_of(i, e) : 0;
        if (i * kKeys + k == j->busy.load()) {
          // The edit under way may or may not have happened: the journal
          // takes what the file says, once it is one of the edit's ends.
          int was = j->busy_was.load();
          int to = j->busy_value.load();
          bool ok = false;
          switch (j->busy_edit.load()) {
          case kCreate: // made (first without its value), or the value set
          case kReplace:
            ok = (e && (v == was || v == to || (was == -2 && v == 0))) || (!e && was == -2);
            break;
          case kClear:
            ok = (e && (v == was || v == 0)) || (!e && was == -2);
            break;
          case kDelete:
            ok = !e || v == was || v == 0;
            break;
          }
          EXPECT_TRUE(ok) << "list " << i << " key " << k << ": edit " << int(j->busy_edit)
                          << " from " << was << " to " << to << " left "
                          << (e ? std::to_string(v) : "no element");
          j->present[i][k] = e != nullptr;
          j->value[i][k] = uint16_t(e ? v : 0);
          continue;
        }
        EXPECT_EQ(e != nullptr, j->present[i][k].load() != 0) << "list " << i << " key " << k;
        if (e) {
          EXPECT_EQ(v, j->value[i][k].load()) << "list " << i << " key " << k;
        }
      }
      EXPECT_EQ(walked, found) << "list " << i << ": the walk and the lookups disagree";
    }
    close_db();
  }
};

TEST_F(Kill, RandomKillsLeaveAConsistentDatabase) {
  auto *j = static_cast<Journal *>(
      mmap(nullptr, sizeof(Journal), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(j, MAP_FAILED);
  const char *env = getenv("TAVIX_KILL_ROUNDS");
  int rounds = env ? atoi(env) : 160;
  const bool one_file = getenv("TAVIX_KILL_ONE_FILE") != nullptr;
  std::string file = root_.path("/var/run/db/veltrin.db");
  std::mt19937 rng(1214);
  int mid_edit = 0, at_creation = 0;
  for (int round = 0; round < rounds && !HasFailure(); round++) {
    SCOPED_TRACE(round);
    // A fresh file every few rounds, so that creation is interrupted too;
    // with TAVIX_KILL_ONE_FILE set every round edits the first file, so what
    // the kills leave behind adds up (the check after the rounds finds it).
    if (round == 0 || (round % 4 == 0 && !one_file)) {
      // The last file's rounds are done: it holds nothing that nothing
      // refers to, however many kills it met.
      if (round > 0 && access(file.c_str(), F_OK) == 0) {
        EXPECT_EQ(unreferenced_bytes("/var/run/db/veltrin.db"), 0)
            << "the kills left space allocated that nothing refers to";
      }
      unlink(file.c_str());
      new (j) Journal{};
      j->busy = -1;
    }
    j->started = 0;
    unsigned seed = rng();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      open_editor_db();
      j->started = 1;
      std::mt19937 r(seed);
      for (unsigned n = 0;; n++) {
        int i = int(r() % kLists), k = int(r() % kKeys);
        // An absent key is made; a present one gets its value set again,
        // replaced or cleared, or is deleted.
        static constexpr Edit kOnPresent[] = {kCreate, kReplace, kReplace,
                                              kClear,  kDelete,  kDelete};
        Edit what = j->present[i][k].load() ? kOnPresent[r() % 6] : kCreate;
        unsigned v = 1 + r() % 999;
        j->busy_was = j->present[i][k].load() ? j->value[i][k].load() : -2;
        j->busy_edit = what;
        j->busy_value = uint16_t(v);
        j->busy = i * kKeys + k;
        edit(i, k, what, v);
        j->present[i][k] = what != kDelete;
        j->value[i][k] = uint16_t(what == kCreate || what == kReplace ? v : 0);
        j->busy = -1;
        j->edits++;
        if (n % 32 == 31)
          db_sync(db_);
      }
    }
    if (round % 4 != 0 || one_file)
      for (int waited = 0; !j->started.load() && waited < 5000; waited++)
        usleep(1000);
    usleep(rng() % 4000);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "editor failed: " << WEXITSTATUS(status);
    at_creation += j->started.load() ? 0 : 1;
    mid_edit += j->busy.load() >= 0 ? 1 : 0;
    struct stat st;
    if (stat(file.c_str(), &st) != 0)
      continue;
    check_after_kill(j);
  }
  // The last file holds nothing that nothing refers to either. Its used
  // size is reported against a clean run that makes the same final content
  // without kills, in key order: they differ by the blocks the order of the
  // edits laid out (a free block left under the 24-byte minimum by a split is
  // handed out whole, so a record may hold 8 or 16 bytes more), which is no
  // fault.
  if (!HasFailure() && access(file.c_str(), F_OK) == 0) {
    EXPECT_EQ(unreferenced_bytes("/var/run/db/veltrin.db"), 0)
        << "the kills left space allocated that nothing refers to";
    ASSERT_NE(open_db(), nullptr);
    size_t used = dbm_used_bytes(db_);
    close_db();
    ASSERT_NE(open_db(0, "/var/run/db/clean.db"), nullptr);
    if (!root())
      db_initialize(db_);
    for (int i = 0; i < kLists; i++)
      for (int k = 0; k < kKeys; k++)
        if (j->present[i][k].load()) {
          edit(i, k, kCreate, j->value[i][k].load() ? j->value[i][k].load() : 1);
          if (!j->value[i][k].load())
            edit(i, k, kClear, 0);
        }
    size_t clean = dbm_used_bytes(db_);
    close_db();
    RecordProperty("used_bytes", std::to_string(used));
    RecordProperty("clean_used_bytes", std::to_string(clean));
    printf("used size after %d rounds%s: %zu bytes; a clean run with the same content: %zu "
           "bytes\n",
           rounds, one_file ? " on one file" : " (file made afresh every 4 rounds)", used, clean);
  }
  RecordProperty("rounds", rounds);
  RecordProperty("killed_mid_edit", mid_edit);
  RecordProperty("killed_at_creation", at_creation);
  RecordProperty("heap_repairs", heap_repairs_);
  RecordProperty("finished_changes", finished_changes_);
  printf("%d rounds: %d killed inside an edit, %d while creating the file; %d allocator "
         "repairs, %d half-made changes finished\n",
         rounds, mid_edit, at_creation, heap_repairs_, finished_changes_);
  munmap(j, sizeof(Journal));
}

const char *g_stop_at = nullptr;
int g_stop_hits = 1; // stopped at the point's n-th step
void stop_at_point(const char *point) {
  if (g_stop_at && strcmp(point, g_stop_at) == 0 && --g_stop_hits == 0)
    raise(SIGKILL);
}

// The ordered list's two structures, the key tree and the order ring, are
// linked one after the other: an editor stopped between them leaves an
// intent record that the next writable open finishes.
TEST_F(Kill, AnOrderedListChangeCutShortIsFinishedByTheNextWriter) {
  ASSERT_NE(open_db(), nullptr);
  for (int k = 0; k < 3; k++)
    edit(1, k, kCreate, 1);
  close_db();
  auto *j = static_cast<Journal *>(
      mmap(nullptr, sizeof(Journal), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(j, MAP_FAILED);
  new (j) Journal{};
  for (int k = 0; k < 3; k++) {
    j->present[1][k] = 1;
    j->value[1][k] = 1;
  }
  // Insert of key 3, then removal of key 1, each stopped after the key tree.
  for (auto [k, create] : {std::pair{3, true}, std::pair{1, false}}) {
    SCOPED_TRACE(k);
    j->busy = -1;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      open_editor_db();
      g_stop_at = "ordered.tree";
      dbm_fault_hook = stop_at_point;
      edit(1, k, create ? kCreate : kDelete, 2);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the editor was not stopped between the two";
    j->present[1][k] = create ? 1 : 0; // finished by the open, before any value
    j->value[1][k] = 0;
    check_after_kill(j);
  }
  munmap(j, sizeof(Journal));
}

// A creator stopped after it made the header's object-id map (before and
// after linking it), before it marked the header done: the next writer lays
// the header again and the file holds one map, not two. The map is the
// file's first block, which the heap's own words (its start, the bytes in
// use) point into: only the header's words may keep it.
TEST_F(Kill, ACreationStoppedAfterItsMapLeavesOneMap) {
  for (const char *point : {"create.alloc", "create.map"}) {
    SCOPED_TRACE(point);
    std::string file = root_.path("/var/run/db/veltrin.db");
    unlink(file.c_str());
    unlink(root_.path("/var/run/db/clean.db").c_str());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      g_stop_at = point;
      dbm_fault_hook = stop_at_point;
      open_editor_db();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the creator was not stopped after its map";
    ASSERT_NE(open_db(), nullptr) << dbm_last_error();
    if (!root())
      db_initialize(db_);
    EXPECT_EQ(dbm_mal_verify(db_, 1), 0);
    size_t used = dbm_used_bytes(db_);
    close_db();
    ASSERT_NE(open_db(0, "/var/run/db/clean.db"), nullptr);
    if (!root())
      db_initialize(db_);
    size_t clean = dbm_used_bytes(db_);
    close_db();
    EXPECT_LE(used, clean + 512) << "the stopped creation's map is still allocated";
  }
}

// Each change of each list kind stopped at each of its steps: a value swap
// between the old value's removal and the new link, a value clear and an
// element delete after their unlink and in the allocator's merge while they
// give storage back, an element delete after its value went, and inserts
// and removals inside the order ring and between the key tree and the ring.
// The next writable open finds the change at one of its ends and the list
// takes further edits.
TEST_F(Kill, EveryChangeStoppedAtEachStepLeavesAConsistentDatabase) {
  struct Case {
    const char *point;
    int hits;
    Edit what;
    bool may_miss; // the allocator's merge is met only beside a free block
  } const cases[] = {
      {"delete.unlinked", 1, kReplace, false}, {"value.cleared", 1, kReplace, false},
      {"free.unlinked", 1, kReplace, true},    {"delete.unlinked", 1, kClear, false},
      {"free.unlinked", 1, kClear, true},      {"delete.step", 1, kDelete, false},
      {"delete.unlinked", 2, kDelete, false},  {"free.unlinked", 2, kDelete, true},
      {"ring.half", 1, kDelete, false},        {"ordered.tree", 1, kDelete, false},
      {"ring.half", 1, kCreate, false},        {"ordered.tree", 1, kCreate, false},
  };
  constexpr int kMade = 4; // keys 0-3 hold value 1; key 4 is the one created
  auto *j = static_cast<Journal *>(
      mmap(nullptr, sizeof(Journal), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(j, MAP_FAILED);
  std::string file = root_.path("/var/run/db/veltrin.db");
  for (int i = 0; i < kLists && !HasFailure(); i++)
    for (const Case &c : cases) {
      char trace[160];
      snprintf(trace, sizeof trace, "%s at %s #%d edit %d", kListPath[i], c.point, c.hits,
               int(c.what));
      SCOPED_TRACE(trace);
      unlink(file.c_str());
      new (j) Journal{};
      j->busy = -1;
      ASSERT_NE(open_db(), nullptr);
      for (int k = 0; k < kMade; k++) {
        edit(i, k, kCreate, 1);
        j->present[i][k] = 1;
        j->value[i][k] = 1;
      }
      close_db();
      int k = c.what == kCreate ? kMade : 1;
      j->busy_was = c.what == kCreate ? -2 : 1;
      j->busy_edit = c.what;
      j->busy_value = 2;
      j->busy = i * kKeys + k;
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        open_editor_db();
        g_stop_at = c.point;
        g_stop_hits = c.hits;
        dbm_fault_hook = stop_at_point;
        edit(i, k, c.what, 2);
        _exit(0); // the point is not on this list kind's path
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      // Ring steps are those of all but the plain list; the step between key
      // tree and ring those of the ordered and multi-identifier lists.
      bool on_path = strcmp(c.point, "ordered.tree") == 0 ? i == 1 || i == 3
                     : strcmp(c.point, "ring.half") == 0  ? i != 0
                                                          : true;
      if (!c.may_miss) {
        ASSERT_EQ(WIFSIGNALED(status), on_path) << "status " << status;
      }
      ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
      ASSERT_NO_FATAL_FAILURE(check_after_kill(j));
      // Further edits: the key is put back as it was.
      j->busy = -1;
      ASSERT_NE(open_db(), nullptr);
      edit(i, kMade, kDelete, 0);
      edit(i, 1, kDelete, 0);
      edit(i, 1, kCreate, 1);
      close_db();
      j->present[i][kMade] = 0;
      j->present[i][1] = 1;
      j->value[i][1] = 1;
      ASSERT_NO_FATAL_FAILURE(check_after_kill(j));
    }
  munmap(j, sizeof(Journal));
}

// The first element of each list made in an empty file, stopped right after
// each link it makes (the list's parent container, the list container, the
// element): what was linked is found by the next lookups, and a later make
// of another key uses it rather than linking a second one beside it (whose
// elements nothing would then reach, and the next writable open would free).
TEST_F(Kill, AMakeStoppedAfterEachLinkLeavesItsObjectsFound) {
  auto *j = static_cast<Journal *>(
      mmap(nullptr, sizeof(Journal), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(j, MAP_FAILED);
  std::string file = root_.path("/var/run/db/veltrin.db");
  for (int i = 0; i < kLists && !HasFailure(); i++)
    for (int hits = 1; hits <= 3; hits++) {
      SCOPED_TRACE(std::string(kListPath[i]) + " link #" + std::to_string(hits));
      unlink(file.c_str());
      ASSERT_NE(open_db(), nullptr);
      if (!root())
        db_initialize(db_);
      close_db();
      new (j) Journal{};
      j->busy_was = -2;
      j->busy_edit = kCreate;
      j->busy_value = 1;
      j->busy = i * kKeys;
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        open_editor_db();
        g_stop_at = "child.linked";
        g_stop_hits = hits;
        dbm_fault_hook = stop_at_point;
        edit(i, 0, kCreate, 1);
        _exit(0); // fewer links than hits: the list sits under the root
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
      ASSERT_NO_FATAL_FAILURE(check_after_kill(j));
      j->busy = -1;
      ASSERT_NE(open_db(), nullptr);
      edit(i, 1, kCreate, 2);
      close_db();
      j->present[i][1] = 1;
      j->value[i][1] = 2;
      ASSERT_NO_FATAL_FAILURE(check_after_kill(j));
    }
  munmap(j, sizeof(Journal));
}

// ---- The kill table ----------------------------------------------------
//
// Every change a writer makes to a list, in each list kind, on its first,
// middle and last element and on a list of one (the list emptying, or made
// from nothing), killed at each fault point it passes: the change runs once
// in a child that records the points it meets, then once per point from the
// same starting file in a child killed at that point (and once more left to
// finish, killed after its last). Any point added to the store or the
// storage engine is thus covered without naming it here. The writable open
// after each kill may itself pass points (it finishes or undoes what the
// kill left): for the middle element (and a delete that empties its list)
// it is killed at each of those in turn and the file opened again. After each kill a checker (a
// child with a deadline: a walk or a lookup that never ends is a failure, not a hang) opens the
// file writable, then read-only, and finds:
//   - every walk ends and meets each element once, and meets exactly the
//     elements lookups by key find;
//   - the list as before the change or as after it, whole (elements, their
//     order, values, comments and activation), or as one of the change's own
//     whole steps (a deleted element's value goes first);
//   - the deletion records of the state it is in (those of what it
//     removed: a record beside an object that is there is not seen);
//   - every object's stored count is its link's, 1, as a clean session
//     leaves it (the killed writer's holds are given back by the open);
//   - the list takes further edits: each element deleted in turn is gone and
//     leaves the others found, the emptied list's container goes (and the
//     parent above it), every block those deletes unlinked is given back (a
//     walk of the closed file frees nothing; asked of the make, copy, delete
//     and move rows), and new elements are found by walks and lookups;
//   - for the delete of an element with apply-groups entries (a group named
//     by two elements, one by the root too): every group's count and applied
//     word are what the live entries give, again once the delete is
//     repeated to its end, and a first set inside each group still applied
//     marks the configuration that inherits it.
// The lists' parents (other than the root) go when they empty, so an
// emptying delete removes the container and the parent above it, each in a
// whole delete of its own after the element's. TAVIX_KILL_STRIDE=n kills at
// every n-th point only (store_fixture.h).

// What the table changes.
enum Change : uint8_t {
  kMake,          // db_object_make of an absent key (no value)
  kFirstSet,      // db_attr_set on an element without a value
  kSwap,          // db_attr_set replacing the value
  kValueClear,    // db_attr_clear
  kRemove,        // db_object_delete of an element with a value
  kMove,          // db_insert in front of or behind another element
  kRename,        // db_rename to a free key
  kCommentAdd,    // db_comment_add
  kCommentDelete, // db_comment_delete
  kCopy,          // db_copy to a free key
  kDeactivate,    // db_set_active 0
  kActivate,      // db_set_active 1 on an inactive element
  kApplyClear,    // db_attr_clear of an element's apply-groups value
  kApplyRename,   // db_rename of an element's apply-groups entry to another group
  kApplyDelete,   // db_object_delete of an element with two apply-groups entries
  kChanges
};
const char *const kChangeName[kChanges] = {"make",
                                           "first set",
                                           "swap",
                                           "clear",
                                           "delete",
                                           "move",
                                           "rename",
                                           "comment add",
                                           "comment delete",
                                           "copy",
                                           "deactivate",
                                           "activate",
                                           "apply-groups clear",
                                           "apply-groups rename",
                                           "apply-groups delete"};
enum Position : uint8_t { kFirst, kMiddle, kLast, kOnly, kPositions };
const char *const kPositionName[kPositions] = {"first", "middle", "last", "only"};
const char *const kListName[kLists] = {"plain", "ordered", "long-identifier", "multi-identifier"};

// The starting lists: five keys made in this order, which is the walk order
// of the lists that keep a ring (all but the plain one, walked in key
// order); a list of one holds key 5. Made, renamed and copied elements take
// free keys.
constexpr int kMadeOrder[] = {5, 2, 8, 3, 6};
constexpr int kKeyOrder[] = {2, 3, 5, 6, 8};
constexpr int kStartKeys = 5;
constexpr int kMakeKey[kPositions] = {1, 4, 9, 5}; // before, between, after the others
constexpr int kNewName = 7;
constexpr int kTableKeys = 10; // keys looked up: 0-9

// One element as the checks see it.
struct Elem {
  int key;
  int value; // 0 none, -1 not a "v<n>"
  std::string comment;
  bool inactive;
  std::string applied; // the group its apply-groups value names
  bool operator==(const Elem &o) const = default;
};
// A list as the checks see it: its elements in walk order, and the texts of
// the deletion records under the list, its elements, its parent and the root.
struct ListState {
  std::vector<Elem> elems;
  std::set<std::string> records;
  std::string groups; // the groups' counts and the element's summary flag
};

std::string describe(const std::vector<Elem> &elems) {
  std::string s = "[";
  for (const Elem &e : elems) {
    if (s.size() > 1)
      s += ' ';
    s += std::to_string(e.key) + "=" + (e.value ? joined("v", std::to_string(e.value)) : "-");
    if (!e.comment.empty())
      s += "/" + e.comment;
    if (e.inactive)
      s += "/inactive";
    if (!e.applied.empty())
      s += "/apply-groups " + e.applied;
  }
  return s + "]";
}

// Shared between the test and its children.
constexpr int kMaxPoints = 512;
struct TableShared {
  int stop_at; // kill at this hit (1-based); 0 records the points
  int hits;
  int points;
  char point[kMaxPoints][40];
  int finished, repairs; // reported by the checkers' writable opens
  int recounted;         // the checker's open took the groups' counts again
  char message[4096];    // the checker's finding, empty when sound
};
TableShared *g_table = nullptr;

void table_hook(const char *point) {
  TableShared *t = g_table;
  int n = t->hits++;
  if (t->stop_at == 0) {
    if (n < kMaxPoints)
      snprintf(t->point[n], sizeof t->point[n], "%s", point);
    t->points = n + 1;
  } else if (n + 1 == t->stop_at) {
    raise(SIGKILL);
  }
}

int collect_record(void *, ddop_entry_t *, const char *text, int length, void *user) {
  auto *r = static_cast<std::pair<std::string, std::set<std::string> *> *>(user);
  std::string s(text, size_t(length));
  for (char &c : s)
    if (c == '\0')
      c = '|';
  r->second->insert(r->first + s);
  return 0;
}

class KillTable : public Kill {
protected:
  // The store schema with the lists' parents going when they empty, groups
  // (a list keyed by name, each with a location) and an apply-groups value
  // on each list's elements, with the apply-groups delete action; on the
  // elements of list kApplyList a list of apply-groups entries instead,
  // which carries the apply-groups assign and delete actions where
  // entry_actions_ says so.
  bool entry_actions_ = false;
  void SetUp() override {
    Kill::SetUp();
    std::string text = kStoreSchema;
    for (const char *parent : kParentPath) {
      if (!parent)
        continue;
      std::string line = std::string("node ") + parent + " type=object model=2 flags=config\n";
      size_t at = text.find(line);
      ASSERT_NE(at, std::string::npos) << line;
      text.replace(at, line.size(), line.substr(0, line.size() - 1) + ",remove-empty\n");
    }
    const std::string groups = "node veltrin-config/groups type=object model=2 flags=config\n";
    size_t at = text.find(groups);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, groups.size(),
                 "node veltrin-config/groups type=object model=4 flags=config,setof,list "
                 "nidents=1\n"
                 "node veltrin-config/groups/name type=string "
                 "flags=config,identmatch,identifier,nokeyword value-size=64 model=1\n"
                 "node veltrin-config/groups/location type=string flags=config value-size=64 "
                 "model=1\n"
                 "node veltrin-config/groups/system type=object model=2 flags=config\n"
                 "node veltrin-config/groups/system/host-name type=string flags=config "
                 "value-size=256 model=1\n");
    if (entry_actions_) {
      // The root's own apply-groups entries, with the same actions.
      const std::string system = "node veltrin-config/system type=object model=2 flags=config\n";
      at = text.find(system);
      ASSERT_NE(at, std::string::npos);
      text.insert(at, "node veltrin-config/apply-groups type=object model=6 "
                      "flags=config,setof,list nidents=1 "
                      "action=assign:__so_lookup__:ddl_assign_apply:-1 "
                      "action=delete:__so_lookup__:ddl_delete_apply:-1\n"
                      "node veltrin-config/apply-groups/name type=string "
                      "flags=config,identmatch,identifier,nokeyword value-size=64 model=1\n");
    }
    for (int i = 0; i < kLists; i++) {
      std::string list = kAttrPath[i];
      list = list.substr(0, list.rfind('/'));
      at = text.find(std::string("node ") + kAttrPath[i] + " ");
      ASSERT_NE(at, std::string::npos) << kAttrPath[i];
      at = text.find('\n', at) + 1;
      if (i == kApplyList)
        text.insert(at, "node " + list +
                            "/apply-groups type=object model=6 flags=config,setof,list nidents=1" +
                            (entry_actions_ ? " action=assign:__so_lookup__:ddl_assign_apply:-1 "
                                              "action=delete:__so_lookup__:ddl_delete_apply:-1\n"
                                            : "\n") +
                            "node " + list +
                            "/apply-groups/name type=string "
                            "flags=config,identmatch,identifier,nokeyword value-size=64 model=1\n");
      else
        text.insert(at, "node " + list +
                            "/apply-groups type=string flags=config value-size=64 model=1 "
                            "action=delete:__so_lookup__:ddl_delete_apply:-1\n");
    }
    schema_->unload();
    delete schema_;
    schema_ = new tavix::testing::SchemaBuilder(text.c_str());
    schema_->load_in_memory();
    holds_at_start_ = ppool_holds(nullptr);
  }

  struct Case {
    Change what;
    int list;
    Position pos;
    int key;        // the element changed (made)
    int ref = -1;   // move: the element it goes next to
    int before = 0; // move: in front of ref
  };

  std::string file(const char *name) { return root_.path(std::string("/var/run/db/") + name); }
  void copy(const char *from, const char *to) {
    std::filesystem::copy_file(file(from), file(to),
                               std::filesystem::copy_options::overwrite_existing);
  }

  // The starting file of a case: the list's elements, each with value 1
  // but for a first set's element, a comment on the one whose comment goes,
  // the one activated inactive; all committed.
  void make_start(const Case &c) {
    unlink(file("start.db").c_str());
    ASSERT_NE(open_db(0, "/var/run/db/start.db"), nullptr);
    if (!(c.what == kMake && c.pos == kOnly))
      for (int k : kMadeOrder) {
        if (c.pos == kOnly && k != c.key)
          continue;
        void *e = make_element(c.list, k);
        ASSERT_NE(e, nullptr);
        if (!(c.what == kFirstSet && k == c.key)) {
          ASSERT_EQ(db_attr_set(db_, e, node(kAttrPath[c.list]), "v1", nullptr, 0, 0), 0);
        }
        if (c.what == kCommentDelete && k == c.key) {
          ASSERT_EQ(db_comment_add(db_, nullptr, e, "/* c1 */"), 0);
        }
        if (c.what == kActivate && k == c.key) {
          ASSERT_EQ(db_set_active(db_, e, 0), 0);
        }
        if (c.what == kApplyClear && k == c.key) {
          ASSERT_EQ(db_attr_set(db_, e, apply_node(c.list), kGroups[0], nullptr, 0, 0), 0);
        }
        if (c.what == kApplyRename && (k == c.key || k == kAlsoApplies)) {
          // Another element names the first group too; both counted, as the
          // assign action leaves them (the rename lowers the count in place).
          void *a = make(e, apply_path(c.list).c_str(), {kGroups[0]});
          ASSERT_NE(a, nullptr);
          db_clear_ref(db_, a, 1);
          uint16_t n = tavix::varnel::groups_apply_count(db_, kGroups[0]);
          ASSERT_EQ(tavix::varnel::db_groups_apply_set(db_, kGroups[0], uint16_t(n + 1)), 0);
        }
        if (c.what == kApplyDelete && (k == c.key || k == kAlsoApplies)) {
          // The element deleted applies every group, another element the
          // first; each element flagged as the assign action leaves it.
          for (const char *g : kDeleteGroups) {
            void *a = make(e, apply_path(c.list).c_str(), {g});
            ASSERT_NE(a, nullptr);
            db_clear_ref(db_, a, 1);
            if (k != c.key)
              break;
          }
          ddl_object_flags_set(e, DOF_HASAPPLY);
        }
        db_clear_ref(db_, e, 1);
      }
    std::span<const char *const> groups = kGroups;
    if (c.what == kApplyDelete)
      groups = kDeleteGroups;
    if (c.what == kApplyClear || c.what == kApplyRename || c.what == kApplyDelete)
      for (const char *name : groups) {
        void *g = make(root(), "veltrin-config/groups", {name});
        ASSERT_NE(g, nullptr);
        ASSERT_EQ(db_attr_set(db_, g, node("veltrin-config/groups/location"), "lab", nullptr, 0, 0),
                  0);
        if (c.what == kApplyDelete) { // content a first set adds to (group_first_set)
          void *system = make(g, "veltrin-config/groups/system", {}, 0x3);
          ASSERT_NE(system, nullptr);
          db_clear_ref(db_, system, 1);
        }
        db_clear_ref(db_, g, 1);
      }
    if (c.what == kApplyDelete) {
      // The root applies the second group (its record applied, as the
      // root's assign action leaves it), and has the host name that group
      // content would give it; each group counts its entries.
      void *a = make(root(), "veltrin-config/apply-groups", {kDeleteGroups[1]});
      ASSERT_NE(a, nullptr);
      db_clear_ref(db_, a, 1);
      void *system = make(root(), "veltrin-config/system");
      ASSERT_NE(system, nullptr);
      ASSERT_EQ(
          db_attr_set(db_, system, node("veltrin-config/system/host-name"), "own", nullptr, 0, 0),
          0);
      db_clear_ref(db_, system, 1);
      for (const auto &[name, count, applied] : live_groups(c.list))
        ASSERT_EQ(tavix::varnel::db_groups_apply_set(db_, name.c_str(), uint16_t(count)), 0);
      db_groups_apply_get(db_, kDeleteGroups[1])->ga_applied = 1;
    }
    commit_all(root());
    close_db();
  }

  // The groups an apply-groups entry names (the first, renamed to the
  // second). The elements of the list kApplyList hold a list of apply-groups
  // entries (which a rename reaches), those of the others a value.
  static constexpr const char *kGroups[2] = {"g1", "g2"};
  static constexpr int kApplyList = 1;
  // The groups the element the apply-groups delete row deletes applies: the
  // first also by another element (kAlsoApplies, which the rename row's
  // first group names too), the second also by the root, the third by it
  // alone.
  static constexpr const char *kDeleteGroups[3] = {"g1", "g2", "g3"};
  static constexpr int kAlsoApplies = 5;
  // The names of the entries of an apply-groups list ctn (nullptr: none).
  std::vector<std::string> entry_names(void *ctn, ddl_node_t *name) {
    std::vector<std::string> out;
    if (!ctn)
      return out;
    const dom_model_t *r = dom_row(ctn);
    int steps = 0;
    for (void *x = r->dm_first_element(db_, ctn, nullptr, 0, nullptr, 0); x && ++steps < 8;
         x = r->dm_next_element(db_, ctn, x, nullptr, 0, nullptr, 0)) {
      void *v = dom_get_child(x, name, 0);
      int length = 0;
      auto *t = v ? static_cast<const char *>(dom_row(v)->dm_value(v, name, &length)) : nullptr;
      out.push_back(t ? std::string(t, strnlen(t, size_t(length))) : std::string("?"));
    }
    return out;
  }
  // Each group as the live entries give it: the entries naming it (the
  // list's elements' and the root's), and whether the root applies it.
  struct GroupTruth {
    std::string name;
    int count;
    bool applied;
  };
  std::vector<GroupTruth> live_groups(int i) {
    std::vector<std::string> list_names, root_names;
    if (void *ctn = container(i)) {
      const dom_model_t *r = dom_row(ctn);
      int steps = 0;
      for (void *e = r->dm_first_element(db_, ctn, nullptr, 0, nullptr, 0);
           e && ++steps < kWalkBound; e = r->dm_next_element(db_, ctn, e, nullptr, 0, nullptr, 0)) {
        std::vector<std::string> n = entry_names(dom_get_child(e, apply_node(i), 0),
                                                 node((apply_path(i) + "/name").c_str()));
        list_names.insert(list_names.end(), n.begin(), n.end());
      }
    }
    root_names = entry_names(dom_get_child(root(), node("veltrin-config/apply-groups"), 0),
                             node("veltrin-config/apply-groups/name"));
    std::vector<GroupTruth> out;
    for (const char *g : kDeleteGroups) {
      int by_root = int(std::count(root_names.begin(), root_names.end(), g));
      out.push_back(
          {g, int(std::count(list_names.begin(), list_names.end(), g)) + by_root, by_root > 0});
    }
    return out;
  }
  // "" when every group's record holds what its live entries give (a group
  // no entry names has none), else each group's record and its truth.
  std::string groups_untrue(int i) {
    std::string out;
    bool wrong = false;
    for (const GroupTruth &t : live_groups(i)) {
      db_groups_apply_t *r = db_groups_apply_get(db_, t.name.c_str());
      int count = r ? r->ga_count : 0;
      bool applied = r && r->ga_applied;
      wrong = wrong || count != t.count || applied != t.applied;
      out += " " + t.name + " " + std::to_string(count) + (applied ? " applied" : "") + " (live " +
             std::to_string(t.count) + (t.applied ? " applied" : "") + ")";
    }
    return wrong ? "the groups' records:" + out : "";
  }
  // A first value set inside group name's content: "" when it marks the
  // configuration's own host name changed, as the content would change it.
  std::string group_first_set(const char *name) {
    void *own = dom_get_child(dom_get_child(root(), node("veltrin-config/system"), 0),
                              node("veltrin-config/system/host-name"), 0);
    void *g = make(root(), "veltrin-config/groups", {name}, 0);
    void *system = g ? dom_get_child(g, node("veltrin-config/groups/system"), 0) : nullptr;
    if (g)
      db_clear_ref(db_, g, 1);
    if (!own || !system)
      return std::string("group ") + name + ": its content or the host name is missing";
    ddl_object_flags_clear(own, DOF_CHANGED | DOF_MARK_CHANGED);
    if (db_attr_set(db_, system, node("veltrin-config/groups/system/host-name"), name, nullptr,
                    DTF_GROUPS, 0) != 0)
      return std::string("group ") + name + ": the first set failed";
    if (!(ddl_object_flags(own) & DOF_MARK_CHANGED))
      return std::string("a first set in group ") + name +
             ", still applied, left the host name it gives unmarked";
    return "";
  }
  std::string apply_path(int i) {
    std::string list = kAttrPath[i];
    return list.substr(0, list.rfind('/')) + "/apply-groups";
  }
  ddl_node_t *apply_node(int i) { return node(apply_path(i).c_str()); }
  // The location of the group of that name, or nullptr.
  void *group_content(const char *name) {
    void *g = make(root(), "veltrin-config/groups", {name}, 0);
    if (!g)
      return nullptr;
    db_clear_ref(db_, g, 1);
    return dom_get_child(g, node("veltrin-config/groups/location"), 0);
  }
  // What element e of list i applies: its value, or its entries' names.
  std::string applied(int i, void *e) {
    void *a = dom_get_child(e, apply_node(i), 0);
    if (!a)
      return "";
    std::string out;
    auto text = [&](void *v, ddl_node_t *n) {
      int length = 0;
      auto *t = static_cast<const char *>(dom_row(v)->dm_value(v, n, &length));
      return t ? std::string(t, strnlen(t, size_t(length))) : std::string("?");
    };
    if (i != kApplyList)
      return text(a, apply_node(i));
    ddl_node_t *name = node((apply_path(i) + "/name").c_str());
    const dom_model_t *r = dom_row(a);
    int steps = 0;
    for (void *x = r->dm_first_element(db_, a, nullptr, 0, nullptr, 0); x && ++steps < 8;
         x = r->dm_next_element(db_, a, x, nullptr, 0, nullptr, 0)) {
      void *v = dom_get_child(x, name, 0);
      out += (out.empty() ? "" : ",") + (v ? text(v, name) : std::string("?"));
    }
    return out;
  }

  // The change, made by the child that is killed.
  int run_change(const Case &c) {
    int i = c.list;
    ddl_node_t *list = node(kListPath[i]), *attr = node(kAttrPath[i]);
    if (c.what == kMake) {
      void *e = make_element(i, c.key);
      if (e)
        db_clear_ref(db_, e, 1);
      return e ? 0 : 1;
    }
    void *e = lookup(i, c.key);
    if (!e)
      return 2;
    Idents ref(i, c.ref), to(i, kNewName);
    switch (c.what) {
    case kFirstSet:
    case kSwap:
      return db_attr_set(db_, e, attr, "v2", nullptr, 0, 0);
    case kValueClear:
      return db_attr_clear(db_, e, attr, 0);
    case kRemove:
      return db_object_delete(db_, e, list, 1);
    case kMove:
      return db_insert(db_, parent_of(i), e, list, ref.texts(), c.before, 0);
    case kRename:
      return db_rename(db_, parent_of(i), e, list, to.texts(), 0) ? 0 : 1;
    case kCommentAdd:
      return db_comment_add(db_, nullptr, e, "/* c2 */");
    case kCommentDelete:
      return db_comment_delete(db_, e);
    case kCopy: {
      void *copy = db_copy(db_, parent_of(i), e, list, to.texts(), 0);
      if (copy)
        db_clear_ref(db_, copy, 1);
      return copy ? 0 : 1;
    }
    case kDeactivate:
      return db_set_active(db_, e, 0);
    case kActivate:
      return db_set_active(db_, e, 1);
    case kApplyClear:
      return db_attr_clear(db_, e, apply_node(i), 0);
    case kApplyDelete:
      return db_object_delete(db_, e, list, 1);
    case kApplyRename: {
      const char *from[16] = {kGroups[0]}, *to_group[16] = {kGroups[1]};
      uint32_t f = 0;
      void *a = db_object_make(db_, e, apply_node(i), from, nullptr, nullptr, &f, 0);
      if (!a)
        return 2;
      db_clear_ref(db_, a, 1);
      return db_rename(db_, e, a, apply_node(i), to_group, 0) ? 0 : 1;
    }
    default:
      return 3;
    }
  }

  // List i of the open database as the checks see it, or a message saying
  // how its walk and its lookups disagree.
  std::string read_list(int i, ListState *out) {
    out->elems.clear();
    out->records.clear();
    std::vector<void *> found(kTableKeys);
    for (int k = 0; k < kTableKeys; k++)
      found[size_t(k)] = lookup(i, k);
    std::set<void *> walked;
    void *ctn = container(i);
    if (ctn) {
      const dom_model_t *r = dom_row(ctn);
      int steps = 0;
      for (void *e = r->dm_first_element(db_, ctn, nullptr, 0, nullptr, 0); e;
           e = r->dm_next_element(db_, ctn, e, nullptr, 0, nullptr, 0)) {
        if (++steps > kWalkBound)
          return "the walk does not end";
        if (!walked.insert(e).second)
          return "the walk meets an element twice";
        int key = -1;
        for (int k = 0; k < kTableKeys; k++)
          if (found[size_t(k)] == e)
            key = k;
        if (key < 0)
          return "the walk meets an element no lookup finds";
        const char *comment = db_comment(db_, e);
        out->elems.push_back({key, value_of(i, e), comment ? comment : "",
                              (ddl_object_flags(e) & DOF_INACTIVE) != 0, applied(i, e)});
      }
    }
    for (int k = 0; k < kTableKeys; k++)
      if (found[size_t(k)] && !walked.count(found[size_t(k)]))
        return "key " + std::to_string(k) + " found by its key, not met by the walk";
    // The deletion records: under the root, the parent, the container and
    // each element.
    auto records = [&](void *o, std::string tag) {
      std::pair<std::string, std::set<std::string> *> r{tag + ":", &out->records};
      ddop_walk(db_, o, collect_record, &r, 0);
    };
    records(root(), "root");
    if (kParentPath[i] && parent_of(i))
      records(parent_of(i), "parent");
    if (ctn)
      records(ctn, "list");
    for (const Elem &e : out->elems)
      records(found[size_t(e.key)], std::to_string(e.key));
    // The records of a group's content whose application was removed (its
    // content is still there, so a walk of the records does not show them).
    for (const char *name : kGroups)
      if (void *content = group_content(name))
        if (get_ddop_of_dop(db_, content))
          out->records.insert(std::string("group ") + name);
    // The applications each group counts, and whether each element with
    // apply-groups entries says it has one.
    for (const char *name : kGroups) {
      db_groups_apply_t *r = db_groups_apply_get(db_, name);
      out->groups += std::string(name) + "=" + std::to_string(r ? r->ga_count : 0) + " ";
    }
    if (i == kApplyList)
      for (const Elem &e : out->elems)
        if (!e.applied.empty())
          out->groups += std::to_string(e.key) +
                         ((ddl_object_flags(found[size_t(e.key)]) & DOF_HASAPPLY) ? " has-apply"
                                                                                  : " no-apply");
    return "";
  }

  // The states the list may be found in after a kill: before the change,
  // after it, and the change's whole steps in between.
  struct Expect {
    ListState before, after;
    std::vector<std::vector<Elem>> between; // with before's records
    std::set<std::string> between_records;  // and these
    // An emptying delete's steps: the element gone from its container, then
    // the container gone from its parent (each with its record; the list is
    // empty in both, as after).
    std::set<std::string> emptied_list, emptied_parent;
  };

  // The objects of the open database whose stored count is not their
  // link's (1: what a clean session leaves, the fixture's own check), or
  // an empty string.
  std::string counts_not_linked() {
    std::vector<void *> all;
    collect(root(), &all);
    int off = 0;
    std::string first;
    for (void *o : all)
      if (O(o)->do_refcount != 1 && off++ == 0)
        first = std::string(ddl_node_name(ddl_node_by_id(O(o)->do_id))) + " at " +
                std::to_string(O(o)->do_refcount);
    if (off == 0)
      return "";
    return std::to_string(off) + " stored count(s) not their link's (" + first + ")";
  }

  // The checks after a kill of the file name (in a child: see the comment
  // above): an empty string, or what is wrong.
  std::string check_file(const Case &c, const Expect &x, const char *name) {
    int i = c.list;
    std::string path = file(name);
    int finished = finished_changes_, repairs = heap_repairs_, recounts = groups_recounts_;
    // The open's own points are recorded: the test kills it at each.
    g_table->stop_at = g_table->hits = g_table->points = 0;
    dbm_fault_hook = table_hook;
    void *opened = open_counting_repairs(("/var/run/db/" + std::string(name)).c_str());
    dbm_fault_hook = nullptr;
    if (!opened)
      return std::string("the writable open refused the file: ") + dbm_last_error();
    g_table->finished = finished_changes_ - finished;
    g_table->repairs = heap_repairs_ - repairs;
    g_table->recounted = groups_recounts_ - recounts;
    if (!root())
      return "the root is gone";
    std::string held = counts_not_linked();
    if (dbm_mal_verify(db_, 1) != 0)
      return std::string("the heap is unsound: ") + dbm_last_error();
    ListState now;
    std::string wrong = read_list(i, &now);
    if (!wrong.empty())
      return "writable: " + wrong;
    for (int other = 0; other < kLists; other++)
      if (other != i && container(other))
        return "another list appeared";
    auto holds = [&](const std::set<std::string> &want) {
      for (const std::string &r : want)
        if (!now.records.count(r))
          return "deletion record " + r + " missing";
      return std::string();
    };
    // A list in neither state, or without its records, is noted and the
    // checks go on: what the further edits then meet is told as well.
    std::string noted;
    auto with = [&](const std::string &m) { return noted.empty() ? m : noted + "; then " + m; };
    bool is_after = now.elems == x.after.elems;
    bool is_between = false;
    for (const std::vector<Elem> &b : x.between)
      is_between = is_between || now.elems == b;
    if (now.elems != x.before.elems && !is_after && !is_between)
      noted = "the list is " + describe(now.elems) + ", neither " + describe(x.before.elems) +
              " before nor " + describe(x.after.elems) + " after";
    // A rename of an apply-groups entry moves one application from the
    // first group to the second, with the summary flag: its state before or
    // after, as the list is.
    if (noted.empty() && c.what == kApplyRename &&
        now.groups != (is_after ? x.after.groups : x.before.groups))
      noted = "the list is " + describe(now.elems) + ", the groups " + now.groups + ", not " +
              (is_after ? x.after.groups : x.before.groups);
    // A delete of an element with apply-groups entries lowers their groups'
    // counts before the element goes: whatever the kill left, each group's
    // record holds what the live entries give once the file is open.
    if (c.what == kApplyDelete) {
      std::string untrue = groups_untrue(i);
      if (noted.empty() && !untrue.empty())
        noted = "the list is " + describe(now.elems) + ", after the open " + untrue;
    }
    // A deletion record beside the object it names is not seen (the walk of
    // the records skips an object there again), so a state is asked only for
    // the records of what it removed. An emptying delete that left its
    // container or the parent above it (each goes in a whole delete of its
    // own) is asked for the record of the step it ended with: the parent's
    // own record shows only once the parent is gone.
    bool emptying = c.what == kRemove && c.pos == kOnly && is_after;
    wrong = holds(x.before.records);
    if (wrong.empty() && emptying && container(i))
      wrong = holds(x.emptied_list);
    else if (wrong.empty() && emptying && kParentPath[i] && parent_of(i))
      wrong = holds(x.emptied_parent);
    else if (wrong.empty() && is_after)
      wrong = holds(x.after.records);
    if (wrong.empty() && is_between && !is_after)
      wrong = holds(x.between_records);
    if (noted.empty() && !wrong.empty())
      noted = "the list is " + describe(now.elems) + ", but " + wrong;
    if (!held.empty())
      noted = noted.empty() ? held : noted + "; " + held;
    close_db();
    // The same through a read-only handle.
    db_ = db_open2(path.c_str(), nullptr, nullptr, DBM_O_RDONLY, 0);
    if (!db_)
      return with(std::string("the read-only open refused the file: ") + dbm_last_error());
    ListState ro;
    wrong = read_list(i, &ro);
    if (!wrong.empty())
      return with("read-only: " + wrong);
    if (ro.elems != now.elems)
      return with("read-only, the list is " + describe(ro.elems) + ", writable " +
                  describe(now.elems));
    close_db();
    // The delete repeated to its end keeps the groups' records true, and a
    // first set inside each group still applied marks what inherits it.
    if (c.what == kApplyDelete) {
      if (!open_db(0, ("/var/run/db/" + std::string(name)).c_str()))
        return with("the writable open for the repeated delete failed");
      if (void *e = lookup(i, c.key)) {
        if (db_object_delete(db_, e, node(kListPath[i]), 1) != 0)
          return with("the repeated delete failed");
        std::erase_if(now.elems, [&](const Elem &a) { return a.key == c.key; });
      }
      std::string untrue = groups_untrue(i);
      if (!untrue.empty())
        return with("after the repeated delete " + untrue);
      for (const GroupTruth &t : live_groups(i))
        if (t.count > 0)
          if (std::string m = group_first_set(t.name.c_str()); !m.empty())
            return with(m);
      close_db();
    }
    // Further edits: every element deleted in turn, then two made.
    if (!open_db(0, ("/var/run/db/" + std::string(name)).c_str()))
      return with("the second writable open failed");
    std::vector<Elem> left = now.elems;
    while (!left.empty()) {
      int k = left.front().key;
      void *e = lookup(i, k);
      if (!e || db_object_delete(db_, e, node(kListPath[i]), 1) != 0)
        return with("a further delete of key " + std::to_string(k) + " failed");
      left.erase(left.begin());
      ListState after;
      wrong = read_list(i, &after);
      if (!wrong.empty())
        return with("after a further delete of key " + std::to_string(k) + ": " + wrong);
      std::vector<int> keys, want;
      for (const Elem &a : after.elems)
        keys.push_back(a.key);
      for (const Elem &a : left)
        want.push_back(a.key);
      if (keys != want)
        return with("a further delete of key " + std::to_string(k) + " left " +
                    describe(after.elems) + ", not " + describe(left));
    }
    if (!now.elems.empty() && container(i))
      return with("the emptied list's container stayed");
    if (!now.elems.empty() && kParentPath[i] && parent_of(i))
      return with("the emptied list's parent stayed");
    // The blocks those deletes unlinked were all given back: asked of the
    // rows whose writer holds the elements it changes (a walk of a copy of
    // the file costs each check a copy and two opens).
    if (c.what == kMake || c.what == kCopy || c.what == kRemove || c.what == kMove) {
      close_db();
      if (long left = unreferenced_bytes(("/var/run/db/" + std::string(name)).c_str()); left != 0)
        return with("the further deletes left " + std::to_string(left) +
                    " bytes unlinked and not freed");
      if (!open_db(0, ("/var/run/db/" + std::string(name)).c_str()))
        return with("the third writable open failed");
    }
    for (int k : {0, 9}) {
      void *e = make_element(i, k);
      if (!e)
        return with("a further make failed");
      db_clear_ref(db_, e, 1);
    }
    ListState made;
    wrong = read_list(i, &made);
    if (!wrong.empty())
      return with("after further makes: " + wrong);
    if (made.elems.size() != 2)
      return with("further makes left " + describe(made.elems));
    close_db();
    return noted;
  }

  // Runs check_file in a child with a deadline: the message, or how the
  // child died.
  std::string check_in_child(const Case &c, const Expect &x, const char *name) {
    g_table->message[0] = '\0';
    g_table->finished = g_table->repairs = g_table->recounted = 0;
    pid_t pid = fork();
    if (pid < 0)
      return "fork failed";
    if (pid == 0) {
      alarm(60);
      std::string m = check_file(c, x, name);
      snprintf(g_table->message, sizeof g_table->message, "%s", m.c_str());
      _exit(m.empty() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    finished_changes_ += g_table->finished;
    heap_repairs_ += g_table->repairs;
    if (WIFSIGNALED(status))
      return WTERMSIG(status) == SIGALRM
                 ? std::string("the checks did not end (a walk or lookup loops)")
                 : "the checker died of signal " + std::to_string(WTERMSIG(status));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
      return "";
    return g_table->message[0] ? g_table->message : "the checker failed";
  }

  // Runs what in a child with the table's hook: recording its points
  // (stop_at 0) or killed at hit stop_at. Returns the child's status.
  template <typename F> int run_child(int stop_at, F what) {
    g_table->stop_at = stop_at;
    g_table->hits = 0;
    g_table->points = 0;
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
      return -1;
    if (pid == 0) {
      alarm(60);
      if (stop_at == 0) {
        dbm_fault_hook = table_hook;
        int r = what();
        dbm_fault_hook = nullptr;
        close_db();
        _exit(r);
      }
      dbm_fault_hook = table_hook;
      int r = what();
      _exit(r == 0 ? 0 : 10 + r);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }
};

// The writable open after a kill gives back the counts the killed writer
// held only when no other holder lives: while another process holds the
// file, its holds are counts in the same words, and lowering them would let
// its releases free a linked object. A holder opens the file and holds an
// element (with its list's parent, which goes when empty) before a writer
// that holds them too is killed: the next open leaves both counts as they
// are. Once the holder has let go and closed, the open after the next kill
// brings every count back to its link's, as a clean session leaves it, and
// a delete of the element then frees it, its value, its list and the
// parent (nothing unlinked is left for a walk to free).
TEST_F(KillTable, TheCountsOfAKilledWriterAreGivenBackOnlyWithNoOtherHolder) {
  const int i = 0, k = 5;
  {
    ASSERT_NE(open_db(0), nullptr);
    void *e = make_element(i, k);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(db_attr_set(db_, e, node(kAttrPath[i]), "v1", nullptr, 0, 0), 0);
    db_clear_ref(db_, e, 1);
    close_db();
  }
  // The element and its parent, held (as the caller of a make or a lookup
  // holds them) by a child that ends as told.
  auto hold = [&](int ready, int go, bool killed) -> pid_t {
    pid_t pid = fork();
    if (pid != 0)
      return pid;
    if (!open_db(0))
      _exit(2);
    void *parent = hold_parent(i, false);
    void *e = make_element(i, k);
    if (!parent || !e)
      _exit(3);
    if (killed)
      raise(SIGKILL);
    char c = 1;
    if (write(ready, &c, 1) != 1 || read(go, &c, 1) != 1)
      _exit(4);
    db_clear_ref(db_, e, 1);
    db_clear_ref(db_, parent, 1);
    close_db();
    _exit(0);
  };
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t holder = hold(ready[1], go[0], false);
  ASSERT_GT(holder, 0);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  pid_t writer = hold(-1, -1, true);
  ASSERT_GT(writer, 0);
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // The holder's and the killed writer's counts beside the link's: one
  // lowered now would leave the holder's release freeing a linked object.
  ASSERT_NE(open_db(0), nullptr);
  ASSERT_EQ(dbm_open_unclean(db_), 1);
  void *e = lookup(i, k);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(O(e)->do_refcount, 3);
  EXPECT_EQ(O(parent_of(i))->do_refcount, 3);
  close_db();
  ASSERT_EQ(write(go[1], &c, 1), 1);
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {ready[0], ready[1], go[0], go[1]})
    close(fd);
  // The holder has let go: the killed writer's counts are the only ones
  // left above the links, and the open after a kill gives them back.
  writer = hold(-1, -1, true);
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  ASSERT_NE(open_db(0), nullptr);
  ASSERT_EQ(dbm_open_unclean(db_), 1);
  EXPECT_EQ(counts_not_linked(), "");
  e = lookup(i, k);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(db_object_delete(db_, e, node(kListPath[i]), 1), 0);
  EXPECT_EQ(container(i), nullptr) << "the emptied list stayed";
  EXPECT_EQ(parent_of(i), nullptr) << "the emptied parent stayed";
  close_db();
  EXPECT_EQ(unreferenced_bytes("/var/run/db/veltrin.db"), 0)
      << "the delete left the element's blocks unlinked and not freed";
}

// One test per change and list kind, so that they run side by side.
class KillTableOf : public KillTable, public ::testing::WithParamInterface<std::tuple<int, int>> {
protected:
  KillTableOf() { entry_actions_ = std::get<0>(GetParam()) == kApplyDelete; }
};

TEST_P(KillTableOf, EveryChangeKilledAtEachPointLeavesTheListWholeBeforeOrAfterIt) {
  auto *t = static_cast<TableShared *>(mmap(nullptr, sizeof(TableShared), PROT_READ | PROT_WRITE,
                                            MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(t, MAP_FAILED);
  g_table = t;
  const int change = std::get<0>(GetParam()), list = std::get<1>(GetParam());
  // Which positions of this test's change and list kind: all, or those
  // TAVIX_KILL_TABLE names ("<change>/<list>/<position>" with numbers, "*"
  // for all; e.g. "4/*/3"; a test whose change or list kind it does not name
  // runs none).
  int only[3] = {change, list, -1};
  if (const char *env = getenv("TAVIX_KILL_TABLE")) {
    const char *p = env;
    for (int f = 0; f < 3 && *p; f++) {
      int v = *p == '*' ? -1 : atoi(p);
      if (f < 2 && v >= 0 && v != only[f])
        return;
      if (f == 2)
        only[f] = v;
      p = strchr(p, '/');
      if (!p)
        break;
      p++;
    }
  }
  int cases = 0, pairs = 0, open_kills = 0, failures = 0;
  auto fail = [&](const std::string &what) {
    ADD_FAILURE() << what;
    failures++;
  };
  for (int w = change; w == change; w++)
    for (int i = list; i == list; i++)
      for (int p = 0; p < kPositions; p++) {
        if ((only[0] >= 0 && w != only[0]) || (only[1] >= 0 && i != only[1]) ||
            (only[2] >= 0 && p != only[2]))
          continue;
        Case c{Change(w), i, Position(p), 0};
        const int *order = i == 0 ? kKeyOrder : kMadeOrder;
        static constexpr int kAt[kPositions] = {0, kStartKeys / 2, kStartKeys - 1, 0};
        c.key = w == kMake ? kMakeKey[p] : p == kOnly ? 5 : order[kAt[p]];
        // An apply-groups value goes as any value does (the clear row), an
        // apply-groups entry is renamed as any element is (the rename row),
        // and an element with entries is deleted as any element is (the
        // delete row): their own rows are there for what the apply-groups
        // actions write and walk (the group's records, a rename's counts,
        // an element's entries), which depends neither on the list's kind
        // nor on where the element stands.
        if ((w == kApplyClear && (i != 0 || p != kMiddle)) ||
            ((w == kApplyRename || w == kApplyDelete) && (i != kApplyList || p != kMiddle)))
          continue;
        if (w == kMove) {
          if (p == kOnly)
            continue; // nowhere to go
          // The first goes behind the last, the middle in front of the
          // first, the last in front of the middle.
          static constexpr int kRef[kPositions] = {kStartKeys - 1, 0, kStartKeys / 2, 0};
          c.ref = order[kRef[p]];
          c.before = p != kFirst;
        }
        char trace[160];
        snprintf(trace, sizeof trace, "%s of %s key %d in the %s list", kChangeName[w],
                 kPositionName[p], c.key, kListName[i]);
        SCOPED_TRACE(trace);
        cases++;
        ASSERT_NO_FATAL_FAILURE(make_start(c));
        // The states before and after, and the change's points.
        Expect x;
        ASSERT_NE(open_db(0, "/var/run/db/start.db"), nullptr);
        ASSERT_EQ(read_list(i, &x.before), "");
        close_db();
        copy("start.db", "after.db");
        int status = run_child(0, [&] {
          if (!open_db(0, "/var/run/db/after.db"))
            return 4;
          return run_change(c);
        });
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the change failed: status " << status;
        int points = t->points;
        ASSERT_LE(points, kMaxPoints);
        std::vector<std::string> names(size_t(points) + 1);
        for (int n = 0; n < points; n++)
          names[size_t(n)] = t->point[n];
        names[size_t(points)] = "(none: the change ran to its end)";
        ASSERT_NE(open_db(0, "/var/run/db/after.db"), nullptr);
        ASSERT_EQ(read_list(i, &x.after), "");
        if (w == kRemove && p == kOnly) { // the emptied list went, and its parent with it
          EXPECT_EQ(container(i), nullptr);
          EXPECT_TRUE(!kParentPath[i] || !parent_of(i));
        }
        close_db();
        // (A move in a plain list leaves its order: the element goes back to
        // its key's place.)
        ASSERT_TRUE(x.before.elems != x.after.elems || (w == kMove && i == 0))
            << "the change changed nothing: " << describe(x.after.elems);
        if (w == kRemove && p == kOnly) {
          // The element's record as its container shows it: the same
          // delete with another element keeping the container.
          copy("start.db", "ref.db");
          ASSERT_NE(open_db(0, "/var/run/db/ref.db"), nullptr);
          void *keep = make_element(i, 0);
          ASSERT_NE(keep, nullptr);
          db_clear_ref(db_, keep, 1);
          void *e = lookup(i, c.key);
          ASSERT_NE(e, nullptr);
          ASSERT_EQ(db_object_delete(db_, e, node(kListPath[i]), 1), 0);
          ListState ref;
          ASSERT_EQ(read_list(i, &ref), "");
          close_db();
          for (const std::string &r : ref.records)
            if (r.rfind("list:", 0) == 0)
              x.emptied_list.insert(r);
          ASSERT_FALSE(x.emptied_list.empty());
          std::string list = kListPath[i];
          x.emptied_parent.insert("parent:" + list.substr(list.rfind('/') + 1) + "|");
        }
        if (w == kRemove || w == kApplyDelete) { // the value goes first, with its record
          x.between.push_back(x.before.elems);
          for (Elem &e : x.between.back())
            if (e.key == c.key)
              e.value = 0;
          std::string attr = kAttrPath[i];
          x.between_records.insert(std::to_string(c.key) + ":" + attr.substr(attr.rfind('/') + 1) +
                                   "|");
        }
        if (w == kApplyDelete) // then the entries, one by one, and their list
          for (const char *left : {"g2,g3", "g3", ""}) {
            x.between.push_back(x.between.front());
            for (Elem &e : x.between.back())
              if (e.key == c.key)
                e.applied = left;
          }
        // (The groups' counts of the apply-groups delete row are asked
        // against the live entries: the delete action lowers an entry's
        // count before the element leaves its list, and a kill in between
        // leaves the count lower than the entries the element keeps, which
        // the next open after the kill takes again from the entries.)
        if (w == kCopy) { // the copy is made, then its value
          x.between.push_back(x.after.elems);
          for (Elem &e : x.between.back())
            if (e.key == kNewName)
              e.value = 0;
        }
        // Killed at each point, and once more after the last; with a stride
        // (kill_stride()), at every n-th, from a place that shifts from case
        // to case (and from kill to kill for the next open's points).
        const int stride = kill_stride();
        for (int hit = 1 + (i + p) % stride; hit <= points + 1; hit += stride) {
          pairs++;
          copy("start.db", "kill.db");
          status = run_child(hit, [&] {
            if (!open_db(0, "/var/run/db/kill.db"))
              return 4;
            return run_change(c);
          });
          std::string where = std::string(trace) + ", killed at #" + std::to_string(hit) + " " +
                              names[size_t(hit - 1)];
          if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) &&
              !(hit == points + 1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            fail(where + ": the editor ended with status " + std::to_string(status));
            continue;
          }
          // The file as the kill left it, checked; then the next writable
          // open killed at each point the checker's open passed. The open's
          // finishing does not depend on where the element stands, so that
          // second round runs for the middle element (and for the delete
          // that empties its list, whose finishing also removes containers).
          copy("kill.db", "killed.db");
          std::string m = check_in_child(c, x, "kill.db");
          if (!m.empty())
            fail(where + ": " + m);
          // (The apply-groups clear and delete rows leave the next open to
          // the clear and delete rows: it finishes those changes as it
          // finishes a clear or a delete. The next open also redoes an
          // apply-groups rename's own steps, and after a kill of the delete
          // row may take the groups' counts again: it is killed at each of
          // its points then.)
          bool open_round = ((w < kApplyClear || w == kApplyRename) &&
                             (p == kMiddle || (w == kRemove && p == kOnly))) ||
                            (w == kApplyDelete && t->recounted > 0);
          int open_points = open_round ? t->points : 0;
          std::vector<std::string> open_names;
          for (int n = 0; n < open_points && n < kMaxPoints; n++)
            open_names.push_back(t->point[n]);
          for (int o = 1 + pairs % stride; o <= open_points; o += stride) {
            open_kills++;
            copy("killed.db", "open.db");
            run_child(o, [&] { return open_db(0, "/var/run/db/open.db") ? 0 : 1; });
            m = check_in_child(c, x, "open.db");
            if (!m.empty())
              fail(where + ", the next open killed at #" + std::to_string(o) + " " +
                   open_names[size_t(o - 1)] + ": " + m);
          }
        }
      }
  RecordProperty("cases", cases);
  RecordProperty("change_point_pairs", pairs);
  RecordProperty("open_kills", open_kills);
  RecordProperty("failures", failures);
  printf("kill table, %s in the %s list: %d cases (position), %d (change, point) kills, %d "
         "kills of the next open; %d failed; the opens finished %d changes and made %d heap "
         "repairs\n",
         kChangeName[change], kListName[list], cases, pairs, open_kills, failures,
         finished_changes_, heap_repairs_);
  g_table = nullptr;
  munmap(t, sizeof(TableShared));
}

// The rows in the order they are listed, and so started side by side: the
// longest first (the renames, whose next opens have the most points, then
// the deletes and moves), so that no long row is left running alone at the
// end of a run.
std::vector<std::tuple<int, int>> table_rows() {
  static constexpr Change kLongest[] = {kApplyRename, kRename, kRemove, kMove};
  std::vector<std::tuple<int, int>> rows;
  auto add = [&](int change) {
    for (int list = kLists - 1; list >= 0; list--)
      rows.emplace_back(change, list);
  };
  for (Change c : kLongest)
    add(c);
  for (int c = 0; c < kChanges; c++)
    if (std::find(std::begin(kLongest), std::end(kLongest), c) == std::end(kLongest))
      add(c);
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Changes, KillTableOf, ::testing::ValuesIn(table_rows()),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>> &i) {
                           std::string name = std::string(kChangeName[std::get<0>(i.param)]) + "_" +
                                              kListName[std::get<1>(i.param)];
                           for (char &ch : name)
                             if (ch == ' ' || ch == '-')
                               ch = '_';
                           return name;
                         });

} // namespace
} // namespace tavix::varnel_test
