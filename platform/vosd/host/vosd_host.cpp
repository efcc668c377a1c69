// The management daemon's host interface for libdovar (see vosd_host.h).
#include "vosd_host.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tavix/base/eintr.h>
#include <tavix/base/time_seam.h>

#include "fbuf.h"
#include "iri_hosts.h"
#include "platform_hooks.h"
#include "sysroot.h"
#include "tnp_hosts.h"
#include "xmlout.h"

// The process's client record (the configuration library's hooks define it).
extern "C" tavs_client_data_t tavs_client_data;

namespace {

using tavix::base::retry_eintr;

// A management peer. The type word comes first, where the management
// socket's connection keeps its own (0), so get_mgmt_interface_type tells
// the two apart.
struct MgmtPeer {
  // get_xml refuses any handle whose first word is not this value.
  uint32_t mp_type = MGMT_PEER_TYPE;
  uint32_t mp_state = 0;
  FILE *mp_in = nullptr;
  FILE *mp_out = nullptr;
  // Reads the input descriptor; the FILE streams are kept for their descriptors and for closing.
  fbuf_t *mp_fb = nullptr;
  std::string mp_name;
  int mp_timeout = 60; // seconds of a wait for input or room, 0: no limit
  int mp_nonblock = 0;
};

// Text gathered from the sinks, the send method and the results call, read back through the
// vosd_host accessors and cleared by vosd_host_reset.
std::string g_messages, g_progress, g_output, g_results;
int g_compress, g_encrypt, g_qenu;
// The flag tells an unset name, which peer_re_name reports as null, from an empty one.
std::string g_peer_re_name;
bool g_has_peer_re_name;
std::string g_revision = "";
// gzip children of popen_by_ext, keyed by stream, so pclose_by_ext reaps the right one.
std::map<FILE *, pid_t> g_children;

std::string vformat(const char *fmt, va_list ap) {
  va_list ap2;
  // ap2 is needed because the measuring call consumes ap; for "%d" with 42, n is 2, the buffer
  // gets 3 bytes for the NUL, and the string is cut back to "42". A failed or empty format gives
  // an empty string.
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

int wait_ms(const MgmtPeer *p) {
  // Seconds become milliseconds through scaled_ms, so 60 gives scaled_ms(60000); 0 or less gives
  // -1, which poll takes as no limit.
  return p->mp_timeout > 0 ? tavix::base::scaled_ms(p->mp_timeout * 1000) : -1;
}

// Writes to the descriptor directly, past any stdio buffering of mp_out. The descriptor is
// nonblocking, so EAGAIN waits for room up to the peer's timeout and retries; a timeout sets
// ETIMEDOUT, and a zero-byte or failed write returns -1.
int write_all(MgmtPeer *p, const char *data, size_t len) {
  int fd = fileno(p->mp_out);
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n > 0) {
      data += n;
      len -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd w{fd, POLLOUT, 0};
      int r = retry_eintr([&] { return poll(&w, 1, wait_ms(p)); });
      if (r <= 0) {
        errno = r == 0 ? ETIMEDOUT : errno;
        return -1;
      }
      continue;
    }
    return -1;
  }
  return 0;
}

