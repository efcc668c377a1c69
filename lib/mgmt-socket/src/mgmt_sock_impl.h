// Helpers shared by the sources of the management-socket library; not exported.
#ifndef TAVIX_LIB_MGMT_SOCKET_SRC_MGMT_SOCK_IMPL_H
#define TAVIX_LIB_MGMT_SOCKET_SRC_MGMT_SOCK_IMPL_H

#include "mgmt_sock.h"

#include "fbuf.h"
#include "logging.h"

namespace tavix::moxet {

// A connection whose reader is gone breaks an invariant every user relies on;
// it is reported and the operation goes on (the reader calls accept NULL).
inline void check_reader(const mgmt_sock_t *msp) {
  if (msp->ms_fbp == nullptr)
    insist_failed("mgmt_sock", 160, "msp->ms_fbp != NULL");
}

// After a read: input is pending exactly when the reader still holds bytes.
// (A bit kept set after the reader ran dry would make every later wait return
// at once without waiting.)
inline void recompute_input_ready(mgmt_sock_t *msp) {
  msp->ms_flags &= ~MSF_INPUT_READY;
  if (fbuf_buffered(msp->ms_fbp) > 0)
    msp->ms_flags |= MSF_INPUT_READY;
}

inline bool input_pending(const mgmt_sock_t *msp) {
  return (msp->ms_flags & MSF_INPUT_READY) != 0 || fbuf_buffered(msp->ms_fbp) > 0;
}

// True while the server holds the connection's replies to send them
// together at the end of its pass over the peer's requests.
inline bool output_held(const mgmt_sock_t *msp) {
  return msp->ms_fwbp != nullptr && (fwbuf_status(msp->ms_fwbp) & FWBUF_HELD) != 0;
}

inline const char *const *tags(int index) {
  return errmsg_moxet_tags[index];
}

} // namespace tavix::moxet

#endif
