/*
 * The platform-variable database stand-in: typed values per key ("httpd.upload_path",
 * "hw.product.pvi.config.platform.issu_peer_tcp_keepcount", ...), kept in the
 * sysctl store's file-backed mechanism under a namespace of their own
 * ($TAVIX_ROOT/var/run/sysctl/@pvidb/), so every process reads one database.
 *
 * A key's group is its text before the last dot ("httpd" for
 * "httpd.upload_path"). A key whose group the database knows (some key of the
 * group is stored) but which is itself absent is "not present" (3); a key
 * whose group is unknown, or a key without a dot, is "no such entry" (4).
 * Not modelled: the real database's schema and its per-platform defaults.
 */
#ifndef TAVIX_PLATFORM_PVIDB_H
#define TAVIX_PLATFORM_PVIDB_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of pvidb_get_value. */
#define PVIDB_OK 0          /* the buffer holds the value */
#define PVIDB_ERR_INVAL 1   /* NULL key or buffer, or a malformed key */
#define PVIDB_ERR_SIZE 2    /* the value does not fit the buffer (integers: not in its width) */
#define PVIDB_NOT_PRESENT 3 /* the key's group exists, the key does not */
#define PVIDB_NO_ENTRY 4    /* nothing is known of the key */
#define PVIDB_ERR_STORE                                                                            \
  5 /* the store file is malformed or unreadable (see sysctl_store_last_error) */

/* Reads the value of key into buf (size bytes). Integer values are written in
 * the width of the buffer (1, 2, 4 or 8 bytes) when they fit it; strings with
 * their NUL; opaque values as stored. On any result but PVIDB_OK the buffer is
 * left as it was. */
int pvidb_get_value(const char *key, void *buf, size_t size);

/* Stores a value (kind as in enum sysctl_kind of sysctl_store.h), replacing
 * the earlier one atomically. For tests and fixtures. 0, or -1 with errno. */
int pvidb_set_value(const char *key, int kind, const void *value, size_t len);

/* Removes a key; 0, or -1 with errno ENOENT. */
int pvidb_remove_value(const char *key);

/* Loads "key type value" lines, with the rules and the all-or-nothing check
 * of sysctl_fixture_load. Returns the number of keys stored, or -1 with a
 * message naming the file and line in err. */
int pvidb_fixture_load(const char *path, char *err, size_t errlen);

#ifdef __cplusplus
}
#endif

#endif
