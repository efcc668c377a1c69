// Image download and check: the image is streamed from the current server
// into the image directory in 64 KiB writes (nothing more of it stays in
// memory), the progress callback records progress for the status report,
// aborts a stalled transfer and one the daemon's stop interrupts. The image's
// SHA-1 is taken while it arrives, on bytes still in the cache; the SHA-1
// check uses it as long as the image path still names the file those bytes
// went into, unchanged since (same device, inode, size, modification and
// change times), and reads the file back through OpenSSL's EVP interface
// otherwise (and for MD5).
//
// The image directory is shared ("/var/tmp/"): the image file is made afresh
// (the old entry removed, O_EXCL|O_NOFOLLOW, 0600) so no other user can have
// a link or a file of theirs in its place before the install reads it.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "orbend_client.h"
#include "orbend_platform.h"
#include "sysroot.h"
#include "tavix/base/write_all.h"

namespace tavix::orben {

namespace {

// Size of the image file's writes and of the digest check's reads. Measured
// over loopback TLS: a byte written in 1 MiB pieces costs about four times
// what it costs in 8-64 KiB pieces; 16-256 KiB came out level, and 64 KiB
// makes a quarter of the system calls of 16 KiB.
constexpr size_t kImageWriteBytes = size_t{64} << 10;
constexpr size_t kDigestReadBytes = size_t{64} << 10;
constexpr mode_t kImageMode = 0600;
constexpr int kEventError = 3;

std::string to_hex(const unsigned char *digest, unsigned int len) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

// Lower-case hexadecimal digest of the file, or "" when it cannot be read.
std::string file_digest(const char *path, const EVP_MD *md) {
  FILE *f = std::fopen(path, "rb");
  if (f == nullptr)
    return std::string();
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kDigestReadBytes]);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  bool ok = buf != nullptr && ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  while (ok) {
    size_t n = std::fread(buf.get(), 1, kDigestReadBytes, f);
    if (n > 0)
      ok = EVP_DigestUpdate(ctx, buf.get(), n) == 1;
    if (n < kDigestReadBytes)
      break;
  }
  ok = ok && !std::ferror(f);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &len) == 1;
  EVP_MD_CTX_free(ctx);
  std::fclose(f);
  if (!ok)
    return std::string();
  return to_hex(digest, len);
}

// The SHA-1 of the last image received whole, and the file it went into.
struct ReceivedImage {
  bool ri_valid = false;
  dev_t ri_dev = 0;
  ino_t ri_ino = 0;
  off_t ri_size = 0;
  struct timespec ri_mtime = {};
  struct timespec ri_ctime = {};
  std::string ri_sha1; // lower-case hexadecimal
};

bool same_time(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The download and the check run on the state-machine thread; the lock keeps
// a check from another thread sound all the same.
tavix::base::Mutex received_lock;
ReceivedImage received TAVIX_GUARDED_BY(received_lock);

void forget_received() {
  tavix::base::LockGuard guard(received_lock);
  received = ReceivedImage{};
}

// The SHA-1 taken while path's file arrived, or "" when path no longer names
// that file as it was written.
std::string received_sha1(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0)
    return std::string();
  tavix::base::LockGuard guard(received_lock);
  const ReceivedImage &r = received;
  if (!r.ri_valid || st.st_dev != r.ri_dev || st.st_ino != r.ri_ino || st.st_size != r.ri_size ||
      !same_time(st.st_mtim, r.ri_mtime) || !same_time(st.st_ctim, r.ri_ctime))
    return std::string();
  return r.ri_sha1;
}

// 1 when the image's digest equals expected, byte for byte (case matters).
int verify_image(const char *fn, const char *label, const EVP_MD *md, const char *expected) {
  if (expected == nullptr)
    return 0;
  char path[ORBEND_PATH_LEN];
  {
    orbend_t *o = orbend_init();
    tavix::base::LockGuard guard(o->mutex);
    orbend_get_image_path(o, path, sizeof path);
  }
  std::string computed = md == EVP_sha1() ? received_sha1(path) : std::string();
  if (computed.empty())
    computed = file_digest(path, md);
  orbend_trace(ORBEND_TRACE_SERVER, "%s: Read %s: %s# vs %s#", fn, label, computed.c_str(),
               expected);
  if (computed.empty())
    return 0;
  return std::strncmp(expected, computed.c_str(), computed.size() + 1) == 0 ? 1 : 0;
}

