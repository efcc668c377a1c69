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
#include "ddl_groups.h"
#include "ddl_store.h"
#include "store_internal.h"

using namespace varnel;

namespace {

// Object flag of content the groups expansion grafted into the configuration
// (with DOF_INGROUPS on the content below it).
constexpr uint64_t kGraftedFlag = 0x1000;

// The fixed part of each model a file holds: the header, the child-tree
// root of a container, and the key and ring words of an element.
size_t min_size(int model) {
  switch (model) {
  case MODEL_SIMPLE:
  case MODEL_BASCTN:
    return 64;
  case MODEL_BASELT:
  case MODEL_ORDCTN:
  case MODEL_MULCTN:
    return 68;
  case MODEL_ORDELT:
  case MODEL_MULELT:
  case MODEL_LNGELT:
    return 76;
  case MODEL_LNGCTN:
    return 60;
  default:
    return model_is_pgroups(model) ? sizeof(ddl_pgroups_t) : sizeof(ddl_object_t);
  }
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

void *varnel::object_at(void *p) {
  if (!in_file(p))
    return p;
  if (!dbm_span_checked(p, sizeof(ddl_object_t), alignof(ddl_object_t)))
    return nullptr;
  const ddl_object_t *h = obj(p);
  int m = h->do_model;
  if (m < 1 || m > MODEL_MAX || model_is_local(m) || h->do_size < min_size(m)) {
    dbm_damage_report(p, "an object of no stored model or too small for it");
    return nullptr;
  }
  if (!dbm_span_checked(p, h->do_size, 1))
    return nullptr;
  return p;
}

bool varnel::root_fits(const void *root) {
  if (!ddc_root || !in_file(root))
    return true;
  for (const ddl_node_t *c = ddc_root; c->dn_name; c++)
    if (c->dn_id == obj(root)->do_id)
      return true;
  dbm_damage_report(root, "a root object of no root schema node");
  return false;
}

bool varnel::member_of(void *owner, void *m) {
  if (m == nullptr)
    return false;
  if (!in_file(m))
    return true;
  if (object_at(m) == nullptr)
    return false;
  if (bp<ddl_object_t>(obj(m)->do_parent) != owner || !node_fits(obj(m), obj(owner))) {
    dbm_damage_report(m, "an object that is not its parent's child");
    return false;
  }
  return true;
}

varnel::RingWalk::RingWalk(void *ctn, size_t first_at, size_t next_at, size_t prev_at)
    : ctn_(ctn), first_at_(first_at), next_at_(next_at), prev_at_(prev_at),
      steps_(ctn, sizeof(ddl_object_t)) {}

void *varnel::RingWalk::element(const db_offset_t &link, void *back, size_t back_at) {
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

void *varnel::RingWalk::first() {
  return element(word(ctn_, first_at_), nullptr, 0);
}

void *varnel::RingWalk::next(void *e) {
  return element(word(e, next_at_), e, prev_at_);
}

void *varnel::RingWalk::prev(void *e) {
  return element(word(e, prev_at_), e, next_at_);
}
