// Platform attribute files of the node-virtualisation platform, the host
// table lookup, and the kernel masks of guest network functions, AF-capable
// FPCs and virtual-chassis members.
//
// Attribute files hold "key=value" lines. Writers serialise through an
// exclusive flock on "<path>.lck" and replace the file whole (written to
// "<path>+", flushed, synced, renamed, directory synced), so readers, who take
// no lock, see either the old or the new file.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include "compat.h"
#include "pi_internal.h"
#include "sysctl_store.h"
#include "sysroot.h"
#include <tavix/base/file_replace.h>
#include <tavix/base/unique_fd.h>

namespace tavix::pinfo {
namespace {

bool valid_gnf(int id) {
  return id >= 1 && id <= 10;
}

// Writes the new file "<path>+": the new attribute first, then every old line
// with "=" whose key differs. Each old line is kept or dropped whole, whatever
// its length: cutting a long line into pieces would drop its tail with the
// newline and join the next attribute onto it. False (errno set) when any
// write fails.
bool write_new(FILE *out, const char *path, const char *key, const char *value) {
  // The new attribute goes first, so when the old file's last line has no newline, that line still
  // ends the new file and cannot run into the new attribute.
  if (std::fprintf(out, "%s=%s\n", key, value) < 0)
    return false;
  // When there is no old file, or it cannot be opened, the new file holds only the new attribute.
  FILE *in = std::fopen(path, "r");
  if (in == nullptr)
    return true;
  char *line = nullptr;
  size_t cap = 0;
  ssize_t n;
  size_t klen = std::strlen(key);
  bool ok = true;
  // Lines without "=" are dropped. A line is matched on the text before its first "=", so
  // "mode=a=b" has the key "mode".
  while (ok && (n = ::getline(&line, &cap, in)) > 0) {
    const char *eq = static_cast<const char *>(std::memchr(line, '=', static_cast<size_t>(n)));
    if (eq == nullptr)
      continue;
    size_t len = static_cast<size_t>(eq - line);
    if (len == klen && std::memcmp(line, key, klen) == 0)
      continue;
    ok = std::fwrite(line, 1, static_cast<size_t>(n), out) == static_cast<size_t>(n);
  }
  if (ok && std::ferror(in)) {
    ok = false; // a failed read would leave attributes out of the new file
    errno = EIO;
  }
  std::free(line);
  std::fclose(in);
  return ok;
}

} // namespace
} // namespace tavix::pinfo

using namespace tavix::pinfo;

// Returns the value of the first whitespace-separated word "key=value" whose key equals key,
// copied into buf and cut to size - 1 characters. Returns -1 when the file does not open or no
// word matches. A value stops at the first blank, and a word longer than 1024 characters is read
// in pieces.
extern "C" int nmchassis_get_platform_attr(const char *path, const char *key, char *buf,
                                           size_t size) {
  if (path == nullptr || key == nullptr || buf == nullptr || size == 0)
    return -1;
  FILE *f = std::fopen(path, "r");
  if (f == nullptr)
    return -1;
  char word[1025];
  size_t klen = std::strlen(key);
  int r = -1;
  while (std::fscanf(f, "%1024s", word) == 1) {
    const char *eq = std::strchr(word, '=');
    if (eq == nullptr)
      continue;
    // With key "platform_mode", the word "platform_mode=EXTERNAL" has eq - word = 13 = klen, so
    // buf gets "EXTERNAL". The word "platform_modex=1" gives 14 and is skipped.
    if (static_cast<size_t>(eq - word) == klen && std::memcmp(word, key, klen) == 0) {
      strlcpy(buf, eq + 1, size);
      r = 0;
      break;
    }
  }
  std::fclose(f);
  return r;
}

// Adds key, or replaces its value, under the lock. Returns 0, or -1 with errno set.
extern "C" int nmchassis_write_platform_attr(const char *path, const char *key, const char *value) {
  if (path == nullptr || key == nullptr || value == nullptr || key[0] == '\0' ||
      std::strpbrk(key, "=\n") != nullptr || std::strpbrk(value, "=\n") != nullptr) {
    // Such a key or value would add or split attribute lines.
    errno = EINVAL;
    return -1;
  }
  std::string lck = std::string(path) + ".lck";
  std::string tmp = std::string(path) + "+";
  // The lock file is created when absent and serves only for flock, so truncating it changes
  // nothing that readers see.
  tavix::base::UniqueFd lock(::open(lck.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!lock)
    return -1;
  if (::flock(lock.get(), LOCK_EX) != 0)
    return -1;
  int result = -1;
  // The "e" mode opens the temporary file close-on-exec.
  FILE *out = std::fopen(tmp.c_str(), "we");
  if (out != nullptr) {
    bool ok = write_new(out, path, key, value);
    // fflush comes before fsync so the buffered lines reach the file before it is synced. fclose
    // still runs when an earlier step failed.
    ok = std::fflush(out) == 0 && ok;
    ok = ok && ::fsync(fileno(out)) == 0;
    int saved = errno;
    ok = std::fclose(out) == 0 && ok;
    // A failed directory sync does not fail the call.
    if (ok && std::rename(tmp.c_str(), path) == 0) {
      (void)tavix::base::sync_parent_dir(path);
      result = 0;
    } else {
      // The reported error is errno after the failed rename or fclose when it is non-zero, else
      // the one saved after fsync. On any failure the temporary file is removed and path is left
      // as it was.
      saved = errno != 0 ? errno : saved;
      ::unlink(tmp.c_str());
      errno = saved;
    }
  }
  // Unlocking must not overwrite the errno the caller reads.
  int saved = errno;
  ::flock(lock.get(), LOCK_UN);
  errno = saved;
  return result;
}

extern "C" int nmchassis_get_hosts_address(const char *path, const char *name, char *buf,
                                           size_t size) {
  if (path == nullptr || name == nullptr || buf == nullptr || size == 0)
    return -1;
  FILE *f = std::fopen(path, "r");
  if (f == nullptr)
    return -1;
  char line[1024];
  int r = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    char *sp = std::strchr(line, ' ');
    if (sp == nullptr)
      continue;
    *sp = '\0';
    const char *host = sp + 1;
    while (*host == ' ')
      host++;
    size_t hlen = std::strcspn(host, " ");
    if (hlen > 0 && host[hlen - 1] == '\n')
      hlen--;
    if (hlen == 0)
      continue;
    if (std::strncmp(name, host, hlen) == 0) {
      strlcpy(buf, line, size);
      r = 0;
      break;
    }
  }
  std::fclose(f);
  return r;
}

// True only when platform_type reads exactly "NODE_VIRTUALIZATION". The path is taken under the
// sysroot.
extern "C" int nmchassis_is_node_virt_platform(void) {
  char v[256];
  std::string path = tavix::sysroot_path(NMCHASSIS_PLATFORM_ATTR_FILE);
  return nmchassis_get_platform_attr(path.c_str(), "platform_type", v, sizeof v) == 0 &&
         std::strcmp(v, "NODE_VIRTUALIZATION") == 0;
}

// EXTERNAL gives 0 and IN_CHASSIS gives 1. A missing file, a missing key or any other value gives
// -1.
extern "C" int nmchassis_get_node_virt_platform_mode(void) {
  char v[256];
  std::string path = tavix::sysroot_path(NMCHASSIS_PLATFORM_ATTR_FILE);
  if (nmchassis_get_platform_attr(path.c_str(), "platform_mode", v, sizeof v) != 0)
    return -1;
  if (std::strcmp(v, "EXTERNAL") == 0)
    return 0;
  if (std::strcmp(v, "IN_CHASSIS") == 0)
    return 1;
  return -1;
}

extern "C" int nmchassis_get_node_virt_slot(void) {
  // v holds two characters, so a longer value is cut and then matches neither "0" nor "1".
  char v[3];
  std::string path = tavix::sysroot_path(NMCHASSIS_PLATFORM_IF_FILE);
  if (nmchassis_get_platform_attr(path.c_str(), "server", v, sizeof v) != 0)
    return -1;
  if (std::strcmp(v, "0") == 0)
    return 0;
  if (std::strcmp(v, "1") == 0)
    return 1;
  return -1;
}

// Looks for "<host>_address" in the interface file first, then for host in the hosts file.
extern "C" uint32_t nmchassis_get_node_virt_address(const char *host, char *buf, size_t size) {
  if (buf != nullptr && size != 0)
    strlcpy(buf, "0.0.0.0", size);
  if (host == nullptr)
    return 0;
  char key[300];
  char text[32];
  std::snprintf(key, sizeof key, "%s_address", host);
  std::string ifpath = tavix::sysroot_path(NMCHASSIS_PLATFORM_IF_FILE);
  if (nmchassis_get_platform_attr(ifpath.c_str(), key, text, sizeof text) != 0) {
    std::string hosts = tavix::sysroot_path(NMCHASSIS_HOSTS_FILE);
    if (nmchassis_get_hosts_address(hosts.c_str(), host, text, sizeof text) != 0)
      return 0;
  }
  struct in_addr a;
  if (inet_pton(AF_INET, text, &a) != 1)
    return 0;
  if (a.s_addr != 0 && buf != nullptr && size != 0)
    strlcpy(buf, text, size);
  return a.s_addr;
}

// ---- Masks ----
extern "C" int nmchassis_is_gnf_configured(int gnf_id) {
  if (!valid_gnf(gnf_id))
    return 0;
  int32_t mask;
  // Tests bit gnf_id of the kernel's mask: gnf 3 tests bit 3 (0x8). A failed read gives 0.
  return read_int("hw.re.gnf_config_mask", &mask) && ((static_cast<uint32_t>(mask) >> gnf_id) & 1);
}