// Opens the image file afresh for writing: its descriptor, or -1.
int open_image(const char *path) {
  if (unlink(path) != 0 && errno != ENOENT)
    return -1;
  return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kImageMode);
}

// The image file being received: the body goes out in writes of
// kImageWriteBytes, gathered from the transfer library's pieces.
struct ImageSink {
  int is_fd = -1;
  int is_errno = 0;   // errno of the first failed write, 0 while none failed
  size_t is_fill = 0; // bytes waiting in is_buf
  std::unique_ptr<char[]> is_buf;
  EVP_MD_CTX *is_sha1 = nullptr; // SHA-1 of the body so far; NULL: none taken
  ~ImageSink() { EVP_MD_CTX_free(is_sha1); }
};

// Writes all of len bytes; false (errno kept in the sink) on a failure.
bool write_all(ImageSink *s, const char *p, size_t len) {
  if (tavix::base::write_all(s->is_fd, p, len))
    return true;
  s->is_errno = errno;
  return false;
}

// Writes out what waits in the buffer.
bool flush_image(ImageSink *s) {
  if (s->is_errno != 0)
    return false;
  bool ok = write_all(s, s->is_buf.get(), s->is_fill);
  s->is_fill = 0;
  return ok;
}

// The body's write callback: the bytes taken, or 0 once a write failed
// (which ends the transfer with a write error).
size_t write_image(void *data, size_t size, size_t nmemb, void *sink) {
  auto *s = static_cast<ImageSink *>(sink);
  size_t len = size * nmemb;
  const char *p = static_cast<const char *>(data);
  if (s->is_errno != 0)
    return 0;
  if (s->is_sha1 != nullptr && EVP_DigestUpdate(s->is_sha1, data, len) != 1) {
    EVP_MD_CTX_free(s->is_sha1);
    s->is_sha1 = nullptr;
  }
  for (size_t left = len; left > 0;) {
    size_t k = std::min(left, kImageWriteBytes - s->is_fill);
    std::memcpy(s->is_buf.get() + s->is_fill, p, k);
    s->is_fill += k;
    p += k;
    left -= k;
    if (s->is_fill == kImageWriteBytes && !flush_image(s))
      return 0;
  }
  return len;
}

// The bounds of the running image download (this thread's only).
thread_local orbend_xfer_watch_t image_watch;

// Whether the image may go on: never past the size the server announced
// (nor past ORBEND_IMAGE_MAX_BYTES when it announced none), and the rest of it
// must fit the image directory's file system with ORBEND_IMAGE_FREE_RESERVE
// bytes left over (without an announced size: the space free must not fall
// below the reserve), so the state file and the scripts beside it always have
// room. Traced when not.
bool image_fits(const char *fn, uint64_t total, uint64_t now) {
  uint64_t bound = total > 0 ? total : ORBEND_IMAGE_MAX_BYTES;
  if (now > bound) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: image passes %llu bytes, aborting the download", fn,
                 static_cast<unsigned long long>(bound));
    return false;
  }
  struct statvfs fs;
  std::string dir = tavix::sysroot_path(orbend_get_platform_data()->image_dir);
  if (statvfs(dir.c_str(), &fs) != 0)
    return true;
  uint64_t avail = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  // What is still to come: the announced rest, else nothing known yet.
  uint64_t rest = total > 0 ? total - now : 0;
  if (avail < ORBEND_IMAGE_FREE_RESERVE || rest > avail - ORBEND_IMAGE_FREE_RESERVE) {
    orbend_trace(ORBEND_TRACE_SERVER,
                 "%s: %llu more bytes of image do not fit beside the %llu-byte reserve (%llu "
                 "free), aborting the download",
                 fn, static_cast<unsigned long long>(rest),
                 static_cast<unsigned long long>(ORBEND_IMAGE_FREE_RESERVE),
                 static_cast<unsigned long long>(avail));
    return false;
  }
  return true;
}

} // namespace

void orbend_get_image_path(orbend_t *o, char *buf, size_t size) {
  std::string path = tavix::sysroot_path(orbend_get_platform_data()->image_dir);
  if (o->onboarding.image_name != nullptr)
    path.append(o->onboarding.image_name);
  orbend_copy_text(buf, path, size);
}

int orbend_is_safe_for_command(const char *text) {
  if (text == nullptr || text[0] == '\0' || text[0] == '-')
    return 0;
  for (const char *p = text; *p != '\0'; ++p) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_' || c == '+';
    if (!ok)
      return 0;
  }
  return 1;
}

