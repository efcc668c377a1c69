// Object-store double for the schema tests: an object is a record whose
// first word is its node id.
#include <string.h>

#include "ddl_types.h"
#include "upcalls.h"

extern "C" {
int ddl_object_is_variable(const void *) {
  return 0;
}
int ddl_dyn_value_is_variable(const char *text) {
  return text && strchr(text, '$');
}
const char *db_master_password_get(void *) {
  return nullptr;
}
void *dom_get_child(void *object, ddl_node_t *node, int) {
  return object && node ? node : nullptr;
}
void *varnel_get_dbmp(void) {
  return nullptr;
}
uint32_t ddl_object_node_id(const void *object) {
  return *static_cast<const uint32_t *>(object);
}
void ddl_object_set_eval_flag(void *) {}
ddl_node_t *ddl_find_enum_node(void *, ddl_node_t *) {
  return nullptr;
}
ddl_node_t *ddl_node_from_enum_choice(void *, ddl_node_t *) {
  return nullptr;
}
}
