// Field-format language: the parser that turns a format string into item
// records, the retained-format cache keyed by the format's address, the emit
// family, vyo_emit_field, vyo_simplify_format and vyo_dump_fields.
// Records point into the format, so a retained format must stay valid (and
// unchanged) while its cache entry exists; the entry's plans also keep a
// copy of each planned value's name and the type of its conversion.
#include <array>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include <tavix/base/annotated_mutex.h>

#include "vyo_private.h"

namespace tavix::vyo {
namespace {

struct RoleWord {
  const char *name;
  uint32_t role;
};
constexpr RoleWord kRoleWords[] = {
    {"color", 'C'}, {"decoration", 'D'}, {"error", 'E'},        {"label", 'L'},
    {"note", 'N'},  {"padding", 'P'},    {"title", 'T'},        {"units", 'U'},
    {"value", 'V'}, {"warning", 'W'},    {"start-anchor", '['}, {"stop-anchor", ']'},
};

struct ModifierWord {
  const char *name;
  uint32_t bits;
};
constexpr ModifierWord kModifierWords[] = {
    {"argument", FF_ARGUMENT},
    {"colon", FF_COLON},
    {"comma", FF_COMMA},
    {"display", FF_DISPLAY_ONLY},
    {"encoding", FF_ENCODE_ONLY},
    {"gettext", FF_GETTEXT},
    {"humanize", FF_HUMANIZE},
    {"hn", FF_HUMANIZE},
    {"hn-space", FF_HN_SPACE},
    {"hn-decimal", FF_HN_DECIMAL},
    {"hn-1000", FF_HN_1000},
    {"key", FF_KEY},
    {"leaf-list", FF_LEAF_LIST},
    {"list", FF_LEAF_LIST},
    {"no-quotes", FF_NOQUOTE},
    {"no-quote", FF_NOQUOTE},
    {"plural", FF_PLURAL},
    {"quotes", FF_QUOTE},
    {"quote", FF_QUOTE},
    {"trim", FF_TRIM},
    {"white", FF_WS},
};

uint32_t modifier_letter(char c) {
  switch (c) {
  case 'a':
    return FF_ARGUMENT;
  case 'c':
    return FF_COLON;
  case 'd':
    return FF_DISPLAY_ONLY;
  case 'e':
    return FF_ENCODE_ONLY;
  case 'g':
    return FF_GETTEXT;
  case 'h':
    return FF_HUMANIZE;
  case 'k':
    return FF_KEY;
  case 'l':
    return FF_LEAF_LIST;
  case 'n':
    return FF_NOQUOTE;
  case 'p':
    return FF_PLURAL;
  case 'q':
    return FF_QUOTE;
  case 't':
    return FF_TRIM;
  case 'w':
    return FF_WS;
  default:
    return 0;
  }
}

bool role_letter(char c) {
  return strchr("CDEGLNPTUVW[]", c) != nullptr && c != '\0';
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && isspace(static_cast<unsigned char>(s.front())))
    s.remove_prefix(1);
  while (!s.empty() && isspace(static_cast<unsigned char>(s.back())))
    s.remove_suffix(1);
  return s;
}

bool prefix_of(std::string_view word, const char *name) {
  return std::string_view(name).substr(0, word.size()) == word;
}

// Retained-format cache: 64 buckets, never evicted. The records' plans
// follow the records in the same allocation.
//
// The cache is process-wide (vyo_retain_clear names a format, not a handle),
// so every thread that emits shares it: g_cache_mu guards the buckets and the
// entries in them. An emit copies the entry's records and plans out under the
// lock and renders from its copy, so a clear from another thread never frees
// what a render reads; formats of more than kCopyFields records (their copy
// would not fit the emit's stack) are not retained.
constexpr int kCopyFields = 64;
struct CacheEntry {
  CacheEntry *next;
  unsigned long hits;
  const char *format;
  int nrecords;
  FieldPlan *plans;            // nrecords
  vyo_field_info_t records[1]; // nrecords, the terminator included
};
tavix::base::Mutex g_cache_mu;
CacheEntry *g_cache[64] TAVIX_GUARDED_BY(g_cache_mu);

unsigned cache_bucket(const char *fmt) {
  uint32_t x = uint32_t((reinterpret_cast<uintptr_t>(fmt) >> 4) & 0xffffff);
  x ^= x >> 16;
  x ^= 0x3d;
  x *= 9;
  x ^= x >> 4;
  x *= 0x3a8f05c5u;
  x ^= x >> 15;
  return x & 63;
}

CacheEntry *cache_find(const char *fmt) TAVIX_REQUIRES(g_cache_mu) {
  for (CacheEntry *e = g_cache[cache_bucket(fmt)]; e; e = e->next)
    if (e->format == fmt)
      return e;
  return nullptr;
}

void cache_store(const char *fmt, const vyo_field_info_t *fields) TAVIX_REQUIRES(g_cache_mu) {
  int n = 0;
  while (fields[n].vfi_role)
    n++;
  n++; // terminator
  if (n > kCopyFields || cache_find(fmt) != nullptr)
    return; // too long to copy out, or another thread kept it first
  size_t sz = sizeof(CacheEntry) + sizeof(vyo_field_info_t) * size_t(n - 1);
  size_t plans_at = (sz + alignof(FieldPlan) - 1) / alignof(FieldPlan) * alignof(FieldPlan);
  auto *e =
      static_cast<CacheEntry *>(mem_realloc(nullptr, plans_at + sizeof(FieldPlan) * size_t(n)));
  if (!e)
    return;
  e->hits = 0;
  e->format = fmt;
  e->nrecords = n;
  memcpy(e->records, fields, sizeof(vyo_field_info_t) * size_t(n));
  e->plans = reinterpret_cast<FieldPlan *>(reinterpret_cast<char *>(e) + plans_at);
  plan_fields(e->records, e->plans);
  unsigned b = cache_bucket(fmt);
  e->next = g_cache[b];
  g_cache[b] = e;
}

// Parsed formats of the formats a caller passes, kept per handle: callers
// pass literal formats on every emit, and parsing each time costs more than
// rendering. An entry is found by the format's address and used only while
// the text there is still the text it was parsed from, so a format in a
// reused or rewritten buffer never runs a stale parse; its records point into
// the entry's own copy of the text. Direct-mapped: a new format replaces the
// one in its slot, so a handle keeps at most kFormatSlots entries of at most
// kFormatCacheMaxLen bytes of text each. Formats whose parse complained are
// not kept (every emit repeats the complaint, as without a cache). Kept per
// handle because a handle is used by one thread at a time: no lock, unlike
// the process-wide retained cache.
constexpr unsigned kFormatSlots = 128;
constexpr size_t kFormatCacheMaxLen = 1024;
// A format rewritten at the address of an entry never found is kept only at
// every kStaleStoreEvery-th such emit: a buffer rewritten before every emit
// then costs a parse and, a quarter of the time, the copies; a buffer
// rewritten once and then reused is kept by its fourth emit.
constexpr unsigned kStaleStoreEvery = 4;

struct FormatEntry {
  const char *fe_addr; // the caller's format
  size_t fe_len;       // its length
  size_t fe_size;      // bytes allocated for the entry, re-used by the slot's next format
  bool fe_planned;     // fe_plans filled: at the first emit that finds the entry
  bool fe_found;       // an emit found the entry: its text was used again
  unsigned fe_stale;   // emits since the store that met other text at fe_addr
  FieldPlan *fe_plans;
  vyo_field_info_t *fe_records; // the terminator included
  char *fe_text;                // copy of the format, fe_len + 1 bytes
};

} // namespace

