// Interface ranges and their members: expanding a range's "member" patterns
// and "member-range" statements into interface names, testing whether an
// interface belongs to a range, where a range name may stand for an
// interface, and the path records kept in the database (header byte 1232)
// from which a range name is recovered.
//
// Every position of a pattern is bounded by what a wildcard there covers (the
// router's FPC slots, the type's PICs per FPC and ports per PIC), brackets
// included, so one configured statement can never make a reader insert more
// names than the chassis has ports. A type the interface table does not know
// gives no bound: positions that need one yield no names.
#include <ctype.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <tuple>
#include <vector>

#include "addr.h"
#include "compat.h"
#include "groups_internal.h"
#include "ifrange.h"
#include "interface_info.h"
#include "logging.h"
#include "mchassis.h"
#include "schema_client.h"

using namespace tavix::varnel;
using namespace tavix::varnel::groups;

namespace {

constexpr uint32_t kParseName = PIF_IFRANGE;               // 0x80000: a concrete name
constexpr uint32_t kParsePattern = PIF_IFRANGE | PIF_WILD; // 0x80080: a member pattern
constexpr uint32_t kParseSecond = 8;
// Used as the limit of a bracket list on a type the interface table does not know. read_number
// saturates at this same value, so a listed number past 32 bits still fails the `n < il_limit`
// test and yields no name.
constexpr uint32_t kNoLimit = UINT32_MAX;
constexpr int kErrorSize = 1024;
// Bounds the ancestor chain that ddl_ifrange_get_name collects; a deeper object gets no name
// rather than overrunning the chain array.
constexpr int kMaxLevels = 64;
constexpr int kPathText = 1024;

// Platform identity is the loading program's, bound by name with the types
// of its own header.
const interface_info_t *interface_row(const char *name, size_t len) {
  using fn = decltype(&interface_info_byname);
  // Resolved once, on the first call. When the loading program does not export the symbol, f stays
  // null and every lookup returns nullptr, so each type then counts as unknown; a zero length also
  // gives nullptr.
  static fn f = reinterpret_cast<fn>(dlsym(RTLD_DEFAULT, "interface_info_byname"));
  return f && len ? f(name, len) : nullptr;
}
uint32_t router_fpc_slots() {
  using fn = decltype(&mchassis_get_router_max_fpc_slots);
  static fn f = reinterpret_cast<fn>(dlsym(RTLD_DEFAULT, "mchassis_get_router_max_fpc_slots"));
  // A missing symbol or a non-positive count gives 0, which expansion treats as no known FPC
  // bound: an FPC wildcard then yields no names.
  int n = f ? f() : 0;
  return n > 0 ? uint32_t(n) : 0;
}

const char *skip_blank(const char *p) {
  while (*p && isspace(static_cast<unsigned char>(*p)))
    p++;
  return p;
}

// Reads a decimal number; false when no digit is there. Values past 32 bits
// saturate (they lie beyond every limit).
bool read_number(const char **p, uint32_t *out) {
  const char *s = *p;
  if (!isdigit(static_cast<unsigned char>(*s)))
    return false;
  uint64_t v = 0;
  while (isdigit(static_cast<unsigned char>(*s))) {
    // Keeps accumulating past the cap so the pointer still moves over every digit. For example
    // "99999999999" reads as 4294967295 and parsing resumes after the last digit.
    v = v * 10 + uint64_t(*s - '0');
    if (v > UINT32_MAX)
      v = UINT32_MAX;
    s++;
  }
  *out = uint32_t(v);
  *p = s;
  return true;
}

// The three number positions of an interface name or pattern, after any
// chassis prefix; false when it does not parse.
struct Parsed {
  // Filled by parse_4_level_chassis with the chassis prefix; stays empty when the text has none.
  char prefix[136] = "";
  const char *rest = nullptr; // the name after the prefix
  parse_interface_result_t r{};
};
bool split_prefix(const char *text, Parsed *p) {
  if (!text)
    return false;
  p->rest = text;
  // The parser advances rest past the prefix through the pointer it is given, so after success
  // rest points at the type and numbers.
  return parse_4_level_chassis(&p->rest, p->prefix, sizeof p->prefix, nullptr, 0, nullptr) == 0;
}
bool parse(const char *text, uint32_t flags, Parsed *p, char *err = nullptr, int errsize = 0) {
  return split_prefix(text, p) &&
         parse_interface(p->rest, flags, kParseSecond, &p->r, err, errsize) == 0;
}

// The bracket contents at position pos (0 FPC, 1 PIC, 2 port) of a pattern
// (the text after the chassis prefix), into out; false when that position
// holds no bracket.
bool bracket_text(const char *rest, int pos, char *out, size_t size) {
  // Positions are found by text: the first dash starts the FPC, and each later slash starts the
  // next position. For rest "ge-1/[0-2]/3" and pos 1, the walk reaches "[0-2]/3" and copies "0-2".
  const char *p = strchr(rest, '-');
  if (!p)
    return false;
  p++;
  for (int i = 0; i < pos; i++) {
    p = strchr(p, '/');
    if (!p)
      return false;
    p++;
  }
  if (*p != '[')
    return false;
  const char *e = strchr(p + 1, ']');
  // The contents need one byte more than their length for the terminator; contents that do not
  // fit, or a bracket that is never closed, count as no bracket.
  if (!e || size_t(e - p - 1) >= size)
    return false;
  memcpy(out, p + 1, size_t(e - p - 1));
  out[e - p - 1] = '\0';
  return true;
}

int64_t position(const parse_interface_result_t &r, int pos) {
  // Non-negative values are concrete numbers; negative ones are the markers PIF_WILDCARD or
  // PIF_BRACKET that the callers compare against.
  return pos == 0 ? r.pi_fpc : pos == 1 ? r.pi_pic : r.pi_port;
}

uint64_t flags_now(const void *o) {
  return o ? flags_of(o) : 0;
}

} // namespace

