// The management-socket command tree of portiqd and its handlers (see
// mgmt_socket.h). Each accepted peer gets an async_peer_t from hello to
// goodbye; a foreground task started from a peer is released when the peer
// goes away. The table below is the whole command surface: every line is
// matched against it by the management-socket library.
#include "mgmt_socket.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <pwd.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <syslog.h>

#include "gatekeeper.h"
#include "login.h"
#include "platform_info.h"
#include "portiqd.h"
#include "vistane_db.h"
#include "mgmt_xml.h"
#include "xmlout.h"
#include "xmlout_tags.h"

namespace {

namespace vistane = tavix::portiqd::vistane;

// Source name that every error reply in this file passes to xml_send_error.
constexpr const char *kSource = "httpd";
// The trailing space is part of the key: portiqd_ui_value matches keys as word prefixes, so the
// word must be followed by a space and the value begins right after it.
constexpr const char *kUserKey = "vosd-execute-as-user ";
// Sizes of the user and task-id buffers; portiqd_ui_value cuts longer values to width - 1
// characters.
constexpr size_t kUserWidth = 256;
constexpr size_t kTaskWidth = 32;
// Lines of the internal checks, as the daemon has always reported them.
constexpr int kInsistHelloLine = 1415;
constexpr int kInsistGoodbyeLine = 1434;

// The peer table; one-entry cache of the last record found.
std::map<mgmt_sock_t *, async_peer_t> g_peers;
// Points into g_peers. A std::map node keeps its address while other entries are added or erased,
// so this pointer only dangles if its own entry is erased; goodbye clears it first and
// portiqd_ui_init resets it.
async_peer_t *g_cache = nullptr;

// Only logs; it does not abort, and every caller carries on after it.
void insist(int line, const char *what) {
  logging(LOG_ERR, "%s:%d: insist '%s' failed", "ui", line, what);
}

// Walks line word by word outside double quotes; f(position) for each word
// start, stopping when f returns true.
template <class F> const char *scan_words(const char *line, F f) {
  // A '"' toggles the quoted state unless three backslashes come before it. Because the toggle
  // happens before the word test, a quoted value never becomes a word start. For `user "a b" from
  // x`, f sees "user" and then "from"; the quoted text is passed over.
  bool quoted = false;
  for (size_t i = 0; line[i] != '\0'; i++) {
    char c = line[i];
    if (c == '"' && !(i >= 3 && line[i - 1] == '\\' && line[i - 2] == '\\' && line[i - 3] == '\\'))
      quoted = !quoted;
    if (!quoted && c != ' ' && (i == 0 || line[i - 1] == ' ') && f(line + i))
      return line + i;
  }
  return nullptr;
}

// Returns 0 when there are no digits, on overflow (errno ERANGE), or on a leading '-', which
// strtoull would otherwise wrap to a huge value. Callers treat 0 as "no task". A literal "0" also
// gives 0, and trailing text is ignored: "12abc" gives 12.
uint64_t parse_taskid(const char *s) {
  char *end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (end == s || errno != 0 || *s == '-')
    return 0;
  return v;
}

// Turns a null rest into an empty string so std::string is never built from nullptr.
std::string line_of(const char *rest) {
  return rest != nullptr ? rest : "";
}

} // namespace

// Cuts v in place at the first space outside quotes and keeps the quotes themselves, so `"a b"
// next` becomes `"a b"`. A null v does nothing.
extern "C" void terminate_value(char *v) {
  if (v == nullptr)
    return;
  bool quoted = false;
  for (size_t i = 0; v[i] != '\0'; i++) {
    if (v[i] == '"' && !(i >= 3 && v[i - 1] == '\\' && v[i - 2] == '\\' && v[i - 3] == '\\'))
      quoted = !quoted;
    else if (v[i] == ' ' && !quoted) {
      v[i] = '\0';
      return;
    }
  }
}

// out is emptied first, so callers see "" on any failure once the buffer is usable. The first word
// starting with key wins. The value runs from just after the key to the next unquoted space. For
// `user bob session-id 42` with key "session-id " the result is "42". It returns 1 whenever the
// key is found, even when the value is empty.
extern "C" int portiqd_ui_value(const char *line, const char *key, char *out, size_t width) {
  if (out != nullptr && width > 0)
    out[0] = '\0';
  if (line == nullptr || key == nullptr || out == nullptr || width == 0)
    return 0;
  size_t klen = std::strlen(key);
  const char *at = scan_words(line, [&](const char *w) { return std::strncmp(w, key, klen) == 0; });
  if (at == nullptr)
    return 0;
  // Copied because terminate_value writes into its argument and line is const.
  std::string v(at + klen);
  terminate_value(v.data());
  std::snprintf(out, width, "%s", v.c_str());
  return 1;
}

