// The shim's side that talks to the host: registering leaves with the shared
// sysctl store (platform/sysctl), copying their values into the store's
// files, loading the boot-loader environment from a file, and the host
// process's name. This file sees the host's errno and none of the kernel's
// macros; FreeBSD error numbers it hands on are those the tree returned.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>

#include <string>

#include <kern/shim.h>
#include <kern/sysctl.h>

#include "../../sysctl/sysctl_store.h"
#include "shim_internal.h"

// The platform kernel's host name (qkern/qvt.h); declared here because this
// file sees no kernel headers.
extern "C" char hostname[256];

namespace {

int store_kind(unsigned int kind) {
  switch (kind & CTLTYPE) {
  case CTLTYPE_INT:
    return SYSCTL_KIND_INT;
  case CTLTYPE_UINT:
    return SYSCTL_KIND_UINT;
  case CTLTYPE_LONG:
    return SYSCTL_KIND_LONG;
  case CTLTYPE_ULONG:
    return SYSCTL_KIND_ULONG;
  case CTLTYPE_S64:
    return SYSCTL_KIND_S64;
  case CTLTYPE_U64:
    return SYSCTL_KIND_U64;
  case CTLTYPE_STRING:
    return SYSCTL_KIND_STRING;
  default:
    return SYSCTL_KIND_OPAQUE;
  }
}

// An in-process node's handler: the request runs as the calling thread, so
// the leaf's own checks (root-only writes, named writers) see the caller.
int node_handler(void *arg, void *oldp, size_t *oldlenp, const void *newp, size_t newlen) {
  return tavix::kernel::sysctl_leaf_request(static_cast<struct sysctl_oid *>(arg), oldp, oldlenp,
                                            newp, newlen);
}

constexpr int kFreebsdENOENT = 2;

struct publish_ctx {
  int stored;
  int failed;
};

void publish_one(void *p, const char *name, unsigned int kind, const void *value, size_t len,
                 int error) {
  auto *pc = static_cast<publish_ctx *>(p);
  if (error == kFreebsdENOENT || (error == 0 && len == 0)) {
    // Reads as "no value": readers elsewhere must get ENOENT too.
    if (sysctl_store_remove(name) != 0 && errno != ENOENT) {
      pc->failed++;
    }
    return;
  }
  if (error != 0) {
    return; // a leaf that cannot be read by the kernel is not published
  }
  int flags = ((kind & CTLFLAG_WR) && !(kind & CTLFLAG_WRITER_CHECKED)) ? 0 : SYSCTL_STORE_RDONLY;
  if (sysctl_store_set(name, store_kind(kind), value, len, flags) != 0) {
    fprintf(stderr, "kernel: publish %s: %s\n", name, strerror(errno));
    pc->failed++;
    return;
  }
  pc->stored++;
}

// The kernel's host name (hostname, set by qvt_sethostname at boot) as the
// read-only string "kern.tavix_hostname". It is a variable of the platform
// kernel rather than a leaf of the tree, so it is published beside the walk;
// an empty name is no name yet and is removed, so readers get ENOENT.
constexpr const char *kHostnameName = "kern.tavix_hostname";

void publish_hostname(publish_ctx *pc) {
  size_t len = strnlen(hostname, sizeof(hostname) - 1);
  if (len == 0) {
    if (sysctl_store_remove(kHostnameName) != 0 && errno != ENOENT) {
      pc->failed++;
    }
    return;
  }
  char name[sizeof(hostname)];
  memcpy(name, hostname, len);
  name[len] = '\0';
  if (sysctl_store_set(kHostnameName, SYSCTL_KIND_STRING, name, len + 1, SYSCTL_STORE_RDONLY) !=
      0) {
    fprintf(stderr, "kernel: publish %s: %s\n", kHostnameName, strerror(errno));
    pc->failed++;
    return;
  }
  pc->stored++;
}

} // namespace

void tavix::kernel::store_register(struct sysctl_oid *oidp) {
  int flags = (oidp->oid_kind & CTLFLAG_WR) ? 0 : SYSCTL_STORE_RDONLY;
  if (sysctl_node_register(oidp->oid_path, store_kind(oidp->oid_kind), flags, node_handler, oidp) ==
      0) {
    oidp->oid_published = 1;
  }
}

void tavix::kernel::store_unregister(struct sysctl_oid *oidp) {
  sysctl_node_unregister(oidp->oid_path);
  oidp->oid_published = 0;
}

void tavix::kernel::host_comm(char *buf, size_t size) {
  char name[17] = {0};
  if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0) {
    snprintf(name, sizeof(name), "unknown");
  }
  snprintf(buf, size, "%s", name);
}

extern "C" {

int kern_sysctl_publish(void) {
  publish_ctx pc{0, 0};
  tavix::kernel::sysctl_walk_all(publish_one, &pc);
  publish_hostname(&pc);
  return pc.failed != 0 ? -1 : pc.stored;
}

int kern_kenv_load_file(const char *path, char *err, size_t errlen) {
  FILE *f = fopen(path, "r");
  if (f == nullptr) {
    snprintf(err, errlen, "%s: %s", path, strerror(errno));
    return -1;
  }
  char line[1024];
  int lineno = 0, count = 0;
  std::string pending_err;
  while (fgets(line, sizeof(line), f) != nullptr) {
    lineno++;
    size_t len = strlen(line);
    if (len == sizeof(line) - 1 && line[len - 1] != '\n') {
      snprintf(err, errlen, "%s:%d: line too long", path, lineno);
      fclose(f);
      return -1;
    }
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r' || line[len - 1] == ' ' ||
                       line[len - 1] == '\t')) {
      line[--len] = '\0';
    }
    char *s = line;
    while (*s == ' ' || *s == '\t') {
      s++;
    }
    if (*s == '\0' || *s == '#') {
      continue;
    }
    char *eq = strchr(s, '=');
    if (eq == nullptr || eq == s) {
      snprintf(err, errlen, "%s:%d: expected name=value", path, lineno);
      fclose(f);
      return -1;
    }
    *eq = '\0';
    char *value = eq + 1;
    size_t vl = strlen(value);
    if (vl >= 2 && value[0] == '"' && value[vl - 1] == '"') {
      value[vl - 1] = '\0';
      value++;
    }
    if (kern_setenv(s, value) != 0) {
      snprintf(err, errlen, "%s:%d: bad name", path, lineno);
      fclose(f);
      return -1;
    }
    count++;
  }
  fclose(f);
  return count;
}

} // extern "C"
