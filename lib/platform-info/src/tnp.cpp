// TNP addresses (chassis, guest domain and node of the internal network), the
// SNMP system object id the SNMP agent stores, and the system times.
//
// The local chassis id is read once per process; a failed read is logged and
// stands as 0 for the rest of the process. The guest-domain id is kept only
// once a read succeeds.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <syslog.h>
#include <time.h>

#include "logging.h"
#include "pi_internal.h"
#include "sysroot.h"

namespace tavix::pinfo {
namespace {

struct State {
  bool cid_read = false;
  int32_t cid_raw = 0; // the kernel's value (62: the guest-domain form)
  bool psd_read = false;
  int psd = 0;
};
State g;

// cid_read is set before the read, so a failure is logged once and 0 stands until reset_tnp.
int32_t raw_cid() {
  if (!g.cid_read) {
    g.cid_read = true;
    int32_t v;
    if (read_int("net.tnp.tnp_chassis_id", &v)) {
      g.cid_raw = v;
    } else {
      log(LOG_WARNING, "%s: error (%d)", "tnp_get_cid", errno);
      g.cid_raw = 0;
    }
  }
  return g.cid_raw;
}

bool psd_form(uint32_t addr) {
  // Takes bits 24..29 of the address, a six-bit chassis id, and checks it against either
  // guest-domain chassis id.
  uint32_t cid = (addr >> 24) & 0x3f;
  return cid == TNP_CID_PSD || cid == TNP_CID_PSD_ALT;
}
uint32_t psd_field(uint32_t addr) {
  // Takes bits 8..12. Example: an address whose bits 8..15 hold 0x05 gives 5.
  return (addr >> 8) & 0x1f;
}

} // namespace

void reset_tnp() {
  g = State();
}

} // namespace tavix::pinfo

using namespace tavix::pinfo;

extern "C" int tnp_get_cid(void) {
  // Only the low byte of the kernel value counts, and the guest-domain form is reported as chassis
  // 0.
  int cid = raw_cid() & 0xff;
  return cid == TNP_CID_PSD ? 0 : cid;
}

extern "C" int tnp_get_psdid(void) {
  // A failed read is not cached: it is logged and returns 0 on every call until one succeeds.
  if (g.psd_read)
    return g.psd;
  int32_t v;
  if (!read_int("hw.re.sd_psd_id", &v)) {
    log(LOG_WARNING, "%s: error (%d)", "tnp_get_psdid", errno);
    return 0;
  }
  g.psd = v & 0xff;
  g.psd_read = true;
  return g.psd;
}

extern "C" int tnp_addr_get_cid(tnp_addr_t addr) {
  // Returns all of bits 24..31, whereas psd_form looks only at the low six of them.
  return static_cast<int>(addr >> 24);
}
extern "C" int tnp_addr_get_node(tnp_addr_t addr) {
  return static_cast<int>(addr & 0x3f);
}

extern "C" tnp_addr_t tnp_addr_set_user_cid(tnp_addr_t addr, int cid) {
  // Keeps only the node bits 0..5, clears the rest and places cid in bits 24..31. Example:
  // 0x01000105 with cid 2 gives 0x02000005.
  return (addr & 0x3f) | (static_cast<uint32_t>(cid) << 24);
}

extern "C" tnp_addr_t tnp_addr_set_cid(tnp_addr_t addr) {
  int32_t raw = raw_cid() & 0xff;
  int psd = tnp_get_psdid();
  // A guest-domain id outside 1..10 means this is not a guest domain. The node, bits 8..12 and
  // bits 16..23 are kept. The chassis field takes the low six bits of the local id, or stays 0
  // when the local id is the guest-domain form.
  if (psd < 1 || psd > 10) {
    uint32_t out = addr & (0x3fu | (0x1fu << 8) | (0xffu << 16));
    if (raw != TNP_CID_PSD)
      out |= (static_cast<uint32_t>(raw) & 0x3f) << 24;
    return out;
  }
  // Warns only when the caller already put a non-zero guest id into an address of guest-domain
  // form.
  if (psd_form(addr) && psd_field(addr) != 0)
    log(LOG_WARNING, "%s: Overwriting PSD ID %d passed by user", "tnp_addr_set_cid",
        static_cast<int>(psd_field(addr)));
  // In a guest domain, bits 8..15 are replaced by the local guest-domain id and the chassis field
  // by TNP_CID_PSD.
  return (addr & (0x3fu | (0xffu << 16))) | (static_cast<uint32_t>(psd) << 8) |
         (static_cast<uint32_t>(TNP_CID_PSD) << 24);
}

extern "C" int tnp_addr_is_lcc_cid(tnp_addr_t addr) {
  int cid = static_cast<int>(addr >> 24);
  return cid >= mchassis_lcc_cid_min() && cid <= mchassis_lcc_cid_max();
}

