// Annotations: comment text attached to a statement, kept in a tree of the
// database header keyed by oid (apart from the objects, so replacing a value
// keeps its comment), and the old annotations an editing client keeps in
// process memory while it records differences.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ddl_store.h"
#include "ddl_types.h"
#include "store_internal.h"

using namespace tavix::varnel;

namespace {

// One record per annotated object. It holds the tree link, the object's oid as the 4-byte key, and
// the text with its terminating NUL stored inline after the 16-byte header.
struct Comment {
  dbm_patnode_t cm_node;
  // Key of both trees: each root is set up with key length 4, and lookups pass the address of a
  // copy of this oid with length 4.
  uint32_t cm_oid;
  char cm_text[];
};
// The allocations below ask for n + 17 bytes, which is 16 bytes of header plus n text bytes plus
// the NUL. For "abc" that is 3 + 17 = 20 bytes. This layout relies on the header being exactly 16
// bytes.
static_assert(sizeof(Comment) == 16);

// Process-local tree of old annotations (in the arena, so its based links
// resolve as plain addresses).
dbm_patroot_t *g_old_root;

// Lets the object's model row substitute another object through dm_getreal. When the row has no
// such hook, or the hook returns null, the object itself is used. Only the two readers use this;
// add, delete and move key on the object as given.
void *real_object(void *o) {
  if (o && dom_row(o)->dm_getreal)
    if (void *r = dom_row(o)->dm_getreal(o))
      return r;
  return o;
}

Comment *find(void *db, void *o) {
  db_header_t *h = db_header(db);
  // An empty tree (top offset null), a missing header or a null object all give null without
  // searching.
  if (!h || !o || h->dh_annotations.pr_top == DB_OFFSET_NULL)
    return nullptr;
  uint32_t oid = obj(o)->do_oid;
  return static_cast<Comment *>(dbm_patricia_get(&h->dh_annotations, 4, &oid));
}

bool blank(char c) {
  return c == ' ' || c == '\t';
}

// Same text: blanks and tabs at the start and after each newline are skipped.
bool same_text(const char *a, const char *b) {
  // Both flags start true, so blanks before the first line are skipped too.
  bool la = true, lb = true;
  for (;;) {
    if (la)
      while (blank(*a))
        a++;
    if (lb)
      while (blank(*b))
        b++;
    if (*a != *b)
      return false;
    if (!*a)
      return true;
    // The flags are set only when the character just matched was a newline, so the next pass skips
    // that line's leading blanks.
    la = *a == '\n';
    lb = *b == '\n';
    a++;
    b++;
  }
}

bool diff_recording() {
  return tavs_client_data.tcd_diff_tracking != 0;
}

bool protected_object(void *o) {
  return (ddl_object_flags(o) & DOF_PROTECTED) || db_is_anyparent_protected(o);
}

} // namespace

extern "C" int db_comment_init_tree(void *db) {
  dbm_patricia_root_init(&db_header(db)->dh_annotations, 0, 4, 0);
  return 0;
}

// Returns a pointer into the stored record. It stays valid only until the record is deleted or
// replaced, since deletion frees it.
extern "C" const char *db_comment(void *db, void *o) {
  Comment *c = find(db, real_object(o));
  return c ? c->cm_text : nullptr;
}

extern "C" int db_comment_delete(void *db, void *o) {
  DbLock lock(db);
  Comment *c = find(db, o);
  if (!c)
    return 0;
  // If the tree refuses the delete, the record is kept, not freed, and 1 is returned. A missing
  // comment counts as success.
  if (!dbm_patricia_delete(&db_header(db)->dh_annotations, c))
    return 1;
  dbm_free(db, c);
  return 0;
}

