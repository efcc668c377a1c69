// Commit-synchronize peers: the peer list of [system commit peers], the test
// whether the pending change comes from a peer, and the lines appended to
// the sync-peers file when a committed reference to a peer-conditional group
// is removed. The file holds configuration patch lines the peers apply, so a
// group name that could break out of its line is never written.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <string>

#include "ddl_views.h"
#include "ddl_store.h"
#include "ddl_types.h"
#include "ddl_util.h"
#include "logging.h"
#include "privilege.h"
#include "store_internal.h"
#include "sysroot.h"

using namespace tavix::varnel;

namespace {

// Returns a heap copy of the named child's stored value, bounded by its length, or nullptr when
// the name, the child or a non-empty value is missing. The caller frees it.
char *child_value(void *e, const char *name) {
  ddl_node_t *kn = dop_node_deref(e);
  for (ddl_node_t *c = ddl_node_children(kn); c && c->dn_name; c++)
    if (strcmp(ddl_node_name(c), name) == 0) {
      void *ch = dom_get_child(e, c, 0);
      int length = 0;
      const char *v =
          ch ? static_cast<const char *>(dom_row(ch)->dm_value(ch, c, &length)) : nullptr;
      return v && length > 0 ? strndup(v, size_t(length)) : nullptr;
    }
  return nullptr;
}

// A text-stored authentication value is copied as is; any other is rendered by the type entry the
// flags select, and a failed rendering gives no text. The result is a heap copy or nullptr when
// empty, and the stack buffer is wiped before return.
char *auth_text(void *db, void *e) {
  const char *path[] = {"authentication", nullptr};
  void *a = db_find_by_name(db, e, path, 0, nullptr, 0);
  if (!a)
    return nullptr;
  ddl_node_t *n = node_of(a);
  int length = 0;
  const char *v = static_cast<const char *>(dom_row(a)->dm_value(a, n, &length));
  char buf[1024] = "";
  uint64_t f = ddl_object_flags(a);
  if (v && (f & DOF_TEXT_VALUE)) {
    snprintf(buf, sizeof buf, "%.*s", length, v);
  } else if (v) {
    uint32_t sel =
        ((f & DOF_INGROUPS) ? DTF_GROUPS : 0) | ((f & DOF_TEXT_VALUE) ? DTF_VARIABLE : 0);
    const ddl_type_info_t *t = ddl_type_entry_for(n, sel);
    if (t && t->ti_to_string && t->ti_to_string(n, v, buf, sizeof buf, DTF_READ_FORM) != 0)
      buf[0] = '\0';
  }
  // The lookup's reference is dropped before the text is copied out.
  ddl_clear_ref(a);
  char *r = buf[0] ? strdup(buf) : nullptr;
  explicit_bzero(buf, sizeof buf);
  return r;
}

// A group name goes into "apply-groups %s;" and "groups %s {}" lines:
// anything that ends or opens a statement is refused.
bool safe_group_name(const char *g) {
  return g && *g && !strpbrk(g, "\n\r;{}\"");
}

} // namespace

// Walks at most three entries, stopping at the first without a name. The auth text is wiped before
// it is freed, and each entry is reset to nulls, so a repeated call stops at once.
extern "C" void commit_sync_peers_free(commit_sync_peer_t *p) {
  for (int i = 0; i < 3 && p[i].csp_name; i++) {
    free(p[i].csp_name);
    free(p[i].csp_user);
    if (p[i].csp_auth)
      explicit_bzero(p[i].csp_auth, strlen(p[i].csp_auth));
    free(p[i].csp_auth);
    p[i] = commit_sync_peer_t{};
  }
}

// Reads [system commit peers] through a groups view (defaults and opt-out applied) when one can be
// made, else from the root. At most three elements are read in order. One lacking its name, user
// or authentication sets the count to 0 and ends the walk, but entries already filled stay for
// commit_sync_peers_free.
extern "C" void commit_sync_peers_populate(void *db, commit_sync_peer_t *p, int warn) {
  memset(p, 0, 3 * sizeof *p);
  void *root = db_root_get(db);
  void *view = root ? ddl_groups_create(db, root, DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT) : nullptr;
  void *from = view ? view : root;
  const char *path[] = {"system", "commit", "peers", nullptr};
  void *list = from ? db_find_by_name(db, from, path, 0, nullptr, 0) : nullptr;
  int count = 0;
  if (list) {
    int i = 0;
    void *e = nullptr;
    for (e = db_traverse_container(db, list, nullptr, nullptr, 1); e && i < 3;
         e = db_traverse_container(db, list, e, nullptr, 1), i++) {
      p[i].csp_name = child_value(e, "peer_name");
      p[i].csp_user = child_value(e, "user");
      p[i].csp_auth = auth_text(db, e);
      if (!p[i].csp_name || !p[i].csp_user || !p[i].csp_auth) {
        count = 0;
        break;
      }
      count = i + 1;
      if (count == 3)
        break;
    }
    // The traversal is cleaned up with the element it stopped at, which is null when the list ran
    // out.
    db_traverse_container_cleanup(db, list, e, nullptr);
    if (list != from)
      ddl_clear_ref(list);
  }
  // Warns only when warn is set and no complete peer was read, including when an incomplete
  // element cut the walk short.
  if (warn && count == 0) {
    logging_event(4, "UI_COMMIT_SYNC_PEERS_WARNING", errmsg_varnel_tags[1],
                  "UI_COMMIT_SYNC_PEERS_WARNING: Commit peers-synchronize: %s ",
                  "Remote Peer is not configured to sync the configuration");
    tavs_warning("Remote Peer is not configured to sync the configuration.");
  }
  // The view goes last, after every reference found through it is dropped.
  if (view)
    ddl_groups_destroy(db, view);
}

