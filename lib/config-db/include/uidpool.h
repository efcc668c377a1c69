/*
 * Id pool: names of configuration objects mapped to 32-bit ids and back, in
 * the calling daemon's memory, kept across restarts in an id file of
 * "<id> <name>" lines that the daemon writes and the pool reads back.
 *
 * Two patricia trees index each entry: the id tree by the 4-byte id, most
 * significant byte first (numeric order), and the name tree by the name
 * reversed, NUL included (at most 256 bytes: names of up to 255 characters).
 * A name is unique in the pool; an id may be given to a second name, which is
 * then found by its name only. A pool belongs to one thread.
 *
 * Names: components each followed by "_", the last "_" dropped; "\" and "_"
 * inside a component get a "\" before them. An object's name joins the key
 * identifiers of every object from the root down: interface ge-0/0/0 with
 * unit 0 is "ge-0/0/0_0".
 */
#ifndef TAVIX_LIB_CONFIG_DB_UIDPOOL_H
#define TAVIX_LIB_CONFIG_DB_UIDPOOL_H

#include <stddef.h>
#include <stdint.h>

#include "patricia.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The pool, provided by the caller and set up with uidpool_init. */
typedef struct uidpool {
  patricia_root_t up_ids;   /* entries by id */
  patricia_root_t up_names; /* entries by reversed name */
} uidpool_t;

#define UIDPOOL_NO_ID 0xFFFFFFFFu /* "absent" from the lookups (-1) */
#define UIDPOOL_NAME_MAX 255      /* longest name in characters */

/* Makes both trees empty. */
void uidpool_init(uidpool_t *pool);
/* Frees every entry; the pool is empty (and may be used again) afterwards. */
void uidpool_destroy(uidpool_t *pool);
/* Adds name -> id. 0 when added (also when the id is taken already: the new
 * entry is then reachable by name only); 1 when the name is taken, is longer
 * than UIDPOOL_NAME_MAX, or memory is short. */
int uidpool_add_entry(uidpool_t *pool, const char *name, uint32_t id);
/* The id of name, or UIDPOOL_NO_ID when absent. */
uint32_t uidpool_get_id_by_name(uidpool_t *pool, const char *name);
/* A heap copy of the name holding id (the caller frees it), or NULL when
 * absent or memory is short. */
char *uidpool_get_name_by_id(uidpool_t *pool, uint32_t id);
/* The smallest id above id that has no entry; 0 once the search wraps past
 * 0xFFFFFFFF. One tree lookup per id tried. */
uint32_t uidpool_get_next_free_id(uidpool_t *pool, uint32_t id);
/* Builds the name of count components into buf (size bytes). Each component
 * is written with its "_", so a name of n characters needs n + 2 bytes. 0, or
 * 1 when it does not fit; buf then holds what fitted, terminated when size >
 * 0. The first argument is not used. */
int uidpool_build_name(void *unused, const char *const *components, int count, char *buf,
                       size_t size);
/* The name of a configuration object into buf (size bytes, n + 2 for a name
 * of n characters, as above). 0, or 1 when it does not fit or an identifier
 * cannot be read (buf then holds what was written). The first argument is
 * not used. */
int uidpool_get_name(void *unused, void *object, char *buf, size_t size);
/* The id of the object's name, or UIDPOOL_NO_ID (also when the name cannot be
 * built in 255 characters). */
uint32_t uidpool_get_id(uidpool_t *pool, void *object);
/* Ages the pool, then reads the id file at path: names listed keep their
 * entry (and its id) or are added, names absent from two reads in a row are
 * removed. Malformed lines are skipped; a name longer than 255 characters is
 * cut to 255 and the rest of its line ignored. A file that cannot be opened
 * reads as empty. Returns 0. */
int uidpool_read_idfile(uidpool_t *pool, const char *path);
/* Adds the names of the id file that the pool lacks; removes and ages
 * nothing. Returns 0 (also when the file cannot be opened). */
int uidpool_update_from_idfile(uidpool_t *pool, const char *path);

#ifdef __cplusplus
}
#endif

#endif