// Sets, replaces or (with null or empty text) removes an object's annotation. Refusals return 0
// without changing anything: a versioned object, a one-line parent statement, unchanged text,
// nothing to remove, or a protected object. Only bad arguments, allocation failure or tree failure
// return 1.
extern "C" int db_comment_add(void *db, void *parent, void *o, const char *text) {
  if (!db || !o)
    return 1;
  DbLock lock(db);
  Comment *cur = find(db, o);
  if (obj(o)->do_version)
    return 0;
  if (parent) {
    // A list container is stepped over so that the statement owning the list decides the one-line
    // rule.
    if (dom_is_container_model(obj(parent)->do_model))
      parent = dom_get_parent(parent);
    if (parent) {
      ddl_node_t *pn = ddl_node_by_id(obj(parent)->do_id);
      if (pn && ddl_node_flag(pn, DNF_ONELINER))
        return 0;
    }
  }
  if (cur) {
    if (text && same_text(cur->cm_text, text))
      return 0;
    // While differences are recorded, the oid is marked annotated and the current text is kept in
    // the process-local tree, before anything is replaced.
    if (diff_recording()) {
      ddl_oidmap_set(&ddl_diff_annotated, obj(o)->do_oid);
      db_old_comment_add(o, cur->cm_text);
    }
  } else {
    if (!text)
      return 0;
    if (diff_recording())
      ddl_oidmap_set(&ddl_diff_annotated, obj(o)->do_oid);
  }
  if (protected_object(o)) {
    db_emit_protect_warn(db, nullptr, o, nullptr, nullptr, nullptr, "annotated");
    return 0;
  }
  // The old record goes first, so the new record's oid key is not already in the tree when it is
  // added.
  if (cur)
    db_comment_delete(db, o);
  // An empty or null text means removal only. The object is still marked changed.
  if (!text || !*text) {
    ddl_object_changed(db, o);
    return 0;
  }
  size_t n = strlen(text);
  auto *c = static_cast<Comment *>(dbm_calloc(db, 1, n + 17));
  if (!c) {
    tavs_error("could not allocate memory for comment");
    return 1;
  }
  dbm_patricia_node_init_length(&c->cm_node, 0);
  c->cm_oid = obj(o)->do_oid;
  memcpy(c->cm_text, text, n + 1);
  // The previous comment was already deleted above, so if the add fails the object is left with no
  // comment.
  if (!dbm_patricia_add(&db_header(db)->dh_annotations, c)) {
    dbm_free(db, c);
    tavs_error("could not add comment");
    return 1;
  }
  ddl_object_changed(db, o);
  return 0;
}

// Removes the comment and returns 1 when the stored text differs from text, using same_text.
// Stored "a" with text "a" gives 0; stored "a" with text "b" or null gives 1; nothing stored with
// some text gives 1; nothing with null gives 0. The root, not the object, is marked changed.
extern "C" int db_comment_remove(void *db, void *o, const char *text) {
  DbLock lock(db);
  Comment *c = find(db, o);
  int differs;
  if (c)
    differs = text ? !same_text(c->cm_text, text) : 1;
  else
    differs = text ? 1 : 0;
  if (c && dbm_patricia_delete(&db_header(db)->dh_annotations, c))
    dbm_free(db, c);
  ddl_object_changed(db, db_root_get(db));
  return differs;
}

// Re-keys an existing record to another object's oid without copying the text. A patricia node's
// place depends on its key, so the record is taken out, its oid changed, and it is re-inserted.
extern "C" int db_comment_move(void *db, void *to, void *from) {
  DbLock lock(db);
  Comment *c = find(db, from);
  if (!c)
    return 0;
  db_header_t *h = db_header(db);
  if (!dbm_patricia_delete(&h->dh_annotations, c))
    return 1;
  c->cm_oid = obj(to)->do_oid;
  dbm_patricia_node_init_length(&c->cm_node, 0);
  // If the re-insert fails, the record is freed, so the comment is lost from both objects and 1 is
  // returned.
  if (!dbm_patricia_add(&h->dh_annotations, c)) {
    dbm_free(db, c);
    tavs_error("could not add comment");
    return 1;
  }
  ddl_object_changed(db, db_root_get(db));
  return 0;
}

namespace {
Comment *old_find(void *o) {
  if (!g_old_root || !o || g_old_root->pr_top == DB_OFFSET_NULL)
    return nullptr;
  uint32_t oid = obj(o)->do_oid;
  return static_cast<Comment *>(dbm_patricia_get(g_old_root, 4, &oid));
}
// Creates the process-local root on first use, with the same 4-byte key as the database tree.
// Returns false only if allocation fails.
bool old_root() {
  if (!g_old_root) {
    g_old_root = static_cast<dbm_patroot_t *>(ddl_calloc(nullptr, 1, sizeof(dbm_patroot_t)));
    if (!g_old_root)
      return false;
    dbm_patricia_root_init(g_old_root, 0, 4, 0);
  }
  return true;
}
} // namespace