// Reads under the db lock: a null db or no locker record gives 0.
extern "C" int db_is_commit_sync_peers(void *db) {
  if (!db)
    return 0;
  DbLock lock(db);
  auto *s = bp<const uint8_t>(db_header(db)->dh_locker);
  return s && (s[31] & 0x1) ? 1 : 0;
}

// Returns 1 at once for the local peer, else 1 when any [when peers] name equals a populated
// peer's name, else 0. Each name is bounded by its stored length before comparison.
extern "C" int sync_peers_groups_has_valid_peers(void *group, commit_sync_peer_t *p) {
  const char *path[] = {"when", "peers", "<*>", nullptr};
  void *db = dop_db(group);
  void *list = db_find_by_name(db, group, path, 0, nullptr, 0);
  if (!list)
    return 0;
  int result = 0;
  const dom_model_t *r = dom_row(list);
  for (void *e = r->dm_first_element(db, list, nullptr, 0, nullptr, 0); e;
       e = r->dm_next_element(db, list, e, nullptr, 0, nullptr, 0)) {
    int length = 0;
    const char *v = static_cast<const char *>(dom_row(e)->dm_value(e, nullptr, &length));
    if (!v)
      continue;
    std::string name(v, strnlen(v, size_t(length)));
    if (cond_groups_is_local_peer(name.c_str()))
      return 1;
    for (int i = 0; i < 3 && p[i].csp_name; i++)
      if (name == p[i].csp_name) {
        result = 1;
        break;
      }
  }
  return result;
}

// Appends apply-groups and groups statements for the name, each followed by its delete. Returns -1
// for a refused name or an unopenable file, else fclose's result.
extern "C" int sync_peers_append_group(void *group) {
  int length = 0;
  const char *v =
      static_cast<const char *>(dom_row(group)->dm_value(group, node_of(group), &length));
  std::string g = v ? std::string(v, strnlen(v, size_t(length))) : std::string();
  if (!safe_group_name(g.c_str())) {
    tavs_warning("group name not written to the sync-peers file: %s", "invalid characters");
    return -1;
  }
  std::string path = tavix::sysroot_path("/var/etc/sync_peers.conf");
  FILE *f = fopen(path.c_str(), "a+");
  if (!f) {
    tavs_warning("Can not open file : '%s'", path.c_str());
    return -1;
  }
  fprintf(f, "\napply-groups %s;\n", g.c_str());
  fprintf(f, "\ndelete: apply-groups %s;\n", g.c_str());
  fprintf(f, "\ngroups %s {}\n", g.c_str());
  fprintf(f, "\ndelete: groups %s;\n", g.c_str());
  return fclose(f);
}

// Does nothing when the change comes from a peer or the group has no when values. Release frees
// the peers text on every return. The file is appended only when a peer was read and the group's
// [when peers] names it or the local peer, with privileges raised just for the write.
extern "C" void commit_sync_peers_delete_apply_groups(void *db, void *group) {
  if (!group || db_is_commit_sync_peers(db))
    return;
  cond_when_values_t when; // the "when" values, filled by conditional groups
  if (!cond_groups_get_when_values(db, group, &when))
    return;
  // The record owns its peers text: given back on every path below.
  struct Release {
    cond_when_values_t &w;
    ~Release() {
      if (w.cw_peers)
        ddl_free(nullptr, dg_ptr(w.cw_peers));
      w.cw_peers = 0;
    }
  } release{when};
  commit_sync_peer_t peers[3];
  commit_sync_peers_populate(db, peers, 0);
  if (peers[0].csp_name && sync_peers_groups_has_valid_peers(group, peers)) {
    priv_raise();
    sync_peers_append_group(group);
    priv_lower();
  }
  // The peers are freed whether or not the group was appended.
  commit_sync_peers_free(peers);
}
