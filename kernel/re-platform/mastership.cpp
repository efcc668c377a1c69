// Routing-engine mastership handshake: the platform side of the kernel's
// mastership protocol over the mastership registers both engines share,
// and the poll that lets a backup engine notice quickly that the other
// engine gave mastership up. The board code installs the four register
// accessors; until it does, every access is logged and skipped.
#include <kern/callout.h>
#include <kern/errno.h>
#include <kern/lock.h>
#include <kern/sysctl.h>
#include <kern/systm.h>
#include <qkern/qmaster.h>
#include <qkern/qnet.h>
#include <qkern/qvt.h>

#include "halvor.h"
#include "product_ids.h"

extern "C" {

// Each accessor may still be NULL; the wrappers below check before every call.
uint32_t (*bus_read)(uint32_t offset);
void (*bus_write)(uint32_t offset, uint32_t value);
int (*other_re_present)(void);
void (*signal_procs)(int sig);

// At 3 or more the other-engine poll is never armed, and arming it then cancels any queued poll.
int mastership_keepalive = 2;
// This is set when a debug alive interval above 21 is chosen. While it is set, losing the grant
// does not relinquish mastership.
int master_debug_alive;
// This is set by init for products outside the known models and cleared once qel_set_tnp_server
// succeeds.
int need_cfg_tnp_server;

namespace {

// The three register offsets are for config, the alive mark and the alive interval. kCfgRequest is
// written to ask for mastership, kCfgGranted is read back as the grant, and kCfgOtherMaster is
// read by the poll.
constexpr uint32_t kMstrConfig = 60, kMstrAlive = 64, kMstrAliveCnt = 68;
constexpr uint32_t kCfgRequest = 0x01, kCfgGranted = 0x10, kCfgOtherMaster = 0x40;
// This is ORed above the interval, which occupies the low 8 bits of the alive-count register.
constexpr int kAliveEnable = 0x100;
// 20 periods of hz/20 ticks add up to one second.
constexpr int kSleepPeriods = 20;

// The poll's callout and whether it is queued.
struct mtx poll_lock = MTX_INITIALIZER("mastership poll");
struct callout_handle poll_handle;
// This is guarded by poll_lock: it is set when the timeout is armed and cleared when the poll
// fires or is cancelled. It keeps at most one poll queued.
bool poll_queued;

bool debug_on(void) {
  // Debug levels 1 and 3 enable MDEBUG; other levels stay silent.
  return qvt_mastership_debug == 1 || qvt_mastership_debug == 3;
}
#define MDEBUG(...)                                                                                \
  do {                                                                                             \
    if (debug_on()) {                                                                              \
      log(LOG_DEBUG, __VA_ARGS__);                                                                 \
    }                                                                                              \
  } while (0)

// Products whose engines arbitrate through the register block.
bool reg_product(int product) {
  return tavix::pinfo::register_mastership_model(product, dc_zev_is_modular_platform());
}
bool poll_product(void) {
  int p = qvt_product_type;
  int modular = dc_zev_is_modular_platform();
  // The poll runs only on modular platforms whose product uses register mastership.
  return modular && tavix::pinfo::register_mastership_model(p, modular);
}

uint32_t reg_read(const char *op, uint32_t offset) {
  if (bus_read == NULL) {
    log(LOG_ERR, "%s : bus_read function not initialised\n", op);
    return 0;
  }
  uint32_t v = bus_read(offset);
  // DELAY(10) holds each register access 10 microseconds apart.
  DELAY(10);
  return v;
}

void reg_write(const char *op, uint32_t offset, uint32_t value) {
  if (bus_write == NULL) {
    log(LOG_ERR, "%s : bus_write function not initialised\n", op);
    return;
  }
  bus_write(offset, value);
  DELAY(10);
}

int ore_present_now(const char *op) {
  if (other_re_present == NULL) {
    log(LOG_ERR, "%s : other_re_present function not initialised\n", op);
    // A missing accessor reads as "other engine absent".
    return 0;
  }
  return other_re_present();
}

// Sleeps on the TNP master state for at most one second in hz/20 steps,
// ending early when the sleep is interrupted.
void sleep_on_master_state(const char *wmesg) {
  for (int i = 0; i < kSleepPeriods; i++) {
    int err = net_qlock_tsleep(&tnp_master_re, PCATCH, wmesg, hz / 20);
    // A wakeup (0) and a timeout both continue the wait; only another error ends it.
    if (err != 0 && err != EWOULDBLOCK) {
      break;
    }
  }
}

// Writes the mastership request: alive interval, alive mark, request bit.
void request_mastership(const char *op) {
  // The alive interval and alive mark are written before the request bit is set.
  reg_write(op, kMstrAliveCnt, (uint32_t)(refresh_timeout | kAliveEnable));
  reg_write(op, kMstrAlive, 1);
  reg_write(op, kMstrConfig, kCfgRequest);
}

void ore_poll(void *arg);

void cancel_poll(void) {
  mtx_lock(&poll_lock);
  if (poll_queued) {
    untimeout(ore_poll, NULL, poll_handle);
    poll_queued = false;
  }
  mtx_unlock(&poll_lock);
}

void ore_poll(void *arg) {
  (void)arg;
  const char *op = "qel_mastership_ore_poll";
  mtx_lock(&poll_lock);
  // Clearing the flag first lets the re-arm below queue a fresh poll.
  poll_queued = false;
  mtx_unlock(&poll_lock);
  uint32_t cfg = reg_read(op, kMstrConfig);
  // While the other engine still shows as master, the poll re-arms for another hz/20.
  if (cfg & kCfgOtherMaster) {
    qel_mastership_ore_poll_timeout();
    return;
  }
  if (signal_procs == NULL) {
    log(LOG_ERR, "%s : signal_procs function not initialised\n", op);
  } else {
    // -1 signals every interested process to start acquiring mastership.
    signal_procs(-1);
  }
  MDEBUG("mastership: other RE is not master. Signaled interested processes to initiate "
         "mastership acquire on this RE (RE %d)\n",
         qvt_re_slotid);
  cancel_poll();
}

// After a failed request: keep the chassis server address on a node that
// still answers in this engine's role.
void fix_server_address(void) {
  uint32_t server = tnp_addr_chassis_server;
  // As master, a server address with low byte 6 is rewritten to one ending in 1. Domains 1 to 10
  // are placed in bits 8-15, and otherwise the low 6 bits of the chassis id go into the top byte.
  // As backup, an address with low byte 1 is cleared to 0.
  if (tnp_master_re == 1 && (server & 0xff) == 6) {
    int domain = sctl_sd_psd_id;
    if (domain >= 1 && domain <= 10) {
      set_server_tnp_address(0x3e000001u | ((uint32_t)domain << 8));
    } else {
      set_server_tnp_address(((uint32_t)(tnp_chassis_id & 0x3f) << 24) | 1);
    }
  } else if (tnp_master_re == 0 && (server & 0xff) == 1) {
    set_server_tnp_address(0);
  }
}

} // namespace

int qel_platform_mastership_init(int product) {
  const char *op = "qel_platform_mastership_init";
  int modular = dc_zev_is_modular_platform();
  if (reg_product(product) || product == tavix::pinfo::kModelGilva1870) {
    MDEBUG("cb_mastership_init: product type = %d\n", product);
    // Only the request bit is cleared and the other config bits are kept.
    uint32_t cfg = reg_read(op, kMstrConfig);
    reg_write(op, kMstrConfig, cfg & ~kCfgRequest);
    MDEBUG("mastership: initial master_config 0x%x \n", cfg & ~kCfgRequest);
    ore_present = ore_present_now(op);
    MDEBUG("%s : qvt_ore_present = %d\n", op, ore_present);
    if (ore_present) {
      MDEBUG("%s : OTHER RE IS PRESENT\n", op);
    } else {
      MDEBUG("%s : OTHER RE IS NOT PRESENT\n", op);
    }
  } else if (tavix::pinfo::in_products(product, tavix::pinfo::kTnpMastershipModels) ||
             (product == tavix::pinfo::kModelZev && !modular)) {
    // Backup engines start in TNP master state 0 and the others start in 2.
    tnp_set_master_re(qvt_sysctl_pelvo_backup ? 0 : 2);
  } else if (tnp_master_re == -1) {
    tnp_master_re = 2;
    need_cfg_tnp_server = 0;
  } else {
    need_cfg_tnp_server = 1;
  }
  return 0;
}

int qel_platform_become_master(int product) {
  const char *op = "qel_platform_become_master";
  if (product == tavix::pinfo::kModelZev && !dc_zev_is_modular_platform()) {
    dc_zev_iri_sockets_cleanup(1);
    return 0;
  }
  if (!reg_product(product)) {
    return 0;
  }
  // These reads serve only the debug lines around the request.
  uint32_t cnt = reg_read(op, kMstrAliveCnt);
  uint32_t alive = reg_read(op, kMstrAlive);
  uint32_t cfg = reg_read(op, kMstrConfig);
  MDEBUG("%s: mstr_alive_cnt 0x%x mstr_alive 0x%x mstr_config  0x%x\n", op, cnt, alive, cfg);
  request_mastership(op);
  MDEBUG("%s: mstr_alive_cnt 0x%x mstr_alive 0x%x mstr_config  0x%x\n", op,
         (uint32_t)(refresh_timeout | kAliveEnable), 1u, kCfgRequest);
  cnt = reg_read(op, kMstrAliveCnt);
  alive = reg_read(op, kMstrAlive);
  cfg = reg_read(op, kMstrConfig);
  MDEBUG("%s:%d: mstr_alive_cnt 0x%x mstr_alive 0x%x mstr_config  0x%x\n", op, __LINE__, cnt, alive,
         cfg);
  // Once granted, this engine no longer needs to watch the other one, so the poll stops.
  if (cfg & kCfgGranted) {
    log(LOG_NOTICE, "mastership: routing engine %d became master\n", qvt_re_slotid);
    cancel_poll();
    if (product == tavix::pinfo::kModelZev) {
      dc_zev_re_iri_master_state_update();
    }
    return 0;
  }
  // On a refusal the engine waits up to a second, drops to state 0, withdraws the request and
  // fixes the server address. The warning shows the config read before that wait.
  sleep_on_master_state("vup_mastership");
  tnp_set_master_re(0);
  log(LOG_WARNING, "mastership: timed out becoming master mstr_conf=%x\n", cfg);
  cfg = reg_read(op, kMstrConfig);
  reg_write(op, kMstrConfig, cfg & ~kCfgRequest);
  fix_server_address();
  return EBUSY;
}

int qel_platform_become_backup(int product) {
  qel_become_backup(product, 1);
  if (product == tavix::pinfo::kModelZev) {
    if (dc_zev_is_modular_platform()) {
      dc_zev_re_iri_backup_state_update();
    } else {
      dc_zev_iri_sockets_cleanup(0);
    }
  }
  return 0;
}

int qel_platform_relinquish_master(int product) {
  const char *op = "qel_platform_relinquish_master";
  if (!reg_product(product)) {
    return 0;
  }
  uint32_t cfg = reg_read(op, kMstrConfig);
  reg_write(op, kMstrConfig, cfg & ~kCfgRequest);
  // The debug line is suppressed while panicking.
  if (panicstr == NULL) {
    MDEBUG("%s: Relinquishing mastership!!\n", op);
  }
  if (product == tavix::pinfo::kModelZev) {
    dc_zev_re_iri_relinquish_master_state_update();
  }
  return 0;
}

int qel_platform_master_alive_interval(int product, int interval) {
  const char *op = "qel_platform_master_alive_interval";
  if (!reg_product(product)) {
    return 0;
  }
  reg_read(op, kMstrAliveCnt);
  // An interval of 21 or less re-requests mastership and clears the debug flag. A larger one sets
  // the flag, which keeps a lost grant from triggering relinquish.
  if (interval <= 21) {
    qvt_timo_master_relinquish = 0;
    reg_read(op, kMstrConfig);
    reg_read(op, kMstrAlive);
    reg_read(op, kMstrAliveCnt);
    request_mastership(op);
    sleep_on_master_state("vup_mastership_debug_refresh");
    master_debug_alive = 0;
  } else {
    master_debug_alive = 1;
  }
  // The interval takes the low 8 bits of the register.
  int n = interval < 0 ? 0 : (interval > 255 ? 255 : interval);
  // The written interval is clamped to 0..255, so for example 300 becomes 255.
  reg_write(op, kMstrAliveCnt, (uint32_t)(n | kAliveEnable));
  return 0;
}

int qel_platform_mastership_refresh_work(int product, void *arg, long now, long last) {
  (void)arg;
  const char *op = "qel_platform_mastership_refresh_work";
  if (!reg_product(product)) {
    return 0;
  }
  // The mask keeps the low five bits, which hold both the request and grant bits but drop
  // kCfgOtherMaster.
  uint32_t cfg = reg_read(op, kMstrConfig) & 0x1f;
  ore_present = ore_present_now(op);
  if (cfg & kCfgGranted) {
    reg_read(op, kMstrAlive);
    // Rewriting the alive mark is this engine's keepalive while it holds the grant.
    reg_write(op, kMstrAlive, 1);
    return 0;
  }
  log(LOG_NOTICE, "mastership: Lost mastership, time since last refresh: %ld\n", now - last);
  if (!master_debug_alive) {
    mastership_relinquish(1, 0);
  }
  return 0;
}

int qel_platform_boot_mastership_relinquish(void) {
  return 0;
}

int qel_platform_sysctl_mastership(int op) {
  // Only op 1 retries the deferred server setup, and only once a local TNP address exists.
  if (op == 1 && need_cfg_tnp_server && tnp_local_addr != 0 && qel_set_tnp_server() == 0) {
    need_cfg_tnp_server = 0;
  }
  return 0;
}

int qel_mastership_ore_poll_timeout(void) {
  if (!poll_product()) {
    return 0;
  }
  if (mastership_keepalive >= 3) {
    cancel_poll();
    return 0;
  }
  mtx_lock(&poll_lock);
  if (!poll_queued) {
    poll_queued = true;
    // The poll runs hz/20 ticks later.
    poll_handle = timeout(ore_poll, NULL, hz / 20);
  }
  mtx_unlock(&poll_lock);
  return 0;
}

int qel_mastership_ore_poll_queued(void) {
  mtx_lock(&poll_lock);
  int q = poll_queued;
  mtx_unlock(&poll_lock);
  return q;
}

int mastership_keepalive_change(SYSCTL_HANDLER_ARGS) {
  // The current value is read without a lock, and a new value is accepted without a range check.
  int v = mastership_keepalive;
  int err = sysctl_handle_int(oidp, &v, arg2, req);
  (void)arg1;
  MDEBUG("mastership: keepalive %d secs\n", v);
  if (err != 0 || req->newptr == NULL) {
    return err;
  }
  mastership_keepalive = v;
  // After a change, a master cancels the poll and any other engine re-arms it. The re-arm itself
  // cancels the poll when the keepalive is 3 or more.
  if (reg_product(qvt_product_type)) {
    if (tnp_master_re == 1) {
      cancel_poll();
    } else {
      qel_mastership_ore_poll_timeout();
    }
  }
  return 0;
}

} // extern "C"