struct FormatCache {
  FormatEntry *fc_slots[kFormatSlots];
};

void format_cache_release(FormatCache *c) {
  if (!c)
    return;
  for (FormatEntry *e : c->fc_slots)
    mem_free(e);
  mem_free(c);
}

namespace {

unsigned format_slot(const char *fmt) {
  uint64_t x = reinterpret_cast<uintptr_t>(fmt);
  x ^= x >> 17;
  x *= 0x9e3779b97f4a7c15ULL;
  return unsigned(x >> 57) % kFormatSlots;
}

size_t align_up(size_t n, size_t a) {
  return (n + a - 1) / a * a;
}

// True when the NUL-terminated text s is the n bytes of copy (copy[n] is its
// NUL, and copy holds no other). Compared a word at a time on words aligned
// in s: a word is read only when every byte of s before it matched a non-NUL
// byte of copy, so it holds at least one byte of s, and an aligned word never
// crosses a page. The bytes after a shorter text's NUL may be read, never
// used: the word that holds that NUL already differs from copy. The address
// checker does not know this pattern, hence the attribute.
__attribute__((no_sanitize("address"))) bool same_text(const char *copy, size_t n, const char *s) {
  size_t i = 0;
  for (; i <= n && (reinterpret_cast<uintptr_t>(s + i) & 7); i++) {
    if (s[i] != copy[i])
      return false;
  }
  for (; i + 8 <= n + 1; i += 8) {
    uint64_t a, b;
    memcpy(&a, s + i, 8);
    memcpy(&b, copy + i, 8);
    if (a != b)
      return false;
  }
  for (; i <= n; i++) {
    if (s[i] != copy[i])
      return false;
  }
  return true;
}

// The handle's entry for the text now at fmt, or null.
FormatEntry *format_cache_find(vyo_handle_t *h, const char *fmt) {
  if (!h->fcache)
    return nullptr;
  FormatEntry *e = h->fcache->fc_slots[format_slot(fmt)];
  if (!e || e->fe_addr != fmt)
    return nullptr;
  return same_text(e->fe_text, e->fe_len, fmt) ? e : nullptr;
}

// Keeps the parse of fmt (fields, up to and with the terminator), pointers
// moved into a copy of the text, with its plans when the caller made them
// (else they are made when an emit first finds the entry). A format
// rewritten in place at one address (a caller building its format at run
// time) misses every time: it is kept only now and then (kStaleStoreEvery),
// the slot's allocation is re-used when the new entry fits it, and the text
// style makes no plan for a parse that is never found, so such a format
// costs little more than its parse. Nothing is kept when allocation fails.
void format_cache_store(vyo_handle_t *h, const char *fmt, const vyo_field_info_t *fields,
                        const FieldPlan *plans) {
  if (h->fcache) {
    FormatEntry *old = h->fcache->fc_slots[format_slot(fmt)];
    if (old && old->fe_addr == fmt && !old->fe_found && ++old->fe_stale % kStaleStoreEvery != 0)
      return; // the text at fmt changed since it was kept, and was never used again
  }
  size_t len = strnlen(fmt, kFormatCacheMaxLen + 1);
  if (len > kFormatCacheMaxLen)
    return;
  if (!h->fcache) {
    h->fcache = static_cast<FormatCache *>(mem_realloc(nullptr, sizeof(FormatCache)));
    if (!h->fcache)
      return;
    memset(static_cast<void *>(h->fcache), 0, sizeof(FormatCache));
  }
  size_t n = 0;
  while (fields[n].vfi_role)
    n++;
  n++; // terminator
  size_t plans_at = align_up(sizeof(FormatEntry), alignof(FieldPlan));
  size_t records_at = align_up(plans_at + sizeof(FieldPlan) * n, alignof(vyo_field_info_t));
  size_t text_at = records_at + sizeof(vyo_field_info_t) * n;
  size_t need = text_at + len + 1;
  FormatEntry *&slot = h->fcache->fc_slots[format_slot(fmt)];
  char *base;
  size_t size;
  if (slot && slot->fe_size >= need) {
    base = reinterpret_cast<char *>(slot);
    size = slot->fe_size;
  } else {
    size = align_up(need, 256); // room for a slightly longer format at the next store
    base = static_cast<char *>(mem_realloc(nullptr, size));
    if (!base)
      return;
    mem_free(slot);
  }
  auto *e = reinterpret_cast<FormatEntry *>(base);
  e->fe_addr = fmt;
  e->fe_len = len;
  e->fe_size = size;
  e->fe_planned = plans != nullptr;
  e->fe_found = false;
  e->fe_stale = 0;
  e->fe_plans = reinterpret_cast<FieldPlan *>(base + plans_at);
  e->fe_records = reinterpret_cast<vyo_field_info_t *>(base + records_at);
  e->fe_text = base + text_at;
  memcpy(e->fe_text, fmt, len + 1);
  memcpy(static_cast<void *>(e->fe_records), fields, sizeof(vyo_field_info_t) * n);
  if (plans)
    memcpy(static_cast<void *>(e->fe_plans), plans, sizeof(FieldPlan) * n);
  auto move = [&](const char *&ptr) {
    if (ptr >= fmt && ptr <= fmt + len)
      ptr = e->fe_text + (ptr - fmt);
  };
  for (size_t i = 0; i < n; i++) {
    vyo_field_info_t &r = e->fe_records[i];
    move(r.vfi_start);
    move(r.vfi_content);
    move(r.vfi_format);
    move(r.vfi_encoding);
    move(r.vfi_next);
  }
  slot = e;
}

// Parses a descriptor starting at p; stops at ':', '}', '/' or the end.
// Returns the stopping position, or nullptr after a fatal complaint. whole is
// the format quoted in complaints (copied only when one is made).
const char *parse_descriptor(vyo_handle_t *h, const char *p, vyo_field_info_t *f,
                             const char *whole) {
  for (; *p && *p != ':' && *p != '}' && *p != '/'; p++) {
    char c = *p;
    if (c == '\\') {
      if (!p[1]) {
        complain(h, "backslash at the end of string");
        return nullptr;
      }
      p++;
      continue;
    }
    if (c == ',') {
      const char *k = p + 1;
      const char *e = k;
      while (*e && *e != ',' && *e != ':' && *e != '/' && *e != '}')
        e++;
      std::string_view word = trim_blanks(std::string_view(k, size_t(e - k)));
      p = e - 1;
      if (word.empty())
        continue;
      bool found = false;
      for (const auto &r : kRoleWords)
        if (prefix_of(word, r.name)) {
          f->vfi_role = r.role;
          found = true;
          break;
        }
      if (!found)
        for (const auto &m : kModifierWords)
          if (prefix_of(word, m.name)) {
            f->vfi_flags |= m.bits;
            found = true;
            break;
          }
      if (!found)
        complain(h, "unknown keyword ignored: '%.*s'", int(word.size()), word.data());
      continue;
    }
    if (role_letter(c)) {
      if (f->vfi_role) {
        complain(h, "field descriptor uses multiple types: '%s'", format_copy(whole));
        return nullptr;
      }
      f->vfi_role = uint32_t(static_cast<unsigned char>(c));
      continue;
    }
    if (uint32_t bits = modifier_letter(c)) {
      f->vfi_flags |= bits;
      continue;
    }
    if (c >= '0' && c <= '9') {
      f->vfi_fnum = (f->vfi_fnum * 10 + unsigned(c - '0')) % 256;
      continue;
    }
    complain(h, "field descriptor uses unknown modifier: '%s'", format_copy(whole));
    return nullptr;
  }
  if ((f->vfi_role == 'N' || f->vfi_role == 'U') && (f->vfi_flags & FF_COLON)) {
    complain(h, "colon modifier on 'N' or 'U' field ignored: '%s'", format_copy(whole));
    f->vfi_flags &= ~FF_COLON;
  }
  return p;
}

// Byte classes of the scanners below, one table lookup per byte instead of
// a chain of compares (the scans are most of a parse).
constexpr uint8_t kEndsPart = 1; // NUL, '/', '}', '\\': scan_part stops or looks closer
constexpr uint8_t kEndsText = 2; // NUL, '\n', '{': literal text ends
constexpr auto kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned char c : {'\0', '/', '}', '\\'})
    t[c] |= kEndsPart;
  for (unsigned char c : {'\0', '\n', '{'})
    t[c] |= kEndsText;
  return t;
}();

