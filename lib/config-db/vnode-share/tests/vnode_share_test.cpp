// Vnode-share database: records and their kinds, the cursor, the shadow and
// its commit, a reader process against a writer process, and files that are
// no vnode-share database.
#include "vnode_share.h"

#include "temp_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Tests the vnode-share writer calls (vns_db_*) and reader calls (vnsid_*) on files under a
// temporary root: the committed /var/etc/vnode-share.db and its shadow, the same path with a
// trailing plus. req builds the zeroed request every test feeds in, and the fixture's commit seeds
// a committed file by opening a new shadow, adding records and closing with 0. New and copy opens
// edit the shadow, which replaces the committed file when a close without VNS_CLOSE_KEEP renames
// it over; VNS_OPEN_COMMITTED edits the committed file itself. Results are 0 or -1, and records
// are compared bytewise.
vns_req_t req(const char *name, uint32_t kind, std::vector<uint32_t> values = {},
              const char *text = "") {
  vns_req_t r{};
  std::snprintf(r.vr_name, sizeof r.vr_name, "%s", name);
  r.vr_kind = kind;
  // Values go in order to vr_value1 through vr_value5; a sixth or later is dropped, and unset ones
  // stay 0 from the zeroed request.
  uint32_t *v[] = {&r.vr_value1, &r.vr_value2, &r.vr_value3, &r.vr_value4, &r.vr_value5};
  for (size_t i = 0; i < values.size() && i < 5; ++i)
    *v[i] = values[i];
  std::snprintf(r.vr_text, sizeof r.vr_text, "%s", text);
  return r;
}

class Vns : public tavix::testing::RootedTest {
protected:
  // Creates the directory that both database files live in under the test's root.
  Vns() { root_.mkdirs("/var/etc"); }
  ~Vns() override {
    // Closes, keeping any shadow, until close reports nothing open, so a test that stops midway
    // leaves no database open for the next one.
    while (vns_db_close(VNS_CLOSE_KEEP) == 0) {
    }
  }
  std::string db() const { return root_.path("/var/etc/vnode-share.db"); }
  std::string shadow() const { return root_.path("/var/etc/vnode-share.db+"); }
  static bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
  }
  // Whole file as raw bytes, used to show that a file was left exactly as it was.
  static std::string bytes(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Commits a database holding the given records.
  void commit(const std::vector<vns_req_t> &records, uint64_t seq = 0) {
    ASSERT_EQ(vns_db_open(VNS_OPEN_NEW), 0);
    for (const vns_req_t &r : records)
      ASSERT_EQ(vns_db_add_record(&r), 0) << r.vr_name;
    vns_db_set_sequence_num(seq);
    // A close with 0 renames the shadow over the committed file, so no shadow remains afterwards.
    ASSERT_EQ(vns_db_close(0), 0);
  }
};

