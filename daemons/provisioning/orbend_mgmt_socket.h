// orben's management socket: the "orben" socket of the management
// daemon's commands and the "UI" thread that serves it (mgmt_socket.cpp).
#ifndef TAVIX_DAEMONS_PROVISIONING_ORBEND_MGMT_SOCKET_H
#define TAVIX_DAEMONS_PROVISIONING_ORBEND_MGMT_SOCKET_H

#include "orbend.h"

namespace tavix::orben {

// ---- management socket -------------------------------------------------------------
// Installs the XML methods, starts the "orben" management socket and the
// "UI" thread; 1, or 0.
int orbend_ui_mgmt_init(void);
// Stops the "UI" thread's loop and waits for the thread, then closes the
// peers still open, the listening socket and the stop pipe and destroys the
// event context, so that a later orbend_ui_mgmt_init starts afresh (the socket
// file stays). For a process that must not exit while the thread runs; the
// daemon never calls it. Does nothing when no thread runs.
void orbend_ui_mgmt_cleanup(void);

} // namespace tavix::orben

#endif
