// Routing-engine sysctl accessors: one function per kernel value of the
// routing engine, with its width, fallback and argument checks, and the
// interface-name getters whose names are fetched once per process.
//
// Every name handed to a caller is terminated inside the caller's buffer,
// also when it is cut to fit.
#include <cerrno>
#include <cstring>

#include "pi_internal.h"
#include "sysctl_store.h"

// The layout checks fix qsr_ka_fmt_t at 128 bytes, with the data length at offset 100, a two-byte
// value at 104 and the name from 106. The record written whole in qvt_sysctl_qsr_ka_fmt keeps this
// exact shape, and any change to the struct fails the build here.
static_assert(sizeof(qsr_ka_fmt_t) == 128);
static_assert(offsetof(qsr_ka_fmt_t, kf_data_len) == 100);
static_assert(offsetof(qsr_ka_fmt_t, kf_value) == 104);
static_assert(offsetof(qsr_ka_fmt_t, kf_name) == 106);

namespace tavix::pinfo {
namespace {

// Size of each cached name buffer. copy_cut measures with strnlen bounded by this size, so it
// never reads past the buffer even when the stored text has no terminator.
constexpr size_t kNameBuf = 60;

// A kernel interface name fetched once (a failed fetch is tried again).
struct CachedName {
  // The sysctl that fetch reads. The State initialisers set it and nothing changes it afterwards.
  const char *sysctl;
  char name[kNameBuf];
  size_t len; // the kernel's length, with the terminator
  bool fetched;
  // Returns true at once after one success. On a failed read, fetched and len keep their old
  // values, so the next getter call asks the kernel again.
  bool fetch() {
    if (fetched)
      return true;
    size_t got = 0;
    if (!read_text(sysctl, name, sizeof name, &got))
      return false;
    // len is the kernel's count, which includes the terminator. The getters report it to callers
    // as the size a full copy needs.
    len = got;
    fetched = true;
    return true;
  }
};

// Holds every per-process cache of this file. reset_re_sysctl replaces it with a fresh value, so
// every name, unit and flag is fetched again on next use.
struct State {
  CachedName cplane[2] = {{"hw.re.to_pfe_ifd_name", {}, 0, false},
                          {"hw.re.to_ore_ifd_name", {}, 0, false}};
  CachedName virt{"hw.re.virt_bme_ifd_name", {}, 0, false};
  CachedName host{"hw.re.host_bme_ifd_name", {}, 0, false};
  CachedName mgmt{"hw.re.mgmt_ifd_name", {}, 0, false};
  int32_t units[3] = {}; // global, iri2, local
  // Set only after all three unit reads succeed. A partial failure leaves units untouched and is
  // tried again on the next call.
  bool units_fetched = false;
  // -1 means not yet known. Only a non-negative kernel value is stored here.
  int re_slot = -1;
  // -1 means not yet decided. qvt_l2ng_capable stores its answer here and returns it on later
  // calls.
  int l2ng = -1;
  // Used only for model 184. It stays 0 until the kernel reports a non-zero mode, so a zero answer
  // is read again on every call.
  int32_t l2_bridge_mode = 0;
};
State g;

// Copies a cached name into the caller's buffer, cut to fit and terminated.
void copy_cut(char *dst, size_t size, const CachedName &n) {
  // Callers reject a size of 0 before calling, so size - 1 cannot wrap. Example: for the name
  // "em0" keep is 3, and with size 2 it is cut to 1, giving "e" and a terminator.
  size_t keep = strnlen(n.name, sizeof n.name);
  if (keep > size - 1)
    keep = size - 1;
  std::memcpy(dst, n.name, keep);
  dst[keep] = '\0';
}

// Serves the virt and host getters. With a name, *size becomes the kernel's length including the
// terminator, which can exceed the caller's size when the copy was cut, so a caller can compare
// the two to detect the cut. A kernel length of 0 reports 0 and leaves buf as it was. Bad
// arguments give -1 with EINVAL.
int bme_name(CachedName &n, char *buf, size_t *size) {
  if (buf == nullptr || size == nullptr || *size == 0) {
    errno = EINVAL;
    return -1;
  }
  if (!n.fetch())
    return -1;
  if (n.len != 0) {
    copy_cut(buf, *size, n);
    *size = n.len;
  } else {
    *size = 0;
  }
  return 0;
}

int write_errno(const char *name, const void *v, size_t len) {
  // Returns 0 or the errno value itself rather than -1. The keepalive functions pass this straight
  // back to their callers.
  return sysctlbyname(name, nullptr, nullptr, v, len) == 0 ? 0 : errno;
}

// *out is zeroed first, so it reads 0 after any failure. A reply whose length is not exactly four
// bytes still returns 0, with *out left at 0.
int read_errno_into(const char *name, int *out) {
  if (out == nullptr)
    return EINVAL;
  *out = 0;
  int32_t v;
  size_t len = sizeof v;
  if (sysctlbyname(name, &v, &len, nullptr, 0) != 0)
    return errno;
  if (len == sizeof v)
    *out = v;
  return 0;
}

} // namespace

// Drops all caches here, including the interface names and units, so the next call of each getter
// reads the kernel again.
void reset_re_sysctl() {
  g = State();
}

} // namespace tavix::pinfo

