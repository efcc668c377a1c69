// Shared fixture of the crypto tests: a private system root whose
// "/dev/urandom" is the real one, the kernel call gate present (so fatal
// reports are recorded), FIPS level 0, and a way to see what fips_error()
// reported from inside a death test.
#ifndef TAVIX_DAEMONS_GATEKEEPER_CRYPTO_TESTS_CRYPTO_TEST_UTIL_H
#define TAVIX_DAEMONS_GATEKEEPER_CRYPTO_TESTS_CRYPTO_TEST_UTIL_H

#include "temp_root.h"

#include <gtest/gtest.h>

#include <string>

namespace tavix::portiqd_test {

class CryptoTest : public tavix::testing::RootedTest {
protected:
  void SetUp() override;
  void TearDown() override;
  // Marks the system as running the FIPS operational tests. The marker is
  // read once per process, so only death tests (which run in a fresh
  // process, see use_fresh_process_death_tests) can rely on it.
  void set_optest();
  // Replaces "/dev/urandom" under the root with a regular file of content.
  void fake_urandom(const std::string &content);
};

// Death tests re-execute the test binary, so caches of the FIPS level and of
// the marker files start empty in the child.
void use_fresh_process_death_tests();

// Makes a following abort() print "fips_error <code>: <text>" from the
// report the call gate recorded, so a death test can match it.
void print_fips_error_on_abort();

} // namespace tavix::portiqd_test

// Expects statement to end the process through fips_error with that code and
// message (message is a regular expression).
#define EXPECT_FIPS_ERROR(statement, code, message)                                                \
  EXPECT_DEATH(                                                                                    \
      {                                                                                            \
        ::tavix::portiqd_test::print_fips_error_on_abort();                                        \
        statement;                                                                                 \
      },                                                                                           \
      "fips_error " #code ": " message)

#endif
