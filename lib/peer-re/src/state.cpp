// The process-wide session state, the message helpers, peer mode and the
// small stored values (privilege user, authentication environment, the other
// engine's URL).
//
// Peer mode switches the host's XML get, end-of-input and send methods to the
// management peer's own, so that the host's helpers talk to the other engine,
// and catches SIGPIPE so that a write to a closed peer marks the session
// broken instead of killing the daemon. The handler only stores the flag:
// reporting from a signal handler could deadlock in the host's allocator or
// stdio. The send check that sees the flag reports the broken connection.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include <tavix/base/xml_escape.h>

namespace tavix::dovar {

ReState re_state;

namespace {

char *g_priv_user;
char *g_auth_env;

void re_sigpipe_handler(int) {
  re_state.rs_broken = 1;
}

} // namespace

std::string vformat(const char *fmt, va_list ap) {
  va_list ap2;
  va_copy(ap2, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  std::string out;
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

std::string format(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

namespace {
// Messages go to the client through the host's own methods: peer mode is
// left first and entered again afterwards.
template <typename Fn> void with_peer_mode_off(Fn fn) {
  bool was = re_state.rs_peer_mode;
  std::string name = re_state.rs_connected;
  if (was)
    re_peer_mode_leave();
  fn();
  if (was) {
    re_peer_mode_enter(nullptr);
    std::snprintf(re_state.rs_connected, sizeof re_state.rs_connected, "%s", name.c_str());
  }
}
} // namespace

void report(int level, const char *fmt, ...) {
  if (level == 0)
    return;
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  with_peer_mode_off([&] {
    if (level == 1) {
      if (auto w = H(tavs_warning))
        w("%s", s.c_str());
    } else if (auto e = H(tavs_error)) {
      e("%s", s.c_str());
    }
  });
}

void error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  report(2, "%s", s.c_str());
}

void warning(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  report(1, "%s", s.c_str());
}

void progress(int flag, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  if (auto p = H(commit_progress))
    p(flag, "%s", s.c_str());
}

tavs_client_t *client_data() {
  // A data record the configuration library shares (tavs_client.h).
  auto *rec = static_cast<tavs_client_data_t *>(bound_data("tavs_client_data"));
  return rec != nullptr ? &rec->tcd_client : nullptr;
}

bool client_aborted() {
  tavs_client_t *c = client_data();
  return c != nullptr && c->tc_abort != 0;
}

void set_client_abort() {
  if (tavs_client_t *c = client_data())
    c->tc_abort = 1;
}

std::string xml_escape(std::string_view in, bool attribute) {
  return tavix::base::xml_escape(in, attribute ? tavix::base::kXmlAttr : tavix::base::kXmlText);
}

void xml_escape_append(std::string &out, std::string_view in, bool attribute) {
  tavix::base::xml_escape_append(out, in,
                                 attribute ? tavix::base::kXmlAttr : tavix::base::kXmlText);
}

unsigned current_model() {
  auto f = H(product_info_data);
  const product_info_t *row = f != nullptr ? f() : nullptr;
  return row != nullptr ? row->pi_model : 0;
}

const char *peer_name(void *peer) {
  if (peer == nullptr)
    return "";
  auto f = H(mgmt_peer_name);
  const char *n = f != nullptr ? f(peer) : nullptr;
  return n != nullptr ? n : "";
}

const char *connected_name() {
  return re_state.rs_connected[0] != '\0' ? re_state.rs_connected : "unknown";
}

void re_set_connected_name(const char *name) {
  if (name == nullptr) {
    re_state.rs_connected[0] = '\0';
    return;
  }
  int res = 0;
  auto hook = H(platform_hook_call);
  if (hook != nullptr && hook("skip_this_api", &res, static_cast<const char *>(nullptr)) == 1 &&
      res != 0) {
    std::snprintf(re_state.rs_connected, kNameLen, "%s", name);
    return;
  }
  auto set = HQ(mchassis_re_set_connected_name);
  if (set == nullptr || set(name, re_state.rs_connected) == 0)
    std::snprintf(re_state.rs_connected, kNameLen, "%s", name);
}

void re_peer_mode_enter(void *peer) {
  if (re_state.rs_peer_mode)
    return;
  auto sg = H(xml_set_get_method);
  auto se = H(xml_set_eof_method);
  auto ss = H(xml_set_send_method);
  auto g = H(mgmt_peer_get_xml);
  auto e = H(mgmt_peer_eof);
  auto s = H(mgmt_peer_send_line);
  if (sg == nullptr || se == nullptr || ss == nullptr || g == nullptr || e == nullptr ||
      s == nullptr)
    return;
  // The slots' types are the host's (xmlout.h); the get slot is generic and
  // its method is only ever called back by the host with the reader's own
  // arguments, so the peer's reader goes in through a plain function type.
  using generic_fn = void (*)(void);
  re_state.rs_saved_get = sg(reinterpret_cast<xml_get_method_t>(reinterpret_cast<generic_fn>(g)));
  re_state.rs_saved_eof = se(e);
  re_state.rs_saved_send = ss(s);
  re_set_connected_name(peer != nullptr ? peer_name(peer) : nullptr);
  struct sigaction sa {};
  sa.sa_handler = re_sigpipe_handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, &re_state.rs_saved_pipe);
  re_state.rs_peer_mode = true;
}

void re_peer_mode_leave() {
  if (!re_state.rs_peer_mode)
    return;
  if (auto sg = H(xml_set_get_method))
    sg(re_state.rs_saved_get);
  if (auto se = H(xml_set_eof_method))
    se(re_state.rs_saved_eof);
  if (auto ss = H(xml_set_send_method))
    ss(re_state.rs_saved_send);
  sigaction(SIGPIPE, &re_state.rs_saved_pipe, nullptr);
  re_state.rs_peer_mode = false;
  re_state.rs_connected[0] = '\0';
}

void store_other_re_url(const char *url) {
  std::free(re_state.rs_url);
  re_state.rs_url = url != nullptr ? strdup(url) : nullptr;
}

} // namespace tavix::dovar

using namespace tavix::dovar;

extern "C" const char *get_other_re_url(void) {
  return re_state.rs_url;
}

extern "C" void clear_other_re_url(void) {
  store_other_re_url(nullptr);
}

extern "C" char *set_cmd_privilege_user(const char *user) {
  char *previous = g_priv_user;
  g_priv_user = user != nullptr ? strdup(user) : nullptr;
  return previous;
}

extern "C" char *get_cmd_privilege_user(void) {
  return g_priv_user;
}

extern "C" void clear_cmd_privilege_user(char *previous) {
  std::free(g_priv_user);
  g_priv_user = previous;
}

extern "C" void set_auth_env(const char *env) {
  std::free(g_auth_env);
  g_auth_env = env != nullptr ? strdup(env) : nullptr;
}

extern "C" const char *get_auth_env(void) {
  return g_auth_env;
}

extern "C" void clear_auth_env(void) {
  std::free(g_auth_env);
  g_auth_env = nullptr;
}
