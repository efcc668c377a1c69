// The schema database file: built by the schema builder, opened through the
// storage engine at the fixed address, queried, refused on a sequence
// mismatch, and read by a second process.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dbm.h"
#include "ddl_schema.h"
#include "ddl_types.h"
#include "schema_builder.h"
#include "schema_client.h"
#include "log_capture.h"
#include "temp_root.h"

namespace {

using tavix::testing::SchemaBuilder;

class SchemaDb : public tavix::testing::RootedTest {
protected:
  void SetUp() override {
    path_ = root_.path("/var/run/db/schema.db");
    root_.mkdirs("/var/run/db");
    std::string err;
    ASSERT_EQ(b_.write_file(path_, &err), 0) << err;
  }
  void TearDown() override { ddl_schema_close(); }
  int id(const char *p) { return int(b_.node_id(std::string("veltrin-config/") + p)); }
  std::string path_;
  SchemaBuilder b_{tavix::testing::kDefaultSchema};
};

TEST_F(SchemaDb, OpensAndFindsNodesByPath) {
  ASSERT_EQ(ddl_schema_open(path_.c_str(), "qkernel", 7), 0);
  EXPECT_NE(db_schema_memory, nullptr);
  EXPECT_EQ(schema_base_address, reinterpret_cast<uintptr_t>(dbm_schema_address()));
  EXPECT_EQ(dbm_is_readonly(db_schema_memory), 1);
  EXPECT_EQ(sequence_number[0], 7u);
  EXPECT_EQ(sequence_number[1], 1u);
  struct Case {
    const char *path;
    int want;
  } cases[] = {
      {"system services web-management http port", id("system/services/web-management/http/port")},
      {"system  host-name", id("system/host-name")},
      {"system login user <*> name", id("system/login/user/name")},
      {"system login user name", -1},
      {"system <*> host-name", -1},
      {"system nothing", -1},
      {"", -1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(das_get_dnid_by_path(c.path), c.want) << c.path;
  ddl_node_t *n = ddl_node_by_id(uint32_t(id("system/host-name")));
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(ddl_node_name(n), "host-name");
  EXPECT_EQ(n->dn_type, TYPE_STRING);
  EXPECT_STREQ(static_cast<const char *>(ddl_sptr(&n->dn_help)), "Host name");

  EXPECT_EQ(package_name_to_index("qkernel"), 0);
  EXPECT_EQ(package_name_to_index("nope"), -1);
  EXPECT_STREQ(package_find(1), "tavix-appaccel");
  EXPECT_EQ(package_find(2), nullptr);
  EXPECT_EQ(package_find(256), nullptr);
  const char *own = package_find_name("qkernel");
  EXPECT_EQ(reinterpret_cast<uintptr_t>(own) & ~uintptr_t(0xffffffff), 0u); // inside the mapping
  // "none" and "vosd" hold indexes 0 and 1.
  EXPECT_EQ(dbs_daemon_count(), 4u);
  EXPECT_EQ(dbs_daemon_name_to_index("vosd"), 1);
  EXPECT_EQ(dbs_daemon_name_to_index("portiqd"), 2);
  EXPECT_EQ(dbs_daemon_name_to_index("orben"), 3);
  EXPECT_EQ(dbs_daemon_name_to_index("absent"), 4);

  // Object ids: a child of "groups" stands for the root's child at its place.
  uint32_t obj = uint32_t(id("groups/system"));
  EXPECT_EQ(das_get_dnid_by_object(&obj), id("interfaces"));
  obj = uint32_t(id("groups/name"));
  EXPECT_EQ(das_get_dnid_by_object(&obj), id("groups/name"));
  obj = uint32_t(id("system/host-name"));
  EXPECT_EQ(das_get_dnid_by_object(&obj), id("system/host-name"));
  EXPECT_EQ(das_get_dnid_by_object(nullptr), -1);
}

TEST_F(SchemaDb, SequenceMismatchClosesAndClears) {
  ASSERT_EQ(ddl_schema_open(path_.c_str(), "qkernel", 0), 0); // 0 skips the check
  ASSERT_EQ(ddl_schema_open(path_.c_str(), "unknown-package", 99), 0);
  uint32_t before[256];
  memcpy(before, sequence_number, sizeof before);
  tavix::testing::LogCapture logs;
  EXPECT_EQ(ddl_schema_open(path_.c_str(), "qkernel", 8), -1);
  EXPECT_EQ(db_schema_memory, nullptr);
  EXPECT_EQ(db_schema, nullptr);
  EXPECT_EQ(ddc_root, nullptr);
  EXPECT_EQ(ddc_node, nullptr);
  EXPECT_EQ(schema_base_address, 0u);
  EXPECT_EQ(memcmp(before, sequence_number, sizeof before), 0);
  auto ev = logs.with_tag("UI_SCHEMA_SEQUENCE_ERROR");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].message, "UI_SCHEMA_SEQUENCE_ERROR: Schema sequence number mismatch");
  EXPECT_EQ(ev[0].priority, 185);
  EXPECT_TRUE(ev[0].fields.empty());
  // The process can open it again with the right sequence.
  EXPECT_EQ(ddl_schema_open(path_.c_str(), "qkernel", 7), 0);
}

TEST_F(SchemaDb, DaemonLookupOpensTheDefaultSchema) {
  // No schema open: the lookup opens the default path under the root itself.
  EXPECT_EQ(db_schema_memory, nullptr);
  EXPECT_EQ(dbs_daemon_name_to_index("orben"), 3);
  EXPECT_EQ(db_schema_memory, nullptr);
  unlink(path_.c_str());
  tavs_capture_begin();
  EXPECT_EQ(dbs_daemon_name_to_index("orben"), 0);
  std::string log = tavs_capture_text();
  tavs_capture_end();
  EXPECT_NE(log.find("dbs_daemon_name_to_index db_schema is not initiailzed"), std::string::npos);
  EXPECT_NE(log.find("could not open database schema"), std::string::npos);
}

// A full table of 256 daemon names: the 256th has index 255; a name that is
// not in it has no index left and is refused with a message.
TEST_F(SchemaDb, DaemonIndexesStopAtAFullTable) {
  std::string text = tavix::testing::kDefaultSchema;
  // "none", "vosd", "portiqd" and "orben" hold 0 to 3.
  for (int i = 4; i < 256; i++)
    text += "daemon d" + std::to_string(i) + "\n";
  SchemaBuilder full{text};
  std::string err;
  ASSERT_EQ(full.write_file(path_, &err), 0) << err;
  ASSERT_EQ(ddl_schema_open(path_.c_str(), "qkernel", 0), 0);
  ASSERT_EQ(dbs_daemon_count(), 256u);
  struct Case {
    const char *name;
    int index;
    bool refused;
  } cases[] = {
      {"orben", 3, false},
      {"d4", 4, false},
      {"d255", 255, false},
      {"absent", 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tavs_capture_begin();
    EXPECT_EQ(dbs_daemon_name_to_index(c.name), c.index);
    std::string log = tavs_capture_text();
    tavs_capture_end();
    EXPECT_EQ(log.find("no index left") != std::string::npos, c.refused) << log;
  }
}

TEST_F(SchemaDb, SecondProcessReadsTheSameNodes) {
  ASSERT_EQ(ddl_schema_open(path_.c_str(), "qkernel", 7), 0);
  int want = das_get_dnid_by_path("system login user <*> secret");
  ASSERT_GE(want, 0);
  pid_t pid = fork();
  if (pid == 0) {
    // A process of its own: drop the inherited state and map the file again.
    ddl_schema_close();
    int ok = ddl_schema_open(path_.c_str(), "qkernel", 7) == 0 &&
             das_get_dnid_by_path("system login user <*> secret") == want &&
             dbm_is_readonly(db_schema_memory) == 1 &&
             ddl_node_by_id(uint32_t(want))->dn_type == TYPE_UNREADABLE;
    _exit(ok ? 0 : 1);
  }
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(SchemaDb, NewFileGetsItsFirstSlotPastTheHeader) {
  std::string p = root_.path("/fresh.db");
  void *h = dbs_open(p.c_str(), 1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(schema_base_address, 0u);
  dbs_header_t *hdr = dbs_header(h);
  uint32_t end = DBM_USER_HEADER_OFFSET + DBS_HEADER_SIZE;
  EXPECT_EQ(hdr->dh_first_slot, (end / 80 + 1) * 80);
  EXPECT_EQ(hdr->dh_slot_cursor, hdr->dh_first_slot);
  const auto *eh = static_cast<const dbm_engine_header_t *>(h);
  auto *slot = reinterpret_cast<ddl_node_t *>(static_cast<char *>(h) + hdr->dh_first_slot);
  EXPECT_EQ(slot->dn_nchildren, (eh->eh_alloc_mark - hdr->dh_first_slot) / 80);
  EXPECT_EQ(eh->eh_schema_slots, slot->dn_nchildren);
  dbs_close(h);
  EXPECT_EQ(dbs_open(root_.path("/no/such/dir/x.db").c_str(), 0), nullptr);
}

// A schema written by another program is read safely: node ids past the
// id table and table entries pointing outside the file find no node, and a
// header whose tables or names lie outside the file is refused.
void patch_word(const std::string &path, off_t at, uint32_t v) {
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, &v, sizeof v, at), ssize_t(sizeof v));
  close(fd);
}

TEST_F(SchemaDb, NodeIdsOutsideTheFileFindNoNode) {
  ASSERT_EQ(ddl_schema_open(path_.c_str(), "qkernel", 7), 0);
  uint32_t host = uint32_t(id("system/host-name"));
  for (uint32_t bad : {0x3fffffffu, 0x7fffffffu, 0xfffffffeu, 0x10000000u})
    EXPECT_EQ(ddl_node_by_id(bad), nullptr) << bad;
  off_t entry = reinterpret_cast<char *>(&ddc_node[host]) - static_cast<char *>(db_schema_memory);
  ddl_schema_close();
  patch_word(path_, entry, 0xfffffff0u);
  ASSERT_EQ(ddl_schema_open(path_.c_str(), "qkernel", 7), 0);
  EXPECT_EQ(ddl_node_by_id(host), nullptr);
  EXPECT_NE(ddl_node_by_id(uint32_t(id("system"))), nullptr);
}

// Entries inside the file that name the wrong node: another id's, a
// misaligned one that carries the id (near the file's end), or one past the
// table's end (the file's last word).
TEST_F(SchemaDb, NodeIdEntriesNamingAnotherNodeFindNoNode) {
  ASSERT_EQ(ddl_schema_open(path_.c_str(), "qkernel", 7), 0);
  uint32_t host = uint32_t(id("system/host-name")), sys = uint32_t(id("system"));
  off_t table = reinterpret_cast<char *>(ddc_node) - static_cast<char *>(db_schema_memory);
  uint64_t size = dbm_size(db_schema_memory);
  // The first id whose entry would cross the file's end.
  auto past = uint32_t((size - uint64_t(table)) / sizeof(ddl_offset_t));
  uint32_t sys_entry = ddc_node[sys];
  auto odd = uint32_t(size - sizeof(ddl_node_t) - 4);
  ddl_schema_close();
  struct Case {
    const char *what;
    uint32_t id, entry;
    uint32_t at, word; // a second word written (at 0: none)
  } cases[] = {
      {"another id's node", host, sys_entry, 0, 0},
      {"a misaligned node", host, odd, odd, host},
      {"past the table", past - 1, sys_entry, 0, 0},
  };
  for (const auto &c : cases) {
    std::string err;
    ASSERT_EQ(b_.write_file(path_, &err), 0) << err;
    patch_word(path_, table + off_t(c.id) * off_t(sizeof(ddl_offset_t)), c.entry);
    if (c.at)
      patch_word(path_, c.at, c.word);
    ASSERT_EQ(ddl_schema_open(path_.c_str(), "qkernel", 7), 0) << c.what;
    EXPECT_EQ(ddl_node_by_id(c.id), nullptr) << c.what;
    EXPECT_EQ(ddl_node_by_id(past), nullptr) << c.what;
    EXPECT_EQ(ddl_node_by_id(sys), static_cast<ddl_node_t *>(ddl_sptr(&ddc_node[sys]))) << c.what;
    ddl_schema_close();
  }
}

TEST_F(SchemaDb, NodeFieldsPointingOutsideTheFileResolveToNothing) {
  ASSERT_EQ(ddl_schema_open(path_.c_str(), "qkernel", 7), 0);
  uint32_t host = uint32_t(id("system/host-name"));
  const char *base = static_cast<char *>(db_schema_memory);
  const char *n = reinterpret_cast<char *>(ddl_node_by_id(host));
  ASSERT_NE(n, nullptr);
  off_t node = n - base;
  ddl_schema_close();
  for (size_t field : {offsetof(ddl_node_t, dn_name), offsetof(ddl_node_t, dn_help),
                       offsetof(ddl_node_t, dn_sparse), offsetof(ddl_node_t, dn_ref)})
    patch_word(path_, node + off_t(field), 0xfffffff0u);
  ASSERT_EQ(ddl_schema_open(path_.c_str(), "qkernel", 7), 0);
  ddl_node_t *d = ddl_node_by_id(host);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(ddl_node_name(d), "");
  EXPECT_EQ(ddl_sptr(&d->dn_help), nullptr);
  EXPECT_EQ(dsf_text(d, DSF_ALIAS), nullptr);
  EXPECT_EQ(ddl_node_ref(d), nullptr);
  EXPECT_EQ(das_get_dnid_by_path("system host-name"), -1);
  EXPECT_EQ(das_get_dnid_by_path("system login user <*> name"), id("system/login/user/name"));
}

TEST_F(SchemaDb, ChildrenPastTheEndOfTheFileAreNotReached) {
  ASSERT_EQ(ddl_schema_open(path_.c_str(), "qkernel", 7), 0);
  uint32_t sys = uint32_t(id("system"));
  const char *base = static_cast<char *>(db_schema_memory);
  off_t node = reinterpret_cast<char *>(ddl_node_by_id(sys)) - base;
  uint32_t last = uint32_t(dbm_size(db_schema_memory) - sizeof(ddl_node_t));
  ddl_schema_close();
  // The children array now starts at the file's last node slot and claims
  // more children than the file holds.
  patch_word(path_, node + off_t(offsetof(ddl_node_t, dn_children)), last);
  int fd = open(path_.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  uint16_t many = 0xffff;
  ASSERT_EQ(pwrite(fd, &many, 2, node + off_t(offsetof(ddl_node_t, dn_nchildren))), 2);
  close(fd);
  ASSERT_EQ(ddl_schema_open(path_.c_str(), "qkernel", 7), 0);
  ddl_node_t *s = ddl_node_by_id(sys);
  ASSERT_NE(s, nullptr);
  for (unsigned aid : {1u, 2u, 1000u, 0xfffeu})
    EXPECT_EQ(dnp_find_by_aid(s, aid), nullptr) << aid;
  EXPECT_EQ(das_get_dnid_by_path("system host-name"), -1);
}

TEST_F(SchemaDb, HeaderPointingOutsideTheFileIsRefused) {
  struct Case {
    const char *what;
    size_t field;
  } cases[] = {
      {"node-id table", offsetof(dbs_header_t, dh_nodes)},
      {"root array", offsetof(dbs_header_t, dh_roots)},
      {"package name", offsetof(dbs_header_t, dh_packages)},
      {"daemon name", offsetof(dbs_header_t, dh_daemons) + 4},
  };
  for (const auto &c : cases) {
    std::string err;
    ASSERT_EQ(b_.write_file(path_, &err), 0) << err;
    patch_word(path_, off_t(DBM_USER_HEADER_OFFSET + c.field), 0xfffffff0u);
    tavs_capture_begin();
    EXPECT_EQ(ddl_schema_open(path_.c_str(), "qkernel", 7), -1) << c.what;
    std::string log = tavs_capture_text();
    tavs_capture_end();
    EXPECT_NE(log.find("database schema is corrupted"), std::string::npos) << c.what;
    EXPECT_EQ(db_schema_memory, nullptr) << c.what;
    EXPECT_EQ(db_schema, nullptr) << c.what;
    EXPECT_EQ(ddc_node, nullptr) << c.what;
    EXPECT_EQ(schema_base_address, 0u) << c.what;
  }
}

} // namespace
