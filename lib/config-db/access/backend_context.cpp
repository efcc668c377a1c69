// The dynamic-backend context: the callbacks through which a process serves
// configuration objects that live in no database file, and two checks of
// values and keys against the schema for such a backend. One context is
// current per process; the caller owns it, and a context freed while current
// leaves none current, so no call reaches freed callbacks.
#include <stdlib.h>
#include <string.h>

#include "access_internal.h"

using tavix::varnel::kMaxIdents;
using tavix::varnel::kMaxKey;
using tavix::varnel::access::node_has;

namespace {

ddax_context_t *g_current; // process-wide, one reading thread

constexpr int kScratch = 1024; // parse and identifier scratch
constexpr uint32_t kKeySelection = 0xc00;

void clear(uintptr_t *data) {
  if (data)
    *data = 0;
}

} // namespace

extern "C" ddax_context_t *ddax_create_context(void) {
  return static_cast<ddax_context_t *>(calloc(1, sizeof(ddax_context_t)));
}

extern "C" void ddax_free_context(ddax_context_t *ctx) {
  if (ctx && ctx == g_current)
    g_current = nullptr;
  free(ctx);
}

extern "C" ddax_context_t *ddax_set_context(ddax_context_t *ctx) {
  ddax_context_t *old = g_current;
  g_current = ctx;
  return old;
}

extern "C" int ddax_has_context(void) {
  return g_current != nullptr;
}

extern "C" void ddax_clear_context(void) {
  g_current = nullptr;
}

extern "C" void ddax_set_data(ddax_context_t *ctx, uintptr_t data) {
  if (!ctx)
    ctx = g_current;
  if (ctx)
    ctx->ddax_data = data;
}

extern "C" uintptr_t ddax_get_data(ddax_context_t *ctx) {
  if (!ctx)
    ctx = g_current;
  return ctx ? ctx->ddax_data : 0;
}

extern "C" void ddax_set_value_cb(ddax_context_t *ctx, ddax_value_cb_t cb) {
  if (ctx)
    ctx->value_cb = cb;
}
extern "C" void ddax_set_get_child_cb(ddax_context_t *ctx, ddax_get_child_cb_t cb) {
  if (ctx)
    ctx->get_child_cb = cb;
}
extern "C" void ddax_set_first_element_cb(ddax_context_t *ctx, ddax_first_element_cb_t cb) {
  if (ctx)
    ctx->first_element_cb = cb;
}
extern "C" void ddax_set_next_element_cb(ddax_context_t *ctx, ddax_next_element_cb_t cb) {
  if (ctx)
    ctx->next_element_cb = cb;
}

extern "C" int ddax_call_value(void *handle, void *obj, ddl_node_t *node, const void **value,
                               int *size) {
  if (!g_current || !g_current->value_cb)
    return 0;
  return g_current->value_cb(handle, obj, node, value, size);
}

extern "C" int ddax_call_get_child(void *parent, ddl_node_t *node, uint32_t *presence,
                                   uintptr_t *data) {
  if (!g_current || !g_current->get_child_cb)
    return 0;
  clear(data);
  return g_current->get_child_cb(g_current, parent, node, presence, data);
}

extern "C" int ddax_call_first_element(void *, void *ctn, const void *key, int key_length,
                                       ddl_node_t **node, uintptr_t *data) {
  if (!g_current || !g_current->first_element_cb)
    return 0;
  clear(data);
  return g_current->first_element_cb(g_current, ctn, key, key_length, node, data);
}

extern "C" int ddax_call_next_element(void *, void *ctn, void *prev, const void *key,
                                      int key_length, ddl_node_t **node, uintptr_t *data) {
  if (!g_current || !g_current->next_element_cb)
    return 0;
  clear(data);
  return g_current->next_element_cb(g_current, ctn, prev, key, key_length, node, data);
}

// ---- Schema checks for a backend ------------------------------------------------

extern "C" int ddax_valid_node_value(uint32_t node_id, const char *text) {
  ddl_node_t *node = ddl_node_by_id(node_id);
  if (!node)
    return 0;
  if (!text)
    return node_has(node, DNF_MANDATORY) ? 0 : 1;
  char scratch[kScratch];
  uint32_t flags = 0;
  return ddl_type_from_string_flags(node, scratch, sizeof scratch, &flags, text, nullptr, 0) == 0;
}

extern "C" int ddax_match_key(uint32_t node_id, const char *text, const void *key, int length) {
  ddl_node_t *node = ddl_node_by_id(node_id);
  if (!node || !text || !key || length < 0)
    return 0;
  if (node->dn_type == TYPE_OBJREF)
    node = ddl_node_ref(node);
  if (!node)
    return 0;
  // The blank-separated words of the text go, in order, to the identifier
  // children of the node, at their positions among its children.
  char words[kScratch];
  snprintf(words, sizeof words, "%s", text);
  const char *texts[kMaxIdents] = {};
  char *save = nullptr;
  char *w = strtok_r(words, " \t", &save);
  int i = 0;
  for (ddl_node_t *c = ddl_node_children(node); c && c->dn_name && i < kMaxIdents; c++, i++) {
    if (!(c->dn_flags & (DNF_IDENTIFIER | DNF_IDENTMATCH)))
      continue;
    if (!w)
      break;
    texts[i] = w;
    w = strtok_r(nullptr, " \t", &save);
  }
  if (w)
    return 0; // more words than identifiers
  const char *idents[kMaxIdents];
  char scratch[kScratch];
  if (!db_check_idents(node, idents, texts, scratch, sizeof scratch, 0))
    return 0;
  uint8_t built[kMaxKey];
  int size = sizeof built;
  uint32_t options = kKeySelection;
  if (dom_make_key(node, idents, &options, built, &size, nullptr, 0) != 0)
    return 0;
  return size == length && memcmp(built, key, size_t(length)) == 0;
}
