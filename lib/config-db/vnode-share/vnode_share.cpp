// The vnode-share database on the storage engine. The file's user header
// holds the record count, the sequence number and the root of one tree of
// records keyed by "<name>:<kind>" (the key text is reached through a based
// pointer right after the record's tree node). Texts are allocated in the
// database, each exactly as long as it needs.
//
// The writer's scheme: open a shadow (new, or copied from the committed
// file), change it, then sync it and rename it over the committed file with
// a durable rename. Readers map the committed file; a rename never changes a
// mapping already made, so a reader sees one whole version at a time.
#include "vnode_share.h"

#include "dbm.h"
#include "ddl_util.h"
#include "sysroot.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *kDbPath = "/var/etc/vnode-share.db";
constexpr const char *kShadowPath = "/var/etc/vnode-share.db+";
constexpr size_t kInitialSize = 0x100000;
constexpr unsigned kKeyBytes = 256;
constexpr mode_t kCopyMode = 0640;

// Engine flags of the three opens (the engine ignores 0x20).
constexpr int kFlagsNew = 0x130;  // create, writable
constexpr int kFlagsCopy = 0x120; // writable, no create
constexpr int kFlagsCommitted = 0;

// The user header.
struct vns_header_t {
  uint32_t vh_reserved;  // neither set nor read here
  uint32_t vh_count;     // records in the tree
  uint32_t vh_seq_lo;    // sequence number, low 32 bits
  uint32_t vh_seq_hi;    // sequence number, high 32 bits
  dbm_patroot_t vh_root; // records by key (through a pointer), keys up to 256 bytes
};
static_assert(sizeof(vns_header_t) == 24);
static_assert(offsetof(vns_header_t, vh_count) == 4);
static_assert(offsetof(vns_header_t, vh_seq_lo) == 8);
static_assert(offsetof(vns_header_t, vh_seq_hi) == 12);
static_assert(offsetof(vns_header_t, vh_root) == 16);

// A record, allocated in the database.
struct vns_record_t {
  dbm_patnode_t vr_node; // key length: the key text's length + 1
  db_offset_t vr_key;    // "<name>:<kind>", NUL-terminated
  uint32_t vr_kind;
  uint32_t vr_value[5]; // values 1 to 5
  db_offset_t vr_name;  // the name
  db_offset_t vr_text;  // the text value (kind 0), else null
};
static_assert(sizeof(dbm_patnode_t) == 12);
static_assert(sizeof(vns_record_t) == 48);
static_assert(offsetof(vns_record_t, vr_node) == 0);
static_assert(offsetof(vns_record_t, vr_key) == 12);
static_assert(offsetof(vns_record_t, vr_kind) == 16);
static_assert(offsetof(vns_record_t, vr_value) == 20);
static_assert(offsetof(vns_record_t, vr_value) + 4 * sizeof(uint32_t) == 36);
static_assert(offsetof(vns_record_t, vr_name) == 40);
static_assert(offsetof(vns_record_t, vr_text) == 44);

// The open database (null when none) and whether it is the committed file
// itself, which a close has nothing to rename over.
dbm_t vns_db;
bool vns_db_is_committed;
vns_req_t next_req; // filled by vns_db_get_next

vns_header_t *sdb_header() {
  return static_cast<vns_header_t *>(vns_db != nullptr ? dbm_header(vns_db) : nullptr);
}

std::string path_of(const char *sys_path) {
  return tavix::sysroot_path(sys_path);
}

// The platform's file copy, over the durable copy of the shared utilities:
// the destination is replaced by the source's bytes and synced with its
// directory, then given mode. 0, or -1.
int file_copy(const char *to, const char *from, mode_t mode) {
  if (safe_copy(from, to) == 0)
    return -1;
  return chmod(to, mode) == 0 ? 0 : -1;
}

std::string_view bounded(const char *text, size_t size) {
  return std::string_view(text, strnlen(text, size));
}

std::string key_of(std::string_view name, uint32_t kind) {
  char key[kKeyBytes];
  int n = std::snprintf(key, sizeof key, "%.*s:%d", static_cast<int>(name.size()), name.data(),
                        static_cast<int>(kind));
  return std::string(key, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof key - 1));
}

template <class T> T *based(const db_offset_t &field) {
  return static_cast<T *>(dbm_based_get(&field, DB_OFFSET_NULL));
}

bool tree_empty(vns_header_t *h) {
  if (h->vh_root.pr_top == DB_OFFSET_NULL)
    return true;
  auto *top = static_cast<dbm_patnode_t *>(dbm_based_get(&h->vh_root.pr_top, DB_OFFSET_NULL));
  return top == nullptr || top->pn_left == DB_OFFSET_NULL || top->pn_right == DB_OFFSET_NULL;
}

