// Helpers shared by the object-store sources: based pointers with the
// configuration null, the database lock as an RAII guard, debug categories,
// and the upward calls into the access layer and groups.
#ifndef VARNEL_STORE_INTERNAL_H
#define VARNEL_STORE_INTERNAL_H

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "ddl_store.h"
#include "ddl_types.h"
#include "schema_client.h"

namespace varnel {

// Debug categories of ddl_debug used by the object store.
constexpr uint32_t kDebugGram = 0x2;
constexpr uint32_t kDebugDbase = 0x8;
constexpr uint32_t kDebugInsane = 0x20000;
constexpr uint32_t kDebugAnnoying = 0x80000;

template <typename T = void> inline T *bp(const db_offset_t &field) {
  return static_cast<T *>(dbm_based_get(&field, DB_OFFSET_NULL));
}
inline void bp_set(db_offset_t &field, const void *target) {
  dbm_based_set(&field, target, DB_OFFSET_NULL);
}

inline ddl_object_t *obj(void *o) {
  return static_cast<ddl_object_t *>(o);
}
inline const ddl_object_t *obj(const void *o) {
  return static_cast<const ddl_object_t *>(o);
}

// Holds the database lock for a scope; a NULL handle holds nothing.
class DbLock {
public:
  explicit DbLock(void *db) : db_(db) { db_lock(db_); }
  ~DbLock() { db_unlock(db_); }
  DbLock(const DbLock &) = delete;
  DbLock &operator=(const DbLock &) = delete;

private:
  void *db_;
};

// The schema node of an object.
inline ddl_node_t *node_of(const void *o) {
  return ddl_node_by_id(obj(o)->do_id);
}
// An object-reference node stands for the node it refers to.
inline ddl_node_t *eff(ddl_node_t *n) {
  return n && n->dn_type == TYPE_OBJREF ? ddl_node_ref(n) : n;
}
// A node flag, set on the node or on the node it refers to.
inline bool node_has(const ddl_node_t *n, uint64_t f) {
  if (!n)
    return false;
  if (n->dn_flags & f)
    return true;
  const ddl_node_t *r = ddl_node_ref(n);
  return r && (r->dn_flags & f);
}
// The value type a value of the object is written in: group patterns and
// variables in groups, variables for text values of attributes.
inline int text_type(const void *o, const ddl_node_t *n) {
  uint64_t f = o ? ddl_object_flags(o) : 0;
  if ((f & DOF_INGROUPS) && node_has(n, DNF_IDENTMATCH) && !node_has(n, DNF_ONESET))
    return (f & DOF_TEXT_VALUE) ? TYPE_GLOB_VARIABLE : TYPE_GROUP_GLOB;
  if ((f & DOF_TEXT_VALUE) && (n->dn_model == MODEL_ATTRIB || n->dn_model == MODEL_DYNATT))
    return TYPE_VARIABLE;
  return n->dn_type;
}

inline bool node_is_config(const ddl_node_t *node) {
  return node && ddl_node_flag(node, DNF_CONFIG);
}

// Process-local models: counted without the database lock.
inline bool model_is_local(int m) {
  return (m >= 11 && m <= 18) || (m >= 22 && m <= 24);
}
inline bool model_is_pgroups(int m) {
  return m >= 19 && m <= 21;
}
inline bool model_is_merge(int m) {
  return m >= 22 && m <= 24;
}
inline bool model_is_dynamic(int m) {
  return m >= 15 && m <= 18;
}

const char *daemon_name_current();

// A path of the path table, bound by name (libmoxet is not a load-time
// dependency of this library); fallback resolves under the system root.
std::string path_entry(const char *getter, const char *fallback);

// The value of an attribute object as text (sized by the type's to-length
// converter); false when it has none or cannot be rendered.
bool value_text_string(void *o, ddl_node_t *n, uint32_t flags, std::string *out);

} // namespace varnel

// Services of the access layer and of groups and views that the object store
// calls upward (their own libraries replace the pending placeholders).
extern "C" {
int varnel_object_changed(void *obj);
const char *ddl_daemon_name_current(void);
int ddl_get_das_is_merge_view(void);
void *ddl_get_das_root_gop(void);
int das_is_flag_set(int mask);
void *ddl_make_ref(void *obj);
void ddl_clear_ref(void *obj);
void ddl_free_if_groups(void *obj);
void ddl_groups_view_made(void);
void *ddl_groups_create(void *db, void *obj, int flags);
int ddl_groups_destroy(void *db, void *obj);
FILE *varnel_get_if_alias_fp(void);
int ddl_check_only(void);
int ddax_has_context(void);
int ddl_is_valid(void *db, void *obj, int options);
void ddl_groups_free(void *obj);
void ddl_mview_free(void *obj);
void ddl_dyn_free(void *obj);
int ddl_groups_is_wildcard(const char *text);
int nmchassis_cluster_is_enabled(void);
uint16_t *db_user_info_ref_set(void *db, int fd);
struct db_user_session *db_user_info_create(void *db, const char *user, int pid, int *session);
int db_user_info_drop(void *db, int session);
void ddop_proot_init(void *db);
int ddop_is_deleted(void *db, void *obj);
void ddop_add(void *db, void *parent, void *obj);
void db_check_constraint_add_id(void *db, uint32_t id);
int db_object_unlink(void *db, void *obj);
void db_set_deleted(void *db, void *obj);
void db_update_active_child(void *db, void *obj, void *child);
int db_object_info_delete(void *db, void *obj);
int db_object_empty(void *obj, ddl_node_t *node);
void db_emit_protect_warn(void *db, void *prot, void *obj, ddl_node_t *node,
                          const char *const *idents, const char *value, const char *verb);
void *db_is_anyparent_protected(void *obj);
void ddl_object_changed(void *db, void *obj);
int ddl_action_notify(void *db, uintptr_t trace, ddl_node_t *node, void *obj,
                      ddl_node_t *parent_node, uintptr_t ignored, uintptr_t a, uintptr_t b,
                      uint32_t op);
void *db_object_create(void *db, void *parent, ddl_node_t *node, const char *const *idents,
                       const char *comment, uint32_t cflags, const void *key, int key_length,
                       int element, int set_flags);
int db_attr_set(void *db, void *obj, ddl_node_t *node, const char *text, const char *comment,
                uint32_t flags, uintptr_t arg);
int db_attr_clear(void *db, void *obj, ddl_node_t *node, uintptr_t arg);
int ddl_set_valid(void *db, void *obj, int flags);
int dnp_permitted_to_exist_in_db(void *db, ddl_node_t *node);
int is_ifrange_allowed_interface_container(void *obj);
void db_groups_conditionally_mark_changed(void *db, void *obj);
void dof_set_active_child(void *db, void *obj);
void ddl_groups_set_changed_by_object(void *db, void *obj);
void db_diff_container_delete(void *db, void *obj, ddl_node_t *node);
void ddl_clear_dof_propagate(void *db, void *obj, uint64_t bits);
void ddop_add_all(void *db, void *obj);
void varnel_mark_upward(void *obj);
void dmf_set_changed_lr(void *db, const char *name);
void db_handle_bookkeeping(void *db);
void *db_find_by_ident(void *db, void *list, const char *name, uint32_t kflags);
void db_check_constraint_init_tree(void *db);
void db_user_info_init_tree(void *db);
void db_object_info_init_tree(void *db);
void db_lr_info_init_tree(void *db);
void ddl_groups_graft_init_tree(void *db);
void ddl_ifrange_init_tree(void *db);
}

#endif