int orbend_verify_sha1_image(const char *expected) {
  return verify_image("orbend_verify_sha1_image", "sha1", EVP_sha1(), expected);
}

int orbend_verify_md5_image(const char *expected) {
  return verify_image("orbend_verify_md5_image", "md5", EVP_md5(), expected);
}

int orbend_update_xferinfo(void *handle, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  const char *fn = "orbend_update_xferinfo";
  if (orbend_is_terminating()) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Got SIGTERM, Aborting image download ...", fn);
    return 1;
  }
  orbend_t *o = orbend_init();
  orbend_server_resp_t *r = &o->onboarding;
  double t = 0;
  curl_easy_getinfo(static_cast<CURL *>(handle), CURLINFO_TOTAL_TIME, &t);
  // dl_time and dl_now are written by this thread alone: reading them
  // without the lock is safe; writers of the record take it.
  if (!(t - r->dl_time >= orbend_sample_spacing()))
    return 0;
  double d_total = static_cast<double>(total), d_now = static_cast<double>(now);
  orbend_trace(ORBEND_TRACE_SERVER, "%s: Callback :Total:%f, Now:%f, curr:%f", fn, d_total, d_now,
               t);
  int abort;
  {
    tavix::base::LockGuard guard(o->mutex);
    if (d_now == r->dl_now)
      orbend_trace(ORBEND_TRACE_SERVER, "%s: Same size !! Cnt:%d", fn, r->same_size_count);
    double last_time = r->dl_time, last_now = r->dl_now;
    abort = orbend_xfer_sample(t, d_now, &last_time, &last_now, &r->same_size_count);
    r->dl_total = d_total;
    r->dl_now = d_now;
    r->dl_time = t;
  }
  if (abort == 1)
    return 1;
  // Silence is the stall rule's (above); slowness, length and size are these.
  if (orbend_xfer_bounds(t, d_now, &image_watch, ORBEND_IMAGE_DEADLINE_SECONDS) == 1 ||
      !image_fits(fn, static_cast<uint64_t>(total), static_cast<uint64_t>(now)))
    return 1;
  return 0;
}