TEST_F(Vns, AddUpdateAndReadByKind) {
  ASSERT_EQ(vns_db_open(VNS_OPEN_NEW), 0);
  EXPECT_EQ(vns_db_get_record_count(), 0);
  EXPECT_EQ(vns_db_get_sequence_num(), 0u);
  vns_req_t ge0 = req("ge0", VNS_KIND_PAIR, {7, 0, 9});
  EXPECT_EQ(vns_db_add_record(&ge0), 0);
  // Adding an existing name and kind merges instead of duplicating: for a pair only non-zero
  // values replace stored ones, so {7,0,9} then {0,0,4} reads back as 7 and 4.
  vns_req_t again = req("ge0", VNS_KIND_PAIR, {0, 0, 4});
  EXPECT_EQ(vns_db_add_record(&again), 0);
  vns_req_t t = req("host", VNS_KIND_TEXT, {}, "first");
  EXPECT_EQ(vns_db_add_record(&t), 0);
  vns_req_t t2 = req("host", VNS_KIND_TEXT, {}, "second");
  EXPECT_EQ(vns_db_add_record(&t2), 0); // keeps the first text
  // A triple keeps only value2, value4 and value5: this add leaves 1 and 3 unstored, and the next
  // replaces 2 with 20 and 5 with 50 while keeping 4, giving {0,20,0,4,50}.
  vns_req_t tri = req("fpc", VNS_KIND_TRIPLE, {1, 2, 3, 4, 5});
  EXPECT_EQ(vns_db_add_record(&tri), 0);
  vns_req_t tri2 = req("fpc", VNS_KIND_TRIPLE, {0, 20, 0, 0, 50});
  EXPECT_EQ(vns_db_add_record(&tri2), 0);
  vns_req_t long_text = req("long", VNS_KIND_TEXT, {}, "0123456789012345678");
  std::memcpy(long_text.vr_text, "abcdefghijklmnopqrst", sizeof long_text.vr_text); // no NUL
  // Accepted, and read back below as only its first 19 letters.
  EXPECT_EQ(vns_db_add_record(&long_text), 0);
  vns_req_t full_name = req("", VNS_KIND_PAIR, {3, 0, 4}); // a name filling its array, no NUL
  std::memset(full_name.vr_name, 'n', sizeof full_name.vr_name);
  EXPECT_EQ(vns_db_add_record(&full_name), 0);
  // A lookup with the same unterminated name finds the record and fills value3 with 4.
  vns_req_t probe = full_name;
  probe.vr_value1 = probe.vr_value3 = 0;
  EXPECT_EQ(vns_db_get_record(&probe, 1), 0);
  EXPECT_EQ(probe.vr_value3, 4u);
  EXPECT_EQ(vns_db_delete_record(&full_name), 0);
  // ge0, host, fpc and long remain; the merges added no records and the full-name record is gone.
  EXPECT_EQ(vns_db_get_record_count(), 4);
  // A VALUE1 kind, kind 3 and an empty name are each refused, as is NULL below, and the count
  // stays at 4.
  for (const vns_req_t &bad :
       {req("k1", VNS_KIND_VALUE1, {1}), req("k3", 3, {1}), req("", VNS_KIND_PAIR, {1})}) {
    SCOPED_TRACE(bad.vr_name);
    vns_req_t b = bad;
    EXPECT_EQ(vns_db_add_record(&b), -1);
  }
  EXPECT_EQ(vns_db_add_record(nullptr), -1);
  EXPECT_EQ(vns_db_get_record_count(), 4);

  // Each lookup runs with fill 0, which only reports found or not, then with fill 1, which copies
  // the stored record over the request. A miss leaves the request equal to what was asked, and
  // lookups match on kind as well as name, so ge0 asked as a triple misses.
  struct Case {
    vns_req_t ask;
    int result;
    vns_req_t want;
  } cases[] = {
      {req("ge0", VNS_KIND_PAIR), 0, req("ge0", VNS_KIND_PAIR, {7, 0, 4})},
      {req("host", VNS_KIND_TEXT), 0, req("host", VNS_KIND_TEXT, {}, "first")},
      {req("fpc", VNS_KIND_TRIPLE), 0, req("fpc", VNS_KIND_TRIPLE, {0, 20, 0, 4, 50})},
      {req("long", VNS_KIND_TEXT), 0, req("long", VNS_KIND_TEXT, {}, "abcdefghijklmnopqrs")},
      {req("ge0", VNS_KIND_TRIPLE), -1, req("ge0", VNS_KIND_TRIPLE)},
      {req("nothing", VNS_KIND_PAIR), -1, req("nothing", VNS_KIND_PAIR)},
      {req("", VNS_KIND_TEXT), -1, req("", VNS_KIND_TEXT)},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(std::string(c.ask.vr_name) + ":" + std::to_string(c.ask.vr_kind));
    vns_req_t probe = c.ask;
    EXPECT_EQ(vns_db_get_record(&probe, 0), c.result);
    EXPECT_EQ(std::memcmp(&probe, &c.ask, sizeof probe), 0) << "fill 0 changes nothing";
    EXPECT_EQ(vns_db_get_record(&c.ask, 1), c.result);
    EXPECT_EQ(std::memcmp(&c.ask, &c.want, sizeof c.want), 0);
  }
  EXPECT_EQ(vns_db_get_record(nullptr, 1), -1);
}

