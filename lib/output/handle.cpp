// Output handles: lifetime, writer and allocator hooks, buffering, styles,
// flags, settings, complaints and the warning routine. Text accumulates in the
// handle's data buffer and reaches the write function only at the points
// write_out() is called from, so the writer sees few, large pieces.
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unistd.h>

#include "vyo_private.h"

extern "C" {
// vyo_realloc and vyo_free default to the C library and back every allocation through mem_realloc
// and mem_free. Memory taken before vyo_set_allocator swaps them is later freed with the new free
// function.
const char vyo_version[] = "1";
const char vyo_version_extra[] = "1";
vyo_realloc_func_t vyo_realloc = realloc;
vyo_free_func_t vyo_free = free;
}

namespace tavix::vyo {

namespace {
// Used whenever a null handle is passed; ready marks that handle_setup has run on it.
vyo_handle_t g_default; // zero-filled; set up on first use
const char *g_program;  // the caller's pointer, not a copy
bool g_no_setlocale;
// The locale is set once per process, by the first handle set up, whichever
// thread that is (threads may create their handles at once).
std::once_flag g_locale_once;

// The text goes through "%s", so a '%' inside it is printed as it is.
int file_write(void *opaque, const char *text) {
  return fprintf(static_cast<FILE *>(opaque), "%s", text);
}
int file_close(void *opaque) {
  return fclose(static_cast<FILE *>(opaque));
}
int file_flush(void *opaque) {
  return fflush(static_cast<FILE *>(opaque));
}
} // namespace

const char *program_name() {
  return g_program;
}

void *mem_realloc(void *p, size_t n) {
  return vyo_realloc(p, n);
}
// Ignores null, so callers free optional fields without checking them first.
void mem_free(void *p) {
  if (p)
    vyo_free(p);
}
char *mem_strdup(const char *s) {
  if (!s)
    return nullptr;
  size_t n = strlen(s) + 1;
  char *d = static_cast<char *>(mem_realloc(nullptr, n));
  if (d)
    memcpy(d, s, n);
  return d;
}

bool Buffer::init(size_t n) {
  char *p = static_cast<char *>(mem_realloc(nullptr, n));
  if (!p)
    return false;
  base = cur = p;
  size = n;
  return true;
}

void Buffer::release() {
  mem_free(base);
  base = cur = nullptr;
  size = 0;
}

// Always keeps one spare byte for the terminator that write_out adds. The size grows in kBufStep
// steps from its current value: with size 100, 90 bytes used and n 20, it adds kBufStep until it
// reaches at least 111. If realloc fails, the old contents stay valid.
bool Buffer::grow(size_t n) {
  size_t used = len();
  if (base && used + n + 1 <= size)
    return true;
  size_t want = size;
  while (want < used + n + 1)
    want += kBufStep;
  char *p = static_cast<char *>(mem_realloc(base, want));
  if (!p)
    return false;
  base = p;
  cur = p + used;
  size = want;
  return true;
}

// If room cannot be made, nothing is written.
void Buffer::spaces(size_t n) {
  if (n == 0 || !room(n))
    return;
  memset(cur, ' ', n);
  cur += n;
}

static bool is_tty_stdout() {
  return isatty(1) == 1;
}

// Returns at once while a setup is already under way on this handle. The defaults write to stdout
// with no close function, so destroying such a handle never closes stdout.
void handle_setup(vyo_handle_t *h) {
  if (h->iflags & IF_INITIALISING)
    return;
  h->write_fn = file_write;
  h->flush_fn = file_flush;
  h->close_fn = nullptr;
  h->opaque = stdout;
  if (is_tty_stdout())
    h->flags |= VYOF_FLUSH_LINE;
  if ((h->flags & VYOF_COLOR) && is_tty_stdout())
    h->flags |= VYOF_COLOR_ON;
  if (!g_no_setlocale) {
    // LC_CTYPE is tried first, then LANG, then LC_ALL, and "C" is used when none of them is set.
    std::call_once(g_locale_once, [] {
      const char *loc = getenv("LC_CTYPE");
      if (!loc)
        loc = getenv("LANG");
      if (!loc)
        loc = getenv("LC_ALL");
      setlocale(LC_CTYPE, loc ? loc : "C");
    });
  }
  // If this allocation fails, base stays null; write_out then skips the writer and grow allocates
  // later.
  h->data.init(kBufStep);
  h->fmtbuf.init(kBufStep);
  h->iflags |= IF_INITIALISING;
  h->indent_step = 2;
  h->stack = static_cast<Frame *>(mem_realloc(nullptr, sizeof(Frame) * kInitialFrames));
  if (h->stack) {
    memset(h->stack, 0, sizeof(Frame) * kInitialFrames);
    h->nframes = kInitialFrames;
  } else {
    complain(h, "vyo_depth_check: out of memory (%d)", kInitialFrames);
  }
  // ready is set before LIBVYO_OPTIONS is read, so a get_handle(nullptr) during option parsing
  // does not start a second setup of the default handle.
  h->ready = true;
  if (!(h->flags & VYOF_NO_ENV)) {
    // secure_getenv: a set-id program never takes options (or encoder
    // libraries to load) from the invoking user's environment.
    const char *env = secure_getenv("LIBVYO_OPTIONS");
    if (env)
      vyo_set_options(h, env);
  }
  h->iflags &= ~IF_INITIALISING;
}

vyo_handle_t *get_handle(vyo_handle_t *h) {
  if (h)
    return h;
  if (!g_default.ready)
    handle_setup(&g_default);
  return &g_default;
}

// With pretty output, depth 2 and step 2 give 4 spaces, or 6 once the JSON top-level brace has
// been written.
int indent_count(vyo_handle_t *h) {
  if (!(h->flags & VYOF_PRETTY))
    return 0;
  int n = h->depth * h->indent_step;
  if (h->iflags & IF_TOP_WRITTEN)
    n += h->indent_step;
  return n;
}

// The buffer is terminated because the writer takes a C string. Anchor state is reset here, and
// the text is discarded even when no write function is set.
int write_out(vyo_handle_t *h) {
  int rc = 0;
  if (h->data.len() == 0)
    return 0;
  h->data.terminate();
  h->iflags &= ~IF_ANCHOR;
  h->anchor_width = h->anchor_min_width = 0;
  if (h->write_fn && h->data.base)
    rc = h->write_fn(h->opaque, h->data.base);
  h->data.rewind();
  h->iflags &= ~IF_UNITS_WAITING;
  return rc;
}

// The encoder flushes first, so anything it puts into the data buffer goes out in this same write.
int flush_handle(vyo_handle_t *h) {
  if (h->style == VYO_STYLE_ENCODER)
    encoder_op(h, VYO_OP_FLUSH, nullptr, nullptr);
  int rc = write_out(h);
  if (h->flush_fn && h->flush_fn(h->opaque) < 0)
    rc = -1;
  return rc;
}

// Nothing is flushed while an anchor is open, so the anchor's text stays in the buffer until it
// ends.
void end_of_emit(vyo_handle_t *h, int &rc) {
  if (h->iflags & IF_ANCHOR)
    return;
  if (h->data.len() > kWriteThreshold || (h->flags & VYOF_FLUSH)) {
    if (flush_handle(h) < 0)
      rc = -1;
  }
}

// A code of 0 or more appends strerror(code). The message is formatted twice, once to measure and
// once to write, each time with its own va_copy, because a va_list can be read only once.
void warn_routine(vyo_handle_t *h, int code, const char *fmt, va_list vap) {
  if (!fmt)
    return;
  // The program name is printed as data, never as part of the format: it
  // comes from argv[0], which whoever starts the program chooses.
  const char *prog = (g_program && *g_program) ? g_program : nullptr;
  const char *err = code >= 0 ? strerror(code) : nullptr;
  if (!(h->flags & VYOF_WARN_XML)) {
    if (prog)
      fprintf(stderr, "%s: ", prog);
    va_list ap;
    va_copy(ap, vap);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    if (err)
      fprintf(stderr, ": %s", err);
    fputc('\n', stderr);
    return;
  }
  std::string text;
  if (prog) {
    text = prog;
    text += ": ";
  }
  va_list ap;
  va_copy(ap, vap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n > 0) {
    size_t at = text.size();
    text.resize(at + size_t(n));
    va_copy(ap, vap);
    // n+1 fits because std::string keeps room for a terminator past size().
    vsnprintf(text.data() + at, size_t(n) + 1, fmt, ap);
    va_end(ap);
  }
  if (err) {
    text += ": ";
    text += err;
  }
  // The XML form is added to the data buffer and written at once, so any text already pending goes
  // out before it.
  h->data.append("<error><message>");
  xml_escape_append(h->data, text.data(), text.size(), false);
  h->data.append("</message></error>\n");
  write_out(h);
}

// The count grows even when warnings are off.
void complain(vyo_handle_t *h, const char *fmt, ...) {
  h->complaints++;
  if (!(h->flags & VYOF_WARN))
    return;
  va_list ap;
  va_start(ap, fmt);
  warn_routine(h, -1, fmt, ap);
  va_end(ap);
}

int encoder_op(vyo_handle_t *h, unsigned op, const char *name, const char *value) {
  if (!h->encoder)
    return -1;
  return h->encoder(h, op, name, value, h->private_data);
}

} // namespace tavix::vyo