// Matches whole words only: the match must be followed by the end of the line or a space. So
// "background" matches `x background` but not `backgrounds`. Quoted text is skipped, as in
// scan_words.
extern "C" int portiqd_ui_has_word(const char *line, const char *word) {
  if (line == nullptr || word == nullptr)
    return 0;
  size_t n = std::strlen(word);
  return scan_words(line, [&](const char *w) {
           return std::strncmp(w, word, n) == 0 && (w[n] == '\0' || w[n] == ' ');
         }) != nullptr;
}

// The one-entry cache is tried before the map lookup. When msp is unknown, errno is set to ENOENT
// and null is returned.
extern "C" async_peer_t *portiqd_ui_peer(mgmt_sock_t *msp) {
  if (g_cache != nullptr && g_cache->ap_peer == msp)
    return g_cache;
  auto it = g_peers.find(msp);
  if (it == g_peers.end()) {
    errno = ENOENT;
    return nullptr;
  }
  g_cache = &it->second;
  return g_cache;
}

// A line on this socket can run tasks as any user and create sessions for
// anyone: only root may speak here.
extern "C" int portiqd_ui_hello(mgmt_sock_t *msp, const struct sockaddr *peer) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (msp == nullptr || getsockopt(msp->ms_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      cred.uid != 0) {
    logging(LOG_NOTICE, "%s: management peer refused: uid %d", "portiqd_ui_hello",
            msp != nullptr ? static_cast<int>(cred.uid) : -1);
    return -1;
  }
  // An existing entry for msp is left unchanged. A duplicate is only logged, and the handshake
  // still goes on to ms_hello.
  auto [it, added] = g_peers.try_emplace(msp, async_peer_t{msp, 0});
  if (!added)
    insist(kInsistHelloLine, "patricia_add(&peerroot, &t->ap_node)");
  return ms_hello(msp, peer);
}

extern "C" void portiqd_ui_goodbye(mgmt_sock_t *msp) {
  async_peer_t *ap = portiqd_ui_peer(msp);
  if (ap == nullptr)
    return;
  // Cleared before the erase below, so the cache never points at a freed map node.
  if (g_cache == ap)
    g_cache = nullptr;
  // Copied now, because ap points into the node that is about to be erased.
  uint64_t taskid = ap->ap_taskid;
  auto it = g_peers.find(msp);
  if (it == g_peers.end())
    insist(kInsistGoodbyeLine, "patricia_delete(&peerroot, &t->ap_node)");
  else
    g_peers.erase(it);
  // Only while the task is still this connection's: its id may have been
  // released and given to another connection's task since.
  if (pxut_child_t *c = task_foreground_of(msp, taskid))
    pxut_release_child(c);
}

