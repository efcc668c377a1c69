/*
 * Buffered file I/O under the management socket: a line reader (fbuf_) and a
 * queued non-blocking writer (fwbuf_) on one descriptor each.
 *
 * The reader returns whole lines; when no whole line is buffered it reads what
 * the descriptor has now (one read on a non-blocking descriptor), so it never
 * blocks a non-blocking caller. A line longer than the reader's limit is
 * dropped whole (with an error logged), so its tail is never taken for a line
 * of its own. The writer writes what the descriptor takes now and queues the
 * rest; the queue drains on later writes and flushes. A write that would take
 * the queue past FWBUF_MAX_QUEUE is refused, and so is every write after it
 * (FWBUF_REFUSED), so the peer never gets a stream with bytes missing from its
 * middle; what was queued before still drains. A writer closed with
 * FWBUF_CLOSE_DRAIN keeps its queue and descriptor until a process-wide flush
 * (fwbuf_flush(NULL, ...)) has written it out. A held writer (fwbuf_hold)
 * queues its writes and sends them together, so many short replies cost one
 * system call.
 *
 * Does not model: stdio-style formatted I/O, reading and writing through one
 * object, or thread safety of a single reader or writer (one thread each; the
 * process-wide writer list is locked).
 */
#ifndef TAVIX_PLATFORM_FBUF_H
#define TAVIX_PLATFORM_FBUF_H

#include <stddef.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Reader ------------------------------------------------------------ */

typedef struct fbuf fbuf_t;

#define FBUF_RECORD 0x40            /* record mode: each datagram or record ends a line */
#define FBUF_MAX_LINE (1024 * 1024) /* default longest line, terminator excluded */

/* XML token types returned by fbuf_get_xml_namespace. */
#define FBUF_XML_START 3 /* <name attrs> : text = name, rest = attributes */
#define FBUF_XML_TEXT 4  /* character data between tags : text = the data */
#define FBUF_XML_END 5   /* </name> : text = name */
#define FBUF_XML_EMPTY 8 /* <name attrs/> : text = name, rest = attributes */

/* A reader on fd (not owned: fbuf_close leaves it open); mode 0 or FBUF_RECORD.
 * Returns NULL with errno EINVAL (negative fd, unknown mode) or ENOMEM. */
fbuf_t *fbuf_fdopen(int fd, int mode);
/* Frees the reader; NULL does nothing. The descriptor stays open. */
void fbuf_close(fbuf_t *fb);
/* The next complete line without its LF (a CR before it stays), owned by the
 * reader until the next call. NULL when no complete line is buffered and none
 * can be read now, on a read error (errno set), and at end of input. At end of
 * input a last line without LF is returned first. */
char *fbuf_gets(fbuf_t *fb);
/* Bytes buffered and not yet returned (above 0: a line may be ready). */
size_t fbuf_buffered(const fbuf_t *fb);
/* Non-zero once end of input was seen (or set by fbuf_drop_input). */
int fbuf_eof(const fbuf_t *fb);
/* Drops all buffered input and marks end of input (shutdown for reading). */
void fbuf_drop_input(fbuf_t *fb);
/* Sets the longest accepted line (at least 16 bytes); returns the previous. */
size_t fbuf_set_max_line(fbuf_t *fb, size_t max);
/* Number of over-long lines dropped so far. */
size_t fbuf_dropped_lines(const fbuf_t *fb);
/* The buffered bytes not yet returned, for a user that takes the raw input
 * over; *len gets their count. NULL (and *len 0) when none. The bytes stay
 * buffered. */
const char *fbuf_record_data(fbuf_t *fb, size_t *len);
/* The next XML token of the input: *type gets an FBUF_XML_* value, *text the
 * element name or character data, *rest the attribute text of a start tag
 * (else ""), all owned by the reader until the next call. With ns not NULL, a
 * prefix "ns:" of element names is removed. Returns 1 for a token, 0 when none
 * is complete now or at end of input (fbuf_eof tells which). Comments and
 * processing instructions are skipped. */
int fbuf_get_xml_namespace(fbuf_t *fb, int *type, const char *ns, char **text, char **rest);
/* Traces input: with read_opts non-zero every line returned is logged at
 * debug priority as "<tag>: <-- <line>"; 0 stops. write_opts is kept for the
 * caller's symmetry and not used by the reader. */
void fbuf_trace_tagged(fbuf_t *fb, const char *tag, unsigned read_opts, unsigned write_opts);

/* ---- Writer ------------------------------------------------------------ */

typedef struct fwbuf fwbuf_t;

