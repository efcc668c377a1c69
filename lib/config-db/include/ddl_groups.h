/*
 * Groups views of the configuration library: the process-local view object
 * (models 11-13) that presents one configuration object together with the
 * content it inherits from configuration groups, the reference counts of
 * every process-local view (groups, dynamic and merge views), and the
 * group-parent map the persisted groups view fills for readers. The layouts
 * of the views and their flags are in ddl_views.h.
 *
 * Views live in the process arena (so 32-bit fields may point at them), are
 * private to the process and used by one thread at a time: counts change
 * without locks. A view goes with its last reference; freeing a groups view
 * gives back what it holds (foreground, background, group-side objects and
 * its parent view), so a chain of views is freed from its deepest view up.
 */
#ifndef TAVIX_LIB_CONFIG_DB_DDL_GROUPS_H
#define TAVIX_LIB_CONFIG_DB_DDL_GROUPS_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "ddl_store.h"
#include "ddl_views.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Read-only mode ------------------------------------------------------ */

/* Sets the read-only flag of groups views (1 for a reader: views take no
 * reference on stored objects and no database lock); returns the value set. */
int ddl_groups_read_only(int value);
/* The read-only flag. */
int ddl_groups_get_is_read_only(void);

/* ---- View references (models 11-13, 15-18, 22-24) ----------------------- */

/* Adds one reference to a counted view and returns the object; any other
 * object (and NULL) is returned untouched. A count at 65535 stays there. */
void *ddl_make_ref(void *obj);
/* Drops one reference of a counted view and frees it when none is left (a
 * count of 0 frees at once); other objects and NULL: nothing. A saturated
 * count (65535) is never dropped: the view is never freed. */
void ddl_clear_ref(void *obj);
/* Frees a groups or merge view at once, whatever its count; other objects
 * and NULL: nothing. */
void ddl_free_if_groups(void *obj);
/* Releases everything a groups view holds and frees it; runs once per view. */
void ddl_groups_free(void *view);
/* For a groups view: gives back the caller's pool hold and reference
 * (db_clear_ref(db, view, 1)). Other objects untouched. Returns 0. */
int ddl_groups_destroy(void *db, void *obj);

/* Groups views made (ddl_groups_make_object) and not yet freed: a check for
 * tests, since the address sanitizer does not watch the process arena. */
long ddl_groups_view_count(void);
/* Called by the view maker for every groups view it makes. */
void ddl_groups_view_made(void);
/* Allocations the groups layer has taken from the process arena (views,
 * group lists, except lists) since the process started. */
long ddl_groups_arena_allocations(void);

/* ---- Group-parent map ---------------------------------------------------- */

/* Starts the map (at the open of a database with DBF_GROUP_PARENT_MAP). */
void groups_gp_init(void);
/* Records parent as the group parent of obj (key do_oid), replacing and
 * releasing an earlier one; the map holds a reference and a pool hold on
 * parent. Ignored while the map is not started. */
void groups_gp_add(void *obj, void *parent);
/* The recorded group parent of obj (no reference taken), or NULL. */
void *groups_gp_get_parent(void *obj);
/* Releases every record and stops the map. */
void groups_gp_clear(void);

/* ---- Persisted groups view (models 19-21) -------------------------------- */

/* Build flags of db_pgroups_build. */
#define PGB_FULL 0x1      /* rebuild from nothing */
#define PGB_CHANGED 0x2   /* proportional to change (flags 0x4, 0x20) */
#define PGB_TRANSIENT 0x4 /* proportional to transient changes (0x10000000) */

/* Allocates in the database the record of a groups view (view: a groups
 * view; model 19-21) and, with a parent record, adds it to the parent's
 * children and marks the linked object 0x4000000. NULL when allocation
 * fails or the view stands for no object. */
void *db_pgroups_make_object(void *db, void *view, int model, void *parent);
/* 1 when [system commit persist-groups-inheritance] is set; with no_delta
 * given, it receives [system commit no-delta-build-persist-groups] (0 when
 * the first is unset; untouched without a root). */
