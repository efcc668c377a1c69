/*
 * Object-id maps: bitmaps indexed by 32-bit object id. One lives in every
 * configuration database header (the ids in use); nine process-wide diff maps
 * record what a change created, referenced, annotated, activated, deactivated,
 * made inactive, gave a choice, protected or unprotected.
 *
 * A map record is 8 bytes wherever it is stored: the bitmap's length in bytes
 * and a based pointer to it (storage engine, dbm.h) that is DB_OFFSET_NULL
 * when there is none. Bit n (byte n / 8, least significant bit first) stands
 * for object id n; ids at or past 8 x length test clear and are never written.
 * Every map is sized by one process-wide rule (ddl_oidmap_get_size).
 */
#ifndef TAVIX_LIB_CONFIG_DB_OIDMAP_H
#define TAVIX_LIB_CONFIG_DB_OIDMAP_H

#include <stdint.h>

#include "dbm.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ddl_oidmap {
  uint32_t om_length; /* bytes in the bitmap, 0 = no bitmap */
  db_offset_t om_map; /* based pointer to the bitmap, DB_OFFSET_NULL = none */
} ddl_oidmap_t;

/* The diff maps, filled by the process that tracks a change. */
extern ddl_oidmap_t ddl_diff_created;
extern ddl_oidmap_t ddl_diff_referenced;
extern ddl_oidmap_t ddl_diff_annotated;
extern ddl_oidmap_t ddl_diff_activated;
extern ddl_oidmap_t ddl_diff_deactivated;
extern ddl_oidmap_t ddl_diff_inactive;
extern ddl_oidmap_t ddl_diff_haschoice;
extern ddl_oidmap_t ddl_diff_protected;
extern ddl_oidmap_t ddl_diff_unprotected;

/* Sets the process-wide map size: exactly size bytes, or for 0 by the rule:
 * 0x200000 when "/config/db_ext" (under the system root) exists and is not
 * empty; else ((physical memory in KiB) + 0x1ffff) & 0x7e0000 from the
 * sysctl "hw.physmem" (its low 32 bits), where 0 or a value above 0x100000
 * (and an unreadable sysctl) gives 0x100000. */
void ddl_oidmap_set_size(uint32_t size);
/* The map size in bytes, decided by the rule when not yet set. */
uint32_t ddl_oidmap_get_size(void);
/* 8 x the map size (ids a map holds); 0 while the size is undecided. */
uint32_t ddl_max_oid(void);

/* Non-zero (the bit's value within its byte, e.g. 0x20 for id 13) when the
 * id's bit is set; 0 when clear, outside the map, or map is NULL or has no
 * bitmap. */
int ddl_oidmap_test(const ddl_oidmap_t *map, uint32_t oid);
/* Sets / clears the id's bit when it lies inside the map; otherwise nothing. */
void ddl_oidmap_set(ddl_oidmap_t *map, uint32_t oid);
void ddl_oidmap_clear(ddl_oidmap_t *map, uint32_t oid);
/* Clears a map's bitmap whole; a map without one gets a zeroed bitmap of the
 * process-wide size in the process arena (or stays without one, length 0,
 * when that cannot be allocated or addressed from the record). */
void ddl_oidmap_reset_map(ddl_oidmap_t *map);
/* Frees a bitmap that ddl_oidmap_reset_map allocated; the map becomes length
 * 0, pointer DB_OFFSET_NULL. A map without a bitmap is left alone, and so is
 * a map whose bitmap is not a process-arena block (a database's own map
 * belongs to the storage engine). */
void ddl_oidmap_free_map(ddl_oidmap_t *map);

#ifdef __cplusplus
}
#endif

#endif
