// The file-backed value store shared by the sysctl and platform-variable
// stand-ins: one file per name in a namespace directory under
// $TAVIX_ROOT/var/run/sysctl/. A file is replaced whole (mkstemp, write, fsync,
// rename, directory sync), so a reader sees the old or the new value, never
// half of one. Every read checks the header and the checksum.
#ifndef TAVIX_PLATFORM_SYSCTL_STORE_FILE_H
#define TAVIX_PLATFORM_SYSCTL_STORE_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::store {

// Namespaces: the sysctl names live in the directory itself; platform
// variables in a subdirectory whose name no sysctl name can take ('@').
enum class Ns { sysctl, pvidb };

// On-disk header of a store file, followed by ssh_length value bytes.
struct store_header_t {
  char ssh_magic[4];    // "TSV1"
  uint16_t ssh_version; // 1
  uint16_t ssh_kind;    // enum sysctl_kind
  uint32_t ssh_flags;   // SYSCTL_STORE_RDONLY
  uint32_t ssh_length;  // value bytes after the header
  uint32_t ssh_check;   // FNV-1a of the first 16 header bytes and the value
};
static_assert(sizeof(store_header_t) == 20);
static_assert(offsetof(store_header_t, ssh_kind) == 6);
static_assert(offsetof(store_header_t, ssh_length) == 12);
static_assert(offsetof(store_header_t, ssh_check) == 16);

struct Entry {
  int kind = 0;
  uint32_t flags = 0;
  std::vector<unsigned char> value;
};

// True for a name of dot-separated components of [A-Za-z0-9_%-], at most
// SYSCTL_NAME_MAX bytes.
bool valid_name(std::string_view name);
// Byte width of an integer kind, 0 for string and opaque, -1 for an unknown kind.
int kind_width(int kind);
// Checks a value against its kind and returns its stored form (strings end
// in exactly one NUL). False (errno EINVAL) when the value does not fit.
bool normalise(int kind, const void *value, size_t len, std::vector<unsigned char> &out);

std::string ns_dir(Ns ns);
// Reads a name. 0: found; ENOENT: no file; EIO: malformed file (the message,
// naming the file, is left in last_error() and sent to syslog); other errno
// values from the file system.
int read(Ns ns, std::string_view name, Entry &out);
// Writes a name atomically. 0 or an errno value.
int write(Ns ns, std::string_view name, int kind, uint32_t flags, const void *value, size_t len);
int remove(Ns ns, std::string_view name);
// Names present in a namespace (unsorted); an absent directory gives none.
std::vector<std::string> list(Ns ns);

// Per-thread error text, and the setter the store and the loaders share.
const std::string &last_error();
void set_error(std::string msg);

// Loads "name type value [ro]" lines into a namespace, all or nothing.
int fixture_load(Ns ns, const char *path, char *err, size_t errlen);

} // namespace tavix::store

#endif
