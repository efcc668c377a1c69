// Internals shared by the files of the structured output library: the handle,
// its growable buffers and nesting frames, and the routines one part of the
// renderer calls in another. All memory goes through vyo_realloc/vyo_free.
#ifndef TAVIX_LIB_OUTPUT_VYO_PRIVATE_H
#define TAVIX_LIB_OUTPUT_VYO_PRIVATE_H

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>

#include "vyo/vyo.h"

namespace tavix::vyo {

constexpr size_t kBufStep = 8192;        // buffers start at and grow by this much
constexpr size_t kWriteThreshold = 7680; // end-of-emit write-out above this many bytes
constexpr int kInitialFrames = 256;
constexpr int kFrameGrowth = 128;

// Internal handle flags.
constexpr uint64_t IF_LINE_OPEN = 0x1;     // an HTML line division is open
constexpr uint64_t IF_TOP_WRITTEN = 0x2;   // the JSON outer brace is written
constexpr uint64_t IF_ANCHOR = 0x4;        // an anchor is recording
constexpr uint64_t IF_UNITS_WAITING = 0x8; // a units attribute may be inserted
constexpr uint64_t IF_INITIALISING = 0x10;

// Field record flags: modifiers from the format plus rendering-only bits.
enum : uint32_t {
  FF_COLON = 0x1,
  FF_COMMA = 0x2,
  FF_WS = 0x4,
  FF_ENCODE_ONLY = 0x8,
  FF_QUOTE = 0x10,
  FF_NOQUOTE = 0x20,
  FF_DISPLAY_ONLY = 0x40,
  FF_KEY = 0x80,
  FF_XML_ESCAPE = 0x100, // escape as XML whatever the style
  FF_ATTR = 0x200,       // attribute context: double quotes escaped
  FF_RAW = 0x400,        // no escaping (colour specifications, gettext domains)
  FF_NO_OUTPUT = 0x800,  // conversions only consume their arguments
  FF_TRIM = 0x1000,
  FF_LEAF_LIST = 0x2000,
  FF_LITERAL = 0x4000, // literal text: backslash and percent quote the next char
  FF_HUMANIZE = 0x8000,
  FF_HN_SPACE = 0x10000,
  FF_HN_DECIMAL = 0x20000,
  FF_HN_1000 = 0x40000,
  FF_GETTEXT = 0x80000,
  FF_PLURAL = 0x100000,
  FF_ARGUMENT = 0x200000,
};

// Frame flags.
constexpr uint32_t FR_HAS_MEMBER = 0x1;
constexpr uint32_t FR_LIST = 0x2;
constexpr uint32_t FR_DTRT = 0x8;
constexpr uint32_t FR_VALUE_SEEN = 0x20;
constexpr uint32_t FR_KEY_SEEN = 0x40;
constexpr uint32_t FR_LEAF_SEEN = 0x80;
constexpr uint32_t FR_MARKER_MASK = 0xf1;

// States and operations share one numbering.
enum State : unsigned {
  S_INIT = 0,
  S_OPEN_CONTAINER = 1,
  S_CLOSE_CONTAINER = 2,
  S_OPEN_LIST = 3,
  S_CLOSE_LIST = 4,
  S_OPEN_INSTANCE = 5,
  S_CLOSE_INSTANCE = 6,
  S_OPEN_LEAF_LIST = 7,
  S_CLOSE_LEAF_LIST = 8,
  S_DISCARDING = 9,
  S_MARKER = 10,
  S_EMIT = 11,
  S_EMIT_LEAF_LIST = 12,
  S_FINISH = 13,
};

void *mem_realloc(void *p, size_t n);
void mem_free(void *p);
char *mem_strdup(const char *s);

// Growable byte buffer {base, current end, size}; always keeps room for a NUL.
struct Buffer {
  char *base;
  char *cur;
  size_t size;

  size_t len() const { return base ? size_t(cur - base) : 0; }
  // False when growth failed: the text being added is dropped.
  bool room(size_t n) { return (base && size_t(cur - base) + n + 1 <= size) || grow(n); }
  bool grow(size_t n);
  void append(const char *s, size_t n) {
    if (n && room(n)) {
      memcpy(cur, s, n);
      cur += n;
    }
  }
  void append(const char *s) { append(s, strlen(s)); }
  void putc(char c) {
    if (room(1))
      *cur++ = c;
  }
  void spaces(size_t n);
  void rewind() { cur = base; }
  void terminate() {
    if (room(0))
      *cur = '\0';
  }
  bool init(size_t n);
  void release();
};

// fr_name points into fr_store while the frame is open. The store belongs to
// the slot, not the frame: a close keeps it so the next open at the same depth
// copies its name without allocating. free_frames releases the stores.
struct Frame {
  uint32_t fr_flags;
  uint32_t fr_state;
  char *fr_name;
  char *fr_keys; // xpath predicates of the frame's key fields (HTML)
  char *fr_store;
  size_t fr_cap;
};

// Parsed formats a handle keeps for the formats its caller passes (parse.cpp).
struct FormatCache;
void format_cache_release(FormatCache *c);

// The caller's variable arguments; wrapped so that a handle can own a copy.
struct ArgCursor {
  va_list ap;
};

} // namespace tavix::vyo

