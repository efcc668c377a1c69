// Resolution of fixed system paths under $TAVIX_ROOT. The variable is read on
// every call, so a test that changes it sees the change at once.
#include "sysroot.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
// secure_getenv: in a set-user-id program (a PAM module inside su or login)
// the caller must not choose where system files are read and written.
std::string_view root_of_env() {
  const char *r = secure_getenv("TAVIX_ROOT");
  if (r == nullptr)
    return {};
  std::string_view v(r);
  while (!v.empty() && v.back() == '/')
    v.remove_suffix(1);
  return v;
}
} // namespace

extern "C" const char *sysroot_dir(void) {
  static thread_local std::string cached;
  cached.assign(root_of_env());
  return cached.c_str();
}

std::string tavix::sysroot_path(std::string_view path) {
  if (path.empty() || path.front() != '/')
    return std::string(path);
  std::string out(root_of_env());
  out.append(path);
  return out;
}

extern "C" char *sysroot_path(const char *path, char *buf, size_t size) {
  if (path == nullptr || buf == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  std::string full = tavix::sysroot_path(path);
  if (full.size() + 1 > size) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  std::memcpy(buf, full.c_str(), full.size() + 1);
  return buf;
}
