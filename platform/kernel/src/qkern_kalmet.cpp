// The device-route module stand-in: a list of entries and the callbacks of
// its clients. See qkern/kalmet.h.
#include <string.h>

#include <kern/errno.h>
#include <kern/lock.h>
#include <kern/malloc.h>
#include <qkern/kalmet.h>

// Entries form a singly linked list with the newest first. ke_nports counts the valid ke_ports,
// kept within 0 to KALMET_MAX_VC_PORTS by set_ports.
struct kalmet_entry {
  kalmet_entry *ke_next;
  uint32_t ke_local, ke_remote, ke_global, ke_member;
  int ke_nports;
  int ke_self_route;
  kalmet_vc_port_t ke_ports[KALMET_MAX_VC_PORTS];
};

namespace {

MALLOC_DEFINE(M_KALMET, "kalmet", "device-route stand-in");

// used marks an allocated id; both callbacks stay null until registered, and announce skips null
// ones.
struct Client {
  bool used;
  kalmet_table_change_cb_t table_cb;
  void *table_ctx;
  kalmet_self_member_change_cb_t member_cb;
  void *member_ctx;
};

// g_change serialises changes and is held while callbacks run; g_lock
// guards the fields below for the short reads and writes.
struct mtx g_change, g_lock;
bool g_init;
Client g_clients[KALMET_MAX_CLIENTS];
kalmet_entry *g_entries;
int g_self_member;
// Error codes set by the test hooks. While nonzero they are returned in place of the normal
// result.
int g_fail_member, g_fail_register;

void init_once() {
  // Kernel start-up is single-threaded; tests call in before any thread.
  if (!g_init) {
    mtx_init(&g_change, "kalmet change", NULL, MTX_DEF);
    mtx_init(&g_lock, "kalmet table", NULL, MTX_DEF);
    g_init = true;
  }
}

// The client table is copied under g_lock and the callbacks run from the copy without it. A
// callback may therefore call functions that take g_lock, such as kalmet_self_member_id. Callers
// hold g_change, so announcements never overlap.
void announce(int op, kalmet_entry *e) {
  Client snap[KALMET_MAX_CLIENTS];
  mtx_lock(&g_lock);
  memcpy(snap, g_clients, sizeof(snap));
  mtx_unlock(&g_lock);
  for (const Client &c : snap) {
    if (c.used && c.table_cb != NULL) {
      c.table_cb(op, e, c.table_ctx);
    }
  }
}

// Clamps the count: -3 stores no ports, and a count above KALMET_MAX_VC_PORTS copies only that
// many.
void set_ports(kalmet_entry *e, const kalmet_vc_port_t *ports, int nports) {
  if (nports < 0) {
    nports = 0;
  }
  if (nports > KALMET_MAX_VC_PORTS) {
    nports = KALMET_MAX_VC_PORTS;
  }
  e->ke_nports = nports;
  if (nports > 0) {
    memcpy(e->ke_ports, ports, (size_t)nports * sizeof(*ports));
  }
}

} // namespace

