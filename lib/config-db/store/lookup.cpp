// Lookup by name: a path of statement names and identifier values walked
// down from a start object, descending by name into statements and by key
// into lists; the element and child lookups around it; ".." climbing.
// Stored objects are handed out without a count of their own at this level
// (ddl_make_ref counts only view objects).
#include <string.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ddl_store.h"
#include "ddl_types.h"
#include "store_internal.h"

using namespace tavix::varnel;

namespace {

// A choice node is not an identifier here even when it carries DNF_IDENTMATCH, so path_idents and
// db_find_nokeyword_child pass over it.
bool is_identifier(const ddl_node_t *n) {
  return n->dn_type != TYPE_CHOICE && node_has(n, DNF_IDENTMATCH);
}

// A null text or one shorter than two characters is never a wildcard; "<>" and "<*>" are, "<"
// alone is not.
bool is_wildcard(const char *t) {
  size_t l = t ? strlen(t) : 0;
  return l >= 2 && t[0] == '<' && t[l - 1] == '>';
}

// The key of a list element being built: keys up to kMaxKey (all but those
// of long-identifier lists) live in the object itself, so a lookup allocates
// nothing; longer ones go to the heap.
class KeyBuffer {
public:
  // The heap vector is used only while it holds bytes; assign_zeros empties it whenever the key
  // fits inline, so data() switches back to the inline array.
  uint8_t *data() { return heap_.empty() ? inline_ : heap_.data(); }
  size_t size() const { return size_; }
  // size bytes of zeros, rounded up to whole words (dom_make_key fills the
  // capacity it is given). A negative size is refused as the standard
  // containers refuse it.
  void assign_zeros(int size) {
    if (size < 0)
      throw std::length_error("key size");
    size_t cap = size_t((size + 7) & ~7);
    if (cap <= sizeof inline_) {
      heap_.clear();
      memset(inline_, 0, cap);
    } else {
      heap_.assign(cap, 0);
    }
    size_ = cap;
  }
  // Records a length only; the storage and its capacity are left as they are.
  void resize(size_t size) { size_ = size; }

private:
  // kMaxKey rounded up to whole words and aligned to 8, so assign_zeros never has to round past
  // the array for a key of up to kMaxKey bytes.
  alignas(8) uint8_t inline_[(kMaxKey + 7) & ~7];
  std::vector<uint8_t> heap_;
  size_t size_ = 0;
};

// Builds the key of a list node from identifier texts: false on failure.
bool build_key(ddl_node_t *node, const char *const *idents, uint32_t flags, KeyBuffer *key,
               char *err, int err_size, const char *who) {
  int size = 0;
  uint32_t f = flags;
  if (dom_make_key(node, idents, &f, nullptr, &size, err, err_size) != 0) {
    if (ddl_debug & kDebugDbase)
      tavs_dbgout("%s: dom_make_key failed", who);
    return false;
  }
  key->assign_zeros(size);
  // dom_make_key takes the flags by pointer, so they are reset here for the second pass to start
  // from the same flags as the first.
  f = flags;
  int cap = int(key->size());
  if (dom_make_key(node, idents, &f, key->data(), &cap, err, err_size) != 0) {
    if (ddl_debug & kDebugDbase)
      tavs_dbgout("%s: dom_make_key failed again", who);
    return false;
  }
  // The key keeps the exact size from the first pass, not the rounded capacity: 13 stays 13 even
  // though 16 bytes were zeroed.
  key->resize(size_t(size));
  return true;
}

// 1 when a lookup with these flags skips inactive objects.
inline int no_inactive(uint32_t flags) {
  // Bit 0 asks for inactive objects too: flags 0 gives 1 (skip them), flags 1 gives 0.
  return (flags & 1) ? 0 : 1;
}

// ddl_make_ref: only counted views keep a count, and a model outside the
// table is reported there; a stored object needs no call.
inline void *make_ref(void *o) {
  // A stored model in range that is not a counted view comes back unchanged; model 0, a negative
  // or too-large model and counted views go through ddl_make_ref.
  int m = obj(o)->do_model;
  if (m > 0 && m <= MODEL_MAX && !model_is_counted_view(m))
    return o;
  return ddl_make_ref(o);
}

int path_idents(ddl_node_t *kn, const char **idents, const char *const *path);
void *find_path(void *db, void *start, const char *const *path, uint32_t flags, char *err,
                int err_size);

} // namespace

extern "C" int ddf_no_inactive(uint32_t flags) {
  return no_inactive(flags);
}

