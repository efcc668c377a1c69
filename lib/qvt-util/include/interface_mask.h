/*
 * Interface-type masks: a set of interface types, one bit per row of the
 * interface-type table (interface_info.h), in six 32-bit words. Type i is bit
 * i % 32 of word i / 32; the bits above the table's last row stay 0.
 *
 * interface_mask_table holds one single-bit mask per row, each filled on its
 * first use and never changed afterwards. Single-threaded: the table's lazy
 * filling is not guarded.
 */
#ifndef TAVIX_LIB_QVT_UTIL_INTERFACE_MASK_H
#define TAVIX_LIB_QVT_UTIL_INTERFACE_MASK_H

#include <stddef.h>
#include <stdint.h>

#include "interface_info.h"

#ifdef __cplusplus
extern "C" {
#endif

#define INTERFACE_MASK_WORDS 6

typedef struct interface_mask {
  uint32_t im_words[INTERFACE_MASK_WORDS];
} interface_mask_t;

/* One mask per interface type, holding that type's bit alone once filled. */
extern interface_mask_t interface_mask_table[INTERFACE_INFO_ROWS];

/* dst = first | (or &) every further mask, the list ended by NULL. dst may be
 * first. Returns dst, or NULL (nothing done) when dst is NULL. */
interface_mask_t *interface_mask_or(interface_mask_t *dst, const interface_mask_t *first, ...);
interface_mask_t *interface_mask_and(interface_mask_t *dst, const interface_mask_t *first, ...);
/* Sets all words to 0; returns mask. */
interface_mask_t *interface_mask_clear(interface_mask_t *mask);
/* Copies src into dst; returns dst. */
interface_mask_t *interface_mask_copy(interface_mask_t *dst, const interface_mask_t *src);
/* Adds to mask (without clearing it) the bit of every interface type whose
 * 64-bit flag word intersects selector. The flag word of a row is its
 * ii_class_mask in bits 0-31 and its ii_class_mask2 in bits 32-63. Nothing
 * when mask is NULL. */
void interface_mask_from_flags(interface_mask_t *mask, uint64_t selector);

/* sysctl(3), unchanged. */
int qvt_sysctl(const int *name, unsigned int namelen, void *oldp, size_t *oldlenp, const void *newp,
               size_t newlen);

#ifdef __cplusplus
}
#endif

#endif
