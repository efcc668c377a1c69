// Id pool: names, the two trees, the next free id, and the id file read and
// aged here after another process wrote it.
#include "uidpool.h"

#include "temp_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

class Pool : public ::testing::Test {
protected:
  Pool() { uidpool_init(&pool_); }
  ~Pool() override { uidpool_destroy(&pool_); }

  std::string name_of(uint32_t id) {
    char *n = uidpool_get_name_by_id(&pool_, id);
    std::string s = n != nullptr ? n : "<none>";
    std::free(n);
    return s;
  }

  uidpool_t pool_;
};

TEST(UidpoolBuildName, EscapesJoinsAndRespectsTheBuffer) {
  struct Case {
    std::vector<const char *> parts;
    size_t size;
    int result;
    const char *name;
  } cases[] = {
      {{"a\\b", "c_d"}, 64, 0, "a\\\\b_c\\_d"},
      {{"ge-0/0/0", "0"}, 64, 0, "ge-0/0/0_0"},
      {{"ab"}, 4, 0, "ab"},    // two characters, "_" and the NUL
      {{"ab"}, 3, 1, "ab"},    // the "_" leaves no room: what fitted stays
      {{}, 1, 0, ""},          // no component: an empty name
      {{"", "x"}, 8, 0, "_x"}, // an empty component still separates
      {{"a_"}, 3, 1, "a\\"},   // the escaped "_" does not fit
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char buf[64];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(
        uidpool_build_name(nullptr, c.parts.data(), static_cast<int>(c.parts.size()), buf, c.size),
        c.result);
    EXPECT_STREQ(buf, c.name);
  }
  char b[4];
  EXPECT_EQ(uidpool_build_name(nullptr, nullptr, 0, b, 0), 1);
}

TEST_F(Pool, NamesAndIdsBothWays) {
  EXPECT_EQ(uidpool_add_entry(&pool_, "x", 5), 0);
  EXPECT_EQ(uidpool_add_entry(&pool_, "y", 5), 0); // the id is taken: y is found by name only
  EXPECT_EQ(uidpool_add_entry(&pool_, "x", 7), 1); // the name is taken
  EXPECT_EQ(uidpool_get_id_by_name(&pool_, "x"), 5u);
  EXPECT_EQ(uidpool_get_id_by_name(&pool_, "y"), 5u);
  EXPECT_EQ(name_of(5), "x");
  EXPECT_EQ(uidpool_get_id_by_name(&pool_, "z"), UIDPOOL_NO_ID);
  EXPECT_EQ(name_of(6), "<none>");
  // Names that share a long head or tail stay apart.
  EXPECT_EQ(uidpool_add_entry(&pool_, "ge-0/0/0_10", 10), 0);
  EXPECT_EQ(uidpool_add_entry(&pool_, "ge-0/0/0_1", 11), 0);
  EXPECT_EQ(uidpool_add_entry(&pool_, "xe-0/0/0_1", 12), 0);
  EXPECT_EQ(uidpool_get_id_by_name(&pool_, "ge-0/0/0_1"), 11u);
  EXPECT_EQ(name_of(12), "xe-0/0/0_1");
  EXPECT_EQ(uidpool_get_id_by_name(&pool_, "e-0/0/0_1"), UIDPOOL_NO_ID);
  // 255 characters is the longest name; one more is refused.
  std::string longest(UIDPOOL_NAME_MAX, 'n');
  EXPECT_EQ(uidpool_add_entry(&pool_, longest.c_str(), 20), 0);
  EXPECT_EQ(name_of(20), longest);
  EXPECT_EQ(uidpool_add_entry(&pool_, (longest + "n").c_str(), 21), 1);
  EXPECT_EQ(uidpool_add_entry(&pool_, nullptr, 22), 1);
}

TEST_F(Pool, NextFreeId) {
  for (uint32_t id : {1u, 2u, 4u, 0xFFFFFFFEu})
    ASSERT_EQ(uidpool_add_entry(&pool_, std::to_string(id).c_str(), id), 0);
  struct Case {
    uint32_t from, next;
  } cases[] = {
      {0, 3},          {2, 3}, {3, 5}, {0xFFFFFFFDu, 0xFFFFFFFFu}, {0xFFFFFFFEu, 0xFFFFFFFFu},
      {0xFFFFFFFFu, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.from);
    EXPECT_EQ(uidpool_get_next_free_id(&pool_, c.from), c.next);
  }
  ASSERT_EQ(uidpool_add_entry(&pool_, "top", 0xFFFFFFFFu), 0);
  EXPECT_EQ(uidpool_get_next_free_id(&pool_, 0xFFFFFFFDu), 0u); // wraps: the search ends
}

