// Test main of the storage engine: keeps the default compat window when it can
// be reserved here, otherwise moves the window (TAVIX_DBM_WINDOW) to a free
// range below 4 GiB, so the tests never depend on which fixed addresses are
// free on the machine.
#include <dirent.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "test_util.h"

namespace tavix::storage_test {

void DbDir::TearDown() {
  if (DIR *d = opendir(dir_.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') {
        // The readers' area of a file whose last user was a child the test
        // killed stays behind in shared memory: removed with the file.
        std::string p = dir_ + "/" + e->d_name;
        struct stat st;
        if (stat(p.c_str(), &st) == 0) {
          char area[128];
          snprintf(area, sizeof area, "/dev/shm/tavix-dbm-%llx-%llx",
                   static_cast<unsigned long long>(st.st_dev),
                   static_cast<unsigned long long>(st.st_ino));
          unlink(area);
        }
        unlink(p.c_str());
      }
    closedir(d);
  }
  rmdir(dir_.c_str());
}

dbm_t DbDir::create(const char *name, size_t hdr, size_t initial, int *out) {
  int flags = 0x0C | DBM_O_CREATE;
  dbm_t db = dbm_open(path(name).c_str(), nullptr, hdr, initial, &flags);
  if (out != nullptr)
    *out = flags;
  return db;
}

} // namespace tavix::storage_test

namespace {

bool range_free(uintptr_t base, size_t size) {
  void *want = reinterpret_cast<void *>(base);
  void *p = mmap(want, size, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED)
    return false;
  munmap(p, size);
  return p == want;
}

} // namespace

int main(int argc, char **argv) {
  if (getenv("TAVIX_DBM_WINDOW") == nullptr && !range_free(0x10000000, 0x48000000)) {
    for (uintptr_t base = 0x10000000; base + 0x10000000 <= 0xf0000000; base += 0x10000000) {
      if (range_free(base, 0x10000000)) {
        char buf[64];
        snprintf(buf, sizeof(buf), "%#lx:0x10000000", static_cast<unsigned long>(base));
        setenv("TAVIX_DBM_WINDOW", buf, 1);
        break;
      }
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
