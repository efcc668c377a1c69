/*
 * XML output helpers of the management daemon, as far as the daemons use
 * them: the process-wide method slots through which XML text is sent to the
 * current peer (send), XML input is read from it (get) and its end of input
 * is tested (eof).
 *
 * The slots are process-wide and unguarded: one thread owns the helpers.
 * The default send method writes to standard output; the default get and eof
 * methods report end of input.
 *
 * The helpers that need the management-socket library (its methods for these
 * slots, the version display, the management-command sender) are in
 * lib/mgmt-xml (mgmt_xml.h), above it.
 *
 * Does not model: the UI element-name table, error and success tags, XML
 * input parsing, or any other helper; later users extend this library.
 */
#ifndef TAVIX_PLATFORM_XMLOUT_H
#define TAVIX_PLATFORM_XMLOUT_H

#ifdef __cplusplus
extern "C" {
#endif

/* A send method: the peer (ignored by printf-like senders), then printf
 * arguments. Returns what the peer's writer returns (<0 on error). */
typedef int (*xml_send_method_t)(void *peer, const char *fmt, ...);
/* A get method: reads the next XML token of the peer; the further arguments
 * are the reader's own. NULL at end of input. */
typedef const char *(*xml_get_method_t)(void *peer, ...);
/* What a get method really is, and the type xml_input_match (xml_session.h)
 * calls it through: the next token's type, text and rest; 1 for a token, 0
 * for none. The slot's type above only carries it; a function installed
 * there must have this type, the default one included. */
typedef int (*xml_reader_t)(void *peer, int *type, char **text, char **rest);
/* An end-of-input test: non-zero when the peer has no more input. */
typedef int (*xml_eof_method_t)(void *peer);

/* Install a method (NULL restores the default); each returns the previous. */
xml_send_method_t xml_set_send_method(xml_send_method_t fn);
xml_get_method_t xml_set_get_method(xml_get_method_t fn);
xml_eof_method_t xml_set_eof_method(xml_eof_method_t fn);

/* Sends text through the current send method. */
int xml_send(void *peer, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif
