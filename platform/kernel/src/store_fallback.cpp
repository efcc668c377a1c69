// Minimal stand-in of the shared sysctl store, built only while the tree
// lacks platform/sysctl's implementation: in-process nodes and a file per
// name under $TAVIX_ROOT/var/run/sysctl/ ("kind flags\n" then the raw bytes).
// It keeps the header's semantics that the kernel shim relies on.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../../sysctl/sysctl_store.h"
#include "../../sysroot/sysroot.h"

namespace {

// An in-process name. Reads and writes go to handler with arg and bypass the files, and flags
// carries SYSCTL_STORE_RDONLY.
struct node {
  int kind;
  int flags;
  sysctl_node_handler_t handler;
  void *arg;
};
std::mutex lock;
// The map is built on first use, so a registration that runs before this file's other statics are
// initialised still finds it.
std::map<std::string, node> &nodes() {
  static std::map<std::string, node> m;
  return m;
}

// A name must map to one file directly under dir(). It rejects '/', a leading or trailing '.', and
// "..". For example "a..b" and ".x" fail, while "a.b" passes.
bool valid_name(const char *name) {
  if (name == nullptr || *name == '\0' || strlen(name) > 200) {
    return false;
  }
  for (const char *p = name; *p; p++) {
    if (*p == '/' || (*p == '.' && (p == name || p[1] == '.' || p[1] == '\0'))) {
      return false;
    }
  }
  return true;
}

std::string dir() { return tavix::sysroot_path("/var/run/sysctl"); }

// For "/r/v" this calls mkdir on "/r" and then "/r/v". Errors, existing directories included, are
// ignored; a later fopen reports a real failure.
void mkdirs(const std::string &d) {
  std::string cur;
  for (size_t i = 1; i <= d.size(); i++) {
    if (i == d.size() || d[i] == '/') {
      cur = d.substr(0, i);
      mkdir(cur.c_str(), 0755);
    }
  }
}

// The header must be two integers and a newline. Everything after it is appended raw to data.
bool read_file(const char *name, int *kind, int *flags, std::vector<char> *data) {
  std::string p = dir() + "/" + name;
  FILE *f = fopen(p.c_str(), "r");
  if (f == nullptr) {
    return false;
  }
  if (fscanf(f, "%d %d", kind, flags) != 2 || fgetc(f) != '\n') {
    fclose(f);
    return false;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
    data->insert(data->end(), buf, buf + n);
  }
  fclose(f);
  return true;
}

} // namespace

extern "C" {

int sysctl_node_register(const char *name, int kind, int flags, sysctl_node_handler_t handler,
                         void *arg) {
  if (!valid_name(name) || handler == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> g(lock);
  // emplace leaves an existing entry in place and reports false, which becomes EEXIST.
  if (!nodes().emplace(name, node{kind, flags, handler, arg}).second) {
    errno = EEXIST;
    return -1;
  }
  return 0;
}

int sysctl_node_unregister(const char *name) {
  std::lock_guard<std::mutex> g(lock);
  if (nodes().erase(name) == 0) {
    errno = ENOENT;
    return -1;
  }
  return 0;
}

int sysctl_store_set(const char *name, int kind, const void *value, size_t len, int flags) {
  if (!valid_name(name) || kind < SYSCTL_KIND_INT || kind > SYSCTL_KIND_OPAQUE) {
    errno = EINVAL;
    return -1;
  }
  std::string d = dir();
  mkdirs(d);
  // The value is written to name plus "+" and renamed over the name, so a reader sees the old file
  // or the whole new one.
  std::string p = d + "/" + name, tmp = p + "+";
  FILE *f = fopen(tmp.c_str(), "w");
  if (f == nullptr) {
    return -1;
  }
  fprintf(f, "%d %d\n", kind, flags);
  fwrite(value, 1, len, f);
  if (fclose(f) != 0 || rename(tmp.c_str(), p.c_str()) != 0) {
    return -1;
  }
  return 0;
}

int sysctl_store_remove(const char *name) {
  if (!valid_name(name)) {
    errno = EINVAL;
    return -1;
  }
  std::string p = dir() + "/" + name;
  return unlink(p.c_str());
}

int sysctlbyname(const char *name, void *oldp, size_t *oldlenp, const void *newp,
                 size_t newlen) {
  // The node is copied under the lock and its handler is called after release, so a handler may
  // call back into the store.
  node n{};
  bool found = false;
  {
    std::lock_guard<std::mutex> g(lock);
    auto it = nodes().find(name ? name : "");
    if (it != nodes().end()) {
      n = it->second;
      found = true;
    }
  }
  if (found) {
    if (newp != nullptr && (n.flags & SYSCTL_STORE_RDONLY)) {
      errno = EPERM;
      return -1;
    }
    // The handler receives the buffer room in len. Whatever len it leaves is reported back, even
    // on error.
    size_t room = oldlenp ? *oldlenp : 0;
    size_t len = room;
    int e = n.handler(n.arg, oldlenp ? oldp : nullptr, &len, newp, newlen);
    if (oldlenp != nullptr) {
      *oldlenp = len;
    }
    if (e != 0) {
      errno = e;
      return -1;
    }
    return 0;
  }
  int kind, flags;
  std::vector<char> data;
  if (name == nullptr || !valid_name(name) || !read_file(name, &kind, &flags, &data)) {
    errno = ENOENT;
    return -1;
  }
  if (newp != nullptr) {
    if (flags & SYSCTL_STORE_RDONLY) {
      errno = EPERM;
      return -1;
    }
    // A write to a file-backed name rewrites the file, keeping its kind and flags.
    return sysctl_store_set(name, kind, newp, newlen, flags);
  }
  // With neither buffer nor length, success only confirms that the name exists.
  if (oldlenp == nullptr) {
    return 0;
  }
  if (oldp != nullptr) {
    // For a 4-byte value and a 2-byte buffer, 2 bytes are copied, *oldlenp becomes 4, and ENOMEM
    // is returned.
    if (*oldlenp < data.size()) {
      memcpy(oldp, data.data(), *oldlenp);
      *oldlenp = data.size();
      errno = ENOMEM;
      return -1;
    }
    memcpy(oldp, data.data(), data.size());
  }
  *oldlenp = data.size();
  return 0;
}

} // extern "C"
