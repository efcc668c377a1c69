// Fuzz target of the ephemeral instance list file: each input is written as
// the list file and the merge view opened and closed over it. At most 17
// instances are taken, every path lies under the instance stem, and no
// merge-view object outlives the close.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ddl_access.h"
#include "ddl_mview.h"
#include "ddl_schema.h"
#include "fuzz_config.h"
#include "ppool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &root = tavix::varnel_test::fixed_root();
  static bool schema_open = false;
  if (!schema_open) {
    if (ddl_schema_open((root + "/var/run/db/schema.db").c_str(), nullptr, 0) != 0)
      abort();
    das_set_daemon_name(size % 2 ? "vosd" : "portiqd");
    schema_open = true;
  }
  FILE *f = fopen((root + "/var/etc/ephinst.conf").c_str(), "w");
  if (!f)
    abort();
  if (size)
    fwrite(data, 1, size, f);
  fclose(f);
  long views = ddl_mview_count();
  long holds = ppool_holds(nullptr);
  eph_is_configured();
  void *env = merge_view_open(0, nullptr, 1);
  if (!env)
    abort();
  dbm_t members[PPOOL_ENV_MAX + 1] = {};
  int n = ppool_get_dbmps(env, members, PPOOL_ENV_MAX);
  if (n > MVIEW_MAX_INSTANCES + 1)
    abort();
  for (int i = 0; i < n; i++) {
    const char *name = dbm_filename(members[i]);
    if (!name || strncmp(name, root.c_str(), root.size()) != 0 || strstr(name, "/../"))
      abort();
  }
  merge_view_close(env);
  if (ddl_mview_count() != views || ppool_holds(nullptr) != holds)
    abort();
  return 0;
}