// ---- Shared steps ------------------------------------------------------------------

extern "C" uint64_t ifrange_flags(const void *o) {
  return flags_now(o);
}

extern "C" ddl_node_t *ifrange_child_node(ddl_node_t *node, const char *name) {
  return child_named(node, name);
}

extern "C" void *ifrange_child(void *o, const char *name, int flags) {
  // A null object, or a schema node without a child of that name, gives nullptr without touching
  // the database.
  ddl_node_t *n = o ? child_named(node_of(o), name) : nullptr;
  return n ? dom_get_child(o, n, flags) : nullptr;
}

extern "C" void ifrange_element_name(void *e, char *buf, int limit) {
  buf[0] = '\0';
  // Reads the element's identifier key. buf stays empty on every failure path, so callers always
  // get a terminated string.
  ddl_node_t *in = e ? dnp_child_flags(key_node(e), DNF_IDENTIFIER) : nullptr;
  void *k = in ? dom_get_child(e, in, 0) : nullptr;
  if (!k)
    return;
  // The type info is chosen by whether the key lives in groups and whether it is held as text, so
  // the length and string conversion match how the value is stored.
  uint32_t rf =
      (has(k, DOF_INGROUPS) ? DTF_GROUPS : 0) | (has(k, DOF_TEXT_VALUE) ? DTF_VARIABLE : 0);
  const ddl_type_info_t *t = dg_type_info(in, rf);
  int vl = 0, length = 0;
  const void *value = dom_row(k)->dm_value ? dom_row(k)->dm_value(k, in, &vl) : nullptr;
  // A name whose converted length is zero or does not fit below limit leaves buf empty rather than
  // truncated, so a partial name never reaches the matchers.
  if (t && t->ti_to_length && t->ti_to_length(in, value, &length, 72) == 0 && length > 0 &&
      length < limit) {
    if (dg_value_to_string(k, in, buf, length) != 0)
      buf[0] = '\0';
  }
  // The key fetched above is released on the path that reaches here.
  ddl_free_if_groups(k);
}

extern "C" void ifrange_attribute_text(void *v, char *buf, int size) {
  if (!buf || size <= 0)
    return;
  // Zeroing first terminates a raw copy that has no terminator of its own.
  memset(buf, 0, size_t(size));
  if (!v)
    return;
  ddl_node_t *n = node_of(v);
  // Values stored as plain bytes are copied as they are; all others are rendered to text first and
  // then passed through the type's string conversion into buf.
  if (!ddl_need_string_convert(v)) {
    int vl = 0;
    const void *value = dom_row(v)->dm_value ? dom_row(v)->dm_value(v, n, &vl) : nullptr;
    if (value && vl > 0)
      memcpy(buf, value, size_t(vl < size ? vl : size));
  } else {
    char text[kPathText];
    if (dg_value_to_string(v, n, text, sizeof text) == 0) {
      uint32_t flags = 0;
      ddl_type_from_string_flags(n, buf, size, &flags, text, nullptr, 0);
    }
  }
  // Forces termination even when the raw value filled buf. With size 8 and a 10-byte value, 8
  // bytes are copied and 7 characters are kept.
  buf[size - 1] = '\0';
}

// ---- The list record ------------------------------------------------------------------

extern "C" void interface_ranges_list_free(interface_ranges_list_t *list) {
  // Frees the whole chain through irl_next, destroying both name trees of each record before the
  // record itself.
  while (list) {
    interface_ranges_list_t *next = list->irl_next;
    for (name_tree_t *t : {&list->irl_members, &list->irl_deleted})
      name_tree_destroy(t);
    free(list);
    list = next;
  }
}