class IdFile : public tavix::testing::RootedTest {
protected:
  IdFile() { uidpool_init(&pool_); }
  ~IdFile() override { uidpool_destroy(&pool_); }

  // The daemon writes its id file; here another process does.
  void write_in_child(const std::string &content) {
    std::string path = path_;
    pid_t pid = fork();
    if (pid == 0) {
      std::string tmp = path + ".tmp";
      FILE *f = std::fopen(tmp.c_str(), "w");
      bool ok = f != nullptr && std::fwrite(content.data(), 1, content.size(), f) == content.size();
      ok = f != nullptr && std::fclose(f) == 0 && ok && std::rename(tmp.c_str(), path.c_str()) == 0;
      _exit(ok ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  uint32_t id(const std::string &name) { return uidpool_get_id_by_name(&pool_, name.c_str()); }

  uidpool_t pool_;
  std::string path_ = root_.path("/var/run/test.ids");
};

TEST_F(IdFile, LinesAreReadOrSkippedWhole) {
  std::string n255(UIDPOOL_NAME_MAX, 'a');
  std::string n300 = std::string(UIDPOOL_NAME_MAX, 'b') + " 99 tail";
  root_.mkdirs("/var/run");
  write_in_child("12 ge-0/0/0_0\n"
                 "abc\n"
                 "13\n"
                 "14 x\\_y with spaces \n"
                 "-5 neg\n"
                 "4294967296 big\n"
                 "15x glued\n"
                 "   16\tindented\n"
                 "17 " +
                 n255 + "\n" + "18 " + n300 +
                 "\n"
                 "19 last-without-newline");
  EXPECT_EQ(uidpool_read_idfile(&pool_, path_.c_str()), 0);
  struct Case {
    std::string name;
    uint32_t id;
  } cases[] = {
      {"ge-0/0/0_0", 12},
      {"x\\_y with spaces ", 14},
      {"indented", 16},
      {n255, 17},                               // read whole
      {std::string(UIDPOOL_NAME_MAX, 'b'), 18}, // cut at 255 characters
      {"last-without-newline", 19},
      {"abc", UIDPOOL_NO_ID},
      {"neg", UIDPOOL_NO_ID},
      {"big", UIDPOOL_NO_ID},
      {"glued", UIDPOOL_NO_ID},
      {"99 tail", UIDPOOL_NO_ID}, // the tail of a long line is no line
      {" 99 tail", UIDPOOL_NO_ID},
      {"tail", UIDPOOL_NO_ID},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(id(c.name), c.id);
  }
  EXPECT_EQ(uidpool_get_name_by_id(&pool_, 99), nullptr);
}

TEST_F(IdFile, NamesAgeOutOverTwoReadsAndIdsStay) {
  root_.mkdirs("/var/run");
  write_in_child("1 a\n2 b\n3 c\n");
  uidpool_read_idfile(&pool_, path_.c_str());
  ASSERT_EQ(uidpool_add_entry(&pool_, "local", 40), 0);
  write_in_child("1 a\n7 c\n5 d\n"); // b gone; c listed with another id
  uidpool_read_idfile(&pool_, path_.c_str());
  EXPECT_EQ(id("b"), 2u) << "kept through one read";
  EXPECT_EQ(id("local"), 40u);
  EXPECT_EQ(id("c"), 3u) << "a known name keeps its id";
  EXPECT_EQ(id("d"), 5u);
  uidpool_read_idfile(&pool_, path_.c_str());
  EXPECT_EQ(id("b"), UIDPOOL_NO_ID) << "gone after the second read";
  EXPECT_EQ(id("local"), UIDPOOL_NO_ID);
  EXPECT_EQ(uidpool_get_name_by_id(&pool_, 2), nullptr);
  EXPECT_EQ(id("a"), 1u);
  // A missing file still ages: two reads empty the pool.
  std::string missing = root_.path("/var/run/none.ids");
  uidpool_read_idfile(&pool_, missing.c_str());
  EXPECT_EQ(id("a"), 1u);
  uidpool_read_idfile(&pool_, missing.c_str());
  EXPECT_EQ(id("a"), UIDPOOL_NO_ID);
}

TEST_F(IdFile, UpdateOnlyAdds) {
  root_.mkdirs("/var/run");
  ASSERT_EQ(uidpool_add_entry(&pool_, "kept", 1), 0);
  write_in_child("2 new\n9 kept\n");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(uidpool_update_from_idfile(&pool_, path_.c_str()), 0);
  EXPECT_EQ(id("kept"), 1u);
  EXPECT_EQ(id("new"), 2u);
  EXPECT_EQ(uidpool_update_from_idfile(&pool_, root_.path("/nope").c_str()), 0);
}

} // namespace
