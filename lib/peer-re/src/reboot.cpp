// Rebooting, halting and powering off another routing engine: the request is
// built first (every value XML-escaped, within the 1024 bytes the request may
// take), then the engine is connected, the client's user logged in there,
// the user told what is being done, and the request sent.
#include <cstring>

#include "internal.h"

namespace tavix::dovar {
namespace {

constexpr size_t kRequestMax = 1024;
constexpr int kRebootWait = 60;

void add(std::string *req, const char *open, const char *value, const char *close) {
  if (value == nullptr || value[0] == '\0')
    return;
  req->append(open).append(xml_escape(value, false)).append(close);
}

// A step's request and its quiet reply; the client's pending input is served.
int step(void *client, void *peer, const std::string &req) {
  int rc = send_request(client, peer, req);
  if (rc == RE_OK)
    rc = re_read_reply(client, peer, kRebootWait, RE_REPLY_QUIET);
  if (client != nullptr)
    if (auto unsol = H(mgmt_peer_process_unsolicited))
      unsol(client);
  return rc;
}

} // namespace
} // namespace tavix::dovar

using namespace tavix::dovar;

extern "C" int re_reboot_halt(void *client, const char *re_name, int halt, int power_off,
                              const char *at, const char *in, const char *message, int force,
                              const char *media, const char *slice, uint32_t flags,
                              int no_forwarding, const char *extra) {
  if (client == nullptr || re_name == nullptr || re_name[0] == '\0')
    return RE_FAIL;
  const char *verb = power_off ? "request-power-off" : halt ? "request-halt" : "request-reboot";
  const char *doing = power_off ? "Powering-off" : halt ? "Halting" : "Rebooting";
  std::string req = format("<%s><%s>", "rpc", verb);
  if (extra != nullptr)
    req.append(extra);
  if (force)
    req.append("<force/>");
  add(&req, "<media>", media, "</media>");
  add(&req, "<slice>", slice, "</slice>");
  if (no_forwarding)
    req.append("<no-forwarding/>");
  if (in != nullptr && in[0] != '\0')
    add(&req, "<in>", in, "</in>");
  else
    add(&req, "<at>", at, "</at>");
  if (flags & VOSD_REBOOT_HYPERVISOR)
    req.append("<hypervisor/>");
  if (flags & VOSD_REBOOT_FAST_BOOT)
    req.append("<fast-boot/>");
  add(&req, "<message>", message, "</message>");
  req.append(format("</%s></%s>", verb, "rpc"));
  if (req.size() >= kRequestMax) {
    // A request cut to the buffer would ask for something else: refused.
    error("%s failed on %s", verb, re_name);
    return RE_FAIL;
  }
  void *peer = connect_engine(re_name, 0);
  if (peer == nullptr) {
    error("Couldn't connect to re %s", re_name);
    return RE_FAIL;
  }
  tavs_client_t *c = client_data();
  const char *user = c != nullptr && c->tc_user != nullptr ? c->tc_user : "";
  int rc = step(client, peer,
                format("<%s><set-login-name><name>%s</name></set-login-name></%s>", "rpc",
                       xml_escape(user, false).c_str(), "rpc"));
  if (rc == RE_OK) {
    show_line(client, format("%s %s", doing, re_name));
    rc = step(client, peer, req);
  }
  re_close(0, peer);
  re_peer_mode_leave();
  if (rc != RE_OK) {
    error("%s failed on %s", verb, re_name);
    return rc;
  }
  return RE_OK;
}

extern "C" int vosd_reboot_other_command(void *client, const void *request) {
  auto *r = static_cast<const vosd_reboot_request_t *>(request);
  if (r == nullptr)
    return 1;
  bool switch_chassis = call_pred(H(mchassis_is_switch_chassis)) != 0;
  // A switch-fabric chassis is a switch chassis too: its own element first.
  std::string extra;
  if (call_pred(H(nmchassis_is_sfc)))
    extra = format("%s%d%s", "<sfc>", r->rr_sfc, "</sfc>");
  else if (switch_chassis)
    extra = "<scc/>";
  int rc = re_reboot_halt(client, re_get_other_full_name(), r->rr_halt, r->rr_power_off, r->rr_at,
                          r->rr_in, r->rr_message, r->rr_force, r->rr_media, r->rr_slice,
                          r->rr_flags, switch_chassis ? 0 : 1, extra.c_str());
  return rc != RE_OK ? 1 : 0;
}