extern "C" {

// An injected failure is returned without allocating. Otherwise the lowest free slot becomes the
// id, and ENOSPC is returned when every slot is used.
int kalmet_client_id_alloc(int *id) {
  init_once();
  mtx_lock(&g_lock);
  int err = g_fail_register;
  if (err == 0) {
    err = ENOSPC;
    for (int i = 0; i < KALMET_MAX_CLIENTS; i++) {
      if (!g_clients[i].used) {
        g_clients[i].used = true;
        *id = i;
        err = 0;
        break;
      }
    }
  }
  mtx_unlock(&g_lock);
  return err;
}

void kalmet_client_id_free(int id) {
  init_once();
  if (id < 0 || id >= KALMET_MAX_CLIENTS) {
    return;
  }
  // Taken with the change lock so no callback of the client is running
  // when this returns.
  mtx_lock(&g_change);
  mtx_lock(&g_lock);
  memset(&g_clients[id], 0, sizeof(g_clients[id]));
  mtx_unlock(&g_lock);
  mtx_unlock(&g_change);
}

int kalmet_self_member_id(int *member) {
  init_once();
  mtx_lock(&g_lock);
  int err = g_fail_member;
  if (err == 0) {
    *member = g_self_member;
  }
  mtx_unlock(&g_lock);
  return err;
}

// Sets one callback of a client: 0, EINVAL for an unknown id or no callback.
static int client_set(int client_id, bool table, void *cb, void *ctx) {
  init_once();
  if (client_id < 0 || client_id >= KALMET_MAX_CLIENTS || cb == NULL) {
    return EINVAL;
  }
  mtx_lock(&g_lock);
  Client &c = g_clients[client_id];
  // The injected failure is checked first, then whether the id was allocated; registering on a
  // free slot gives EINVAL.
  int err = g_fail_register != 0 ? g_fail_register : c.used ? 0 : EINVAL;
  if (err == 0 && table) {
    c.table_cb = reinterpret_cast<kalmet_table_change_cb_t>(cb);
    c.table_ctx = ctx;
  } else if (err == 0) {
    c.member_cb = reinterpret_cast<kalmet_self_member_change_cb_t>(cb);
    c.member_ctx = ctx;
  }
  mtx_unlock(&g_lock);
  return err;
}

int kalmet_table_change_register(int client_id, kalmet_table_change_cb_t cb, void *ctx) {
  return client_set(client_id, true, reinterpret_cast<void *>(cb), ctx);
}

int kalmet_self_member_change_register(int client_id, kalmet_self_member_change_cb_t cb,
                                       void *ctx) {
  return client_set(client_id, false, reinterpret_cast<void *>(cb), ctx);
}

uint32_t kalmet_entry_local_id(const kalmet_entry_t *e) {
  return e->ke_local;
}
uint32_t kalmet_entry_remote_id(const kalmet_entry_t *e) {
  return e->ke_remote;
}
uint32_t kalmet_entry_global_id(const kalmet_entry_t *e) {
  return e->ke_global;
}
uint32_t kalmet_entry_member_id(const kalmet_entry_t *e) {
  return e->ke_member;
}

int kalmet_entry_vc_port(const kalmet_entry_t *e, int unused, int index, kalmet_vc_port_t *out) {
  (void)unused;
  // The index is checked against the entry's port count, so reading past ke_nports gives ENOENT;
  // the second argument is ignored.
  if (e == NULL || out == NULL || index < 0 || index >= e->ke_nports) {
    return ENOENT;
  }
  *out = e->ke_ports[index];
  return 0;
}

int kalmet_entry_is_self_route(const kalmet_entry_t *e) {
  return e->ke_self_route;
}

const char *kalmet_op2str(int op) {
  switch (op) {
  case KALMET_OP_ADD:
    return "ADD";
  case KALMET_OP_DELETE:
    return "DELETE";
  case KALMET_OP_CHANGE:
    return "CHANGE";
  default:
    return "UNKNOWN";
  }
}

kalmet_entry_t *kalmet_test_entry_add(uint32_t local, uint32_t remote, uint32_t global,
                                      uint32_t member, const kalmet_vc_port_t *ports, int nports,
                                      int self_route) {
  init_once();
  // The entry is filled before any lock is taken. It is linked at the head and announced as ADD
  // while g_change is held, so clients see changes in order.
  auto *e = static_cast<kalmet_entry *>(malloc(sizeof(kalmet_entry), M_KALMET, M_WAITOK | M_ZERO));
  e->ke_local = local;
  e->ke_remote = remote;
  e->ke_global = global;
  e->ke_member = member;
  e->ke_self_route = self_route;
  set_ports(e, ports, nports);
  mtx_lock(&g_change);
  mtx_lock(&g_lock);
  e->ke_next = g_entries;
  g_entries = e;
  mtx_unlock(&g_lock);
  announce(KALMET_OP_ADD, e);
  mtx_unlock(&g_change);
  return e;
}

void kalmet_test_entry_change(kalmet_entry_t *e, const kalmet_vc_port_t *ports, int nports) {
  init_once();
  mtx_lock(&g_change);
  set_ports(e, ports, nports);
  announce(KALMET_OP_CHANGE, e);
  mtx_unlock(&g_change);
}

void kalmet_test_announce(int op, kalmet_entry_t *e) {
  init_once();
  mtx_lock(&g_change);
  announce(op, e);
  mtx_unlock(&g_change);
}

void kalmet_test_entry_delete(kalmet_entry_t *e) {
  init_once();
  mtx_lock(&g_change);
  mtx_lock(&g_lock);
  // An entry missing from the list is still announced and freed. The free comes after g_change is
  // released, so the pointer is valid only during the DELETE callbacks.
  for (kalmet_entry **pp = &g_entries; *pp != NULL; pp = &(*pp)->ke_next) {
    if (*pp == e) {
      *pp = e->ke_next;
      break;
    }
  }
  mtx_unlock(&g_lock);
  announce(KALMET_OP_DELETE, e);
  mtx_unlock(&g_change);
  free(e, M_KALMET);
}

void kalmet_test_set_self_member(int member) {
  init_once();
  mtx_lock(&g_change);
  mtx_lock(&g_lock);
  bool changed = g_self_member != member;
  g_self_member = member;
  Client snap[KALMET_MAX_CLIENTS];
  memcpy(snap, g_clients, sizeof(snap));
  mtx_unlock(&g_lock);
  // Callbacks run only on a real change; setting the same member twice notifies once.
  if (changed) {
    for (const Client &c : snap) {
      if (c.used && c.member_cb != NULL) {
        c.member_cb(c.member_ctx, member);
      }
    }
  }
  mtx_unlock(&g_change);
}

void kalmet_test_fail_self_member(int err) {
  init_once();
  mtx_lock(&g_lock);
  g_fail_member = err;
  mtx_unlock(&g_lock);
}

void kalmet_test_fail_register(int err) {
  init_once();
  mtx_lock(&g_lock);
  g_fail_register = err;
  mtx_unlock(&g_lock);
}

void kalmet_test_reset(void) {
  init_once();
  mtx_lock(&g_change);
  mtx_lock(&g_lock);
  // Entries are freed without any DELETE announcement. Clients, the self member and both injected
  // failures return to zero.
  while (g_entries != NULL) {
    kalmet_entry *e = g_entries;
    g_entries = e->ke_next;
    free(e, M_KALMET);
  }
  memset(g_clients, 0, sizeof(g_clients));
  g_self_member = 0;
  g_fail_member = g_fail_register = 0;
  mtx_unlock(&g_lock);
  mtx_unlock(&g_change);
}

} // extern "C"
