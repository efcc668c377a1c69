// Typed attribute reads of the access layer: a value read through the
// daemon cursor (varnel_attribute_<T>), the same with a report of what could
// not be read (ddl_attr_<T>), and the forms that position the cursor
// themselves: by attribute name (ddl_attrname_<T>), by a path of names
// (ddl_attrpath_<T>) and by a path given as variable arguments
// (ddl_attrvp_<T>, ddl_attr_vargs_path_<T>). Every form of every scalar
// member and of `object` is generated from one table row; the IP members, the
// string reads, the ancestor read and the hierarchy walk follow. A scalar
// read allocates nothing: the store converts a text form on its own stack.
#include <stdarg.h>
#include <string.h>

#include "access_internal.h"
#include "ppool.h"

using namespace tavix::varnel::access;

namespace {

// ---- The table of members ----------------------------------------------------------

enum Member {
  // A member's value is its row's index in kRows, which rows_in_order() checks at compile time,
  // and kMembers is the number of rows.
  kSbyte,
  kUbyte,
  kShort,
  kUshort,
  kSint,
  kUint,
  kSint64,
  kUint64,
  kTime,
  kMplsLabel,
  kToggle,
  kObject,
  kMembers
};

// Each Forms instantiation checks sizeof its C type against width, so a row and the alias built on
// it cannot disagree on size without a compile error.
struct Row {
  Member member;
  int type;            // the attribute node's type must be this one exactly
  size_t width;        // bytes of the member's C variable
  const char *message; // reported when a found value cannot be read
};

// Read at compile time by Forms and at run time by ddl_attr_object for the object message; a
// missing or misplaced row fails the static_asserts below.
constexpr Row kRows[] = {
    {kSbyte, TYPE_SBYTE, 1, "Could not access attribute as signed byte"},
    {kUbyte, TYPE_UBYTE, 1, "Could not access attribute as unsigned byte"},
    {kShort, TYPE_SHORT, 2, "Could not access attribute as short integer"},
    {kUshort, TYPE_USHORT, 2, "Could not access attribute as unsigned short integer"},
    {kSint, TYPE_SINT, 4, "Could not access attribute as signed integer"},
    {kUint, TYPE_UINT, 4, "Could not access attribute as unsigned integer"},
    {kSint64, TYPE_SINT64, 8, "Could not access attribute as signed 64-bit integer"},
    {kUint64, TYPE_UINT64, 8, "Could not access attribute as unsigned 64-bit integer"},
    {kTime, TYPE_TIME, 8, "Could not access attribute as time value"},
    {kMplsLabel, TYPE_MPLS_LABEL, 4, "Could not access attribute as MPLS label"},
    {kToggle, TYPE_TOGGLE, 1, "Could not access attribute as boolean toggle"},
    {kObject, TYPE_OBJECT, sizeof(void *), "Could not access attribute as object"},
};
// Adding a Member without a row, or a row without a Member, fails here.
static_assert(sizeof kRows / sizeof kRows[0] == kMembers);
// Returns false at the first row whose member differs from its index; swapping the kShort and
// kUshort rows, for example, makes i = 2 see kUshort (3).
constexpr bool rows_in_order() {
  for (int i = 0; i < kMembers; i++)
    if (kRows[i].member != i)
      return false;
  return true;
}
static_assert(rows_in_order(), "one row per member, in member order");

// Lookup and not-found flags of the by-name and by-path forms.
constexpr uint32_t kReportMissing = 0x1;
// Has no effect when kReportMissing is also set: not_found and the path forms test kReportMissing
// first and return 0.
constexpr uint32_t kMissingIsSuccess = 0x2;
// Passed on every LocalCursor lookup; the caller's flags never reach varnel_attribute_by_name_ex.
constexpr uint32_t kLookupFlags = 1; // active, supported on this product; defaults found
// A path holds at most this many names; its terminating NULL fits the array.
constexpr int kMaxPathNames = 64;
// Size of the buffer varnel_object_find_by_name fills in by_path; its text becomes the second
// argument of the kObjectMissing report.
constexpr int kLookupMessage = 1024;

const char kAttrMissing[] = "Could not access attribute %s";
// Takes the attribute name, then the lookup's message or the text about a path with more than 64
// names.
const char kObjectMissing[] = "Could not access object: %s: %s";

// Result for an absent attribute: with kReportMissing, a config error against obj and 0; otherwise
// 1 under kMissingIsSuccess and 0 without it, with no report. A NULL name is reported as an empty
// string.
int not_found(void *obj, const char *name, uint32_t flags) {
  if (flags & kReportMissing) {
    varnel_config_error(obj, kAttrMissing, name ? name : "");
    return 0;
  }
  return (flags & kMissingIsSuccess) ? 1 : 0;
}

// A cursor local to one read, released on every path out.
class LocalCursor {
public:
  LocalCursor() { dax_init_dap(&dap_); }
  // Runs whether or not find succeeded, so every return out of a scope holding a LocalCursor
  // invalidates the cursor.
  ~LocalCursor() { varnel_attribute_invalidate(&dap_); }
  LocalCursor(const LocalCursor &) = delete;
  LocalCursor &operator=(const LocalCursor &) = delete;
  // Positions the cursor on obj's attribute `name`; any nonzero result of the lookup counts as
  // found.
  bool find(void *obj, const char *name) {
    return varnel_attribute_by_name_ex(obj, name, &dap_, kLookupFlags) != 0;
  }
  dap_t *get() { return &dap_; }

private:
  dap_t dap_;
};

// Shape of the store getters: they write the value through the T pointer and return nonzero on
// success.
template <typename T> using StoreRead = int (*)(T *, db_attribute_t *);

// Every form of one member. T is the member's C variable; Read the store's
// getter of the same type (unused for `object`).
template <Member M, typename T, StoreRead<T> Read> struct Forms {
  // Ties the C type of each alias below to its row's width.
  static_assert(sizeof(T) == kRows[M].width);
  static constexpr const char *kMessage = kRows[M].message;

  // Returns 0 without calling the getter when out or dap is NULL; otherwise the getter reads dap's
  // attribute into *out.
  static int read(T *out, dap_t *dap) {
    if (!out || !dap)
      return 0;
    return Read(out, &dap->dap_attr);
  }

  // On a failed read the row's message is reported against obj; with a NULL obj the failure is
  // silent.
  static int report(T *out, dap_t *dap, void *obj) {
    if (read(out, dap))
      return 1;
    if (obj)
      varnel_attribute_error(obj, dap, "%s", kMessage);
    return 0;
  }

  // Reads into a local and copies it to out only after the cursor scope closes, so out gets T{} (0
  // or NULL) on every failure, a missing attribute included.
  static int by_name(void *obj, const char *name, T *out, uint32_t flags) {
    T value{};
    int result;
    {
      LocalCursor cur;
      if (cur.find(obj, name)) {
        // `object` has no getter (no_read): its value is the object the cursor refers to, and NULL
        // counts as a failed read.
        if constexpr (M == kObject) {
          value = static_cast<T>(varnel_attribute_object(cur.get()));
          if (!value)
            varnel_attribute_error(obj, cur.get(), "%s", kMessage);
          result = value != nullptr;
        } else {
          result = read(&value, cur.get());
          if (!result)
            varnel_attribute_error(obj, cur.get(), "%s", kMessage);
        }
      } else {
        result = not_found(obj, name, flags);
      }
    }
    // out may be NULL: the result is still returned and errors are still reported.
    if (out)
      *out = value;
    return result;
  }

  // Finds the object at path from start, reads name on it through by_name, then releases the found
  // object.
  static int by_path(void *start, const char *const *path, const char *name, T *out,
                     uint32_t flags) {
    // Cleared up front so that a missing object also leaves out at T{}.
    if (out)
      *out = T{};
    // A NULL path is treated as an empty one, handed to the lookup as a lone terminating NULL.
    static const char *const kEmpty[] = {nullptr};
    char msg[kLookupMessage] = "";
    // The lookup always gets flags 0; the caller's flags only decide how a missing object is
    // answered.
    void *found = varnel_object_find_by_name(start, path ? path : kEmpty, 0, msg, sizeof msg);
    if (!found) {
      if (flags & kReportMissing) {
        // With no found object, the error is reported against start and carries the lookup's own
        // message.
        varnel_config_error(start, kObjectMissing, name ? name : "", msg);
        return 0;
      }
      return (flags & kMissingIsSuccess) ? 1 : 0;
    }
    // Errors of the attribute read go against the found object, not start, and the caller's flags
    // apply again to a missing attribute.
    int result = by_name(found, name, out, flags);
    varnel_release(found); // pool hold first, then the view reference
    return result;
  }

  // Copies first and the names that follow, up to the NULL that ends them,
  // and reads along that path. A longer path fails like one that cannot be
  // followed.
  static int vargs(void *start, const char *name, T *out, uint32_t flags, const char *first,
                   va_list ap) {
    // 64 names plus the terminating NULL.
    const char *names[kMaxPathNames + 1];
    int n = 0;
    for (const char *p = first; p; p = va_arg(ap, const char *)) {
      // The check precedes the store, so 64 names pass: n reaches 64 only as the loop ends, and
      // names[64] takes the NULL. The 65th name fails here.
      if (n == kMaxPathNames) {
        if (out)
          *out = T{};
        if (flags & kReportMissing) {
          varnel_config_error(start, kObjectMissing, name ? name : "",
                              "Path has more than 64 names");
          return 0;
        }
        return (flags & kMissingIsSuccess) ? 1 : 0;
      }
      names[n++] = p;
    }
    names[n] = nullptr;
    return by_path(start, names, name, out, flags);
  }
};

// `object` has no store getter: its by-name form takes the object itself.
int no_read(void **, db_attribute_t *) {
  // Only fills Object's Read slot: by_name takes its kObject branch and Object gets no
  // SCALAR_FORMS, so read() is never instantiated for it.
  return 0;
}

using Sbyte = Forms<kSbyte, int8_t, db_attribute_sbyte>;
using Ubyte = Forms<kUbyte, uint8_t, db_attribute_ubyte>;
using Short = Forms<kShort, int16_t, db_attribute_short>;
using Ushort = Forms<kUshort, uint16_t, db_attribute_ushort>;
using Sint = Forms<kSint, int32_t, db_attribute_sint>;
using Uint = Forms<kUint, uint32_t, db_attribute_uint>;
using Sint64 = Forms<kSint64, int64_t, db_attribute_sint64>;
using Uint64 = Forms<kUint64, uint64_t, db_attribute_uint64>;
using Time = Forms<kTime, int64_t, db_attribute_time>;
using MplsLabel = Forms<kMplsLabel, uint32_t, db_attribute_mpls_label>;
using Toggle = Forms<kToggle, uint8_t, db_attribute_toggle>;
using Object = Forms<kObject, void *, no_read>;

} // namespace