// Keeps the text an object had before an edit, replacing any earlier entry for the same oid. A
// null text only clears the entry.
extern "C" int db_old_comment_add(void *o, const char *text) {
  if (!o || !old_root())
    return 1;
  if (Comment *c = old_find(o)) {
    if (!dbm_patricia_delete(g_old_root, c)) {
      tavs_error("could not delete old comment");
      return 1;
    }
    // Old records come from ddl_calloc, not the database, so they are released with ddl_free.
    ddl_free(nullptr, c);
  }
  if (!text)
    return 0;
  size_t n = strlen(text);
  auto *c = static_cast<Comment *>(ddl_calloc(nullptr, 1, n + 17));
  if (!c) {
    tavs_error("could not allocate memory for old comment");
    return 1;
  }
  dbm_patricia_node_init_length(&c->cm_node, 0);
  c->cm_oid = obj(o)->do_oid;
  memcpy(c->cm_text, text, n + 1);
  if (!dbm_patricia_add(g_old_root, c)) {
    ddl_free(nullptr, c);
    tavs_error("could not add old comment");
    return 1;
  }
  return 0;
}

extern "C" const char *db_old_comment(void *o) {
  Comment *c = old_find(real_object(o));
  return c ? c->cm_text : nullptr;
}

// Empties the old-annotation tree by repeatedly taking its first node. If a delete is refused, the
// loop stops rather than revisiting the same node forever. When there is no tree yet, one is
// created instead.
extern "C" void db_old_comment_clean(void) {
  if (!g_old_root) {
    old_root();
    return;
  }
  while (void *m = dbm_patricia_find_next(g_old_root, nullptr)) {
    if (!dbm_patricia_delete(g_old_root, m))
      break;
    ddl_free(nullptr, m);
  }
}

extern "C" int db_munge_comment(char *buffer, int size, const char *text) {
  if (!buffer || !text || size < int(strlen(text)) + 8)
    return 1;
  buffer[0] = '\0';
  size_t used = 0;
  // Refuses any piece that would leave no byte for the NUL, and keeps the buffer terminated after
  // each piece.
  auto append = [&](const char *p, size_t n) {
    if (used + n + 1 > size_t(size))
      return false;
    memcpy(buffer + used, p, n);
    used += n;
    buffer[used] = '\0';
    return true;
  };
  const char *p = text;
  for (;;) {
    // isspace is consulted only for bytes below 0x80, so bytes of multi-byte characters are never
    // skipped.
    while (*p && static_cast<unsigned char>(*p) < 0x80 && isspace(static_cast<unsigned char>(*p)))
      p++;
    if (!*p)
      break;
    // "# a\n# b" becomes "# a\n# b\n": each line is copied without its newline, and one newline is
    // appended.
    if (*p == '#') {
      const char *nl = strchr(p, '\n');
      size_t n = nl ? size_t(nl - p) : strlen(p);
      if (!append(p, n) || !append("\n", 1))
        return 1;
      if (!nl)
        break;
      p = nl + 1;
    } else if (p[0] == '/' && p[1] == '*') {
      const char *end = strstr(p + 2, "*/");
      if (!end)
        return 1;
      if (!append(p, size_t(end + 2 - p)) || !append("\n", 1))
        return 1;
      const char *nl = strchr(end + 2, '\n');
      if (!nl)
        break;
      p = nl;
    } else {
      if (strstr(p, "*/"))
        return 1;
      int n = snprintf(buffer, size_t(size), "/* %s */\n", p);
      // A negative result or one at least size means the output did not fit.
      if (n < 0 || n >= size)
        return 1;
      used = size_t(n);
      break;
    }
  }
  // "\n" typed by the user is a newline; "\\n" keeps a backslash and an n.
  char *w = buffer;
  // Rewrites in place. Each replacement is shorter than what it consumes (3 bytes to 2, 2 to 1),
  // so the write pointer never passes the read pointer. Backslash-n becomes a newline, and
  // backslash-backslash-n becomes backslash-n.
  for (const char *r = buffer; *r;) {
    if (r[0] == '\\' && r[1] == '\\' && r[2] == 'n') {
      *w++ = '\\';
      *w++ = 'n';
      r += 3;
    } else if (r[0] == '\\' && r[1] == 'n') {
      *w++ = '\n';
      r += 2;
    } else {
      *w++ = *r++;
    }
  }
  *w = '\0';
  return 0;
}
