/*
 * XML-API client: one session with a child that speaks the management
 * daemon's XML API on its standard input and output. The request is written
 * whole, then the write side is closed (one request per session); the reply
 * is read without blocking, tokenised into reply nodes kept in order, and
 * each node is handed to the element callback as it arrives.
 *
 * A session in text mode reads plain output instead (a command's output):
 * every line becomes one text node, nothing is malformed.
 *
 * Reply nodes: kind POX_START (3) start element, POX_TEXT (4) text, POX_END
 * (5) end element, POX_COMMENT (6) comment, POX_EMPTY (8) empty element; a
 * name (elements) or the text as received (still escaped), the attribute text
 * as received, and a repeat count (the node stands for 1 + count copies).
 *
 * One thread owns a session. Does not model: namespaces, CDATA, DTDs,
 * processing instructions other than the XML declaration (skipped), more
 * than one request per session.
 */
#ifndef TAVIX_PLATFORM_PROC_POX_H
#define TAVIX_PLATFORM_PROC_POX_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define POX_START 3
#define POX_TEXT 4
#define POX_END 5
#define POX_COMMENT 6
#define POX_EMPTY 8
#define POX_EMPTY_ALT 9 /* accepted as empty element by the renderers */

/* Reply limits: a reply larger than this is an error. */
#define POX_REPLY_MAX (16u * 1024 * 1024)

typedef struct pox_node {
  int pn_kind;
  char *pn_name;  /* element name, or the text / comment as received */
  char *pn_attrs; /* attribute text as received ("" when none) */
  int pn_repeat;  /* further copies of this node */
  int pn_sent;    /* sent-marks, for the caller */
  struct pox_node *pn_next;
} pox_node_t;

/* Called for each reply node as it is read: depth of the node (0 for the
 * outermost element and what surrounds it), its kind, name or text, and
 * attribute text. */
typedef void (*pox_element_cb_t)(int depth, int kind, const char *name, const char *attrs,
                                 void *ctx);

typedef struct pox_session pox_session_t;

/* Result status of a session (pox_get_status). */
#define POX_STATUS_IDLE 0    /* nothing pending: the reply is complete or ended */
#define POX_STATUS_PENDING 1 /* a reply is being read */
#define POX_STATUS_ERROR 2   /* the reply was malformed or could not be read */

/* Makes a session on the child's request descriptor wfd (-1: none) and
 * reply descriptor rfd; both become the session's. text non-zero: text mode.
 * NULL with errno ENOMEM. */
pox_session_t *pox_open(int wfd, int rfd, int text);
/* Closes both descriptors and frees the session and its nodes; NULL ok. */
void pox_free(pox_session_t *ps);

/* Writes the request and closes the write side. 0, or -1 with errno (the
 * result text says why). */
int pox_write_command(pox_session_t *ps, const char *request);
/* Closes the write side only (ends the session's input). */
void pox_close_input(pox_session_t *ps);
/* Makes the reply descriptor non-blocking and marks a reply pending.
 * 0, or -1 with errno. */
int pox_read_reply_nonblock_start(pox_session_t *ps);
void pox_set_element_callback(pox_session_t *ps, pox_element_cb_t cb, void *ctx);

/* Reads what is available and parses it. Returns POX_READ_MORE (nothing
 * complete yet), POX_READ_REPLY (the outermost element closed; later calls
 * may still read), POX_READ_EOF (end of output) or POX_READ_ERROR
 * (malformed reply or read error; the result text says which). */
#define POX_READ_MORE 0
#define POX_READ_REPLY 1
#define POX_READ_EOF 2
#define POX_READ_ERROR -1
int pox_read_available(pox_session_t *ps);

int pox_get_fd(const pox_session_t *ps);
int pox_get_status(const pox_session_t *ps);
/* "ok", "reading reply" or the error text; valid until the next call. */
const char *pox_get_result_string(const pox_session_t *ps);
const pox_node_t *pox_get_nodes(const pox_session_t *ps);
int pox_get_node_count(const pox_session_t *ps);

/* Tag texts, malloc'd (the caller frees them), NULL when memory is short.
 * make_tag renders any node by its kind (text as received). */
char *pox_xml_make_open(const char *name, const char *attrs);
char *pox_xml_make_close(const char *name);
char *pox_xml_make_empty(const char *name, const char *attrs);
char *pox_xml_make_comment(const char *text);
char *pox_xml_make_tag(const pox_node_t *node);

#ifdef __cplusplus
}
#endif

#endif
