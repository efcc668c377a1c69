// The provisioning server tree: configured servers at the top level, the
// servers a redirect named as children of the entry that redirected. The
// current server is a copy in the daemon object, identified by the triple
// (URL, port, parent URL).
#include <cstdlib>
#include <cstring>

#include "orbend_server_list.h"

namespace tavix::orben {

namespace {

// Lets a null parent URL be traced as an empty string instead of passing null to the format.
const char *or_empty(const char *s) {
  return s != nullptr ? s : "";
}

// Depth first: each entry, then its children.
orbend_server_entry_t *find_in(orbend_server_list_t *list, const char *url, long port,
                               const char *parent_url) {
  // Returns the first match in visiting order: an entry, its whole subtree, then its next sibling.
  // The parent URL is part of the match, so the same URL and port under two different parents are
  // two distinct entries.
  for (orbend_server_entry_t *e = list->sl_first; e != nullptr; e = e->next) {
    orbend_trace(ORBEND_TRACE_CONFIG, "%s: Server entry:%s", "orbend_find_server_entry_in_list",
                 e->url);
    if (is_orbend_entry_equal_to_url(e, url, port, parent_url))
      return e;
    if (orbend_server_entry_t *below = find_in(&e->children, url, port, parent_url))
      return below;
  }
  return nullptr;
}

} // namespace

// sl_last always points at the link the next append writes: &sl_first when the list is empty, else
// the last entry's next field. This lets append work without a special case for an empty list.
void orbend_list_init(orbend_server_list_t *list) {
  list->sl_first = nullptr;
  list->sl_last = &list->sl_first;
}

// Appends in constant time by writing through sl_last, then moving sl_last to the new entry's next
// field. Clearing e->next keeps the list terminated and drops whatever link e carried before.
void orbend_list_append(orbend_server_list_t *list, orbend_server_entry_t *e) {
  e->next = nullptr;
  *list->sl_last = e;
  list->sl_last = &e->next;
}

orbend_server_entry_t *orbend_allocate_server_entry(const char *url, size_t len, int kind,
                                                    orbend_server_entry_t *parent) {
  auto *e = static_cast<orbend_server_entry_t *>(std::calloc(1, sizeof(orbend_server_entry_t)));
  orbend_server_entry_t *url_e = e;
  ORBEND_ASSERT("orbend_allocate_server_entry", url_e != NULL);
  // Clamps len to the buffer, and strnlen stops the copy at the first NUL. Since calloc zeroed the
  // entry, the unused bytes stay zero. With a 64-byte field and a 100-byte URL, 64 bytes are
  // copied, then the last one is overwritten, keeping 63 characters. Port and cert stay zero and
  // null.
  if (len > sizeof e->url)
    len = sizeof e->url;
  if (url != nullptr)
    std::memcpy(e->url, url, strnlen(url, len));
  e->url[sizeof e->url - 1] = '\0';
  e->kind = kind;
  e->parent = parent;
  orbend_list_init(&e->children);
  return e;
}

// Null is a no-op. Children are freed recursively before the entry, so a whole redirect subtree
// goes with it.
void orbend_free_server_entry(orbend_server_entry_t *e) {
  if (e == nullptr)
    return;
  orbend_delete_server_list(&e->children);
  std::free(e->cert);
  std::free(e);
}

void orbend_delete_server_list(orbend_server_list_t *list) {
  if (list == nullptr)
    return;
  // The head is unlinked before it is freed, so the list never points at freed memory. The final
  // init resets sl_last, which would otherwise point into a freed entry.
  while (orbend_server_entry_t *e = list->sl_first) {
    list->sl_first = e->next;
    orbend_trace(ORBEND_TRACE_SM, "%s: Deleting: %s", "orbend_delete_server_list", e->url);
    orbend_free_server_entry(e);
  }
  orbend_list_init(list);
}

int is_orbend_entry_equal_to_url(const orbend_server_entry_t *e, const char *url, long port,
                                 const char *parent_url) {
  if (e == nullptr || url == nullptr)
    return 0;
  orbend_trace(ORBEND_TRACE_SM, "%s: ENT:%s:%ld, URL:%s, parURL:%s, port:%ld",
               "is_orbend_entry_equal_to_url", e->url, e->port, url, or_empty(parent_url), port);
  // URL and port must both match, and the comparison is bounded by the field size. An entry with a
  // parent matches only when parent_url names that parent. A top-level entry matches only when
  // parent_url is null or empty.
  if (std::strncmp(e->url, url, sizeof e->url) != 0 || e->port != port)
    return 0;
  if (e->parent != nullptr)
    return parent_url != nullptr &&
                   std::strncmp(e->parent->url, parent_url, sizeof e->parent->url) == 0
               ? 1
               : 0;
  return parent_url == nullptr || parent_url[0] == '\0' ? 1 : 0;
}

int orbend_find_server_entry_in_list(orbend_server_list_t *list, const char *url, long port,
                                     const char *parent_url, orbend_server_entry_t **found) {
  // A null list returns 0 and leaves *found untouched. Otherwise *found is written on a miss too,
  // set to null.
  if (list == nullptr)
    return 0;
  orbend_server_entry_t *hit = find_in(list, url, port, parent_url);
  if (found != nullptr)
    *found = hit;
  return hit != nullptr ? 1 : 0;
}

int orbend_find_server_entry_with_name(const char *url, long port, const char *parent_url,
                                       orbend_server_entry_t **found) {
  // The search runs under the daemon mutex, but the entry pointer is handed out after that mutex
  // is released.
  if (url == nullptr || url[0] == '\0')
    return 0;
  orbend_t *o = orbend_init();
  orbend_trace(ORBEND_TRACE_CONFIG, "%s: Searching for URL %s",
               "orbend_find_server_entry_with_name", url);
  tavix::base::LockGuard guard(o->mutex);
  int r = orbend_find_server_entry_in_list(&o->server_list, url, port, parent_url, found);
  return r;
}

void orbend_clear_current(orbend_t *o) {
  o->curr_port = 0;
  o->curr_url[0] = '\0';
  o->curr_parent_url[0] = '\0';
  std::free(o->curr_cert);
  o->curr_cert = nullptr;
}

void orbend_copy_to_current_entry(orbend_t *o, orbend_server_entry_t *e) {
  // Clearing first leaves curr_parent_url empty for a top-level entry. That matches the equality
  // rule above, so the current triple finds this same entry later. The current server owns its own
  // copy of the cert, so it outlives the entry.
  orbend_clear_current(o);
  orbend_copy_text(o->curr_url, e->url, sizeof o->curr_url);
  if (e->parent != nullptr)
    orbend_copy_text(o->curr_parent_url, e->parent->url, sizeof o->curr_parent_url);
  o->curr_port = e->port;
  if (e->cert != nullptr) {
    o->curr_cert = strdup(e->cert);
    ORBEND_ASSERT("orbend_copy_to_current_entry", o->curr_cert);
  }
}

// Returns 1 for the next server in order and 2 when the walk wrapped or restarted at the first
// configured server. It returns 0 only when no server is configured, and then the current server
// is cleared. Example: configured A and B, with A redirected to children C and D. From D there is
// no next, so A's children are deleted and B is chosen (1). From B there is no next and no parent,
// so A is chosen (2).
int orbend_get_next_server(void) {
  const char *fn = "orbend_get_next_server";
  orbend_t *o = orbend_init();
  tavix::base::LockGuard guard(o->mutex);
  orbend_trace(ORBEND_TRACE_SM, "%s: Current Server:%s, parent:%s", fn, o->curr_url,
               o->curr_parent_url);
  orbend_server_entry_t *cur = nullptr;
  orbend_find_server_entry_in_list(&o->server_list, o->curr_url, o->curr_port, o->curr_parent_url,
                                   &cur);
  orbend_server_entry_t *cand = nullptr;
  int result = 1;
  if (cur == nullptr) {
    cand = o->server_list.sl_first;
    // With no current URL this is a fresh start (1). A current server that is no longer found
    // counts as exhausted (2).
    result = o->curr_url[0] == '\0' ? 1 : 2;
  } else {
    orbend_trace(ORBEND_TRACE_SM, "%s: Found :%s", fn, cur->url);
    if (cur->kind == ORBEND_ENTRY_REDIRECT && cur->children.sl_first != nullptr) {
      cand = cur->children.sl_first;
    } else {
      orbend_server_entry_t *at = cur;
      cand = at->next;
      while (cand == nullptr) {
        orbend_server_entry_t *parent = at->parent;
        if (parent == nullptr) {
          cand = o->server_list.sl_first;
          result = 2;
          break;
        }
        // Every server of this redirect branch was tried: drop it.
        orbend_delete_server_list(&parent->children);
        at = parent;
        cand = at->next;
      }
    }
  }
  if (cand == nullptr) {
    orbend_clear_current(o);
    return 0;
  }
  orbend_trace(ORBEND_TRACE_SM, "%s: Next Server:%s, url_list exhausted:%s", fn, cand->url,
               result == 2 ? "yes" : "no");
  orbend_copy_to_current_entry(o, cand);
  return result;
}

int orbend_get_first_server_url(char *url, char *parent_url, long *port, size_t size) {
  ORBEND_ASSERT("orbend_get_first_server_url", url != NULL);
  orbend_t *o = orbend_init();
  // parent_url and port are only zeroed, never filled. The copy is bounded by the smaller of size
  // and the current-URL field. A size of 0 returns 0.
  std::memset(url, 0, size);
  if (parent_url != nullptr)
    std::memset(parent_url, 0, size);
  if (port != nullptr)
    *port = 0;
  tavix::base::LockGuard guard(o->mutex);
  int r = 0;
  if (o->server_list.sl_first != nullptr && size > 0) {
    orbend_copy_text(url, o->server_list.sl_first->url,
                     size < sizeof o->curr_url ? size : sizeof o->curr_url);
    r = 1;
  }
  return r;
}

const char *orbend_get_uri_postfix(char *buf, size_t size) {
  orbend_t *o = orbend_init();
  tavix::base::LockGuard guard(o->mutex);
  // Uses the default postfix when none is configured, and returns buf so the call can be used as
  // an expression.
  orbend_copy_text(buf, o->uri_postfix[0] != '\0' ? o->uri_postfix : ORBEND_DEFAULT_URI_POSTFIX,
                   size);
  return buf;
}

const char *orbend_get_ca_cert_file(char *buf, size_t size) {
  orbend_t *o = orbend_init();
  tavix::base::LockGuard guard(o->mutex);
  orbend_copy_text(buf, o->ca_cert_file, size);
  return buf;
}

} // namespace tavix::orben
