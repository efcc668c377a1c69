// The configuration a test portiqd starts on: the daemons' schema and an empty
// configuration, committed and pending, under the test's system root.
#ifndef TAVIX_DAEMONS_GATEKEEPER_TESTS_EMPTY_CONFIG_H
#define TAVIX_DAEMONS_GATEKEEPER_TESTS_EMPTY_CONFIG_H

#include <string>

#include "daemon_config.h"
#include "temp_root.h"

namespace tavix::portiqd_test {

// Writes the daemons' schema and an empty configuration, committed and
// pending, under root; false with the reason in *err.
inline bool write_empty_configuration(const tavix::testing::TempRoot &root, std::string *err) {
  using namespace tavix::testing;
  root.mkdirs("/var/run/db");
  if (write_schema_file(root.path(kSchemaFile), kDaemonSchema, err) != 0)
    return false;
  for (const char *f : {kCommittedFile, kPendingFile})
    if (write_config_file(root.path(kSchemaFile), root.path(f), "", 1, err) != 0)
      return false;
  return true;
}

} // namespace tavix::portiqd_test

#endif