int db_pgroups_configured(void *db, uint8_t *no_delta);
/* Builds or rebuilds the stored tree from the root's groups view (built
 * with view_flags): 1 when the database has no root or the root has no
 * groups view, 0 otherwise. Clears DBF_GROUP_PARENT_MAP; DBF_GROUPS_VIEW is set
 * while it runs. The caller is the only writer while it runs. */
int db_pgroups_build(void *db, int view_flags, int build_flags);
/* Clears the change marks (0x4, 0x20, 0x1000000) of the stored tree, from
 * the root down each branch that carries 0x4 or 0x20. */
void db_pgroups_clear(void *db);
/* Frees the whole stored tree and sets the header word to -1. */
void db_pgroups_tree_delete(void *db);
/* The persisted root, or NULL. */
void *db_pgroups_root_get(void *db);
/* The persisted object standing for obj below pgroup, or obj itself (whose
 * group parent is then recorded when it is group content). NULL for NULL. */
void *db_pgroups_dop(void *obj, void *pgroup);
/* 1 when obj is the persisted object's foreground or one of its links. */
int db_pgroups_is_parent(void *pgroup, void *obj);

/* ---- Building views ------------------------------------------------------ */

/* The groups view of an object with do_refcount 1 (given back with
 * ddl_groups_destroy), or the object itself, unchanged and without a new
 * reference, when no view applies: it already is a groups or persisted-groups
 * view, group content or an attribute; its parentage does not reach the
 * configuration root or is deeper than 65 levels; with DG_CREATE_OPT_OUT the
 * root has no "groups"; or nothing is inherited at or below it. A writer
 * (read-only flag 0) builds under the database's storage lock; a reader takes
 * no lock. db may be NULL. */
void *ddl_groups_create(void *db, void *obj, int flags);

/* ---- Group names ---------------------------------------------------------- */

/* Expands the "${re...}", "${sfc...}", "${scc...}", "${lcc...}" and
 * "${node...}" references of a group name for this platform into buf (size
 * bytes, never written past, always terminated). 1 when buf holds the name;
 * 0 when it names a chassis role this platform cannot have or a substitution
 * does not fit (the caller treats the group as absent). */
int ddl_groups_expand_group_name(const char *name, char *buf, int size);
/* The group element of that name in the root's "groups" container (after
 * expansion when expand is 1), found first through the groups-info tree;
 * NULL when absent. No reference is taken. */
void *ddl_groups_find_group(void *db, const char *name, int expand);
/* Non-zero when a group of that name applies on this chassis and routing
 * engine (the groups-info tree first unless skip_info). */
int groups_match_chassis(void *db, const char *name, int chassis_id, int re, int skip_info);
/* The routing-engine number group names use: a number of 0 or more is
 * stored; a negative one asks the platform ("hw.re.slotid" on a product with
 * two routing engines, else 0). Returns what is stored. */
int ddl_set_routing_engine_number(int value);
/* The stored number, asking the platform again while it is unset (< 0). */
int ddl_get_routing_engine_number(void);
/* The chassis id group names use, through the platform's UI chassis id; a
 * negative result is stored as 0. Returns what is stored. */
int ddl_set_chassis_id(int value);
/* The stored chassis id (determined once when unset), at least 0. */
int ddl_get_chassis_id(void);
/* The name of the group an inherited object (or a view's real object) came
 * from, into buf (emptied first); 0 when written, 1 otherwise. With lock and
 * a database the read runs under the database lock. */
int ddl_groups_get_name(void *db, void *obj, char *buf, int size, int lock);

/* ---- Views and identifiers ---------------------------------------------- */

/* The view in v's parent chain (v included) whose real object is obj, or
 * NULL. */
void *ddl_groups_find_virtual_object(void *v, void *obj);
/* A view's real object: its foreground, else its first group object, else
 * the view itself. */
void *dom_groups_getreal(void *view);
/* Clears idents (16 slots) and fills the text of each identifier value of
 * obj, written into buf and indexed by the identifier node's position. 0 on
 * success (also for a node without children), 1 when a value cannot be
 * rendered, buf is too small or a position is above 15. */
int ddl_groups_extract_idents(void *db, void *obj, ddl_node_t *node, const char **idents, char *buf,
                              int size);

/* ---- Groups-info tree and expansion (writer) ------------------------------- */