// The C names of the path forms of one member (F: its Forms).
#define PATH_FORMS(member, ctype, F)                                                               \
  extern "C" int ddl_attrname_##member(void *obj, const char *name, ctype *out, uint32_t flags) {  \
    return F::by_name(obj, name, out, flags);                                                      \
  }                                                                                                \
  extern "C" int ddl_attrpath_##member(void *start, const char *const *path, const char *name,     \
                                       ctype *out, uint32_t flags) {                               \
    return F::by_path(start, path, name, out, flags);                                              \
  }                                                                                                \
  extern "C" int ddl_attrvp_##member(void *start, const char *name, ctype *out, uint32_t flags,    \
                                     const char *first, ...) {                                     \
    if (!first)                                                                                    \
      return F::by_name(start, name, out, flags);                                                  \
    va_list ap;                                                                                    \
    va_start(ap, first);                                                                           \
    int r = F::vargs(start, name, out, flags, first, ap);                                          \
    va_end(ap);                                                                                    \
    return r;                                                                                      \
  }                                                                                                \
  extern "C" int ddl_attr_vargs_path_##member(void *start, const char *name, ctype *out,           \
                                              uint32_t flags, const char *first, va_list ap) {     \
    return F::vargs(start, name, out, flags, first, ap);                                           \
  }

