// Helpers shared by the storage engine's tests: a temporary directory of
// database files and a main() that makes sure the compat window can be
// reserved wherever the test runs.
#ifndef TAVIX_PLATFORM_STORAGE_TESTS_TEST_UTIL_H
#define TAVIX_PLATFORM_STORAGE_TESTS_TEST_UTIL_H

#include <gtest/gtest.h>

#include <string>

#include "dbm.h"

namespace tavix::storage_test {

class DbDir : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dbm-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override;
  std::string path(const char *name) const { return dir_ + "/" + name; }
  // Creates (or opens) a writable database with a user header of hdr bytes.
  dbm_t create(const char *name, size_t hdr = 1452, size_t initial = 0x80000, int *out = nullptr);
  std::string dir_;
};

} // namespace tavix::storage_test

#endif
