// Schema files need the storage engine; without it only in-memory schemas exist.
#include "schema_builder.h"

namespace tavix::testing {
int SchemaBuilder::write_file(const std::string &, std::string *error) const {
  if (error)
    *error = "storage engine not built";
  return -1;
}
} // namespace tavix::testing
