// Object-store services that this library's schema and value-type code call
// and the object store provides. Until it does, each answers what its callers
// treat as neutral: no object is a variable, no master password, no child.
#include <string.h>

#include "ddl_types.h"

extern "C" int ddl_object_is_variable(const void *) { return 0; }

// A variable text is one that contains "$".
extern "C" int ddl_dyn_value_is_variable(const char *text) { return text && strchr(text, '$'); }

extern "C" const char *db_master_password_get(void *) { return nullptr; }

extern "C" void *dom_get_child(void *, ddl_node_t *, int) { return nullptr; }

// No database is open through the access layer in this process.
extern "C" void *varnel_get_dbmp(void) { return nullptr; }

// The node id of an object (its do_id); no object exists yet.
extern "C" uint32_t ddl_object_node_id(const void *) { return 0xffffffffu; }

extern "C" void ddl_object_set_eval_flag(void *) {}

extern "C" ddl_node_t *ddl_find_enum_node(void *, ddl_node_t *) { return nullptr; }

extern "C" ddl_node_t *ddl_node_from_enum_choice(void *, ddl_node_t *) { return nullptr; }