struct vyo_handle_s {
  uint64_t flags;
  uint64_t iflags;
  uint16_t style;
  uint16_t depth;
  uint16_t indent_step;
  vyo_write_func_t write_fn;
  vyo_close_func_t close_fn;
  vyo_flush_func_t flush_fn;
  vyo_formatter_t formatter;
  vyo_checkpointer_t checkpoint;
  void *opaque;
  tavix::vyo::Buffer data;
  tavix::vyo::Buffer fmtbuf;
  tavix::vyo::Buffer attrs;
  tavix::vyo::Buffer predicate;
  tavix::vyo::Frame *stack;
  int top;
  int nframes;
  vyo_info_t *info;
  int ninfo;
  tavix::vyo::ArgCursor args;
  bool args_valid;
  char *leading_xpath;
  mbstate_t mbstate;
  size_t anchor_start;
  int anchor_width;
  int anchor_min_width;
  size_t units_offset;
  int columns;
  uint8_t effects;
  uint8_t fg;
  uint8_t bg;
  tavix::vyo::Buffer color_classes;
  char *version;
  int saved_errno;
  char *gettext_domain;
  vyo_encoder_func_t encoder;
  void *private_data;
  bool ready;                      // set up (the default handle is set up lazily)
  tavix::vyo::FormatCache *fcache; // parsed formats, made on first use (parse.cpp)
  int fcache_busy;                 // emits rendering from fcache: no entry may be replaced
  unsigned complaints;             // complaints made, printed or not
};

