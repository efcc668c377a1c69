/*
 * Modules and SYSINITs: DECLARE_MODULE, MODULE_VERSION, MODULE_DEPEND and
 * SYSINIT/SYSUNINIT. The kernel collects these records through linker sets;
 * the shim collects them when the program starts (each macro registers its
 * record into an intrusive list, no allocation), and kern_boot() runs the
 * SYSINITs sorted by stage and order, loading modules at their stage after
 * checking their dependencies against the modules present.
 */
#ifndef TAVIX_KERN_MODULE_H
#define TAVIX_KERN_MODULE_H

#include <kern/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum sysinit_sub_id {
  SI_SUB_DUMMY = 0x0000000,
  SI_SUB_TUNABLES = 0x0700000,
  SI_SUB_COPYRIGHT = 0x0800001,
  SI_SUB_VM = 0x1000000,
  SI_SUB_KMEM = 0x1800000,
  SI_SUB_LOCK = 0x1B00000,
  SI_SUB_EVENTHANDLER = 0x1C00000,
  SI_SUB_KLD = 0x2000000,
  SI_SUB_CPU = 0x2100000,
  SI_SUB_MBUF = 0x2700000,
  SI_SUB_INTR = 0x2800000,
  SI_SUB_DEVFS = 0x2F00000,
  SI_SUB_INIT_IF = 0x3000000,
  SI_SUB_DRIVERS = 0x3100000,
  SI_SUB_CONFIGURE = 0x3800000,
  SI_SUB_VFS = 0x4000000,
  SI_SUB_CLOCKS = 0x4800000,
  SI_SUB_PSEUDO = 0x7000000,
  SI_SUB_PROTO_BEGIN = 0x8000000,
  SI_SUB_PROTO_DOMAIN = 0x8800000,
  SI_SUB_PROTO_END = 0x8ffffff,
  SI_SUB_ROOT_CONF = 0xb000000,
  SI_SUB_KTHREAD_INIT = 0xe000000,
  SI_SUB_SMP = 0xf000000,
  SI_SUB_LAST = 0xfffffff
};

enum sysinit_elem_order {
  SI_ORDER_FIRST = 0x0000000,
  SI_ORDER_SECOND = 0x0000001,
  SI_ORDER_THIRD = 0x0000002,
  SI_ORDER_FOURTH = 0x0000003,
  SI_ORDER_MIDDLE = 0x1000000,
  SI_ORDER_ANY = 0xfffffff
};

/* SYSINIT functions take one pointer argument (the ident). */
typedef void (*sysinit_cfunc_t)(void *);

struct sysinit {
  enum sysinit_sub_id subsystem;
  enum sysinit_elem_order order;
  sysinit_cfunc_t func;
  const void *udata;
  const char *name;     /* the uniquifier, for the boot record */
  struct sysinit *next; /* registration list */
  uint64_t seq;         /* registration order, breaks ties */
};
void kern_sysinit_register(struct sysinit *si);
void kern_sysuninit_register(struct sysinit *si);

#define SYSINIT(uniquifier, subsystem, order, func, ident)                                         \
  static struct sysinit uniquifier##_sys_init = {(subsystem),                                      \
                                                 (order),                                          \
                                                 (sysinit_cfunc_t)(void (*)(void))(func),          \
                                                 (const void *)(ident),                            \
                                                 #uniquifier,                                      \
                                                 NULL,                                             \
                                                 0};                                               \
  __attribute__((constructor)) static void uniquifier##_sys_init_reg(void) {                       \
    kern_sysinit_register(&uniquifier##_sys_init);                                                 \
  }
#define SYSUNINIT(uniquifier, subsystem, order, func, ident)                                       \
  static struct sysinit uniquifier##_sys_uninit = {(subsystem),                                    \
                                                   (order),                                        \
                                                   (sysinit_cfunc_t)(void (*)(void))(func),        \
                                                   (const void *)(ident),                          \
                                                   #uniquifier,                                    \
                                                   NULL,                                           \
                                                   0};                                             \
  __attribute__((constructor)) static void uniquifier##_sys_uninit_reg(void) {                     \
    kern_sysuninit_register(&uniquifier##_sys_uninit);                                             \
  }

typedef enum modeventtype { MOD_LOAD, MOD_UNLOAD, MOD_SHUTDOWN, MOD_QUIESCE } modeventtype_t;
typedef struct module *module_t;
typedef int (*modeventhand_t)(module_t, int, void *);

typedef struct moduledata {
  const char *name;
  modeventhand_t evhand;
  void *priv;
} moduledata_t;

struct mod_depend {
  int md_ver_minimum;
  int md_ver_preferred;
  int md_ver_maximum;
};

/* One metadata record of a module: its version or one dependency. */
struct mod_metadata {
  const char *md_module; /* the module that carries the record */
  int md_type;           /* MDT_DEPEND or MDT_VERSION */
  const char *md_cval;   /* depended-on module (MDT_DEPEND) */
  struct mod_depend md_depend;
  int md_version; /* MDT_VERSION */
  struct mod_metadata *md_next;
};
#define MDT_DEPEND 1
#define MDT_MODULE 2
#define MDT_VERSION 3
void kern_module_metadata_register(struct mod_metadata *md);

/* A module as DECLARE_MODULE names it: versions and dependencies belong to
 * this name; the module data's own name is only shown in messages. */
struct module_decl {
  const char *md_name;
  const moduledata_t *md_data;
};
void module_register_init(void *decl);

#define DECLARE_MODULE(name, data, sub, order)                                                     \
  static const struct module_decl name##_module_decl = {#name, &(data)};                           \
  SYSINIT(name##module, sub, order, module_register_init, &name##_module_decl)

#define MODULE_VERSION(module, version)                                                            \
  static struct mod_metadata _##module##_version_md = {#module,   MDT_VERSION, NULL,               \
                                                       {0, 0, 0}, (version),   NULL};              \
  __attribute__((constructor)) static void _##module##_version_reg(void) {                         \
    kern_module_metadata_register(&_##module##_version_md);                                        \
  }

#define MODULE_DEPEND(module, mdepend, vmin, vpref, vmax)                                          \
  static struct mod_metadata _##module##_depend_on_##mdepend = {                                   \
      #module, MDT_DEPEND, #mdepend, {(vmin), (vpref), (vmax)}, 0, NULL};                          \
  __attribute__((constructor)) static void _##module##_depend_on_##mdepend##_reg(void) {           \
    kern_module_metadata_register(&_##module##_depend_on_##mdepend);                               \
  }

const char *module_getname(module_t mod);

#ifdef __cplusplus
}
#endif

#endif