extern "C" int db_find_path_idents(ddl_node_t *kn, const char **idents, const char *const *path) {
  return path_idents(kn, idents, path);
}

namespace {
// Maps path elements onto identifier slots by dn_aid and returns how many path elements were used,
// or 0 when the path ends before the identifiers are taken. Example: a keyword identifier "name"
// and path {"name", "eth0", "mtu"} stores "eth0" in its slot and returns 2, leaving "mtu" for the
// next step.
int path_idents(ddl_node_t *kn, const char **idents, const char *const *path) {
  for (int i = 0; i < kMaxIdents; i++)
    idents[i] = nullptr;
  if (!kn)
    return 0;
  int count = 0, taken = 0;
  for (ddl_node_t *c = ddl_node_children(kn); c && c->dn_name; c++) {
    // The path running out in the middle of the identifiers fails the whole step, even after some
    // have been matched.
    if (!path[count])
      return 0;
    if (!is_identifier(c))
      continue;
    // A keyword identifier needs its name or alias as the current element, then its value as the
    // next; a mismatch skips this identifier without using any element.
    if (!node_has(c, DNF_NOKEYWORD)) {
      const char *alias = dsf_text(c, DSF_ALIAS);
      if (strcmp(path[count], ddl_node_name(c)) != 0 && !(alias && strcmp(path[count], alias) == 0))
        continue;
      count++;
      if (!path[count])
        return 0;
    }
    // A toggle whose text does not match is skipped, so the same element can be tried against the
    // next identifier.
    if (c->dn_type == TYPE_TOGGLE && !dnp_toggle_match(c, path[count]))
      continue;
    // An identifier whose aid falls outside the table uses up its element but fills no slot.
    if (c->dn_aid < kMaxIdents)
      idents[c->dn_aid] = path[count];
    count++;
    taken++;
    if (taken >= kn->dn_nidents)
      return count;
  }
  return count;
}
} // namespace

// Canonicalises the texts, builds the key and looks up the first matching element; the lock is
// taken only after the key is built and covers the lookup and db_make_ref.
extern "C" void *db_first_element_by_name(void *db, void *ctn, const char *const *texts,
                                          int skip_inactive) {
  return c_boundary<void *>(nullptr, [&]() -> void * {
    if (!ctn || !dom_is_container_model(obj(ctn)->do_model))
      return nullptr;
    uint64_t f = ddl_object_flags(ctn);
    // A text-valued container uses DTF_VARIABLE alone, overriding the groups flag.
    uint32_t kflags = (f & DOF_INGROUPS) ? DTF_GROUPS : 0;
    if (f & DOF_TEXT_VALUE)
      kflags = DTF_VARIABLE;
    ddl_node_t *kn = key_node(ctn);
    const char *canon[kMaxIdents];
    char scratch[1024];
    if (!db_check_idents(kn, canon, texts, scratch, sizeof scratch, kflags))
      return nullptr;
    KeyBuffer key;
    if (!build_key(node_of(ctn), canon, kflags, &key, nullptr, 0, "db_first_element_by_name"))
      return nullptr;
    DbLock lock(db);
    void *e =
        dom_row(ctn)->dm_first_element(db, ctn, key.data(), int(key.size()), canon, skip_inactive);
    return db_make_ref(db, e, 1);
  });
}

// Only for lists with exactly one identifier: the text goes into that identifier's slot and is
// looked up with inactive elements included.
extern "C" void *db_find_by_ident(void *db, void *ctn, const char *text, uint32_t kflags) {
  return c_boundary<void *>(nullptr, [&]() -> void * {
    ddl_node_t *n = ctn ? node_of(ctn) : nullptr;
    ddl_node_t *kn = ctn ? key_node(ctn) : nullptr;
    if (!n || !kn || !node_has(kn, DNF_LIST) || kn->dn_nidents != 1) {
      tavs_error("not a list");
      return nullptr;
    }
    const char *texts[kMaxIdents] = {};
    for (ddl_node_t *c = ddl_node_children(kn); c && c->dn_name; c++)
      if (node_has(c, DNF_IDENTMATCH)) {
        if (c->dn_aid < kMaxIdents)
          texts[c->dn_aid] = text;
        break;
      }
    const char *canon[kMaxIdents];
    char scratch[1024];
    if (!db_check_idents(kn, canon, texts, scratch, sizeof scratch, kflags))
      return nullptr;
    KeyBuffer key;
    if (!build_key(n, canon, kflags, &key, nullptr, 0, "db_find_by_ident"))
      return nullptr;
    // A key longer than kMaxKey is refused except for long-identifier containers, which compare
    // keys against each element's linked value instead of an inline key.
    if (key.size() > size_t(kMaxKey) && n->dn_model != MODEL_LNGCTN) {
      tavs_error("key value is too long (%zu). Maximum supported length is (%u)", key.size(),
                 unsigned(kMaxKey));
      return nullptr;
    }
    void *e = dom_row(ctn)->dm_first_element(db, ctn, key.data(), int(key.size()), canon, 0);
    return db_make_ref(db, e, 0);
  });
}