extern "C" int ifrange_add_member_name(interface_ranges_list_t *list, const char *prefix, int fpc,
                                       int pic, int port, uintptr_t data, int current) {
  char name[IFRANGE_NAME_SIZE];
  // For prefix "ge" and 1, 2, 3 this writes "ge-1/2/3"; a chassis prefix from the pattern is
  // already part of prefix.
  int n = snprintf(name, sizeof name, "%s-%d/%d/%d", prefix, fpc, pic, port);
  // A name that does not fit would stand for another interface: refused.
  if (n < 0 || size_t(n) >= sizeof name) {
    tavs_error("interface name addition to tree failed");
    return 0;
  }
  // With current set, the name goes into irl_members; a name already there keeps its data unless
  // data is 0, so any unchanged statement clears it. With current clear, a name still present in
  // members only has its data cleared, and any other name is recorded once in irl_deleted with
  // data 1. Only an allocation failure returns 0.
  name_tree_node_t *m = name_tree_lookup(&list->irl_members, name);
  if (current) {
    if (m) {
      if (data == 0)
        m->nn_data = 0;
      return 1;
    }
    if (!name_tree_add(&list->irl_members, name, data)) {
      tavs_error("interface name addition to tree failed");
      return 0;
    }
    return 1;
  }
  if (m) {
    m->nn_data = 0;
    return 1;
  }
  if (name_tree_lookup(&list->irl_deleted, name))
    return 1;
  if (!name_tree_add(&list->irl_deleted, name, 1)) {
    tavs_error("interface name addition to tree failed");
    return 0;
  }
  return 1;
}

// ---- Level iterator -------------------------------------------------------------------

extern "C" int ifrange_level_init(ifrange_level_t *l, const char *text, uint32_t value, int kind) {
  // Zeroing leaves il_text terminated after the truncated copy and clears il_started, il_list and
  // il_error.
  memset(l, 0, sizeof *l);
  l->il_limit = kNoLimit;
  if (text) {
    size_t n = strnlen(text, sizeof l->il_text - 1);
    memcpy(l->il_text, text, n);
  }
  // Any non-negative kind makes a concrete level that yields value once.
  if (kind >= 0) {
    l->il_kind = 0;
    l->il_value = value;
    return 1;
  }
  // For a wildcard, value is the count of covered numbers, kept in il_last; 0 covers nothing.
  if (kind == PIF_WILDCARD) {
    l->il_kind = PIF_WILDCARD;
    l->il_first = 0;
    l->il_last = value;
    return 1;
  }
  // Bracket text takes two forms. "2-5" sets il_first 2 and il_last 5. "1,4,7" sets il_first 1 and
  // points il_list at "4,7" inside the level's own il_text, so the level must stay where it is
  // while it is iterated. A lone "3" is refused as "Invalid separator".
  l->il_kind = PIF_BRACKET;
  const char *p = skip_blank(l->il_text);
  if (!read_number(&p, &l->il_first)) {
    snprintf(l->il_error, sizeof l->il_error, "Invalid range");
    return 0;
  }
  p = skip_blank(p);
  if (*p == ',') {
    l->il_list = const_cast<char *>(p + 1);
    return 1;
  }
  if (*p == '-') {
    p = skip_blank(p + 1);
    if (read_number(&p, &l->il_last))
      return 1;
    snprintf(l->il_error, sizeof l->il_error, "Invalid range");
    return 0;
  }
  snprintf(l->il_error, sizeof l->il_error, "Invalid separator");
  return 0;
}

// v is both the output and the cursor: the caller passes the same variable, untouched, on every
// call, because each step after the first is computed from the previous value. Errors set il_error
// and return 0 just as the end of the level does.
extern "C" int ifrange_level_next(ifrange_level_t *l, uint32_t *v) {
  bool first = !l->il_started;
  l->il_started = 1;
  switch (l->il_kind) {
  case 0:
    if (!first)
      return 0;
    *v = l->il_value;
    return 1;
  // With il_last 3 this yields 0, 1, 2 and then stops.
  case PIF_WILDCARD:
    // A wildcard covers 0 to il_last - 1: with no limit, nothing.
    if (first) {
      if (l->il_last == 0)
        return 0;
      *v = 0;
      return 1;
    }
    if (*v + 1 >= l->il_last)
      return 0;
    ++*v;
    return 1;
  default:
    break;
  }
  if (!l->il_list) {
    // A range, both ends included, below the position's limit.
    uint32_t next = first ? l->il_first : *v + 1;
    if ((!first && *v >= l->il_last) || next > l->il_last || next >= l->il_limit)
      return 0;
    *v = next;
    return 1;
  }
  // A first entry at or past the limit is not returned; the loop then goes on to the rest of the
  // list.
  if (first && l->il_first < l->il_limit) {
    *v = l->il_first;
    return 1;
  }
  // Later entries are parsed lazily, one per call, and entries at or past the limit are skipped.
  // "1,4,7" with limit 5 yields 1 and 4.
  for (;;) {
    const char *p = skip_blank(l->il_list);
    if (!*p)
      return 0;
    uint32_t n;
    if (!read_number(&p, &n)) {
      snprintf(l->il_error, sizeof l->il_error, "Invalid separator");
      return 0;
    }
    p = skip_blank(p);
    if (*p && *p != ',') {
      snprintf(l->il_error, sizeof l->il_error, "Invalid range");
      return 0;
    }
    l->il_list = const_cast<char *>(*p ? p + 1 : p);
    if (n < l->il_limit) {
      *v = n;
      return 1;
    }
  }
}

// ---- Expansion ------------------------------------------------------------------------

