// Encoder libraries: the process-wide registry of named encoder functions and
// the search path of directories holding "<name>.enc" shared libraries, loaded
// with immediate binding on first use. A loaded library stays loaded while its
// registry entry exists; vyo_encoders_clean closes them all.
#include <dlfcn.h>
#include <sys/auxv.h>

#include <cstdio>

#include "vyo_private.h"

namespace tavix::vyo {
namespace {

// One registry node. library holds the handle of the shared library the function came from, or
// null for a function added with vyo_encoder_register, and only a non-null one is closed by
// vyo_encoders_clean.
struct EncoderEntry {
  EncoderEntry *next;
  char *name;
  vyo_encoder_func_t func;
  void *library;
};

// One search directory, held as an owned copy of the caller's string.
struct PathEntry {
  PathEntry *next;
  char *dir;
};

EncoderEntry *g_encoders;
PathEntry *g_path;
// Every public entry point calls path_setup first, so the default "encoder/" directory is always
// the first one searched and is added only once per process.
bool g_path_set_up;

// Indexed by operation number; vyo_encoder_op_name returns "unknown" for numbers past the end.
constexpr const char *kOpNames[] = {
    "unknown",    "create",         "open_container",  "close_container", "open_list",
    "close_list", "open_leaf_list", "close_leaf_list", "open_instance",   "close_instance",
    "string",     "content",        "finish",          "flush",           "destroy",
    "attr",       "version",
};

// Appends at the tail, so directories are searched in the order they were added; if an allocation
// fails, the directory is dropped without a report.
void path_append(const char *dir) {
  auto *p = static_cast<PathEntry *>(mem_realloc(nullptr, sizeof(PathEntry)));
  if (!p)
    return;
  p->next = nullptr;
  p->dir = mem_strdup(dir);
  if (!p->dir) {
    mem_free(p);
    return;
  }
  PathEntry **pp = &g_path;
  while (*pp)
    pp = &(*pp)->next;
  *pp = p;
}

void path_setup() {
  if (g_path_set_up)
    return;
  g_path_set_up = true;
  // A relative directory, so load_encoder skips it in a set-id process.
  path_append("encoder/");
}

EncoderEntry *find_encoder(const char *name) {
  for (EncoderEntry *e = g_encoders; e; e = e->next)
    if (strcmp(e->name, name) == 0)
      return e;
  return nullptr;
}

// Takes the library handle only on success; on failure the caller still owns it and must close it,
// as load_encoder does.
EncoderEntry *append_encoder(const char *name, vyo_encoder_func_t func, void *library) {
  auto *e = static_cast<EncoderEntry *>(mem_realloc(nullptr, sizeof(EncoderEntry)));
  if (!e)
    return nullptr;
  e->next = nullptr;
  e->name = mem_strdup(name);
  e->func = func;
  e->library = library;
  if (!e->name) {
    mem_free(e);
    return nullptr;
  }
  EncoderEntry **pp = &g_encoders;
  while (*pp)
    pp = &(*pp)->next;
  *pp = e;
  return e;
}

// Tries each directory in turn and keeps the first library dlopen accepts, so later directories
// are never tried. The library must export vyo_encoder_library_init, return 0 from it and set
// vei_handler, or it is closed again.
EncoderEntry *load_encoder(const char *name) {
  void *lib = nullptr;
  // A set-id process loads no code from directories relative to the
  // working directory, which the invoking user chooses.
  bool secure = getauxval(AT_SECURE) != 0;
  for (PathEntry *p = g_path; p && !lib; p = p->next) {
    if (secure && p->dir[0] != '/')
      continue;
    char file[1024];
    // For directory "encoder/" and name "csv" this builds "encoder//csv.enc", which the file
    // system resolves like a single slash.
    int n = snprintf(file, sizeof file, "%s/%s.enc", p->dir, name);
    // A name that would be truncated is skipped rather than opened under a shortened path.
    if (n < 0 || size_t(n) >= sizeof file)
      continue;
    // RTLD_NOW resolves every symbol now, so a library with a missing one fails here and not in
    // the middle of output.
    lib = dlopen(file, RTLD_NOW);
  }
  if (!lib)
    return nullptr;
  auto init = reinterpret_cast<vyo_encoder_library_init_t>(dlsym(lib, "vyo_encoder_library_init"));
  if (!init) {
    dlclose(lib);
    return nullptr;
  }
  vyo_encoder_init_args_t args{};
  args.vei_version = VYO_ENCODER_VERSION;
  args.vei_handler = nullptr;
  if (init(&args) != 0 || !args.vei_handler) {
    dlclose(lib);
    return nullptr;
  }
  EncoderEntry *e = append_encoder(name, args.vei_handler, lib);
  if (!e) {
    dlclose(lib);
    return nullptr;
  }
  return e;
}

} // namespace
} // namespace tavix::vyo

using namespace tavix::vyo;

extern "C" {

void vyo_encoder_path_add(const char *dir) noexcept {
  path_setup();
  if (dir)
    path_append(dir);
}

void vyo_encoder_register(const char *name, vyo_encoder_func_t func) noexcept {
  path_setup();
  if (!name || find_encoder(name))
    return;
  append_encoder(name, func, nullptr);
}

void vyo_encoder_unregister(const char *name) noexcept {
  path_setup();
  if (!name)
    return;
  for (EncoderEntry **pp = &g_encoders; *pp; pp = &(*pp)->next) {
    if (strcmp((*pp)->name, name) == 0) {
      EncoderEntry *e = *pp;
      *pp = e->next;
      mem_free(e->name);
      mem_free(e);
      return;
    }
  }
}

// Afterwards the search path is empty, and because g_path_set_up stays true, "encoder/" is not
// added back.
void vyo_encoders_clean(void) noexcept {
  path_setup();
  while (g_encoders) {
    EncoderEntry *e = g_encoders;
    g_encoders = e->next;
    if (e->library)
      dlclose(e->library);
    mem_free(e->name);
    mem_free(e);
  }
  while (g_path) {
    PathEntry *p = g_path;
    g_path = p->next;
    mem_free(p->dir);
    mem_free(p);
  }
}

int vyo_encoder_init(vyo_handle_t *h, const char *name) noexcept {
  path_setup();
  h = get_handle(h);
  // A name with '/' or ':' is refused before any lookup, which keeps the file name built from it
  // inside a search directory.
  if (!name || strchr(name, '/') || strchr(name, ':'))
    return -1;
  EncoderEntry *e = find_encoder(name);
  if (!e)
    e = load_encoder(name);
  if (!e)
    return -1;
  // The style is switched before the CREATE call, and the encoder's own return value becomes the
  // result.
  h->encoder = e->func;
  h->style = VYO_STYLE_ENCODER;
  return e->func(h, VYO_OP_CREATE, nullptr, nullptr, h->private_data);
}

vyo_handle_t *vyo_encoder_create(const char *name, vyo_flags_t flags) noexcept {
  vyo_handle_t *h = vyo_create(VYO_STYLE_ENCODER, flags);
  if (!h)
    return nullptr;
  if (vyo_encoder_init(h, name) < 0) {
    vyo_destroy(h);
    return nullptr;
  }
  return h;
}

int vyo_encoder_handle(vyo_handle_t *h, unsigned op, const char *name, const char *value) noexcept {
  return encoder_op(get_handle(h), op, name, value);
}

const char *vyo_encoder_op_name(unsigned op) noexcept {
  return op < sizeof(kOpNames) / sizeof(kOpNames[0]) ? kOpNames[op] : "unknown";
}

} // extern "C"
