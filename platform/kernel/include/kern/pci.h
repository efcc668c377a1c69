/*
 * PCI as the kernel's PCI code offers it to drivers: the list of PCI
 * devices (each with its selector and device handle), kobj method lookup on
 * a device, and the bridge methods pcib_read_config / pcib_write_config.
 * One fake bridge exists: it sits at 0:3.0 and answers configuration cycles
 * from 4096-byte images per function (absent functions read all ones,
 * writes to them are dropped), loaded from bytes or from a Linux sysfs
 * "config" file.
 *
 * Leaves out: bus enumeration, BARs and resources, interrupts, power states,
 * and every bridge other than the one fake bridge.
 */
#ifndef TAVIX_KERN_PCI_H
#define TAVIX_KERN_PCI_H

#include <kern/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct device;
typedef struct device *device_t;

struct pcisel {
  uint32_t pc_domain;
  uint8_t pc_bus;
  uint8_t pc_dev;
  uint8_t pc_func;
};
struct pci_conf {
  struct pcisel pc_sel;
};
struct pci_devinfo {
  struct pci_devinfo *pd_next; /* the kernel's list, in attach order */
  struct pci_conf conf;
  device_t cfg_dev; /* NULL: not attached to a driver */
};
/* The first entry of the kernel's PCI device list (NULL when empty). */
struct pci_devinfo *pci_devq_first(void);

/* kobj methods by name; NULL when the device has no such method. */
typedef void (*kobjop_t)(void);
kobjop_t kobj_lookup_method(device_t dev, const char *name);
typedef uint32_t pcib_read_config_t(device_t dev, unsigned int bus, unsigned int slot,
                                    unsigned int func, unsigned int reg, int width);
typedef void pcib_write_config_t(device_t dev, unsigned int bus, unsigned int slot,
                                 unsigned int func, unsigned int reg, uint32_t val, int width);

/* ---- the fake bridge, for tests ---- */
#define KERN_PCI_CFG_SIZE 4096
/* Adds the bridge at 0:3.0 to the list (with_handle 0: an entry without a
 * device handle); removes it and every image. */
void kern_pci_bridge_attach(int with_handle);
void kern_pci_bridge_detach(void);
/* The configuration image of bus:slot.func from len bytes (the rest zero);
 * 0, or EINVAL for a selector out of range or len over 4096. */
int kern_pci_load_image(unsigned int bus, unsigned int slot, unsigned int func, const void *bytes,
                        size_t len);
/* The same from a sysfs config file; 0, or the error number of the read. */
int kern_pci_load_sysfs(unsigned int bus, unsigned int slot, unsigned int func, const char *path);
/* A copy of the image (all ones when absent). */
void kern_pci_image(unsigned int bus, unsigned int slot, unsigned int func,
                    uint8_t out[KERN_PCI_CFG_SIZE]);

#ifdef __cplusplus
}
#endif

#endif
