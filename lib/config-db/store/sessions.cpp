// Edit sessions: records of 176 bytes in the session tree of the database
// header, keyed by the 16-bit session id at offset 16 after the tree node.
#include "ddl_store.h"
#include "store_internal.h"

extern "C" void db_user_info_init_tree(void *db) {
  dbm_patricia_root_init(&db_header(db)->dh_sessions, 0, 2, 16);
}
