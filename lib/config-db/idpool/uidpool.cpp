// Id pool on two process-memory patricia trees. Each entry carries one node
// per tree with its key right after the node: the id tree holds the id bytes
// themselves, the name tree a pointer to the reversed name (reversed so that
// names sharing long common prefixes, as sibling units do, branch early).
// The mark of an entry says it was absent from the last id file read; a
// second read that still lacks it frees the entry.
#include "uidpool.h"

#include "ddl_access.h"
#include "ddl_schema.h"
#include "ddl_types.h"
#include "upcalls.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

constexpr size_t kNameKeyBytes = UIDPOOL_NAME_MAX + 1; // the name and its NUL
constexpr size_t kIdentBuf = 1024;
constexpr uint8_t kMarkAbsent = 0x1;

struct uidpool_entry_t {
  patricia_node_t ue_id_node;
  uint8_t ue_id[4]; // most significant byte first: the id tree's key
  patricia_node_t ue_name_node;
  char *ue_name; // heap copy of the name, reversed: the name tree's key
  uint8_t ue_mark;
};
// The keys follow their nodes directly (key offset 0 in both trees).
static_assert(offsetof(uidpool_entry_t, ue_id) == sizeof(patricia_node_t));
static_assert(offsetof(uidpool_entry_t, ue_name) ==
              offsetof(uidpool_entry_t, ue_name_node) + sizeof(patricia_node_t));

uidpool_entry_t *from_id_node(patricia_node_t *n) {
  return n ? reinterpret_cast<uidpool_entry_t *>(reinterpret_cast<char *>(n) -
                                                 offsetof(uidpool_entry_t, ue_id_node))
           : nullptr;
}
uidpool_entry_t *from_name_node(patricia_node_t *n) {
  return n ? reinterpret_cast<uidpool_entry_t *>(reinterpret_cast<char *>(n) -
                                                 offsetof(uidpool_entry_t, ue_name_node))
           : nullptr;
}

void id_key(uint32_t id, uint8_t out[4]) {
  out[0] = static_cast<uint8_t>(id >> 24);
  out[1] = static_cast<uint8_t>(id >> 16);
  out[2] = static_cast<uint8_t>(id >> 8);
  out[3] = static_cast<uint8_t>(id);
}

uint32_t id_of(const uidpool_entry_t *e) {
  return uint32_t(e->ue_id[0]) << 24 | uint32_t(e->ue_id[1]) << 16 | uint32_t(e->ue_id[2]) << 8 |
         e->ue_id[3];
}

void uidpool_entry_free(uidpool_t *pool, uidpool_entry_t *e) {
  if (patricia_node_in_tree(&e->ue_id_node))
    patricia_delete(&pool->up_ids, &e->ue_id_node);
  if (patricia_node_in_tree(&e->ue_name_node))
    patricia_delete(&pool->up_names, &e->ue_name_node);
  std::free(e->ue_name);
  std::free(e);
}

// A new entry linked into the name tree (and into the id tree when the id is
// free), or NULL when the name is taken or too long, or memory is short.
uidpool_entry_t *uidpool_entry_new(uidpool_t *pool, std::string_view name, uint32_t id) {
  if (name.size() >= kNameKeyBytes)
    return nullptr;
  auto *e = static_cast<uidpool_entry_t *>(std::calloc(1, sizeof(uidpool_entry_t)));
  if (e == nullptr)
    return nullptr;
  e->ue_name = static_cast<char *>(std::malloc(name.size() + 1));
  if (e->ue_name == nullptr) {
    std::free(e);
    return nullptr;
  }
  std::reverse_copy(name.begin(), name.end(), e->ue_name);
  e->ue_name[name.size()] = '\0';
  id_key(id, e->ue_id);
  patricia_node_init_length(&e->ue_id_node, sizeof e->ue_id);
  patricia_node_init_length(&e->ue_name_node, static_cast<unsigned>(name.size() + 1));
  if (!patricia_add(&pool->up_names, &e->ue_name_node)) {
    uidpool_entry_free(pool, e);
    return nullptr;
  }
  patricia_add(&pool->up_ids, &e->ue_id_node); // a taken id leaves it reachable by name only
  return e;
}

