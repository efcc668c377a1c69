// Sessions, scripted errors and routing-instance lookups over the instance
// table (see rtslib.h).
#include "rtslib.h"
#include "rtslib_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "sysroot.h"

// Only the first line whose first word equals op decides the result. A line such as "# op errno
// level text" converts one item, because "op" is not a number, so it is skipped. A match with no
// level, such as "open 13", returns 13 without calling liberr.
int rtslib_script_error(rtslib_liberr_t liberr, const char *op) {
  // The "e" mode flag opens the file close-on-exec. A missing script means no scripted errors, so
  // the function returns 0.
  FILE *f = std::fopen(tavix::sysroot_path(RTSLIB_ERROR_SCRIPT).c_str(), "re");
  if (f == nullptr)
    return 0;
  char line[512];
  int err = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // Cutting the newline keeps it out of the text handed to liberr.
    line[std::strcspn(line, "\n")] = '\0';
    char name[16];
    int e = 0, level = 0, used = 0;
    // %n does not count toward n. used becomes the offset just past the errno and the spaces after
    // it, where the optional level starts.
    int n = std::sscanf(line, "%15s %d %n", name, &e, &used);
    if (n < 2 || std::strcmp(name, op) != 0)
      continue;
    err = e;
    int text_at = 0;
    // The level is optional. text_at skips the level and its spaces, so "change 5 3 socket write
    // failed" reports level 3 with "socket write failed".
    if (std::sscanf(line + used, "%d %n", &level, &text_at) >= 1 && liberr != nullptr)
      liberr(nullptr, nullptr, level, line + used + text_at);
    // The first matching line ends the scan even when its errno is 0, so any later line for the
    // same operation never applies.
    break;
  }
  std::fclose(f);
  return err;
}

extern "C" rtslib_handle_t *rtslib_open_set_liberr(int client_id, int flags, rtslib_liberr_t fn) {
  if (flags != 0) {
    errno = EINVAL;
    return nullptr;
  }
  // The scripted check runs before allocation, so a scripted failure leaves nothing for the caller
  // to close.
  if (int err = rtslib_script_error(fn, "open"); err != 0) {
    errno = err;
    return nullptr;
  }
  // The stored callback is what later operations report through, via rtslib_scripted_error.
  auto *h = new (std::nothrow) rtslib_handle{client_id, fn};
  if (h == nullptr)
    errno = ENOMEM;
  return h;
}

extern "C" rtslib_handle_t *rtslib_open(int client_id, int flags) {
  return rtslib_open_set_liberr(client_id, flags, nullptr);
}

extern "C" void rtslib_close(rtslib_handle_t *h) {
  delete h;
}

// The table is reread on every call. h is only checked for NULL.
extern "C" int rtslib_rtbm_get_by_name(rtslib_handle_t *h, const char *name, int kind,
                                       rtslib_rtbm_reply_t **out) {
  if (h == nullptr || name == nullptr || out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  *out = nullptr;
  FILE *f = std::fopen(tavix::sysroot_path(RTSLIB_INSTANCE_TABLE).c_str(), "re");
  if (f == nullptr) {
    errno = ENOENT;
    return -1;
  }
  char line[512];
  int result = -1, err = ENOENT;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    char *p = line + std::strspn(line, " \t");
    if (*p == '#' || *p == '\n' || *p == '\0')
      continue;
    char n[RTSLIB_NAME_MAX];
    unsigned long k, id;
    char extra;
    // Exactly three fields must convert: a fourth non-blank token fills extra and makes the count
    // 4. A malformed line anywhere before the match stops the scan with EIO. The id must fit
    // rr_table_id, so "x 2 70000" is refused.
    if (std::sscanf(p, "%127s %lu %lu %c", n, &k, &id, &extra) != 3 || id > 0xffff) {
      err = EIO;
      break;
    }
    // Name and kind must both match, and the first such line wins. With "svc 1 9" and "svc 2 12",
    // kind 2 yields 12.
    if (std::strcmp(n, name) != 0 || k != static_cast<unsigned long>(kind))
      continue;
    auto *r = new (std::nothrow) rtslib_rtbm_reply_t{};
    if (r == nullptr) {
      err = ENOMEM;
      break;
    }
    // %127s already bounded n to 127 characters, so it fits rr_name.
    std::snprintf(r->rr_name, sizeof r->rr_name, "%s", n);
    r->rr_kind = static_cast<uint32_t>(k);
    r->rr_table_id = static_cast<uint16_t>(id);
    *out = r;
    result = 0;
    break;
  }
  std::fclose(f);
  // errno is written only on failure. A successful lookup leaves it as it was.
  if (result != 0)
    errno = err;
  return result;
}

extern "C" void rtslib_rtbm_free(rtslib_rtbm_reply_t *reply) {
  delete reply;
}