namespace {

// Sets up the level of one position of a pattern: its number, wildcard (with
// the position's limit) or bracket (bounded by the same limit).
bool init_level(ifrange_level_t *l, const Parsed &p, int pos, bool known, uint32_t limit) {
  // A wildcard on an unknown type gets limit 0 and so yields nothing; a concrete number needs no
  // limit.
  int64_t v = position(p.r, pos);
  if (v >= 0)
    return ifrange_level_init(l, p.rest, uint32_t(v), 0);
  if (v == PIF_WILDCARD)
    return ifrange_level_init(l, p.rest, known ? limit : 0, PIF_WILDCARD);
  char text[IFRANGE_LEVEL_TEXT];
  if (v != PIF_BRACKET || !bracket_text(p.rest, pos, text, sizeof text)) {
    // Leaves the level marked as a bracket with an error message, so the caller can report
    // il_error.
    ifrange_level_init(l, p.rest, 0, PIF_BRACKET);
    snprintf(l->il_error, sizeof l->il_error, "Invalid range");
    return false;
  }
  if (!ifrange_level_init(l, text, 0, PIF_BRACKET))
    return false;
  // An unknown type bounds a list by its text alone; a range needs a limit.
  l->il_limit = known ? limit : (l->il_list ? kNoLimit : 0);
  return true;
}

} // namespace

extern "C" int db_generate_member_interfaces(const char *pattern, interface_ranges_list_t *list,
                                             uintptr_t data, int current) {
  if (!pattern || !list)
    return 0;
  Parsed p;
  if (!split_prefix(pattern, &p))
    return 0;
  // A pattern that does not parse (a damaged record: stored values were
  // checked when set) has no positions to expand.
  char err[kErrorSize] = "";
  // Parsing as a pattern lets positions come back as wildcards or brackets instead of failing.
  if (parse_interface(p.rest, kParsePattern, kParseSecond, &p.r, err, sizeof err) != 0) {
    tavs_error("Failed init %s", err);
    return 0;
  }
  const char *dash = strchr(p.rest, '-');
  if (!dash)
    return 0;
  char prefix[sizeof p.prefix + IFRANGE_NAME_SIZE];
  // The name prefix is the chassis prefix, a colon when there is one, and the type text before the
  // dash. Each added name is that prefix, a dash and the three numbers.
  snprintf(prefix, sizeof prefix, "%s%s%.*s", p.prefix, p.prefix[0] ? ":" : "", int(dash - p.rest),
           p.rest);
  // The type's row supplies the PIC and port bounds; without it those positions count as unknown.
  const interface_info_t *row = interface_row(p.rest, size_t(dash - p.rest));
  uint32_t fpcs = router_fpc_slots();
  ifrange_level_t fl, pl, ql;
  if (!init_level(&fl, p, 0, fpcs > 0, fpcs)) {
    tavs_error("Failed init %s", fl.il_error);
    return 0;
  }
  uint32_t f = 0, q = 0, r = 0;
  while (ifrange_level_next(&fl, &f)) {
    // The PIC and port levels are rebuilt for every outer value, because a level can be iterated
    // only once. "ge-1/[0-1]/[2,5]" then adds ge-1/0/2, ge-1/0/5, ge-1/1/2 and ge-1/1/5 when the
    // type's limits cover them.
    if (!init_level(&pl, p, 1, row != nullptr, row ? row->ii_max : 0)) {
      tavs_error("Failed init %s", pl.il_error);
      return 0;
    }
    while (ifrange_level_next(&pl, &q)) {
      if (!init_level(&ql, p, 2, row != nullptr, row ? row->ii_ports : 0)) {
        tavs_error("Failed init %s", ql.il_error);
        return 0;
      }
      while (ifrange_level_next(&ql, &r))
        if (!ifrange_add_member_name(list, prefix, int(f), int(q), int(r), data, current))
          return 0;
    }
  }
  return 1;
}

