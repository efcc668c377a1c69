// Arbitrary texts through the parse driver for the nodes of one type family
// (chosen at build time), then rendered back into a buffer of exactly the
// announced size so that any overrun is caught.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {
const char *const kFamily[] = {FUZZ_NODES};
const uint32_t kFlags[] = {0,          DTF_KEY,      DTF_NO_RESOLVE, DTF_LENIENT,
                           DTF_GROUPS, DTF_VARIABLE, DTF_DAEMON_FORM};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2)
    return 0;
  ddl_node_t *n = tavix::varnel_test::node(kFamily[data[0] % (sizeof kFamily / sizeof kFamily[0])]);
  uint32_t flags = kFlags[data[1] % (sizeof kFlags / sizeof kFlags[0])] | DTF_NO_RESOLVE;
  std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
  int len = 0;
  uint32_t fl = flags;
  if (ddl_type_from_length(n, text.c_str(), &fl, &len) || len <= 0 || len > 1 << 20)
    return 0;
  std::vector<unsigned char> value(static_cast<size_t>(len));
  char err[256];
  if (ddl_type_from_string_flags(n, value.data(), len, &fl, text.c_str(), err, sizeof err))
    return 0;
  const ddl_type_info_t *e = ddl_type_entry_for(n, fl);
  int tlen = 0;
  if (!e->ti_to_length || e->ti_to_length(n, value.data(), &tlen, fl) || tlen <= 0 ||
      tlen > 1 << 20)
    return 0;
  std::vector<char> out(static_cast<size_t>(tlen));
  e->ti_to_string(n, value.data(), out.data(), tlen, fl);
  return 0;
}
