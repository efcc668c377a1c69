// Test encoder library, built as "x.enc": writes one line per operation,
// "<number> <name> <value>", to the FILE * given as the handle's private data.
#include <cstdio>

#include "vyo/vyo.h"

namespace {
int record(vyo_handle_t *, unsigned op, const char *name, const char *value, void *priv) {
  if (auto *fp = static_cast<FILE *>(priv))
    fprintf(fp, "%u %s %s\n", op, name ? name : "-", value ? value : "-");
  return op == VYO_OP_CREATE ? 7 : 0;
}
} // namespace

extern "C" int vyo_encoder_library_init(vyo_encoder_init_args_t *args) {
  if (args->vei_version != VYO_ENCODER_VERSION)
    return -1;
  args->vei_handler = record;
  return 0;
}
