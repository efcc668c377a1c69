// Process-wide state of the read API: the access state `das`, the process
// record `dasthread`, the access trace, the counters, and the helpers the
// access sources share. One configuration is open per process; all of this
// is unlocked and used by one thread (the one that opens, reads and closes).
#ifndef TAVIX_LIB_CONFIG_DB_ACCESS_ACCESS_INTERNAL_H
#define TAVIX_LIB_CONFIG_DB_ACCESS_ACCESS_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "ddl_access.h"
#include "ddl_views.h"
#include "logging.h"
#include "node_helpers.h"
#include "patricia.h"
#include "ppool.h"
#include "upcalls.h"

extern "C" {

typedef struct das {
  void *das_dbmp;          // open handle or merged-view environment; NULL closed
  uint8_t das_daemon;      // index in the schema's daemon table
  char *das_name;          // owned copy of the daemon's name
  uint32_t das_sequence;   // package sequence the caller expects
  int32_t das_package_id;  // package index, -1 when absent
  trace_file_t *das_trace; // access trace, NULL when off
  char das_trace_path[1025];
  uint8_t das_all_changed;
  uint8_t das_all_unchanged;
  uint8_t das_check_only;
  uint32_t das_change_counter;
  uint8_t das_flags; // bit 0 judge changes per object in check mode, bit 1 controller
  uint8_t das_merge_view;
  char das_last_read_seqnums[1026];
  FILE *das_if_alias_fp;
  uint32_t das_need_analytics_db;
  uint8_t das_root_gop_dont_free;
} das_t;

typedef struct dasthread {
  uint32_t dast_initialized;
  uint32_t dast_next_struct_id;
  patricia_root_t dast_structs; // handed-out C structures by 4-byte id
  void *dast_root_gop;          // cached root view
  char dast_msg[10240];         // open errors and path texts returned to callers
} dasthread_t;

extern das_t das;
extern dasthread_t dasthread;
}

namespace tavix::varnel {
// A path of the path table (store/database.cpp).
std::string path_entry(const char *getter, const char *fallback);
} // namespace tavix::varnel

namespace tavix::varnel::access {

// Leak-accounting counters (reset at every open).
struct Counters {
  uint32_t config_errors, config_warnings, attribute_errors, attribute_warnings;
  uint32_t refs, parents, attr_objects, found_by_name, found_by_aid, releases, null_releases,
      structs_built, structs_freed;
};
extern Counters g_count;

// Record of a handed-out C structure; the body follows it, so the tag is the
// word right before the body the caller holds.
struct StructRecord {
  patricia_node_t sr_node; // in dast_structs, keyed by sr_id
  uint32_t sr_id;
  void *sr_object;
  uint32_t sr_pad;
  uint32_t sr_magic; // DAX_STRUCT_MAGIC
};
static_assert(offsetof(StructRecord, sr_id) == sizeof(patricia_node_t));
static_assert(offsetof(StructRecord, sr_magic) + sizeof(uint32_t) == sizeof(StructRecord));
static_assert(sizeof(StructRecord) % 8 == 0);

// Writes a trace line when the access trace is on and the value is enabled.
void trace(unsigned value, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool trace_on(unsigned value);

// varnel_object_find_by_name without the leak accounting's count.
void *find_by_name(void *start, const char *const *path, uint32_t flags, char *msg, int size);

// Both holds of a handed-out object, and their release.
void *hold(void *o);
void unhold(void *o);
// Counts the holds a plain attribute (model 1) was just handed out with, so
// its release gives them back; a release of a model-1 object without a
// counted hold gives back nothing. hold() counts its own.
void note_held(const void *o);

// The schema node of an object with an object-reference node followed.
ddl_node_t *node_deref(const void *o);
ddl_node_t *node_of(const void *o);
inline const ddl_object_t *hdr(const void *o) {
  return static_cast<const ddl_object_t *>(o);
}
// A node flag on the node or on the node it refers to.
using tavix::varnel::node_has;
// The flags of an object, versioned ones as of the traverse version.
uint64_t flags_of(const void *o);

// An access bracket (reads of mapped objects) for a scope.
class Access {
public:
  Access() : token_(ppool_access_start()) {}
  ~Access() { ppool_access_stop(token_); }
  Access(const Access &) = delete;
  Access &operator=(const Access &) = delete;

private:
  int token_;
};

// The daemon name dax_open_db remembered for the dax_ error reports, or
// NULL before the first dax_open_db.
const char *dax_daemon_name();

// Drops the cached root view and the group-parent map, and takes a pooled
// handle out of the pool (the close's release of process-side state).
void drop_cached_state();

} // namespace tavix::varnel::access

#endif
