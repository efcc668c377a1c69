// Mastership and failover state: the routing engine's role, the replication
// states of graceful switchover and the other routing engine, read and
// written through the kernel's "hw.re." and "hw.ore." values on every call
// (nothing is cached except mcluster_context, which each reader refreshes).
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <syslog.h>

#include "compat.h"
#include "pi_internal.h"
#include "sysctl_store.h"

// Reports and changes routing-engine mastership, graceful-switchover replication state and the
// other routing engine's status. Every call reads or writes a named kernel value through read_int,
// write_int, int_or or read_text. Mastership 1 is tested as master, 0 as backup and 2 as fpc.
// Replication states range from 0 to 3, where 1 and 3 count as ready and 2 and 3 as configured. In
// multichassis virtual-chassis or cluster setups, role and presence answers come from nmchassis or
// mcluster_context instead. The static_asserts pin mcluster_context_t to a 14-byte layout with
// fixed field offsets.
static_assert(sizeof(mcluster_context_t) == 14);
static_assert(offsetof(mcluster_context_t, mc_re_mode) == 2);
static_assert(offsetof(mcluster_context_t, mc_primary_node) == 3);
static_assert(offsetof(mcluster_context_t, mc_node_count) == 5);
static_assert(offsetof(mcluster_context_t, mc_fpcs_per_node) == 6);
static_assert(offsetof(mcluster_context_t, mc_node_presence) == 9);
static_assert(offsetof(mcluster_context_t, mc_unused13) == 13);

// Read by mcontrol_get_protocol_mode only after cluster_context_valid() returns true.
mcluster_context_t mcluster_context;

