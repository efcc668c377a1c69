/*
 * What the routing-engine host files (re_*.cpp) share among themselves and
 * nobody else uses: values one file keeps and another publishes as a sysctl,
 * and the sysctl handlers that re_host_sysctl.cpp adds.
 */
#ifndef TAVIX_KERNEL_RE_PLATFORM_RE_HOST_H
#define TAVIX_KERNEL_RE_PLATFORM_RE_HOST_H

#include <kern/sysctl.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The host files' sysctl context (hw.re switches and the plain values). */
extern struct sysctl_ctx_list re_host_ctx;
extern char re_model[64];      /* hw.re.model, set by the model step */
extern int re_bdevstatus;      /* hw.re.bdevstatus, boot-mask status bits */
extern int reboot_on_diskfail; /* hw.re.reboot_on_diskfail: 1 reboot, 2 halt */

int sysctl_machdep_watchdog(SYSCTL_HANDLER_ARGS);
int sysctl_induce_watchdog_timeout(SYSCTL_HANDLER_ARGS);
int sysctl_machdep_bootdevs(SYSCTL_HANDLER_ARGS);
int sysctl_machdep_nextbootdev(SYSCTL_HANDLER_ARGS);
int sysctl_machdep_bootsuccess(SYSCTL_HANDLER_ARGS);
int sysctl_disk_no_standby(SYSCTL_HANDLER_ARGS);

#ifdef __cplusplus
}
#endif

#endif
