// The groups' application records taken again from the live apply-groups
// entries, at the writable open after an unclean close (check_key_trees
// meets every object from the root and hands each to GroupsRecount::meet).
// A delete runs its entries' delete actions, which lower their groups'
// counts, before the element leaves its list: a writer killed between leaves
// the entries in place with their counts already lowered (or a group's
// record gone), and the delete repeated later lowers them once more. Left
// so, a group still applied reads as not applied, and an addition inside it
// no longer marks the configuration that inherits from it.
//
// An entry is an element of a node named "apply-groups" (the name a rename
// knows entries by, and counts them for: elements.cpp) or of one that runs
// ddl_assign_apply or ddl_delete_apply (the actions that count an add and a
// delete). It is live when neither it nor anything above it is flagged
// deleted as of the newest version (in an unversioned file nothing is);
// inactive ones count as any (a deactivation leaves the counts as they
// are). Its group and its owner are derived as the actions derive them
// (apply_groups_actions.cpp: owner_of, change_apply,
// ddl_groups_update_apply_groups_count).
//
// Each group named by a live entry gets its count of them, and the applied
// word 1 when one of them is owned by the root or by an object inheriting
// from a group; a group applied only by other owners keeps the word its
// record holds (0 for a record made anew, as the first add by such an owner
// leaves it; 1 where an inheriting owner's delete left it so, as its delete
// action does). The record of a group no live entry names goes. Without a
// schema nothing is known of the entries, and nothing is taken again.
#include <string.h>

#include <algorithm>
#include <string>
#include <utility>

#include "apply_groups_recount.h"
#include "ddl_schema.h"
#include "ddl_store.h"
#include "store_internal.h"

using namespace tavix::varnel;

namespace {

// Whether one of node n's actions of code calls function (by the name the
// schema gives it).
bool node_runs(ddl_node_t *n, uint32_t code, const char *function) {
  if (!n || !(n->dn_action_mask & code))
    return false;
  for (ddl_action_entry_t *e = ddl_action(code, n, nullptr); e; e = ddl_action(code, nullptr, e)) {
    auto *name = static_cast<const char *>(ddl_sptr(&e->da_function));
    if (name && strcmp(name, function) == 0)
      return true;
  }
  return false;
}

// A record of the apply-groups tree as a whole-tree check accepts it: inside
// the file, aligned, with a name that ends inside the file within the key
// limit.
struct RecordBounds {
  uintptr_t base;
  size_t used;
};

int accept_record(void *node, void *arg) {
  auto *b = static_cast<RecordBounds *>(arg);
  uintptr_t a = reinterpret_cast<uintptr_t>(node);
  if (a % 8 != 0 || a < b->base || a - b->base > b->used ||
      b->used - (a - b->base) < sizeof(db_groups_apply_t))
    return 0;
  db_offset_t w = static_cast<db_groups_apply_t *>(node)->ga_name;
  if (w == DB_OFFSET_NULL || w >= b->used)
    return 0;
  auto *name = reinterpret_cast<const char *>(b->base + w);
  size_t room = std::min<size_t>(b->used - w, GroupsRecount::kMaxName);
  return memchr(name, '\0', room) != nullptr ? 1 : 0;
}

} // namespace

GroupsRecount::GroupsRecount(void *db, ParentOf up)
    : db_(db), root_(db_root_get(db)), up_(std::move(up)) {}

bool GroupsRecount::is_entry(void *o) {
  ddl_node_t *n = node_of(o);
  if (!n)
    return false;
  auto [known, added] = nodes_.try_emplace(obj(o)->do_id, false);
  if (added) {
    ddl_node_t *en = eff(n);
    known->second = strcmp(ddl_node_name(n), "apply-groups") == 0 ||
                    node_runs(en, ACT_DELETE, "ddl_delete_apply") ||
                    node_runs(en, ACT_ASSIGN, "ddl_assign_apply");
  }
  return known->second;
}