extern "C" tnp_addr_t mchassis_get_re_tnp_addr(void) {
  // A system domain uses the kernel's local address as it stands. Elsewhere the address is built
  // from the RE slot and the local chassis id, and an unknown slot gives 0.
  if (mchassis_is_system_domain())
    return static_cast<tnp_addr_t>(int_or("net.tnp.tnp_local_addr", 0));
  int slot = mchassis_get_re_slot();
  if (slot == -1)
    return 0;
  uint32_t node = slot == 0 ? TNP_NODE_RE0 : TNP_NODE_RE1;
  return node | (static_cast<uint32_t>(tnp_get_cid()) << 24);
}

extern "C" int mchassis_is_tnp_restricted(const void *tnp_sockaddr) {
  if (tnp_sockaddr == nullptr)
    return -1;
  const unsigned char *sa = static_cast<const unsigned char *>(tnp_sockaddr);
  // Reads the family from byte 1 and the peer address from bytes 4..7, copied as they lie. Returns
  // -1 for null or another family, 1 for a restricted peer and 0 otherwise.
  if (sa[1] != AF_TNP)
    return -1;
  uint32_t peer;
  std::memcpy(&peer, sa + 4, sizeof peer);
  uint32_t guest = psd_field(peer);
  // On the root side, a peer is restricted when its address has guest-domain form with a guest id
  // of 1..10.
  if (mchassis_is_rsd() || (mchassis_is_lcc() && mchassis_is_system_domain()))
    return psd_form(peer) && guest >= 1 && guest <= 10;
  if (mchassis_is_psd()) {
    uint32_t cid = peer >> 24;
    uint32_t node = peer & 0x00ffffffu;
    // Inside a guest domain, RE nodes on the listed chassis ids are restricted, and so are
    // guest-domain addresses of any other guest domain.
    if ((node == TNP_NODE_RE0 || node == TNP_NODE_RE1) &&
        in_set(static_cast<int>(cid), {0, 1, 2, 3, 4, 16, 34}))
      return 1;
    if (psd_form(peer) && static_cast<int>(guest) != mchassis_get_local_psd_id())
      return 1;
  }
  return 0;
}

extern "C" void snmp_sys_oid_read(char *sys_oid) {
  if (sys_oid == nullptr) {
    insist_failed("snmpfunc", 41, "sys_oid != NULL");
    return;
  }
  std::string path = tavix::sysroot_path("/var/db/snmp_engine.db");
  FILE *f = std::fopen(path.c_str(), "r");
  // A missing file returns silently and other open errors are logged. In both cases, and when no
  // line matches, sys_oid is left as it was.
  if (f == nullptr) {
    if (errno != ENOENT)
      log(LOG_CRIT, "%s: operation: %s %s: %s", "snmp_sys_oid_read", "fopen",
          "/var/db/snmp_engine.db", std::strerror(errno));
    return;
  }
  char line[1024];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "sysObjectId", 11) != 0)
      continue;
    // The file is another program's: the scan is bounded by the line (and by
    // SNMP_SYS_OID_SIZE, which the caller's buffer holds).
    char value[SNMP_SYS_OID_SIZE];
    if (std::sscanf(line, "sysObjectId=%1023s\n", value) == 1) {
      // Copies the token with its terminator. Only the first sysObjectId line is used, because of
      // the break below.
      std::memcpy(sys_oid, value, std::strlen(value) + 1);
    } else {
      sys_oid[0] = '\0';
      log(LOG_CRIT, "%s: operation: %s %s: %s", "snmp_sys_oid_read", "sscanf",
          "/var/db/snmp_engine.db", std::strerror(errno));
    }
    break;
  }
  if (std::fclose(f) != 0)
    log(LOG_CRIT, "%s: operation: %s %s: %s", "snmp_sys_oid_read", "fclose",
        "/var/db/snmp_engine.db", std::strerror(errno));
}

extern "C" int getsystimes(struct timeval *uptime, struct timeval *boottime) {
  // Either pointer may be null. When the boot-time read fails after uptime was already filled, the
  // call still returns -1.
  if (uptime != nullptr) {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
      return -1;
    uptime->tv_sec = ts.tv_sec;
    // Nanoseconds become microseconds by integer division. Example: 1999 ns gives 1 microsecond.
    uptime->tv_usec = ts.tv_nsec / 1000;
  }
  if (boottime != nullptr) {
    struct {
      int64_t sec;
      int64_t usec;
    } bt;
    // The kernel's boot time is read as two 64-bit fields and must match their size exactly.
    if (!read_exact("kern.boottime", &bt, sizeof bt))
      return -1;
    boottime->tv_sec = bt.sec;
    boottime->tv_usec = bt.usec;
  }
  return 0;
}