#define FWBUF_SEQPACKET 0x400  /* fdopen: each write is one record, never split */
#define FWBUF_CLOSE_DRAIN 0x8  /* close: queued data stays to be flushed later */
#define FWBUF_CLOSE_ABORT 0x40 /* close: drop the queue at once */
#define FWBUF_NO_CRLF 0x400    /* fwbuf_add_crlf: add no line end */
#define FWBUF_BLOCKED 0x4      /* status: the descriptor did not take everything */
#define FWBUF_REFUSED 0x10     /* status: a write passed the queue limit; all later are refused */
#define FWBUF_HELD 0x20        /* status: writes are queued, not written (fwbuf_hold) */
#define FWBUF_MAX_QUEUE (16u * 1024 * 1024) /* queue limit per writer */

/* A writer on fd, owned from now on (closed by fwbuf_close); flags 0 or
 * FWBUF_SEQPACKET. Returns NULL with errno EINVAL or ENOMEM. */
fwbuf_t *fwbuf_fdopen(int fd, unsigned flags);
/* Writes what the descriptor takes now and queues the rest (after anything
 * already queued). Returns len, or -1 with errno: EPIPE/ECONNRESET etc. from
 * the descriptor, ENOBUFS when the queue would pass FWBUF_MAX_QUEUE or an
 * earlier write did (status FWBUF_REFUSED: nothing more is written until the
 * bit is cleared), EINVAL for bad arguments. flags are write options; none
 * changes the bytes. */
int fwbuf_write(fwbuf_t *fw, const void *buf, size_t len, unsigned flags);
/* As fwbuf_write for an I/O vector (one record in seqpacket mode). */
int fwbuf_writev(fwbuf_t *fw, const struct iovec *iov, int count, unsigned flags);
/* Writes queued data. Returns above 0 while data stays queued, 0 when all is
 * written, -1 with errno on error. With fw NULL, flushes every writer of the
 * process, including those closed with FWBUF_CLOSE_DRAIN (which are freed,
 * and their descriptor closed, once written or failed); returns above 0 while
 * any of them has data left, else 0. */
int fwbuf_flush(fwbuf_t *fw, unsigned flags);
/* With on non-zero, holds the writer (status FWBUF_HELD): later writes are
 * queued without a system call, with the queue limit and refusal as always,
 * and are written by fwbuf_flush, by the release of the hold, or once more
 * than 64 KiB is held. Returns 1 when data is queued, else 0. With on 0,
 * releases the hold and writes what is queued: returns as fwbuf_flush.
 * Seqpacket writers send each record at once, held or not. -1 with errno
 * EINVAL for NULL. */
int fwbuf_hold(fwbuf_t *fw, int on);
/* Closes the writer: calls its release routine, then closes the descriptor
 * and frees it, except that with FWBUF_CLOSE_DRAIN and data queued both stay
 * until a process-wide flush has written the data. A held writer closed
 * without FWBUF_CLOSE_ABORT first writes what the descriptor takes now.
 * Returns 0, -1 for NULL. */
int fwbuf_close(fwbuf_t *fw, unsigned flags);
/* Ends text (length *len, room bytes in all) with exactly one CR LF: an
 * existing LF or CR LF at the end is replaced; with FWBUF_NO_CRLF in flags
 * nothing changes. *len is updated. Returns 0, or -1 with errno ENOSPC (text
 * unchanged) or EINVAL. */
int fwbuf_add_crlf(char *text, size_t room, size_t *len, unsigned flags);
/* Traces output: with opts non-zero every write is logged at debug priority
 * as "<tag>: --> <text>"; 0 stops. */
void fwbuf_trace_tagged(fwbuf_t *fw, const char *tag, unsigned opts, unsigned opts2);
/* Bytes queued and not yet written. */
size_t fwbuf_queued(const fwbuf_t *fw);
/* The status bits (FWBUF_BLOCKED, FWBUF_REFUSED, FWBUF_HELD). */
unsigned fwbuf_status(const fwbuf_t *fw);
/* Clears status bits. */
void fwbuf_clear_status(fwbuf_t *fw, unsigned bits);
/* The descriptor of the writer. */
int fwbuf_fileno(const fwbuf_t *fw);
/* User slots: a pointer and a release routine called (with the writer and the
 * pointer) when the writer is closed. */
void fwbuf_set_user(fwbuf_t *fw, void *user, void (*release)(fwbuf_t *fw, void *user));
void *fwbuf_get_user(const fwbuf_t *fw);

#ifdef __cplusplus
}
#endif

#endif