extern "C" int db_generate_member_range_interfaces(const char *start, const char *end,
                                                   interface_ranges_list_t *list, uintptr_t data,
                                                   int current) {
  if (!list)
    return 0;
  Parsed s, e;
  char err[kErrorSize];
  auto complete = [](const Parsed &x) {
    return x.r.pi_fpc >= 0 && x.r.pi_pic >= 0 && x.r.pi_port >= 0;
  };
  // Both ends must parse as plain names with all three positions concrete.
  if (!start || !parse(start, 0, &s, err, sizeof err) || !complete(s)) {
    tavs_error("invalid start interface in member-range %s", start ? start : "");
    return 0;
  }
  if (!end || !parse(end, 0, &e, err, sizeof err) || !complete(e)) {
    tavs_error("invalid end interface in member-range %s", end ? end : "");
    return 0;
  }
  const char *dash = strchr(start, '-');
  if (!dash)
    return 0;
  // Added names take the start's text up to its first dash as their type, so the end's type is
  // never used for them.
  std::string type(start, size_t(dash - start));
  const interface_info_t *row = interface_row(s.rest, size_t(strchr(s.rest, '-') - s.rest));
  uint32_t sf = uint32_t(s.r.pi_fpc), sp = uint32_t(s.r.pi_pic), sq = uint32_t(s.r.pi_port);
  uint32_t ef = uint32_t(e.r.pi_fpc), ep = uint32_t(e.r.pi_pic), eq = uint32_t(e.r.pi_port);
  // A start FPC after the end FPC adds nothing and still reports success.
  if (sf > ef)
    return 1;
  // Without the type's limits only a range inside one (FPC, PIC) pair can
  // be walked.
  if (!row && (sf != ef || sp != ep))
    return 1;
  uint32_t pics = row ? row->ii_max : 0, ports = row ? row->ii_ports : 0;
  // Names are walked in (FPC, PIC, port) order across pair boundaries. With 2 PICs and 4 ports,
  // ge-0/1/2 to ge-1/0/1 adds ge-0/1/2, ge-0/1/3, ge-1/0/0 and ge-1/0/1.
  for (uint32_t f = sf; f <= ef; f++) {
    uint32_t p0 = f == sf ? sp : 0;
    uint32_t p1 = f == ef ? ep : (pics ? pics - 1 : 0);
    // An FPC before the last one cannot be walked without a PIC count, so it is passed over.
    if (f != ef && pics == 0)
      continue;
    for (uint32_t p = p0; p <= p1; p++) {
      bool first_pair = f == sf && p == sp, last_pair = f == ef && p == ep;
      uint32_t q0 = first_pair ? sq : 0;
      // A pair before the last one cannot be walked without a port count; passing it over also
      // keeps `ports - 1` from wrapping.
      if (!last_pair && ports == 0)
        continue;
      uint32_t q1 = last_pair ? eq : ports - 1;
      for (uint32_t q = q0; q <= q1; q++)
        if (!ifrange_add_member_name(list, type.c_str(), int(f), int(p), int(q), data, current))
          return 0;
    }
  }
  return 1;
}

extern "C" int db_expand_member_interfaces(void *db, void *range, interface_ranges_list_t *list,
                                           int report_empty) {
  if (!range || !list)
    return 0;
  ddl_node_t *rn = node_of(range);
  ddl_node_t *mn = child_named(rn, "member"), *mrn = child_named(rn, "member-range");
  void *m = mn ? dom_get_child(range, mn, 1) : nullptr;
  void *mr = mrn ? dom_get_child(range, mrn, 1) : nullptr;
  // The range's name is stored first, so the error messages below can name it.
  ifrange_attribute_text(range, list->irl_name, sizeof list->irl_name);
  if (!m && !mr) {
    if (report_empty)
      tavs_error("interface-range '%s' has no member/member-range statements", list->irl_name);
    return 0;
  }
  if (m) {
    for (void *e = first_element(db, m, nullptr, 0, nullptr, 1); e;
         e = next_element(db, m, e, nullptr, 0, nullptr, 1)) {
      char text[kErrorSize];
      ifrange_attribute_text(e, text, sizeof text);
      // data records whether the member element changed, so names from unchanged statements end
      // with data 0.
      if (!db_generate_member_interfaces(text, list, has(e, DOF_CHANGED) ? 1 : 0, 1))
        return 0;
    }
  }
  if (mr) {
    for (void *e = first_element(db, mr, nullptr, 0, nullptr, 1); e;
         e = next_element(db, mr, e, nullptr, 0, nullptr, 1)) {
      char start[kStartSize];
      ifrange_element_name(e, start, kStartSize);
      // Each member-range element holds its start as its identifier and its end in a "to" child;
      // an element without one stops the whole expansion.
      void *to = ifrange_child(e, "to", 1);
      if (!to) {
        tavs_error("interface-range '%s' has missing end-range for member-range %s", list->irl_name,
                   start);
        return 0;
      }
      char end[kEndSize];
      ifrange_attribute_text(to, end, sizeof end);
      if (!db_generate_member_range_interfaces(start, end, list, has(e, DOF_CHANGED) ? 1 : 0, 1))
        return 0;
    }
  }
  return 1;
}

