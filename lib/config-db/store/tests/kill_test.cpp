// An editor process killed with SIGKILL at random moments, also while it
// creates the file: it creates elements of a plain, an ordered and a
// long-identifier list with a value, replaces and clears values, and deletes
// elements, syncs every few dozen edits, and journals each edit before and
// after in shared memory. After every kill the next writable open succeeds,
// a walk of each list and lookups by key agree on every key, every edit the
// journal shows as finished is there with its value, and the edit under way
// left its element and value as they were or as the edit makes them (an
// element being deleted may have lost its value first: the values below an
// element go before it, each its own step with its deletion record).
// Rounds: TAVIX_KILL_ROUNDS (default 160); the file is made afresh every
// four rounds, or once with TAVIX_KILL_ONE_FILE set (e.g. 1000 rounds on one
// file). After the rounds the test reports the file's used bytes against a
// clean run that makes the same content without kills, and expects them
// within 512 bytes of it (the writable open after a kill frees what the killed
// editor left allocated and unlinked). Directed cases stop
// the editor at named steps of each change (fault points that raise SIGKILL).
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>

#include "dbm.h"
#include "store_fixture.h"

namespace tavix::varnel_test {
namespace {

constexpr int kLists = 3;
constexpr int kKeys = 40;
const char *const kListPath[kLists] = {
    "veltrin-config/vlans/vlan", "veltrin-config/interfaces/interface", "veltrin-config/policy"};
const char *const kParentPath[kLists] = {"veltrin-config/vlans", "veltrin-config/interfaces",
                                         nullptr};
const char *const kAttrPath[kLists] = {"veltrin-config/vlans/vlan/label",
                                       "veltrin-config/interfaces/interface/description",
                                       "veltrin-config/policy/action"};

std::string key_text(int list, int k) {
  if (list == 0)
    return std::to_string(100 + k);
  if (list == 1)
    return "ge-0/0/" + std::to_string(k);
  return std::string(120, 'p') + std::to_string(k); // past the short-key limit
}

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
  // The container of list i under the root (nullptr when absent).
  void *container(int i) {
    void *parent = kParentPath[i] ? dom_get_child(root(), node(kParentPath[i]), 0) : root();
    return parent ? dom_get_child(parent, node(kListPath[i]), 0) : nullptr;
  }
  void *parent_of(int i, bool create) {
    if (!kParentPath[i])
      return root();
    void *p = dom_get_child(root(), node(kParentPath[i]), 0);
    if (p || !create)
      return p;
    p = make(root(), kParentPath[i]);
    db_clear_ref(db_, p, 1);
    return p;
  }
  // The element of key k found through the key tree, or nullptr.
  void *lookup(int i, int k) {
    void *parent = parent_of(i, false);
    if (!parent)
      return nullptr;
    std::string t = key_text(i, k);
    const char *texts[16] = {t.c_str()};
    uint32_t f = 0;
    void *e = db_object_make(db_, parent, node(kListPath[i]), texts, nullptr, nullptr, &f, 0);
    if (e)
      db_clear_ref(db_, e, 1);
    return e;
  }
  // One edit of key k of list i: create it with value v (or set v on it),
  // replace its value by v, clear its value, or delete it.
  void edit(int i, int k, Edit what, unsigned v) {
    std::string text = value_text(v);
    if (what == kCreate) {
      void *e = make(parent_of(i, true), kListPath[i], {key_text(i, k).c_str()});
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
  void *open_counting_repairs() {
    FILE *log = tmpfile();
    if (!log)
      return open_db();
    fflush(stderr);
    int saved = dup(2);
    dup2(fileno(log), 2);
    void *db = open_db();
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
    }
    fclose(log);
    return db;
  }
  int heap_repairs_ = 0, finished_changes_ = 0;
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
        for (void *e = r->dm_first_element(db_, ctn, nullptr, 0, nullptr, 0); e;
             e = r->dm_next_element(db_, ctn, e, nullptr, 0, nullptr, 0))
          ASSERT_TRUE(walked.insert(e).second) << "list " << i << ": an element met twice";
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
    // the kills leave behind adds up (the used size report below shows it).
    if (round == 0 || (round % 4 == 0 && !one_file)) {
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
  // The file's used size after the rounds against a clean run that makes the
  // same final content without kills: the difference is what the kills left
  // allocated and unreachable.
  if (!HasFailure() && access(file.c_str(), F_OK) == 0) {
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
    // What a killed editor allocated and never linked, or left unlinked half
    // way through a delete, is freed by the next writable open: however many
    // kills, the file holds at most a few records more than the clean run
    // (1000 kills on one file left 1216 bytes before the open freed them).
    EXPECT_LE(used, clean + 512) << "the kills left space allocated that nothing refers to";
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
      // Ring steps are those of the ordered and long-identifier lists (1, 2);
      // the step between key tree and ring only the ordered list's.
      bool on_path = strcmp(c.point, "ordered.tree") == 0 ? i == 1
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

} // namespace
} // namespace tavix::varnel_test
