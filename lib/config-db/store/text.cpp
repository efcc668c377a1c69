// Statement and path text: an object named the way a user sees it, the
// statement line (name followed by identifier values or the value, quoted
// where needed) and the edit path ("[edit " and the statements from the top
// down, closed by "]"). Every text is bounded by its buffer.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "ddl_store.h"
#include "ddl_types.h"
#include "ddl_util.h"
#include "store_internal.h"

using namespace tavix::varnel;

namespace {

// Levels of a path written by db_get_path3: deeper paths are cut at the top.
constexpr int kMaxPathLevels = 16;
// Written in place of a secret identifier's value when hide is set.
constexpr const char *kSecret = "/* SECRET-DATA */";

// A bounded writer: pieces go in whole or the writer records the cut.
struct Out {
  // Caller's buffer; size counts the terminator, so it must be at least 1 (the constructor writes
  // buf[0]).
  char *buf;
  size_t size;
  size_t used = 0;
  // Set once any piece had to be truncated.
  bool cut = false;
  Out(char *b, size_t s) : buf(b), size(s) { buf[0] = '\0'; }
  // On overflow the piece is copied up to the last byte before the terminator: size 8, used 5,
  // "abcd" copies "ab" and used becomes 7.
  bool put(const char *t) {
    size_t n = strlen(t);
    if (used + n + 1 > size) {
      size_t room = size - used - 1;
      memcpy(buf + used, t, room);
      used += room;
      buf[used] = '\0';
      cut = true;
      return false;
    }
    memcpy(buf + used, t, n + 1);
    used += n;
    return true;
  }
  // A space goes only after earlier text and only when two bytes remain; otherwise it reports
  // success, and the next put records the cut.
  bool sep() {
    if (used > 0 && size - used >= 2)
      return put(" ");
    return true;
  }
  // Quotes are added around the value only when needs_quotes asks for them.
  bool value(const char *t) {
    const char *q = needs_quotes(t) ? "\"" : "";
    std::string s = std::string(q) + t + q;
    return put(s.c_str());
  }
};

// The value of an object as text with a converter flag word; false when it
// does not render or is longer than max.
bool value_text(void *o, ddl_node_t *n, uint32_t flags, size_t max, std::string *out) {
  // Asks the type's converter for the text length first, so an over-long value is refused before
  // any formatting.
  int length = 0;
  const void *v = dom_row(o)->dm_value(o, n, &length);
  int t = text_type(o, n);
  if (!v || t < 0 || t >= TYPE_COUNT || !type_info[t].ti_to_length)
    return false;
  int tl = 0;
  if (type_info[t].ti_to_length(n, v, &tl, flags) != 0 || tl <= 0 || size_t(tl) > max)
    return false;
  // One byte more than the reported length, for the terminator; the result is trimmed to its real
  // length.
  std::string buf(size_t(tl) + 1, '\0');
  if (db_attr_value_string(o, n, buf.data(), int(buf.size()), flags) != 0)
    return false;
  buf.resize(strlen(buf.c_str()));
  *out = std::move(buf);
  return true;
}

} // namespace

// With node, writes its keyword and default value; with only o, an element's keyword and
// identifier values, or a leaf's keyword and value. Any cut, or no text at all, gives nullptr.
extern "C" char *db_get_statement(void *o, ddl_node_t *node, char *buf, int size, int hide) {
  if (!buf || size <= 0 || (!o && !node))
    return nullptr;
  Out w(buf, size_t(size));
  if (node) {
    if (!node_has(node, DNF_NOKEYWORD) && !w.put(ddl_node_name(node)))
      return nullptr;
    if (const char *d = static_cast<const char *>(ddl_sptr(&node->dn_default)))
      if (!w.sep() || !w.value(d))
        return nullptr;
  } else {
    ddl_node_t *n = node_of(o);
    ddl_node_t *kn = key_node(o);
    if (!n || !kn)
      return nullptr;
    if (kn->dn_nidents > 0) {
      if (!node_has(n, DNF_NOKEYWORD) && !w.put(ddl_node_name(n)))
        return nullptr;
      // The child array ends at the first entry without a name; only identifier children are
      // written, and an absent identifier is skipped.
      for (ddl_node_t *c = ddl_node_children(kn); c && c->dn_name; c++) {
        if (!node_has(c, DNF_IDENTMATCH))
          continue;
        void *id = dom_get_child(o, c, 0);
        if (!id)
          continue;
        // With one identifier only its value follows the list keyword; with several, each value is
        // preceded by its own name unless that name is NOKEYWORD.
        if (kn->dn_nidents > 1 && !node_has(c, DNF_NOKEYWORD))
          if (!w.sep() || !w.put(ddl_node_name(c)))
            return nullptr;
        if (hide && node_has(c, DNF_SECRET)) {
          if (!w.sep() || !w.put(kSecret))
            return nullptr;
        } else {
          std::string t;
          if (!value_text(id, c, DTF_READ_FORM, 1024, &t) || !w.sep() || !w.value(t.c_str()))
            return nullptr;
        }
        ddl_free_if_groups(id);
        // A single-identifier list stops at the first identifier found.
        if (kn->dn_nidents == 1)
          break;
      }
    } else {
      if (!node_has(n, DNF_NOKEYWORD) && !w.put(ddl_node_name(n)))
        return nullptr;
      std::string t;
      // A leaf value up to 64 KiB; a value that does not render leaves the keyword alone.
      if (value_text(o, n, 0, 1u << 16, &t))
        if (!w.sep() || !w.value(t.c_str()))
          return nullptr;
    }
  }
  if (w.used == 0) {
    buf[0] = '\0';
    return nullptr;
  }
  return buf;
}