namespace tavix::pinfo {
namespace {

// Names of the last decoded peer error bits; rebuilt by each failing gres check, and strlcat
// truncates at 127 characters.
char g_peer_errors[128];

// An unreadable value counts as no match, so with no hw.re.mastership both the master and the
// backup tests are false.
bool mastership_is(int32_t want) {
  int32_t v;
  return read_int("hw.re.mastership", &v) && v == want;
}

// Cluster id 0, or either of the two models that mcontrol_is_switch_chassis also checks.
bool global_chassis() {
  int m = cur_model();
  return tnp_get_cid() == 0 || m == 10 || m == 49;
}

// Clearing bit 1 leaves 1 only for states 1 and 3, so those are ready; configured means 2 or 3
// within the 0-3 range set_state allows.
bool ready(int32_t v) {
  return (v & ~2) == 1;
}
bool configured(int32_t v) {
  return v > 1;
}

int get_state(const char *name, int *out) {
  if (name == nullptr || out == nullptr)
    return -1;
  // A value of another width is no value (logged by read_int): the caller's
  // int is left alone rather than filled with bytes the kernel never wrote.
  int32_t v;
  // errno is cleared first so a failure that set no errno can be told apart and reported as
  // EINVAL.
  errno = 0;
  if (!read_int(name, &v)) {
    if (errno == 0)
      errno = EINVAL;
    return -1;
  }
  *out = v;
  return 0;
}

int set_state(const char *name, int value) {
  // The unsigned cast rejects negative values together with anything above 3 in one compare.
  if (name == nullptr || static_cast<unsigned>(value) > 3)
    return -1;
  return write_int(name, value);
}

bool is_ready(const char *name) {
  int32_t v;
  return name != nullptr && read_int(name, &v) && ready(v);
}
bool is_configured(const char *name) {
  int32_t v;
  return name != nullptr && read_int(name, &v) && configured(v);
}

// Value of a hex digit in either case, or -1 for anything else, including the terminator.
int hexval(int c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  c = std::tolower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

} // namespace
} // namespace tavix::pinfo

using namespace tavix::pinfo;

// ---- Chassis role ----
extern "C" int mcontrol_is_switch_chassis(void) {
  int m = cur_model();
  return m == 10 || m == 49;
}
extern "C" int mcontrol_is_global_chassis(void) {
  return global_chassis();
}

// ---- Mastership ----
extern "C" int mcontrol_re_is_master(void) {
  return mastership_is(1);
}
extern "C" int mcontrol_re_is_backup(void) {
  return mastership_is(0);
}
extern "C" int mcontrol_is_fpc(void) {
  return mastership_is(2);
}

extern "C" int mcontrol_re_get_state(int *state) {
  return get_state("hw.re.mastership", state);
}
extern "C" int mcontrol_re_set_master(void) {
  return write_int("hw.re.mastership", 1);
}
extern "C" int mcontrol_re_set_backup(void) {
  return write_int("hw.re.mastership", 0);
}
extern "C" int mcontrol_re_set_keepalive_sysctl(int value) {
  return write_int("hw.re.mastership_keepalive", value);
}
extern "C" int mcontrol_get_re_role(void) {
  return int_or("hw.re.role", 0);
}

extern "C" int mcontrol_re_is_global_master(void) {
  // In a multichassis virtual chassis, capabilities are set up before asking about protocol
  // mastership, and hw.re.mastership is not consulted.
  if (nmchassis_is_mc_virtual_chassis()) {
    nmchassis_setup_capabilities();
    return nmchassis_is_re_protocol_master();
  }
  return global_chassis() && mastership_is(1);
}

// Outside a virtual chassis a global chassis is never a local master; inside one only an LCC can
// be.
extern "C" int mcontrol_re_is_local_master(void) {
  if (!nmchassis_is_mc_virtual_chassis()) {
    if (global_chassis())
      return 0;
  } else if (!nmchassis_is_lcc()) {
    return 0;
  }
  return mastership_is(1);
}

extern "C" int is_multichassis_lcc_master(void) {
  return mcontrol_re_is_local_master() && is_ready("hw.re.multichassis");
}

// Returns 1 or 2, or 0 when no protocol role applies. A valid cluster context is checked first,
// and any mode other than 1 or 2 becomes 0. A non-global chassis gives 0; otherwise an unreadable
// mastership value gives 2.
extern "C" int mcontrol_get_protocol_mode(void) {
  if (cluster_context_valid()) {
    int mode = mcluster_context.mc_re_mode;
    return mode == 1 || mode == 2 ? mode : 0;
  }
  if (nmchassis_is_mc_virtual_chassis()) {
    nmchassis_setup_capabilities();
    if (nmchassis_is_re_protocol_master())
      return 1;
    return nmchassis_is_re_protocol_backup() ? 2 : 0;
  }
  int m = cur_model();
  if (tnp_get_cid() != 0 && m != 49 && m != 10)
    return 0;
  return mastership_is(1) ? 1 : 2;
}

// Returns 0 with a valid cluster context or where the chassis tests of mcontrol_re_is_local_master
// rule out a linecard role; otherwise 4 for master and 8 for anything else.
extern "C" int mcontrol_get_linecard_mode(void) {
  bool mcvc = nmchassis_is_mc_virtual_chassis();
  if (cluster_context_valid())
    return 0;
  if (!mcvc) {
    if (global_chassis())
      return 0;
  } else if (!nmchassis_is_lcc()) {
    return 0;
  }
  return mastership_is(1) ? 4 : 8;
}

// Returns rc_master, so a null cap returns 0 with nothing filled, the same as a backup.
extern "C" int mcontrol_get_re_cap(mcontrol_re_cap_t *cap) {
  if (cap == nullptr)
    return 0;
  cap->rc_protocol_mode = mcontrol_get_protocol_mode();
  cap->rc_linecard_mode = mcontrol_get_linecard_mode();
  cap->rc_master = mastership_is(1) ? 1 : 0;
  return cap->rc_master;
}

// Read-and-clear: a latched 1 is reported once and reset to 0, so later calls return 0 until the
// kernel sets it again.
extern "C" int mcontrol_re_is_mastership_timedout(void) {
  int32_t v;
  if (read_int("hw.re.mastership_lost", &v) && v == 1) {
    write_int("hw.re.mastership_lost", 0);
    return 1;
  }
  return 0;
}

extern "C" int mcontrol_re_is_master_reboot_required(void) {
  // An unreadable issu state falls back to 240, which, like 0, counts as not in service.
  int32_t issu = int_or("hw.re.issu_state", 240);
  bool in_service = issu != 0 && issu != 240;
  if (router_enhanced_bbe_support() == 1)
    return !in_service;
  return !in_service && nmchassis_is_mc_qora_virtual_chassis();
}

// Unlike the timeout check, this only reads hw.re.mastership_lost and leaves it set.
extern "C" int mcontrol_re_is_master_reboot_pending(void) {
  if (int_or("hw.re.mastership_lost", 0) == 0)
    return 0;
  if (!(router_enhanced_bbe_support() == 1 || nmchassis_is_mc_qora_virtual_chassis()))
    return 0;
  int32_t issu = int_or("hw.re.issu_state", 240);
  return issu == 0 || issu == 240;
}

// Every stage must pass, in this order. First, the replication state must be 1 or 3, read from
// local_failover in a qora virtual chassis. On a backup, hevsd_error must be 0. The peer-ready
// flag must be nonzero. On a master, the PFE peers must be synced. Each failure logs and returns
// 0.
extern "C" int mcontrol_re_is_gres_ready(void) {
  bool qora = nmchassis_is_mc_qora_virtual_chassis();
  const char *repl = qora ? "hw.re.local_failover" : "hw.re.failover";
  int32_t state;
  if (!read_int(repl, &state)) {
    log(LOG_ERR, "%s: replication get failed, type:%s, err:%s", "mcontrol_re_is_failover_ready",
        repl, std::strerror(errno));
    return 0;
  }
  if (!ready(state)) {
    log(LOG_ERR, "%s: replication not ready, type:%s, state:%d", "mcontrol_re_is_failover_ready",
        repl, state);
    return 0;
  }
  int32_t mastership;
  bool have_mastership = read_int("hw.re.mastership", &mastership);
  // The error check runs only when mastership reads as 0; an unreadable mastership skips it and is
  // later treated as not master.
  if (have_mastership && mastership == 0) {
    int32_t err;
    if (!read_int("hw.re.hevsd_error", &err)) {
      log(LOG_ERR, "%s: get failed, err:%d", "mcontrol_re_is_slave_peer_state_sync_ok", errno);
      return 0;
    }
    if (err != 0) {
      // Each set bit appends its name; 0x70000 overlaps the three high bits, so err 0x10001 gives
      // "init_err replication_err soft_mask_err".
      static const struct {
        uint32_t bit;
        const char *text;
      } kErrors[] = {
          {0x1, "init_err "},          {0x2, "version_mismatch "},    {0x4, "reconnect_err "},
          {0x8, "reconnect1_err "},    {0x10000, "replication_err "}, {0x20000, "config_sync_err "},
          {0x40000, "connection_err"}, {0x70000, "soft_mask_err"}};
      g_peer_errors[0] = '\0';
      uint32_t u = static_cast<uint32_t>(err);
      for (const auto &e : kErrors)
        if (u & e.bit)
          strlcat(g_peer_errors, e.text, sizeof g_peer_errors);
      log(LOG_ERR, "%s: slave peer has errors %s", "mcontrol_re_is_slave_peer_state_sync_ok",
          g_peer_errors);
      return 0;
    }
  }
  bool master = have_mastership && mastership == 1;
  // Only a master in a qora virtual chassis reads the local peer flag; backups and unknown roles
  // read the general one.
  const char *peer =
      qora && master ? "hw.re.is_local_slave_peer_gres_ready" : "hw.re.is_slave_peer_gres_ready";
  int32_t peer_ready;
  if (!read_int(peer, &peer_ready)) {
    log(LOG_ERR, "%s: get failed, err:%d", "mcontrol_re_is_slave_peer_gres_ready", errno);
    return 0;
  }
  if (peer_ready == 0) {
    log(LOG_ERR, "%s: slave peer not ready", "mcontrol_re_is_slave_peer_gres_ready");
    return 0;
  }
  // Non-masters, including those whose mastership could not be read, are ready once the peer flag
  // is set; the PFE sync check applies to masters only.
  if (!master)
    return 1;
  int32_t synced;
  if (!read_int("net.pfe.pfe_peers_state_synced", &synced)) {
    log(LOG_ERR, "%s: get failed, err:%d", "mcontrol_re_is_pfes_gres_ready", errno);
    return 0;
  }
  if (synced == 0) {
    log(LOG_ERR, "%s: pfe peers not ready", "mcontrol_re_is_pfes_gres_ready");
    return 0;
  }
  return 1;
}

// ---- Replication states ----
#define REPL_FAMILY(prefix, state_name, error_name)                                                \
  extern "C" int prefix##_get_state(int *v) {                                                      \
    return get_state(state_name, v);                                                               \
  }                                                                                                \
  extern "C" int prefix##_set_state(int v) {                                                       \
    return set_state(state_name, v);                                                               \
  }                                                                                                \
  extern "C" int prefix##_get_error(int *v) {                                                      \
    return get_state(error_name, v);                                                               \
  }                                                                                                \
  extern "C" int prefix##_set_error(int v) {                                                       \
    return set_state(error_name, v);                                                               \
  }                                                                                                \
  extern "C" int prefix##_is_ready(void) {                                                         \
    return is_ready(state_name);                                                                   \
  }                                                                                                \
  extern "C" int prefix##_is_configured(void) {                                                    \
    return is_configured(state_name);                                                              \
  }

