// PCI (kern/pci.h): the kernel's device list with the one fake bridge at
// 0:3.0, whose configuration cycles read and write per-function images.
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <map>

#include <kern/errno.h>
#include <kern/pci.h>

// A device carries only a name; the bridge is the only device that kobj_lookup_method resolves
// methods for.
struct device {
  const char *name;
};

namespace {

using image = uint8_t[KERN_PCI_CFG_SIZE];

pthread_mutex_t pci_lock = PTHREAD_MUTEX_INITIALIZER;
std::map<uint32_t, uint8_t *> *images; // (bus << 8 | slot << 3 | func) -> image
struct device bridge_dev = {"pcib0"};
// pci_devq_first hands this out only while bridge_attached is set.
struct pci_devinfo bridge_info;
bool bridge_attached;

bool sel_ok(unsigned int bus, unsigned int slot, unsigned int func) {
  return bus <= 255 && slot <= 31 && func <= 7;
}
// For example, bus 1, slot 2, func 3 gives 256 + 16 + 3 = 275. The ranges that sel_ok enforces
// keep the three fields from overlapping.
uint32_t key(unsigned int bus, unsigned int slot, unsigned int func) {
  return bus << 8 | slot << 3 | func;
}

uint32_t bridge_read(device_t dev, unsigned int bus, unsigned int slot, unsigned int func,
                     unsigned int reg, int width) {
  (void)dev;
  // An all-ones value of the access width, such as 0xffff for width 2, is returned for bad
  // arguments and for functions without an image, as a read of an absent PCI function returns.
  uint32_t mask = width >= 4 ? 0xffffffffu : (1u << (8 * width)) - 1;
  if (!sel_ok(bus, slot, func) || width < 1 || width > 4 ||
      reg > (unsigned int)(KERN_PCI_CFG_SIZE - width)) {
    return mask;
  }
  pthread_mutex_lock(&pci_lock);
  uint32_t v = mask;
  if (images != nullptr) {
    auto it = images->find(key(bus, slot, func));
    if (it != images->end()) {
      v = 0;
      // Bytes are assembled little-endian, with the byte at reg becoming the low byte.
      for (int i = 0; i < width; i++) {
        v |= (uint32_t)it->second[reg + i] << (8 * i);
      }
    }
  }
  pthread_mutex_unlock(&pci_lock);
  return v;
}

void bridge_write(device_t dev, unsigned int bus, unsigned int slot, unsigned int func,
                  unsigned int reg, uint32_t val, int width) {
  (void)dev;
  if (!sel_ok(bus, slot, func) || width < 1 || width > 4 ||
      reg > (unsigned int)(KERN_PCI_CFG_SIZE - width)) {
    return;
  }
  pthread_mutex_lock(&pci_lock);
  if (images != nullptr) {
    auto it = images->find(key(bus, slot, func));
    // Writes to a function that has no image are dropped.
    if (it != images->end()) {
      for (int i = 0; i < width; i++) {
        it->second[reg + i] = (uint8_t)(val >> (8 * i));
      }
    }
  }
  pthread_mutex_unlock(&pci_lock);
}

} // namespace

extern "C" {

struct pci_devinfo *pci_devq_first(void) {
  pthread_mutex_lock(&pci_lock);
  struct pci_devinfo *d = bridge_attached ? &bridge_info : nullptr;
  pthread_mutex_unlock(&pci_lock);
  return d;
}

kobjop_t kobj_lookup_method(device_t dev, const char *name) {
  if (dev != &bridge_dev) {
    return nullptr;
  }
  // Only the two config-cycle methods are resolved, matched by name; every other name yields
  // nullptr.
  if (strcmp(name, "pcib_read_config") == 0) {
    return reinterpret_cast<kobjop_t>(bridge_read);
  }
  if (strcmp(name, "pcib_write_config") == 0) {
    return reinterpret_cast<kobjop_t>(bridge_write);
  }
  return nullptr;
}

void kern_pci_bridge_attach(int with_handle) {
  pthread_mutex_lock(&pci_lock);
  bridge_info = pci_devinfo{};
  bridge_info.conf.pc_sel = pcisel{0, 0, 3, 0};
  // Without a handle cfg_dev is nullptr, so callers see the device but can't reach its config
  // methods.
  bridge_info.cfg_dev = with_handle ? &bridge_dev : nullptr;
  bridge_attached = true;
  pthread_mutex_unlock(&pci_lock);
}

void kern_pci_bridge_detach(void) {
  pthread_mutex_lock(&pci_lock);
  bridge_attached = false;
  // The images are freed, but the map itself stays for later loads.
  if (images != nullptr) {
    for (auto &kv : *images) {
      delete[] kv.second;
    }
    images->clear();
  }
  pthread_mutex_unlock(&pci_lock);
}

int kern_pci_load_image(unsigned int bus, unsigned int slot, unsigned int func, const void *bytes,
                        size_t len) {
  if (!sel_ok(bus, slot, func) || len > KERN_PCI_CFG_SIZE) {
    return EINVAL;
  }
  // The image starts zero-filled, so a short load leaves the remaining bytes 0. The allocation
  // happens outside the lock.
  auto *img = new uint8_t[KERN_PCI_CFG_SIZE]();
  memcpy(img, bytes, len);
  pthread_mutex_lock(&pci_lock);
  if (images == nullptr) {
    images = new std::map<uint32_t, uint8_t *>;
  }
  // operator[] inserts nullptr for a new key, so delete[] does nothing there, while an existing
  // image is replaced.
  uint8_t *&slotp = (*images)[key(bus, slot, func)];
  delete[] slotp;
  slotp = img;
  pthread_mutex_unlock(&pci_lock);
  return 0;
}

int kern_pci_load_sysfs(unsigned int bus, unsigned int slot, unsigned int func, const char *path) {
  FILE *f = fopen(path, "rb");
  if (f == nullptr) {
    return ENOENT;
  }
  uint8_t buf[KERN_PCI_CFG_SIZE];
  // Reads at most one image's worth of bytes. An empty file or a read error gives EINVAL.
  size_t n = fread(buf, 1, sizeof(buf), f);
  int bad = ferror(f);
  fclose(f);
  if (bad || n == 0) {
    return EINVAL;
  }
  return kern_pci_load_image(bus, slot, func, buf, n);
}

void kern_pci_image(unsigned int bus, unsigned int slot, unsigned int func,
                    uint8_t out[KERN_PCI_CFG_SIZE]) {
  // A function with no image reads back as all 0xff bytes.
  memset(out, 0xff, KERN_PCI_CFG_SIZE);
  pthread_mutex_lock(&pci_lock);
  if (images != nullptr && sel_ok(bus, slot, func)) {
    auto it = images->find(key(bus, slot, func));
    if (it != images->end()) {
      memcpy(out, it->second, KERN_PCI_CFG_SIZE);
    }
  }
  pthread_mutex_unlock(&pci_lock);
}

} // extern "C"