TEST_F(Vns, DeleteCursorAndSequence) {
  ASSERT_EQ(vns_db_open(VNS_OPEN_NEW), 0);
  void *cur = nullptr;
  // An empty database yields nothing from the cursor straight away.
  EXPECT_EQ(vns_db_get_next(&cur), nullptr);
  vns_req_t b = req("b", VNS_KIND_TEXT, {}, "bee");
  vns_req_t a = req("a", VNS_KIND_PAIR, {1, 0, 3});
  vns_req_t c = req("c", VNS_KIND_TRIPLE, {0, 2, 0, 4, 5});
  for (vns_req_t *r : {&b, &a, &c})
    ASSERT_EQ(vns_db_add_record(r), 0);
  std::vector<std::string> seen;
  // The cursor returns records in name order, not in the order added (b, a, c), and sets cur back
  // to NULL after the last.
  while (vns_req_t *r = vns_db_get_next(&cur)) {
    std::string s = std::string(r->vr_name) + ":" + std::to_string(r->vr_kind);
    if (r->vr_kind == VNS_KIND_TEXT)
      s.append("=").append(r->vr_text);
    else if (r->vr_kind == VNS_KIND_PAIR)
      s.append("=")
          .append(std::to_string(r->vr_value1))
          .append(",")
          .append(std::to_string(r->vr_value3));
    else
      s.append("=")
          .append(std::to_string(r->vr_value2))
          .append(",")
          .append(std::to_string(r->vr_value4))
          .append(",")
          .append(std::to_string(r->vr_value5));
    seen.push_back(s);
  }
  // The expected strings also pin the kinds' numbers, text 0, pair 2 and triple 5; pairs show
  // value1 and value3, triples value2, value4 and value5.
  EXPECT_EQ(seen, (std::vector<std::string>{"a:2=1,3", "b:0=bee", "c:5=2,4,5"}));
  EXPECT_EQ(cur, nullptr);
  EXPECT_EQ(vns_db_get_next(nullptr), nullptr);

  // Delete matches on kind too: a asked as text is not found, though a as a pair is present.
  vns_req_t missing = req("a", VNS_KIND_TEXT);
  EXPECT_EQ(vns_db_delete_record(&missing), -1);
  EXPECT_EQ(vns_db_get_record_count(), 3);
  EXPECT_EQ(vns_db_delete_record(&a), 0);
  // A second delete of the same record fails and the count drops only once.
  EXPECT_EQ(vns_db_delete_record(&a), -1);
  EXPECT_EQ(vns_db_get_record_count(), 2);
  EXPECT_EQ(vns_db_get_record(&a, 1), -1);

  // The full 64-bit value round-trips.
  EXPECT_EQ(vns_db_set_sequence_num(0x123456789abcdefull), 0);
  EXPECT_EQ(vns_db_get_sequence_num(), 0x123456789abcdefull);
  testing::internal::CaptureStdout();
  vns_db_print_records();
  // Each line is name:kind followed by the kind's text or values; a is gone after its delete.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "b:0 bee\nc:5 2 4 5\n");
  ASSERT_EQ(vns_db_close(0), 0);
  // Nothing open: every operation says so.
  EXPECT_EQ(vns_db_get_sequence_num(), UINT64_MAX);
  EXPECT_EQ(vns_db_set_sequence_num(1), -1);
  EXPECT_EQ(vns_db_get_record_count(), -1);
  EXPECT_EQ(vns_db_add_record(&b), -1);
  EXPECT_EQ(vns_db_delete_record(&b), -1);
  EXPECT_EQ(vns_db_get_next(&cur), nullptr);
  EXPECT_EQ(vns_db_close(0), -1);
  EXPECT_EQ(vns_db_destroy(), -1);
  EXPECT_EQ(vnsid_close_db(), -1);
}

