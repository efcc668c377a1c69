// The file-backed value store: one checked file per name, replaced by rename.
// Readers take no lock: rename makes each replacement atomic, and every file is
// verified (magic, version, kind, length against the file size, checksum)
// before its value is used.
#include "store_file.h"

#include "sysctl_store.h"
#include "sysroot.h"

#include <tavix/base/eintr.h>
#include <tavix/base/file_replace.h>
#include <tavix/base/fnv.h>
#include <tavix/base/unique_fd.h>
#include <tavix/base/write_all.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace tavix::store {
namespace {

// The four magic bytes, with no NUL; read() compares exactly sizeof kMagic (4) bytes of ssh_magic
// against them.
constexpr char kMagic[4] = {'T', 'S', 'V', '1'};

// Each thread keeps its own message, so a failing read in one thread never overwrites the text
// another thread is about to fetch through last_error().
thread_local std::string t_error;

using tavix::base::fnv1a;
using tavix::base::retry_eintr;
using tavix::base::UniqueFd;
using tavix::base::write_all;

// Hashes the header up to ssh_check (its first 16 bytes), then continues the same FNV-1a state
// over the value. ssh_check is never hashed, so write() can compute it before storing it.
uint32_t checksum(const store_header_t &h, const unsigned char *value, size_t len) {
  uint32_t c = fnv1a(&h, offsetof(store_header_t, ssh_check));
  return fnv1a(c, value, len);
}

// Creates each '/'-prefix in turn: "/a/b" tries "/a", then "/a/b". The search starts past index 0,
// so the root is never tried. EEXIST is accepted; the first other mkdir error is returned as an
// errno value.
int mkdirs(const std::string &dir) {
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    cur = dir.substr(0, pos);
    if (cur.empty())
      continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
      return errno;
  }
  return 0;
}

// Loops until len bytes arrive. End of file (0) or an error other than EINTR gives false, so a
// file that shrank after fstat is caught here.
bool read_all(int fd, unsigned char *buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = retry_eintr([&] { return ::read(fd, buf + done, len - done); });
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Returns EIO so that each check in read() can report and fail in one statement.
int malformed(const std::string &path, const char *why) {
  set_error("sysctl store: " + path + ": malformed store file: " + why);
  return EIO;
}

} // namespace

const std::string &last_error() {
  return t_error;
}

void set_error(std::string msg) {
  t_error = std::move(msg);
  syslog(LOG_ERR, "%s", t_error.c_str());
}

// at_start stays true while the current component is empty, so ".a", "a..b" and "a." fail. The
// character set excludes '/' and '@', so a name cannot leave its directory or match the pvidb
// subdirectory. A leading '.', as in ".tmp-" files, is refused.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > SYSCTL_NAME_MAX)
    return false;
  bool at_start = true;
  for (char c : name) {
    if (c == '.') {
      if (at_start)
        return false;
      at_start = true;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '%';
    if (!ok)
      return false;
    at_start = false;
  }
  return !at_start;
}

int kind_width(int kind) {
  switch (kind) {
  case SYSCTL_KIND_INT:
  case SYSCTL_KIND_UINT:
    return 4;
  case SYSCTL_KIND_LONG:
  case SYSCTL_KIND_ULONG:
  case SYSCTL_KIND_S64:
  case SYSCTL_KIND_U64:
    return 8;
  case SYSCTL_KIND_STRING:
  case SYSCTL_KIND_OPAQUE:
    return 0;
  default:
    return -1;
  }
}

bool normalise(int kind, const void *value, size_t len, std::vector<unsigned char> &out) {
  int w = kind_width(kind);
  // A null value is accepted only with len 0, which yields an empty opaque value or a string of
  // just "\0".
  if (w < 0 || len > SYSCTL_VALUE_MAX || (value == nullptr && len != 0)) {
    errno = EINVAL;
    return false;
  }
  auto *p = static_cast<const unsigned char *>(value);
  if (w > 0) {
    if (len != static_cast<size_t>(w)) {
      errno = EINVAL;
      return false;
    }
    out.assign(p, p + len);
    return true;
  }
  if (kind == SYSCTL_KIND_OPAQUE) {
    out.assign(p, p + len);
    return true;
  }
  // A string may come with or without its NUL, but holds no other NUL.
  size_t n = len;
  // Example: "abc" (len 3) and "abc\0" (len 4) both become the 4 bytes "abc\0"; "a\0b" is refused.
  if (n > 0 && p[n - 1] == '\0')
    n--;
  if (n > 0 && std::memchr(p, '\0', n) != nullptr) {
    errno = EINVAL;
    return false;
  }
  out.assign(p, p + n);
  out.push_back('\0');
  return true;
}

std::string ns_dir(Ns ns) {
  return tavix::sysroot_path(ns == Ns::sysctl ? "/var/run/sysctl" : "/var/run/sysctl/@pvidb");
}