// Every form of a scalar member.
#define SCALAR_FORMS(member, ctype, F)                                                             \
  extern "C" int varnel_attribute_##member(ctype *out, dap_t *dap) {                               \
    return F::read(out, dap);                                                                      \
  }                                                                                                \
  extern "C" int ddl_attr_##member(ctype *out, dap_t *dap, void *obj) {                            \
    return F::report(out, dap, obj);                                                               \
  }                                                                                                \
  PATH_FORMS(member, ctype, F)

// Each line emits varnel_attribute_, ddl_attr_, ddl_attrname_, ddl_attrpath_, ddl_attrvp_ and
// ddl_attr_vargs_path_ for one member; ddl_attrvp_ with a NULL first reads on start without a path
// lookup, while ddl_attr_vargs_path_ with a NULL first looks up an empty path. `object` gets only
// the path forms; ddl_attr_object follows.
SCALAR_FORMS(sbyte, int8_t, Sbyte)
SCALAR_FORMS(ubyte, uint8_t, Ubyte)
SCALAR_FORMS(short, int16_t, Short)
SCALAR_FORMS(ushort, uint16_t, Ushort)
SCALAR_FORMS(sint, int32_t, Sint)
SCALAR_FORMS(uint, uint32_t, Uint)
SCALAR_FORMS(sint64, int64_t, Sint64)
SCALAR_FORMS(uint64, uint64_t, Uint64)
SCALAR_FORMS(time, int64_t, Time)
SCALAR_FORMS(mpls_label, uint32_t, MplsLabel)
SCALAR_FORMS(toggle, uint8_t, Toggle)
PATH_FORMS(object, void *, Object)
#undef SCALAR_FORMS
#undef PATH_FORMS

