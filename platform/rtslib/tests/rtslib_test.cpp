// The instance table as lookups see it: found entries, kinds that differ,
// missing tables and malformed lines.
#include <gtest/gtest.h>

#include <cerrno>

#include "rtslib.h"
#include "temp_root.h"

namespace {

class RtslibTest : public tavix::testing::RootedTest {
protected:
  void SetUp() override { h_ = rtslib_open(77, 0); }
  void TearDown() override { rtslib_close(h_); }
  rtslib_handle_t *h_ = nullptr;
};

TEST_F(RtslibTest, LooksUpByNameAndKind) {
  ASSERT_NE(h_, nullptr);
  root_.write_file(RTSLIB_INSTANCE_TABLE, "# name kind id\n\nmaster 2 0\n__veltrin_services__ 1 "
                                          "9\n__veltrin_services__ 2 12\n");
  rtslib_rtbm_reply_t *r = nullptr;
  ASSERT_EQ(rtslib_rtbm_get_by_name(h_, "__veltrin_services__", 2, &r), 0);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->rr_name, "__veltrin_services__");
  EXPECT_EQ(r->rr_table_id, 12);
  rtslib_rtbm_free(r);

  EXPECT_EQ(rtslib_rtbm_get_by_name(h_, "other", 2, &r), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(r, nullptr);
}

TEST_F(RtslibTest, RefusesBadInput) {
  rtslib_rtbm_reply_t *r = nullptr;
  EXPECT_EQ(rtslib_rtbm_get_by_name(h_, "x", 2, &r), -1); // no table
  EXPECT_EQ(errno, ENOENT);
  root_.write_file(RTSLIB_INSTANCE_TABLE, "x 2 70000\n");
  EXPECT_EQ(rtslib_rtbm_get_by_name(h_, "x", 2, &r), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(rtslib_rtbm_get_by_name(nullptr, "x", 2, &r), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(rtslib_open(77, 1), nullptr);
}

} // namespace
