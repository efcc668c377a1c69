// Reboot reason of the routing engine: the reason bits the board reported
// and their text for hw.re.reboot_reason_string, built with bounds into its
// 100 bytes (a long set of names is cut, never overrun).
#include <kern/systm.h>

#include "halvor.h"
#include "re_host.h"

extern "C" {

uint32_t qvt_reboot_reason;
char reboot_reason_string[100];

static const char *const reboot_reason_names[23] = {
    "power cycle/failure",
    "watchdog",
    "reset-button reset",
    "power-button hard power off",
    "misc hardware reason",
    "power-button soft power off",
    "thermal shutdown",
    "hard disk failure",
    "reset from debugger",
    "normal shutdown",
    "bios auto recovery reset",
    "reboot due to exception",
    "reboot due to panic",
    "hypervisor reboot",
    "VTAVIX reboot",
    "ran out of resources",
    "VTAVIX watchdog from host",
    "Swizzle reboot",
    "Mac Reset",
    "CPU Reset",
    "Cold Reset",
    "CPLD watchdog",
    "could not be determined",
};

// The names of the set bits joined with " + ", built with bounds into the
// 100-byte text (a long set is cut, never overrun).
void qvt_set_reboot_reason_string(void) {
  char names[100];
  int used = 0;
  names[0] = '\0';
  for (int bit = 0; bit < 22; bit++) {
    if (!(qvt_reboot_reason & (1u << bit))) {
      continue;
    }
    if (used > 0) {
      strlcat(names, " + ", sizeof(names));
    }
    strlcat(names, reboot_reason_names[bit], sizeof(names));
    used++;
  }
  if (used > 0) {
    snprintf(reboot_reason_string, sizeof(reboot_reason_string), "0x%x:%s", qvt_reboot_reason,
             names);
    log(LOG_DEBUG, "Set hw.re.reboot_reason_string to 0x%x:%s", qvt_reboot_reason, names);
  } else if (qvt_reboot_reason != 0) {
    snprintf(reboot_reason_string, sizeof(reboot_reason_string), "0x%x:Unknown reboot_reason value",
             qvt_reboot_reason);
  }
}

} // extern "C"
