// mch: a second, independent module beside halvor. Its character device
// "mch" lets a privileged tool read and write the PCI configuration
// registers of any function behind the board's bridge at 0:3.0, on the
// routing-engine boards that carry that bridge.
#include <kern/conf.h>
#include <kern/errno.h>
#include <kern/module.h>
#include <kern/pci.h>
#include <kern/systm.h>

#include "halvor.h"

extern "C" {

static_assert(sizeof(struct mch_pci_io) == 20, "request layout");
static_assert(offsetof(struct mch_pci_io, pi_domain) == 0, "request layout");
static_assert(offsetof(struct mch_pci_io, pi_bus) == 4, "request layout");
static_assert(offsetof(struct mch_pci_io, pi_dev) == 5, "request layout");
static_assert(offsetof(struct mch_pci_io, pi_func) == 6, "request layout");
static_assert(offsetof(struct mch_pci_io, pi_reserved) == 7, "request layout");
static_assert(offsetof(struct mch_pci_io, pi_reg) == 8, "request layout");
static_assert(offsetof(struct mch_pci_io, pi_width) == 12, "request layout");
static_assert(offsetof(struct mch_pci_io, pi_data) == 16, "request layout");
static_assert(MCH_PCIOCREAD == 0xc0147008ul, "read command");
static_assert(MCH_PCIOCWRITE == 0xc0147009ul, "write command");

namespace {

const uint16_t kMchBoards[] = {2494, 2495, 2496, 2875, 3003};

struct cdev *mch_dev;

// The request names one register inside one function's configuration
// space; anything else could reach a neighbouring function's registers.
bool request_ok(const struct mch_pci_io *io) {
  int w = io->pi_width;
  if (w != 1 && w != 2 && w != 4) {
    return false;
  }
  return io->pi_reg >= 0 && io->pi_reg <= KERN_PCI_CFG_SIZE - w && io->pi_reg % w == 0 &&
         io->pi_dev <= 31 && io->pi_func <= 7;
}

device_t find_bridge(void) {
  for (struct pci_devinfo *d = pci_devq_first(); d != NULL; d = d->pd_next) {
    const struct pcisel *s = &d->conf.pc_sel;
    if (s->pc_bus == 0 && s->pc_dev == 3 && s->pc_func == 0) {
      return d->cfg_dev;
    }
  }
  return NULL;
}

} // namespace

int mch_open(struct cdev *dev, int oflags, int devtype, struct thread *td) {
  (void)dev;
  (void)oflags;
  (void)devtype;
  (void)td;
  qvt_re_info_t *re = this_re;
  if (re != NULL) {
    for (uint16_t id : kMchBoards) {
      if (re->board_id == id) {
        return 0;
      }
    }
  }
  return ENXIO;
}

int mch_close(struct cdev *dev, int fflag, int devtype, struct thread *td) {
  (void)dev;
  (void)fflag;
  (void)devtype;
  (void)td;
  return 0;
}

int mch_ioctl(struct cdev *dev, unsigned long cmd, char *data, int fflag, struct thread *td) {
  (void)dev;
  if (cmd != MCH_PCIOCREAD && cmd != MCH_PCIOCWRITE) {
    return ENOTTY;
  }
  auto *io = reinterpret_cast<struct mch_pci_io *>(data);
  if (!request_ok(io)) {
    return EINVAL;
  }
  // Configuration space is privileged both ways: a write needs a descriptor
  // opened for writing, a read that or a privileged caller.
  if (cmd == MCH_PCIOCWRITE && (fflag & FWRITE) == 0) {
    return EPERM;
  }
  if (cmd == MCH_PCIOCREAD && (fflag & FWRITE) == 0 && priv_check(td, PRIV_DRIVER) != 0) {
    return EPERM;
  }
  device_t bridge = find_bridge();
  if (bridge == NULL) {
    return ENODEV;
  }
  if (cmd == MCH_PCIOCREAD) {
    auto *rd =
        reinterpret_cast<pcib_read_config_t *>(kobj_lookup_method(bridge, "pcib_read_config"));
    if (rd == NULL) {
      return ENODEV;
    }
    io->pi_data =
        rd(bridge, io->pi_bus, io->pi_dev, io->pi_func, (unsigned int)io->pi_reg, io->pi_width);
    return 0;
  }
  auto *wr =
      reinterpret_cast<pcib_write_config_t *>(kobj_lookup_method(bridge, "pcib_write_config"));
  if (wr == NULL) {
    return ENODEV;
  }
  wr(bridge, io->pi_bus, io->pi_dev, io->pi_func, (unsigned int)io->pi_reg, io->pi_data,
     io->pi_width);
  return 0;
}

static struct cdevsw mch_cdevsw = {D_VERSION, "mch", mch_open, mch_close, mch_ioctl};

int mch_modevent(module_t mod, int event, void *arg) {
  (void)mod;
  (void)arg;
  switch (event) {
  case MOD_LOAD:
    mch_dev = make_dev(&mch_cdevsw, 0, 0, 0, 0644, "mch");
    return mch_dev != NULL ? 0 : ENOMEM;
  case MOD_UNLOAD:
    destroy_dev(mch_dev);
    mch_dev = NULL;
    return 0;
  default:
    return EOPNOTSUPP;
  }
}

static moduledata_t mch_mod = {"mch", mch_modevent, NULL};
DECLARE_MODULE(mch, mch_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
MODULE_VERSION(mch, 1);
MODULE_DEPEND(mch, kernel, 1100510, 1100510, 1199999);

} // extern "C"
