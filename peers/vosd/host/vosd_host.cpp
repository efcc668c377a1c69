// The management daemon's host interface for libdovar (see vosd_host.h).
#include "vosd_host.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <tavix/base/eintr.h>
#include <tavix/base/file_replace.h>
#include <tavix/base/time_seam.h>
#include <tavix/base/write_all.h>

#include "dovar.h"
#include "fbuf.h"
#include "format_once.h"
#include "iri_hosts.h"
#include "platform_hooks.h"
#include "sysroot.h"
#include "tnp_hosts.h"
#include "xmlout.h"
#include "xmlout_tags.h"

// The process's client record (the configuration library's hooks define it).
extern "C" tavs_client_data_t tavs_client_data;

namespace {

using tavix::base::retry_eintr;
using tavix::xmlout::FormattedText;

// A management peer. The type word comes first, where the management
// socket's connection keeps its own (0), so get_mgmt_interface_type tells
// the two apart.
struct MgmtPeer {
  // Only peers made by mgmt_peer_create carry this value, and mgmt_peer_get_xml refuses any other.
  uint32_t mp_type = MGMT_PEER_TYPE;
  uint32_t mp_state = 0;
  FILE *mp_in = nullptr;
  FILE *mp_out = nullptr;
  fbuf_t *mp_fb = nullptr;
  std::string mp_name;
  // wait_ms turns this into the poll timeout used by write_all and mgmt_peer_get_xml.
  int mp_timeout = 60; // seconds of a wait for input or room, 0: no limit
  // When set, mgmt_peer_get_xml returns 0 instead of polling once no whole token is buffered.
  int mp_nonblock = 0;
};

// The sinks, capture_send and xml_emit_commit_results append to these. The vosd_host_* getters
// read them, and vosd_host_reset clears them.
std::string g_messages, g_progress, g_output, g_results;
int g_compress, g_encrypt, g_qenu;
std::string g_peer_re_name;
bool g_has_peer_re_name;
std::string g_revision = "";
// Maps each stream from popen_by_ext to its gzip child, so pclose_by_ext can reap the right pid.
std::map<FILE *, pid_t> g_children;
int g_fabric;
std::map<std::string, std::string> g_engine_roots; // rcp_wait_file's engines
std::vector<std::string> g_get_re_names;           // the hook "get_re"'s engines

int hook_get_re(const char *, void *, const platform_hook_arg_t *args, size_t nargs, int *result);

int wait_ms(const MgmtPeer *p) {
  // A timeout of 0 or less gives -1, which poll takes as waiting without limit. Otherwise the
  // seconds become milliseconds through scaled_ms.
  return p->mp_timeout > 0 ? tavix::base::scaled_ms(p->mp_timeout * 1000) : -1;
}

// The output descriptor is non-blocking (see mgmt_peer_create), so EAGAIN means waiting for
// POLLOUT, then writing on from where the last partial write stopped.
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
        // A poll that times out returns 0, which is reported as ETIMEDOUT. A poll error keeps its
        // own errno.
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
// vosd_host_init installs this as the XML send method, so all XML output collects in g_output
// rather than going to a socket. It returns the formatted length as a send would.
int capture_send(void *, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  FormattedText s(fmt, ap);
  va_end(ap);
  g_output += s.view();
  return static_cast<int>(s.size());
}

// The text is stored with the tag in front and always ends in one newline. For example,
// tavs_error("bad") appends "error: bad\n". The same line is echoed to standard error.
void sink(std::string *to, const char *tag, const char *fmt, va_list ap) {
  FormattedText f(fmt, ap);
  std::string_view s = f.view();
  if (tag != nullptr)
    to->append(tag);
  to->append(s);
  if (s.empty() || s.back() != '\n')
    to->push_back('\n');
  std::fprintf(stderr, "%s%s%s", tag != nullptr ? tag : "", f.c_str(),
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
  // Both arguments are looked up by name. A missing one fails the hook, while an unknown engine is
  // handled with result -1 and an empty string.
  auto *name = static_cast<const char *>(platform_hook_arg(args, nargs, "re_name"));
  auto *out = static_cast<char *>(platform_hook_arg(args, nargs, "re_address_string"));
  if (name == nullptr || out == nullptr)
    return PLATFORM_HOOK_FAILED;
  uint32_t tnp = tnp_gethostbyname(name);
  if (tnp == 0) {
    out[0] = '\0';
    *result = -1;
    return PLATFORM_HOOK_HANDLED;
  }
  // With tnp 0x10, internal is 0x80000010. Only its low 24 bits are kept and joined to 0x7f, which
  // gives 127.0.0.16.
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
  // Both descriptors are switched to non-blocking first, which is why write_all and
  // mgmt_peer_get_xml handle EAGAIN and poll.
  if (in == nullptr || out == nullptr)
    return nullptr;
  for (int fd : {fileno(in), fileno(out)}) {
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0)
      return nullptr;
  }
  // The reader is built on the input descriptor, and mgmt_peer_close closes it before the streams.
  fbuf_t *fb = fbuf_fdopen(fileno(in), 0);
  if (fb == nullptr)
    return nullptr;
  // Ownership passes to the caller, and mgmt_peer_close must free it.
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
  // fbuf_close runs first and the two FILE streams after it. The peer is freed last.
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

// The previous setting is returned, so a caller can restore it.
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
  // For example, if only " \r\n" is buffered, this returns 0.
  if (peer == nullptr)
    return 0;
  size_t len = 0;
  const char *data = fbuf_record_data(static_cast<MgmtPeer *>(peer)->mp_fb, &len);
  size_t i = 0;
  while (i < len && (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n'))
    ++i;
  return len - i;
}

// Returns 1 with a token. It returns 0 on end of input, on a token larger than FBUF_MAX_LINE
// (EMSGSIZE), on timeout (ETIMEDOUT), or at once in non-blocking mode when nothing whole is
// buffered.
extern "C" int mgmt_peer_get_xml(void *peer, int *type, char **text, char **rest) {
  auto *p = static_cast<MgmtPeer *>(peer);
  if (p == nullptr || p->mp_type != MGMT_PEER_TYPE) {
    errno = EINVAL;
    return 0;
  }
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
    // This waits for readable input within the peer's timeout, then loops to try the parse again.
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

// The formatted line must be valid before anything is written. On success the whole text is
// written, and its length is returned.
extern "C" int mgmt_peer_send_line(void *peer, const char *fmt, ...) {
  if (peer == nullptr) {
    errno = EINVAL;
    return -1;
  }
  va_list ap;
  va_start(ap, fmt);
  FormattedText s(fmt, ap);
  va_end(ap);
  if (!s.ok())
    return -1;
  return write_all(static_cast<MgmtPeer *>(peer), s.c_str(), s.size()) == 0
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

// These two do nothing and report success.
extern "C" int mgmt_peer_process_unsolicited(void *) {
  return 0;
}

extern "C" int mgmt_peer_flush_output(void *) {
  return 0;
}

// ---- Sinks, progress and results -------------------------------------------

extern "C" void tavs_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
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

// Progress lines go to their own buffer untagged. The level argument is ignored.
extern "C" void commit_progress(int, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  sink(&g_progress, nullptr, fmt, ap);
  va_end(ap);
}

// Each call records one line, for example "commit-results 1 0 0 0 re0". A null engine name becomes
// "(none)".
extern "C" int xml_emit_commit_results(void *, int a, int b, int c, int d, const char *re_name) {
  char line[160];
  std::snprintf(line, sizeof line, "commit-results %d %d %d %d %s\n", a, b, c, d,
                re_name != nullptr ? re_name : "(none)");
  g_results += line;
  return 0;
}

// ---- Files, children, settings ----------------------------------------------

extern "C" FILE *popen_by_ext(const char *path, const char *mode) {
  // Only read modes are served. A path not ending in ".gz" is opened directly and has no child
  // entry.
  if (path == nullptr || mode == nullptr || mode[0] != 'r') {
    errno = EINVAL;
    return nullptr;
  }
  size_t len = std::strlen(path);
  if (len < 3 || std::strcmp(path + len - 3, ".gz") != 0)
    return std::fopen(path, "r");
  // Readability is checked before forking, so an unreadable file fails here with access's errno
  // rather than giving an empty stream from gzip.
  if (access(path, R_OK) != 0)
    return nullptr;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return nullptr;
  pid_t pid = fork();
  if (pid == 0) {
    // dup2 gives stdout a copy without close-on-exec, so gzip writes into the pipe. Both original
    // pipe ends close at exec.
    dup2(fds[1], STDOUT_FILENO);
    // The path is an argument of its own: no shell ever reads it.
    execlp("gzip", "gzip", "-dc", "--", path, static_cast<char *>(nullptr));
    _exit(127);
  }
  // The parent drops the write end, so the reader sees end of file once gzip exits.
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

// For a gzip stream, the result is gzip's status: 0 only on a clean exit with status 0. For a
// plain file, it is fclose's result.
extern "C" int pclose_by_ext(FILE *fp) {
  if (fp == nullptr)
    return -1;
  auto it = g_children.find(fp);
  int rc = std::fclose(fp);
  if (it != g_children.end()) {
    int status = 0;
    retry_eintr([&] { return waitpid(it->second, &status, 0); });
    g_children.erase(it);
    rc = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
  }
  return rc;
}

// The path is resolved under the system root and created with mode 0640 if absent. The call blocks
// until an exclusive lock is held, and the returned descriptor is what file_unlock takes.
extern "C" int file_lock(const char *path) {
  if (path == nullptr)
    return -1;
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

// A revision longer than size - 1 is cut short by snprintf.
extern "C" int db_get_revision(char *buf, size_t size) {
  if (buf == nullptr || size == 0)
    return -1;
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
  // The last colon splits the text, so "a:b:7" gives revision "a:b" and version 7. Text with no
  // colon gives the whole text as revision and version 0.
  const char *text = static_cast<const char *>(data);
  if (text == nullptr || revision == nullptr || size == 0)
    return -1;
  const char *colon = std::strrchr(text, ':');
  size_t n = colon != nullptr ? static_cast<size_t>(colon - text) : std::strlen(text);
  std::snprintf(revision, size, "%.*s", static_cast<int>(n), text);
  if (version != nullptr)
    *version = colon != nullptr ? std::atoi(colon + 1) : 0;
  return 0;
}

extern "C" const char *tavix_time_isostr_nolocal(uint64_t when) {
  // The result lives in one static buffer that each call overwrites. For example, 0 gives
  // "1970-01-01 00:00:00 UTC".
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
  // State is reset before the send method and the three hooks are installed. A failed registration
  // returns -1.
  vosd_host_reset();
  xml_set_send_method(capture_send);
  if (platform_hook_register("iri_socket", hook_iri_socket, nullptr) != 0 ||
      platform_hook_register("re_address", hook_re_address, nullptr) != 0 ||
      platform_hook_register("get_re", hook_get_re, nullptr) != 0)
    return -1;
  return 0;
}

extern "C" void *vosd_host_load_dovar(void) {
  // RTLD_GLOBAL puts libdovar's symbols where hook_get_re's dlsym(RTLD_DEFAULT) can find
  // re_connect_af.
  void *h = dlopen("libdovar.so", RTLD_NOW | RTLD_GLOBAL);
  if (h == nullptr)
    std::fprintf(stderr, "vosd: cannot load libdovar: %s\n", dlerror());
  return h;
}

extern "C" void vosd_host_reset(void) {
  g_messages.clear();
  g_progress.clear();
  g_output.clear();
  g_results.clear();
  // The client record is reset to a value-initialised tavs_client_t.
  tavs_client_data.tcd_client = tavs_client_t{};
  g_compress = g_encrypt = g_qenu = 0;
  g_has_peer_re_name = false;
  g_revision.clear();
  g_fabric = 0;
  g_engine_roots.clear();
  g_get_re_names.clear();
}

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

// ---- Parsed commands ------------------------------------------------------------
//
// The text is kept as the user typed it, one blank between words; removing
// an argument drops its keyword and, when the attribute has a value, the
// word after it that spells that value.

namespace {

// Splits on blanks, tabs and newlines, with runs counted as one separator. For example, "set
// a\tb" gives "set", "a", "b".
std::vector<std::string> words_of(const char *text) {
  std::vector<std::string> out;
  std::string w;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p == ' ' || *p == '\t' || *p == '\n') {
      if (!w.empty())
        out.push_back(w);
      w.clear();
    } else {
      w += *p;
    }
  }
  if (!w.empty())
    out.push_back(w);
  return out;
}

} // namespace

extern "C" vosd_command_t *vosd_command_new(void *object, void *object2, ddl_node_t *node,
                                            void *client, const char *text) {
  // Text that would not fit vc_text with its NUL is refused, so the copy below never truncates.
  if (text == nullptr || std::strlen(text) >= sizeof(vosd_command_t::vc_text))
    return nullptr;
  auto *c = new vosd_command_t{};
  c->vc_cmd.dcmd_object = object;
  c->vc_cmd.dcmd_object2 = object2;
  c->vc_cmd.dcmd_node = node;
  c->vc_client = client;
  std::snprintf(c->vc_text, sizeof c->vc_text, "%s", text);
  return c;
}

extern "C" void vosd_command_free(vosd_command_t *cmd) {
  delete cmd;
}

// Rebuilds the stored text with single blanks, so "show   x" comes out as "show x". If that does
// not fit in size bytes, buf is left empty and ENAMETOOLONG is returned.
extern "C" int ddl_build_original_command(const void *cmd, char *buf, size_t size) {
  auto *c = static_cast<const vosd_command_t *>(cmd);
  if (c == nullptr || buf == nullptr || size == 0)
    return EINVAL;
  std::string text;
  for (const std::string &w : words_of(c->vc_text)) {
    if (!text.empty())
      text += ' ';
    text += w;
  }
  if (text.size() >= size) {
    buf[0] = '\0';
    return ENAMETOOLONG;
  }
  std::memcpy(buf, text.c_str(), text.size() + 1);
  return 0;
}

extern "C" int ddl_build_remove_arg(void *cmd, const char *name) {
  auto *c = static_cast<vosd_command_t *>(cmd);
  if (c == nullptr || name == nullptr)
    return -1;
  std::vector<std::string> words = words_of(c->vc_text);
  char value[256];
  // The attribute's value decides whether the word after the keyword goes too.
  const char *v = ddl_get_value_string(&c->vc_cmd, name, 0, value, sizeof value);
  bool found = false;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] != name)
      continue;
    // Only the first occurrence of the keyword is removed. The next word is removed with it only
    // when it equals the non-empty value. For example, removing "mtu" with value "1500" from "set
    // x mtu 1500" leaves "set x".
    size_t n = v != nullptr && v[0] != '\0' && i + 1 < words.size() && words[i + 1] == v ? 2 : 1;
    words.erase(words.begin() + static_cast<long>(i), words.begin() + static_cast<long>(i + n));
    found = true;
    break;
  }
  if (!found)
    return -1;
  std::string text;
  for (const std::string &w : words) {
    if (!text.empty())
      text += ' ';
    text += w;
  }
  // The rebuilt text is never longer than the stored one, so it fits vc_text.
  std::snprintf(c->vc_text, sizeof c->vc_text, "%s", text.c_str());
  return 0;
}

extern "C" void *vosd_command_client(const void *cmd) {
  return cmd != nullptr ? static_cast<const vosd_command_t *>(cmd)->vc_client : nullptr;
}

// ---- Fabric, escaping, output -----------------------------------------------------

extern "C" int vosd_is_fabric_configured(void) {
  return g_fabric;
}

extern "C" void vosd_host_set_fabric(int configured) {
  g_fabric = configured != 0;
}

// The size xml_escape (platform/xmlout) needs for the text: its own
// escaping into room enough for any text (an entity is at most 6 bytes).
extern "C" size_t xml_escaped_size(const char *text) {
  // The text is escaped into room for len * 6 bytes plus the NUL, then measured. The result
  // includes one byte for the terminator.
  size_t len = text != nullptr ? std::strlen(text) : 0;
  std::string out(len * 6 + 1, '\0');
  xml_escape(out.data(), out.size(), text);
  return std::strlen(out.c_str()) + 1;
}

extern "C" int xml_output(void *client, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  FormattedText s(fmt, ap);
  va_end(ap);
  // The formatted text is escaped into a buffer of exactly the size measured above, then trimmed
  // to its length before being wrapped in an output element.
  std::string esc(xml_escaped_size(s.c_str()), '\0');
  xml_escape(esc.data(), esc.size(), s.c_str());
  esc.resize(std::strlen(esc.c_str()));
  return xml_send_mode(client, 0, "<output>%s</output>\n", esc.c_str());
}

// ---- Copies to other engines, scripts ---------------------------------------------

extern "C" void vosd_host_set_engine_root(const char *host, const char *root) {
  // A null root forgets the host, so rcp_wait_file returns EHOSTUNREACH for it again.
  if (host == nullptr)
    return;
  if (root == nullptr)
    g_engine_roots.erase(host);
  else
    g_engine_roots[host] = root;
}

// The other engine's root stands for its file system: the copy is a real
// file copy there, made under a temporary name, synced and renamed into place.
extern "C" int rcp_wait_file(const char *local, const char *target, int, int, int, int) {
  // Errors are returned as errno values, not -1. The target must look like "host:/path".
  if (local == nullptr || target == nullptr)
    return EINVAL;
  const char *colon = std::strchr(target, ':');
  if (colon == nullptr || colon[1] != '/')
    return EINVAL;
  auto it = g_engine_roots.find(std::string(target, static_cast<size_t>(colon - target)));
  if (it == g_engine_roots.end())
    return EHOSTUNREACH;
  // With root "/tmp/re1" and target "re1:/var/x", the copy goes to "/tmp/re1/var/x.part" and then
  // to "/tmp/re1/var/x".
  std::string to = it->second + (colon + 1);
  std::string tmp = to + ".part";
  int in = open(local, O_RDONLY | O_CLOEXEC);
  if (in < 0)
    return errno;
  int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    int err = errno;
    close(in);
    return err;
  }
  int err = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = retry_eintr([&] { return read(in, buf, sizeof buf); });
    // A read error stops the loop with its errno. A read of 0 ends it as a complete copy.
    if (n < 0)
      err = errno;
    if (n <= 0)
      break;
    if (!tavix::base::write_all(out, buf, static_cast<size_t>(n))) {
      err = errno;
      break;
    }
  }
  close(in);
  // On any copy error, the partial ".part" file is removed, so nothing is left at the temporary
  // name.
  if (err != 0) {
    close(out);
    unlink(tmp.c_str());
    return err;
  }
  return tavix::base::replace_commit(out, tmp.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Lists the regular files of dir, skipping names that start with '.', in sorted order, one line
// each, and returns how many there were. A missing dir lists nothing and returns 0.
extern "C" int add_scripts(FILE *list, const char *dir, int, const char *base) {
  if (list == nullptr || dir == nullptr)
    return 0;
  DIR *d = opendir(dir);
  if (d == nullptr)
    return 0;
  std::vector<std::string> names;
  while (dirent *e = readdir(d)) {
    std::string path = std::string(dir) + "/" + e->d_name;
    struct stat st {};
    // stat follows links, so a link to a regular file is listed too.
    if (e->d_name[0] != '.' && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  std::string prefix = dir;
  std::string b = base != nullptr ? base : "";
  // Trailing slashes are dropped from base, but a lone "/" is kept.
  while (b.size() > 1 && b.back() == '/')
    b.pop_back();
  // For dir "/etc/s/op" and base "/etc/s/", the prefix is "op", so lines read "op/a". With base
  // "/", the prefix becomes "etc/s/op". When dir equals base, the prefix is empty and only the
  // names are written.
  if (!b.empty() && prefix.compare(0, b.size(), b) == 0 &&
      (prefix.size() == b.size() || prefix[b.size()] == '/' || b == "/"))
    prefix = prefix.substr(b == "/" ? 1 : std::min(prefix.size(), b.size() + 1));
  for (const std::string &n : names)
    std::fprintf(list, "%s%s%s\n", prefix.c_str(), prefix.empty() ? "" : "/", n.c_str());
  return static_cast<int>(names.size());
}

// ---- Child processes ------------------------------------------------------------

namespace {
struct Child {
  std::string ch_path;
  std::vector<std::string> ch_args;
  bool ch_xml = false;
  pid_t ch_pid = -1;
};
} // namespace

extern "C" void *child_alloc(const char *path) {
  if (path == nullptr)
    return nullptr;
  auto *c = new Child;
  c->ch_path = path;
  // The path is also argv[0]. child_arg_add appends after it.
  c->ch_args.push_back(path);
  return c;
}

extern "C" int child_arg_add(void *child, const char *arg) {
  if (child == nullptr || arg == nullptr)
    return -1;
  static_cast<Child *>(child)->ch_args.push_back(arg);
  return 0;
}

extern "C" void child_set_xml_mode(void *child, int on) {
  if (child != nullptr)
    static_cast<Child *>(child)->ch_xml = on != 0;
}

// The exec error travels back through a close-on-exec pipe, so a program that
// cannot be started fails child_fork with its errno.
extern "C" int child_fork(void *child) {
  auto *c = static_cast<Child *>(child);
  // A child that is still running (ch_pid > 0) cannot be forked again until child_status has
  // reaped it.
  if (c == nullptr || c->ch_pid > 0) {
    errno = EINVAL;
    return -1;
  }
  std::vector<char *> argv;
  for (std::string &a : c->ch_args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return -1;
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close(fds[0]);
    close(fds[1]);
    errno = err;
    return -1;
  }
  if (pid == 0) {
    if (c->ch_xml) {
      // Its output would break the XML stream of the management session.
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
      }
    }
    execv(c->ch_path.c_str(), argv.data());
    // execv returns only on failure. Its errno goes through the pipe to the parent.
    int err = errno;
    (void)!write(fds[1], &err, sizeof err);
    _exit(127);
  }
  // The parent's write end must be closed first, or the read below would never see end of file.
  close(fds[1]);
  int err = 0;
  // A successful exec closes the write end, and the read returns 0. A failed one delivers the
  // child's errno.
  ssize_t n = retry_eintr([&] { return read(fds[0], &err, sizeof err); });
  close(fds[0]);
  c->ch_pid = pid;
  if (n == static_cast<ssize_t>(sizeof err)) {
    // On a failed exec, the child is reaped right away. The saved err is restored into errno after
    // waitpid.
    child_status(c);
    errno = err;
    return -1;
  }
  return 0;
}

// Blocks until the child exits and returns its exit status. It returns -1 when the child was
// killed by a signal, was never started or was already reaped. ch_pid is cleared, so each child is
// reaped only once.
extern "C" int child_status(void *child) {
  auto *c = static_cast<Child *>(child);
  if (c == nullptr || c->ch_pid <= 0)
    return -1;
  int status = 0;
  pid_t r = retry_eintr([&] { return waitpid(c->ch_pid, &status, 0); });
  c->ch_pid = -1;
  if (r < 0 || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

extern "C" void child_free(void *child) {
  auto *c = static_cast<Child *>(child);
  // A running child is reaped first, so freeing never leaves it unwaited.
  if (c != nullptr && c->ch_pid > 0)
    child_status(c);
  delete c;
}

// ---- The hook "get_re" --------------------------------------------------------------

extern "C" void vosd_host_set_get_re_names(const char *const *names, int count) {
  g_get_re_names.clear();
  for (int i = 0; names != nullptr && i < count; ++i)
    g_get_re_names.push_back(names[i]);
}

namespace {

// Connects each configured engine into the next free record (libdovar's
// connect, found by name as the daemon finds it); 1 when one failed.
int hook_get_re(const char *, void *, const platform_hook_arg_t *args, size_t nargs, int *result) {
  auto *conns = static_cast<re_conn_t *>(platform_hook_arg(args, nargs, "re_conn"));
  if (conns == nullptr)
    return PLATFORM_HOOK_FAILED;
  using connect_fn = int (*)(void **, const char *, int, int);
  // The connect function is looked up on each call, so it is found once libdovar has been loaded
  // globally.
  auto connect = reinterpret_cast<connect_fn>(dlsym(RTLD_DEFAULT, "re_connect_af"));
  *result = 0;
  re_conn_t *c = conns;
  for (const std::string &name : g_get_re_names) {
    // The scan skips records that already hold a peer. Each engine takes the next empty one.
    while (c->rc_peer != nullptr)
      ++c;
    // A failed engine sets result to 1, and the engines after it are still tried.
    if (connect == nullptr || connect(&c->rc_peer, name.c_str(), 41, 2) != 0) {
      *result = 1;
      continue;
    }
  }
  return PLATFORM_HOOK_HANDLED;
}

} // namespace