uint8_t byte_class(char c) {
  return kByteClass[static_cast<unsigned char>(c)];
}

// Reads text up to '/' or '}' keeping backslash pairs; nullptr on a trailing backslash.
const char *scan_part(vyo_handle_t *h, const char *p) {
  for (;; p++) {
    while (!(byte_class(*p) & kEndsPart))
      p++;
    if (!*p || *p == '/' || *p == '}')
      break;
    if (*p == '\\') {
      if (!p[1]) {
        complain(h, "backslash at the end of string");
        return nullptr;
      }
      p++;
    }
  }
  return p;
}

void default_format(vyo_field_info_t *f) {
  if (f->vfi_format)
    return;
  if (f->vfi_clen == 0 && !(f->vfi_flags & FF_ARGUMENT))
    return;
  uint32_t r = f->vfi_role;
  if (r == 'C' || r == 'G' || r == '[' || r == ']')
    return;
  f->vfi_format = "%s";
  f->vfi_flen = 2;
}

} // namespace

const char *format_copy(const char *fmt) {
  static char bufs[8][128];
  static unsigned next;
  char *b = bufs[next++ % 8];
  snprintf(b, 128, "%s", fmt ? fmt : "");
  return b;
}

const char *format_copy_n(const char *fmt, size_t len) {
  static char bufs[8][128];
  static unsigned next;
  char *b = bufs[next++ % 8];
  snprintf(b, 128, "%.*s", int(len < 127 ? len : 127), fmt ? fmt : "");
  return b;
}