int read(Ns ns, std::string_view name, Entry &out) {
  if (!valid_name(name))
    return ENOENT;
  std::string path = ns_dir(ns) + "/" + std::string(name);
  // O_NOFOLLOW makes a symlink in the final component fail with ELOOP, which is reported as
  // malformed rather than followed.
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.get() < 0)
    return errno == ELOOP ? malformed(path, "not a regular file") : errno;
  struct stat st;
  if (::fstat(f.get(), &st) != 0)
    return errno;
  if (!S_ISREG(st.st_mode))
    return malformed(path, "not a regular file");
  if (static_cast<size_t>(st.st_size) < sizeof(store_header_t))
    return malformed(path, "shorter than its header");
  store_header_t h;
  if (!read_all(f.get(), reinterpret_cast<unsigned char *>(&h), sizeof h))
    return malformed(path, "header cannot be read");
  if (std::memcmp(h.ssh_magic, kMagic, sizeof kMagic) != 0)
    return malformed(path, "bad magic");
  if (h.ssh_version != 1)
    return malformed(path, "unknown version");
  if (kind_width(h.ssh_kind) < 0)
    return malformed(path, "unknown kind");
  if ((h.ssh_flags & ~uint32_t{SYSCTL_STORE_RDONLY}) != 0)
    return malformed(path, "unknown flags");
  // The file must be exactly 20 header bytes plus ssh_length: ssh_length 4 needs a 24-byte file,
  // so truncation or trailing bytes fail. The cap bounds the vector below, and the 64-bit sum
  // cannot overflow.
  if (h.ssh_length > SYSCTL_VALUE_MAX ||
      static_cast<uint64_t>(st.st_size) != sizeof h + uint64_t{h.ssh_length})
    return malformed(path, "length does not match the file size");
  std::vector<unsigned char> v(h.ssh_length);
  if (!read_all(f.get(), v.data(), v.size()))
    return malformed(path, "value cannot be read");
  if (checksum(h, v.data(), v.size()) != h.ssh_check)
    return malformed(path, "checksum mismatch");
  // These checks repeat the shape normalise() gives on write: integers of exactly their width, and
  // strings ending in one NUL.
  int w = kind_width(h.ssh_kind);
  if (w > 0 && v.size() != static_cast<size_t>(w))
    return malformed(path, "integer of the wrong width");
  if (h.ssh_kind == SYSCTL_KIND_STRING &&
      (v.empty() || v.back() != '\0' || std::memchr(v.data(), '\0', v.size() - 1) != nullptr))
    return malformed(path, "string without exactly one NUL at its end");
  out.kind = h.ssh_kind;
  out.flags = h.ssh_flags;
  out.value = std::move(v);
  return 0;
}

int write(Ns ns, std::string_view name, int kind, uint32_t flags, const void *value, size_t len) {
  std::vector<unsigned char> v;
  if (!valid_name(name) || (flags & ~uint32_t{SYSCTL_STORE_RDONLY}) != 0)
    return EINVAL;
  if (!normalise(kind, value, len, v))
    return EINVAL;
  std::string dir = ns_dir(ns);
  if (int e = mkdirs(dir))
    return e;
  std::string path = dir + "/" + std::string(name);
  // The temporary name begins with '.', which valid_name() refuses, so list() skips it and read()
  // cannot open it by name.
  std::string tmp = dir + "/.tmp-XXXXXX";
  UniqueFd f(::mkstemp(tmp.data()));
  if (f.get() < 0)
    return errno;
  // Value-initialised, so every byte the checksum covers is defined. ssh_check is filled last
  // because the hash depends on the fields above it.
  store_header_t h{};
  std::memcpy(h.ssh_magic, kMagic, sizeof kMagic);
  h.ssh_version = 1;
  h.ssh_kind = static_cast<uint16_t>(kind);
  h.ssh_flags = flags;
  h.ssh_length = static_cast<uint32_t>(v.size());
  h.ssh_check = checksum(h, v.data(), v.size());
  // mkstemp creates the file with mode 0600; 0644 lets readers in other processes open the value
  // after the rename.
  if (::fchmod(f.get(), 0644) != 0 || !write_all(f.get(), &h, sizeof h) ||
      !write_all(f.get(), v.data(), v.size())) {
    int err = errno ? errno : EIO;
    ::unlink(tmp.c_str());
    return err;
  }
  // A private temporary name per writer (mkstemp), as writers of one name
  // in several processes do not serialise.
  if (tavix::base::replace_commit(f.release(), tmp.c_str(), path.c_str()) != 0)
    return errno ? errno : EIO;
  return 0;
}

int remove(Ns ns, std::string_view name) {
  if (!valid_name(name))
    return ENOENT;
  std::string path = ns_dir(ns) + "/" + std::string(name);
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

std::vector<std::string> list(Ns ns) {
  std::vector<std::string> out;
  std::string dir = ns_dir(ns);
  DIR *d = ::opendir(dir.c_str());
  if (d == nullptr)
    return out;
  while (struct dirent *e = ::readdir(d)) {
    std::string_view n(e->d_name);
    // valid_name() drops ".", "..", ".tmp-" files and the "@pvidb" subdirectory, so only store
    // names are listed, in readdir order.
    if (valid_name(n))
      out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

} // namespace tavix::store