namespace tavix::vyo {

// Resolve NULL to the default handle, setting it up on first use.
vyo_handle_t *get_handle(vyo_handle_t *h);
void handle_setup(vyo_handle_t *h);

// Complaint: printed through the warning routine only with VYOF_WARN.
void complain(vyo_handle_t *h, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void warn_routine(vyo_handle_t *h, int code, const char *fmt, va_list vap);

int write_out(vyo_handle_t *h);
int flush_handle(vyo_handle_t *h);
void end_of_emit(vyo_handle_t *h, int &rc);

// Indentation helpers: spaces for the current depth, and for one step.
// Both write nothing unless the handle is pretty.
int indent_count(vyo_handle_t *h);
inline void write_indent(vyo_handle_t *h);
inline void write_nl(vyo_handle_t *h);

// Escaped append of UTF-8 text for the handle's style (flags: FF_ATTR, FF_XML_ESCAPE).
void escape_append(vyo_handle_t *h, Buffer &b, const char *s, size_t n, uint32_t flags);
void xml_escape_append(Buffer &b, const char *s, size_t n, bool attr);

// Field parser.
int count_fields(const char *fmt);
int parse_fields(vyo_handle_t *h, vyo_field_info_t *fields, int nfields, const char *fmt);
const char *format_copy(const char *fmt); // rotating copy for messages
const char *format_copy_n(const char *fmt, size_t len);

// What a retained format keeps about each of its records besides the record,
// worked out once when the format is stored: for a value whose JSON can be
// written without the general writer, how to read and write it.
enum PlanKind : uint8_t {
  PK_GENERAL, // the general writer
  PK_STRING,  // "%s"
  PK_INT,     // "%d", "%i", "%u" with length letters
  PK_SILENT,  // literal text or a line end: JSON writes nothing for it
};
// The C type an integer conversion reads: signed kinds first.
enum IntArg : uint8_t {
  IA_INT,
  IA_LONG,
  IA_LLONG,
  IA_INTMAX,
  IA_SSIZE,
  IA_PTRDIFF,
  IA_UINT,
  IA_ULONG,
  IA_ULLONG,
  IA_UINTMAX,
  IA_SIZE,
  IA_UPTRDIFF,
};
// The kind for conversion conv ('d', 'i' or 'u') with its length letters.
// The length modifiers between '%' and the conversion of a short format
// ("%d" to "%llu"): counts of 'l', 'j', 'z', 't' and 'q'. False when any other
// character stands there.
struct LenMods {
  int nl = 0, nj = 0, nz = 0, nt = 0, nq = 0;
};
bool count_len_mods(const char *fmt, size_t len, LenMods &m);
uint8_t integer_arg_kind(char conv, int nl, int nj, int nq, int nt, int nz);

struct FieldPlan {
  PlanKind fp_kind;
  bool fp_quote;                         // the JSON value is quoted
  uint8_t fp_arg;                        // IntArg of an integer
  bool fp_text;                          // the text style takes it before the role dispatch: a
                                         // value with only key/quote/colon/white modifiers, ASCII
                                         // literal text or a line end
  uint8_t fp_klen;                       // length of fp_key; 0 when the name is too long for it
  char fp_key[sizeof(uint64_t) * 4 - 1]; // ',"name":' ready to copy (from 1 for the first member)
};
// A planned value's argument: the integer's digits written into out (room
// for 24 bytes), returning their length; the string's pointer.
size_t planned_integer(vyo_handle_t *h, const FieldPlan &p, char *out);
const char *planned_string(vyo_handle_t *h);
// Appends NUL-terminated text escaped for JSON.
void json_string_append(Buffer &b, const char *s);
// Fills plans[i] for each record of fields (up to and without the terminator).
void plan_fields(const vyo_field_info_t *fields, FieldPlan *plans);

// Rendering of parsed items; plans, when not null, are the retained format's.
int render_fields(vyo_handle_t *h, vyo_field_info_t *fields, const FieldPlan *plans = nullptr);
int emit_one(vyo_handle_t *h, unsigned eflags, const char *fmt, va_list vap);

// Value of a field (the nesting step, then the style writer).
void format_value(vyo_handle_t *h, const char *name, size_t nlen, const char *fmt, size_t flen,
                  const char *efmt, size_t elen, uint32_t flags);

// Conversion engine: converts fmt into target; returns columns written.
// format_copy_args: fmt formatted with a copy of vap (the handle's formatter,
// else vsnprintf); empty when formatting fails.
std::string format_copy_args(vyo_handle_t *h, const char *fmt, va_list vap);
int format_engine(vyo_handle_t *h, Buffer *target, const char *fmt, size_t flen, uint32_t flags);
// Text written as literal text of the handle's style (text style: to locale).
int literal_text(vyo_handle_t *h, const char *s, size_t n, uint32_t flags);
// Character conversion of UTF-8 text with escaping; returns columns.
int convert_utf8(vyo_handle_t *h, Buffer &b, const char *s, size_t n, uint32_t flags, int max_width,
                 bool literal_escapes);
void add_columns(vyo_handle_t *h, int cols);
void humanize(vyo_handle_t *h, size_t start, uint32_t flags, int cols_before);
void plural_choice(vyo_handle_t *h, size_t start, uint32_t flags, int &cols);
void colour_field(vyo_handle_t *h, const char *str, size_t len, const char *fmt, size_t flen);
void anchor_start(vyo_handle_t *h, const vyo_field_info_t *f);
void anchor_stop(vyo_handle_t *h, const vyo_field_info_t *f);
bool output_utf8(vyo_handle_t *h);

// HTML line divisions: open one unless open; close the open one, if any; end
// the line (an empty line division when none is open). html_step indents a
// division inside the line ("pretty").
void html_line_open(vyo_handle_t *h);
void html_line_close(vyo_handle_t *h);
void html_line_end(vyo_handle_t *h);
void html_step(vyo_handle_t *h);
// HTML division with class, optional tag name and formats.
void html_div(vyo_handle_t *h, const char *cls, uint32_t flags, const char *name, size_t nlen,
              const char *fmt, size_t flen, const char *efmt, size_t elen);

// Nesting (transitions and per-style opens and closes).
int transition(vyo_handle_t *h, unsigned op, const char *name, uint32_t flags);
// Bit per state number: states whose S_EMIT move does nothing.
extern const uint32_t kEmitIdleStates;
int open_marker(vyo_handle_t *h, const char *name);
int close_marker(vyo_handle_t *h, const char *name);
void unwind_all(vyo_handle_t *h);
// Frees the keys of the open frames 0..top and the name stores of all nframes slots.
void free_frames(Frame *stack, int top, int nframes);
inline Frame &top_frame(vyo_handle_t *h) {
  return h->stack[h->top];
}
inline void write_indent(vyo_handle_t *h) {
  if (h->flags & VYOF_PRETTY)
    h->data.spaces(size_t(indent_count(h)));
}
inline void write_nl(vyo_handle_t *h) {
  if (h->flags & VYOF_PRETTY)
    h->data.putc('\n');
}
const char *state_name(unsigned state);

// Encoder dispatch: -1 without an encoder.
int encoder_op(vyo_handle_t *h, unsigned op, const char *name, const char *value);

} // namespace tavix::vyo

#endif