int capture_send(void *, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Installed as the XML send method by vosd_host_init: the formatted text is appended to the output
// capture and its length returned; the connection argument is ignored.
int capture_send(void *, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  g_output += s;
  return static_cast<int>(s.size());
}

// Appends the tag and text, adds a final newline when missing, then echoes the same line to
// stderr; empty text yields the tag and a newline.
void sink(std::string *to, const char *tag, const char *fmt, va_list ap) {
  std::string s = vformat(fmt, ap);
  if (tag != nullptr)
    to->append(tag);
  to->append(s);
  if (s.empty() || s.back() != '\n')
    to->push_back('\n');
  std::fprintf(stderr, "%s%s%s", tag != nullptr ? tag : "", s.c_str(),
               s.empty() || s.back() != '\n' ? "\n" : "");
}

// "iri_socket": a socket on the internal routing table.
int hook_iri_socket(const char *, void *, const platform_hook_arg_t *, size_t, int *result) {
  *result = iri_socket();
  return PLATFORM_HOOK_HANDLED;
}

// "re_address": the loopback form of the engine's internal address (the
// internal network does not exist here; 128.0.0.x is served on 127.0.0.x).
int hook_re_address(const char *, void *, const platform_hook_arg_t *args, size_t nargs,
                    int *result) {
  // Arguments are found by name; without either one the hook reports failure rather than handling
  // the call.
  auto *name = static_cast<const char *>(platform_hook_arg(args, nargs, "re_name"));
  auto *out = static_cast<char *>(platform_hook_arg(args, nargs, "re_address_string"));
  if (name == nullptr || out == nullptr)
    return PLATFORM_HOOK_FAILED;
  uint32_t tnp = tnp_gethostbyname(name);
  // An unknown name is still handled: an empty address and a result of -1.
  if (tnp == 0) {
    out[0] = '\0';
    *result = -1;
    return PLATFORM_HOOK_HANDLED;
  }
  // The top byte becomes 127 and the low 24 bits stay: TNP address 5 gives 0x80000005, then
  // 0x7f000005, printed as 127.0.0.5. out must hold INET_ADDRSTRLEN bytes.
  uint32_t internal = 0x80000000u | tnp;
  in_addr a{};
  a.s_addr = htonl((internal & 0x00ffffffu) | 0x7f000000u);
  inet_ntop(AF_INET, &a, out, INET_ADDRSTRLEN);
  *result = 0;
  return PLATFORM_HOOK_HANDLED;
}

} // namespace

// ---- Management peers ------------------------------------------------------

extern "C" void *mgmt_peer_create(FILE *in, FILE *out, const char *name, int) {
  if (in == nullptr || out == nullptr)
    return nullptr;
  // Both descriptors go nonblocking, which write_all and get_xml rely on; on failure null is
  // returned and the streams stay open and the caller's.
  for (int fd : {fileno(in), fileno(out)}) {
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0)
      return nullptr;
  }
  fbuf_t *fb = fbuf_fdopen(fileno(in), 0);
  if (fb == nullptr)
    return nullptr;
  // The caller owns the peer and ends it with mgmt_peer_close, which also closes both streams.
  auto *p = new MgmtPeer;
  p->mp_in = in;
  p->mp_out = out;
  p->mp_fb = fb;
  p->mp_name = name != nullptr ? name : "";
  return p;
}

extern "C" void mgmt_peer_close(void *peer) {
  auto *p = static_cast<MgmtPeer *>(peer);
  if (p == nullptr)
    return;
  fbuf_close(p->mp_fb);
  std::fclose(p->mp_in);
  std::fclose(p->mp_out);
  delete p;
}

extern "C" const char *mgmt_peer_name(void *peer) {
  return peer != nullptr ? static_cast<MgmtPeer *>(peer)->mp_name.c_str() : nullptr;
}

extern "C" int mgmt_peer_get_stream_in_timeout(void *peer) {
  return peer != nullptr ? static_cast<MgmtPeer *>(peer)->mp_timeout : 0;
}

extern "C" void mgmt_peer_set_stream_in_timeout(void *peer, int seconds) {
  if (peer != nullptr)
    static_cast<MgmtPeer *>(peer)->mp_timeout = seconds;
}

// Returns the previous setting, normalised to 0 or 1, or -1 for a null peer.
extern "C" int mgmt_peer_set_nonblocking(void *peer, int on) {
  if (peer == nullptr)
    return -1;
  auto *p = static_cast<MgmtPeer *>(peer);
  int old = p->mp_nonblock;
  p->mp_nonblock = on != 0;
  return old;
}