extern "C" int nmchassis_set_gnf_config_status(int gnf_id, int on) {
  if (!valid_gnf(gnf_id))
    return 0;
  uint32_t mask;
  size_t len = sizeof mask;
  // A read-modify-write of the whole mask. The read must return exactly 4 bytes, or nothing is
  // written.
  if (sysctlbyname("hw.re.gnf_config_mask", &mask, &len, nullptr, 0) != 0 || len != sizeof mask)
    return 0;
  if (on)
    mask |= 1u << gnf_id;
  else
    mask &= ~(1u << gnf_id);
  return sysctlbyname("hw.re.gnf_config_mask", nullptr, nullptr, &mask, len) == 0;
}

extern "C" int nmchassis_set_gnf_config_mask(uint32_t mask) {
  return sysctlbyname("hw.re.gnf_config_mask", nullptr, nullptr, &mask, sizeof mask) == 0;
}

extern "C" int nmchassis_get_gnf_fpc_mask(int gnf_id, uint64_t *mask) {
  if (mask == nullptr || !valid_gnf(gnf_id))
    return 0;
  // The request carries gnf_id from bit 1, with bit 0 clear for a read, so gnf 3 sends 6.
  uint64_t req = static_cast<uint64_t>(gnf_id) << 1;
  uint64_t ans = 0;
  size_t len = sizeof ans;
  if (sysctlbyname("hw.re.gnf_fpc_mask", &ans, &len, &req, sizeof req) != 0 || len != sizeof ans)
    return 0;
  *mask = ans;
  return 1;
}

extern "C" int nmchassis_set_gnf_fpc_mask(int gnf_id, uint64_t mask) {
  if (!valid_gnf(gnf_id))
    return 0;
  // Bit 0 set asks for a write, and the FPC mask occupies bits 8 and up. For example, gnf 3 with
  // mask 0x5 sends 0x500 | 0x6 | 1 = 0x507.
  uint64_t req = (mask << 8) | (static_cast<uint64_t>(gnf_id) << 1) | 1;
  return sysctlbyname("hw.re.gnf_fpc_mask", nullptr, nullptr, &req, sizeof req) == 0;
}

extern "C" int nmchassis_get_bsys_fpc_gnf_id(int fpc_slot, uint8_t *gnf_id) {
  if (gnf_id == nullptr)
    return 0;
  // The FPC slot goes to the kernel as the sysctl's new value, and the low byte of the answer is
  // returned as the guest id.
  int32_t req = fpc_slot, ans = 0;
  size_t len = sizeof ans;
  if (sysctlbyname("hw.re.bsys_fpc_gnf_id", &ans, &len, &req, sizeof req) != 0 || len != sizeof ans)
    return 0;
  *gnf_id = static_cast<uint8_t>(ans);
  return 1;
}

extern "C" int nmchassis_set_gnf_af_capable_fpc_slot(int fpc_slot, int on) {
  uint64_t mask = 0;
  size_t len = sizeof mask;
  // When the mask cannot be read, the update starts from an empty mask, so only this slot's bit
  // ends up set.
  if (sysctlbyname("net.af_capable_fpc_mask", &mask, &len, nullptr, 0) != 0) {
    mask = 0;
    len = sizeof mask;
  }
  // Slots outside 0..63 leave the mask unchanged, but it is still written back with the kernel's
  // length.
  if (fpc_slot >= 0 && fpc_slot < 64) {
    if (on)
      mask |= uint64_t{1} << fpc_slot;
    else
      mask &= ~(uint64_t{1} << fpc_slot);
  }
  return sysctlbyname("net.af_capable_fpc_mask", nullptr, nullptr, &mask, len) == 0;
}

extern "C" int nmchassis_set_gnf_af_capable_fpc_mask(uint64_t mask) {
  return sysctlbyname("net.af_capable_fpc_mask", nullptr, nullptr, &mask, sizeof mask) == 0;
}

extern "C" int nmchassis_is_single_member_vc(void) {
  // Only the value 1 of hw.vc.enabled_large selects the large presence bitmap.
  int32_t large = int_or("hw.vc.enabled_large", 0);
  int32_t bm;
  const char *name =
      large == 1 ? "hw.vc.member_presence_bitmap_large" : "hw.vc.member_presence_bitmap";
  if (!read_int(name, &bm))
    return 1;
  // Zero or one member bit counts as a single member: 0x8 gives 0x8 & 0x7 = 0, while 0x6 gives
  // 0x4. A failed read also answers 1.
  uint32_t u = static_cast<uint32_t>(bm);
  return (u & (u - 1)) == 0;
}

extern "C" int nmchassis_is_pelvo_enabled(void) {
  return int_or("hw.re.pelvo", 0) != 0;
}
