/*
 * Index tables: small integer indices mapped to pointers without a contiguous
 * array. itable16_t is a three-level radix tree over a 16-bit index (16 groups
 * of 4096 indices, each a block of 64 leaf blocks of 64 slots); itable32_t is a
 * top itable16_t over the high 16 bits whose slots hold itable16_t sub-tables
 * over the low 16 bits, so a lookup is six array steps and no key comparison.
 *
 * Memory grows in blocks of 64 pointers only where indices are used; an
 * emptied group or sub-table is returned at once. All memory goes through the
 * table's allocation and release callbacks. No locking: a table belongs to one
 * thread at a time.
 *
 * Results: 0 success; 1 index above the limit; 12 (ENOMEM) when an allocation
 * fails or no free index is left. A failed insert keeps every entry stored
 * before it; blocks allocated on the way stay attached, empty.
 */
#ifndef TAVIX_LIB_QVT_UTIL_ITABLE_H
#define TAVIX_LIB_QVT_UTIL_ITABLE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ITABLE_OK 0
#define ITABLE_ELIMIT 1
#define ITABLE_ENOMEM 12

typedef void *(*itable_alloc_fn)(void *arg, size_t size);
typedef void (*itable_free_fn)(void *arg, void *ptr);

/* The C library's malloc and free; the argument is ignored. */
void *itable_def_alloc(void *arg, size_t size);
void itable_def_free(void *arg, void *ptr);

typedef struct itable16 {
  uint32_t it16_next;  /* one past the highest index stored; 0 when empty */
  uint32_t it16_limit; /* indices must be below it: 1..65536 */
  uint32_t it16_zero;
  itable_alloc_fn it16_alloc;
  itable_free_fn it16_free;
  void *it16_arg;
  uint8_t it16_reuse; /* 0: append mode; else fill holes first */
  uint8_t it16_zero2;
  int16_t it16_count[16]; /* non-empty slots per group of 4096 indices */
  void ***it16_dir[16];   /* per group: 64 pointers to leaf blocks of 64 slots */
} itable16_t;

typedef struct itable32 {
  uint32_t it32_next;  /* one past the highest index stored */
  uint32_t it32_limit; /* largest index accepted */
  uint32_t it32_zero;
  itable_alloc_fn it32_alloc;
  itable_free_fn it32_free;
  void *it32_arg;
  uint8_t it32_zero1;
  uint8_t it32_reuse; /* handed down to every sub-table */
  uint8_t it32_zero2;
  itable16_t *it32_top; /* high 16 bits -> itable16_t sub-table over the low 16 bits */
} itable32_t;

/* ---- 16-bit tables ---- */

/* A new empty table (limit 65536, append mode) allocated through alloc; NULL
 * when that fails. */
itable16_t *itable16_create(itable_alloc_fn alloc, itable_free_fn release, void *arg);
itable16_t *itable16_create_default(void);
/* Accepts 1..65536 and ignores any other value; entries and it16_next stay. */
void itable16_set_limit(itable16_t *t, uint32_t limit);
void itable16_set_reuse(itable16_t *t, uint8_t reuse);
/* Stores ptr at *index, replacing what was there. 1 when *index is not below
 * the limit, 12 when a block cannot be allocated, else 0. */
int itable16_insert(itable16_t *t, void *ptr, const uint16_t *index);
/* Stores ptr at a free index chosen by the reuse mode and reports it in *out;
 * 12 when no index is free or an allocation fails. */
int itable16_add(itable16_t *t, void *ptr, uint16_t *out);
/* Stores ptr at it16_next and reports that index; 12 when at the limit. */
int itable16_append(itable16_t *t, void *ptr, uint16_t *out);
/* Swaps ptr into *index when the slot's blocks exist and the index is below
 * it16_next; returns the previous pointer (NULL when the slot was empty or
 * nothing was stored). */
void *itable16_replace(itable16_t *t, const uint16_t *index, void *ptr);
/* The pointer at *index, or NULL (also for a NULL table). */
void *itable16_lookup(const itable16_t *t, const uint16_t *index);
/* Empties the slot; releases a group whose last entry went. */
void itable16_remove(itable16_t *t, const uint16_t *index);
/* The first stored pointer at an index above *index (from 0 inclusive when
 * index is NULL), its index in *out when out is not NULL; NULL at the end. */
void *itable16_getnext(const itable16_t *t, const uint16_t *index, uint16_t *out);
/* Releases every block and the table; returns the number of non-empty slots. */
uint32_t itable16_destroy(itable16_t *t);

/* ---- 32-bit tables ---- */

/* A new table with the default callbacks, limit 0xFFFFFFFF, append mode. */
itable32_t *itable32_create(void);
itable32_t *itable32_create_ex(itable_alloc_fn alloc, itable_free_fn release, void *arg);
/* Largest index accepted; NULL table or limit 0: nothing changes. */
void itable32_set_limit(itable32_t *t, uint32_t limit);
void itable32_set_reuse(itable32_t *t, uint8_t reuse);
int itable32_insert(itable32_t *t, void *ptr, const uint32_t *index);
int itable32_add(itable32_t *t, void *ptr, uint32_t *out);
void *itable32_replace(itable32_t *t, const uint32_t *index, void *ptr);
void *itable32_lookup(const itable32_t *t, const uint32_t *index);
void itable32_remove(itable32_t *t, const uint32_t *index);
void *itable32_getnext(const itable32_t *t, const uint32_t *index, uint32_t *out);
/* Releases every sub-table, the top table and the table; returns the number
 * of pointers that were stored. */
uint32_t itable32_destroy(itable32_t *t);

#ifdef __cplusplus
}
#endif

#endif /* TAVIX_LIB_QVT_UTIL_ITABLE_H */
