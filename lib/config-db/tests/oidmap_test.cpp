// Object-id maps: the sizing rule from "/config/db_ext" and "hw.physmem", the
// bit operations on maps in process memory, in a database header and seen
// through the database pool.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "dbm.h"
#include "oidmap.h"
#include "ppool.h"
#include "sysctl_store.h"
#include "temp_root.h"

namespace {

using tavix::testing::RootedTest;

// RootedTest provides root_, whose path and write_file place files such as /config/db_ext under
// the test's own root.
class OidMap : public RootedTest {};

// ddl_oidmap_set_size(0) recomputes the size from db_ext and hw.physmem. Each case first removes
// both, so no earlier case leaks into the next.
TEST_F(OidMap, SizeFollowsTheRule) {
  constexpr uint64_t MiB = 1u << 20;
  struct Case {
    const char *what;
    const char *db_ext; // nullptr: no file
    int width;          // bytes of hw.physmem, 0: not set
    uint64_t memory;
    uint32_t size;
  } cases[] = {
      {"db_ext wins", "1", 4, 512 * MiB, 0x200000},
      {"empty db_ext is ignored", "", 4, 512 * MiB, 0x80000},
      {"512 MiB", nullptr, 4, 512 * MiB, 0x80000},
      {"200 MiB", nullptr, 4, 200 * MiB, 0x40000},
      {"1 GiB", nullptr, 4, 1024 * MiB, 0x100000},
      {"3 GiB is capped", nullptr, 4, 3072 * MiB, 0x100000},
      {"tiny memory", nullptr, 4, 1, 0x100000},
      {"no sysctl", nullptr, 0, 0, 0x100000},
      {"64-bit value", nullptr, 8, 512 * MiB, 0x80000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string ext = root_.path("/config/db_ext");
    unlink(ext.c_str());
    if (c.db_ext != nullptr)
      root_.write_file("/config/db_ext", c.db_ext);
    sysctl_store_remove("hw.physmem");
    // width chooses how hw.physmem is stored: 4 as SYSCTL_KIND_UINT truncated to 32 bits, 8 as
    // SYSCTL_KIND_ULONG; 0 leaves it unset.
    if (c.width == 4) {
      uint32_t v = static_cast<uint32_t>(c.memory);
      ASSERT_EQ(sysctl_store_set("hw.physmem", SYSCTL_KIND_UINT, &v, 4, 0), 0);
    } else if (c.width == 8) {
      ASSERT_EQ(sysctl_store_set("hw.physmem", SYSCTL_KIND_ULONG, &c.memory, 8, 0), 0);
    }
    ddl_oidmap_set_size(0);
    EXPECT_EQ(ddl_oidmap_get_size(), c.size);
    // Each map byte holds eight ids, so the id limit is eight times the size, e.g. 0x80000 bytes
    // give 0x400000.
    EXPECT_EQ(ddl_max_oid(), c.size * 8);
  }
  // A nonzero argument sets the size directly, with no file or sysctl consulted.
  ddl_oidmap_set_size(0x1234);
  EXPECT_EQ(ddl_oidmap_get_size(), 0x1234u);
}

TEST_F(OidMap, BitsOfAProcessMap) {
  // A 0x1000-byte map covers ids 0 to 0x7fff.
  ddl_oidmap_set_size(0x1000);
  ddl_oidmap_t *map = &ddl_diff_created;
  EXPECT_EQ(map->om_map, DB_OFFSET_NULL);
  EXPECT_EQ(ddl_oidmap_test(map, 13), 0); // no bitmap yet
  ddl_oidmap_set(map, 13);                // nothing to set
  ddl_oidmap_reset_map(map);
  ASSERT_EQ(map->om_length, 0x1000u);
  ASSERT_NE(map->om_map, DB_OFFSET_NULL);
  db_offset_t first = map->om_map;
  ddl_oidmap_set(map, 13);
  // Id 13 is byte 1, bit 5 (13 / 8 = 1, 13 % 8 = 5), so the test returns that byte masked with
  // 0x20 rather than 1.
  EXPECT_EQ(ddl_oidmap_test(map, 13), 0x20);
  EXPECT_EQ(ddl_oidmap_test(map, 12), 0);
  // 0x7fff is byte 0xfff, bit 7, hence 0x80.
  ddl_oidmap_set(map, 0x8000 - 1);
  EXPECT_EQ(ddl_oidmap_test(map, 0x8000 - 1), 0x80);
  // Ids at or past length * 8 are ignored by set, test and clear alike.
  ddl_oidmap_set(map, 0x8000); // one past the map
  EXPECT_EQ(ddl_oidmap_test(map, 0x8000), 0);
  EXPECT_EQ(ddl_oidmap_test(map, 0xffffffffu), 0);
  ddl_oidmap_clear(map, 13);
  EXPECT_EQ(ddl_oidmap_test(map, 13), 0);
  ddl_oidmap_clear(map, 0x8000);
  // Resetting again keeps the one bitmap and clears it.
  ddl_oidmap_reset_map(map);
  EXPECT_EQ(map->om_map, first);
  EXPECT_EQ(ddl_oidmap_test(map, 0x8000 - 1), 0);
  // Freeing zeroes both the length and the offset, which makes the second free do nothing.
  ddl_oidmap_free_map(map);
  EXPECT_EQ(map->om_length, 0u);
  EXPECT_EQ(map->om_map, DB_OFFSET_NULL);
  ddl_oidmap_free_map(map); // frees once
  EXPECT_EQ(dbm_mal_verify(nullptr, 1), 0);
  // NULL maps are accepted everywhere.
  EXPECT_EQ(ddl_oidmap_test(nullptr, 1), 0);
  ddl_oidmap_set(nullptr, 1);
  ddl_oidmap_clear(nullptr, 1);
  ddl_oidmap_reset_map(nullptr);
  ddl_oidmap_free_map(nullptr);
}

// The map lives at byte 56 of a database header, and its bitmap is allocated inside the file by
// dbm_calloc, so om_map holds a file offset, not a pointer.
TEST_F(OidMap, MapInADatabaseHeaderAndThroughThePool) {
  std::string path = root_.path("/var/run/c.db");
  int flags = 0x0C | DBM_O_CREATE;
  dbm_t db = dbm_open(path.c_str(), dbm_compat_address(path.c_str()), 1452, 0x80000, &flags);
  ASSERT_NE(db, nullptr) << dbm_last_error();
  auto *map = reinterpret_cast<ddl_oidmap_t *>(static_cast<uint8_t *>(dbm_header(db)) + 56);
  map->om_length = 0x400;
  ASSERT_EQ(dbm_based_set(&map->om_map, dbm_calloc(db, 1, 0x400), DB_OFFSET_NULL), 0);
  EXPECT_LT(map->om_map, dbm_size(db)); // an offset within the file
  ddl_oidmap_set(map, 4097);
  // 4097 is byte 512, bit 1, inside the 0x400-byte map (ids below 0x2000), hence 0x2.
  EXPECT_EQ(ddl_oidmap_test(map, 4097), 0x2);
  // A map inside a database header is left alone by ddl_oidmap_free_map: its length and its bits
  // survive.
  ddl_oidmap_free_map(map); // the database's own map is not freed
  EXPECT_EQ(map->om_length, 0x400u);
  EXPECT_EQ(ddl_oidmap_test(map, 4097), 0x2);
  ASSERT_EQ(dbm_sync(db), 0);

  // Opening the same file through ppool gives a second view of the header, and a bit set through
  // one view shows through the other, as id 5 (byte 0, bit 5, 0x20) does.
  dbm_t pool = ppool_open(path.c_str(), 0, 0, 0);
  ASSERT_NE(pool, nullptr) << dbm_last_error();
  auto *pmap = reinterpret_cast<ddl_oidmap_t *>(static_cast<uint8_t *>(dbm_header(pool)) + 56);
  ASSERT_EQ(dbm_page_word(pmap) & 1, 1u); // resolved through the pool
  EXPECT_EQ(ddl_oidmap_test(pmap, 4097), 0x2);
  ddl_oidmap_set(map, 5);
  EXPECT_EQ(ddl_oidmap_test(pmap, 5), 0x20);
  ppool_close(pool);
  EXPECT_EQ(dbm_close(pool), 0);
  EXPECT_EQ(dbm_close(db), 0);
}

// A map record in a database header comes from the file: whatever offset and
// length it holds, the bit operations stay within the file's bytes.
TEST_F(OidMap, RecordFromAFileNeverReachesPastIt) {
  std::string path = root_.path("/var/run/d.db");
  int flags = 0x0C | DBM_O_CREATE;
  dbm_t db = dbm_open(path.c_str(), dbm_compat_address(path.c_str()), 1452, 0x80000, &flags);
  ASSERT_NE(db, nullptr) << dbm_last_error();
  dbm_t pool = ppool_open(path.c_str(), 0, 0, 0);
  ASSERT_NE(pool, nullptr) << dbm_last_error();
  // Offset 64 in the header is used here, a separate slot from the 56 of the previous test.
  auto *map = reinterpret_cast<ddl_oidmap_t *>(static_cast<uint8_t *>(dbm_header(db)) + 64);
  auto *pmap = reinterpret_cast<ddl_oidmap_t *>(static_cast<uint8_t *>(dbm_header(pool)) + 64);
  const uint32_t size = static_cast<uint32_t>(dbm_size(db));
  // The last 16 bytes are saved and put back after each case, because cases whose bitmap starts
  // there set and clear bits in them.
  auto *last = static_cast<uint8_t *>(db) + size - 16; // the file's last 16 bytes
  const std::string saved(reinterpret_cast<char *>(last), 16);
  struct Case {
    const char *what;
    uint32_t offset, length;
    // With the bitmap starting 16 bytes before the end, only 16 * 8 = 128 ids fall inside the file
    // whatever the length claims, so 127 is set and 128 is not.
    uint32_t inside; // ids below this lie in the file
  } cases[] = {
      {"bitmap past the end of the file", size + 4096, 0x400, 0},
      {"bitmap past the window", 0xfffffff0u, 0x400, 0},
      {"length running past the end", size - 16, 0x10000000u, 16 * 8},
      {"length past 32 bits of ids", size - 16, 0xffffffffu, 16 * 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    map->om_map = c.offset;
    map->om_length = c.length;
    // These ids sit on both sides of the 128 boundary and reach far beyond it, up to 0x7fffffff.
    for (uint32_t oid : {0u, 7u, 100u, 127u, 128u, 129u, 4096u, 1u << 20, 0x7fffffffu}) {
      SCOPED_TRACE(oid);
      ddl_oidmap_set(map, oid);
      EXPECT_EQ(ddl_oidmap_test(map, oid) != 0, oid < c.inside);
      // The process view and the pool view must agree on every id.
      EXPECT_EQ(ddl_oidmap_test(pmap, oid) != 0, oid < c.inside);
      ddl_oidmap_clear(map, oid);
      EXPECT_EQ(ddl_oidmap_test(map, oid), 0);
    }
    if (c.inside != 0) {
      ddl_oidmap_set(map, 3);
      ddl_oidmap_reset_map(map); // zeroes the bytes inside the file only
      EXPECT_EQ(ddl_oidmap_test(map, 3), 0);
    }
    memcpy(last, saved.data(), saved.size());
  }
  // An empty record is restored before the allocator check and closing.
  map->om_map = DB_OFFSET_NULL;
  map->om_length = 0;
  EXPECT_EQ(dbm_mal_verify(db, 1), 0);
  ppool_close(pool);
  EXPECT_EQ(dbm_close(pool), 0);
  EXPECT_EQ(dbm_close(db), 0);
}

} // namespace