int orbend_download_image(void) {
  const char *fn = "orbend_download_image";
  orbend_t *o = orbend_init();
  orbend_server_resp_t *r = &o->onboarding;
  char cred[ORBEND_CRED_LEN];
  std::snprintf(cred, sizeof cred, "%.255s:%.33s", o->serial_num, o->act_code);
  if (r->image_name == nullptr || std::strchr(r->image_name, '/') != nullptr) {
    explicit_bzero(cred, sizeof cred);
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Device image name not known", fn);
    return ORBEND_RESULT_NO_TRANSFER;
  }
  char url_now[ORBEND_TEXT_LEN];
  {
    tavix::base::LockGuard guard(o->mutex);
    std::memcpy(url_now, o->curr_url, sizeof url_now);
  }
  if (o->serial_num[0] == '\0' || url_now[0] == '\0') {
    explicit_bzero(cred, sizeof cred);
    orbend_trace(ORBEND_TRACE_SERVER, "%s: One of the required parameter is missing.", fn);
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Ser:%s, iamge:%s, curr_urk:%s", fn, o->serial_num,
                 r->image_name, url_now);
    return ORBEND_RESULT_NO_TRANSFER;
  }
  std::string head_path = tavix::sysroot_path(orbend_get_platform_data()->persistent_dir);
  head_path.append("head.out");
  FILE *head = std::fopen(head_path.c_str(), "w");
  if (head == nullptr) {
    explicit_bzero(cred, sizeof cred);
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Unable to open head resp files", fn);
    return ORBEND_RESULT_NO_TRANSFER;
  }
  char path[ORBEND_TEXT_LEN];
  {
    tavix::base::LockGuard guard(o->mutex);
    orbend_get_image_path(o, path, sizeof path);
  }
  forget_received();
  ImageSink body;
  body.is_fd = open_image(path);
  body.is_buf.reset(new (std::nothrow) char[kImageWriteBytes]);
  // Without it the check reads the file back.
  body.is_sha1 = EVP_MD_CTX_new();
  if (body.is_sha1 != nullptr && EVP_DigestInit_ex(body.is_sha1, EVP_sha1(), nullptr) != 1) {
    EVP_MD_CTX_free(body.is_sha1);
    body.is_sha1 = nullptr;
  }
  if (body.is_fd < 0 || body.is_buf == nullptr) {
    explicit_bzero(cred, sizeof cred);
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Unable to open %s: ", fn, path);
    if (body.is_fd >= 0)
      close(body.is_fd);
    std::fclose(head);
    return ORBEND_RESULT_NO_TRANSFER;
  }
  orbend_trace(ORBEND_TRACE_SERVER, "%s: head_fp %0x body_fp %0x", fn,
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(head)),
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(&body)));
  std::string url = url_now;
  url.append("/").append(r->image_path != nullptr ? r->image_path : "");
  if (url.size() > ORBEND_TEXT_LEN - 1)
    url.resize(ORBEND_TEXT_LEN - 1);
  orbend_trace(ORBEND_TRACE_SERVER, "%s: Contacting url %s\n", fn, url.c_str());

  // The body goes to the image sink, the headers (a few hundred bytes)
  // through the C library's fwrite to their file.
  auto write_head = [](char *data, size_t size, size_t nmemb, void *sink) -> size_t {
    return std::fwrite(data, size, nmemb, static_cast<FILE *>(sink));
  };
  CURL *h = orbend_setup_curl_options(cred, write_image, head, &body, url.c_str());
  explicit_bzero(cred, sizeof cred);
  CURLcode rc = CURLE_FAILED_INIT;
  if (h != nullptr) {
    image_watch = orbend_xfer_watch_t{};
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, +write_head);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, orbend_update_xferinfo);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, h);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    rc = curl_easy_perform(h);
  }
  bool terminating = rc == CURLE_ABORTED_BY_CALLBACK && orbend_is_terminating();
  // A short write of the image (full disk) fails the transfer, and so does a
  // failed close (a delayed write error).
  bool body_ok = flush_image(&body);
  int body_errno = body.is_errno;
  ReceivedImage got;
  struct stat st;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (rc == CURLE_OK && body_ok && body.is_sha1 != nullptr && fstat(body.is_fd, &st) == 0 &&
      EVP_DigestFinal_ex(body.is_sha1, digest, &digest_len) == 1)
    got = ReceivedImage{
        true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, to_hex(digest, digest_len)};
  if (close(body.is_fd) != 0 && body_ok) {
    body_ok = false;
    body_errno = errno;
  }
  if (got.ri_valid && body_ok) {
    tavix::base::LockGuard guard(received_lock);
    received = got;
  }
  std::fclose(head);
  int result;
  if (h == nullptr) {
    result = ORBEND_RESULT_NO_TRANSFER;
  } else if (rc != CURLE_OK) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: curl_easy_perform() failed: %s\n", fn,
                 curl_easy_strerror(rc));
    logging_event(kEventError, "ORBEND_CULR_EASY_PERFORM_ERR", nullptr,
                  "ORBEND_CULR_EASY_PERFORM_ERR: curl_easy_perform() failed: %s\n",
                  curl_easy_strerror(rc));
    result = terminating ? ORBEND_RESULT_TERMINATING : ORBEND_RESULT_NO_TRANSFER;
  } else if (!body_ok) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: cannot write %s: %s", fn, path,
                 std::strerror(body_errno));
    result = ORBEND_RESULT_NO_TRANSFER;
  } else {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    orbend_trace(ORBEND_TRACE_SERVER, "%s: got resp_code %ld from ORBSRV", fn, code);
    if (code >= 200 && code <= 299) {
      orbend_trace(ORBEND_TRACE_SERVER, "%s: Download successfull ", fn);
      result = ORBEND_RESULT_ONBOARDING;
    } else if (code == 401) {
      orbend_trace(ORBEND_TRACE_SERVER, "%s: Move to ActivationRequired state", fn);
      result = ORBEND_RESULT_ACTIVATE;
    } else if (code >= 400 && code <= 499) {
      orbend_trace(ORBEND_TRACE_SERVER, "%s: Failed to find image", fn);
      result = ORBEND_RESULT_NOT_FOUND;
    } else {
      orbend_trace(ORBEND_TRACE_SERVER, "%s: Some error, try other server", fn);
      result = ORBEND_RESULT_SERVER_ERROR;
    }
  }
  // A failed transfer leaves no partial image behind (an error answer's body
  // stays: the transfer itself went through).
  if (h != nullptr && (rc != CURLE_OK || !body_ok))
    unlink(path);
  if (h != nullptr)
    curl_easy_cleanup(h);
  orbend_remove_ca_temp_file();
  return result;
}

} // namespace tavix::orben
