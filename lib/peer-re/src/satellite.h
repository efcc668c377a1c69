// Satellite exports after a pulled load (see satellite.cpp).
#ifndef TAVIX_LIB_PEER_RE_SRC_SATELLITE_H
#define TAVIX_LIB_PEER_RE_SRC_SATELLITE_H

namespace tavix::dovar {
// Exports the changed satellites' configurations to the peer's engine; 0, or
// 1 when an export failed.
int satellite_exports(void *client, void *peer, void *dbp);
} // namespace tavix::dovar

#endif