using namespace tavix::pinfo;

// ---- Readers ----
extern "C" int qvt_sysctl_get_vc_member_id(void) {
  // Any negative kernel value, and the fallback used when the read fails, both come out as -1.
  int32_t v = int_or("hw.vc.member_id", -1);
  return v < 0 ? -1 : v;
}

// Neither a failed read nor a negative value is stored, so either one is retried on the next call.
extern "C" int qvt_sysctl_get_re_slotid(void) {
  if (g.re_slot >= 0)
    return g.re_slot;
  int32_t v;
  if (read_int("hw.re.slotid", &v) && v >= 0)
    g.re_slot = v;
  return g.re_slot >= 0 ? g.re_slot : -1;
}

extern "C" int qvt_sysctl_get_scu_state(void) {
  return int_or("hw.re.scu_state", 0);
}
extern "C" int qvt_sysctl_get_scu_disable_tcp_syn(void) {
  return int_or("hw.re.scu_disable_tcp_syn", 0);
}
extern "C" int qvt_sysctl_get_qsrpd_error(void) {
  return int_or("hw.re.mcluster_qsrpd_error", 0);
}
extern "C" int qvt_sysctl_get_issu_error(void) {
  return int_or("hw.re.issu_error", 0);
}
extern "C" int qvt_sysctl_get_pelvo(void) {
  return int_or("hw.re.pelvo", 0);
}
extern "C" int qvt_sysctl_pelvo_master(void) {
  return int_or("hw.re.pelvo", 0) == 1;
}
extern "C" int qvt_sysctl_pelvo_backup(void) {
  return int_or("hw.re.pelvo", 0) == 2;
}
extern "C" int qvt_sysctl_pelvo_in_progress(void) {
  // True exactly when qvt_sysctl_pelvo_master or qvt_sysctl_pelvo_backup would be true, that is
  // for the values 1 and 2.
  int32_t v = int_or("hw.re.pelvo", 0);
  return v == 1 || v == 2;
}
extern "C" int qvt_sysctl_backup_re_switchover_ready(void) {
  return int_or("net.pfe.slave_re_switchover_ready", 0);
}
extern "C" int qvt_sysctl_qsr_active(void) {
  return int_or("net.qsr.active", 0);
}
extern "C" int qvt_sysctl_qsr_synced(void) {
  return int_or("net.qsr.synced", 0);
}
extern "C" int qvt_sysctl_qsr_enabled(void) {
  return int_or("net.qsr.enable", 0);
}
extern "C" int qvt_sysctl_virtual_platform(void) {
  return int_or("hw.re.prod_is_virt", 0);
}

// ---- Writers ----
extern "C" int qvt_sysctl_set_scu_state(int v) {
  return write_int("hw.re.scu_state", v);
}
extern "C" int qvt_sysctl_set_scu_disable_tcp_syn(int v) {
  return write_int("hw.re.scu_disable_tcp_syn", v);
}
extern "C" int qvt_sysctl_set_qsrpd_error(int v) {
  // The unsigned cast turns a negative value into a large one, so a single compare allows only
  // 0..3. Example: -1 becomes 4294967295 and gets EINVAL.
  if (static_cast<unsigned>(v) > 3)
    return EINVAL;
  return write_int("hw.re.mcluster_qsrpd_error", v);
}
extern "C" int qvt_sysctl_set_issu_state(int v) {
  // The same cast allows only 0..239.
  if (static_cast<unsigned>(v) >= 240)
    return EINVAL;
  return write_int("hw.re.issu_state", v);
}
extern "C" int qvt_sysctl_set_issu_error(int v) {
  // Only negative values are rejected here. Any non-negative value goes to the kernel.
  if (v < 0)
    return EINVAL;
  return write_int("hw.re.issu_error", v);
}
extern "C" int qvt_sysctl_set_issu_reconnect(int v) {
  if (v < 0)
    return EINVAL;
  return write_int("hw.re.issu_reconnect", v);
}
extern "C" int qvt_sysctl_set_pelvo(int v) {
  return write_int("hw.re.pelvo", v);
}
extern "C" int qvt_sysctl_set_tnp_reassemble_reorder(int v) {
  return write_int("net.tnp.tnp_reassemble_reorder", v);
}
extern "C" int qvt_sysctl_set_live_core(const char *value) {
  if (value == nullptr || value[0] == '0')
    return EINVAL;
  // The length is strlen, so the terminator is not passed to the kernel.
  return sysctlbyname("kern.live_core_dump", nullptr, nullptr, value, std::strlen(value));
}

