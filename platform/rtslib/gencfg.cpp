// Generic-configuration records of the routing-socket stand-in (see rtslib.h):
// one file per key under the record store, written by rename, and the
// scripted errors that tests use to play a failing library.
//
// Every add, change and delete holds an exclusive flock on the store's lock
// file from its existence check to its rename, so two processes never
// interleave on one key; readers take no lock, as the rename makes each
// record appear whole.
#include "rtslib.h"
#include "rtslib_internal.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "sysroot.h"
#include <tavix/base/eintr.h>
#include <tavix/base/file_replace.h>
#include <tavix/base/unique_fd.h>
#include <tavix/base/write_all.h>

using tavix::base::retry_eintr;
using tavix::base::UniqueFd;

namespace {

// A stored record: this header, then sr_blob_len bytes of blob. Read by
// other processes, so the layout is pinned.
struct gencfg_record_t {
  char sr_magic[4];     // "GCFG"
  uint16_t sr_user;     // producer id of the request
  uint16_t sr_zero;     // 0
  uint32_t sr_class;    // consumer class of the request
  uint32_t sr_blob_len; // bytes that follow
};
static_assert(sizeof(gencfg_record_t) == 16);
static_assert(offsetof(gencfg_record_t, sr_user) == 4);
static_assert(offsetof(gencfg_record_t, sr_class) == 8);
static_assert(offsetof(gencfg_record_t, sr_blob_len) == 12);
constexpr char kMagic[4] = {'G', 'C', 'F', 'G'};
constexpr mode_t kRecordMode = 0644;
constexpr mode_t kDirMode = 0755;

enum class Op { kAdd, kChange, kDelete };

const char *op_name(Op op) {
  switch (op) {
  case Op::kAdd:
    return "add";
  case Op::kChange:
    return "change";
  case Op::kDelete:
    return "delete";
  }
  return "";
}

// A key names a file: letters, digits, '-', '_' and '.', not first, and
// shorter than RTSLIB_GENCFG_KEY_MAX.
bool key_ok(const char *key) {
  if (key == nullptr || key[0] == '\0' || key[0] == '.')
    return false;
  size_t n = 0;
  for (const char *p = key; *p != '\0'; ++p, ++n) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok)
      return false;
  }
  return n < RTSLIB_GENCFG_KEY_MAX;
}

std::string store_dir() {
  return tavix::sysroot_path(RTSLIB_GENCFG_DIR);
}

// Makes each missing directory of path (which ends in '/').
bool make_dirs(const std::string &path) {
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/')
      continue;
    std::string part = path.substr(0, i);
    if (mkdir(part.c_str(), kDirMode) != 0 && errno != EEXIST)
      return false;
  }
  return true;
}

int fail(int err) {
  errno = err;
  return err;
}

// Writes the record of req under key (by rename, then the directory is
// synced); 0 or an error number.
int write_record(const std::string &dir, const rtslib_gencfg_req_t *req) {
  tavix::base::FileReplace out(dir + req->gr_key, kRecordMode);
  if (!out.ok())
    return EIO;
  gencfg_record_t rec{};
  std::memcpy(rec.sr_magic, kMagic, sizeof kMagic);
  rec.sr_user = req->gr_user;
  rec.sr_class = req->gr_class;
  rec.sr_blob_len = req->gr_blob_len;
  std::string data(reinterpret_cast<const char *>(&rec), sizeof rec);
  data.append(static_cast<const char *>(req->gr_blob), req->gr_blob_len);
  if (!tavix::base::write_all(out.fd(), data.data(), data.size()) || !out.commit())
    return EIO;
  return 0;
}

int gencfg_op(rtslib_handle_t *h, const rtslib_gencfg_req_t *req, Op op) {
  if (h == nullptr || req == nullptr)
    return fail(EINVAL);
  if (int err = rtslib_scripted_error(h, op_name(op)); err != 0)
    return fail(err);
  if (!key_ok(req->gr_key) || req->gr_key_len != std::strlen(req->gr_key) + 1 ||
      req->gr_zero0 != 0 || req->gr_zero1 != 0 || req->gr_zero2[0] != 0 || req->gr_zero2[1] != 0 ||
      req->gr_zero3 != 0 || req->gr_zero4[0] != 0 || req->gr_zero4[1] != 0 ||
      req->gr_zero4[2] != 0 || (req->gr_blob == nullptr && req->gr_blob_len != 0))
    return fail(EINVAL);
  if (req->gr_blob_len > RTSLIB_GENCFG_BLOB_MAX)
    return fail(EMSGSIZE);
  std::string dir = store_dir();
  if (!make_dirs(dir))
    return fail(EIO);
  UniqueFd lock(retry_eintr(
      [&] { return open((dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kRecordMode); }));
  if (!lock || tavix::base::flock_retry(lock.get(), LOCK_EX) != 0)
    return fail(EIO);
  std::string path = dir + req->gr_key;
  bool exists = access(path.c_str(), F_OK) == 0;
  switch (op) {
  case Op::kAdd:
    if (exists)
      return fail(EEXIST);
    break;
  case Op::kChange:
  case Op::kDelete:
    if (!exists)
      return fail(ENOENT);
    break;
  }
  if (op == Op::kDelete)
    return unlink(path.c_str()) == 0 ? 0 : fail(EIO);
  int err = write_record(dir, req);
  return err == 0 ? 0 : fail(err);
}

} // namespace

extern "C" int rtslib_gencfg_add(rtslib_handle_t *h, const rtslib_gencfg_req_t *req) {
  return gencfg_op(h, req, Op::kAdd);
}

extern "C" int rtslib_gencfg_change(rtslib_handle_t *h, const rtslib_gencfg_req_t *req) {
  return gencfg_op(h, req, Op::kChange);
}

extern "C" int rtslib_gencfg_delete(rtslib_handle_t *h, const rtslib_gencfg_req_t *req) {
  return gencfg_op(h, req, Op::kDelete);
}

extern "C" long rtslib_gencfg_read(const char *key, void *buf, size_t size, uint16_t *user,
                                   uint32_t *class_id) {
  if (!key_ok(key) || (buf == nullptr && size != 0)) {
    errno = EINVAL;
    return -1;
  }
  std::string path = store_dir() + key;
  UniqueFd fd(retry_eintr([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) {
    errno = ENOENT;
    return -1;
  }
  std::string data;
  char chunk[4096];
  for (;;) {
    ssize_t n = retry_eintr([&] { return read(fd.get(), chunk, sizeof chunk); });
    if (n < 0) {
      errno = EIO;
      return -1;
    }
    if (n == 0)
      break;
    data.append(chunk, static_cast<size_t>(n));
    if (data.size() > sizeof(gencfg_record_t) + RTSLIB_GENCFG_BLOB_MAX)
      break;
  }
  gencfg_record_t rec;
  if (data.size() < sizeof rec) {
    errno = EIO;
    return -1;
  }
  std::memcpy(&rec, data.data(), sizeof rec);
  if (std::memcmp(rec.sr_magic, kMagic, sizeof kMagic) != 0 ||
      rec.sr_blob_len > RTSLIB_GENCFG_BLOB_MAX || data.size() != sizeof rec + rec.sr_blob_len) {
    errno = EIO;
    return -1;
  }
  if (user != nullptr)
    *user = rec.sr_user;
  if (class_id != nullptr)
    *class_id = rec.sr_class;
  size_t n = rec.sr_blob_len < size ? rec.sr_blob_len : size;
  if (n > 0)
    std::memcpy(buf, data.data() + sizeof rec, n);
  return static_cast<long>(rec.sr_blob_len);
}