TEST_F(Vns, ShadowOpenAndCommit) {
  // Sequence 7 lets the copy open below be seen to start from the committed file.
  commit({req("x", VNS_KIND_PAIR, {1, 0, 2})}, 7);
  EXPECT_FALSE(exists(shadow()));
  std::string committed = bytes(db());

  // A new shadow refuses to start over one that exists, and stays open.
  ASSERT_EQ(vns_db_open(VNS_OPEN_COPY), 0);
  EXPECT_EQ(vns_db_get_sequence_num(), 7u);
  vns_req_t y = req("y", VNS_KIND_TEXT, {}, "why");
  ASSERT_EQ(vns_db_add_record(&y), 0);
  ASSERT_EQ(vns_db_close(VNS_CLOSE_KEEP), 0); // shadow kept, committed file unchanged
  EXPECT_TRUE(exists(shadow()));
  EXPECT_EQ(bytes(db()), committed);
  EXPECT_EQ(vns_db_open(VNS_OPEN_NEW), -1);
  // The count of 2 is x, copied from the committed file, plus y.
  EXPECT_EQ(vns_db_get_record_count(), 2) << "the existing shadow stays open";
  EXPECT_EQ(vns_db_open(VNS_OPEN_NEW), 0) << "a second open reuses it";
  // Destroy drops the shadow without committing, so the committed bytes stay as they were.
  ASSERT_EQ(vns_db_destroy(), 0);
  EXPECT_FALSE(exists(shadow()));
  EXPECT_EQ(bytes(db()), committed);

  // Mode 2 changes the committed file in place; its close renames nothing,
  // even over a stale shadow.
  ASSERT_EQ(vns_db_open(VNS_OPEN_COPY), 0);
  ASSERT_EQ(vns_db_close(VNS_CLOSE_KEEP), 0); // a stale shadow
  ASSERT_EQ(vns_db_open(VNS_OPEN_COMMITTED), 0);
  vns_req_t z = req("z", VNS_KIND_PAIR, {5, 0, 6});
  ASSERT_EQ(vns_db_add_record(&z), 0);
  EXPECT_EQ(vns_db_close(0), 0);
  // The reader maps the committed file directly, so finding z there shows the in-place edit.
  ASSERT_EQ(vnsid_open_db(), 0);
  uint32_t v = 0;
  EXPECT_EQ(vnsid_get_uint_by_name(nullptr, "z", 1, &v), 0);
  EXPECT_EQ(v, 5u);
  EXPECT_EQ(vnsid_close_db(), 0);

  // An unknown open mode is refused.
  EXPECT_EQ(vns_db_open(7), -1);
  // Clear removes the committed file; with none left, a second clear and a reader open both fail.
  EXPECT_EQ(vns_db_clear(), 0);
  EXPECT_FALSE(exists(db()));
  EXPECT_EQ(vns_db_clear(), -1);
  EXPECT_EQ(vnsid_open_db(), -1);
}

TEST_F(Vns, CommitFailuresAreReported) {
  commit({req("x", VNS_KIND_PAIR, {1, 0, 2})});
  // The commit's rename fails (the database path is a non-empty directory):
  // -1, and the shadow stays.
  ASSERT_EQ(vns_db_open(VNS_OPEN_COPY), 0);
  // The shadow is already open from the committed copy, so turning the database path into a
  // directory breaks only the rename at close.
  ASSERT_EQ(unlink(db().c_str()), 0);
  ASSERT_EQ(mkdir(db().c_str(), 0755), 0);
  ASSERT_EQ(mkdir((db() + "/busy").c_str(), 0755), 0);
  EXPECT_EQ(vns_db_close(0), -1);
  EXPECT_TRUE(exists(shadow()));
  // A committed file that exists but cannot be copied: no stale shadow is
  // opened to be committed over it.
  EXPECT_EQ(vns_db_open(VNS_OPEN_COPY), -1);
  // The count of -1 confirms the failed open left no database open.
  EXPECT_EQ(vns_db_get_record_count(), -1);
  rmdir((db() + "/busy").c_str());
  rmdir(db().c_str());
  // No committed file at all: the shadow the failed commit kept is what
  // there is (the failed copy above left it whole), and it opens.
  EXPECT_TRUE(exists(shadow()));
  EXPECT_EQ(vns_db_open(VNS_OPEN_COPY), 0) << "the kept shadow";
  ASSERT_EQ(vns_db_close(VNS_CLOSE_KEEP), 0);
  // With neither file a new shadow is made, kept and opened by a copy open.
  ASSERT_EQ(unlink(shadow().c_str()), 0);
  EXPECT_EQ(vns_db_open(VNS_OPEN_COPY), -1) << "neither file";
  ASSERT_EQ(vns_db_open(VNS_OPEN_NEW), 0);
  ASSERT_EQ(vns_db_close(VNS_CLOSE_KEEP), 0);
  EXPECT_EQ(vns_db_open(VNS_OPEN_COPY), 0);
  // Destroy removes that shadow, so the test ends with neither file.
  EXPECT_EQ(vns_db_destroy(), 0);
}

