// Build version record. Every program and shared library carries one fixed-size
// record saying which component it is, which release, and when and where it was
// built. The record is read in place from the file, so its layout is a file format:
// 1860 bytes, little-endian, text fields NUL-terminated and NUL-padded to their width.
//
// The build fills every field at link time (tavix_sw_version() in cmake/SwVersion.cmake);
// nothing writes a record at run time. A program defines and exports `sw_version`.
// A shared library exports its own record tavix_<hash>_<deliverable>_sw_version and a
// zero-filled `sw_version` that it reads only through its dynamic symbol, so the
// dynamic linker binds the library's reads to the program's record: a library reports
// the build of the program that loaded it. When the program defines none, the
// zero-filled record is read and its what-string is empty.
#ifndef TAVIX_LIB_MGMT_SOCKET_SW_VERSION_H
#define TAVIX_LIB_MGMT_SOCKET_SW_VERSION_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SW_VERSION_MAGIC "@QVTM"      // first 5 bytes, no NUL
#define SW_VERSION_WHAT_MARKER "@(#)" // what marker that starts the what-string

typedef struct sw_version {
  char sv_magic[5];          // "@QVTM"
  uint8_t sv_major;          // release major number
  uint8_t sv_minor;          // release minor number
  uint8_t sv_zero0;          // 0
  uint16_t sv_release;       // release number
  char sv_release_text[128]; // "<major>.<minor>R<release>" plus an optional service suffix
  char sv_build_type[32];    // e.g. "Release Image"
  char sv_user[16];          // build user
  char sv_date[32];          // "YYYY-MM-DD hh:mm:ss UTC"
  char sv_what[260];         // marker, "<name> release <rel> built by <user> on <date>"
  char sv_banner[512];       // "<name> release <rel>\nBuilt by <user> on <date>\n" + 2 notice lines
  char sv_where[516];        // marker, "<host>:<object directory>"
  char sv_host[32];          // build host
  char sv_objdir[256];       // object directory of the build
  char sv_component[64];     // component name in upper case, e.g. "LIBMOXET"
  uint8_t sv_one;            // 1
  uint8_t sv_zero1;          // 0
} sw_version_t;

#ifdef __cplusplus
#define SW_VERSION_ASSERT static_assert
#else
#define SW_VERSION_ASSERT _Static_assert
#endif
SW_VERSION_ASSERT(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "record is little-endian");
SW_VERSION_ASSERT(sizeof(sw_version_t) == 1860, "sw_version_t size");
SW_VERSION_ASSERT(offsetof(sw_version_t, sv_magic) == 0, "sv_magic");
SW_VERSION_ASSERT(offsetof(sw_version_t, sv_major) == 5, "sv_major");
SW_VERSION_ASSERT(offsetof(sw_version_t, sv_minor) == 6, "sv_minor");
SW_VERSION_ASSERT(offsetof(sw_version_t, sv_zero0) == 7, "sv_zero0");
SW_VERSION_ASSERT(offsetof(sw_version_t, sv_release) == 8, "sv_release");
SW_VERSION_ASSERT(offsetof(sw_version_t, sv_release_text) == 10, "sv_release_text");
SW_VERSION_ASSERT(offsetof(sw_version_t, sv_build_type) == 138, "sv_build_type");
SW_VERSION_ASSERT(offsetof(sw_version_t, sv_user) == 170, "sv_user");
SW_VERSION_ASSERT(offsetof(sw_version_t, sv_date) == 186, "sv_date");
SW_VERSION_ASSERT(offsetof(sw_version_t, sv_what) == 218, "sv_what");
SW_VERSION_ASSERT(offsetof(sw_version_t, sv_banner) == 478, "sv_banner");
SW_VERSION_ASSERT(offsetof(sw_version_t, sv_where) == 990, "sv_where");
SW_VERSION_ASSERT(offsetof(sw_version_t, sv_host) == 1506, "sv_host");
SW_VERSION_ASSERT(offsetof(sw_version_t, sv_objdir) == 1538, "sv_objdir");
SW_VERSION_ASSERT(offsetof(sw_version_t, sv_component) == 1794, "sv_component");
SW_VERSION_ASSERT(offsetof(sw_version_t, sv_one) == 1858, "sv_one");
SW_VERSION_ASSERT(offsetof(sw_version_t, sv_zero1) == 1859, "sv_zero1");
#undef SW_VERSION_ASSERT

// The record of the program this process runs: the first definition of `sw_version`
// in the process (the program's, or a library's zero-filled one).
extern const sw_version_t sw_version __attribute__((visibility("default")));

// The what-string of v from its fifth character on, i.e. without the what marker:
// "<name> release <rel> built by <user> on <date>". "" for NULL or a zero-filled
// record. Points into v.
const char *sw_version_what(const sw_version_t *v);

// The record this process runs with, as libmoxet sees it through its dynamic symbol
// `sw_version` (the program's record when the program exports one). Never NULL.
const sw_version_t *sw_version_current(void);

#ifdef __cplusplus
}
#endif

#endif