extern "C" int mgmt_peer_get_state(void *peer) {
  return peer != nullptr ? static_cast<int>(static_cast<MgmtPeer *>(peer)->mp_state) : 0;
}

extern "C" void mgmt_peer_set_state(void *peer, int state) {
  if (peer != nullptr)
    static_cast<MgmtPeer *>(peer)->mp_state = static_cast<uint32_t>(state);
}

extern "C" int mgmt_peer_get_fd(void *peer) {
  return peer != nullptr ? fileno(static_cast<MgmtPeer *>(peer)->mp_in) : -1;
}

// White space left after a token is not input anyone waits for: it does not
// count, or a caller would read on where no token is coming.
extern "C" size_t mgmt_peer_buffered(void *peer) {
  if (peer == nullptr)
    return 0;
  size_t len = 0;
  const char *data = fbuf_record_data(static_cast<MgmtPeer *>(peer)->mp_fb, &len);
  size_t i = 0;
  // Only leading white space is skipped: " \n<rpc>" counts 5, "\r\n" counts 0.
  while (i < len && std::strchr(" \t\r\n", data[i]) != nullptr)
    ++i;
  return len - i;
}

extern "C" int mgmt_peer_get_xml(void *peer, int *type, char **text, char **rest) {
  auto *p = static_cast<MgmtPeer *>(peer);
  if (p == nullptr || p->mp_type != MGMT_PEER_TYPE) {
    errno = EINVAL;
    return 0;
  }
  // Each pass asks the buffer for a token; only when none is ready are end of input, the size
  // limit and nonblocking mode checked before waiting for input. Returns 1 with a token; end of
  // input and nonblocking mode return 0 with errno untouched, while the other failures set it.
  for (;;) {
    if (fbuf_get_xml_namespace(p->mp_fb, type, nullptr, text, rest) != 0)
      return 1;
    if (fbuf_eof(p->mp_fb))
      return 0;
    if (fbuf_buffered(p->mp_fb) > FBUF_MAX_LINE) {
      errno = EMSGSIZE; // a token longer than the reader takes
      return 0;
    }
    if (p->mp_nonblock)
      return 0;
    pollfd r{fileno(p->mp_in), POLLIN, 0};
    int n = retry_eintr([&] { return poll(&r, 1, wait_ms(p)); });
    if (n <= 0) {
      errno = n == 0 ? ETIMEDOUT : errno;
      return 0;
    }
  }
}

extern "C" int mgmt_peer_eof(void *peer) {
  return peer != nullptr ? fbuf_eof(static_cast<MgmtPeer *>(peer)->mp_fb) : 1;
}

extern "C" int mgmt_peer_send_line(void *peer, const char *fmt, ...) {
  if (peer == nullptr) {
    errno = EINVAL;
    return -1;
  }
  va_list ap;
  va_start(ap, fmt);
  // The text goes out exactly as formatted, so any line end must come from fmt. Returns the byte
  // count or -1.
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return write_all(static_cast<MgmtPeer *>(peer), s.data(), s.size()) == 0
             ? static_cast<int>(s.size())
             : -1;
}

extern "C" int mgmt_peer_write(void *peer, const void *buf, size_t len) {
  if (peer == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return write_all(static_cast<MgmtPeer *>(peer), static_cast<const char *>(buf), len);
}

extern "C" int mgmt_peer_process_unsolicited(void *) {
  return 0;
}

// Output is written straight to the descriptor, so there is nothing to flush; both of these calls
// just report success.
extern "C" int mgmt_peer_flush_output(void *) {
  return 0;
}

// ---- Sinks, progress and results -------------------------------------------

extern "C" void tavs_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // All three share one buffer, so errors, warnings and debug lines stay in the order they came.
  sink(&g_messages, "error: ", fmt, ap);
  va_end(ap);
}

extern "C" void tavs_warning(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  sink(&g_messages, "warning: ", fmt, ap);
  va_end(ap);
}

