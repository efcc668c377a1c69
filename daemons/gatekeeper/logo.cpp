// The captive-portal header logo: the configured file is copied to
// "/config" and from there into the jail's "var/etc", where the web server
// serves it by its base name "veltrin_cp_custom_logo" + extension.
//
// Copies only read regular files (a device would be copied for ever, a FIFO
// would block the daemon) and replace the destination whole (its name + "+",
// synced, renamed over the old one, the directory synced), so a link at the
// destination is replaced, never followed, a failed copy leaves the old logo
// whole, and a crash cannot undo a copy already reported done.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "portiqd.h"
#include "sysroot.h"
#include <tavix/base/eintr.h>
#include <tavix/base/file_replace.h>
#include <tavix/base/unique_fd.h>
#include <tavix/base/write_all.h>

namespace {

constexpr const char *kLogoBase = "veltrin_cp_custom_logo";
constexpr size_t kCopyBlock = 1024;

} // namespace

extern "C" int is_valid_path(const char *path) {
  if (path == nullptr)
    return 1;
  struct stat st;
  if (stat(tavix::sysroot_path(path).c_str(), &st) == 0)
    return 1;
  PQ_TRACE(PQ_TRACE_DEFAULT, "%s: is_valid_path stat  failed for %s\n", "is_valid_path", path);
  return 0;
}

extern "C" int copy_logo(const char *source, const char *dest) {
  if (source == nullptr || dest == nullptr || !is_valid_path(source))
    return 0;
  std::string src = tavix::sysroot_path(source);
  std::string dst = tavix::sysroot_path(dest);
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  tavix::base::UniqueFd in(::open(src.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st;
  if (!in || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    PQ_TRACE(PQ_TRACE_DEFAULT, "%s: fopen failed in copy_logo for source logo file %s\n",
             "copy_logo", source);
    return 0;
  }
  int fl = fcntl(in.get(), F_GETFL);
  if (fl >= 0)
    fcntl(in.get(), F_SETFL, fl & ~O_NONBLOCK);
  tavix::base::FileReplace out(dst, 0644);
  if (!out.ok()) {
    PQ_TRACE(PQ_TRACE_DEFAULT, "%s: fopen failed in copy_logo for destination  logo file %s\n",
             "copy_logo", dest);
    return 0;
  }
  PQ_TRACE(PQ_TRACE_DEFAULT, "%s: copy_logo stat success for %s\n", "copy_logo", source);
  char buf[kCopyBlock];
  bool ok = true;
  for (;;) {
    ssize_t n = tavix::base::retry_eintr([&] { return ::read(in.get(), buf, sizeof buf); });
    if (n == 0)
      break;
    if (n < 0 || !tavix::base::write_all(out.fd(), buf, static_cast<size_t>(n))) {
      ok = false;
      break;
    }
  }
  // A failed copy is dropped with out: the old logo stays.
  return ok && out.commit() ? 1 : 0;
}

extern "C" void portiqd_header_logo(char *logo, int check) {
  const char *dot = std::strrchr(logo, '.');
  // An extension holding "/" is a dot in a directory name: no extension.
  if (dot == nullptr || std::strchr(dot, '/') != nullptr) {
    PQ_TRACE(PQ_TRACE_DEFAULT, "%s: Could not get file extension for header logo file %s\n",
             "portiqd_config_read", logo);
    return;
  }
  std::string t = std::string(kLogoBase) + dot;
  std::string s = "/config/" + t;
  std::string j = "/jail/var/etc/" + t;
  PQ_TRACE(PQ_TRACE_DEFAULT, "%s: Temporary filename  for header logo file %s\n",
           "portiqd_config_read", logo);
  PQ_TRACE(PQ_TRACE_DEFAULT, "%s: Temporary filename  for config header logo file %s\n",
           "portiqd_config_read", s.c_str());
  bool have_l = is_valid_path(logo);
  bool have_s = is_valid_path(s.c_str());
  if (!have_l && !have_s) {
    PQ_TRACE(PQ_TRACE_DEFAULT, "%s: Could not locate custom header logo file in /config or in %s\n",
             "portiqd_config_read", logo);
    return;
  }
  if (check)
    return;
  PQ_TRACE(PQ_TRACE_DEFAULT, "%s: Temporary filename  for /jail header logo file %s\n",
           "portiqd_config_read", j.c_str());
  auto copy = [](const char *from, const std::string &to) {
    if (!is_valid_path(from))
      return;
    bool ok = copy_logo(from, to.c_str());
    PQ_TRACE(PQ_TRACE_DEFAULT,
             ok ? "%s: Logo copying succeded from %s to %s\n"
                : "%s: Logo copying failed from %s to %s\n",
             "portiqd_config_read", from, to.c_str());
  };
  if (have_l)
    copy(logo, s);
  copy(s.c_str(), j);
  std::snprintf(logo, PQ_PATH_LEN, "%s", t.c_str());
}
