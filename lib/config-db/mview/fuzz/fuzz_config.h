// A fixed configuration for the merge-view fuzz targets: a private system
// root with a schema, a committed data file and live ephemeral instances,
// written once per process through the store's calls.
#ifndef VARNEL_MVIEW_FUZZ_FUZZ_CONFIG_H
#define VARNEL_MVIEW_FUZZ_FUZZ_CONFIG_H

#include <stdint.h>

#include <string>

namespace mview_fuzz {

inline constexpr uint32_t kSequence = 0xb85c0935u;

// Makes the root (once) and returns its directory; TAVIX_ROOT names it.
const std::string &fixed_root();

} // namespace mview_fuzz

#endif