// A file the engine opened is a vnode-share database when its tree root is
// the one this library makes; anything else is not walked.
bool header_sound(const vns_header_t *h) {
  return h != nullptr && h->vh_root.pr_key_bytes == kKeyBytes && h->vh_root.pr_key_offset == 0 &&
         h->vh_root.pr_flags == DBM_PAT_KEY_BY_POINTER;
}

vns_record_t *vns_db_find(const vns_req_t *req) {
  vns_header_t *h = sdb_header();
  std::string_view name = bounded(req->vr_name, sizeof req->vr_name);
  if (h == nullptr || name.empty() || tree_empty(h))
    return nullptr;
  std::string key = key_of(name, req->vr_kind);
  return static_cast<vns_record_t *>(
      dbm_patricia_get(&h->vh_root, static_cast<unsigned>(key.size() + 1), key.c_str()));
}

// A NUL-terminated copy of text in the database, or null.
char *db_strdup(std::string_view text) {
  auto *p = static_cast<char *>(dbm_malloc(vns_db, text.size() + 1));
  if (p != nullptr) {
    std::memcpy(p, text.data(), text.size());
    p[text.size()] = '\0';
  }
  return p;
}

void free_record(vns_record_t *r) {
  dbm_free(vns_db, based<char>(r->vr_key));
  dbm_free(vns_db, based<char>(r->vr_name));
  dbm_free(vns_db, based<char>(r->vr_text));
  dbm_free(vns_db, r);
}

// Copies the values of the record's kind into req; false for other kinds.
bool fill_request(const vns_record_t *r, vns_req_t *req) {
  switch (r->vr_kind) {
  case VNS_KIND_TEXT: {
    const char *t = based<const char>(r->vr_text);
    std::snprintf(req->vr_text, sizeof req->vr_text, "%s", t != nullptr ? t : "");
    return true;
  }
  case VNS_KIND_VALUE1:
    req->vr_value1 = r->vr_value[0];
    return true;
  case VNS_KIND_PAIR:
    req->vr_value1 = r->vr_value[0];
    req->vr_value3 = r->vr_value[2];
    return true;
  case VNS_KIND_TRIPLE:
    req->vr_value2 = r->vr_value[1];
    req->vr_value4 = r->vr_value[3];
    req->vr_value5 = r->vr_value[4];
    return true;
  default:
    return false;
  }
}

void store_values(vns_record_t *r, const vns_req_t *req, bool only_nonzero) {
  auto put = [&](int i, uint32_t v) {
    if (!only_nonzero || v != 0)
      r->vr_value[i] = v;
  };
  if (r->vr_kind == VNS_KIND_PAIR) {
    put(0, req->vr_value1);
    put(2, req->vr_value3);
  } else if (r->vr_kind == VNS_KIND_TRIPLE) {
    put(1, req->vr_value2);
    put(3, req->vr_value4);
    put(4, req->vr_value5);
  }
}

// Opens path with flags; on a file that is no vnode-share database the
// handle is closed again without a write.
int open_file(const char *sys_path, int flags, bool committed) {
  std::string path = path_of(sys_path);
  int f = flags;
  dbm_t db = dbm_open(path.c_str(), nullptr, sizeof(vns_header_t), kInitialSize, &f);
  if (db == nullptr)
    return -1;
  vns_db = db;
  vns_db_is_committed = committed;
  if ((f & DBM_OUT_CREATED) != 0)
    return 1;
  if (!header_sound(sdb_header())) {
    dbm_close(db);
    vns_db = nullptr;
    errno = EINVAL;
    return -1;
  }
  return 0;
}

void close_db() {
  dbm_sync(vns_db);
  dbm_close(vns_db);
  vns_db = nullptr;
}

} // namespace

