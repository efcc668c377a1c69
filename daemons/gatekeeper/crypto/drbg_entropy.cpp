// The DRBG's entropy source: 64-byte blocks of "/dev/urandom" with a
// continuous test. Each block handed out is followed by one drawn into a
// scratch block, so the next block is compared against one no caller has
// seen. The descriptor is opened on first use and kept for the process; a
// mutex serialises readers because the blocks are shared state.
#include "hmac_drbg_impl.h"

#include "fips_mode.h"
#include "sysroot.h"

#include <tavix/base/annotated_mutex.h>
#include <tavix/base/eintr.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

tavix::base::Mutex g_entropy_lock;
int g_fd TAVIX_GUARDED_BY(g_entropy_lock) = -1;
uint8_t g_prev[DRBG_ENTROPY_BLOCK] TAVIX_GUARDED_BY(g_entropy_lock);
uint8_t g_cur[DRBG_ENTROPY_BLOCK] TAVIX_GUARDED_BY(g_entropy_lock);
uint8_t g_scratch[DRBG_ENTROPY_BLOCK] TAVIX_GUARDED_BY(g_entropy_lock);

// Reads exactly one block; false on a short read or an error.
bool read_block(uint8_t *block) TAVIX_REQUIRES(g_entropy_lock) {
  // Read here, under the lock: the analysis does not follow it into the
  // lambda.
  int fd = g_fd;
  size_t got = 0;
  while (got < DRBG_ENTROPY_BLOCK) {
    ssize_t n =
        tavix::base::retry_eintr([&] { return read(fd, block + got, DRBG_ENTROPY_BLOCK - got); });
    if (n <= 0)
      return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

void close_source() TAVIX_REQUIRES(g_entropy_lock) {
  if (g_fd >= 0)
    close(g_fd);
  g_fd = -1;
  OPENSSL_cleanse(g_prev, sizeof g_prev);
  OPENSSL_cleanse(g_cur, sizeof g_cur);
  OPENSSL_cleanse(g_scratch, sizeof g_scratch);
}

int get_entropy_locked(uint8_t *buf) TAVIX_REQUIRES(g_entropy_lock) {
  if (g_fd < 0) {
    std::string path = tavix::sysroot_path("/dev/urandom");
    g_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (g_fd < 0)
      return -1;
    if (!read_block(g_prev)) {
      close_source();
      return -1;
    }
  } else {
    std::memcpy(g_prev, g_cur, sizeof g_prev);
  }
  if (!read_block(g_cur))
    return -1;
  if (std::memcmp(g_cur, g_prev, sizeof g_cur) == 0) {
    if (!read_block(g_cur))
      return -1;
    if (std::memcmp(g_cur, g_prev, sizeof g_cur) == 0)
      fips_error(2, "Continuous RNG test (urandom) failed");
  }
  if (buf != g_scratch) {
    std::memcpy(buf, g_cur, DRBG_ENTROPY_BLOCK);
    if (get_entropy_locked(g_scratch) < 0) {
      OPENSSL_cleanse(buf, DRBG_ENTROPY_BLOCK);
      return -1;
    }
  }
  return DRBG_ENTROPY_BLOCK;
}

} // namespace

extern "C" int drbg_get_entropy(void *buf, size_t len) {
  if (buf == nullptr || len < DRBG_ENTROPY_BLOCK)
    return -1;
  tavix::base::LockGuard guard(g_entropy_lock);
  return get_entropy_locked(static_cast<uint8_t *>(buf));
}

void tavix::portiqd::entropy_source_reset() {
  tavix::base::LockGuard guard(g_entropy_lock);
  close_source();
}

// Lock and unlock in different calls (the fork handlers): outside the
// analysis.
void tavix::portiqd::entropy_source_lock() TAVIX_NO_THREAD_SAFETY_ANALYSIS {
  g_entropy_lock.lock();
}

void tavix::portiqd::entropy_source_unlock() TAVIX_NO_THREAD_SAFETY_ANALYSIS {
  g_entropy_lock.unlock();
}
