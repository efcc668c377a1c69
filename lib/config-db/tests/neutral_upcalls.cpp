// Neutral answers to the upward calls of the schema, value-type and utility
// layers, for unit tests that link those layers without the object store and
// the access layer: no object is a variable, no object has children or a
// node id, no enumeration choice, no master password, no open database.
// Test-only: the shipped library defines each of these for real.
#include <string.h>

#include "ddl_types.h"
#include "upcalls.h"

extern "C" int ddl_object_is_variable(const void *) {
  return 0;
}
extern "C" int ddl_dyn_value_is_variable(const char *text) {
  return text && strchr(text, '$');
}
extern "C" void *dom_get_child(void *, ddl_node_t *, int) {
  return nullptr;
}
extern "C" uint32_t ddl_object_node_id(const void *) {
  return 0xffffffffu;
}
extern "C" void ddl_object_set_eval_flag(void *) {}
extern "C" ddl_node_t *ddl_find_enum_node(void *, ddl_node_t *) {
  return nullptr;
}
extern "C" ddl_node_t *ddl_node_from_enum_choice(void *, ddl_node_t *) {
  return nullptr;
}
extern "C" const char *db_master_password_get(void *) {
  return nullptr;
}
extern "C" void *varnel_get_dbmp(void) {
  return nullptr;
}
