// A fixed configuration for the merge-view fuzz targets: a private system
// root with a schema, a committed data file and live ephemeral instances,
// written once per process through the store's calls.
#ifndef TAVIX_LIB_CONFIG_DB_MVIEW_FUZZ_FUZZ_CONFIG_H
#define TAVIX_LIB_CONFIG_DB_MVIEW_FUZZ_FUZZ_CONFIG_H

#include <stdint.h>

#include <string>

namespace tavix::varnel_test {

// Makes the root (once) and returns its directory; TAVIX_ROOT names it.
const std::string &fixed_root();

} // namespace tavix::varnel_test

#endif