TEST_F(Vns, ReaderLookups) {
  commit({req("ge0", VNS_KIND_PAIR, {11, 0, 13}), req("fpc", VNS_KIND_TRIPLE, {0, 22, 0, 24, 25}),
          req("host", VNS_KIND_TEXT, {}, "a-rather-long-host-name")});
  ASSERT_EQ(vnsid_open_db(), 0);
  // A second reader open while one is open also succeeds.
  EXPECT_EQ(vnsid_open_db(), 0);
  // For a pair, type 1 reads value1 and type 2 reads value3; for a triple, types 3 and 4 read
  // value5 and type 5 reads value4. A kind that does not match, or an unknown name, fails with out
  // still 99; type 0 on a text record succeeds without writing out.
  struct Case {
    const char *name;
    int type;
    int result;
    uint32_t out;
  } cases[] = {
      {"ge0", 1, 0, 11},  {"ge0", 2, 0, 13},  {"fpc", 3, 0, 25},   {"fpc", 4, 0, 25},
      {"fpc", 5, 0, 24},  {"ge0", 5, -1, 99}, {"nope", 1, -1, 99}, {"host", 0, 0, 99},
      {"ge0", 9, -1, 99}, // another type is taken as the kind
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.type));
    uint32_t out = 99;
    EXPECT_EQ(vnsid_get_uint_by_name(nullptr, c.name, c.type, &out), c.result);
    EXPECT_EQ(out, c.out);
  }
  // A NULL out is allowed and the lookup is still reported.
  EXPECT_EQ(vnsid_get_uint_by_name(nullptr, "ge0", 1, nullptr), 0);
  EXPECT_EQ(vnsid_get_uint_by_name(nullptr, nullptr, 1, nullptr), -1);
  char buf[8];
  // Text is cut to fit the buffer with a NUL: 8 bytes give 7 characters, and 32 bytes give the 19
  // characters the record kept of the host name.
  EXPECT_EQ(vnsid_get_stringr_by_name(nullptr, "host", 0, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "a-rathe");
  char full[32];
  EXPECT_EQ(vnsid_get_stringr_by_name(nullptr, "host", 0, full, sizeof full), 0);
  EXPECT_STREQ(full, "a-rather-long-host-");
  std::strcpy(buf, "keep");
  // Asking for text from a pair succeeds but leaves buf as it was.
  EXPECT_EQ(vnsid_get_stringr_by_name(nullptr, "ge0", 2, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(vnsid_get_stringr_by_name(nullptr, "none", 0, buf, sizeof buf), -1);
  EXPECT_EQ(vnsid_close_db(), 0);
  // These calls work with no database open, since the reader was closed just before.
  EXPECT_EQ(vns_get_shared_type(5), 2);
  EXPECT_EQ(vns_get_shared_type(10), 2);
  EXPECT_EQ(vns_get_shared_type(2), 5);
  EXPECT_EQ(vns_get_shared_type(3), 0);
}

// Files that are no vnode-share database are refused and left as they are.
TEST_F(Vns, ForeignAndTruncatedFilesAreRefused) {
  commit({req("x", VNS_KIND_PAIR, {1, 0, 2})});
  std::string good = bytes(db());
  struct Case {
    const char *what;
    std::string content;
  } cases[] = {
      {"text", std::string("not a database at all\n")},
      {"truncated", good.substr(0, 3000)},
      {"zeros", std::string(8192, '\0')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Both the committed file and the shadow get the same bad bytes, so no open can turn to a good
    // copy.
    for (const std::string &target : {db(), shadow()}) {
      root_.write_file(target == db() ? "/var/etc/vnode-share.db" : "/var/etc/vnode-share.db+",
                       c.content);
    }
    // The reader and both writer opens refuse the content, nothing stays open, and the committed
    // file keeps the bad bytes.
    EXPECT_EQ(vnsid_open_db(), -1);
    EXPECT_EQ(vns_db_open(VNS_OPEN_COMMITTED), -1);
    EXPECT_EQ(vns_db_open(VNS_OPEN_COPY), -1);
    EXPECT_EQ(vns_db_get_record_count(), -1);
    EXPECT_EQ(bytes(db()), c.content) << "nothing written";
  }
}

// A storage-engine file of the right header size whose tree is not ours.
TEST_F(Vns, AnEngineFileWithAnotherTreeIsRefused) {
  commit({req("x", VNS_KIND_PAIR, {1, 0, 2})});
  std::string good = bytes(db());
  // A copy of a good committed file with one byte changed, so its size stays right.
  std::string bad = good;
  bad[2048 + 16 + 4] ^= 0x7f; // the tree root's key length
  root_.write_file("/var/etc/vnode-share.db", bad);
  EXPECT_EQ(vnsid_open_db(), -1);
  // The count of -1 shows the refused open left nothing open, and the file is not rewritten.
  EXPECT_EQ(vns_db_get_record_count(), -1);
  EXPECT_EQ(bytes(db()), bad);
}

// A reader process sees the committed values until a writer process's
// commit renames the shadow over them, and the new ones once it opens again.
TEST_F(Vns, ReaderSeesOldValuesUntilTheWritersCommit) {
  commit({req("ge0", VNS_KIND_PAIR, {1, 0, 1})});
  // go steps the writer, one byte to open and edit and a second to commit; done carries the
  // writer's reply after each step.
  int go[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t writer = fork();
  if (writer == 0) {
    char c;
    // The child's step results are folded into ok and reported only through its exit status, which
    // the parent checks at the end.
    bool ok = read(go[0], &c, 1) == 1 && vns_db_open(VNS_OPEN_COPY) == 0;
    // Merging {2,0,2} into the pair sets both value1 and value3 to 2.
    vns_req_t r = req("ge0", VNS_KIND_PAIR, {2, 0, 2});
    ok = ok && vns_db_add_record(&r) == 0;
    ok = ok && write(done[1], "e", 1) == 1 && read(go[0], &c, 1) == 1;
    ok = ok && vns_db_close(0) == 0 && write(done[1], "c", 1) == 1;
    _exit(ok ? 0 : 1);
  }
  // 0 stands for a failed lookup or open, distinct from the 1 and 2 the test expects.
  auto value = [] {
    uint32_t v = 0;
    return vnsid_get_uint_by_name(nullptr, "ge0", 1, &v) == 0 ? v : 0u;
  };
  auto reopen = [&] {
    vnsid_close_db();
    return vnsid_open_db() == 0 ? value() : 0u;
  };
  char c;
  ASSERT_EQ(vnsid_open_db(), 0);
  EXPECT_EQ(value(), 1u);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  ASSERT_EQ(read(done[0], &c, 1), 1); // the writer has edited its shadow
  // An edit in the writer's shadow is invisible both to the open reader and to a fresh open.
  EXPECT_EQ(value(), 1u);
  EXPECT_EQ(reopen(), 1u);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  ASSERT_EQ(read(done[0], &c, 1), 1); // committed
  EXPECT_EQ(value(), 1u) << "an open reader keeps the version it mapped";
  // Only a fresh open after the rename sees 2.
  EXPECT_EQ(reopen(), 2u);
  vnsid_close_db();
  int st = 0;
  // The writer must have exited with 0, meaning each of its steps succeeded.
  ASSERT_EQ(waitpid(writer, &st, 0), writer);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  for (int fd : {go[0], go[1], done[0], done[1]})
    close(fd);
}

} // namespace