extern "C" int ddl_attr_object(void **out, dap_t *dap, void *obj) {
  // out gets the object or NULL; a NULL dap is a failure, reported against obj when obj is given.
  void *o = dap ? varnel_attribute_object(dap) : nullptr;
  if (out)
    *out = o;
  if (!o && obj)
    varnel_attribute_error(obj, dap, "%s", kRows[kObject].message);
  return o != nullptr;
}

// ---- Strings ----------------------------------------------------------------------

extern "C" int ddl_attr_str(char *buf, int size, dap_t *dap, int *out_length, void *obj) {
  if (out_length)
    *out_length = 0;
  // A result of -1 is treated as unreadable and a result above size as a buffer too small for the
  // string.
  int r = varnel_attribute_string(buf, size, dap);
  if (out_length)
    *out_length = r >= 1 ? r : 0;
  if (r > size) {
    if (obj)
      varnel_attribute_error(obj, dap, "Insufficient buffer space for string");
    return 0;
  }
  if (r == -1) {
    if (obj)
      varnel_attribute_error(obj, dap, "Could not access attribute as string");
    return 0;
  }
  return 1;
}

// buf is emptied before the lookup, so a missing attribute or failed read leaves an empty string;
// read errors go against obj.
extern "C" int ddl_attrname_string(void *obj, const char *name, char *buf, int size,
                                   uint32_t flags) {
  if (buf && size > 0)
    buf[0] = '\0';
  LocalCursor cur;
  if (cur.find(obj, name))
    return ddl_attr_str(buf, size, cur.get(), nullptr, obj);
  return not_found(obj, name, flags);
}

// Walks from obj itself up through dom_get_parent to the first object whose schema node is named
// ancestor, skipping objects with no node or an identifier node, and reads name there.
extern "C" int ddl_attr_ancestor_string(void *obj, const char *ancestor, const char *name,
                                        char *buf, int size, uint32_t flags) {
  // Declared before the bracket, so the access bracket stops before the cursor is invalidated.
  LocalCursor cur;
  if (buf && size > 0)
    buf[0] = '\0';
  // A NULL obj or name fails with no report, whatever the flags.
  if (!obj || !name)
    return 0;
  Access bracket;
  for (void *o = obj; o; o = dom_get_parent(o)) {
    ddl_node_t *node = node_of(o);
    if (!node || node_has(node, DNF_IDENTIFIER))
      continue;
    // A NULL ancestor matches no node, so the walk reaches the root and returns 0.
    if (!ancestor || strcmp(ddl_node_name(node), ancestor) != 0)
      continue;
    if (cur.find(o, name))
      return ddl_attr_str(buf, size, cur.get(), nullptr, o);
    // Only the first match is tried: a missing attribute there ends the walk instead of moving on
    // to a higher match.
    return not_found(o, name, flags);
  }
  // No ancestor matched: 0 with no report, even under kReportMissing or kMissingIsSuccess.
  return 0;
}

// ---- IP members ------------------------------------------------------------------

