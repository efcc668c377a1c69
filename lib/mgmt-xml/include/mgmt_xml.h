/*
 * The XML output helpers that sit on the management-socket library: the
 * management socket's methods for the XML method slots (xmlout.h), the
 * version display of the program's version record (sw_version.h), and the
 * management-command sender, which runs one command line at another daemon's
 * management socket and writes its answer through the send method.
 *
 * Like the slots they fill, these are process-wide and unguarded: one thread
 * owns the helpers.
 */
#ifndef TAVIX_LIB_MGMT_XML_MGMT_XML_H
#define TAVIX_LIB_MGMT_XML_MGMT_XML_H

#include "xmlout.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Installs the management socket's methods for a daemon whose peers are
 * management-socket connections: send ms_peer_send_line, get
 * mgmt_sock_get_xml (as a reader, xml_reader_t), end of input
 * mgmt_sock_xml_eof. The peer argument of each is the connection; each is
 * installed as a function of the slot's own type that calls the one named. */
void xml_set_mgmt_sock_methods(void);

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