/* Creates the empty groups-info tree (header word 1264): 0; 1 when a tree
 * already exists or the allocation failed. */
int db_groups_info_init_tree(void *db);
/* The record of the group named exactly name (24 bytes in the database), or
 * NULL; names of 512 bytes or more are never in the tree. */
void *db_groups_info_get(void *db, const char *name);
/* Adds a record (group may be NULL; match: whether the group applies on this
 * chassis and routing engine): 0, or 1 with no tree, a NULL or too long name,
 * a name already present or no memory. */
int db_groups_info_create(void *db, const char *name, void *group, int match);
/* 0 when deleted or not present; 1 without a tree or when the delete failed. */
int db_groups_info_delete(void *db, const char *name);
/* Removes every record and the tree: 0; 1 without a tree or on failure. */
int db_groups_info_clear(void *db);
/* Creates and fills the tree from the root's "groups" (an existing tree is
 * never refilled). */
void db_groups_info_populate(void *db, void *root);
/* Expands the groups into the stored configuration: walks the groups view of
 * the whole configuration with DBF_GROUPS_EXPANDING set (grafting group
 * content where the configuration has nothing of its own), then deletes the
 * groups no view applied and prunes what became empty. 1 when graft paths
 * were recorded, else 0 (also for an empty database). The flag is clear on
 * return. */
int db_expand_groups(void *db);
/* Builds every view below view (the walk of db_expand_groups); 0. */
int db_export_expand_groups(void *db, void *view);
/* The element after elt in ctn (referenced), skipping stored elements once a
 * grafted one was seen (*seen); NULL at the end. */
void *ddl_next_element_ungrafted(void *db, void *ctn, void *elt, int *seen);
/* Writes a view and its ancestors to the groups trace; NULL. */
void *ddl_groups_dump(void *ignored, void *view, void *ignored2);

/* ---- Grafting and graft paths (during db_expand_groups) ------------------ */

/* Makes the graft-path tree (header byte 64, 4-byte keys) empty; 0. */
int db_graft_path_init_tree(void *db);
/* 1 when the graft-path tree is empty. */
int db_graft_path_empty(void *db);
/* The path recorded for obj (for a view, its real object), owned by the
 * database, or NULL. */
const char *db_graft_path(void *db, void *obj);
/* Records text for obj: 0 (also for a NULL text), 1 on failure. */
int db_graft_path_add(void *db, void *obj, const char *text);
/* Moves group-side obj under the configuration object of view's position
 * (mode non-zero: the view then stands over it). 1 when grafted or already
 * in place; 0 when refused, nothing changed (outside an expansion, wildcard
 * content, a valid object already there, an ordered element under another
 * kind of parent, an object grafted before). */
int db_groups_graft(void *view, void *obj, int mode);
/* Removes child from parent: 0, else the remove method's failure. */
int db_groups_graft_unlink(void *db, void *parent, void *child, ddl_node_t *node);
/* Removes obj and then each ancestor while it has no content left. */
void db_groups_graft_prune(void *db, void *obj);
/* Sets bits 12 and 13 on obj and all its elements. */
void db_groups_graft_mark(void *db, void *obj);

/* ---- Conditional groups ---------------------------------------------------- */

/* The display context (736 bytes): the first seven fields are read. */
typedef struct cond_display {
  char cd_time[80];
  char cd_chassis[80];
  char cd_model[80];
  char cd_routing_engine[80];
  char cd_member[80];
  char cd_node[80];
  char cd_peer[80];
  char cd_reserved[176];
} cond_display_t;

/* Fills *when from group's active "when" statement: 1 when it has at least
 * one condition, else 0 (an allocation failure collecting peers: 0). */
int cond_groups_get_when_values(void *db, void *group, void *when);
/* 1 when the clause matches (against display, a cond_display_t, when given;
 * else this system now, cached on group in bits 23 and 31 for a writable
 * database); acts on a flip at apply point value in change-marking mode and
 * schedules the timer file while groups are expanded. Frees when's peers on
 * every path. */
int cond_groups_match_when_values(void *db, void *when, char *display, void *group, void *value);
/* Recomputes bit 22 (in effect) of every group element, logging each change
 * as UI_COND_GROUPS; a group without "when" is always in effect. */