using namespace tavix::vyo;

extern "C" {

vyo_handle_t *vyo_create(vyo_style_t style, vyo_flags_t flags) noexcept {
  auto *h = static_cast<vyo_handle_t *>(mem_realloc(nullptr, sizeof(vyo_handle_t)));
  if (!h)
    return nullptr;
  memset(static_cast<void *>(h), 0, sizeof(*h));
  h->style = uint16_t(style);
  h->flags = flags;
  handle_setup(h);
  // Set again after setup, so the style given here replaces any style chosen by LIBVYO_OPTIONS.
  h->style = uint16_t(style);
  return h;
}

vyo_handle_t *vyo_create_to_file(FILE *fp, vyo_style_t style, vyo_flags_t flags) noexcept {
  vyo_handle_t *h = vyo_create(style, flags);
  if (h) {
    h->opaque = fp;
    h->write_fn = file_write;
    // The close function is called only when VYOF_CLOSE_OUTPUT is set, in vyo_destroy.
    h->close_fn = file_close;
    h->flush_fn = file_flush;
  }
  return h;
}

void vyo_destroy(vyo_handle_t *h) noexcept {
  h = get_handle(h);
  flush_handle(h);
  if ((h->flags & VYOF_CLOSE_OUTPUT) && h->close_fn)
    h->close_fn(h->opaque);
  if (h->stack) {
    free_frames(h->stack, h->top, h->nframes);
    mem_free(h->stack);
  }
  h->data.release();
  h->fmtbuf.release();
  h->attrs.release();
  h->predicate.release();
  h->color_classes.release();
  mem_free(h->version);
  mem_free(h->leading_xpath);
  mem_free(h->gettext_domain);
  format_cache_release(h->fcache);
  // The default handle is zero-filled rather than freed, so its next use runs the whole setup
  // again.
  if (h == &g_default)
    memset(static_cast<void *>(&g_default), 0, sizeof(g_default));
  else
    mem_free(h);
}

int vyo_set_file_h(vyo_handle_t *h, FILE *fp) noexcept {
  h = get_handle(h);
  if (!fp) {
    complain(h, "vyo_set_file: NULL fp");
    return -1;
  }
  h->opaque = fp;
  h->write_fn = file_write;
  h->close_fn = file_close;
  h->flush_fn = file_flush;
  return 0;
}

int vyo_set_file(FILE *fp) noexcept {
  return vyo_set_file_h(nullptr, fp);
}

void vyo_set_writer(vyo_handle_t *h, void *opaque, vyo_write_func_t write_func,
                    vyo_close_func_t close_func, vyo_flush_func_t flush_func) noexcept {
  h = get_handle(h);
  h->opaque = opaque;
  h->write_fn = write_func;
  h->close_fn = close_func;
  h->flush_fn = flush_func;
}

void vyo_set_allocator(vyo_realloc_func_t realloc_func, vyo_free_func_t free_func) noexcept {
  vyo_realloc = realloc_func;
  vyo_free = free_func;
}

int vyo_flush_h(vyo_handle_t *h) noexcept {
  return flush_handle(get_handle(h));
}
int vyo_flush(void) noexcept {
  return vyo_flush_h(nullptr);
}

int vyo_finish_h(vyo_handle_t *h) noexcept {
  h = get_handle(h);
  if (!(h->flags & VYOF_KEEP_OPEN)) {
    unwind_all(h);
    // Output that ended without a line end still closes its line division.
    if (h->style == VYO_STYLE_HTML)
      html_line_close(h);
  }
  if (h->style == VYO_STYLE_ENCODER)
    encoder_op(h, VYO_OP_FINISH, nullptr, nullptr);
  // JSON closes the top-level object it opened, or writes an empty one if nothing was emitted.
  if (h->style == VYO_STYLE_JSON && !(h->flags & VYOF_NO_TOP)) {
    if (h->iflags & IF_TOP_WRITTEN) {
      h->iflags &= ~IF_TOP_WRITTEN;
      write_indent(h);
      h->data.append("}\n");
    } else {
      h->data.append("{ }\n");
    }
  }
  return flush_handle(h);
}

int vyo_finish(void) noexcept {
  return vyo_finish_h(nullptr);
}
void vyo_finish_atexit(void) noexcept {
  vyo_finish_h(nullptr);
}

void vyo_set_style(vyo_handle_t *h, vyo_style_t style) noexcept {
  get_handle(h)->style = uint16_t(style);
}
vyo_style_t vyo_get_style(vyo_handle_t *h) noexcept {
  return get_handle(h)->style;
}
void vyo_set_flags(vyo_handle_t *h, vyo_flags_t flags) noexcept {
  get_handle(h)->flags |= flags;
}
void vyo_clear_flags(vyo_handle_t *h, vyo_flags_t flags) noexcept {
  get_handle(h)->flags &= ~flags;
}
vyo_flags_t vyo_get_flags(vyo_handle_t *h) noexcept {
  return get_handle(h)->flags;
}

void vyo_set_program(const char *name) noexcept {
  g_program = name;
}
void vyo_no_setlocale(void) noexcept {
  g_no_setlocale = true;
}

void vyo_set_version_h(vyo_handle_t *h, const char *version) noexcept {
  h = get_handle(h);
  // A version containing '"' is ignored. In XML each call appends another version attribute to
  // attrs.
  if (!version || strchr(version, '"'))
    return;
  switch (h->style) {
  case VYO_STYLE_XML:
    h->attrs.append(" version=\"");
    xml_escape_append(h->attrs, version, strlen(version), true);
    h->attrs.putc('"');
    break;
  case VYO_STYLE_JSON:
    mem_free(h->version);
    h->version = mem_strdup(version);
    break;
  case VYO_STYLE_ENCODER:
    encoder_op(h, VYO_OP_VERSION, nullptr, version);
    break;
  default:
    break;
  }
}

void vyo_set_version(const char *version) noexcept {
  vyo_set_version_h(nullptr, version);
}

void vyo_set_info(vyo_handle_t *h, vyo_info_t *info, int count) noexcept {
  h = get_handle(h);
  // A negative count means counting entries up to the first one with a null vi_name.
  if (count < 0 && info) {
    count = 0;
    while (info[count].vi_name)
      count++;
  }
  h->info = info;
  h->ninfo = info ? count : 0;
}

void vyo_set_leading_xpath(vyo_handle_t *h, const char *path) noexcept {
  h = get_handle(h);
  mem_free(h->leading_xpath);
  h->leading_xpath = mem_strdup(path);
}

void vyo_set_formatter(vyo_handle_t *h, vyo_formatter_t func,
                       vyo_checkpointer_t checkpoint) noexcept {
  h = get_handle(h);
  h->formatter = func;
  h->checkpoint = checkpoint;
}

void vyo_set_depth(vyo_handle_t *h, int depth) noexcept {
  h = get_handle(h);
  if (depth <= 0)
    return;
  // With top 3, depth 2 and 5 frames, 3+2 >= 5, so the stack grows to 5+kFrameGrowth frames and
  // the new frames are zero-filled. If the allocation fails, top and depth stay unchanged.
  if (h->top + depth >= h->nframes) {
    int want = h->top + depth + kFrameGrowth;
    auto *s = static_cast<Frame *>(mem_realloc(h->stack, sizeof(Frame) * size_t(want)));
    if (!s) {
      complain(h, "vyo_depth_check: out of memory (%d)", want);
      return;
    }
    memset(static_cast<void *>(s + h->nframes), 0, sizeof(Frame) * size_t(want - h->nframes));
    h->stack = s;
    h->nframes = want;
  }
  h->top += depth;
  h->depth = uint16_t(h->depth + depth);
}

void vyo_set_private(vyo_handle_t *h, void *data) noexcept {
  get_handle(h)->private_data = data;
}
void *vyo_get_private(vyo_handle_t *h) noexcept {
  return get_handle(h)->private_data;
}

void vyo_set_encoder(vyo_handle_t *h, vyo_encoder_func_t func) noexcept {
  h = get_handle(h);
  h->encoder = func;
  h->style = VYO_STYLE_ENCODER;
}

vyo_encoder_func_t vyo_get_encoder(vyo_handle_t *h) noexcept {
  return get_handle(h)->encoder;
}

} // extern "C"
