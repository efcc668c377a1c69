// Checked reads of the object tree of a database file. The open checks only
// what is cheap (the headers, the root object, the roots of the header's
// trees), so that its cost does not grow with the file; every object a reader
// reaches through a link of the file is checked here, where it is met: it
// lies inside the file, is aligned, is of a model a file holds and large
// enough for that model's fixed part, names a schema node its parent's node
// holds (node ids are only ever compared with ids the schema gives: an id
// read from a damaged file is not a safe index), and links back to the
// object it was reached from. An object that
// fails is reported once per open (dbm_damage_report) and read as missing, so
// a damaged file never crashes or hangs a reader and nothing is written.
//
// Why these checks make every walk end: an object reached from its parent
// links back to it, so the objects met going down form a tree whose parent
// chains end at the root (checked at open); a ring step also checks the back
// link, and ring walks stop after as many steps as the file can hold
// elements. Objects in process memory (views, dynamic objects) are not the
// file's and pass unchecked.
#include "ddl_views.h"
#include "ddl_store.h"
#include "store_internal.h"

using namespace tavix::varnel;

namespace {

// Object flag of content the groups expansion grafted into the configuration
// (with DOF_INGROUPS on the content below it).
constexpr uint64_t kGraftedFlag = 0x1000;

// The fixed part of each model a file holds.
size_t min_size(int model) {
  if (size_t n = stored_min_size(model))
    return n;
  return model_is_pgroups(model) ? sizeof(ddl_pgroups_t) : sizeof(ddl_object_t);
}

bool in_file(const void *p) {
  return p != nullptr && dbm_page_word(p) != 0;
}

// The object's schema node is one its parent's node holds: an element has
// its list's node, any other child the node at its position among the
// children of the parent's node (or of the node that one refers to).
// Checked only while a schema is loaded.
bool node_fits(const ddl_object_t *h, const ddl_object_t *parent) {
  if (!ddc_root || parent->do_id == h->do_id)
    return true;
  // The node at the object's position first; an object grafted from
  // elsewhere may keep the position it had there, so the other children are
  // looked at too (O(children), only then).
  auto holds = [&](const ddl_node_t *n) {
    if (n == nullptr)
      return false;
    auto *kids = static_cast<const ddl_node_t *>(ddl_sptr(&n->dn_children));
    if (kids == nullptr)
      return false;
    if (h->do_aid < n->dn_nchildren && kids[h->do_aid].dn_id == h->do_id)
      return true;
    for (const ddl_node_t *c = kids; c->dn_name; c++)
      if (c->dn_id == h->do_id)
        return true;
    return false;
  };
  ddl_node_t *n = ddl_node_by_id(parent->do_id);
  if (holds(n))
    return true;
  ddl_node_t *d = dop_node_deref(parent);
  if (d != n && holds(d))
    return true;
  // A group's content grafted into the configuration keeps its group-side
  // nodes (the groups layer finds the matching node by name).
  return (ddl_object_flags(h) & (kGraftedFlag | DOF_INGROUPS)) != 0;
}

} // namespace

namespace {

// The object at p, in the mapping whose base is base: inside the file's used
// part, aligned, of a model a file holds and as large as that model needs.
// One bound read for the whole check (lookups and walks run it on every
// object they meet).
bool sound(const void *p, uintptr_t base) {
  size_t used = dbm_used_size_at(p);
  uintptr_t at = reinterpret_cast<uintptr_t>(p) - base;
  if (reinterpret_cast<uintptr_t>(p) % alignof(ddl_object_t) != 0 || at > used ||
      used - at < sizeof(ddl_object_t)) {
    dbm_damage_report(p, "an object outside the file or misaligned");
    return false;
  }
  const ddl_object_t *h = obj(p);
  int m = h->do_model;
  if (m < 1 || m > MODEL_MAX || model_is_local(m) || h->do_size < min_size(m) ||
      h->do_size > used - at) {
    dbm_damage_report(p, "an object of no stored model, or of a size its model or the file denies");
    return false;
  }
  return true;
}

} // namespace

void *tavix::varnel::object_at(void *p) {
  uintptr_t w = dbm_page_word(p);
  if (p == nullptr || w == 0)
    return p;
  return sound(p, w & ~uintptr_t{1}) ? p : nullptr;
}

bool tavix::varnel::root_fits(const void *root) {
  if (!ddc_root || !in_file(root))
    return true;
  for (const ddl_node_t *c = ddc_root; c->dn_name; c++)
    if (c->dn_id == obj(root)->do_id)
      return true;
  dbm_damage_report(root, "a root object of no root schema node");
  return false;
}

bool tavix::varnel::node_held(const void *owner, const void *m) {
  return node_fits(obj(m), obj(owner));
}

bool tavix::varnel::member_check(void *owner, void *m) {
  uintptr_t base = mapping_base(m);
  if (m == nullptr || base == 0)
    return m != nullptr;
  if (!sound(m, base))
    return false;
  // The parent link designates owner: compared as the based value it must
  // hold (a tree's members lie in the mapping of its owner).
  if (obj(m)->do_parent != static_cast<uint32_t>(reinterpret_cast<uintptr_t>(owner) - base) ||
      !node_fits(obj(m), obj(owner))) {
    dbm_damage_report(m, "an object that is not its parent's child");
    return false;
  }
  return true;
}

tavix::varnel::RingWalk::RingWalk(void *ctn, size_t first_at, size_t next_at, size_t prev_at)
    : ctn_(ctn), first_at_(first_at), next_at_(next_at), prev_at_(prev_at),
      steps_(ctn, sizeof(ddl_object_t)) {}

void *tavix::varnel::RingWalk::element(const db_offset_t &link, void *back, size_t back_at) {
  void *e = object_at(bp<ddl_object_t>(link));
  if (e == nullptr)
    return nullptr;
  if (!in_file(e))
    return e;
  if (!steps_.step()) {
    dbm_damage_report(ctn_, "an order ring that does not close");
    return nullptr;
  }
  if (!member_of(ctn_, e) || obj(e)->do_model != int(dom_row(ctn_)->dm_child_model) ||
      (back != nullptr && bp<ddl_object_t>(word(e, back_at)) != back)) {
    dbm_damage_report(e, "a list element whose order links disagree");
    return nullptr;
  }
  return e;
}

void *tavix::varnel::RingWalk::first() {
  return element(word(ctn_, first_at_), nullptr, 0);
}

void *tavix::varnel::RingWalk::next(void *e) {
  return element(word(e, next_at_), e, prev_at_);
}

void *tavix::varnel::RingWalk::prev(void *e) {
  return element(word(e, prev_at_), e, next_at_);
}