void cond_groups_set_in_effect_bit(void *db);
/* Re-expands the groups of root for change marking (DBF_GROUPS_EXPORT)
 * when force is set or some conditional group's answer flipped: 1, else 0. */
int cond_groups_set_change_bits(void *db, void *root, int force);
/* Marks the configuration changed below the apply point value. */
void cond_groups_ddl_change_apply(void *db, void *value, int flag);
/* Rebuilds the peer cache (host name, fxp0 and em0 IPv4 addresses) and
 * clears every cached answer: 0, or the report's result without a view. */
int cond_groups_set_peers_cache(void *db);
/* Appends the value(s) of obj to the peer cache (whole names only) and
 * drops the caller's view reference on obj. */
void cond_groups_peers_cache_add(void *db, void *obj);
/* 1 when name is one of the cached local peer names (whole-name compare);
 * 0 for NULL, empty or over-long names. */
int cond_groups_is_local_peer(const char *name);
/* Clears bit 23 on every group element: 0; non-zero for a read-only
 * database (nothing changed). */
int cond_groups_reset_referred_bit(void *db);
/* 1 when obj's schema node is named "when". */
int cond_groups_is_conditional_node(void *obj);
/* Sets the reference time to now / unsets it (read from the clock again). */
void cond_groups_set_time(void);
void cond_groups_reset_time(void);
/* Stores the display context / returns the stored one (process-wide). */
void cond_groups_set_display_buf(cond_display_t display);
char *cond_groups_get_display_buf(void);
void cond_groups_set_disp_inheritance(int value);
int cond_groups_get_disp_inheritance(void);
/* Creates the timer file when missing ("can not open '%s'" on failure) and
 * sets its times to 0. */
void cond_groups_create_timer_file(void);
/* Touches the timer file when flag is set or its time is not 0: the status
 * of stat or utime. */
int cond_groups_reset(int flag);
/* Makes t (a past time: the same time tomorrow) the next event when earlier
 * than what is scheduled, moving the timer file's times to it. */
void cond_groups_schedule_event(int64_t t);
/* The date reader of conditional groups: the restricted reader's dates and
 * times of day (today), "now", and twelve-hour times ("11:59pm"); -1 when
 * the text is no time. now is not read. */
time_t tavix_getdate(const char *text, const void *now);

/* ---- Change propagation ---------------------------------------------------- */

/* Called by the writer after every change of obj: marks changed the
 * group-side objects at obj's position in each group applied along obj's path
 * (and in "tavix-defaults" and "tavix-yang"): the object standing exactly at
 * the position gets bits 5 and 2, where a group stops short the deepest
 * object it has gets bit 2 only, a wildcard element never gets bit 5. For
 * group content it marks the configuration's objects at the same position
 * below the root. Nothing for a NULL database, the root, a database without
 * root or "groups", a group element itself, or a change more than 63 levels
 * below the root. No group element keeps bit 32 afterwards. */
void ddl_groups_set_changed_by_object(void *db, void *obj);
/* Marks the object of o's subtree at the end of path (NULL-terminated
 * objects of the changed side, from the level below o down to the changed
 * object), or the deepest one reached; depth 0 at the start, whose object is
 * never marked. Returns 0. */
int ddl_groups_set_changed_recursively(void *db, void *o, void **path, int depth);
/* The parent of obj's grandparent (three parent steps), or NULL; changes
 * nothing. */
void *ddl_groups_set_deleted(void *obj);
/* Foreground of a view (dg_dop); a stored object itself; the real object of
 * a persisted-groups view unless it is group content. NULL for NULL. */
void *ddl_groups_get_foreground_dop(void *obj);
/* Background of a view (dg_gop); a stored object itself; the real object of
 * a persisted-groups view when it is group content. NULL for NULL. */
void *ddl_groups_get_background_dop(void *obj);
/* 1 when obj is the view's dg_dop, dg_gop or an entry of its group list. */
int db_groups_is_parent(void *view, void *obj);
/* 1 when the configuration has the group "tavix-yang". */
int ddl_check_translation_groups_exists(void *db);

#ifdef __cplusplus
}
#endif

#endif
