// The platform hook table and the platform selection: the default set first,
// then the set of the device's family replaces some slots. Filled once while
// the daemon object is created, read without locks afterwards.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "orbend_platform.h"
#include "product_ids.h"
#include "product_info.h"
#include "pvidb.h"
#include "sysctl_store.h"
#include "sysroot.h"

namespace tavix::orben {

namespace {

using tavix::pinfo::kModelZev;
// The tulka security gateways.
constexpr tavix::pinfo::ProductRange kTulkaModels[] = {{200, 201}, {205, 214}, {221, 226}};
// Longest model name read from "hw.product.pvi_model".
constexpr size_t kPviModelLen = 30;

// True when the model number falls in one of the three tulka product ranges above.
bool is_tulka(int model) {
  return tavix::pinfo::in_products(model, kTulkaModels);
}

// Prefers the already loaded product record, then asks product_info_data for one; 0 when neither
// yields a record.
int model_id() {
  if (product_infop != nullptr)
    return product_infop->pi_model;
  if (product_info_t *p = product_info_data())
    return p->pi_model;
  return 0;
}

// One platform attribute into buf (zeroed first); errno 0 unless the
// attribute is unknown (ENOENT).
void pvi_read(const char *name, void *buf, size_t size) {
  std::memset(buf, 0, size);
  // Cleared first so that the caller's errno test reflects this read alone.
  errno = 0;
  int r = pvidb_get_value(name, buf, size);
  // A value found, or an attribute absent from a known group, is no error,
  // whatever the store's own lookups left in errno.
  if (r == PVIDB_OK)
    errno = 0;
  // An absent attribute leaves buf as the memset left it, so a flag reads as 0 and a path as
  // empty.
  if (r == PVIDB_NOT_PRESENT) {
    syslog(LOG_DEBUG, "PVIDB: Attribute '%s' not present in Db\n", name);
    errno = 0;
  } else if (r == PVIDB_NO_ENTRY)
    errno = ENOENT;
  else if (r != PVIDB_OK)
    syslog(LOG_CRIT, "PVIDB: Error retrieving '%s' variable value\n", name);
}

// Loads the zev platform data from the attribute store: each flag is read as a 32-bit value and
// stored as 0 or 1, each path into its ORBEND_PATH_LEN field; any read that leaves errno nonzero
// (ENOENT for an unknown attribute) ends the process with status 255.
void orbend_platform_zev_data_init(orbend_platform_data_t *d) {
  struct Flag {
    const char *name;
    uint8_t *field;
  } flags[] = {{"orbend.aiu_supported", &d->aiu_supported},
               {"orbend.vistane_supported", &d->vistane_supported},
               {"orbend.is_nrvn", &d->is_nrvn},
               {"orbend.orb_led_supported", &d->led_supported}};
  struct Path {
    const char *name;
    char *field;
  } paths[] = {{"orbend.persistent_dir", d->persistent_dir},
               {"orbend.image_dir", d->image_dir},
               {"orbend.dhcp_server_config", d->dhcp_server_config},
               {"orbend.webmgmt_config", d->webmgmt_config}};
  // Traces the flags as they stand before exiting; flags not yet read still show the zeroes from
  // the caller's calloc.
  auto fatal = [d]() {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: support orb_led:%d vistane:%d nrvn:%d",
                 "orbend_platform_zev_data_init", d->led_supported, d->vistane_supported,
                 d->is_nrvn);
    std::exit(255);
  };
  for (const Flag &f : flags) {
    int32_t v = 0;
    pvi_read(f.name, &v, sizeof v);
    *f.field = v != 0 ? 1 : 0;
    if (errno != 0)
      fatal();
  }
  for (const Path &p : paths) {
    pvi_read(p.name, p.field, ORBEND_PATH_LEN);
    // Forces a terminator when the stored value fills the whole field.
    p.field[ORBEND_PATH_LEN - 1] = '\0';
    if (errno != 0)
      fatal();
  }
}

} // namespace