extern "C" void *db_get_child_by_name(void *db, void *o, const char *name) {
  ddl_node_t *kn = o ? key_node(o) : nullptr;
  for (ddl_node_t *c = ddl_node_children(kn); c && c->dn_name; c++)
    if (strcmp(ddl_node_name(c), name) == 0)
      return db_get_child(db, o, c);
  return nullptr;
}

// The buffer is zeroed first, so every return of 1 (no such child, no value) leaves zeros; a copy
// takes the shorter of the value and the buffer, e.g. a 10-byte value into size 4 copies 4 bytes.
extern "C" int db_extract_child_value(void *o, const char *name, void *buf, int size) {
  if (buf && size > 0)
    memset(buf, 0, size_t(size));
  ddl_node_t *kn = o ? key_node(o) : nullptr;
  for (ddl_node_t *c = ddl_node_children(kn); c && c->dn_name; c++)
    if (strcmp(ddl_node_name(c), name) == 0) {
      void *child = dom_get_child(o, c, 0);
      int length = 0;
      const void *v = child ? dom_row(child)->dm_value(child, c, &length) : nullptr;
      if (!v || !buf)
        return 1;
      memcpy(buf, v, size_t(length < size ? length : size));
      return 0;
    }
  return 1;
}

extern "C" int db_find_nokeyword_child(void *db, void *child, void **out, const char *element) {
  if (dom_is_container_model(obj(child)->do_model)) {
    // Slot 0 holds the element by default, for a key node that has no identifier child; the loop
    // below moves it to the first identifier's slot.
    const char *texts[kMaxIdents] = {element};
    ddl_node_t *kn = key_node(child);
    // The first identifier's position.
    for (ddl_node_t *c = ddl_node_children(kn); c && c->dn_name; c++)
      if (is_identifier(c)) {
        texts[0] = nullptr;
        if (c->dn_aid < kMaxIdents)
          texts[c->dn_aid] = element;
        break;
      }
    // Inactive elements are skipped here.
    void *e = db_first_element_by_name(db, child, texts, 1);
    if (!e)
      return 0;
    *out = e;
    return 1;
  }
  // Only the first element of a non-container is examined: a container there is searched in turn,
  // anything else must have read-form text equal to element.
  const dom_model_t *r = dom_row(child);
  void *e = r->dm_first_element(db, child, nullptr, 0, nullptr, 0);
  if (!e)
    return 0;
  if (dom_is_container_model(obj(e)->do_model))
    return db_find_nokeyword_child(db, e, out, element);
  std::string text;
  if (value_text_string(e, node_of(e), DTF_READ_FORM, &text) && text == element) {
    *out = db_make_ref(db, e, 1);
    return 1;
  }
  return 0;
}

extern "C" void *db_find_by_name(void *db, void *start, const char *const *path, uint32_t flags,
                                 char *err, int err_size) {
  return find_path(db, start, path, flags, err, err_size);
}

