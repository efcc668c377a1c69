// Fakes of the platform kernel's services outside this system: the
// platform-operations table `qpf`, identity variables and setters (recorded),
// chassis and mastership state, the watchdog pat, one-shot timers, the
// kernel side of the platform-variable database, interface renaming, bit
// vectors, devices and the host name. See qkern/qpf.h and qkern/qvt.h.
#include <map>
#include <pthread.h>
#include <sched.h>
#include <string_view>
#include <vector>

#include <kern/callout.h>
#include <kern/conf.h>
#include <kern/malloc.h>
#include <kern/shim.h>
#include <kern/sysctl.h>
#include <kern/systm.h>
#include <qkern/qpf.h>
#include <qkern/qvt.h>

MALLOC_DEFINE(M_QKERN, "qkern", "platform kernel fakes");

namespace {

// One hook slot exists per 4-byte word of a record, which is why each hook array has size / 4
// entries.
uint8_t top_bytes[QPF_TOP_SIZE], props_bytes[QPF_PROPS_SIZE], reops_bytes[QPF_REOPS_SIZE];
struct qpf_hook top_hooks[QPF_TOP_SIZE / 4], props_hooks[QPF_PROPS_SIZE / 4],
    reops_hooks[QPF_REOPS_SIZE / 4];
struct qpf_table the_table = {
    {"top", QPF_TOP_SIZE, top_bytes, top_hooks},
    {"props", QPF_PROPS_SIZE, props_bytes, props_hooks},
    {"reops", QPF_REOPS_SIZE, reops_bytes, reops_hooks},
};

// Panics when the access [off, off + width) runs past the record's end. For example, a 4-byte read
// at off = size - 2 panics, while one at size - 4 is the last allowed.
void check(const struct qpf_rec *r, size_t off, size_t width) {
  if (off + width > r->qr_size) {
    panic("qpf: %s offset %zu outside the record", r->qr_name, off);
  }
}

// Hooks are addressed by word, so off 8 maps to slot 2. An offset that is not a multiple of 4
// panics, and the whole word must lie inside the record.
struct qpf_hook *hook_at(const struct qpf_rec *r, size_t off) {
  if (off % 4 != 0) {
    panic("qpf: %s hook offset %zu not word aligned", r->qr_name, off);
  }
  check(r, off, 4);
  return &r->qr_hooks[off / 4];
}

pthread_mutex_t rec_lock = PTHREAD_MUTEX_INITIALIZER;
// Created on first use. It always ends in exactly one '\0', so data() is a complete C string of
// everything recorded.
std::vector<char> *record_buf;

// Works like repeated snprintf into one buffer. len keeps counting the full text even after buf is
// full: once len >= size, vsnprintf gets a null buffer and size 0 and only measures. So len may
// exceed size, and a caller can detect truncation by comparing the two.
struct appender {
  char *buf;
  size_t size;
  size_t len;
  void add(const char *fmt, ...) __attribute__((format(__printf__, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(len < size ? buf + len : nullptr, len < size ? size - len : 0, fmt, ap);
    va_end(ap);
    if (n > 0) {
      len += (size_t)n;
    }
  }
};

// Emits one line per nonzero word, as hex, and one per named hook at that offset. Zero words and
// unnamed hooks are skipped, so a freshly reset record adds nothing beyond the hooks qpf_reset
// installs.
void snapshot_rec(appender &a, const struct qpf_rec *r) {
  for (size_t off = 0; off < r->qr_size; off += 4) {
    uint32_t w;
    memcpy(&w, r->qr_bytes + off, 4);
    if (w != 0) {
      a.add("%s+%zu: 0x%08x\n", r->qr_name, off, w);
    }
    const struct qpf_hook *h = &r->qr_hooks[off / 4];
    if (h->qh_name != nullptr) {
      a.add("%s+%zu -> %s\n", r->qr_name, off, h->qh_name);
    }
  }
}

// State behind the setter and getter pairs of the identity section; the setters record each
// change.
int vm_mode, fabric_mode, mixed_mode, vc_enabled;

pthread_mutex_t pvi_lock = PTHREAD_MUTEX_INITIALIZER;
// name holds at most 127 characters plus its terminator and value at most 64 bytes, of which len
// are in use. oid is the published sysctl, or null when the name was not published.
struct pvi_value {
  char name[128];
  uint8_t value[64];
  size_t len;
  struct sysctl_oid *oid;
};
std::vector<pvi_value *> *pvi_values;

std::vector<char *> *ifnames;
std::vector<char *> *devnames;

// The copy includes the terminator and lives in M_QKERN memory, which is how if_change_name frees
// it.
char *dupstr(const char *s) {
  size_t n = strlen(s) + 1;
  char *c = static_cast<char *>(malloc(n, M_QKERN, M_WAITOK));
  memcpy(c, s, n);
  return c;
}

} // namespace

// bv_bits holds (bv_size + 7) / 8 bytes and stays null for a zero-size vector until it grows. Only
// a vector with bv_growing set is enlarged by bv_set_bit.
struct bitvector {
  unsigned int bv_size; // bits
  int bv_growing;
  uint8_t *bv_bits;
};

extern "C" {

struct qpf_table *qpf = &the_table;

struct qpf_rec *qpf_top(void) {
  return &qpf->qpf_top;
}
struct qpf_rec *qpf_props(void) {
  return &qpf->qpf_props;
}
struct qpf_rec *qpf_reops(void) {
  return &qpf->qpf_reops;
}

// The getters and setters go through memcpy, so offsets need no alignment; multi-byte values are
// in host byte order. Every access is bounds-checked first.
uint8_t qpf_get8(const struct qpf_rec *r, size_t off) {
  check(r, off, 1);
  return r->qr_bytes[off];
}
uint16_t qpf_get16(const struct qpf_rec *r, size_t off) {
  check(r, off, 2);
  uint16_t v;
  memcpy(&v, r->qr_bytes + off, 2);
  return v;
}
uint32_t qpf_get32(const struct qpf_rec *r, size_t off) {
  check(r, off, 4);
  uint32_t v;
  memcpy(&v, r->qr_bytes + off, 4);
  return v;
}
void qpf_set8(struct qpf_rec *r, size_t off, uint8_t v) {
  check(r, off, 1);
  r->qr_bytes[off] = v;
}
void qpf_set16(struct qpf_rec *r, size_t off, uint16_t v) {
  check(r, off, 2);
  memcpy(r->qr_bytes + off, &v, 2);
}
void qpf_set32(struct qpf_rec *r, size_t off, uint32_t v) {
  check(r, off, 4);
  memcpy(r->qr_bytes + off, &v, 4);
}
// Each or/clr is a separate read and write through the checked accessors, with no lock around the
// pair.
void qpf_or8(struct qpf_rec *r, size_t off, uint8_t bits) {
  qpf_set8(r, off, (uint8_t)(qpf_get8(r, off) | bits));
}
void qpf_clr8(struct qpf_rec *r, size_t off, uint8_t bits) {
  qpf_set8(r, off, (uint8_t)(qpf_get8(r, off) & ~bits));
}
void qpf_or16(struct qpf_rec *r, size_t off, uint16_t bits) {
  qpf_set16(r, off, (uint16_t)(qpf_get16(r, off) | bits));
}
void qpf_clr16(struct qpf_rec *r, size_t off, uint16_t bits) {
  qpf_set16(r, off, (uint16_t)(qpf_get16(r, off) & ~bits));
}
void qpf_or32(struct qpf_rec *r, size_t off, uint32_t bits) {
  qpf_set32(r, off, qpf_get32(r, off) | bits);
}
void qpf_clr32(struct qpf_rec *r, size_t off, uint32_t bits) {
  qpf_set32(r, off, qpf_get32(r, off) & ~bits);
}

// Setting a function drops any pointer in the slot. The name is kept only for a non-null fn, so
// qpf_hook_set(r, off, nullptr, "x") leaves an unnamed slot that qpf_snapshot skips.
void qpf_hook_set(struct qpf_rec *r, size_t off, qpf_fn_t fn, const char *name) {
  struct qpf_hook *h = hook_at(r, off);
  h->qh_fn = fn;
  h->qh_ptr = nullptr;
  h->qh_name = fn != nullptr ? name : nullptr;
}
void qpf_ptr_set(struct qpf_rec *r, size_t off, const void *ptr, const char *name) {
  struct qpf_hook *h = hook_at(r, off);
  h->qh_fn = nullptr;
  h->qh_ptr = ptr;
  h->qh_name = ptr != nullptr ? name : nullptr;
}
void qpf_hook_clear(struct qpf_rec *r, size_t off) {
  struct qpf_hook *h = hook_at(r, off);
  h->qh_fn = nullptr;
  h->qh_ptr = nullptr;
  h->qh_name = nullptr;
}
qpf_fn_t qpf_hook_fn(const struct qpf_rec *r, size_t off) {
  return hook_at(r, off)->qh_fn;
}
const void *qpf_ptr(const struct qpf_rec *r, size_t off) {
  return hook_at(r, off)->qh_ptr;
}
const char *qpf_hook_name(const struct qpf_rec *r, size_t off) {
  return hook_at(r, off)->qh_name;
}

// Returns the length the full text needs, which may be larger than size. buf[0] is set first so
// buf is an empty string even when no record has content.
size_t qpf_snapshot(char *buf, size_t size) {
  appender a{buf, size, 0};
  if (size > 0) {
    buf[0] = '\0';
  }
  snapshot_rec(a, &qpf->qpf_top);
  snapshot_rec(a, &qpf->qpf_props);
  snapshot_rec(a, &qpf->qpf_reops);
  return a.len;
}

// Everything is zeroed, then the top record's pointers to props and reops are restored. After a
// reset, a snapshot therefore shows exactly those two hook lines.
void qpf_reset(void) {
  for (struct qpf_rec *r : {&qpf->qpf_top, &qpf->qpf_props, &qpf->qpf_reops}) {
    memset(r->qr_bytes, 0, r->qr_size);
    memset(r->qr_hooks, 0, sizeof(struct qpf_hook) * (r->qr_size / 4));
  }
  qpf_ptr_set(&qpf->qpf_top, QPF_TOP_PROPS, &qpf->qpf_props, "props");
  qpf_ptr_set(&qpf->qpf_top, QPF_TOP_REOPS, &qpf->qpf_reops, "reops");
}

// ---- call record ----

void qkern_record(const char *fmt, ...) {
  // vsnprintf is given 255 bytes, so at most 254 characters are kept. len is clamped to 254 so the
  // newline always fits. A 300-character message is stored as its first 254 characters plus '\n'.
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof(line) - 1, fmt, ap);
  va_end(ap);
  if (n < 0) {
    return;
  }
  size_t len = (size_t)n < sizeof(line) - 2 ? (size_t)n : sizeof(line) - 2;
  line[len++] = '\n';
  pthread_mutex_lock(&rec_lock);
  if (record_buf == nullptr) {
    record_buf = new std::vector<char>(1, '\0');
  }
  // The terminator is removed, the line appended, and the terminator put back, so the buffer stays
  // one growing string.
  record_buf->pop_back();
  record_buf->insert(record_buf->end(), line, line + len);
  record_buf->push_back('\0');
  pthread_mutex_unlock(&rec_lock);
}

const char *qkern_record_text(void) {
  pthread_mutex_lock(&rec_lock);
  if (record_buf == nullptr) {
    record_buf = new std::vector<char>(1, '\0');
  }
  const char *p = record_buf->data();
  pthread_mutex_unlock(&rec_lock);
  return p;
}

void qkern_record_clear(void) {
  pthread_mutex_lock(&rec_lock);
  // Deleting leaves record_buf null; the next record or text call recreates an empty buffer.
  delete record_buf;
  record_buf = nullptr;
  pthread_mutex_unlock(&rec_lock);
}

// ---- identity ----

int qvt_re_type;
int qvt_re_slotid;
int qvt_ore_slotid;
int qvt_product_type;
int qvt_product_subtype;
int qvt_chassis_max_fpc_slots;
int qvt_router_max_fpc_slots;
int qvt_router_max_pfe_per_fpc;
int tnp_master_re;
int tnp_chassis_id;
int qvt_lc_issuboot;
int qvt_simulation_type;
int sctl_sd_psd_id;
char qvt_re_name[32];
char qvt_re_to_ore_ifd_name[16];
char qvt_ipv6_linklocal_hint[23];
int qvt_vc_enabled_large;
int (*qhost_get_slot_id)(void);
int qkern_model_lorvane;

void qvt_set_re_vm_mode(int on) {
  vm_mode = on;
  qkern_record("qvt_set_re_vm_mode(%d)", on);
}
int qvt_re_vm_mode(void) {
  return vm_mode;
}
void qvt_vc_set_fabric_mode(int on) {
  fabric_mode = on;
  qkern_record("qvt_vc_set_fabric_mode(%d)", on);
}
int qvt_vc_get_fabric_mode(void) {
  return fabric_mode;
}
void qvt_vc_set_mixed_mode(int on) {
  mixed_mode = on;
  qkern_record("qvt_vc_set_mixed_mode(%d)", on);
}
int qvt_vc_get_mixed_mode(void) {
  return mixed_mode;
}
void qvt_set_re_name(const char *name) {
  strlcpy(qvt_re_name, name, sizeof(qvt_re_name));
  qkern_record("qvt_set_re_name(%s)", name);
}
void qvt_set_vc_enabled(int on) {
  vc_enabled = on;
  qkern_record("qvt_set_vc_enabled(%d)", on);
}
int qvt_vc_enabled(void) {
  return vc_enabled;
}
// These setters keep no state and only record their arguments.
void qvt_vc_set_member_presence(int member, int present) {
  qkern_record("qvt_vc_set_member_presence(%d, %d)", member, present);
}
void qvt_vc_set_member_valid(int member, int valid) {
  qkern_record("qvt_vc_set_member_valid(%d, %d)", member, valid);
}
void qvt_vc_set_scale(int on) {
  qkern_record("qvt_vc_set_scale(%d)", on);
}
void qvt_vc_set_max_members(int n) {
  qkern_record("qvt_vc_set_max_members(%d)", n);
}
void tnp_set_tnp_kalmet_master(int v) {
  qkern_record("tnp_set_tnp_kalmet_master(%d)", v);
}
void tnp_set_dev_id_mac_addr_base(uint32_t base) {
  qkern_record("tnp_set_dev_id_mac_addr_base(0x%x)", base);
}
void qvt_set_product_is_zev_modular(int on) {
  qkern_record("qvt_set_product_is_zev_modular(%d)", on);
}
void qvt_set_userspace_stats(void) {
  qkern_record("qvt_set_userspace_stats()");
}
void qvt_update_system_state1(const char *who) {
  qkern_record("qvt_update_system_state1(%s)", who);
}
void qvt_set_block_private_ifstate(void) {
  qkern_record("qvt_set_block_private_ifstate()");
}
void rts_ifstate_log_set(int level) {
  qkern_record("rts_ifstate_log_set(%d)", level);
}
void if_pic_iri_enable(int a, int b) {
  qkern_record("if_pic_iri_enable(%d, %d)", a, b);
}
void qhost_protocol_group_setup(int a, int b, int c, int d, int e, int f) {
  qkern_record("qhost_protocol_group_setup(%d, %d, %d, %d, %d, %d)", a, b, c, d, e, f);
}
void pfe_set_reconnect_timout(int seconds) {
  qkern_record("pfe_set_reconnect_timout(%d)", seconds);
}
int qvt_extended_tcp_keepcount(void) {
  return 12;
}
int model_has_fwding_chipset_lorvane(void) {
  return qkern_model_lorvane;
}

int vpls_user_learning_on;
int vpls_hw_mac_learning_on;
int ifs_marker_enabled;
int nhack_infra_enabled;
int platf_mcsnoop_family_supported;
int pfe_listener_cleanup_stale_peer = 1;
int rt_nh_max_delayed_unrefs;

int platform_ifl_alloc(void *ifl) {
  (void)ifl;
  return 0;
}
void platform_ifl_free(void *ifl) {
  (void)ifl;
}
void *get_irb_bridge_comp_nh(void *nh) {
  return nh;
}
int es_stop_snd_l3mc_nh_to_pfe(void *nh) {
  (void)nh;
  return 0;
}
int qel_ng_derived_token_alloc(void *nh, uint32_t *token) {
  (void)nh;
  *token = 0;
  return 0;
}
void qel_ng_derived_token_free(uint32_t token) {
  (void)token;
}
void qel_ng_derived_token_release(uint32_t token) {
  (void)token;
}
int qel_ng_derived_token_need_change(void *nh) {
  (void)nh;
  return 0;
}

void qhost_default_capabilities_setup(void) {
  qkern_record("qhost_default_capabilities_setup()");
}

// Runs the property-init hook from the top record only when one has been installed; the record
// call comes first in either case.
void platf_prop_init(void) {
  qkern_record("platf_prop_init()");
  qpf_fn_t fn = qpf_hook_fn(&qpf->qpf_top, QPF_TOP_PROD_PROP_INIT);
  if (fn != nullptr) {
    // The hook is int (*)(void); its result is not used at start-up.
    (void)reinterpret_cast<int (*)(void)>(fn)();
  }
}

// ---- chassis and mastership ----

uint32_t qvt_trace_caps[37];
// Counts how many of the 37 words in old differ from the current qvt_trace_caps, records the count
// and returns it. If two words differ, the result is 2.
int qvt_trace_caps_change(void *arg, const uint32_t *old) {
  int changed = 0;
  for (int i = 0; i < 37; i++) {
    changed += old[i] != qvt_trace_caps[i];
  }
  qkern_record("qvt_trace_caps_change(%p, %d changed)", arg, changed);
  return changed;
}
int qvt_chassis_scc, qvt_chassis_sfc, qvt_chassis_lcc, qvt_chassis_mc_vc;
int qvt_is_chassis_scc(void) {
  return qvt_chassis_scc;
}
int qvt_is_chassis_sfc(void) {
  return qvt_chassis_sfc;
}
int qvt_is_chassis_lcc(void) {
  return qvt_chassis_lcc;
}
int qvt_is_chassis_mc_vc(void) {
  return qvt_chassis_mc_vc;
}
int qvt_failover_state;
int qvt_local_failover_state;
int qvt_multichassis_state;
int qvt_chassis_switchover_on_diskfail;
int qvt_failover_on_disk_failure;
int qvt_mastership_debug;
int qvt_chassis_is_vc;
int qvt_lcc_slots;
// The member id is the index itself.
int qvt_vc_member_id(int index) {
  return index;
}
void mastership_relinquish_work(int a, int b) {
  qkern_record("mastership_relinquish_work(%d, %d)", a, b);
}

// Never returns: the caller's thread yields forever after the record entry.
void qkern_cpu_hang(void) {
  qkern_record("cpu hang");
  for (;;) {
    sched_yield();
  }
}

int64_t qkern_wdog_last_pat;
// The latest code is kept in qkern_wdog_last_pat, so it can be read back after the call.
void wdog_kern_pat(int64_t code) {
  qkern_wdog_last_pat = code;
  qkern_record("wdog_kern_pat(%lld)", (long long)code);
}

// ---- one-shot timers ----

namespace {
// qt_active is cleared before the callback runs. A callback that calls qtimer_start again leaves
// the timer active.
void qtimer_fire(void *p) {
  auto *t = static_cast<struct qtimer *>(p);
  t->qt_active = 0;
  t->qt_func(t->qt_arg);
}
} // namespace

void qtimer_init(struct qtimer *t, void (*func)(void *), void *arg) {
  // The callout is allocated only once per qtimer and is reused when the timer is initialised
  // again.
  if (t->qt_callout == nullptr) {
    t->qt_callout = malloc(sizeof(struct callout), M_QKERN, M_WAITOK | M_ZERO);
  }
  callout_init(static_cast<struct callout *>(t->qt_callout), 1);
  t->qt_func = func;
  t->qt_arg = arg;
  t->qt_active = 0;
  t->qt_inited = 1;
}
int qtimer_initialized(struct qtimer *t) {
  return t->qt_inited;
}
void qtimer_start(struct qtimer *t, int ms) {
  // Milliseconds become ticks through a 64-bit product, rounding down. With hz = 100, 250 ms gives
  // 25 ticks and 5 ms gives 0.
  int tk = (int)((int64_t)ms * hz / 1000);
  t->qt_active = 1;
  callout_reset(static_cast<struct callout *>(t->qt_callout), tk, qtimer_fire, t);
}
int qtimer_is_active(struct qtimer *t) {
  // A timer never initialised reports inactive even if qt_active holds garbage.
  return t->qt_inited && t->qt_active;
}

// ---- platform-variable database ----

int pvidb_get_value(const char *name, void *buf, size_t len) {
  // buf is zeroed and then filled with min(len, stored length) bytes. A 2-byte value read into a
  // 4-byte buffer comes back zero-padded. A name never set gives ENOENT and leaves buf untouched.
  int error = ENOENT;
  pthread_mutex_lock(&pvi_lock);
  if (pvi_values != nullptr) {
    for (pvi_value *v : *pvi_values) {
      if (strcmp(v->name, name) == 0) {
        memset(buf, 0, len);
        memcpy(buf, v->value, v->len < len ? v->len : len);
        error = 0;
        break;
      }
    }
  }
  pthread_mutex_unlock(&pvi_lock);
  return error;
}

int qkern_pvidb_set(const char *name, const void *value, size_t len) {
  // Checked before locking: the name must be under 128 characters and the value at most 64 bytes,
  // so a 65-byte value gets EINVAL.
  if (strlen(name) >= sizeof(pvi_value::name) || len > sizeof(pvi_value::value)) {
    return EINVAL;
  }
  pthread_mutex_lock(&pvi_lock);
  if (pvi_values == nullptr) {
    pvi_values = new std::vector<pvi_value *>;
  }
  pvi_value *v = nullptr;
  for (pvi_value *p : *pvi_values) {
    if (strcmp(p->name, name) == 0) {
      v = p;
    }
  }
  // An existing name only has its value replaced. Sysctl publishing happens just once per name,
  // and because the oid points at v->value, later sets show through it.
  bool fresh = v == nullptr;
  if (fresh) {
    v = static_cast<pvi_value *>(malloc(sizeof(pvi_value), M_QKERN, M_WAITOK | M_ZERO));
    strlcpy(v->name, name, sizeof(v->name));
    pvi_values->push_back(v);
  }
  memcpy(v->value, value, len);
  v->len = len;
  pthread_mutex_unlock(&pvi_lock);
  if (!fresh) {
    return 0;
  }
  // Publish it as a read-only sysctl of the same name, nodes made on the way.
  struct sysctl_oid_list *parent = nullptr;
  char path[128];
  // strtok_r writes into its input, so the name is split in a copy; the length check above makes
  // it fit.
  strlcpy(path, name, sizeof(path));
  char *save = nullptr;
  char *part = strtok_r(path, ".", &save);
  if (part == nullptr) {
    return EINVAL;
  }
  // For "hw.foo.bar" with a 4-byte value, node foo is made under hw and integer bar under foo.
  // Names in other trees are stored but not published.
  if (strcmp(part, "hw") == 0) {
    parent = SYSCTL_STATIC_CHILDREN(_hw);
  } else if (strcmp(part, "net") == 0) {
    parent = SYSCTL_STATIC_CHILDREN(_net);
  } else {
    return 0; // only the hw and net trees are published
  }
  // Reads one component ahead: a component followed by another becomes a node, and the last
  // becomes the leaf. A lone "hw" publishes nothing, and v->oid stays null.
  for (char *next = strtok_r(nullptr, ".", &save); next != nullptr;) {
    char *after = strtok_r(nullptr, ".", &save);
    if (after == nullptr) {
      // Exactly 4 bytes are published as an integer; any other length is published as opaque
      // bytes.
      v->oid = len == 4 ? SYSCTL_ADD_INT(nullptr, parent, OID_AUTO, next, CTLFLAG_RD, v->value, 0,
                                         "platform variable")
                        : SYSCTL_ADD_OPAQUE(nullptr, parent, OID_AUTO, next, CTLFLAG_RD, v->value,
                                            (intmax_t)len, "", "platform variable");
      break;
    }
    struct sysctl_oid *node =
        SYSCTL_ADD_NODE(nullptr, parent, OID_AUTO, next, CTLFLAG_RD, nullptr, "platform variables");
    // The value stays stored even when a node cannot be made and EEXIST is returned.
    if (node == nullptr) {
      return EEXIST;
    }
    parent = SYSCTL_CHILDREN(node);
    next = after;
  }
  return 0;
}

int qkern_pvidb_set_int(const char *name, int value) {
  // The int is stored as sizeof(int) bytes, so where int is 4 bytes it is published as an integer
  // sysctl.
  return qkern_pvidb_set(name, &value, sizeof(value));
}

// ---- interfaces ----

void qkern_if_add(const char *name) {
  if (ifnames == nullptr) {
    ifnames = new std::vector<char *>;
  }
  // Duplicates are not checked; a name added twice is listed twice.
  ifnames->push_back(dupstr(name));
}

int qkern_if_exists(const char *name) {
  if (ifnames != nullptr) {
    for (char *n : *ifnames) {
      if (strcmp(n, name) == 0) {
        return 1;
      }
    }
  }
  return 0;
}

int if_change_name(const char *oldname, const char *newname) {
  // Renaming to a name already present, including the old name itself, gives EEXIST. A missing old
  // name gives ENOENT. Only a successful rename is recorded.
  if (qkern_if_exists(newname)) {
    return EEXIST;
  }
  if (ifnames != nullptr) {
    for (char *&n : *ifnames) {
      if (strcmp(n, oldname) == 0) {
        free(n, M_QKERN);
        n = dupstr(newname);
        qkern_record("if_change_name(%s, %s)", oldname, newname);
        return 0;
      }
    }
  }
  return ENOENT;
}

void qvt_re_set_mgmt_ifd_name(const char *family, int unit) {
  qkern_record("qvt_re_set_mgmt_ifd_name(%s, %d)", family, unit);
}

void qvt_form_re_mac_name(const char *prefix, int unit, int cplane, int loc) {
  qkern_record("qvt_form_re_mac_name(%s, %d, %d, %d)", prefix, unit, cplane, loc);
}

// ---- bit vectors ----

struct bitvector *mfilter_idx_bmap;

struct bitvector *bv_create(unsigned int size, int growing) {
  // Allocation is M_NOWAIT, so the result can be null. A size of 0 yields a vector with no
  // storage.
  auto *bv =
      static_cast<struct bitvector *>(malloc(sizeof(struct bitvector), M_QKERN, M_NOWAIT | M_ZERO));
  if (bv == nullptr) {
    return nullptr;
  }
  bv->bv_size = size;
  bv->bv_growing = growing;
  if (size > 0) {
    bv->bv_bits = static_cast<uint8_t *>(malloc((size + 7) / 8, M_QKERN, M_NOWAIT | M_ZERO));
    if (bv->bv_bits == nullptr) {
      free(bv, M_QKERN);
      return nullptr;
    }
  }
  return bv;
}

void bv_destroy(struct bitvector *bv) {
  if (bv != nullptr) {
    free(bv->bv_bits, M_QKERN);
    free(bv, M_QKERN);
  }
}

int bv_set_bit(struct bitvector *bv, unsigned int bit) {
  if (bit >= bv->bv_size) {
    if (!bv->bv_growing) {
      return EINVAL;
    }
    // Grows to the next multiple of 64 bits covering bit: bit 70 gives 128 bits, or 16 bytes. The
    // old bytes are copied in and the rest start clear.
    unsigned int nsize = ((bit / 64) + 1) * 64;
    auto *nb = static_cast<uint8_t *>(malloc(nsize / 8, M_QKERN, M_NOWAIT | M_ZERO));
    if (nb == nullptr) {
      return ENOMEM;
    }
    if (bv->bv_bits != nullptr) {
      memcpy(nb, bv->bv_bits, (bv->bv_size + 7) / 8);
      free(bv->bv_bits, M_QKERN);
    }
    bv->bv_bits = nb;
    bv->bv_size = nsize;
  }
  bv->bv_bits[bit / 8] |= (uint8_t)(1u << (bit % 8));
  return 0;
}

int bv_clear_bit(struct bitvector *bv, unsigned int bit) {
  if (bit >= bv->bv_size) {
    // On a growing vector, clearing past the end succeeds without growing, since those bits
    // already read as clear.
    return bv->bv_growing ? 0 : EINVAL;
  }
  bv->bv_bits[bit / 8] &= (uint8_t) ~(1u << (bit % 8));
  return 0;
}

int bv_test_bit(const struct bitvector *bv, unsigned int bit) {
  // Bits at or past bv_size read as clear.
  return bit < bv->bv_size && (bv->bv_bits[bit / 8] >> (bit % 8)) & 1;
}

// First clear bit in [lo, hi] (both inside the vector), or hi + 1. Bit b
// lives in byte b / 8 at position b % 8; aligned runs of 64 set bits are
// skipped a word at a time (the word read little-endian, so its bit k is
// bit b + k).
static unsigned int bv_first_clear(const struct bitvector *bv, unsigned int lo, unsigned int hi) {
  unsigned int b = lo;
  while (b <= hi) {
    // The word path needs at least 64 bits left in the range. With bits 0 to 63 set and bit 64
    // clear, the first word is skipped and the second gives ctz(~w) = 0, so 64 is returned.
    if (b % 64 == 0 && hi - b >= 63) {
      const uint8_t *p = bv->bv_bits + b / 8;
      uint64_t w = 0;
      for (int i = 7; i >= 0; i--) {
        w = w << 8 | p[i];
      }
      if (w == ~0ull) {
        b += 64;
        continue;
      }
      return b + (unsigned int)__builtin_ctzll(~w);
    }
    // Falls back to skipping whole full bytes before testing single bits.
    if (b % 8 == 0 && bv->bv_bits[b / 8] == 0xff) {
      b += 8;
      continue;
    }
    if (((bv->bv_bits[b / 8] >> (b % 8)) & 1) == 0) {
      return b;
    }
    b++;
  }
  return hi + 1;
}

unsigned int bv_ffr(const struct bitvector *bv) {
  // An empty vector gives 0. A full vector gives bv_size, since the search then returns hi + 1 =
  // bv_size.
  if (bv->bv_size == 0) {
    return 0;
  }
  unsigned int b = bv_first_clear(bv, 0, bv->bv_size - 1);
  return b > bv->bv_size ? bv->bv_size : b;
}

int bv_ffr_within_range(const struct bitvector *bv, unsigned int lo, unsigned int hi,
                        unsigned int *out) {
  // Needs lo <= hi < bv_size; ENOENT when every bit in the range is set, and *out is then left
  // unchanged.
  if (lo > hi || hi >= bv->bv_size) {
    return EINVAL;
  }
  unsigned int b = bv_first_clear(bv, lo, hi);
  if (b > hi) {
    return ENOENT;
  }
  *out = b;
  return 0;
}

int qvt_chassis_replica;

// ---- host name, devices ----

char hostname[256];
int (*qkern_hostname_op)(char *buf, size_t size, int chassis, int slot);

void kern_devfs_add(const char *name) {
  if (devnames == nullptr) {
    devnames = new std::vector<char *>;
  }
  // Names added here are searched alongside kern_cdev_exists by kern_devfs_exists.
  devnames->push_back(dupstr(name));
}

int kern_devfs_exists(const char *name) {
  if (kern_cdev_exists(name)) {
    return 1;
  }
  if (devnames != nullptr) {
    for (char *n : *devnames) {
      if (strcmp(n, name) == 0) {
        return 1;
      }
    }
  }
  return 0;
}

int make_dev_alias_name(const char *target, const char *alias) {
  // The target may be a real device or an earlier alias, so aliases can chain. The alias is added
  // without a duplicate check.
  if (!kern_devfs_exists(target)) {
    return ENOENT;
  }
  kern_devfs_add(alias);
  qkern_record("make_dev_alias(%s, %s)", target, alias);
  return 0;
}

} // extern "C"

// The table starts with its record pointers in place.
namespace {
// Its constructor runs qpf_reset at static initialisation, so the top record's pointers are in
// place before any code uses qpf.
struct qpf_init {
  qpf_init() { qpf_reset(); }
} qpf_initialised;
} // namespace
