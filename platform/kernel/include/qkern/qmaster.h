/*
 * Fakes of the platform kernel's mastership services that the routing-engine
 * platform module calls: the TNP master state setter, the chassis server
 * address, the in-service-upgrade backup mark, the relinquish request, the
 * refresh and relinquish time-out values, and the sleep on a channel that
 * drops the network lock. Calls that act are recorded (qkern/qvt.h).
 *
 * Leaves out: the kernel's mastership state machine itself and the TNP
 * neighbour tables behind the server address.
 */
#ifndef TAVIX_QKERN_QMASTER_H
#define TAVIX_QKERN_QMASTER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sets tnp_master_re (1 master, 0 backup, 2 undecided) and wakes sleepers
 * on it; recorded "tnp_set_master_re(<v>)". */
void tnp_set_master_re(int v);
/* Sets tnp_addr_chassis_server (host order); recorded
 * "set_server_tnp_address(0x<addr>)". */
void set_server_tnp_address(uint32_t addr);
/* Asks the kernel to give mastership up; recorded
 * "mastership_relinquish(<a>, <b>)". */
void mastership_relinquish(int a, int b);
/* This engine was left backup by an in-service upgrade (test input). */
extern int qvt_sysctl_pelvo_backup;
/* The master-alive refresh interval written at a mastership request. */
extern int refresh_timeout;
/* The relinquish time-out marker. */
extern int qvt_timo_master_relinquish;
/* Non-NULL while the kernel is panicking. */
extern const char *panicstr;

/* Sleeps on chan (tsleep(9)) with the network lock dropped when the caller
 * holds it for writing, and taken again before returning. timo is in ticks.
 * Returns 0 when woken, EWOULDBLOCK on time-out. */
int net_qlock_tsleep(void *chan, int pri, const char *wmesg, int timo);

#ifdef __cplusplus
}
#endif

#endif