int count_fields(const char *fmt) {
  // The length first, then the braces and line ends counted eight bytes at a
  // time: a byte of w equal to c is a zero byte of w ^ c, and zero_bytes
  // marks exactly those with their top bit (no carry crosses a byte). A
  // third of the instructions of a loop over the bytes.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  auto zero_bytes = [](uint64_t x) { return ~(((x & kLow7) + kLow7) | x | kLow7); };
  size_t len = strlen(fmt);
  size_t n = 1, i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t w;
    memcpy(&w, fmt + i, 8);
    uint64_t marks = zero_bytes(w ^ (kOnes * '{')) | zero_bytes(w ^ (kOnes * '\n'));
    n += size_t(((marks >> 7) * kOnes) >> 56); // the sum of the eight 0/1 bytes
  }
  for (; i < len; i++)
    n += (fmt[i] == '{') | (fmt[i] == '\n');
  return n > (INT_MAX - 1) / 2 ? INT_MAX : int(2 * n + 1);
}

int parse_fields(vyo_handle_t *h, vyo_field_info_t *fields, int nfields, const char *fmt) {
  // Each record is cleared as it is begun, and the terminator at the end:
  // nothing reads past the terminator, and nfields is a bound well above
  // the records most formats make.
  const char *cp = fmt;
  int i = 0;
  bool numbered = false;
  while (*cp && i < nfields - 1) {
    vyo_field_info_t *f = &fields[i];
    memset(static_cast<void *>(f), 0, sizeof *f);
    f->vfi_start = cp;
    if (*cp == '\n') {
      f->vfi_role = '\n';
      f->vfi_len = 1;
      f->vfi_next = ++cp;
      i++;
      continue;
    }
    if (*cp != '{') {
      const char *e = cp;
      while (!(byte_class(*e) & kEndsText))
        e++;
      f->vfi_role = '+';
      f->vfi_content = cp;
      f->vfi_clen = unsigned(e - cp);
      f->vfi_len = unsigned(e - cp);
      f->vfi_next = cp = e;
      i++;
      continue;
    }
    if (cp[1] == '{') {
      const char *close = strstr(cp + 2, "}}");
      if (!close) {
        complain(h, "missing closing '}}': '%s'", format_copy(fmt));
        return -1;
      }
      f->vfi_role = '{';
      f->vfi_len = unsigned(close - cp);
      f->vfi_next = cp = close + 2;
      i++;
      continue;
    }
    // A field.
    const char *sp = cp + 1;
    f->vfi_start = sp;
    const char *p = parse_descriptor(h, sp, f, fmt);
    if (!p)
      return -1;
    if (*p != ':') {
      complain(h, "missing content (':'): '%s'", format_copy(fmt));
      return -1;
    }
    const char *content = p + 1;
    p = scan_part(h, content);
    if (!p)
      return -1;
    f->vfi_content = content;
    f->vfi_clen = unsigned(p - content);
    if (*p == '/') {
      const char *df = p + 1;
      p = scan_part(h, df);
      if (!p)
        return -1;
      f->vfi_format = df;
      f->vfi_flen = unsigned(p - df);
      if (*p == '/') {
        const char *ef = p + 1;
        p = ef;
        while (*p && *p != '}')
          p++;
        f->vfi_encoding = ef;
        f->vfi_elen = unsigned(p - ef);
      }
    }
    if (*p != '}') {
      complain(h, "missing closing '}': %s", format_copy(fmt));
      return -1;
    }
    if (!f->vfi_role)
      f->vfi_role = 'V';
    default_format(f);
    f->vfi_len = unsigned(p - sp);
    f->vfi_next = cp = p + 1;
    if (f->vfi_fnum)
      numbered = true;
    i++;
  }
  memset(static_cast<void *>(&fields[i]), 0, sizeof fields[i]);

  if (numbered) {
    uint64_t used = 0;
    for (int k = 0; k < i; k++) {
      vyo_field_info_t *f = &fields[k];
      if (!f->vfi_fnum)
        f->vfi_fnum = unsigned(k + 1);
      if (f->vfi_fnum > unsigned(i)) {
        complain(h, "field number exceeds number of fields: '%s'", format_copy(fmt));
        return -1;
      }
      if (f->vfi_fnum >= 1 && f->vfi_fnum <= 64) {
        uint64_t bit = 1ULL << (f->vfi_fnum - 1);
        if (used & bit) {
          complain(h, "field number %u reused: '%s'", f->vfi_fnum, format_copy(fmt));
          return -1;
        }
        used |= bit;
      }
    }
  }
  return 0;
}