void GroupsRecount::meet(void *o) {
  if (!model_is_element(obj(o)->do_model) || ddc_root == nullptr || !is_entry(o))
    return;
  // Live: nothing from the entry up flagged deleted as of the newest
  // version (an object's own flag word is the newest one). The walk came
  // down these links, so the climb ends at the root; the bound is for a
  // parent word the walk never read.
  size_t steps = 0;
  for (void *p = o; p != nullptr && p != root_; p = up_(p)) {
    if ((obj(p)->do_flags & DOF_VERSION_DELETED) || ++steps > kMaxDepth)
      return;
  }
  // A name the records cannot hold gets none from the actions either
  // (db_groups_apply_add).
  std::string name = entry_group(o);
  if (name.empty() || name.size() + 1 > kMaxName)
    return;
  // The owner as the actions take it: the parent, past a list container,
  // past an "apply-..." statement reached from one.
  void *owner = up_(o);
  if (owner && dom_is_container_model(obj(owner)->do_model)) {
    owner = up_(owner);
    ddl_node_t *on = owner ? node_of(owner) : nullptr;
    if (on && strncmp(ddl_node_name(on), "apply-", 6) == 0)
      owner = up_(owner);
  }
  uint64_t of = owner ? obj(owner)->do_flags : 0;
  bool inheriting = owner && owner != root_ && (of & DOF_INGROUPS) && !(of & 0x2000);
  Tally &t = live_[name];
  if (t.count < UINT16_MAX)
    t.count++;
  t.applied = t.applied || owner == root_ || inheriting;
}

int GroupsRecount::plan(std::string *note, std::string *why) {
  if (ddc_root == nullptr)
    return 0;
  db_header_t *h = db_header(db_);
  dbm_patroot_t *tree = &h->dh_apply_groups;
  RecordBounds bounds{reinterpret_cast<uintptr_t>(db_), dbm_size(db_)};
  // The whole tree is read below, not only searched by name: it must be
  // sound first.
  if (dbm_patricia_check(tree, accept_record, &bounds, nullptr) != 0) {
    *why = std::string("the groups' application records: ") + dbm_last_error();
    return -1;
  }
  std::string seen;
  auto tell = [&](const std::string &name, const std::string &now, const std::string &was) {
    seen += (seen.empty() ? "" : ", ") + name + " " + now + " (was " + was + ")";
  };
  auto text = [](uint16_t count, bool applied) {
    return std::to_string(count) + (applied ? " applied" : "");
  };
  for (void *m = dbm_patricia_find_next(tree, nullptr); m; m = dbm_patricia_find_next(tree, m)) {
    auto *r = static_cast<db_groups_apply_t *>(m);
    std::string name = static_cast<const char *>(bp(r->ga_name));
    auto l = live_.find(name);
    if (l == live_.end()) {
      drops_.push_back(name);
      tell(name, "dropped", text(r->ga_count, r->ga_applied));
    } else {
      l->second.found = true;
      if (r->ga_count != l->second.count || (l->second.applied && !r->ga_applied)) {
        sets_.push_back(l->first);
        tell(name, text(l->second.count, l->second.applied || r->ga_applied),
             text(r->ga_count, r->ga_applied));
      }
    }
  }
  for (auto &[name, t] : live_)
    if (!t.found) {
      sets_.push_back(name);
      tell(name, text(t.count, t.applied), "none");
    }
  if (seen.empty())
    return 0;
  *note = "groups' application counts taken again from their entries: " + seen;
  return 1;
}

void GroupsRecount::write(std::string *note) {
  // Records go before any is made: what they free serves the new ones.
  for (const std::string &name : drops_)
    if (db_groups_apply_set(db_, name.c_str(), 0) != 0)
      *note += "; the record of " + name + " could not be removed";
  for (const std::string &name : sets_) {
    const Tally &t = live_[name];
    db_groups_apply_t *r = db_groups_apply_set(db_, name.c_str(), t.count) == 0
                               ? db_groups_apply_get(db_, name.c_str())
                               : nullptr;
    if (!r) {
      *note += "; the record of " + name + " could not be made (" + strerror(errno) + ")";
      continue;
    }
    if (t.applied)
      r->ga_applied = 1;
  }
}
