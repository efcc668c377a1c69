// Fuzz target of queries over a merge view: each input is a flag byte and a
// query text matched on a fixed configuration (a static file and two
// ephemeral instances). Every result is 0, -1 or a callback's value; the
// callback reads the walk's variables and identifiers; the holds on mapped
// objects and the merge-view objects return to their starting numbers.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ddl_access.h"
#include "ddl_mview.h"
#include "fuzz_config.h"
#include "ppool.h"

namespace {

int callback(dwd_t *d, void *, int kind, void *arg) {
  char buf[128];
  dax_get_stringr_by_dwd_ident(d, nullptr, 0, buf, sizeof buf);
  for (uint32_t i = 0; i < d->dwd_var_count && i < DWD_MAX_VARS; i++)
    dax_get_stringr_by_dwd(d, d->dwd_vars[i].dv_name, "mtu", buf, sizeof buf);
  int *calls = static_cast<int *>(arg);
  // Stop a walk now and then, as a daemon may.
  return ++*calls == 7 && kind == 2 ? 9 : 0;
}

bool g_open;
long g_holds, g_views;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  tavix::varnel_test::fixed_root();
  if (!g_open) {
    FILE *f = fopen((tavix::varnel_test::fixed_root() + "/var/etc/ephinst.conf").c_str(), "w");
    if (f) {
      fputs("a\n", f);
      fclose(f);
    }
    if (dax_open_db(nullptr, "portiqd", "qkernel", DDL_PACKAGE_QKERNEL_SEQUENCE, 0) != nullptr)
      abort();
    g_open = true;
    g_holds = ppool_holds(nullptr);
    g_views = ddl_mview_count();
  }
  if (size == 0)
    return 0;
  uint32_t flags = data[0] & 0xf;
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1 > 2048 ? 2048 : size - 1);
  text = text.c_str(); // up to the first NUL
  int calls = 0;
  int rc = dax_query(nullptr, text.c_str(), flags, callback, &calls);
  if (rc != 0 && rc != -1 && rc != 9 && rc != -2)
    abort();
  if (ppool_holds(nullptr) != g_holds || ddl_mview_count() != g_views)
    abort();
  return 0;
}
