/*
 * XML output helpers of the management daemon, as far as the daemons use
 * them: the process-wide method slots through which XML text is sent to the
 * current peer (send), XML input is read from it (get) and its end of input
 * is tested (eof), and the version display.
 *
 * The slots are process-wide and unguarded: one thread owns the helpers.
 * The default send method writes to standard output; the default get and eof
 * methods report end of input.
 *
 * mgmt_cmd_daemon sends one command to a daemon's management socket and
 * writes its answer through the send method.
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
/* An end-of-input test: non-zero when the peer has no more input. */
typedef int (*xml_eof_method_t)(void *peer);

/* Install a method (NULL restores the default); each returns the previous. */
xml_send_method_t xml_set_send_method(xml_send_method_t fn);
xml_get_method_t xml_set_get_method(xml_get_method_t fn);
xml_eof_method_t xml_set_eof_method(xml_eof_method_t fn);

/* Installs the management socket's methods for a daemon whose peers are
 * management-socket connections: send ms_peer_send_line, get
 * mgmt_sock_get_xml, end of input mgmt_sock_xml_eof (the connection is the
 * peer argument of each). */
void xml_set_mgmt_sock_methods(void);

/* Sends text through the current send method. */
int xml_send(void *peer, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Sends the version record of this program (sw_version) to the peer as a
 * <software-information> element; name (NULL: the record's component name)
 * names the program; detail adds the build host, directory and banner.
 * Returns 0, or -1 when the send method failed. */
int xml_show_version(void *peer, const char *name, int detail);

/* Runs one command line at the daemon's management socket (the path rule of
 * the management-socket library: "<prefix>/var/run/<daemon>_mgmt"): waits for
 * the sign-on, sends the line (a newline is added when it has none) and writes
 * each line of the answer, with its newline, through the current send method
 * (peer passed on). flags and arg are unused. Returns 0 when the answer's code
 * was 2xx, -1 when the daemon cannot be reached, answered with another code,
 * or did not answer within 60 seconds (scaled by the time seam). */
int mgmt_cmd_daemon(void *peer, const char *daemon, const char *command, int flags, void *arg);

/* Prints the version of this program on standard output: count 1 the
 * what-line, more the full banner; xml non-zero prints the XML element of
 * xml_show_version instead (detailed for a count above 1). */
void show_daemon_version(int count, int xml);

#ifdef __cplusplus
}
#endif

#endif
