// Writing a schema database file through the storage engine: the data area
// is one block of the file's heap; based pointers are offsets from the
// mapping's start and plain addresses assume the fixed schema address, where
// every reader maps the file.
#include <string.h>
#include <unistd.h>

#include "dbm.h"
#include "ddl_schema.h"
#include "schema_builder.h"

namespace tavix::testing {

int SchemaBuilder::write_file(const std::string &path, std::string *error) const {
  unlink(path.c_str());
  void *h = dbs_open(path.c_str(), 1);
  if (!h) {
    if (error)
      *error = std::string("open failed: ") + dbm_last_error();
    return -1;
  }
  size_t size = data_size();
  auto *block = static_cast<uint8_t *>(dbm_calloc(h, 1, size));
  if (!block) {
    if (error)
      *error = std::string("allocation failed: ") + dbm_last_error();
    dbs_close(h);
    return -1;
  }
  uint32_t data_offset = uint32_t(block - static_cast<uint8_t *>(h));
  std::vector<uint8_t> img = image(reinterpret_cast<uintptr_t>(h), data_offset);
  memcpy(static_cast<uint8_t *>(h) + 16, img.data() + 16, 1024); // package sequence numbers
  auto *hdr = static_cast<dbs_header_t *>(dbm_header(h));
  const auto *src = reinterpret_cast<const dbs_header_t *>(img.data() + 2048);
  hdr->dh_roots = src->dh_roots;
  hdr->dh_nodes = src->dh_nodes;
  memcpy(hdr->dh_packages, src->dh_packages, sizeof hdr->dh_packages);
  hdr->dh_ndaemons = src->dh_ndaemons;
  memcpy(hdr->dh_daemons, src->dh_daemons, sizeof hdr->dh_daemons);
  memcpy(block, img.data() + data_offset, size);
  int rc = dbm_sync(h);
  dbs_close(h);
  if (rc && error)
    *error = "sync failed";
  return rc ? -1 : 0;
}

} // namespace tavix::testing
