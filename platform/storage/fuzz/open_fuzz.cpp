// Fuzz target of the open path: any bytes written as a database file must be
// refused with an error or opened; never a crash nor a hang. A writable open
// checks the whole heap (its allocator acts on it), so a file it accepts must
// verify, allocate and free; a read-only open checks the header's sizes only,
// and the allocator's check of what it accepted must not crash either. The
// lock is taken and released on every accepted file, whatever its lock words
// held. A file marked as closed cleanly skips that check by design (its
// damage is found at use), so the target clears the mark word: every
// writable open it makes walks the heap.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "dbm.h"

namespace {

const std::string &scratch() {
  static std::string path = [] {
    char tmpl[] = "/tmp/dbm-fuzz-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0)
      close(fd);
    return std::string(tmpl);
  }();
  return path;
}

// Byte offset of the clean-close mark word in the engine header.
constexpr size_t kCleanMarkAt = 1672;

bool write_file(const uint8_t *data, size_t size) {
  int fd = open(scratch().c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0)
    return false;
  bool ok = write(fd, data, size) == static_cast<ssize_t>(size);
  static const uint8_t kZero[4] = {};
  if (ok && size >= kCleanMarkAt + sizeof kZero)
    ok = pwrite(fd, kZero, sizeof kZero, kCleanMarkAt) == static_cast<ssize_t>(sizeof kZero);
  close(fd);
  return ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20) || !write_file(data, size))
    return 0;
  for (int in : {0x8C, 0x0C}) {
    int flags = in;
    dbm_t db = dbm_open(scratch().c_str(), nullptr, 0, 0, &flags);
    if (db == nullptr)
      continue;
    if (dbm_lock(db) != 0 || dbm_unlock(db) != 0)
      abort();
    int sound = dbm_mal_verify(db, 0);
    if (sound != 0 && !dbm_is_readonly(db))
      abort(); // the open accepted a heap its own check refuses
    if (!dbm_is_readonly(db)) {
      void *a = dbm_malloc(db, 40);
      void *b = dbm_malloc(db, 5000);
      void *c = dbm_malloc(db, 1u << 20); // reaches the lists of large blocks
      dbm_free(db, a);
      dbm_free(db, b);
      dbm_free(db, c);
      if (dbm_mal_verify(db, 0) != 0)
        abort();
    }
    dbm_close(db);
    write_file(data, size); // undo the writable open's changes
  }
  return 0;
}
