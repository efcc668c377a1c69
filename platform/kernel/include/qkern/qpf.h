/*
 * Fake of the platform kernel's platform-operations table `qpf`.
 *
 * The real table is a C structure of the 32-bit kernel whose slots the
 * modules address by byte position. Here each record (the top level, the
 * properties record, the routing-engine operations record) is a byte array
 * addressed by those positions for the value slots, beside a table of named
 * hook slots (one per 4-byte position) for the function and pointer slots,
 * since a host pointer does not fit a 4-byte slot. A hook slot keeps the
 * function and the name it was installed under, so a test can compare the
 * whole table with a golden snapshot. Multi-byte values are little-endian,
 * as on the kernel's ARM and x86 targets. All slots start at 0 / empty.
 */
#ifndef TAVIX_QKERN_QPF_H
#define TAVIX_QKERN_QPF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QPF_TOP_SIZE 64
#define QPF_PROPS_SIZE 1024
#define QPF_REOPS_SIZE 128

typedef void (*qpf_fn_t)(void);

struct qpf_hook {
  qpf_fn_t qh_fn;      /* function installed, or NULL */
  const void *qh_ptr;  /* data pointer installed, or NULL */
  const char *qh_name; /* name it was installed under, NULL when empty */
};

struct qpf_rec {
  const char *qr_name;
  size_t qr_size;
  uint8_t *qr_bytes;
  struct qpf_hook *qr_hooks; /* qr_size / 4 entries */
};

/* The table, reached through a pointer as in the kernel. Top-level slots:
 * 28 the product-property initialiser, 36 the properties record, 40 the
 * routing-engine operations record. */
struct qpf_table {
  struct qpf_rec qpf_top;
  struct qpf_rec qpf_props;
  struct qpf_rec qpf_reops;
};
extern struct qpf_table *qpf;

#define QPF_TOP_PROD_PROP_INIT 28
#define QPF_TOP_PROPS 36
#define QPF_TOP_REOPS 40

struct qpf_rec *qpf_top(void);
struct qpf_rec *qpf_props(void);
struct qpf_rec *qpf_reops(void);

/* Value slots. An offset outside the record panics. */
uint8_t qpf_get8(const struct qpf_rec *r, size_t off);
uint16_t qpf_get16(const struct qpf_rec *r, size_t off);
uint32_t qpf_get32(const struct qpf_rec *r, size_t off);
void qpf_set8(struct qpf_rec *r, size_t off, uint8_t v);
void qpf_set16(struct qpf_rec *r, size_t off, uint16_t v);
void qpf_set32(struct qpf_rec *r, size_t off, uint32_t v);
void qpf_or8(struct qpf_rec *r, size_t off, uint8_t bits);
void qpf_clr8(struct qpf_rec *r, size_t off, uint8_t bits);
void qpf_or16(struct qpf_rec *r, size_t off, uint16_t bits);
void qpf_clr16(struct qpf_rec *r, size_t off, uint16_t bits);
void qpf_or32(struct qpf_rec *r, size_t off, uint32_t bits);
void qpf_clr32(struct qpf_rec *r, size_t off, uint32_t bits);

/* Hook slots (offset a multiple of 4). */
void qpf_hook_set(struct qpf_rec *r, size_t off, qpf_fn_t fn, const char *name);
void qpf_ptr_set(struct qpf_rec *r, size_t off, const void *ptr, const char *name);
void qpf_hook_clear(struct qpf_rec *r, size_t off);
qpf_fn_t qpf_hook_fn(const struct qpf_rec *r, size_t off);
const void *qpf_ptr(const struct qpf_rec *r, size_t off);
/* The name installed at off, or NULL when the slot is empty. */
const char *qpf_hook_name(const struct qpf_rec *r, size_t off);

#define QPF_HOOK(rec, off, fn) qpf_hook_set((rec), (off), (qpf_fn_t)(void (*)(void))(fn), #fn)

/* Appends the record as text: one line per non-zero 32-bit word
 * "<rec>+<off>: 0x<hex>" and one per hook slot "<rec>+<off> -> <name>".
 * Returns the length the full text needs (like snprintf). */
size_t qpf_snapshot(char *buf, size_t size);

/* Puts every record back to zero and empty (a fresh kernel). */
void qpf_reset(void);

#ifdef __cplusplus
}
#endif

#endif