namespace {
// db_find_by_name, one path step per level. The steps below call each other
// directly and read the object's own words inline (its node, its flags, its
// model), so a lookup makes no call through the library's exported names
// for what a step already has at hand.
void *find_path(void *db, void *start, const char *const *path, uint32_t flags, char *err,
                int err_size) {
  // Each call consumes one or more path elements from start and recurses on the rest. The error
  // text is cleared up front and on a plain miss, so it is only left set by a failure that wrote
  // one.
  return c_boundary<void *>(nullptr, [&]() -> void * {
    if (err && err_size > 0)
      err[0] = '\0';
    if (!start)
      return nullptr;
    // An empty path returns start itself with no reference taken.
    if (!path || !path[0])
      return start;
    bool last_wild = path[1] == nullptr && is_wildcard(path[0]);
    ddl_node_t *own = node_of(start);
    ddl_node_t *kn = eff(own);
    int skip = no_inactive(flags);
    // The flags are read here only when inactive objects are being skipped; the container branch
    // reads them itself otherwise.
    uint64_t start_flags = skip ? flags_of(start) : 0; // read once when a step needs them
    if (skip && (start_flags & DOF_INACTIVE))
      return nullptr;
    int m = obj(start)->do_model;
    void *found = nullptr;
    int consumed = 0;
    if (model_is_container(m)) {
      // A trailing "<*>" on a container names the container itself.
      if (last_wild && strcmp(path[0], "<*>") == 0)
        return start;
      const char *idents[kMaxIdents];
      consumed = path_idents(kn, idents, path);
      if (consumed == 0) {
        if (err && err_size > 0)
          snprintf(err, size_t(err_size), "'%s' requires identifier(s)", ddl_node_name(kn));
        return nullptr;
      }
      uint64_t f = skip ? start_flags : flags_of(start);
      uint32_t kflags = (f & DOF_INGROUPS) ? DTF_GROUPS : 0;
      // Text-valued containers use their own flag sets, chosen by whether the container is in
      // groups.
      if (f & DOF_TEXT_VALUE)
        kflags = (f & DOF_INGROUPS) ? 0xd00 : 0xc00;
      KeyBuffer key;
      if (!build_key(own, idents, kflags, &key, err, err_size, "db_find_by_name"))
        return nullptr;
      void *e =
          dom_row(start)->dm_first_element(db, start, key.data(), int(key.size()), idents, skip);
      if (!e) {
        errclear(err, err_size);
        return nullptr;
      }
      found = make_ref(e);
    } else if (model_is_dynamic(m)) {
      const dom_model_t *r = dom_row(start);
      void *prev = nullptr;
      // References are held hand over hand: each child is referenced before the previous one is
      // released, so the child being examined stays referenced, and a match keeps its reference
      // for the caller.
      for (void *c = r->dm_first_element(db, start, nullptr, 0, nullptr, 1); c;
           c = r->dm_next_element(db, start, c, nullptr, 0, nullptr, 1)) {
        ddl_make_ref(c);
        if (prev)
          ddl_clear_ref(prev);
        prev = c;
        ddl_node_t *cn = node_of(c);
        if (!node_has(cn, DNF_NOKEYWORD)) {
          if (strcmp(ddl_node_name(cn), path[0]) == 0) {
            found = c;
            break;
          }
          continue;
        }
        if (last_wild && dom_is_container_model(obj(c)->do_model) && strcmp(path[0], "<*>") == 0) {
          found = c;
          break;
        }
        void *o = nullptr;
        // A hit through a no-keyword child returns that lookup's result and drops the reference on
        // the child it was found under.
        if (db_find_nokeyword_child(db, c, &o, path[0])) {
          ddl_clear_ref(c);
          found = o;
          break;
        }
      }
      if (!found) {
        if (prev)
          ddl_clear_ref(prev);
        return nullptr;
      }
      consumed = 1;
    } else {
      for (ddl_node_t *c = ddl_node_children(kn); c && c->dn_name && !found; c++) {
        const ddl_type_info_t *t = c->dn_type < TYPE_COUNT ? &type_info[c->dn_type] : nullptr;
        // Only value and object children that are not identifiers can name a statement step.
        if (!t || !(t->ti_flags & (TF_VALUE | TF_OBJECT)) || node_has(c, DNF_IDENTMATCH))
          continue;
        if (!node_has(c, DNF_NOKEYWORD)) {
          if (last_wild || strcmp(ddl_node_name(c), path[0]) != 0)
            continue;
          // A keyword child matched by name ends the search here, found or not.
          void *child = dom_get_child(start, c, skip);
          if (!child)
            return nullptr;
          found = make_ref(child);
          consumed = 1;
          break;
        }
        void *child = dom_get_child(start, c, skip);
        if (!child)
          continue;
        ddl_make_ref(child);
        if (last_wild) {
          if (dom_is_container_model(c->dn_model) &&
              ddl_groups_match_string(path[0], ddl_node_name(c), nullptr)) {
            found = child;
            consumed = 1;
            break;
          }
          ddl_clear_ref(child);
          continue;
        }
        int cm = obj(child)->do_model;
        // An attribute with no keyword matches when its read-form text equals the path element.
        if (cm == MODEL_ATTRIB || cm == MODEL_DYNATT) {
          std::string text;
          if (value_text_string(child, c, DTF_READ_FORM, &text) && text == path[0]) {
            found = child;
            consumed = 1;
            break;
          }
          ddl_clear_ref(child);
          continue;
        }
        // Any other no-keyword child is searched with the whole remaining path; the first result
        // ends the walk.
        void *r = find_path(db, child, path, flags, err, err_size);
        if (r != child)
          ddl_clear_ref(child);
        if (r)
          return r;
      }
      if (!found) {
        errclear(err, err_size);
        return nullptr;
      }
    }
    // The rest of the path continues from found; found's reference is released unless the
    // recursion hands found itself back, as it does for an empty path.
    if (path[consumed]) {
      void *r = find_path(db, found, path + consumed, flags, err, err_size);
      if (r != found)
        ddl_clear_ref(found);
      return r;
    }
    errclear(err, err_size);
    return found;
  });
}
} // namespace

