// The well-known path table: one slot per entry of path_table_list.h, starting at the
// entry's default. The getters, setters and bulk operations are expanded from that one
// list, so a name, default or bulk-operation mark is written in exactly one place.
// A replaced value is never freed (callers may still hold it); it is kept on a list
// of retired copies so it stays reachable rather than leaked.
#include "path_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

enum PathIndex : int {
#define VELTRIN_PATH(name, dflt, p, d) PI_##name,
#include "path_table_list.h"
#undef VELTRIN_PATH
  PI_COUNT
};

struct PathEntry {
  const char *pe_default;
  bool pe_prefixed; // moved by path_set_prefix
  bool pe_dbfile;   // re-pointed by path_set_db_files
};

constexpr PathEntry kEntries[PI_COUNT] = {
#define VELTRIN_PATH(name, dflt, p, d) {dflt, p != 0, d != 0},
#include "path_table_list.h"
#undef VELTRIN_PATH
};

constexpr int count_marked(bool PathEntry::*mark) {
  int n = 0;
  for (const PathEntry &e : kEntries)
    n += (e.*mark) ? 1 : 0;
  return n;
}
static_assert(PI_COUNT == 97);
static_assert(count_marked(&PathEntry::pe_prefixed) == 86);
static_assert(count_marked(&PathEntry::pe_dbfile) == 18);
static_assert(kEntries[PI_prefix].pe_default[0] == '/' && kEntries[PI_prefix].pe_default[1] == 0);
static_assert(kEntries[PI_new_schema_db_dir_prefix].pe_default[0] == 0);

// Current values; constant-initialised, so they hold the defaults before any code runs.
const char *g_slots[PI_COUNT] = {
#define VELTRIN_PATH(name, dflt, p, d) dflt,
#include "path_table_list.h"
#undef VELTRIN_PATH
};
bool g_allocated[PI_COUNT]; // the slot holds a copy made by set_slot

// Values replaced by a later set, kept so that earlier getter results stay valid.
struct Retired {
  const char *r_value;
  Retired *r_next;
};
Retired *g_retired = nullptr;

// Copies at most the first 1024 characters of path into the slot. On failure the slot
// keeps its value and NULL is returned.
char *set_slot(PathIndex i, const char *path) {
  if (path == nullptr)
    return nullptr;
  char *copy = strndup(path, 1024);
  if (copy == nullptr)
    return nullptr;
  if (g_allocated[i]) {
    Retired *r = new (std::nothrow) Retired{g_slots[i], g_retired};
    if (r == nullptr) {
      std::free(copy);
      return nullptr;
    }
    g_retired = r;
  }
  g_slots[i] = copy;
  g_allocated[i] = true;
  return copy;
}

// Sets the slot to "<head><default>", cut to 1023 characters.
char *set_under(PathIndex i, const char *head) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, "%s%s", head, kEntries[i].pe_default);
  return set_slot(i, buf);
}

int format_lr(const char *base, const char *fmt_tail, const char *name, char *buf, size_t size) {
  if (name == nullptr)
    return 0;
  return std::snprintf(buf, size, "%slr/%s/%s", base, name, fmt_tail);
}

} // namespace

extern "C" {

#define VELTRIN_PATH(name, dflt, p, d)                                                             \
  const char *path_veltrin_##name(void) {                                                          \
    return g_slots[PI_##name];                                                                     \
  }                                                                                                \
  char *path_set_veltrin_##name(const char *path) {                                                \
    return set_slot(PI_##name, path);                                                              \
  }
#include "path_table_list.h"
#undef VELTRIN_PATH

char *path_set_prefix(const char *prefix) {
  if (prefix == nullptr || prefix[0] == '\0' || std::strcmp(prefix, "/") == 0)
    return nullptr;
  char *last = nullptr;
  for (int i = 0; i < PI_COUNT; i++)
    if (kEntries[i].pe_prefixed)
      last = set_under(static_cast<PathIndex>(i), prefix); // prefix entry: default "/"
  return last;
}

char *path_set_db_files(const char *dir) {
  if (dir == nullptr || std::strcmp(dir, "/") == 0)
    return nullptr;
  char *last = nullptr;
  for (int i = 0; i < PI_COUNT; i++) {
    if (!kEntries[i].pe_dbfile)
      continue;
    if (i == PI_new_schema_db_dir_prefix)
      last = set_slot(PI_new_schema_db_dir_prefix, dir);
    else
      last = set_under(static_cast<PathIndex>(i), dir);
  }
  return last;
}

int path_lr_veltrin_conf(const char *name, char *buf, size_t size) {
  return format_lr(g_slots[PI_dir], "veltrin.conf", name, buf, size);
}

int path_lr_veltrin_conf_new(const char *name, char *buf, size_t size) {
  return format_lr(g_slots[PI_dir], "veltrin.conf+", name, buf, size);
}

int path_lr_veltrin_old_conf(const char *name, char *buf, size_t size) {
  return format_lr(g_slots[PI_old_dir], "veltrin.conf", name, buf, size);
}

int path_lr_log_commit(const char *name, char *buf, size_t size) {
  return format_lr(g_slots[PI_dbdir], "commits", name, buf, size);
}

} // extern "C"