namespace {

constexpr uint32_t kFamilyIPv4 = 2;
constexpr uint32_t kFamilyIPv6 = 28;
// Size of the local parse buffer and the width of an IPv6 copy.
constexpr int kAddrBytes = 16;

const char kIpPrefixMessage[] = "Could not access attribute as IP prefix";
const char kNoPrefixMessage[] = "IP address must be not have prefix";
const char kFamilyMessage[] = "An %s address is required";

// kParse also covers a NULL dap or addr; ip_report stays silent on it and gives the family message
// for kNoPrefix and kFamily.
enum class IpFail { kNone, kParse, kNoPrefix, kFamily };

// Parses the attribute into a local 16-byte address and copies the bytes of
// the wanted family out on success. need_prefix: a prefix length of 0 fails.
IpFail ip_family(uint32_t family, void *addr, int bytes, uint32_t *plen, bool need_prefix,
                 dap_t *dap) {
  if (!dap || !addr)
    return IpFail::kParse;
  uint32_t fam = 0, len = 0;
  uint8_t local[kAddrBytes];
  // Parsed into a 16-byte local, so the store never writes into a caller's 4-byte IPv4 buffer.
  if (!db_attribute_ipprefix(&fam, local, sizeof local, &len, &dap->dap_attr))
    return IpFail::kParse;
  // Tested before the family, so a length-0 value of the wrong family gives kNoPrefix.
  if (need_prefix && len == 0)
    return IpFail::kNoPrefix;
  if (fam != family)
    return IpFail::kFamily;
  // Copied only on full success; addr and plen stay untouched on any failure.
  memcpy(addr, local, size_t(bytes));
  if (plen)
    *plen = len;
  return IpFail::kNone;
}

int ip_report(IpFail f, const char *family_name, dap_t *dap, void *obj) {
  if (f == IpFail::kNone)
    return 1;
  if (obj && f != IpFail::kParse)
    varnel_attribute_error(obj, dap, kFamilyMessage, family_name);
  return 0;
}

} // namespace

// A negative length fails before the store is called; otherwise length is the buffer size the
// store is given.
extern "C" int varnel_attribute_ipprefix(uint32_t *family, void *addr, int length, uint32_t *plen,
                                         dap_t *dap) {
  if (!dap || length < 0)
    return 0;
  return db_attribute_ipprefix(family, addr, uint32_t(length), plen, &dap->dap_attr);
}

// Every failure, including a NULL dap or negative length, reports the IP prefix message when obj
// is given.
extern "C" int ddl_attr_ipprefix(uint32_t *family, void *addr, int length, uint32_t *plen,
                                 dap_t *dap, void *obj) {
  if (varnel_attribute_ipprefix(family, addr, length, plen, dap))
    return 1;
  if (obj)
    varnel_attribute_error(obj, dap, kIpPrefixMessage);
  return 0;
}

namespace {
// 1 read, 0 parse failure, -1 a prefix length of 0.
int ipaddr(uint32_t *family, void *addr, int length, dap_t *dap) {
  uint32_t plen = 0;
  if (!varnel_attribute_ipprefix(family, addr, length, &plen, dap))
    return 0;
  // A nonzero prefix length counts as an address, so a value with length 24 gives 1; length 0
  // gives -1, and the length itself is discarded.
  return plen ? 1 : -1;
}
} // namespace

extern "C" int varnel_attribute_ipaddr(uint32_t *family, void *addr, int length, dap_t *dap) {
  return ipaddr(family, addr, length, dap) == 1;
}

extern "C" int ddl_attr_ipaddr(uint32_t *family, void *addr, int length, dap_t *dap, void *obj) {
  int r = ipaddr(family, addr, length, dap);
  if (r != 1 && obj)
    varnel_attribute_error(obj, dap, r == 0 ? kIpPrefixMessage : kNoPrefixMessage);
  return r == 1;
}