// Clears the hook table, gives it a zero-filled platform data record and installs the default set;
// a tulka model then overlays its set and stops, a zev model loads its attributes, sets up the LED
// blob when LEDs are supported and chooses sarvo or zelo72xx hooks from its model name, and any
// other model keeps the defaults.
void orbend_platform_data_alloc(void) {
  orbend_t *o = orbend_init();
  std::memset(&o->hooks, 0, sizeof o->hooks);
  auto *p_data =
      static_cast<orbend_platform_data_t *>(std::calloc(1, sizeof(orbend_platform_data_t)));
  ORBEND_ASSERT("orbend_platform_data_alloc", p_data != NULL);

  int model = model_id();
  o->hooks.p_data = p_data;
  orbend_platform_tavix_set_hooks(&o->hooks);
  if (is_tulka(model)) {
    orbend_platform_tulka_set_hooks(&o->hooks);
    return;
  }
  if (model != kModelZev)
    return;
  orbend_platform_zev_data_init(p_data);
  if (p_data->led_supported)
    orbend_gencfg_init();
  char name[kPviModelLen + 1] = "";
  size_t len = kPviModelLen;
  // A failing sysctl leaves the zev model with the default hooks; on success len holds the bytes
  // written.
  if (sysctlbyname("hw.product.pvi_model", name, &len, nullptr, 0) != 0)
    return;
  // len is at most 30, so the terminator always lands inside the 31-byte buffer, at name[30] for a
  // full-length name.
  name[len < sizeof name ? len : sizeof name - 1] = '\0';
  // A name containing both texts gets the sarvo set, since it is tested first.
  if (strcasestr(name, "sarvo") != nullptr)
    orbend_platform_sarvo_set_hooks(&o->hooks);
  else if (strcasestr(name, "zelo7240") != nullptr || std::strstr(name, "zelo6120") != nullptr)
    orbend_platform_zelo72xx_set_hooks(&o->hooks);
}

// The assert requires orbend_platform_data_alloc to have run first.
orbend_platform_data_t *orbend_get_platform_data(void) {
  orbend_platform_data_t *p_data = orbend_init()->hooks.p_data;
  ORBEND_ASSERT("orbend_get_platform_data", p_data);
  return p_data;
}

int orbend_check_persistent_dir(char *err, size_t errlen) {
  std::string dir = tavix::sysroot_path(orbend_get_platform_data()->persistent_dir);
  struct stat st;
  // lstat does not follow a symbolic link, so a link at this path fails the directory test below.
  if (lstat(dir.c_str(), &st) != 0) {
    // Only a missing directory is created; any other lstat error, or a failed mkdir, is reported
    // with errno's text.
    if (errno != ENOENT || mkdir(dir.c_str(), 0700) != 0) {
      std::snprintf(err, errlen, "cannot make the persistent directory %s: %s", dir.c_str(),
                    std::strerror(errno));
      return -1;
    }
    // Re-read after mkdir so that the type, owner and mode checks also apply to the new directory.
    if (lstat(dir.c_str(), &st) != 0) {
      std::snprintf(err, errlen, "cannot read the persistent directory %s: %s", dir.c_str(),
                    std::strerror(errno));
      return -1;
    }
  }
  if (!S_ISDIR(st.st_mode)) {
    std::snprintf(err, errlen, "the persistent directory %s is not a directory", dir.c_str());
    return -1;
  }
  // Example: mode 0775 has the group write bit and is refused; 0755 owned by the effective uid
  // passes.
  if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    std::snprintf(err, errlen,
                  "the persistent directory %s must belong to uid %u and be writable by it "
                  "alone (owner %u, mode %03o)",
                  dir.c_str(), static_cast<unsigned>(geteuid()), static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned>(st.st_mode & 0777));
    return -1;
  }
  return 0;
}

} // namespace tavix::orben
