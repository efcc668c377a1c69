// Commit-synchronize peers: the peer list, and the exact lines appended to
// the sync-peers file when a peer-conditional group reference goes away.
#include <string>

#include "log_capture.h"
#include "schema_client.h"
#include "store_fixture.h"

using namespace tavix::varnel_test;

namespace {

class Peers : public StoreTest {
protected:
  void *peer(void *list_parent, const char *name, const char *user, const char *auth) {
    void *e = make(list_parent, "veltrin-config/system/commit/peers", {name});
    if (user)
      db_set_attr_name(db_, e, "user", user);
    if (auth)
      db_set_attr_name(db_, e, "authentication", auth);
    return e;
  }
};

TEST_F(Peers, PeerListAndSyncFileLines) {
  ASSERT_NE(open_db(), nullptr);
  void *sys = make(root(), "veltrin-config/system");
  void *commit = make(sys, "veltrin-config/system/commit");
  commit_sync_peer_t p[3];
  tavix::testing::LogCapture log;
  tavs_capture_begin();
  commit_sync_peers_populate(db_, p, 1); // no list at all
  EXPECT_NE(std::string(tavs_capture_text()).find("Remote Peer is not configured"),
            std::string::npos);
  tavs_capture_end();
  EXPECT_EQ(log.with_tag("UI_COMMIT_SYNC_PEERS_WARNING").size(), 1u);
  commit_sync_peers_free(p);
  void *a = peer(commit, "re1", "admin", "key-a");
  void *b = peer(commit, "re2", "admin", "key-b");
  commit_sync_peers_populate(db_, p, 1);
  ASSERT_NE(p[0].csp_name, nullptr);
  EXPECT_STREQ(p[0].csp_name, "re1");
  EXPECT_STREQ(p[1].csp_auth, "key-b");
  EXPECT_EQ(p[2].csp_name, nullptr);
  commit_sync_peers_free(p);
  // A peer without authentication makes the list count as not configured.
  void *c = peer(commit, "re0", "admin", nullptr);
  commit_sync_peers_populate(db_, p, 1);
  EXPECT_STREQ(p[2].csp_name, "re0");
  EXPECT_EQ(p[2].csp_auth, nullptr);
  EXPECT_EQ(log.with_tag("UI_COMMIT_SYNC_PEERS_WARNING").size(), 2u);
  commit_sync_peers_free(p);
  db_set_attr_name(db_, c, "authentication", "key-0");

  // Groups conditional on peers.
  void *g = make(root(), "veltrin-config/cgroups", {"corp"});
  void *when = make(g, "veltrin-config/cgroups/when");
  db_clear_ref(db_, make(when, "veltrin-config/cgroups/when/peers", {"re2"}), 1);
  void *other = make(root(), "veltrin-config/cgroups", {"lab"});
  commit_sync_peers_delete_apply_groups(db_, g);
  commit_sync_peers_delete_apply_groups(db_, other); // no "when": nothing
  EXPECT_EQ(root_.read_file("/var/etc/sync_peers.conf"),
            "\napply-groups corp;\n\ndelete: apply-groups corp;\n\ngroups corp {}\n\ndelete: "
            "groups corp;\n");
  // A name that would break out of its line is never written.
  void *bad = make(root(), "veltrin-config/cgroups", {"x;\ndelete: system"});
  void *bw = make(bad, "veltrin-config/cgroups/when");
  db_clear_ref(db_, make(bw, "veltrin-config/cgroups/when/peers", {"re1"}), 1);
  tavs_capture_begin();
  commit_sync_peers_delete_apply_groups(db_, bad);
  tavs_capture_end();
  EXPECT_EQ(root_.read_file("/var/etc/sync_peers.conf").find("delete: system"), std::string::npos);
  // A change that comes from a peer appends nothing.
  int id = -1;
  struct db_user_session *s = db_user_info_create(db_, "peer", getpid(), &id);
  reinterpret_cast<uint8_t *>(s)[31] |= 0x1;
  db_set_exlocker(db_, nullptr, s);
  EXPECT_EQ(db_is_commit_sync_peers(db_), 1);
  std::string before = root_.read_file("/var/etc/sync_peers.conf");
  commit_sync_peers_delete_apply_groups(db_, g);
  EXPECT_EQ(root_.read_file("/var/etc/sync_peers.conf"), before);
  for (void *o : {a, b, c, g, when, other, bad, bw, commit, sys})
    db_clear_ref(db_, o, 1);
}

} // namespace
