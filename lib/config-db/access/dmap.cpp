// Daemon maps: a daemon's index in a caller's daemon table, the names of the
// daemons set in a 256-bit map, whether the configuration disables a daemon,
// and a debugger aid that resolves a based pointer field.
#include <string.h>

#include "access_internal.h"
#include "compat.h"
#include "dbm.h"

using namespace tavix::varnel::access;

namespace {

// Daemon bitmaps hold one bit per daemon index.
constexpr unsigned kDaemonBits = 256;

bool map_bit(const uint8_t *map, unsigned bit) {
  return bit < kDaemonBits && ((map[bit / 8] >> (bit % 8)) & 1);
}

} // namespace

extern "C" int dmap_find_dae(const dmap_entry_t *table, const char *name) {
  if (!table || !name)
    return -1;
  for (const dmap_entry_t *e = table; e->dme_name; e++)
    if (strcmp(e->dme_name, name) == 0)
      return int(e->dme_index);
  return -1;
}

extern "C" char *dmap_format_names(const dmap_entry_t *table, const uint8_t *map, char *buf,
                                   int size) {
  if (!buf || size <= 0)
    return buf;
  buf[0] = '\0';
  if (!table || !map)
    return buf;
  uint8_t seen[kDaemonBits / 8] = {};
  size_t used = 0;
  // The first entry is never listed; the table ends at an entry whose first
  // two words are 0.
  for (const dmap_entry_t *e = table + 1; e->dme_index || e->dme_second; e++) {
    unsigned bit = e->dme_index % kDaemonBits;
    if (!map_bit(map, e->dme_index) || map_bit(seen, bit))
      continue;
    seen[bit / 8] |= uint8_t(1u << (bit % 8));
    if (used)
      used += size_t(snprintf_safe(buf + used, size_t(size) - used, " | "));
    used += size_t(
        snprintf_safe(buf + used, size_t(size) - used, "%s", e->dme_name ? e->dme_name : ""));
    if (used + 1 >= size_t(size))
      break;
  }
  return buf;
}

extern "C" int dax_daemon_not_configured(const char *name) {
  void *db = dax_get_dbmp();
  void *opened = nullptr;
  if (!db) {
    std::string path = tavix::varnel::path_entry("path_veltrin_data", "/var/run/db/veltrin.data");
    db = opened = db_open(path.c_str(), nullptr, 0, 0, 0);
    if (!db)
      return 0;
  }
  // The handle opened here is closed on every path.
  struct Close {
    void *db;
    ~Close() {
      if (db)
        db_close(db);
    }
  } close{opened};
  unsigned index = dbs_daemon_name_to_index(name);
  if (index == 0)
    return 0;
  db_header_t *h = db_header(db);
  // An index past the map (a name missing from a table of 256 or more)
  // tests no bit.
  return h && map_bit(h->dh_not_configured, index) ? 1 : 0;
}

extern "C" void *gdb_to_addr(const uint32_t *field) {
  if (!field || *field == 0xFFFFFFFFu)
    return nullptr;
  uintptr_t page = dbm_page_word(field) & ~uintptr_t(1);
  return reinterpret_cast<void *>(page + *field);
}