namespace {

// Renders fields with the argument cursor at vap. The cursor of an emit
// already running (a nested emit) is saved and put back afterwards.
int render_with_cursor(vyo_handle_t *h, vyo_field_info_t *fields, va_list vap,
                       const FieldPlan *plans = nullptr) {
  ArgCursor saved;
  bool had = h->args_valid;
  if (had) {
    va_copy(saved.ap, h->args.ap);
    va_end(h->args.ap);
  }
  va_copy(h->args.ap, vap);
  h->args_valid = true;
  int rc = render_fields(h, fields, plans);
  va_end(h->args.ap);
  h->args_valid = had;
  if (had) {
    va_copy(h->args.ap, saved.ap);
    va_end(saved.ap);
  }
  return rc;
}

// Ends an emit that rendered with result rc: writes out when due, forgets the
// emit's gettext domain; -1 on failure, else the columns written when
// "columns" is set, else 0.
int emit_result(vyo_handle_t *h, int rc) {
  end_of_emit(h, rc);
  mem_free(h->gettext_domain);
  h->gettext_domain = nullptr;
  if (rc < 0)
    return -1;
  return (h->flags & VYOF_COLUMNS) ? h->columns : 0;
}

} // namespace

// Runs one emit with the cursor at vap; nested emits keep the outer cursor.
int emit_one(vyo_handle_t *h, unsigned eflags, const char *fmt, va_list vap) {
  if (!fmt)
    return 0;
  h->columns = 0;
  h->saved_errno = errno;

  bool retain =
      !(h->flags & VYOF_NO_RETAIN) && ((eflags & VYOEF_RETAIN) || (h->flags & VYOF_RETAIN));
  vyo_field_info_t local[kCopyFields];
  FieldPlan local_plans[kCopyFields];
  vyo_field_info_t *fields = nullptr;
  vyo_field_info_t *owned = nullptr;
  const FieldPlan *plans = nullptr;
  bool cached = false;
  if (retain) {
    tavix::base::LockGuard<tavix::base::Mutex> guard(g_cache_mu);
    if (CacheEntry *e = cache_find(fmt)) {
      e->hits++;
      memcpy(local, e->records, sizeof(vyo_field_info_t) * size_t(e->nrecords));
      memcpy(static_cast<void *>(local_plans), e->plans, sizeof(FieldPlan) * size_t(e->nrecords));
      fields = local;
      plans = local_plans;
    }
  } else if (!(h->flags & VYOF_NO_RETAIN)) {
    if (FormatEntry *e = format_cache_find(h, fmt)) {
      if (!e->fe_planned) {
        plan_fields(e->fe_records, e->fe_plans);
        e->fe_planned = true;
      }
      e->fe_found = true;
      fields = e->fe_records;
      plans = e->fe_plans;
      cached = true;
    }
  }
  if (!fields) {
    unsigned complaints = h->complaints;
    int n = count_fields(fmt);
    if (n <= 64) {
      fields = local;
    } else {
      owned = static_cast<vyo_field_info_t *>(
          mem_realloc(nullptr, sizeof(vyo_field_info_t) * size_t(n)));
      if (!owned)
        return -1;
      fields = owned;
    }
    if (parse_fields(h, fields, n, fmt) < 0) {
      mem_free(owned);
      return -1;
    }
    if (retain) {
      tavix::base::LockGuard<tavix::base::Mutex> guard(g_cache_mu);
      cache_store(fmt, fields);
    } else {
      // JSON renders a parse faster from plans by more than planning costs
      // (the text style gains less than that): plan it now, and keep the
      // plans with it.
      if (h->style == VYO_STYLE_JSON && fields == local) {
        plan_fields(fields, local_plans);
        plans = local_plans;
      }
      if (!(h->flags & VYOF_NO_RETAIN) && h->complaints == complaints && !h->fcache_busy)
        format_cache_store(h, fmt, fields, plans);
    }
  }

  // A nested emit (from a formatter or an encoder) must not replace the
  // entry this one renders from.
  h->fcache_busy += cached;
  int rc = render_with_cursor(h, fields, vap, plans);
  h->fcache_busy -= cached;
  mem_free(owned);
  return emit_result(h, rc);
}

} // namespace tavix::vyo