namespace {

// ---- sessions --------------------------------------------------------------

// The idle time-out of a user: the settings' minutes, or the positive, finite
// "idletime" of the user's login class. Linux keeps no class in the password
// database, so a known user's class is "default" ("root" first for uid 0), as
// a class-less entry is read elsewhere.
uint32_t user_timeout(const char *user) {
  // A setting of 0 means 30 minutes, which is 1800 seconds. An unknown user, or a login class that
  // cannot be opened, keeps this value.
  uint32_t minutes = portiqd_state.pst_settings.ps_idle_timeout;
  if (minutes == 0)
    minutes = 30;
  long long timeout = static_cast<long long>(minutes) * 60;
  struct passwd pw, *res = nullptr;
  // If the entry does not fit this buffer, getpwnam_r fails (ERANGE) and the user is treated as
  // unknown.
  char buf[4096];
  if (getpwnam_r(user, &pw, buf, sizeof buf, &res) != 0 || res == nullptr)
    return static_cast<uint32_t>(timeout);
  login_class_t *lc = nullptr;
  if (pw.pw_uid == 0)
    lc = login_class_open("root");
  if (lc == nullptr)
    lc = login_class_open("default");
  if (lc == nullptr)
    return static_cast<uint32_t>(timeout);
  // idletime is taken only if it is positive, not RLIM_INFINITY, and fits uint32. For example, 600
  // gives 600 seconds, while 0 keeps the 1800 from the settings.
  long long v = login_class_num(lc, "idletime", timeout, timeout);
  login_class_close(lc);
  if (v > 0 && v != static_cast<long long>(RLIM_INFINITY) && v <= UINT32_MAX)
    timeout = v;
  return static_cast<uint32_t>(timeout);
}

// Returns 1 without sending a reply when user or session-id is missing. "from" is optional and
// stays empty when absent.
int request_login(mgmt_sock_t *msp, ms_parse_state_t *, char *rest) {
  // Expired sessions are dropped before the lookup, so a stale record with the same id does not
  // count.
  vistane::expire();
  vistane_session_t s;
  std::memset(&s, 0, sizeof s);
  if (!portiqd_ui_value(rest, "user ", s.vs_user, sizeof s.vs_user) ||
      !portiqd_ui_value(rest, "session-id ", s.vs_session_id, sizeof s.vs_session_id))
    return 1;
  portiqd_ui_value(rest, "from ", s.vs_from, sizeof s.vs_from);
  vistane_session_t old;
  // A lookup that succeeds but returns id 0 counts as not found. An existing session under this id
  // is removed, so add stores a fresh record.
  if (vistane::find_session(s.vs_session_id, &old) == 0 && old.vs_id != 0)
    vistane::remove(s.vs_session_id);
  s.vs_login_time = s.vs_last_update = vistane_db_now();
  s.vs_timeout = user_timeout(s.vs_user);
  if (vistane::add(s) != 0) {
    xml_send_error(msp, kSource, "%s: session not recorded", "portiqd_request_login");
    return 0;
  }
  // Sixteen bytes hold any uint32 in decimal, which is at most 10 digits.
  char timeout[16];
  std::snprintf(timeout, sizeof timeout, "%u", s.vs_timeout);
  xml_send(msp, "<%s>", xml_ui_tag(ODL_TAG_WEB_SESSION));
  xml_send_element(msp, xml_ui_tag(ODL_TAG_USER_NAME), nullptr, s.vs_user);
  xml_send_element(msp, xml_ui_tag(ODL_TAG_IDLE_TIMEOUT), nullptr, timeout);
  xml_send(msp, "</%s>", xml_ui_tag(ODL_TAG_WEB_SESSION));
  return 0;
}

// The session is removed and success is sent whether or not it existed. Expiry runs after the
// reply. A missing session-id is traced with an empty id and returns 1.
int request_logout(mgmt_sock_t *msp, ms_parse_state_t *, char *rest) {
  const char *fn = "portiqd_request_logout";
  char sid[VISTANE_SID_LEN];
  if (!portiqd_ui_value(rest, "session-id ", sid, sizeof sid)) {
    PQ_TRACE(PQ_TRACE_DEFAULT, "%s: Tavixscript web-management logout:session_id: %s", fn, "");
    return 1;
  }
  PQ_TRACE(PQ_TRACE_DEFAULT, "%s: Tavixscript web-management logout:session_id: %s", fn, sid);
  vistane::remove(sid);
  xml_send_success(msp);
  vistane::expire();
  return 0;
}

// The refresh of the session named in text; 0 when found.
int refresh_session(const char *text) {
  char sid[VISTANE_SID_LEN];
  if (!portiqd_ui_value(text, "session-id ", sid, sizeof sid))
    return -1;
  vistane::expire();
  vistane_session_t s;
  if (vistane::find_session(sid, &s) != 0 || s.vs_id == 0)
    return -1;
  s.vs_last_update = vistane_db_now();
  return vistane::add(s) == 0 ? 0 : -1;
}

// Success is sent whenever a session-id is given; the result of refresh_session is not checked.
int request_update(mgmt_sock_t *msp, ms_parse_state_t *, char *rest) {
  vistane::expire();
  char sid[VISTANE_SID_LEN];
  if (!portiqd_ui_value(rest, "session-id ", sid, sizeof sid))
    return 1;
  refresh_session(rest);
  xml_send_success(msp);
  return 0;
}

// ---- tasks -----------------------------------------------------------------

// FreeBSD's signal-name table (index = its signal number) and the Linux
// signal of each name; 0 where Linux has none.
struct SigName {
  const char *name;
  int signo;
};
const SigName kSignals[32] = {
    {"Signal 0", 0},     {"hup", SIGHUP},   {"int", SIGINT},       {"quit", SIGQUIT},
    {"ill", SIGILL},     {"trap", SIGTRAP}, {"abrt", SIGABRT},     {"emt", 0},
    {"fpe", SIGFPE},     {"kill", SIGKILL}, {"bus", SIGBUS},       {"segv", SIGSEGV},
    {"sys", SIGSYS},     {"pipe", SIGPIPE}, {"alrm", SIGALRM},     {"term", SIGTERM},
    {"urg", SIGURG},     {"stop", SIGSTOP}, {"tstp", SIGTSTP},     {"cont", SIGCONT},
    {"chld", SIGCHLD},   {"ttin", SIGTTIN}, {"ttou", SIGTTOU},     {"io", SIGIO},
    {"xcpu", SIGXCPU},   {"xfsz", SIGXFSZ}, {"vtalrm", SIGVTALRM}, {"prof", SIGPROF},
    {"winch", SIGWINCH}, {"info", 0},       {"usr1", SIGUSR1},     {"usr2", SIGUSR2},
};

// Looks the task up and checks that user may act on it; sends the error and
// returns NULL otherwise.
pxut_child_t *owned_task(mgmt_sock_t *msp, uint64_t taskid, const char *user) {
  // root may act on any task; any other user only on tasks whose pc_user equals that name exactly.
  pxut_child_t *c = pxut_lookup_by_taskid(taskid);
  if (c == nullptr) {
    xml_send_error(msp, kSource, "No such child process: %llu",
                   static_cast<unsigned long long>(taskid));
    return nullptr;
  }
  if (std::strcmp(user, "root") != 0 && std::strcmp(user, c->pc_user) != 0) {
    xml_send_error(msp, kSource, "Not process owner: %s", user);
    return nullptr;
  }
  return c;
}

// A missing or unparsable task-id both give taskid 0. With both user and task-id missing, the
// error reads "Missing parameter: user task".
int task_close(mgmt_sock_t *msp, ms_parse_state_t *, char *rest) {
  char user[kUserWidth], task[kTaskWidth];
  int have_user = portiqd_ui_value(rest, kUserKey, user, sizeof user);
  portiqd_ui_value(rest, "task-id ", task, sizeof task);
  PQ_TRACE(PQ_TRACE_DEFAULT, "%s: close tavixscript task id: %s", "portiqd_task_close", task);
  uint64_t taskid = parse_taskid(task);
  if (!have_user || taskid == 0) {
    xml_send_error(msp, kSource, "%s:%s%s", "Missing parameter", have_user ? "" : " user",
                   taskid == 0 ? " task" : "");
    return 0;
  }
  pxut_child_t *c = owned_task(msp, taskid, user);
  if (c == nullptr)
    return 0;
  // The close happens before the release. If the release fails, the error reply comes after the
  // task is already closed.
  pxut_close(c);
  if (portiqd_ui_has_word(rest, "release") && pxut_release_child(c) != 0) {
    xml_send_error(msp, kSource, "could not release child: %s", strerror(errno));
    return 0;
  }
  xml_send_success(msp);
  return 0;
}

// Checks run in this order: parameters, signal name, task existence, ownership, signals Linux
// lacks, then sending. An emt or info request from a non-owner therefore gets "Not process owner"
// rather than EINVAL.
int task_signal(mgmt_sock_t *msp, ms_parse_state_t *, char *rest) {
  char user[kUserWidth], task[kTaskWidth], sig[16];
  int have_user = portiqd_ui_value(rest, kUserKey, user, sizeof user);
  int have_task = portiqd_ui_value(rest, "task-id ", task, sizeof task);
  int have_sig = portiqd_ui_value(rest, "signal ", sig, sizeof sig);
  PQ_TRACE(PQ_TRACE_DEFAULT, "%s: invoke tavixscript web-management task id: %s",
           "portiqd_task_signal", task);
  uint64_t taskid = have_task ? parse_taskid(task) : 0;
  if (!have_user || taskid == 0 || !have_sig) {
    xml_send_error(msp, kSource, "%s:%s%s%s", "Missing parameter", have_user ? "" : " user",
                   taskid == 0 ? " task" : "", have_sig ? "" : " signal-name");
    return 0;
  }
  const SigName *sn = nullptr;
  for (const SigName &s : kSignals)
    if (std::strcmp(s.name, sig) == 0)
      sn = &s;
  if (sn == nullptr) {
    xml_send_error(msp, kSource, "invalid signal: %s", sig);
    return 0;
  }
  // A task-id that is not found gets this "no such child" text. The "No such child process" error
  // in owned_task only appears if the task disappears between the two lookups.
  if (pxut_lookup_by_taskid(taskid) == nullptr) {
    xml_send_error(msp, kSource, "could not send %s signal to child: %s", sig, "no such child");
    return 0;
  }
  pxut_child_t *c = owned_task(msp, taskid, user);
  if (c == nullptr)
    return 0;
  if (sn->signo == 0) {
    xml_send_error(msp, kSource, "could not send %s signal to child: %s", sig, strerror(EINVAL));
    return 0;
  }
  if (pxut_signal_child(c, sn->signo) != 0) {
    xml_send_error(msp, kSource, "could not send %s signal to child: %s", sig,
                   errno == ENOENT ? "no such child" : strerror(errno));
    return 0;
  }
  xml_send_success(msp);
  return 0;
}

// Only the presence of task-id is checked here. Unparsable text becomes 0 and fails in
// owned_task's lookup.
int task_output(mgmt_sock_t *msp, ms_parse_state_t *, char *rest) {
  char user[kUserWidth], task[kTaskWidth], handler[32];
  int have_user = portiqd_ui_value(rest, kUserKey, user, sizeof user);
  int have_task = portiqd_ui_value(rest, "task-id ", task, sizeof task);
  int have_handler = portiqd_ui_value(rest, "handler ", handler, sizeof handler);
  PQ_TRACE(PQ_TRACE_DEFAULT, "%s: web-management output taskid: %s", "portiqd_task_output", task);
  if (!have_user || !have_task || !have_handler) {
    xml_send_error(msp, kSource, "%s:%s%s%s", "Missing parameter", have_user ? "" : " user",
                   have_task ? "" : " taskid", have_handler ? "" : " handler");
    return 0;
  }
  pxut_child_t *c = owned_task(msp, parse_taskid(task), user);
  if (c == nullptr)
    return 0;
  int code = task_output_handler_code(handler);
  if (code < 0) {
    xml_send_error(msp, kSource, "No such output handler: %s", handler);
    return 0;
  }
  // The emitters send the whole reply; nothing else is sent here. The flag is true only for
  // TASK_OUTPUT_WRAPPED_XML.
  if (code == TASK_OUTPUT_TEXT)
    task_output_emit_text(msp, c);
  else
    task_output_emit_nodes(msp, c, code == TASK_OUTPUT_WRAPPED_XML);
  return 0;
}

// Occurrences of word anywhere in line.
int strcountocur(const char *line, const char *word) {
  int n = 0;
  size_t len = std::strlen(word);
  for (const char *p = std::strstr(line, word); p != nullptr; p = std::strstr(p + len, word))
    n++;
  PQ_TRACE(PQ_TRACE_DEFAULT, "%s: found :%d: occurence of word :%s: in string :%s:\n",
           "strcountocur", n, word, line);
  return n;
}

int task_start_tavixscript(mgmt_sock_t *msp, ms_parse_state_t *, char *rest) {
  const char *fn = "portiqd_task_start_tavixscript";
  std::string line = line_of(rest);
  // portiqd_ui_value would silently take the first of several user keys, so a line that names the
  // key twice, even inside the quoted RPC text, is refused.
  if (strcountocur(line.c_str(), "vosd-execute-as-user") > 1) {
    xml_send_error(msp, kSource,
                   "%s: tavixscript-rpc is malformed. Found %s option is set more than once.\n", fn,
                   "vosd-execute-as-user");
    return 0;
  }
  char user[kUserWidth], task[kTaskWidth], limit[16];
  int have_user = portiqd_ui_value(rest, kUserKey, user, sizeof user);
  // The request may be long; it is cut only by the line itself.
  std::string rpc(line.size() + 1, '\0');
  int have_rpc = portiqd_ui_value(rest, "tavixscript-rpc ", rpc.data(), rpc.size());
  rpc.resize(std::strlen(rpc.c_str()));
  // Only the outer quotes are stripped: `"get x"` becomes `get x`.
  if (rpc.size() >= 2 && rpc.front() == '"' && rpc.back() == '"')
    rpc = rpc.substr(1, rpc.size() - 2);
  PQ_TRACE(PQ_TRACE_DEFAULT, "%s: invoke tavixscript task : %s", fn, rpc.c_str());
  // An RPC of seven characters or fewer counts as missing. The error always names tavixscript_rpc,
  // even when only the user is missing.
  if (!have_rpc || !have_user || rpc.size() <= 7) {
    xml_send_error(msp, kSource, "%s:%s%s", "Missing parameter", have_user ? "" : " user",
                   " tavixscript_rpc");
    return 0;
  }
  int seconds = 0;
  // A value that is not a number gives 0 from atoi, and negative values are clamped to 0 below.
  if (portiqd_ui_value(rest, "max-unreferenced-time ", limit, sizeof limit))
    seconds = std::atoi(limit);
  uint64_t taskid = 0;
  if (portiqd_ui_value(rest, "task-id ", task, sizeof task))
    taskid = parse_taskid(task);
  // With "background", nullptr replaces msp as the fifth argument; otherwise msp is passed there
  // too. The result of task_start goes straight back to the library.
  bool background = portiqd_ui_has_word(rest, "background") != 0;
  return task_start(user, rpc.c_str(), seconds < 0 ? 0 : seconds, taskid,
                    background ? nullptr : msp, msp);
}

int show_version(mgmt_sock_t *msp, ms_parse_state_t *mps, char *) {
  uint32_t code = ms_parse_get_subcode(mps);
  // Third table field: brief 0, detail 1, extensive 2. A subcode of 1 or 2 selects detailed
  // output.
  xml_show_version(msp, "portiqd", code == 1 || code == 2);
  return 0;
}

// All-null entry that ends every table below.
#define END_ENTRY                                                                                  \
  { nullptr, nullptr, 0, nullptr, nullptr }

const ms_parse_entry_t kTaskShow[] = {
    {"output", nullptr, 0, nullptr, task_output},
    END_ENTRY,
};
const ms_parse_entry_t kTaskStart[] = {
    {"tavixscript", nullptr, 0, nullptr, task_start_tavixscript},
    END_ENTRY,
};
// For example, "internal-invoke tavixscript-operation web-management task signal ..." walks
// portiqd_ui_table, kInvoke, kOperation, kWebManagement and kTask to reach task_signal. An entry
// has either a subtable or a handler, never both.
const ms_parse_entry_t kTask[] = {
    {"close", nullptr, 0, nullptr, task_close},
    {"show", nullptr, 0, kTaskShow, nullptr},
    {"signal", nullptr, 0, nullptr, task_signal},
    {"start", nullptr, 0, kTaskStart, nullptr},
    END_ENTRY,
};
const ms_parse_entry_t kWebManagement[] = {
    {"login", nullptr, 0, nullptr, request_login},
    {"logout", nullptr, 0, nullptr, request_logout},
    {"update", nullptr, 0, nullptr, request_update},
    {"task", nullptr, 0, kTask, nullptr},
    END_ENTRY,
};
const ms_parse_entry_t kOperation[] = {
    {"web-management", nullptr, 0, kWebManagement, nullptr},
    END_ENTRY,
};
const ms_parse_entry_t kInvoke[] = {
    {"tavixscript-operation", nullptr, 0, kOperation, nullptr},
    END_ENTRY,
};
const ms_parse_entry_t kVersion[] = {
    {"brief", nullptr, 0, nullptr, show_version},
    {"detail", nullptr, 1, nullptr, show_version},
    {"extensive", nullptr, 2, nullptr, show_version},
    END_ENTRY,
};
const ms_parse_entry_t kShow[] = {
    {"version", nullptr, 0, kVersion, nullptr},
    END_ENTRY,
};

} // namespace

extern "C" const ms_parse_entry_t portiqd_ui_table[] = {
    {"internal-invoke", nullptr, 0, kInvoke, nullptr},
    {"show", nullptr, 0, kShow, nullptr},
    END_ENTRY,
};

extern "C" int portiqd_session_refresh(const char *text) {
  return refresh_session(text);
}

extern "C" void portiqd_ui_init(evContext ctx) {
  // Re-initialising starts with no peers and no cached record.
  g_peers.clear();
  g_cache = nullptr;
  PQ_TRACE(PQ_TRACE_DEFAULT, "%s: portiqd_ui initialized", "portiqd_ui_init");
  xml_set_mgmt_sock_methods();
  ms_init_ex(ctx, "portiqd", portiqd_ui_table, nullptr, portiqd_ui_hello, portiqd_ui_goodbye);
  reg_sig(SIGCHLD, sigchild_handler);
  // SIGTERM is set with an empty mask and no flags, so SA_RESTART is not set. SIGCHLD and SIGALRM
  // go through reg_sig instead; SIGALRM is registered only when router_is_tulkasme is true.
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = sigterm_handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  if (router_is_tulkasme())
    reg_sig(SIGALRM, vistane_users_alarm);
}
