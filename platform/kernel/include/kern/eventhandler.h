/*
 * Event handlers (eventhandler(9)): named lists of handlers kept in priority
 * order (lower runs first; equal priorities in registration order). An
 * invocation drops the list's lock around each handler, so a handler may
 * register or deregister; a deregistered entry is only marked dead while the
 * list runs and removed when the last runner leaves.
 */
#ifndef TAVIX_KERN_EVENTHANDLER_H
#define TAVIX_KERN_EVENTHANDLER_H

#include <kern/lock.h>
#include <kern/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct eventhandler_entry {
  struct eventhandler_entry *ee_next;
  int ee_priority;
  void *ee_func;
  void *ee_arg;
};
#define EHE_DEAD_PRIORITY (-1)

struct eventhandler_list {
  struct eventhandler_list *el_next;
  char el_name[64];
  int el_runcount;
  struct mtx el_lock;
  struct eventhandler_entry *el_entries;
};
typedef struct eventhandler_entry *eventhandler_tag;

#define EVENTHANDLER_PRI_FIRST 0
#define EVENTHANDLER_PRI_ANY 10000
#define EVENTHANDLER_PRI_LAST 20000

/* Registers func(arg, ...) on the named list (created on first use). */
eventhandler_tag eventhandler_register(struct eventhandler_list *list, const char *name, void *func,
                                       void *arg, int priority);
void eventhandler_deregister(struct eventhandler_list *list, eventhandler_tag tag);
/* The list of that name, or NULL when nothing was ever registered on it. */
struct eventhandler_list *eventhandler_find_list(const char *name);
/* Removes dead entries; called with the list locked and no runner left. */
void eventhandler_prune_list(struct eventhandler_list *list);

#define EVENTHANDLER_DECLARE(name, type) typedef type name##_handler_t
#define EVENTHANDLER_DEFINE(name, func, arg, priority)
#define EVENTHANDLER_REGISTER(name, func, arg, priority)                                           \
  eventhandler_register(NULL, #name, (void *)(func), (arg), (priority))
#define EVENTHANDLER_DEREGISTER(name, tag)                                                         \
  do {                                                                                             \
    struct eventhandler_list *_el = eventhandler_find_list(#name);                                 \
    if (_el != NULL)                                                                               \
      eventhandler_deregister(_el, (tag));                                                         \
  } while (0)

/* Runs every live handler of the list in order. A handler may sleep or
 * touch the list, so each runs with the list unlocked. */
#define EVENTHANDLER_INVOKE(name, ...)                                                             \
  do {                                                                                             \
    struct eventhandler_list *_el = eventhandler_find_list(#name);                                 \
    if (_el != NULL) {                                                                             \
      struct eventhandler_entry *_ep;                                                              \
      mtx_lock(&_el->el_lock);                                                                     \
      _el->el_runcount++;                                                                          \
      for (_ep = _el->el_entries; _ep != NULL; _ep = _ep->ee_next) {                               \
        if (_ep->ee_priority == EHE_DEAD_PRIORITY)                                                 \
          continue;                                                                                \
        mtx_unlock(&_el->el_lock);                                                                 \
        ((name##_handler_t)_ep->ee_func)(_ep->ee_arg, ##__VA_ARGS__);                              \
        mtx_lock(&_el->el_lock);                                                                   \
      }                                                                                            \
      if (--_el->el_runcount == 0)                                                                 \
        eventhandler_prune_list(_el);                                                              \
      mtx_unlock(&_el->el_lock);                                                                   \
    }                                                                                              \
  } while (0)

#ifdef __cplusplus
}
#endif

#endif