extern "C" interface_ranges_list_t *ifrange_populate_members_info(void *db,
                                                                  interface_ranges_list_t *list,
                                                                  void *range, ifrange_ddop_t *d) {
  interface_ranges_list_t *own = nullptr;
  // A list allocated here is owned here and freed by fail(); a list passed in by the caller is
  // never freed on failure.
  if (!list) {
    own = static_cast<interface_ranges_list_t *>(calloc(1, sizeof *list));
    if (!own)
      return nullptr;
    name_tree_init(&own->irl_members);
    name_tree_init(&own->irl_deleted);
    list = own;
  }
  auto fail = [&]() -> interface_ranges_list_t * {
    interface_ranges_list_free(own);
    return nullptr;
  };
  // The current configuration is expanded first, so the deleted statements below can then clear
  // data on names still present or record names that are gone.
  if (range && !db_expand_member_interfaces(db, range, list, 0))
    return fail();
  if (!d)
    return list;
  // Deleted "member" and "member-range" statements are read from d's children, and each is
  // expanded with current 0.
  auto *members = static_cast<ifrange_ddop_t *>(dbm_patricia_get(&d->ide_children, 7, "member"));
  auto *ranges =
      static_cast<ifrange_ddop_t *>(dbm_patricia_get(&d->ide_children, 13, "member-range"));
  for (auto *c = members ? static_cast<ifrange_ddop_t *>(
                               dbm_patricia_find_next(&members->ide_children, nullptr))
                         : nullptr;
       c; c = static_cast<ifrange_ddop_t *>(dbm_patricia_find_next(&members->ide_children, c))) {
    std::string text(c->ide_text, strnlen(c->ide_text, c->ide_text_len));
    if (!db_generate_member_interfaces(text.c_str(), list, 0, 0))
      return fail();
  }
  for (auto *c = ranges ? static_cast<ifrange_ddop_t *>(
                              dbm_patricia_find_next(&ranges->ide_children, nullptr))
                        : nullptr;
       c; c = static_cast<ifrange_ddop_t *>(dbm_patricia_find_next(&ranges->ide_children, c))) {
    auto *to = static_cast<ifrange_ddop_t *>(dbm_patricia_get(&c->ide_children, 3, "to"));
    const char *value =
        to ? static_cast<const char *>(dbm_based_get(&to->ide_key, DB_OFFSET_NULL)) : nullptr;
    // A "to" record without the deleted value counts as a missing one.
    if (!to || !value || to->ide_key_len == 0) {
      tavs_error("couldn't find end-range in deleted tree for memeber-range");
      return fail();
    }
    std::string start(c->ide_text, strnlen(c->ide_text, c->ide_text_len));
    std::string end(value, strnlen(value, to->ide_key_len));
    db_generate_member_range_interfaces(start.c_str(), end.c_str(), list, 0, 0);
  }
  return list;
}

// ---- Matching -------------------------------------------------------------------------

extern "C" int ifrange_bracket_match(const char *text, uint32_t n) {
  if (!text)
    return 0;
  const char *p = skip_blank(text);
  uint32_t v;
  if (!read_number(&p, &v))
    return 0;
  // Only the first number is compared before the separator is checked. "2-5" matches 4. "1,4,7"
  // matches 4 through the loop. A lone "3" matches only 3.
  if (v == n)
    return 1;
  p = skip_blank(p);
  if (*p == '-') {
    const char *q = skip_blank(p + 1);
    uint32_t hi;
    return read_number(&q, &hi) && v <= n && n <= hi;
  }
  if (!*p)
    return 0;
  // Whatever single character follows the first number is passed over as the separator.
  p++; // the separator
  for (;;) {
    p = skip_blank(p);
    if (*p == ',')
      p = skip_blank(p + 1);
    if (!read_number(&p, &v))
      return 0;
    if (v == n)
      return 1;
  }
}

extern "C" int ifrange_member_matches(const char *name, const char *pattern) {
  Parsed nm, pt;
  if (!parse(name, kParseName, &nm) || !parse(pattern, kParsePattern, &pt))
    return 0;
  // Concrete positions must be equal and bracket positions must contain the name's number; a
  // wildcard position accepts any number.
  for (int pos = 0; pos < 3; pos++) {
    int64_t want = position(pt.r, pos), got = position(nm.r, pos);
    if (want >= 0) {
      if (want != got)
        return 0;
    } else if (want == PIF_BRACKET) {
      char text[IFRANGE_LEVEL_TEXT];
      if (got < 0 || !bracket_text(pt.rest, pos, text, sizeof text) ||
          !ifrange_bracket_match(text, uint32_t(got)))
        return 0;
    }
  }
  return 1;
}

extern "C" int ifrange_in_member_range(const char *name, const char *start, const char *end) {
  Parsed n, s, e;
  if (!parse(name, kParseName, &n) || !parse(start, kParseName, &s) || !parse(end, kParseName, &e))
    return 0;
  auto triple = [](const Parsed &x) {
    return std::make_tuple(x.r.pi_fpc, x.r.pi_pic, x.r.pi_port);
  };
  // Only the three numbers are compared, in FPC, PIC, port order: ge-0/1/3 lies between ge-0/1/2
  // and ge-1/0/0, and the types are not compared.
  return triple(s) <= triple(n) && triple(n) <= triple(e);
}

// ---- Membership and where ranges may stand ----------------------------------------------