// ---- Replication keepalives ----
extern "C" int qvt_sysctl_qsr_ka_fmt(const char *name, size_t name_len, int value, const void *data,
                                     size_t data_len) {
  // A null name is allowed only with length 0. Both lengths are bounded by the record's fields
  // before any copy.
  if (name_len > QSR_KA_NAME_MAX || data_len > QSR_KA_DATA_MAX ||
      (name == nullptr && name_len != 0))
    return EINVAL;
  qsr_ka_fmt_t rec;
  // Zeroing leaves every data and name byte past the copied ones at 0.
  std::memset(&rec, 0, sizeof rec);
  if (data != nullptr && data_len != 0) {
    std::memcpy(rec.kf_data, data, data_len);
    rec.kf_data_len = static_cast<uint32_t>(data_len);
  } else {
    // With no data the length field is all ones instead of 0, which sets the empty case apart from
    // a copied length.
    rec.kf_data_len = 0xffffffffu;
  }
  // The value is cut to 16 bits. Example: 65537 is sent as 1.
  rec.kf_value = static_cast<uint16_t>(value);
  // A name shorter than the length given is copied up to its terminator.
  if (name != nullptr)
    std::memcpy(rec.kf_name, name, strnlen(name, name_len));
  // The whole 128-byte record is always written, whatever the name and data lengths.
  return write_errno("net.qsr.qsm_reg_proto_ka", &rec, sizeof rec);
}

extern "C" int qvt_sysctl_qsr_auto_ka_max_period(int period) {
  int32_t v = period;
  return write_errno("net.qsr.auto_merge_ka_period", &v, sizeof v);
}
extern "C" int qvt_sysctl_qsr_auto_ka_max_period_get(int *period) {
  return read_errno_into("net.qsr.auto_merge_ka_period", period);
}
extern "C" int qvt_sysctl_qsr_auto_ka(int value) {
  int32_t v = value;
  return write_errno("net.qsr.auto_ka_after_merge", &v, sizeof v);
}
extern "C" int qvt_sysctl_qsr_auto_ka_state_get(int *state) {
  return read_errno_into("net.qsr.auto_ka_after_merge", state);
}

extern "C" int qvt_sysctl_qsr_auto_ka_status_get(int *started, int *running, int *done, int *w1,
                                                 int *w0) {
  // Zeroed so that words missing from a shorter reply read as 0.
  int32_t w[3] = {};
  size_t len = sizeof w;
  if (sysctlbyname("net.qsr.auto_merge_status", w, &len, nullptr, 0) != 0)
    return errno;
  // Three flags come from word 2. Example: w[2] = 1 gives started 1, running 0 and done 0, while
  // w[2] = 2 gives all three as 1. Every output pointer may be null.
  if (started != nullptr)
    *started = w[2] > 0;
  if (running != nullptr)
    *running = w[2] > 1;
  if (done != nullptr)
    *done = w[2] == 2;
  if (w1 != nullptr)
    *w1 = w[1];
  if (w0 != nullptr)
    *w0 = w[0];
  return 0;
}

// ---- Interface names ----
extern "C" int qvt_sysctl_get_re_cplane_ifd_name(char *buf, size_t *size, int kind) {
  // kind 0 selects the to_pfe name and kind 1 the to_ore name. Anything else is EINVAL.
  if (buf == nullptr || size == nullptr || *size == 0 || kind < 0 || kind > 1) {
    errno = EINVAL;
    return -1;
  }
  CachedName &n = g.cplane[kind];
  if (!n.fetch())
    return -1;
  // Unlike bme_name, a buffer that is too small fails with ERANGE, and *size is set to the needed
  // length so the caller can retry. Example: a kernel length of 6 with *size 4 gives *size 6, a
  // return of -1 and an untouched buf. Because len counts the terminator, passing the check means
  // the copy is never cut.
  size_t given = *size;
  *size = n.len;
  if (n.len > given) {
    errno = ERANGE;
    return -1;
  }
  copy_cut(buf, given, n);
  return 0;
}