extern "C" void tavs_dbgout(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  sink(&g_messages, "debug: ", fmt, ap);
  va_end(ap);
}

extern "C" void commit_progress(int, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // Progress lines carry no tag; the first argument is ignored.
  sink(&g_progress, nullptr, fmt, ap);
  va_end(ap);
}

extern "C" int xml_emit_commit_results(void *, int a, int b, int c, int d, const char *re_name) {
  char line[160];
  std::snprintf(line, sizeof line, "commit-results %d %d %d %d %s\n", a, b, c, d,
                re_name != nullptr ? re_name : "(none)");
  g_results += line;
  return 0;
}

// ---- Files, children, settings ----------------------------------------------

extern "C" FILE *popen_by_ext(const char *path, const char *mode) {
  if (path == nullptr || mode == nullptr || mode[0] != 'r') {
    errno = EINVAL;
    return nullptr;
  }
  size_t len = std::strlen(path);
  // Only a name ending in ".gz" goes through gzip; any other is opened for reading, whatever
  // follows 'r' in mode.
  if (len < 3 || std::strcmp(path + len - 3, ".gz") != 0)
    return std::fopen(path, "r");
  // A missing or unreadable file fails here, with errno from access, rather than as a gzip exit
  // status.
  if (access(path, R_OK) != 0)
    return nullptr;
  int fds[2];
  // Close-on-exec keeps the pipe out of other programs; dup2 gives the child's stdout a descriptor
  // without that flag.
  if (pipe2(fds, O_CLOEXEC) != 0)
    return nullptr;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    // The path is an argument of its own: no shell ever reads it.
    execlp("gzip", "gzip", "-dc", "--", path, static_cast<char *>(nullptr));
    // Status 127 when gzip cannot be run, which pclose_by_ext then reports as -1.
    _exit(127);
  }
  // The parent drops the write end so the reader sees end of file once gzip exits.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return nullptr;
  }
  FILE *fp = fdopen(fds[0], "r");
  if (fp == nullptr) {
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return nullptr;
  }
  g_children[fp] = pid;
  return fp;
}

extern "C" int pclose_by_ext(FILE *fp) {
  if (fp == nullptr)
    return -1;
  auto it = g_children.find(fp);
  // For gzip streams the result is 0 only when gzip exited with status 0, whatever fclose
  // returned.
  int rc = std::fclose(fp);
  if (it != g_children.end()) {
    int status = 0;
    retry_eintr([&] { return waitpid(it->second, &status, 0); });
    g_children.erase(it);
    rc = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
  }
  return rc;
}

