// Mastership services of the platform kernel (qkern/qmaster.h): plain state
// and recorded calls, and the network lock's sleep.
#include <kern/lock.h>
#include <qkern/qmaster.h>
#include <qkern/qnet.h>
#include <qkern/qvt.h>

extern "C" {

int qvt_sysctl_pelvo_backup;
int refresh_timeout;
int qvt_timo_master_relinquish;
const char *panicstr;

void tnp_set_master_re(int v) {
  tnp_master_re = v;
  qkern_record("tnp_set_master_re(%d)", v);
  wakeup(&tnp_master_re);
}

void set_server_tnp_address(uint32_t addr) {
  tnp_addr_chassis_server = addr;
  qkern_record("set_server_tnp_address(0x%x)", addr);
}

void mastership_relinquish(int a, int b) {
  qkern_record("mastership_relinquish(%d, %d)", a, b);
}

int net_qlock_tsleep(void *chan, int pri, const char *wmesg, int timo) {
  int held = rw_wowned(&net_qlock);
  if (held) {
    net_qlock_rw_wunlock();
  }
  int err = tsleep(chan, pri, wmesg, timo);
  if (held) {
    net_qlock_rw_wlock();
  }
  return err;
}

} // extern "C"