// Copies 4 bytes only when the family matches; a prefix length of 0 is allowed and returned in
// plen.
extern "C" int varnel_attribute_ipv4prefix(void *addr, uint32_t *plen, dap_t *dap) {
  return ip_family(kFamilyIPv4, addr, 4, plen, false, dap) == IpFail::kNone;
}
extern "C" int ddl_attr_ipv4prefix(void *addr, uint32_t *plen, dap_t *dap, void *obj) {
  return ip_report(ip_family(kFamilyIPv4, addr, 4, plen, false, dap), "IPv4", dap, obj);
}
// A prefix length of 0 fails here, and no length is returned.
extern "C" int varnel_attribute_ipv4addr(void *addr, dap_t *dap) {
  return ip_family(kFamilyIPv4, addr, 4, nullptr, true, dap) == IpFail::kNone;
}
extern "C" int ddl_attr_ipv4addr(void *addr, dap_t *dap, void *obj) {
  IpFail f = ip_family(kFamilyIPv4, addr, 4, nullptr, true, dap);
  // kNoPrefix is folded into kParse, so a length-0 value fails silently; only a wrong family is
  // reported.
  return ip_report(f == IpFail::kNoPrefix ? IpFail::kParse : f, "IPv4", dap, obj);
}
extern "C" int varnel_attribute_ipv6prefix(void *addr, uint32_t *plen, dap_t *dap) {
  return ip_family(kFamilyIPv6, addr, kAddrBytes, plen, false, dap) == IpFail::kNone;
}
extern "C" int ddl_attr_ipv6prefix(void *addr, uint32_t *plen, dap_t *dap, void *obj) {
  return ip_report(ip_family(kFamilyIPv6, addr, kAddrBytes, plen, false, dap), "IPv6", dap, obj);
}
extern "C" int varnel_attribute_ipv6addr(void *addr, dap_t *dap) {
  return ip_family(kFamilyIPv6, addr, kAddrBytes, nullptr, true, dap) == IpFail::kNone;
}
extern "C" int ddl_attr_ipv6addr(void *addr, dap_t *dap, void *obj) {
  IpFail f = ip_family(kFamilyIPv6, addr, kAddrBytes, nullptr, true, dap);
  return ip_report(f == IpFail::kNoPrefix ? IpFail::kParse : f, "IPv6", dap, obj);
}

// Unlike the other by-name forms, family and addr are written even on failure: a value with prefix
// length 0 still yields its parsed family and bytes, with result 0.
extern "C" int ddl_attrname_ipaddr(void *obj, const char *name, uint32_t *family, void *addr,
                                   int length, uint32_t flags) {
  uint32_t fam = 0, plen = 0;
  uint8_t local[kAddrBytes] = {};
  int result;
  {
    LocalCursor cur;
    if (cur.find(obj, name)) {
      result = 0;
      if (!db_attribute_ipprefix(&fam, local, sizeof local, &plen, &cur.get()->dap_attr))
        varnel_attribute_error(obj, cur.get(), kIpPrefixMessage);
      else if (plen == 0)
        varnel_attribute_error(obj, cur.get(), kNoPrefixMessage);
      else
        result = 1;
    } else {
      result = not_found(obj, name, flags);
    }
  }
  // Zeros when no parse took place. For addr, length 4 with an IPv6 value copies its first 4
  // bytes; family tells the caller which kind it got.
  if (family)
    *family = fam;
  // The caller's length is at most 16: never more is copied.
  if (addr && length > 0)
    memcpy(addr, local, size_t(length < kAddrBytes ? length : kAddrBytes));
  return result;
}

// ---- Hierarchy walk --------------------------------------------------------------

extern "C" int varnel_walk_config_hierarchy(void *start, const char *const *path, ddl_walk_cb cb,
                                            void *arg, char *buf, int size) {
  // Returns 1 when nothing is open, when there is no root, or when the walk returns -2; every
  // other walk result becomes 0.
  trace(DAX_TRACE_CALLS, "%s: dop %p", __func__, start);
  // Counts as open with either das_dbmp set or a context reported by ddax_has_context.
  if (!das.das_dbmp && !ddax_has_context()) {
    if (buf && size > 0)
      snprintf(buf, size_t(size), "Database is not open");
    return 1;
  }
  void *obj;
  // A caller's start gets its own reference for the walk; with a NULL start, the root from
  // varnel_get_root is walked instead.
  if (start) {
    obj = ddl_make_ref(start);
  } else {
    obj = varnel_get_root();
    if (!obj) {
      if (buf && size > 0)
        snprintf(buf, size_t(size), "Object parameter is not an object (%p)", nullptr);
      return 1;
    }
  }
  int r;
  {
    Access bracket;
    // The bracket closes before the references are cleared.
    r = ddl_walk_config_hierarchy(das.das_dbmp, obj, path, 0, cb, arg, buf, size);
  }
  ddl_clear_ref(obj);
  // Only the root fetched here goes back to the pool; a caller's start is only passed to
  // ddl_clear_ref.
  if (!start)
    ppool_release_object(obj);
  // Only -2 maps to 1; any other result, other negatives included, is returned as 0.
  return r == -2 ? 1 : 0;
}
