// Object-id maps: bit operations on the 8-byte map records and the one rule
// that sizes every map in the process. A record's bitmap is found through its
// based pointer, resolved by the page word of the record's own address, so the
// same code serves the map in a database header (also through the pool) and
// the diff maps in process memory. The process-wide size is unguarded state,
// decided once before the maps are used.
#include "oidmap.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "sysctl_store.h"
#include "sysroot.h"

extern "C" {
ddl_oidmap_t ddl_diff_created = {0, DB_OFFSET_NULL};
ddl_oidmap_t ddl_diff_referenced = {0, DB_OFFSET_NULL};
ddl_oidmap_t ddl_diff_annotated = {0, DB_OFFSET_NULL};
ddl_oidmap_t ddl_diff_activated = {0, DB_OFFSET_NULL};
ddl_oidmap_t ddl_diff_deactivated = {0, DB_OFFSET_NULL};
ddl_oidmap_t ddl_diff_inactive = {0, DB_OFFSET_NULL};
ddl_oidmap_t ddl_diff_haschoice = {0, DB_OFFSET_NULL};
ddl_oidmap_t ddl_diff_protected = {0, DB_OFFSET_NULL};
ddl_oidmap_t ddl_diff_unprotected = {0, DB_OFFSET_NULL};
}

static_assert(sizeof(ddl_oidmap_t) == 8);
static_assert(offsetof(ddl_oidmap_t, om_map) == 4);

namespace {

constexpr uint32_t kExtendedSize = 0x200000; // 16 777 216 ids
constexpr uint32_t kDefaultSize = 0x100000;  // 8 388 608 ids

uint32_t g_size = 0; // 0 = undecided

uint32_t size_by_rule() {
  struct stat st;
  std::string ext = tavix::sysroot_path("/config/db_ext");
  if (stat(ext.c_str(), &st) == 0 && st.st_size != 0)
    return kExtendedSize;
  // The memory is read as a 32-bit value; a store that keeps it as 64 bits
  // gives its low word (little-endian), so both widths read the same.
  uint64_t mem = 0;
  size_t len = sizeof(mem);
  uint32_t mem32 = 0;
  if (sysctlbyname("hw.physmem", &mem, &len, nullptr, 0) == 0 && (len == 4 || len == 8))
    memcpy(&mem32, &mem, sizeof(mem32));
  uint32_t size = ((mem32 >> 10) + 0x1ffff) & 0x7e0000;
  if (size == 0 || size > kDefaultSize)
    size = kDefaultSize;
  return size;
}

// The bitmap, the number of ids it holds and (len) its usable bytes; nullptr
// when there is none.
uint8_t *bitmap(const ddl_oidmap_t *map, uint32_t *ids, uint32_t *len = nullptr) {
  if (map == nullptr || map->om_length == 0 || map->om_map == DB_OFFSET_NULL)
    return nullptr;
  auto *p = static_cast<uint8_t *>(dbm_based_get(&map->om_map, DB_OFFSET_NULL));
  if (p == nullptr)
    return nullptr;
  uint32_t bytes = map->om_length;
  // A record inside a mapped database comes from its file, which may hold any
  // offset and length: keep the bitmap within the file's bytes. A record in
  // process memory (page word 0) holds a plain address of ours.
  if (uintptr_t base = dbm_page_word(&map->om_map) & ~uintptr_t{1}) {
    uintptr_t at = reinterpret_cast<uintptr_t>(p);
    size_t size = dbm_size(reinterpret_cast<dbm_t>(base));
    if (at < base || at - base >= size)
      return nullptr;
    bytes = static_cast<uint32_t>(std::min<size_t>(bytes, size - (at - base)));
  }
  if (len != nullptr)
    *len = bytes;
  // 8 x length can pass 32 bits only for a corrupt length; ids stop there.
  uint64_t n = uint64_t{bytes} * 8;
  *ids = n > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(n);
  return p;
}

} // namespace

extern "C" {

void ddl_oidmap_set_size(uint32_t size) {
  g_size = size != 0 ? size : size_by_rule();
}

uint32_t ddl_oidmap_get_size(void) {
  if (g_size == 0)
    g_size = size_by_rule();
  return g_size;
}

uint32_t ddl_max_oid(void) {
  uint64_t n = uint64_t{g_size} * 8;
  return n > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(n);
}

int ddl_oidmap_test(const ddl_oidmap_t *map, uint32_t oid) {
  uint32_t ids = 0;
  const uint8_t *p = bitmap(map, &ids);
  if (p == nullptr || oid >= ids)
    return 0;
  return p[oid / 8] & (1u << (oid % 8));
}

void ddl_oidmap_set(ddl_oidmap_t *map, uint32_t oid) {
  uint32_t ids = 0;
  uint8_t *p = bitmap(map, &ids);
  if (p != nullptr && oid < ids)
    p[oid / 8] |= static_cast<uint8_t>(1u << (oid % 8));
}

void ddl_oidmap_clear(ddl_oidmap_t *map, uint32_t oid) {
  uint32_t ids = 0;
  uint8_t *p = bitmap(map, &ids);
  if (p != nullptr && oid < ids)
    p[oid / 8] &= static_cast<uint8_t>(~(1u << (oid % 8)));
}

void ddl_oidmap_reset_map(ddl_oidmap_t *map) {
  if (map == nullptr)
    return;
  if (map->om_map != DB_OFFSET_NULL) {
    uint32_t ids = 0, len = 0;
    if (uint8_t *p = bitmap(map, &ids, &len))
      memset(p, 0, len);
    return;
  }
  uint32_t size = ddl_oidmap_get_size();
  void *p = dbm_calloc(nullptr, 1, size);
  if (p != nullptr && dbm_based_set(&map->om_map, p, DB_OFFSET_NULL) == 0) {
    map->om_length = size;
    return;
  }
  // Not allocated, or not addressable from where the record lives.
  dbm_free(nullptr, p);
  map->om_map = DB_OFFSET_NULL;
  map->om_length = 0;
}

void ddl_oidmap_free_map(ddl_oidmap_t *map) {
  if (map == nullptr || map->om_map == DB_OFFSET_NULL)
    return;
  void *p = dbm_based_get(&map->om_map, DB_OFFSET_NULL);
  if (p != nullptr && dbm_free(nullptr, p) != 0)
    return; // not ours: a database's own bitmap
  map->om_length = 0;
  map->om_map = DB_OFFSET_NULL;
}

} // extern "C"
