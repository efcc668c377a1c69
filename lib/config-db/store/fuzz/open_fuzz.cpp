// Fuzz target of the configuration database open path. A sound database is
// made once; each input is a list of byte edits (4-byte little-endian
// offset, 1-byte value) applied to a copy of it. The copy must be refused or
// opened as a database whose root and object-id map can be read; never a
// crash. Offsets with bit 31 clear fall in the first 8 KiB (engine and user
// headers), others anywhere in the file.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ddl_store.h"
#include "schema_client.h"
#include "sysctl_store.h"

namespace {

struct Base {
  std::string dir, path, scratch;
  std::vector<uint8_t> bytes;
};

Base &base() {
  static Base b = [] {
    Base x;
    char tmpl[] = "/tmp/cfgdb-fuzz-XXXXXX";
    if (!mkdtemp(tmpl))
      abort();
    x.dir = tmpl;
    setenv("TAVIX_ROOT", tmpl, 1);
    uint32_t mem = 128u << 20; // a small object-id map
    sysctl_store_set("hw.physmem", SYSCTL_KIND_UINT, &mem, 4, 0);
    x.path = x.dir + "/base.db";
    x.scratch = x.dir + "/fuzz.db";
    void *db = db_open2(x.path.c_str(), nullptr, nullptr, DBM_O_CREATE, 0);
    if (!db)
      abort();
    db_close(db);
    int fd = open(x.path.c_str(), O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
      abort();
    x.bytes.resize(size_t(st.st_size));
    if (read(fd, x.bytes.data(), x.bytes.size()) != ssize_t(x.bytes.size()))
      abort();
    close(fd);
    return x;
  }();
  return b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Base &b = base();
  std::vector<uint8_t> file = b.bytes;
  for (size_t i = 0; i + 5 <= size && i < 5 * 64; i += 5) {
    uint32_t off;
    memcpy(&off, data + i, 4);
    size_t at = (off & 0x80000000u) ? (off & 0x7fffffffu) % file.size() : off % 8192;
    file[at] = data[i + 4];
  }
  int fd = open(b.scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0)
    return 0;
  bool ok = write(fd, file.data(), file.size()) == ssize_t(file.size());
  close(fd);
  if (!ok)
    return 0;
  ddl_debug |= 0x20000; // verify the allocator on every open
  void *db = db_open2(b.scratch.c_str(), nullptr, nullptr, DBM_O_RDONLY, 0);
  if (db) {
    (void)db_root_get(db);
    (void)db_oid_count(db);
    db_close(db);
  }
  return 0;
}
