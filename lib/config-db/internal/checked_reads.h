// Checked reads of the object tree of a database file, for every layer that
// follows the file's links (defined in store/checked.cpp): the open checks
// only the headers, so an object reached through a link is checked where it
// is met, and a damaged one reads as missing (reported once per open).
#ifndef VARNEL_INTERNAL_CHECKED_READS_H
#define VARNEL_INTERNAL_CHECKED_READS_H

#include "dbm.h"

namespace varnel {

// p itself when it is a sound object of the file (inside it, aligned, of a
// model a file holds and large enough for it), or when it lies in process
// memory; else nullptr, with the damage reported. Its schema node is checked
// by member_of (or root_fits), against its parent's.
void *object_at(void *p);
// The root object names one of the schema's root nodes (always true while no
// schema is loaded); false with the damage reported.
bool root_fits(const void *root);
// The object the based pointer at field designates, checked as object_at
// does; nullptr for a null or damaged link.
inline void *bp_object(const db_offset_t &field) {
  return object_at(dbm_based_checked(&field, DB_OFFSET_NULL, 48, 8));
}
// m is a sound object whose parent link designates owner and whose schema
// node owner's node holds (objects in process memory always are); false for
// nullptr and, with the damage reported, for anything else.
bool member_of(void *owner, void *m);

} // namespace varnel

#endif
