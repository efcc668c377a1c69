/*
 * Implements the fixture and the death-test helpers. SetUp gives each test a root whose
 * "/dev/urandom" links to the real device, stores a kernel setting, sets FIPS level 0 and resets
 * the entropy source so its next read reopens under that root. TearDown resets both again.
 * abort_handler, installed by print_fips_error_on_abort, turns the recorded fips_error report into
 * the stderr line EXPECT_FIPS_ERROR matches, then re-raises SIGABRT.
 */
#include "crypto_test_util.h"

#include "fips_mode.h"
#include "hmac_drbg_impl.h"
#include "sysctl_store.h"

#include <openssl/crypto.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace tavix::portiqd_test {

namespace {

void abort_handler(int) {
  unsigned char rec[8 + 256];
  size_t len = sizeof rec;
  // The record carries a 4-byte code at its start and the text from byte 8 on, so len - 8 is the
  // text length; a shorter record counts as no report.
  if (sysctlbyname("kern.modgate.fips_error", rec, &len, nullptr, 0) == 0 && len >= 8) {
    uint32_t code;
    std::memcpy(&code, rec, 4);
    std::fprintf(stderr, "fips_error %u: %.*s\n", code, static_cast<int>(len - 8),
                 reinterpret_cast<char *>(rec) + 8);
  } else {
    std::fprintf(stderr, "abort without a fips_error report\n");
  }
  tavix::testing::remove_roots_made_here(); // the abort runs no exit handler
  // The default action must be restored first, or the re-raised SIGABRT would enter this handler
  // again instead of ending the process.
  std::signal(SIGABRT, SIG_DFL);
  std::raise(SIGABRT);
}

} // namespace

void CryptoTest::SetUp() {
  // Registers libcrypto's exit-time cleanup, which frees the locks that even
  // the first RAND_set_rand_method() allocates.
  ASSERT_EQ(OPENSSL_init_crypto(0, nullptr), 1);
  root_.mkdirs("/dev");
  ASSERT_EQ(symlink("/dev/urandom", root_.path("/dev/urandom").c_str()), 0);
  int number = 210;
  ASSERT_EQ(
      sysctl_store_set("kern.modgate.sys.qvtrsys", SYSCTL_KIND_INT, &number, sizeof number, 0), 0);
  setMyFipsLevel(0);
  tavix::portiqd::entropy_source_reset();
}

void CryptoTest::TearDown() {
  tavix::portiqd::entropy_source_reset();
  setMyFipsLevel(0);
}

void CryptoTest::set_optest() {
  root_.write_file("/opt/etc/rc.fips-optest", "");
}

void CryptoTest::fake_urandom(const std::string &content) {
  unlink(root_.path("/dev/urandom").c_str());
  root_.write_file("/dev/urandom", content);
  tavix::portiqd::entropy_source_reset();
}

void use_fresh_process_death_tests() {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
}

void print_fips_error_on_abort() {
  std::signal(SIGABRT, abort_handler);
}

} // namespace tavix::portiqd_test