extern "C" {

int vns_db_open(int mode) {
  if (vns_db != nullptr)
    return 0;
  switch (mode) {
  case VNS_OPEN_NEW: {
    int r = open_file(kShadowPath, kFlagsNew, false);
    if (r != 1)
      return -1; // not just created: refused (an existing shadow stays open)
    vns_header_t *h = sdb_header();
    h->vh_count = 0;
    h->vh_seq_lo = 0;
    h->vh_seq_hi = 0;
    dbm_patricia_root_init(&h->vh_root, 1, kKeyBytes, 0);
    return 0;
  }
  case VNS_OPEN_COPY: {
    std::string db = path_of(kDbPath), shadow = path_of(kShadowPath);
    struct stat st;
    // A committed file that is there but cannot be copied must not leave an
    // older shadow to be edited and committed over its newer records.
    if (file_copy(shadow.c_str(), db.c_str(), kCopyMode) != 0 && stat(db.c_str(), &st) == 0)
      return -1;
    return open_file(kShadowPath, kFlagsCopy, false) == 0 ? 0 : -1;
  }
  case VNS_OPEN_COMMITTED:
    return open_file(kDbPath, kFlagsCommitted, true) == 0 ? 0 : -1;
  default:
    return -1;
  }
}

int vns_db_close(int mode) {
  if (vns_db == nullptr)
    return -1;
  bool committed = vns_db_is_committed;
  close_db();
  if (mode == VNS_CLOSE_KEEP || committed)
    return 0; // the committed file itself was changed: nothing to rename
  std::string shadow = path_of(kShadowPath), db = path_of(kDbPath);
  return safe_rename(shadow.c_str(), db.c_str()) == 0 ? 0 : -1;
}

int vns_db_destroy(void) {
  if (vns_db == nullptr)
    return -1;
  close_db();
  unlink(path_of(kShadowPath).c_str());
  return 0;
}

int vns_db_clear(void) {
  return unlink(path_of(kDbPath).c_str());
}

int vns_db_add_record(const vns_req_t *req) {
  vns_header_t *h = sdb_header();
  if (req == nullptr || h == nullptr)
    return -1;
  if (vns_record_t *r = vns_db_find(req)) {
    store_values(r, req, true); // a text record keeps its text
    return 0;
  }
  std::string_view name = bounded(req->vr_name, sizeof req->vr_name);
  uint32_t kind = req->vr_kind;
  if (name.empty() || (kind != VNS_KIND_TEXT && kind != VNS_KIND_PAIR && kind != VNS_KIND_TRIPLE))
    return -1;
  auto *r = static_cast<vns_record_t *>(dbm_malloc(vns_db, sizeof(vns_record_t)));
  if (r == nullptr)
    return -1;
  std::memset(r, 0, sizeof *r);
  r->vr_key = r->vr_name = r->vr_text = DB_OFFSET_NULL;
  std::string key = key_of(name, kind);
  char *k = db_strdup(key);
  char *n = db_strdup(name);
  char *t = kind == VNS_KIND_TEXT ? db_strdup(bounded(req->vr_text, sizeof req->vr_text)) : nullptr;
  bool ok = k != nullptr && n != nullptr && (kind != VNS_KIND_TEXT || t != nullptr);
  if (ok) {
    dbm_based_set(&r->vr_key, k, DB_OFFSET_NULL);
    dbm_based_set(&r->vr_name, n, DB_OFFSET_NULL);
    dbm_based_set(&r->vr_text, t, DB_OFFSET_NULL);
    dbm_patricia_node_init_length(&r->vr_node, static_cast<unsigned>(key.size() + 1));
    r->vr_kind = kind;
    store_values(r, req, false);
    ok = dbm_patricia_add(&h->vh_root, &r->vr_node) != 0;
  }
  if (!ok) {
    dbm_free(vns_db, k);
    dbm_free(vns_db, n);
    dbm_free(vns_db, t);
    dbm_free(vns_db, r);
    return -1;
  }
  ++h->vh_count;
  return 0;
}

int vns_db_get_record(vns_req_t *req, int fill) {
  if (req == nullptr || vns_db == nullptr)
    return -1;
  vns_record_t *r = vns_db_find(req);
  if (r == nullptr)
    return -1;
  if (fill == 0)
    return 0;
  return fill_request(r, req) ? 0 : -1;
}

int vns_db_delete_record(const vns_req_t *req) {
  vns_header_t *h = sdb_header();
  if (req == nullptr || h == nullptr)
    return -1;
  vns_record_t *r = vns_db_find(req);
  if (r == nullptr || dbm_patricia_delete(&h->vh_root, &r->vr_node) == 0)
    return -1;
  free_record(r);
  --h->vh_count;
  return 0;
}

vns_req_t *vns_db_get_next(void **cursor) {
  vns_header_t *h = sdb_header();
  if (cursor == nullptr || h == nullptr)
    return nullptr;
  auto *at = static_cast<vns_record_t *>(*cursor);
  if (tree_empty(h) || (at != nullptr && (at->vr_node.pn_left == DB_OFFSET_NULL ||
                                          at->vr_node.pn_right == DB_OFFSET_NULL))) {
    *cursor = nullptr;
    return nullptr;
  }
  auto *r = static_cast<vns_record_t *>(dbm_patricia_find_next(&h->vh_root, at));
  *cursor = r;
  if (r == nullptr)
    return nullptr;
  const char *name = based<const char>(r->vr_name);
  std::snprintf(next_req.vr_name, sizeof next_req.vr_name, "%s", name != nullptr ? name : "");
  next_req.vr_kind = r->vr_kind;
  fill_request(r, &next_req);
  return &next_req;
}

void vns_db_print_records(void) {
  vns_header_t *h = sdb_header();
  if (h == nullptr || tree_empty(h))
    return;
  for (auto *r = static_cast<vns_record_t *>(dbm_patricia_find_next(&h->vh_root, nullptr));
       r != nullptr; r = static_cast<vns_record_t *>(dbm_patricia_find_next(&h->vh_root, r))) {
    const char *key = based<const char>(r->vr_key);
    char line[1024];
    const uint32_t *v = r->vr_value;
    switch (r->vr_kind) {
    case VNS_KIND_TEXT: {
      const char *t = based<const char>(r->vr_text);
      std::snprintf(line, sizeof line, "%s %s", key, t != nullptr ? t : "");
      break;
    }
    case VNS_KIND_VALUE1:
      std::snprintf(line, sizeof line, "%s %u", key, v[0]);
      break;
    case VNS_KIND_PAIR:
      std::snprintf(line, sizeof line, "%s %u %u", key, v[0], v[2]);
      break;
    case VNS_KIND_TRIPLE:
      std::snprintf(line, sizeof line, "%s %u %u %u", key, v[1], v[3], v[4]);
      break;
    default:
      std::snprintf(line, sizeof line, "%s", key);
      break;
    }
    std::printf("%s\n", line);
  }
  std::fflush(stdout);
}

uint64_t vns_db_get_sequence_num(void) {
  vns_header_t *h = sdb_header();
  if (h == nullptr)
    return UINT64_MAX;
  return uint64_t(h->vh_seq_hi) << 32 | h->vh_seq_lo;
}

int vns_db_set_sequence_num(uint64_t seq) {
  vns_header_t *h = sdb_header();
  if (h == nullptr)
    return -1;
  h->vh_seq_lo = static_cast<uint32_t>(seq);
  h->vh_seq_hi = static_cast<uint32_t>(seq >> 32);
  return 0;
}

int vns_db_get_record_count(void) {
  vns_header_t *h = sdb_header();
  return h != nullptr ? static_cast<int>(h->vh_count) : -1;
}

int vns_get_shared_type(int type) {
  switch (type) {
  case 5:
  case 10:
    return VNS_KIND_PAIR;
  case 2:
    return VNS_KIND_TRIPLE;
  default:
    return VNS_KIND_TEXT;
  }
}

int vnsid_open_db(void) {
  struct stat st;
  if (stat(path_of(kDbPath).c_str(), &st) != 0)
    return -1;
  if (vns_db != nullptr)
    return 0;
  return open_file(kDbPath, kFlagsCommitted, true) == 0 ? 0 : -1;
}

int vnsid_close_db(void) {
  if (vns_db == nullptr)
    return -1;
  close_db();
  return 0;
}

int vnsid_get_uint_by_name(void *, const char *name, int value_type, uint32_t *out) {
  if (name == nullptr)
    return -1;
  vns_req_t req{};
  std::snprintf(req.vr_name, sizeof req.vr_name, "%s", name);
  switch (value_type) {
  case 1:
  case 2:
    req.vr_kind = VNS_KIND_PAIR;
    break;
  case 3:
  case 4:
  case 5:
    req.vr_kind = VNS_KIND_TRIPLE;
    break;
  default:
    req.vr_kind = static_cast<uint32_t>(value_type);
    break;
  }
  int r = vns_db_get_record(&req, 1);
  if (r != 0 || out == nullptr)
    return r;
  switch (value_type) {
  case 1:
    *out = req.vr_value1;
    break;
  case 2:
    *out = req.vr_value3;
    break;
  case 3:
  case 4:
    *out = req.vr_value5;
    break;
  case 5:
    *out = req.vr_value4;
    break;
  default:
    break;
  }
  return r;
}

int vnsid_get_stringr_by_name(void *, const char *name, int kind, char *buf, size_t size) {
  if (name == nullptr)
    return -1;
  vns_req_t req{};
  std::snprintf(req.vr_name, sizeof req.vr_name, "%s", name);
  req.vr_kind = static_cast<uint32_t>(kind);
  int r = vns_db_get_record(&req, 1);
  if (r == 0 && kind == VNS_KIND_TEXT && buf != nullptr && size > 0)
    std::snprintf(buf, size, "%s", req.vr_text);
  return r;
}

} // extern "C"
