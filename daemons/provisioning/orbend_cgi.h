// orben's CGI socket: the records the web pages' programs exchange with the
// daemon and the "CGI" thread that answers them (cgi_sock.cpp).
#ifndef TAVIX_DAEMONS_PROVISIONING_ORBEND_CGI_H
#define TAVIX_DAEMONS_PROVISIONING_ORBEND_CGI_H

#include <stddef.h>
#include <stdint.h>

#include "orbend.h"

namespace tavix::orben {

// ---- CGI socket ------------------------------------------------------------------
// Every record on the socket starts with this header; the text follows
// (cm_len - 4 bytes; unterminated in requests, terminated in replies).
// Little-endian host order, as the pages' programs write it.
typedef struct orbend_cgi_msg {
  uint8_t cm_op;   // operation (ORBEND_CGI_OP_*)
  uint8_t cm_zero; // 0
  uint16_t cm_len; // total length, this header included
} orbend_cgi_msg_t;
static_assert(sizeof(orbend_cgi_msg_t) == 4);
static_assert(offsetof(orbend_cgi_msg_t, cm_zero) == 1);
static_assert(offsetof(orbend_cgi_msg_t, cm_len) == 2);
// Operations.
#define ORBEND_CGI_OP_ACT_CODE 1        // the text is an activation code; no reply
#define ORBEND_CGI_OP_STATE 2           // state query; also the skip reply's operation
#define ORBEND_CGI_OP_NOT_IMPLEMENTED 3 // an 8-byte reply
#define ORBEND_CGI_OP_SKIP 4            // skip to the web interface; the text is a password
#define ORBEND_CGI_OP_PLATFORM 5        // platform information
// Text area of the 1028-byte replies of operations 2, 4 and 5.
#define ORBEND_CGI_TEXT_LEN 1024
// Listens on <run_dir>orben_cgi_comm and starts the "CGI" thread; 1, or 0.
int orbend_cgi_sock_module_init(void);
// Removes the user access (slot 8 with 0), closes the socket and removes its
// file; a failing hook ends the process (255).
void orbend_cgi_sock_module_cleanup(void);
// The replies of operations 4 ("skipStatus" = status) and 5
// ("vistaneSupport"), written to fd.
void orbend_send_skip_status(int fd, const char *status);
void orbend_send_platform_info(int fd);

} // namespace tavix::orben

#endif