extern "C" void *db_find_child(void *db, void *parent, void *other) {
  return c_boundary<void *>(nullptr, [&]() -> void * {
    if (!parent || !other)
      return nullptr;
    // A container is searched by key: the identifiers of other are extracted and turned into a
    // key, so the element with the same key is returned.
    if (dom_is_container_model(obj(parent)->do_model)) {
      const char *idents[kMaxIdents] = {};
      char buf[4096];
      ddl_node_t *on = node_of(other);
      if (ddl_groups_extract_idents(db, other, on, idents, buf, sizeof buf) != 0)
        return nullptr;
      uint32_t kflags = (ddl_object_flags(parent) & DOF_INGROUPS) ? DTF_GROUPS : 0;
      int size = dom_key_size(on, idents, &kflags);
      // The buffer is eight bytes longer than the key, with room for at least one byte even when
      // size is 0 or negative.
      std::vector<uint8_t> key(size_t(size > 0 ? size : 1) + 8);
      int cap = int(key.size());
      if (size <= 0 || dom_make_key(on, idents, &kflags, key.data(), &cap, nullptr, 0) != 0)
        return nullptr;
      return dom_row(parent)->dm_first_element(db, parent, key.data(), size, idents, 0);
    }
    ddl_node_t *n = node_of(other);
    ddl_node_t *pk = key_node(parent);
    // Under a "veltrin-config" parent the child node is looked up again by aid within the parent's
    // own key node.
    if (pk && strcmp(ddl_node_name(pk), "veltrin-config") == 0 && n)
      n = dnp_find_by_aid(pk, n->dn_aid);
    return n ? dom_get_child(parent, n, 0) : nullptr;
  });
}

// A path not starting with '.' is returned untouched; otherwise each leading ".." climbs one
// parent, and two where the key node is a set, e.g. {"..", "x"} from a set element moves up two
// levels and returns {"x"}. Climbing past the top returns nullptr.
extern "C" const char *const *dop_climb_relative(void **op, const char *const *path) {
  if (!op || !*op || !path)
    return path;
  if (path[0] && path[0][0] != '.')
    return path;
  void *o = *op;
  while (path[0] && strcmp(path[0], "..") == 0) {
    if (node_has(key_node(o), DNF_SETOF)) {
      o = dom_get_parent(o);
      if (!o)
        return nullptr;
    }
    o = dom_get_parent(o);
    if (!o)
      return nullptr;
    path++;
  }
  *op = o;
  return path;
}

namespace {
void *find_in_view(void *db, void *start, const char *const *path, uint32_t flags, char *err,
                   int err_size) {
  // The lookup runs through a groups view of start when one is made; the view is destroyed
  // afterwards unless it is itself the result.
  void *view = ddl_groups_create(db, start, DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT);
  void *from = view ? view : start;
  void *r = db_find_by_name(db, from, path, flags, err, err_size);
  if (view && model_is_groups_view(obj(view)->do_model) && r != view)
    ddl_groups_destroy(db, view);
  return r;
}
} // namespace

extern "C" void *dop_find_by_name(void *db, const char *const *path, uint32_t flags, char *err,
                                  int err_size) {
  // A root without a node yields nullptr before any view is made.
  void *root = db_root_get(db);
  if (!root || !node_of(root))
    return nullptr;
  return find_in_view(db, root, path, flags, err, err_size);
}

extern "C" void *dop_find_by_name_relative(void *db, void *start, const char *const *path,
                                           uint32_t flags) {
  // A null start begins at the root; no error text is collected for relative lookups.
  void *o = start ? start : db_root_get(db);
  if (!o)
    return nullptr;
  path = dop_climb_relative(&o, path);
  if (!path)
    return nullptr;
  return find_in_view(db, o, path, flags, nullptr, 0);
}