extern "C" int is_interface_ifrange_member(void *db, void *a, void *b) {
  void *root = db ? db_root_get(db) : nullptr;
  void *ifs = root ? ifrange_child(root, "interfaces", 1) : nullptr;
  void *ranges = ifs ? ifrange_child(ifs, "interface-range", 1) : nullptr;
  if (!ranges)
    return 0;
  // Both objects naming ranges counts as a match and neither naming one counts as no match; only a
  // range against an interface is looked up.
  bool ra = a && has(a, DOF_IFRANGE), rb = b && has(b, DOF_IFRANGE);
  if (ra && rb)
    return 1;
  if (!ra && !rb)
    return 0;
  void *named = ra ? a : b, *other = ra ? b : a;
  int vl = 0;
  const char *rv = dom_row(named)->dm_value
                       ? static_cast<const char *>(dom_row(named)->dm_value(named, nullptr, &vl))
                       : nullptr;
  std::string range_name = rv && vl > 0 ? std::string(rv, strnlen(rv, size_t(vl))) : "";
  char ifname[kNameLimit] = "";
  if (other)
    ifrange_element_name(other, ifname, kNameLimit);
  // Finds the configured range whose value equals the range name; when no range has that name the
  // answer is 0.
  void *r = first_element(db, ranges, nullptr, 0, nullptr, 1);
  for (; r; r = next_element(db, ranges, r, nullptr, 0, nullptr, 1)) {
    int l = 0;
    const char *v = dom_row(r)->dm_value
                        ? static_cast<const char *>(dom_row(r)->dm_value(r, nullptr, &l))
                        : nullptr;
    if (v && l > 0 && std::string(v, strnlen(v, size_t(l))) == range_name)
      break;
  }
  if (!r)
    return 0;
  // "member" patterns are tried before member-ranges, and any pattern that matches answers 1.
  if (void *m = ifrange_child(r, "member", 1)) {
    for (void *e = first_element(db, m, nullptr, 0, nullptr, 1); e;
         e = next_element(db, m, e, nullptr, 0, nullptr, 1)) {
      char text[kErrorSize];
      ifrange_attribute_text(e, text, sizeof text);
      if (ifrange_member_matches(ifname, text))
        return 1;
    }
  }
  void *mr = ifrange_child(r, "member-range", 1);
  if (!mr)
    return 0;
  int found = 0;
  for (void *e = db_traverse_container(db, mr, nullptr, nullptr, 1); e;
       e = db_traverse_container(db, mr, e, nullptr, 1)) {
    char start[kStartSize], end[kEndSize];
    ifrange_element_name(e, start, kStartSize);
    void *to = ifrange_child(e, "to", 1);
    if (!to)
      continue;
    ifrange_attribute_text(to, end, sizeof end);
    if (ifrange_in_member_range(ifname, start, end)) {
      found = 1;
      // The traversal is cleaned up when it is left early; a walk that runs to its end needs no
      // cleanup here.
      db_traverse_container_cleanup(db, mr, e, nullptr);
      break;
    }
  }
  return found;
}

extern "C" int is_ifrange_allowed_interface_container(void *o) {
  if (!o)
    return 0;
  int m = model_of(o);
  // Only models 1 to MODEL_MAX are valid; others go to dom_invalid_model.
  if (m < 1 || m > MODEL_MAX)
    dom_invalid_model(m);
  if (!model_is_container(m))
    return 0;
  ddl_node_t *in = dnp_child_flags(key_node(o), DNF_IDENTIFIER);
  if (!in)
    return 0;
  ddl_node_t *en = eff(in);
  // Returns 1 only for a container whose identifier type carries TF_INTERFACE and whose identifier
  // node allows interface ranges.
  if (!en || en->dn_type >= TYPE_COUNT || !(type_info[en->dn_type].ti_flags & TF_INTERFACE))
    return 0;
  return node_has(in, DNF_ALLOW_IFRANGE) ? 1 : 0;
}

extern "C" int dnp_container_supports_ifranges(ddl_node_t *node) {
  ddl_node_t *n = eff(node);
  if (!n)
    return 0;
  ddl_node_t *kids = ddl_node_children(n);
  for (unsigned i = 0; kids && i < n->dn_nchildren && i < 16 && kids[i].dn_name; i++)
    if (node_has(&kids[i], DNF_ALLOW_IFRANGE))
      return 1;
  return 0;
}

extern "C" int db_ifrange_has_common_config(void *range, int all) {
  ddl_node_t *n = range ? node_of(range) : nullptr;
  auto *kids =
      n && n->dn_nchildren ? static_cast<ddl_node_t *>(ddl_sptr(&n->dn_children)) : nullptr;
  if (!kids)
    return 0;
  int count = 0;
  // Counts children holding configuration, other than member, member-range and identifier-matching
  // nodes. With all clear the first such child returns 1, so the result is then 0 or 1.
  for (ddl_node_t *c = kids; c->dn_name; c++) {
    const char *name = ddl_node_name(c);
    if (node_has(c, DNF_IDENTMATCH) || strcmp(name, "member") == 0 ||
        strcmp(name, "member-range") == 0 || !dom_get_child(range, c, 1))
      continue;
    count++;
    if (!all)
      return 1;
  }
  return count;
}

extern "C" int is_default_ifl_unit_needed(ddl_node_t *node) {
  ddl_node_t *in = node ? dnp_child_flags(eff(node), DNF_IDENTIFIER) : nullptr;
  ddl_node_t *en = eff(in);
  if (!en)
    return 0;
  // Only identifier types that can hold an interface name ask for a default logical unit.
  switch (en->dn_type) {
  case TYPE_IPADDR_OR_INTERFACE:
  case TYPE_INTERFACE_NAME:
  case TYPE_IPV4ADDR_OR_INTERFACE:
  case TYPE_IPV6ADDR_OR_INTERFACE:
    return 1;
  default:
    return 0;
  }
}