using namespace tavix::vyo;

extern "C" {

int vyo_emit_hvf(vyo_handle_t *h, unsigned flags, const char *fmt, va_list vap) noexcept {
  return emit_one(get_handle(h), flags, fmt, vap);
}

int vyo_emit_hv(vyo_handle_t *h, const char *fmt, va_list vap) noexcept {
  return vyo_emit_hvf(h, 0, fmt, vap);
}

int vyo_emit(const char *fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  int rc = vyo_emit_hvf(nullptr, 0, fmt, ap);
  va_end(ap);
  return rc;
}

int vyo_emit_h(vyo_handle_t *h, const char *fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  int rc = vyo_emit_hvf(h, 0, fmt, ap);
  va_end(ap);
  return rc;
}

int vyo_emit_f(unsigned flags, const char *fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  int rc = vyo_emit_hvf(nullptr, flags, fmt, ap);
  va_end(ap);
  return rc;
}

int vyo_emit_hf(vyo_handle_t *h, unsigned flags, const char *fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  int rc = vyo_emit_hvf(h, flags, fmt, ap);
  va_end(ap);
  return rc;
}

int vyo_emit_field_hv(vyo_handle_t *h, const char *rolmod, const char *contents, const char *fmt,
                      const char *efmt, va_list vap) noexcept {
  h = get_handle(h);
  h->columns = 0;
  h->saved_errno = errno;
  vyo_field_info_t fields[2];
  memset(fields, 0, sizeof(fields));
  vyo_field_info_t *f = &fields[0];
  const char *desc = rolmod ? rolmod : "V";
  f->vfi_start = desc;
  const char *p = parse_descriptor(h, desc, f, desc);
  if (!p || *p)
    return -1;
  if (!f->vfi_role)
    f->vfi_role = 'V';
  if (contents) {
    f->vfi_content = contents;
    f->vfi_clen = unsigned(strlen(contents));
  }
  if (fmt) {
    f->vfi_format = fmt;
    f->vfi_flen = unsigned(strlen(fmt));
  }
  if (efmt) {
    f->vfi_encoding = efmt;
    f->vfi_elen = unsigned(strlen(efmt));
  }
  default_format(f);
  return emit_result(h, render_with_cursor(h, fields, vap));
}

int vyo_emit_field_h(vyo_handle_t *h, const char *rolmod, const char *contents, const char *fmt,
                     const char *efmt, ...) noexcept {
  va_list ap;
  va_start(ap, efmt);
  int rc = vyo_emit_field_hv(h, rolmod, contents, fmt, efmt, ap);
  va_end(ap);
  return rc;
}

int vyo_emit_field(const char *rolmod, const char *contents, const char *fmt, const char *efmt,
                   ...) noexcept {
  va_list ap;
  va_start(ap, efmt);
  int rc = vyo_emit_field_hv(nullptr, rolmod, contents, fmt, efmt, ap);
  va_end(ap);
  return rc;
}

void vyo_retain_clear(const char *fmt) noexcept {
  tavix::base::LockGuard<tavix::base::Mutex> guard(g_cache_mu);
  CacheEntry **pp = &g_cache[cache_bucket(fmt)];
  for (; *pp; pp = &(*pp)->next) {
    if ((*pp)->format == fmt) {
      CacheEntry *e = *pp;
      *pp = e->next;
      mem_free(e);
      return;
    }
  }
}

void vyo_retain_clear_all(void) noexcept {
  tavix::base::LockGuard<tavix::base::Mutex> guard(g_cache_mu);
  for (auto &head : g_cache) {
    while (head) {
      CacheEntry *e = head;
      head = e->next;
      mem_free(e);
    }
  }
}

char *vyo_simplify_format(vyo_handle_t *h, const char *fmt, int with_numbers,
                          vyo_simplify_field_func_t field_cb) noexcept {
  h = get_handle(h);
  h->columns = 0;
  h->saved_errno = errno;
  if (!fmt)
    return nullptr;
  int n = count_fields(fmt);
  auto *fields =
      static_cast<vyo_field_info_t *>(mem_realloc(nullptr, sizeof(vyo_field_info_t) * size_t(n)));
  if (!fields)
    return nullptr;
  if (parse_fields(h, fields, n, fmt) < 0) {
    mem_free(fields);
    return nullptr;
  }
  auto is_field = [](const vyo_field_info_t &f) {
    return f.vfi_role != '+' && f.vfi_role != '\n' && f.vfi_role != '{' && f.vfi_role != 'G';
  };
  if (with_numbers) {
    unsigned count = 0;
    uint64_t used = 0;
    for (int i = 0; fields[i].vfi_role; i++) {
      if (!is_field(fields[i]))
        continue;
      count++;
      if (count <= 62 && fields[i].vfi_fnum >= 1 && fields[i].vfi_fnum <= 64)
        used |= 1ULL << (fields[i].vfi_fnum - 1);
    }
    unsigned next = 0;
    for (int i = 0; fields[i].vfi_role; i++) {
      if (!is_field(fields[i]) || fields[i].vfi_fnum)
        continue;
      do
        next++;
      while (next <= 64 && (used & (1ULL << (next - 1))));
      if (next > count)
        break;
      fields[i].vfi_fnum = next;
    }
  }
  std::string out;
  for (int i = 0; fields[i].vfi_role; i++) {
    const vyo_field_info_t &f = fields[i];
    switch (f.vfi_role) {
    case '\n':
      out += '\n';
      break;
    case '+':
      out.append(f.vfi_content, f.vfi_clen);
      break;
    case '{':
      out.append(f.vfi_start, size_t(f.vfi_next - f.vfi_start));
      break;
    case 'G':
      break;
    default:
      if ((f.vfi_flags & FF_GETTEXT) && f.vfi_clen && f.vfi_role != 'V' && field_cb)
        field_cb(f.vfi_content, int(f.vfi_clen), (f.vfi_flags & FF_PLURAL) ? 1 : 0);
      out += '{';
      if (f.vfi_role != 'V')
        out += char(f.vfi_role);
      if (f.vfi_fnum)
        out += std::to_string(f.vfi_fnum);
      out += ':';
      out.append(f.vfi_content ? f.vfi_content : "", f.vfi_clen);
      out += '}';
      break;
    }
  }
  mem_free(fields);
  char *r = static_cast<char *>(mem_realloc(nullptr, out.size() + 1));
  if (r)
    memcpy(r, out.c_str(), out.size() + 1);
  return r;
}

vyo_field_info_t *vyo_dump_fields(vyo_field_info_t *fields) noexcept {
  unsigned long i = 0;
  for (; fields[i].vfi_role; i++) {
    const vyo_field_info_t &f = fields[i];
    int c = int(f.vfi_role);
    printf("%lu(%u): %lx [%c/%u] [%.*s] [%.*s] [%.*s]\n", i, f.vfi_fnum, (unsigned long)f.vfi_flags,
           (c < 0x80 && isprint(c)) ? c : ' ', f.vfi_role, f.vfi_content ? int(f.vfi_clen) : 0,
           f.vfi_content ? f.vfi_content : "", f.vfi_format ? int(f.vfi_flen) : 0,
           f.vfi_format ? f.vfi_format : "", f.vfi_encoding ? int(f.vfi_elen) : 0,
           f.vfi_encoding ? f.vfi_encoding : "");
  }
  return &fields[i];
}

} // extern "C"