extern "C" int db_get_statement_using_idents(ddl_node_t *node, const char *const *texts, char *buf,
                                             int size) {
  if (!node)
    return 1;
  if (!buf || size <= 0)
    return 0;
  Out w(buf, size_t(size));
  // An object reference takes its identifiers from the node it refers to.
  ddl_node_t *kn = node->dn_type == TYPE_OBJREF ? ddl_node_ref(node) : node;
  if (!node_has(node, DNF_NOKEYWORD) && !w.put(ddl_node_name(node)))
    return 0;
  if (!texts || !kn || !kn->dn_nidents)
    return 0;
  for (ddl_node_t *c = ddl_node_children(kn); c && c->dn_name; c++) {
    // Unlike db_get_statement, the walk ends at the first child that is not an identifier match.
    if (!node_has(c, DNF_IDENTMATCH))
      break;
    // Texts are indexed by the identifier's aid; an aid at or past kMaxIdents counts as absent.
    const char *t = c->dn_aid < kMaxIdents ? texts[c->dn_aid] : nullptr;
    if (!t)
      continue;
    if (!node_has(c, DNF_NOKEYWORD))
      if (!w.put(" ") || !w.put(ddl_node_name(c)))
        return 0;
    if (!w.put(" "))
      return 0;
    if (!(node_has(c, DNF_SECRET) ? w.put(kSecret) : w.value(t)))
      return 0;
  }
  return 0;
}

extern "C" const char *db_edit_default_banner_tag(void *db) {
  db_header_t *h = db_header(db);
  // A database of the dynamic kind gets a distinct banner; no database gives the plain one.
  return h && (h->dh_kind & DB_KIND_DYNAMIC) ? "[edit dynamic " : "[edit ";
}