extern "C" int file_lock(const char *path) {
  if (path == nullptr)
    return -1;
  // The lock file is resolved under the sysroot and created with mode 0640 if missing; the call
  // blocks until the exclusive lock is granted and returns the descriptor holding it, for
  // file_unlock.
  std::string real = tavix::sysroot_path(path);
  int fd = open(real.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0)
    return -1;
  if (tavix::base::flock_retry(fd, LOCK_EX) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

extern "C" void file_unlock(int fd) {
  if (fd < 0)
    return;
  tavix::base::flock_retry(fd, LOCK_UN);
  close(fd);
}

extern "C" int is_qenu_controller(void) {
  return g_qenu;
}

extern "C" int ui_compress_config_files(void) {
  return g_compress;
}

extern "C" int ui_compress_encrypt_config_files(void) {
  return g_encrypt;
}

extern "C" const char *peer_re_name(void) {
  return g_has_peer_re_name ? g_peer_re_name.c_str() : nullptr;
}

extern "C" int mchassis_re_set_connected_name(const char *, char *) {
  return 0; // no display names of its own: the engine name is shown
}

extern "C" int db_get_revision(char *buf, size_t size) {
  if (buf == nullptr || size == 0)
    return -1;
  // Copies at most size - 1 characters; a truncated copy still returns 0.
  std::snprintf(buf, size, "%s", g_revision.c_str());
  return 0;
}

extern "C" int db_set_revision(const char *revision) {
  g_revision = revision != nullptr ? revision : "";
  return 0;
}

extern "C" void db_clear_commit_revision_data(void) {
  g_revision.clear();
}

// The ephemeral revision data is the text "<revision>:<version>".
extern "C" int db_ephemeral_commit_revision_parse(const void *data, char *revision, size_t size,
                                                  int *version) {
  const char *text = static_cast<const char *>(data);
  if (text == nullptr || revision == nullptr || size == 0)
    return -1;
  // The last colon splits, so "a:b:7" gives revision "a:b" and version 7; without a colon the
  // whole text is the revision and the version is 0.
  const char *colon = std::strrchr(text, ':');
  size_t n = colon != nullptr ? static_cast<size_t>(colon - text) : std::strlen(text);
  std::snprintf(revision, size, "%.*s", static_cast<int>(n), text);
  if (version != nullptr)
    *version = colon != nullptr ? std::atoi(colon + 1) : 0;
  return 0;
}

extern "C" const char *tavix_time_isostr_nolocal(uint64_t when) {
  // One static buffer: each call overwrites the previous result.
  static char buf[40];
  time_t t = static_cast<time_t>(when);
  struct tm tm {};
  if (gmtime_r(&t, &tm) == nullptr)
    return nullptr;
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// ---- Driving the host ----------------------------------------------------------

extern "C" int vosd_host_init(void) {
  // Clears state, captures XML output, then registers both hooks; -1 when either registration
  // fails, with the first possibly already registered.
  vosd_host_reset();
  xml_set_send_method(capture_send);
  if (platform_hook_register("iri_socket", hook_iri_socket, nullptr) != 0 ||
      platform_hook_register("re_address", hook_re_address, nullptr) != 0)
    return -1;
  return 0;
}

extern "C" void *vosd_host_load_dovar(void) {
  // RTLD_NOW resolves every symbol at load, so missing ones fail here; RTLD_GLOBAL makes the
  // library's symbols available to objects loaded later.
  void *h = dlopen("libdovar.so", RTLD_NOW | RTLD_GLOBAL);
  if (h == nullptr)
    std::fprintf(stderr, "vosd: cannot load libdovar: %s\n", dlerror());
  return h;
}

// Clears captured text, the client record, settings, peer name and revision; gzip children and the
// installed send method are left alone.
extern "C" void vosd_host_reset(void) {
  g_messages.clear();
  g_progress.clear();
  g_output.clear();
  g_results.clear();
  tavs_client_data.tcd_client = tavs_client_t{};
  g_compress = g_encrypt = g_qenu = 0;
  g_has_peer_re_name = false;
  g_revision.clear();
}

// Each pointer stays valid until its text next grows or is reset.
extern "C" const char *vosd_host_messages(void) {
  return g_messages.c_str();
}
extern "C" const char *vosd_host_progress(void) {
  return g_progress.c_str();
}
extern "C" const char *vosd_host_output(void) {
  return g_output.c_str();
}
extern "C" const char *vosd_host_results(void) {
  return g_results.c_str();
}
extern "C" tavs_client_t *vosd_host_client(void) {
  return &tavs_client_data.tcd_client;
}
extern "C" void vosd_host_set_settings(int compress, int encrypt, int qenu_controller) {
  g_compress = compress;
  g_encrypt = encrypt;
  g_qenu = qenu_controller;
}
extern "C" void vosd_host_set_peer_re_name(const char *name) {
  g_has_peer_re_name = name != nullptr;
  g_peer_re_name = name != nullptr ? name : "";
}
extern "C" void vosd_host_set_revision(const char *revision) {
  g_revision = revision != nullptr ? revision : "";
}
extern "C" const char *vosd_host_revision(void) {
  return g_revision.c_str();
}
