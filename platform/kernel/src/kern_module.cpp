// SYSINIT ordering, module records and loading, and event-handler lists.
// SYSINIT and module metadata records register themselves before main()
// (intrusive lists, no allocation); kern_boot() sorts the SYSINITs by stage,
// then order, then registration, and runs them. A module loads at its
// SYSINIT when every dependency is present within its version range.
#include <algorithm>
#include <vector>

#include <kern/eventhandler.h>
#include <kern/malloc.h>
#include <kern/module.h>
#include <kern/shim.h>
#include <kern/systm.h>

// A module known to the kernel: provided (built in) or declared by a record.
struct module {
  const char *name;
  int version;
  const moduledata_t *data; // NULL for a provided (built-in) module
  // Set for provided modules and after a successful MOD_LOAD. Cleared by a successful MOD_UNLOAD
  // or by kern_module_withdraw.
  int loaded;
  struct module *next;
};

namespace {

struct sysinit *sysinits;
struct sysinit *sysuninits;
// One counter serves both lists and records registration order, which is the last sort key in
// kern_boot.
uint64_t sysinit_seq;
struct mod_metadata *metadata;
// Created on first use, it holds every trace line as a single NUL-terminated string.
std::vector<char> *boot_trace;

struct module *modules;
pthread_mutex_t mod_lock = PTHREAD_MUTEX_INITIALIZER;

struct module *find_module(const char *name) {
  for (struct module *m = modules; m != nullptr; m = m->next) {
    if (strcmp(m->name, name) == 0) {
      return m;
    }
  }
  return nullptr;
}

int module_version(const char *name) {
  for (struct mod_metadata *md = metadata; md != nullptr; md = md->md_next) {
    if (md->md_type == MDT_VERSION && strcmp(md->md_module, name) == 0) {
      return md->md_version;
    }
  }
  // A module with no MDT_VERSION record counts as version 1.
  return 1;
}

void trace(const char *fmt, ...) __attribute__((format(__printf__, 1, 2)));
void trace(const char *fmt, ...) {
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  if (n < 0) {
    return;
  }
  if (boot_trace == nullptr) {
    boot_trace = new std::vector<char>(1, '\0');
  }
  // The terminating NUL is removed before appending and restored afterwards, so data() stays a C
  // string. Because n is the untruncated length, it is capped at the 255 characters actually in
  // line.
  boot_trace->pop_back();
  boot_trace->insert(boot_trace->end(), line, line + std::min<size_t>((size_t)n, sizeof(line) - 1));
  boot_trace->push_back('\0');
}

eventhandler_list *eh_lists;
pthread_mutex_t eh_lock = PTHREAD_MUTEX_INITIALIZER;

} // namespace