// Each line defines six functions for one key pair: state and error get and set through get_state
// and set_state, so errors share the 0 to 3 range, plus is_ready and is_configured on the state
// key.
REPL_FAMILY(failover, "hw.re.failover", "hw.re.failover_error")
REPL_FAMILY(local_failover, "hw.re.local_failover", "hw.re.local_failover_error")
REPL_FAMILY(multichassis, "hw.re.multichassis", "hw.re.multichassis_error")

extern "C" int repl_get_state(const char *name, int *v) {
  // Same checks as the generated families, for any key name the caller supplies.
  return get_state(name, v);
}
extern "C" int repl_set_state(const char *name, int v) {
  return set_state(name, v);
}
extern "C" int repl_get_error(const char *name, int *v) {
  return get_state(name, v);
}
extern "C" int repl_set_error(const char *name, int v) {
  return set_state(name, v);
}
extern "C" int repl_is_ready(const char *name) {
  return is_ready(name);
}
extern "C" int repl_is_configured(const char *name) {
  return is_configured(name);
}

// ---- Switchover helpers ----
extern "C" int failover_set_slave_ready_status(int v) {
  return write_int("hw.re.is_slave_peer_gres_ready", v);
}
extern "C" int failover_is_slave_peer_gres_ready(void) {
  return int_or("hw.re.is_slave_peer_gres_ready", 0);
}
extern "C" int failover_set_local_slave_ready_status(int v) {
  return write_int("hw.re.is_local_slave_peer_gres_ready", v);
}
extern "C" int failover_is_local_slave_peer_gres_ready(void) {
  return int_or("hw.re.is_local_slave_peer_gres_ready", 0);
}
extern "C" int failover_slave_peer_cleanup_complete(void) {
  return int_or("hw.re.slave_peer_cleanup_complete", 0);
}
extern "C" int failover_set_slave_completed_cleanup(int v) {
  return write_int("hw.re.slave_peer_cleanup_complete", v);
}
extern "C" int is_switchover_slave(void) {
  return mastership_is(0) && is_ready("hw.re.failover");
}
extern "C" int is_local_switchover_slave(void) {
  return mastership_is(0) && is_ready("hw.re.local_failover");
}