// The path text; *shortened (when given) tells whether levels or segments
// had to be left out.
extern "C" char *db_get_path3(void *db, void *o, ddl_node_t *node, const char *banner, char *buf,
                              int size, int hide, int *shortened) {
  // nullptr is the fallback result given to c_boundary.
  return c_boundary<char *>(nullptr, [&]() -> char * {
    if (shortened)
      *shortened = 0;
    if (!o || !buf || size < 2)
      return nullptr;
    if (!banner)
      banner = db_edit_default_banner_tag(db);
    std::vector<std::string> segs; // bottom-up
    bool lost = false;
    // Segments are gathered bottom-up; a given node's keyword becomes the deepest one, as does the
    // list name when o is a homogeneous list.
    if (node && !node_has(node, DNF_NOKEYWORD)) {
      segs.push_back(ddl_node_name(node));
    } else if (!node && dom_is_container_model(obj(o)->do_model) &&
               node_has(key_node(o), DNF_HOMOGENEOUS) && !node_has(node_of(o), DNF_NOKEYWORD)) {
      segs.push_back(ddl_node_name(node_of(o)));
    }
    std::string prefix;
    bool have_prefix = false;
    // An object flagged with one of two bits can supply a stored path, from db_intf_range_path or
    // db_graft_path, that stands for every level above it. Without db nothing is looked up, so
    // db_get_path never uses one.
    auto stored_prefix = [&](void *p) -> bool {
      if (!db)
        return false;
      uint64_t f = ddl_object_flags(p);
      const char *t = nullptr;
      if (f & 0x20000)
        t = db_intf_range_path(db, p);
      if (!t && (f & 0x2000))
        t = db_graft_path(db, p);
      if (!t)
        return false;
      prefix = t;
      have_prefix = true;
      return true;
    };
    void *p = o;
    size_t collected = 0;
    while (p) {
      // Lists add no segment of their own but can still supply the stored prefix.
      if (dom_is_container_model(obj(p)->do_model)) {
        if (stored_prefix(p))
          break;
        p = dom_get_parent(p);
        continue;
      }
      std::string seg;
      ddl_node_t *kn = key_node(p);
      // A placeholder level pushes an empty segment, which still counts as a level.
      if (!node_has(kn, DNF_PLACEHOLDER)) {
        if (kn && kn->dn_nidents > 0) {
          char st[1024];
          // Elements of keyed lists appear as their statement line; one that cannot be written is
          // left out and marks the path shortened.
          if (db_get_statement(p, nullptr, st, sizeof st, hide))
            seg = std::string(st) + " ";
          else
            lost = true;
        } else if (!node_has(node_of(p), DNF_NOKEYWORD)) {
          seg = std::string(ddl_node_name(node_of(p))) + " ";
        }
      }
      segs.push_back(seg);
      collected++;
      if (stored_prefix(p))
        break;
      p = dom_get_parent(p);
      // The last pushed segment is dropped in both cases: the parentless top adds nothing, and at
      // the level limit the rest above is left out.
      if (!p || collected >= kMaxPathLevels) {
        if (p)
          lost = true; // levels above the last kept one are left out
        segs.pop_back();
        break;
      }
    }
    // One byte is held back so the closing "]" fits after a full path.
    Out w(buf, size_t(size) - 1);
    // A banner that cannot fit leaves the buffer empty and reports the path shortened.
    if (strlen(banner) > size_t(size) - 2) {
      buf[0] = '\0';
      if (shortened)
        *shortened = 1;
      return buf;
    }
    w.put(banner);
    if (have_prefix) {
      ddl_node_t *kn = key_node(o);
      void *parent = dom_get_parent(o);
      // A prefix that ends with the element's list name and one more byte loses both, since the
      // statement starts with that name: "interfaces interface " with name "interface" becomes
      // "interfaces ".
      if (kn && kn->dn_nidents > 0 && parent && dom_is_container_model(obj(parent)->do_model) &&
          !node_has(node_of(o), DNF_NOKEYWORD)) {
        size_t nl = strlen(ddl_node_name(node_of(o)));
        if (prefix.size() >= nl + 1 &&
            prefix.compare(prefix.size() - nl - 1, nl, ddl_node_name(node_of(o))) == 0)
          prefix.resize(prefix.size() - nl - 1);
      }
      // The prefix, like each segment below, goes in whole or not at all, so no statement is cut
      // in the middle.
      if (w.used + prefix.size() + 1 <= w.size)
        w.put(prefix.c_str());
      else
        lost = true;
    }
    // Reversed to write the path from the top down.
    for (auto it = segs.rbegin(); it != segs.rend(); ++it) {
      if (w.used + it->size() + 1 <= w.size)
        w.put(it->c_str());
      else
        lost = true;
    }
    // Drops the space that closes the last segment.
    if (w.used > 0 && buf[w.used - 1] == ' ')
      buf[--w.used] = '\0';
    // Only a banner starting with '[' is closed; the held-back byte leaves room for the bracket.
    if (buf[0] == '[' && w.used + 2 <= size_t(size)) {
      buf[w.used++] = ']';
      buf[w.used] = '\0';
    }
    if (shortened)
      *shortened = lost;
    return buf;
  });
}

extern "C" char *db_get_path2(void *db, void *o, ddl_node_t *node, const char *banner, char *buf,
                              int size, int hide) {
  return db_get_path3(db, o, node, banner, buf, size, hide, nullptr);
}

extern "C" char *db_get_path(void *o, ddl_node_t *node, const char *banner, char *buf, int size,
                             int hide) {
  // No database: no stored prefixes, and the plain "[edit " banner.
  return db_get_path2(nullptr, o, node, banner, buf, size, hide);
}

extern "C" void dbg_print_path(void *o) {
  char buf[1024];
  // Secrets stay hidden even in debug output.
  db_get_path2(nullptr, o, nullptr, nullptr, buf, sizeof buf, 1);
  tavs_dbgout("path: %x: '%s'", unsigned(uintptr_t(o)), buf);
}