// ---- Path records -------------------------------------------------------------------

extern "C" void db_intf_range_path_init_tree(void *db) {
  if (db_header_t *h = db ? db_header(db) : nullptr)
    dbm_patricia_root_init(&h->dh_ifrange_paths, 0, sizeof(uint32_t), 0);
}

extern "C" const char *db_intf_range_path(void *db, void *o) {
  db_header_t *h = db ? db_header(db) : nullptr;
  if (!h || !o)
    return nullptr;
  // A view object is resolved to its real object, so the lookup uses the oid under which the
  // record was added.
  if (model_is_view(model_of(o)) && dom_row(o)->dm_getreal)
    if (void *r = dom_row(o)->dm_getreal(o))
      o = r;
  dbm_patroot_t *root = &h->dh_ifrange_paths;
  if (root->pr_top != DB_OFFSET_NULL) {
    auto *top = static_cast<dbm_patnode_t *>(dbm_based_get(&root->pr_top, DB_OFFSET_NULL));
    if (!top || top->pn_left == DB_OFFSET_NULL || top->pn_right == DB_OFFSET_NULL)
      return nullptr;
  }
  uint32_t key = hdr(o)->do_oid;
  auto *rec = static_cast<ifrange_path_record_t *>(dbm_patricia_get(root, sizeof key, &key));
  return rec ? rec->irp_text : nullptr;
}

extern "C" int db_intf_range_path_add(void *db, void *o, const char *text) {
  // A null text adds nothing and reports success; adding a second record for the same oid fails
  // the insist check.
  if (!text)
    return 1;
  db_header_t *h = db ? db_header(db) : nullptr;
  if (!h || !o)
    return 0;
  uint32_t key = hdr(o)->do_oid;
  if (dbm_patricia_get(&h->dh_ifrange_paths, sizeof key, &key))
    insist_failed(__FILE__, __LINE__, "old_path == NULL");
  size_t n = strlen(text);
  auto *rec = static_cast<ifrange_path_record_t *>(dbm_malloc(db, n + 17));
  if (!rec) {
    tavs_error("could not allocate memory for graft-path");
    return 0;
  }
  dbm_patricia_node_init_length(&rec->irp_node, 0);
  rec->irp_oid = key;
  memcpy(rec->irp_text, text, n + 1);
  // A record the tree refuses is freed here, so nothing is left allocated in the database.
  if (!dbm_patricia_add(&h->dh_ifrange_paths, rec)) {
    dbm_free(db, rec);
    tavs_error("could not add interface-range path");
    return 0;
  }
  return 1;
}

extern "C" int ddl_ifrange_get_name(void *db, void *o, char *buf, int size) {
  const char *path = db_intf_range_path(db, o);
  if (!path || !buf || size <= 0)
    return 0;
  char text[kPathText];
  snprintf(text, sizeof text, "%s", path);
  std::vector<char *> tokens;
  char *save = nullptr;
  // When the path names the range itself, the token after "interface-range" is the name: "...
  // interface-range r1 unit 0" gives "r1".
  if (const char *at = strstr(path, "interface-range")) {
    snprintf(text, sizeof text, "%s", at);
    for (char *t = strtok_r(text, " ", &save); t; t = strtok_r(nullptr, " ", &save))
      tokens.push_back(t);
    if (tokens.size() < 2)
      return 0;
    strlcpy(buf, tokens[1], size_t(size));
    return 1;
  }
  for (char *t = strtok_r(text, " ", &save); t; t = strtok_r(nullptr, " ", &save))
    tokens.push_back(t);
  // The object's ancestors from the level below the root down to itself.
  void *chain[kMaxLevels + 1];
  int n = 0;
  // The walk stops before the root, whose parent is null, so chain holds the levels below the
  // root, deepest first.
  for (void *p = o; p && dom_get_parent(p); p = dom_get_parent(p)) {
    if (n == kMaxLevels)
      return 0; // deeper than the walk lists: no name
    chain[n++] = p;
  }
  size_t t = 0;
  // Levels are matched against the path tokens from the top down: a non-container level must equal
  // its token by name, and a container uses up its keyword token unless the node has none.
  for (int i = n - 1; i >= 0; i--) {
    void *lv = chain[i];
    ddl_node_t *ln = node_of(lv);
    if (!model_is_container(model_of(lv))) {
      if (t >= tokens.size() || strcmp(ddl_node_name(ln), tokens[t]) != 0)
        return 0;
      t++;
      continue;
    }
    if (!node_has(ln, DNF_NOKEYWORD))
      t++;
    if (t >= tokens.size())
      return 0;
    // At a container that allows ranges, the identifier token is the range name the object was
    // grafted from.
    if (is_ifrange_allowed_interface_container(lv)) {
      strlcpy(buf, tokens[t], size_t(size));
      return 1;
    }
    t++;
    i--; // the element below the container is passed with its identifier
  }
  return 0;
}