extern "C" int qvt_sysctl_get_virt_cplane_if_name(char *buf, size_t *size) {
  return bme_name(g.virt, buf, size);
}

extern "C" int qvt_sysctl_get_host_cplane_if_name(char *buf, size_t *size) {
  return bme_name(g.host, buf, size);
}

extern "C" int qvt_sysctl_get_re_mgmt_if_name(char *buf, size_t *size) {
  if (buf == nullptr || size == nullptr || *size == 0) {
    errno = EINVAL;
    return -1;
  }
  if (!g.mgmt.fetch())
    return -1;
  // The name is copied only when the kernel's length fits the buffer. *size is set to that length
  // either way, and the return is 0.
  if (g.mgmt.len != 0 && g.mgmt.len <= *size)
    copy_cut(buf, *size, g.mgmt);
  *size = g.mgmt.len;
  return 0;
}

extern "C" int qvt_sysctl_get_virt_cplane_if_units(int *local_unit, int *iri2_unit,
                                                   int *global_unit) {
  if (!g.units_fetched) {
    int32_t u[3];
    // The reads fill u in State order (global, iri2, local), and the outputs below map back by
    // index. Each output pointer is optional.
    if (!read_int("hw.re.virt_bme_ifd_global_unit", &u[0]) ||
        !read_int("hw.re.virt_bme_ifd_iri2_unit", &u[1]) ||
        !read_int("hw.re.virt_bme_ifd_local_unit", &u[2]))
      return -1;
    std::memcpy(g.units, u, sizeof u);
    g.units_fetched = true;
  }
  if (global_unit != nullptr)
    *global_unit = g.units[0];
  if (iri2_unit != nullptr)
    *iri2_unit = g.units[1];
  if (local_unit != nullptr)
    *local_unit = g.units[2];
  return 0;
}

extern "C" int qvt_is_ifname_mgmt_intf(const char *ifname) {
  if (ifname == nullptr)
    return 0;
  // Only models in this set, or a kModelZev whose sub-model is switching, compare against the
  // management name. All others answer 0.
  int m = cur_model();
  bool uses = in_set(m, {{35, 46},   {75, 78}, 80,  81,  83,         84,         87,
                         91,         93,       96,  100, 101,        107,        109,
                         {111, 117}, 119,      125, 126, {134, 136}, {142, 148}, {157, 160},
                         {162, 166}, 168,      175, 176, 178,        203,        204});
  if (!uses && !(m == kModelZev && zev_sub_model_is_switching()))
    return 0;
  if (!g.mgmt.fetch())
    return 0;
  // A length of 1 is only the terminator, so an empty name never matches.
  if (g.mgmt.len <= 1)
    return 0;
  return std::strcmp(ifname, g.mgmt.name) == 0;
}

// ---- Platform helpers ----
extern "C" int qvt_chassis_is_zev_modular(void) {
  // Models other than kModelZev answer 0. The pvidb result is not checked, so a failed read leaves
  // v at 0.
  if (cur_model() != kModelZev)
    return 0;
  uint8_t v = 0;
  pvidb_read("platform.is_modular_chassis", &v, 1);
  return v;
}

extern "C" int qvt_l2ng_capable(void) {
  if (g.l2ng != -1)
    return g.l2ng;
  int m = cur_model();
  // Models in this set are capable without a kernel read. The answer is cached like the others.
  if (in_set(m, {34,  47,  50,         51,         84,         86,         96,  97,
                 127, 136, {140, 151}, {157, 160}, {165, 168}, {172, 175}, 177, 178,
                 200, 201, {203, 214}, {221, 226}, 229,        230})) {
    g.l2ng = 1;
  } else if (in_set(m, {21, 33, 48, 85, 217, 218})) {
    // These models decide from the chassis LAN flag, read once and then cached.
    g.l2ng = int_or("hw.chassis.network_services_lan", 0) == 1;
  } else if (m == 184) {
    if (g.l2_bridge_mode == 0)
      g.l2_bridge_mode = int_or("net.vpls.vpls_pfe_l2_bridge_mode", 0);
    // Re-read while the mode is 0: the answer is not cached until it is 1.
    return g.l2_bridge_mode == 1;
  } else if (m == kModelZev) {
    int32_t v = 0;
    // A read that fails with ENOENT counts as capable.
    int r = pvidb_read("global.is_l2ng_product", &v, sizeof v);
    if (r == 0)
      g.l2ng = v;
    else if (errno == ENOENT)
      g.l2ng = 1;
    return g.l2ng;
  } else {
    g.l2ng = 0;
  }
  return g.l2ng;
}

extern "C" int qvt_sysctl_gnf(void) {
  return mchassis_is_psd();
}