// ---- The other routing engine ----
extern "C" int other_re_present(void) {
  return int_or("hw.ore.present", 0) != 0;
}
extern "C" int other_re_alive(void) {
  return int_or("hw.ore.alive", 0) != 0;
}
extern "C" int peer_re_present(void) {
  // In a cluster or multichassis virtual chassis the peer is always reported present, without
  // reading hw.ore.present.
  if (nmchassis_cluster_is_enabled() || nmchassis_is_mc_virtual_chassis())
    return 1;
  return other_re_present();
}
extern "C" int peer_re_alive(void) {
  if (nmchassis_cluster_is_enabled() || nmchassis_is_mc_virtual_chassis())
    return 1;
  return other_re_alive();
}

extern "C" int get_other_re_fxp0_hwaddr(uint8_t *hwaddr) {
  // Requires the failover state to be configured, that is 2 or 3.
  if (hwaddr == nullptr || !is_configured("hw.re.failover"))
    return 0;
  char text[24];
  if (!read_text("hw.ore.fxp0_hw_addr", text, sizeof text) || text[0] == '\0')
    return 0;
  std::memset(hwaddr, 0, 6);
  const char *p = text;
  // Parses six two-digit hex groups, each optionally followed by ':' or '.', so 00:1a:2b:3c:4d:5e
  // and 001a2b3c4d5e both give 1, while 0:1a fails because ':' is not hex. The low digit is read
  // only after a valid high digit, so parsing never reads past a terminator.
  for (int i = 0; i < 6; i++) {
    int hi = hexval(static_cast<unsigned char>(p[0]));
    int lo = hi < 0 ? -1 : hexval(static_cast<unsigned char>(p[1]));
    if (hi < 0 || lo < 0)
      return 0;
    hwaddr[i] = static_cast<uint8_t>(hi << 4 | lo);
    p += 2;
    if (*p == ':' || *p == '.')
      p++;
  }
  // Only the terminator, possibly after one separator, may follow the sixth group; on any failure
  // the bytes already parsed stay in hwaddr.
  return *p == '\0';
}