uidpool_entry_t *uidpool_find_name(uidpool_t *pool, std::string_view name) {
  if (name.size() >= kNameKeyBytes)
    return nullptr;
  char key[kNameKeyBytes];
  std::reverse_copy(name.begin(), name.end(), key);
  key[name.size()] = '\0';
  return from_name_node(patricia_get(&pool->up_names, static_cast<unsigned>(name.size() + 1), key));
}

// Appends count texts as name components, each escaped and followed by "_".
// Every character written leaves room for one more (the NUL that replaces
// the last "_"). Returns false when a character does not fit.
class NameWriter {
public:
  NameWriter(char *buf, size_t size) : buf_(buf), size_(size) {}
  bool component(std::string_view text) {
    for (char c : text) {
      if ((c == '\\' || c == '_') && !put('\\'))
        return false;
      if (!put(c))
        return false;
    }
    return put('_');
  }
  size_t length() const { return len_; }
  // Terminates what was written (when there is room for the NUL at all).
  void terminate() {
    if (size_ > 0)
      buf_[len_ < size_ ? len_ : size_ - 1] = '\0';
  }
  // Drops the trailing "_" of the last component.
  void drop_last_separator() {
    if (len_ > 0 && buf_[len_ - 1] == '_')
      --len_;
    terminate();
  }

private:
  bool put(char c) {
    if (len_ + 1 >= size_)
      return false;
    buf_[len_++] = c;
    return true;
  }
  char *buf_;
  size_t size_;
  size_t len_ = 0;
};

// The schema node that says how many identifiers the object has (after the
// object-reference rule), or NULL.
ddl_node_t *ident_node(void *object) {
  ddl_node_t *n = ddl_node_by_id(ddl_object_node_id(object));
  if (n != nullptr && n->dn_type == TYPE_OBJREF)
    n = ddl_node_ref(n);
  return n;
}

// Writes the object's name with its trailing "_": first the parent's part,
// then the object's own identifiers. false when it does not fit or an
// identifier cannot be read.
bool uidpool_object_name(void *object, NameWriter &out) {
  void *parent = dax_get_parent(object);
  if (parent != nullptr) {
    bool ok = uidpool_object_name(parent, out);
    dax_release_object(&parent);
    if (!ok)
      return false;
  }
  ddl_node_t *node = ident_node(object);
  int count = node != nullptr ? node->dn_nidents : 0;
  for (int i = 0; i < count; ++i) {
    char ident[kIdentBuf];
    if (dax_get_stringr_by_ident(object, i, ident, sizeof ident) == 0)
      return false;
    ident[sizeof ident - 1] = '\0';
    if (!out.component(ident))
      return false;
  }
  return true;
}

enum class ReadMode { kAge, kAddOnly };

// Parses one id-file line: an unsigned decimal id that fits 32 bits, white
// space, and a non-empty name (its first 255 characters). false for a
// malformed line.
bool parse_line(std::string_view line, uint32_t &id, std::string_view &name) {
  size_t i = line.find_first_not_of(" \t\v\f\r");
  if (i == std::string_view::npos || line[i] < '0' || line[i] > '9')
    return false;
  uint64_t v = 0;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    v = v * 10 + static_cast<uint64_t>(line[i] - '0');
    if (v > 0xFFFFFFFFu)
      return false;
  }
  size_t start = line.find_first_not_of(" \t\v\f\r", i);
  if (start == i || start == std::string_view::npos)
    return false; // no white space after the id, or no name
  id = static_cast<uint32_t>(v);
  name = line.substr(start, UIDPOOL_NAME_MAX);
  name = name.substr(0, name.find('\0'));
  return !name.empty();
}

void read_file(uidpool_t *pool, const char *path, ReadMode mode) {
  if (path == nullptr)
    return;
  std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(path, "re"), std::fclose);
  if (!f)
    return;
  char *buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  // Whole lines: a name longer than 255 characters never leaves a tail that
  // would be read as a line of its own.
  while ((n = getline(&buf, &cap, f.get())) >= 0) {
    std::string_view line(buf, static_cast<size_t>(n));
    if (!line.empty() && line.back() == '\n')
      line.remove_suffix(1);
    uint32_t id;
    std::string_view name;
    if (!parse_line(line, id, name))
      continue;
    uidpool_entry_t *e = uidpool_find_name(pool, name);
    if (e == nullptr)
      uidpool_entry_new(pool, name, id);
    else if (mode == ReadMode::kAge)
      e->ue_mark &= static_cast<uint8_t>(~kMarkAbsent);
  }
  std::free(buf);
}

} // namespace

