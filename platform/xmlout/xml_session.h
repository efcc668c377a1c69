/*
 * XML session helpers of the management daemon: the per-connection method
 * selectors, the session handshake with another management daemon, command
 * RPCs, the token reader over the current input method, mode-tagged output,
 * and the small tables of the error elements and the management namespace.
 *
 * Methods: xml_input_match reads through the registered get selector (it maps
 * a connection to its reader) and, without one, through the current get
 * method; xml_send_mode writes through the send selector, or the current send
 * method when the selector has nothing for the connection. Readers, the
 * selector's and the current get method alike, are called as xml_reader_t
 * (xmlout.h) and must have that type.
 *
 * Does not model: namespaces beyond removing a prefix, entity decoding in the
 * reader (text is handed on as it came), or output pretty-printing by mode.
 */
#ifndef TAVIX_PLATFORM_XMLOUT_XML_SESSION_H
#define TAVIX_PLATFORM_XMLOUT_XML_SESSION_H

#ifdef __cplusplus
extern "C" {
#endif

/* Maps a connection to its method (a send, get or end-of-input function), or
 * NULL when it has none. */
typedef void *(*xml_rtti_selector_t)(const void *conn);

/* Install a selector (NULL removes it); each returns the previous. The send
 * selector's name is spelled as the daemons bind it. */
xml_rtti_selector_t xml_set_rtti_send_metod(xml_rtti_selector_t fn);
xml_rtti_selector_t xml_set_rtti_get_method(xml_rtti_selector_t fn);
xml_rtti_selector_t xml_set_rtti_eof_method(xml_rtti_selector_t fn);

/* Token types of xml_input_match (the reader's start, data, end and empty
 * tokens, and the abort token: an empty element named "abort"). */
#define XML_TOKEN_START 3
#define XML_TOKEN_DATA 4
#define XML_TOKEN_END 5
#define XML_TOKEN_EMPTY 8
#define XML_TOKEN_ABORT 9

/* Output modes of xml_send_mode: plain text, character data, a tag. */
#define XML_SEND_PLAIN 0
#define XML_SEND_DATA 1
#define XML_SEND_TAG 4

/* The next token of conn: *type one of XML_TOKEN_*, *text the element name or
 * the data, *rest a start tag's attributes ("" otherwise), owned by the reader
 * until the next call. ns: a prefix "ns:" removed from names (unused by the
 * readers here), flags unused. Returns 1, or 0 at end of input, on a time-out
 * or with no reader. */
int xml_input_match(void *conn, const char *ns, int *type, char **text, char **rest, int flags);

/* Formats and writes text to conn; mode is one of XML_SEND_*. 0, or -1 when
 * nothing could write it or the writer failed. */
int xml_send_mode(void *conn, int mode, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

/* Sends "<rpc><tag>text</tag></rpc>" with the formatted text XML-escaped.
 * 0, or -1. mode and flags are kept for the callers' symmetry. */
int xml_send_rpc(void *conn, int mode, const char *tag, int flags, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

/* Opens the XML session on conn: sends the declaration and the session start
 * tag naming hostname and *version, then reads until the other side's session
 * start tag. 0 when it came, -1 otherwise. flags unused. */
int xml_initial_handshake(void *conn, const char *hostname, const int *version, int flags);

/* Name of the session element. */
#define XML_SESSION_TAG "tavixscript"

/* Non-zero for the elements that belong inside an error or warning. */
int is_xml_error_tag(const char *name);
/* The namespace attributes of the management namespace ("xmlns=..."). */
const char *xml_attr_xmlns(void);
/* The same with the prefix "xnm" ("xmlns:xnm=..."). */
const char *xml_attr_named_xmlns(void);

#ifdef __cplusplus
}
#endif

#endif
