/*
 * sbuf(9) of the shim, the least a sysctl handler needs: a buffer that grows
 * as text is appended (sbuf_printf) and, for one made by
 * sbuf_new_for_sysctl, is copied out to the request with its terminating
 * NUL by sbuf_finish.
 *
 * Leaves out: fixed-length buffers, drain functions other than the sysctl
 * one, sbuf_cat/sbuf_bcat/sbuf_putc, and draining before sbuf_finish (the
 * whole text is kept until then).
 */
#ifndef TAVIX_KERN_SBUF_H
#define TAVIX_KERN_SBUF_H

#include <kern/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct sysctl_req;

struct sbuf {
  char *s_buf;              /* the text, NUL-terminated */
  size_t s_len;             /* bytes of text */
  size_t s_size;            /* room of s_buf */
  int s_error;              /* first error (ENOMEM), sticky */
  int s_finished;           /* sbuf_finish ran */
  int s_dynamic;            /* the sbuf record itself was allocated here */
  struct sysctl_req *s_req; /* copy-out target, NULL when none */
};

/* A buffer whose text sbuf_finish copies out to req. s NULL: one is
 * allocated (and freed by sbuf_delete). buf is ignored (the shim always
 * allocates), length is the first room. NULL without memory. */
struct sbuf *sbuf_new_for_sysctl(struct sbuf *s, char *buf, int length, struct sysctl_req *req);
/* Appends formatted text; 0, or -1 once the buffer has an error. */
int sbuf_printf(struct sbuf *s, const char *fmt, ...) __attribute__((format(__printf__, 2, 3)));
/* Ends the text and copies it (with its NUL) to the request; 0 or the
 * error (ENOMEM without memory, or the copy-out's error). */
int sbuf_finish(struct sbuf *s);
const char *sbuf_data(struct sbuf *s);
ssize_t sbuf_len(struct sbuf *s);
void sbuf_delete(struct sbuf *s);

#ifdef __cplusplus
}
#endif

#endif