extern "C" {

void uidpool_init(uidpool_t *pool) {
  if (pool == nullptr)
    return;
  patricia_root_init(&pool->up_ids, 0, 4, 0);
  patricia_root_init(&pool->up_names, 1, kNameKeyBytes, 0);
}

void uidpool_destroy(uidpool_t *pool) {
  if (pool == nullptr)
    return;
  while (uidpool_entry_t *e = from_name_node(patricia_find_next(&pool->up_names, nullptr)))
    uidpool_entry_free(pool, e);
  // Entries reachable by id only do not exist: every entry is in the name tree.
}

int uidpool_add_entry(uidpool_t *pool, const char *name, uint32_t id) {
  if (pool == nullptr || name == nullptr)
    return 1;
  return uidpool_entry_new(pool, name, id) != nullptr ? 0 : 1;
}

uint32_t uidpool_get_id_by_name(uidpool_t *pool, const char *name) {
  if (pool == nullptr || name == nullptr)
    return UIDPOOL_NO_ID;
  uidpool_entry_t *e = uidpool_find_name(pool, name);
  return e != nullptr ? id_of(e) : UIDPOOL_NO_ID;
}

char *uidpool_get_name_by_id(uidpool_t *pool, uint32_t id) {
  if (pool == nullptr)
    return nullptr;
  uint8_t key[4];
  id_key(id, key);
  uidpool_entry_t *e = from_id_node(patricia_get(&pool->up_ids, sizeof key, key));
  if (e == nullptr)
    return nullptr;
  char *name = strdup(e->ue_name);
  if (name != nullptr)
    std::reverse(name, name + std::strlen(name));
  return name;
}

uint32_t uidpool_get_next_free_id(uidpool_t *pool, uint32_t id) {
  if (pool == nullptr)
    return 0;
  for (uint32_t next = id + 1; next != 0; ++next) {
    uint8_t key[4];
    id_key(next, key);
    if (patricia_get(&pool->up_ids, sizeof key, key) == nullptr)
      return next;
  }
  return 0;
}

int uidpool_build_name(void *, const char *const *components, int count, char *buf, size_t size) {
  if (buf == nullptr || size == 0 || count < 0 || (components == nullptr && count > 0))
    return 1;
  NameWriter out(buf, size);
  for (int i = 0; i < count; ++i) {
    if (!out.component(components[i] != nullptr ? components[i] : "")) {
      out.terminate();
      return 1;
    }
  }
  out.drop_last_separator();
  return 0;
}

int uidpool_get_name(void *, void *object, char *buf, size_t size) {
  if (object == nullptr || buf == nullptr || size == 0)
    return 1;
  NameWriter out(buf, size);
  if (!uidpool_object_name(object, out)) {
    out.terminate();
    return 1;
  }
  out.drop_last_separator();
  return 0;
}

uint32_t uidpool_get_id(uidpool_t *pool, void *object) {
  // Room for the longest name the pool holds, its trailing "_" and the NUL.
  char name[kNameKeyBytes + 1];
  if (pool == nullptr || uidpool_get_name(nullptr, object, name, sizeof name) != 0)
    return UIDPOOL_NO_ID;
  return uidpool_get_id_by_name(pool, name);
}

int uidpool_read_idfile(uidpool_t *pool, const char *path) {
  if (pool == nullptr)
    return 0;
  // Age: entries still marked from the last read go, the others get marked.
  patricia_node_t *n = patricia_find_next(&pool->up_names, nullptr);
  while (n != nullptr) {
    uidpool_entry_t *e = from_name_node(n);
    n = patricia_find_next(&pool->up_names, n);
    if (e->ue_mark & kMarkAbsent)
      uidpool_entry_free(pool, e);
    else
      e->ue_mark |= kMarkAbsent;
  }
  read_file(pool, path, ReadMode::kAge);
  return 0;
}

int uidpool_update_from_idfile(uidpool_t *pool, const char *path) {
  if (pool != nullptr)
    read_file(pool, path, ReadMode::kAddOnly);
  return 0;
}

} // extern "C"