extern "C" {

void kern_sysinit_register(struct sysinit *si) {
  // Each record is pushed onto the head, so the list runs in reverse registration order. seq
  // restores the original order when sorting.
  si->seq = ++sysinit_seq;
  si->next = sysinits;
  sysinits = si;
}

void kern_sysuninit_register(struct sysinit *si) {
  si->seq = ++sysinit_seq;
  si->next = sysuninits;
  sysuninits = si;
}

void kern_module_metadata_register(struct mod_metadata *md) {
  md->md_next = metadata;
  metadata = md;
}

int kern_boot(void) {
  std::vector<struct sysinit *> list;
  for (struct sysinit *si = sysinits; si != nullptr; si = si->next) {
    list.push_back(si);
  }
  // Entries with the same subsystem and order run in registration order, lower seq first.
  std::sort(list.begin(), list.end(), [](const struct sysinit *a, const struct sysinit *b) {
    if (a->subsystem != b->subsystem) {
      return a->subsystem < b->subsystem;
    }
    if (a->order != b->order) {
      return a->order < b->order;
    }
    return a->seq < b->seq;
  });
  for (struct sysinit *si : list) {
    trace("%07x:%07x %s\n", (unsigned)si->subsystem, (unsigned)si->order, si->name);
    // func is stored untyped and is called as a void(void *) with udata passed through.
    reinterpret_cast<void (*)(void *)>(si->func)(const_cast<void *>(si->udata));
  }
  // Returns how many SYSINITs ran; the sysuninit list is not run here.
  return (int)list.size();
}

const char *kern_boot_trace(void) {
  if (boot_trace == nullptr) {
    boot_trace = new std::vector<char>(1, '\0');
  }
  return boot_trace->data();
}

void kern_module_provide(const char *name, int version) {
  pthread_mutex_lock(&mod_lock);
  struct module *m = find_module(name);
  if (m == nullptr) {
    // A provided module is loaded at once and has no moduledata, so kern_module_event returns -1
    // for it.
    m = new ::module{name, version, nullptr, 1, modules};
    modules = m;
  }
  m->version = version;
  m->loaded = 1;
  pthread_mutex_unlock(&mod_lock);
}

// Runs as a SYSINIT with a module_decl. The record is created even when loading later fails, and
// in that case loaded stays 0.
void module_register_init(void *arg) {
  auto *decl = static_cast<const struct module_decl *>(arg);
  const moduledata_t *data = decl->md_data;
  const char *name = decl->md_name;
  pthread_mutex_lock(&mod_lock);
  struct module *m = find_module(name);
  if (m == nullptr) {
    m = new ::module{name, module_version(name), data, 0, modules};
    modules = m;
  }
  // Every dependency must be present, within its version range.
  for (struct mod_metadata *md = metadata; md != nullptr; md = md->md_next) {
    if (md->md_type != MDT_DEPEND || strcmp(md->md_module, name) != 0) {
      continue;
    }
    struct module *dep = find_module(md->md_cval);
    // For example, a range from 1 to 3 accepts a loaded dependency at version 2 but rejects one at
    // version 4.
    if (dep == nullptr || !dep->loaded || dep->version < md->md_depend.md_ver_minimum ||
        dep->version > md->md_depend.md_ver_maximum) {
      pthread_mutex_unlock(&mod_lock);
      printf("KLD %s: depends on %s - not available or version mismatch\n", name, md->md_cval);
      return;
    }
  }
  // The lock is released before the module's handler is called, so the handler can itself call the
  // locking functions here.
  pthread_mutex_unlock(&mod_lock);
  int error = data->evhand != nullptr ? data->evhand(m, MOD_LOAD, data->priv) : 0;
  if (error != 0) {
    printf("module_register_init: MOD_LOAD (%s, %p, %p) error %d\n", data->name,
           (void *)data->evhand, data->priv, error);
    return;
  }
  pthread_mutex_lock(&mod_lock);
  // loaded is set only after MOD_LOAD succeeds, so dependency checks that run later see the module
  // only once it has loaded.
  m->loaded = 1;
  pthread_mutex_unlock(&mod_lock);
}

const char *module_getname(module_t mod) {
  return mod->name;
}

int kern_module_event(const char *name, int event) {
  pthread_mutex_lock(&mod_lock);
  struct module *m = find_module(name);
  pthread_mutex_unlock(&mod_lock);
  // Provided modules and modules without a handler yield -1.
  if (m == nullptr || m->data == nullptr || m->data->evhand == nullptr) {
    return -1;
  }
  int error = m->data->evhand(m, event, m->data->priv);
  // Only a successful MOD_UNLOAD clears loaded; any other event leaves it unchanged.
  if (error == 0 && event == MOD_UNLOAD) {
    m->loaded = 0;
  }
  return error;
}

void kern_module_withdraw(const char *name) {
  pthread_mutex_lock(&mod_lock);
  struct module *m = find_module(name);
  if (m != nullptr) {
    // Marks the module unloaded without calling its handler. An unknown name is ignored.
    m->loaded = 0;
  }
  pthread_mutex_unlock(&mod_lock);
}

int kern_module_loaded(const char *name) {
  pthread_mutex_lock(&mod_lock);
  struct module *m = find_module(name);
  int r = m != nullptr && m->loaded;
  pthread_mutex_unlock(&mod_lock);
  return r;
}

// ---- event handlers ----

struct eventhandler_list *eventhandler_find_list(const char *name) {
  // Nothing here unlinks a list, so the returned pointer stays usable after the lock is dropped.
  pthread_mutex_lock(&eh_lock);
  struct eventhandler_list *l = eh_lists;
  while (l != nullptr && strcmp(l->el_name, name) != 0) {
    l = l->el_next;
  }
  pthread_mutex_unlock(&eh_lock);
  return l;
}

eventhandler_tag eventhandler_register(struct eventhandler_list *list, const char *name, void *func,
                                       void *arg, int priority) {
  // When no list is given, one is looked up by name under eh_lock and created on first use.
  if (list == nullptr) {
    pthread_mutex_lock(&eh_lock);
    list = eh_lists;
    while (list != nullptr && strcmp(list->el_name, name) != 0) {
      list = list->el_next;
    }
    if (list == nullptr) {
      // Lists live as long as the kernel, as in the kernel.
      list = static_cast<struct eventhandler_list *>(
          malloc(sizeof(*list), M_DEVBUF, M_WAITOK | M_ZERO));
      strlcpy(list->el_name, name, sizeof(list->el_name));
      mtx_init(&list->el_lock, list->el_name, "eventhandler list", MTX_DEF);
      list->el_next = eh_lists;
      eh_lists = list;
    }
    pthread_mutex_unlock(&eh_lock);
  }
  auto *ep = static_cast<struct eventhandler_entry *>(
      malloc(sizeof(struct eventhandler_entry), M_DEVBUF, M_WAITOK | M_ZERO));
  ep->ee_priority = priority;
  ep->ee_func = func;
  ep->ee_arg = arg;
  mtx_lock(&list->el_lock);
  struct eventhandler_entry **pp = &list->el_entries;
  // After every entry of lower or equal priority: equal ones in order.
  while (*pp != nullptr &&
         ((*pp)->ee_priority == EHE_DEAD_PRIORITY || (*pp)->ee_priority <= priority)) {
    // For example, with priorities 0, 5 and 10, a new entry of priority 5 goes after the existing
    // 5 and before the 10. Dead entries are stepped over as well.
    pp = &(*pp)->ee_next;
  }
  ep->ee_next = *pp;
  *pp = ep;
  mtx_unlock(&list->el_lock);
  return ep;
}

void eventhandler_deregister(struct eventhandler_list *list, eventhandler_tag tag) {
  mtx_lock(&list->el_lock);
  for (struct eventhandler_entry **pp = &list->el_entries; *pp != nullptr; pp = &(*pp)->ee_next) {
    if (*pp != tag) {
      continue;
    }
    // While el_runcount is nonzero the entry can't be freed, so it is only marked dead.
    if (list->el_runcount == 0) {
      *pp = tag->ee_next;
      free(tag, M_DEVBUF);
    } else {
      tag->ee_priority = EHE_DEAD_PRIORITY; // pruned when the last runner leaves
    }
    break;
  }
  mtx_unlock(&list->el_lock);
}

void eventhandler_prune_list(struct eventhandler_list *list) {
  // The caller must hold the list lock. Every entry marked dead is unlinked and freed.
  mtx_assert(&list->el_lock, MA_OWNED);
  struct eventhandler_entry **pp = &list->el_entries;
  while (*pp != nullptr) {
    if ((*pp)->ee_priority == EHE_DEAD_PRIORITY) {
      struct eventhandler_entry *dead = *pp;
      *pp = dead->ee_next;
      free(dead, M_DEVBUF);
    } else {
      pp = &(*pp)->ee_next;
    }
  }
}

} // extern "C"
