// The well-known path table of libmoxet: 97 process-wide paths through which every
// process finds the management plane's files, directories and helper programs.
// Each entry starts at its default (path_table_list.h lists names, defaults and the
// entries the two bulk operations move). A process changes entries at start-up,
// before it opens anything through them; a changed entry stays changed for the life
// of the process. Replaced values stay allocated, so a pointer a getter returned
// earlier stays valid. The slots are unguarded: setting an entry while another thread
// reads it is not supported.
#ifndef TAVIX_LIB_MGMT_SOCKET_PATH_TABLE_H
#define TAVIX_LIB_MGMT_SOCKET_PATH_TABLE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// For every entry <name> of path_table_list.h:
//
// const char *path_veltrin_<name>(void);
//   The entry's current value; never NULL. Owned by the table, valid for the life of
//   the process.
//
// char *path_set_veltrin_<name>(const char *path);
//   Stores a copy of at most the first 1024 characters of path and returns the copy
//   (owned by the table; do not free it). Returns NULL, leaving the entry unchanged,
//   when path is NULL or the copy cannot be allocated.
#define VELTRIN_PATH(name, dflt, p, d)                                                             \
  const char *path_veltrin_##name(void);                                                           \
  char *path_set_veltrin_##name(const char *path);
#include "path_table_list.h"
#undef VELTRIN_PATH

// Puts the tree under another root: each of the 86 entries marked P becomes prefix
// followed by the entry's default (not its current value, so a second call replaces
// the first), cut to 1023 characters; the prefix entry itself becomes prefix + "/".
// With prefix NULL, "" or "/" it changes nothing and returns NULL. Returns the last
// copy made (the opt_lib_render entry), or NULL if that copy failed; an entry whose
// copy fails keeps its value.
char *path_set_prefix(const char *prefix);

// Moves the configuration-database files: new_schema_db_dir_prefix becomes a copy of
// dir and each of the other 17 entries marked D becomes dir followed by the entry's
// default, cut to 1023 characters. An empty dir is accepted and restores those
// defaults. With dir NULL or "/" it changes nothing and returns NULL. Returns the last
// copy made (the enable_compact_json entry), or NULL if that copy failed; an entry
// whose copy fails keeps its value.
char *path_set_db_files(const char *dir);

// Per-logical-router paths. Each formats into buf of the given size as snprintf does
// and returns snprintf's result (the length the full text needs; the text is cut when
// that is >= size). A NULL name returns 0 and leaves buf untouched.
//   path_lr_veltrin_conf      "<dir>lr/<name>/veltrin.conf"      (dir: path_veltrin_dir)
//   path_lr_veltrin_conf_new  "<dir>lr/<name>/veltrin.conf+"     (dir: path_veltrin_dir)
//   path_lr_veltrin_old_conf  "<old_dir>lr/<name>/veltrin.conf"  (path_veltrin_old_dir)
//   path_lr_log_commit        "<dbdir>lr/<name>/commits"         (path_veltrin_dbdir)
int path_lr_veltrin_conf(const char *name, char *buf, size_t size);
int path_lr_veltrin_conf_new(const char *name, char *buf, size_t size);
int path_lr_veltrin_old_conf(const char *name, char *buf, size_t size);
int path_lr_log_commit(const char *name, char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
