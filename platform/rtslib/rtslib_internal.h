// Private to the routing-socket stand-in: the session record and the
// scripted errors every operation consults.
#ifndef TAVIX_PLATFORM_RTSLIB_RTSLIB_INTERNAL_H
#define TAVIX_PLATFORM_RTSLIB_RTSLIB_INTERNAL_H

#include "rtslib.h"

struct rtslib_handle {
  int rh_client_id;
  rtslib_liberr_t rh_liberr; // error report, or NULL
};

// The scripted result of operation op (see rtslib.h): reports the scripted
// level and text through liberr (when both are given) and returns the
// scripted error number, or 0 when no line names op or the script is absent.
int rtslib_script_error(rtslib_liberr_t liberr, const char *op);
inline int rtslib_scripted_error(const rtslib_handle *h, const char *op) {
  return rtslib_script_error(h->rh_liberr, op);
}

#endif
