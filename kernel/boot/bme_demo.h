// The bme0 round trip of tavix-boot -b, kept in a file of its own because it
// is kernel code (kernel headers and error numbers) while tavix-boot's main
// is host code. Safe to include beside host headers.
#ifndef TAVIX_KERNEL_BOOT_BME_DEMO_H
#define TAVIX_KERNEL_BOOT_BME_DEMO_H

#include <stddef.h>

// After a boot of both modules: sends a TTP frame out of bme0 to bme0's own
// MAC, reads it from an EIO socket bound to bme0, sends a frame from a
// second EIO socket to bme0's MAC and takes it from bme0's input. Writes
// the two frames and the bridge's clients as text into buf. Returns 0, or
// -1 with the failed step in buf.
int tavix_boot_bme_demo(char *buf, size_t size);

#endif
