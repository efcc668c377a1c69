// Package and storage requests to another routing engine: the senders only
// send (the caller reads the reply with re_package_read_reply, which relays
// it and picks out the package result and name), and the storage query reads
// the available size of one mounted file system.
//
// Sizes are parsed into 64 bits: a file system of 2^31 blocks or more must
// not turn negative.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace tavix::dovar {
namespace {

// Both limits are in seconds: kPackageWait bounds the package reply, kStorageWait the storage
// reply.
constexpr int kPackageWait = 1800;
constexpr int kStorageWait = 60;
// Returned by re_disk_usage when the reply ends without an entry for the requested mount.
constexpr int kNoSuchFs = 22;

bool switch_chassis() {
  return call_pred(H(mchassis_is_switch_chassis)) != 0;
}

// False when this engine's name is unavailable (null), so such a peer is treated as another
// engine.
bool is_this_engine(void *peer) {
  const char *me = re_get_my_full_name();
  return me != nullptr && std::strcmp(peer_name(peer), me) == 0;
}

// For example, on a switch chassis "request-package-rollback" becomes
// <request-package-rollback><scc-dont-forward/></request-package-rollback>, which re_package_send
// then wraps in rpc.
int send_marked(void *peer, const char *element) {
  const char *marker = switch_chassis() ? "scc-dont-forward" : "no-forwarding";
  return re_package_send(peer, format("<%s><%s/></%s>", element, marker, element).c_str());
}

} // namespace
} // namespace tavix::dovar

using namespace tavix::dovar;

// Only character data with both an element and text counts; the element is the innermost open one
// the relay passes. The name is truncated to its buffer, and non-numeric result text parses as 0.
extern "C" void re_package_reply_cb(int type, const char *element, const char *text, void *data) {
  auto *r = static_cast<re_package_reply_t *>(data);
  if (r == nullptr || type != XML_TOKEN_DATA || element == nullptr || text == nullptr)
    return;
  if (is_name(element, ODL_TAG_PACKAGE_NAME))
    std::snprintf(r->rpr_name, sizeof r->rpr_name, "%s", text);
  else if (is_name(element, ODL_TAG_PACKAGE_RESULT))
    r->rpr_result = static_cast<int>(std::strtol(text, nullptr, 10));
}

extern "C" int re_package_send(void *peer, const char *body) {
  if (peer == nullptr || body == nullptr)
    return RE_FAIL;
  // Peer mode is entered for the send and left after it, so every sender returns outside peer
  // mode.
  re_peer_mode_enter(peer);
  int rc = send_reported(peer, format("<%s>%s</%s>", "rpc", body, "rpc"));
  re_peer_mode_leave();
  return rc;
}

extern "C" int re_package_check_pending_install_send(void *peer) {
  return send_marked(peer, "request-package-check-pending-install");
}

extern "C" int re_package_storage_cleanup_send(void *peer) {
  return send_marked(peer, "request-system-storage-cleanup");
}

extern "C" int re_package_rollback_send(void *peer) {
  return send_marked(peer, "request-package-rollback");
}

extern "C" int re_package_verify_send(void *peer, const char *package) {
  if (package == nullptr)
    return RE_FAIL;
  // The marker is added only when the request goes to this engine itself, so it does not forward
  // it; otherwise the prefix is empty.
  const char *prefix = !is_this_engine(peer) ? "" : switch_chassis() ? "<scc/>" : "<dont-forward/>";
  return re_package_send(peer, format("<%s>%s<%s>%s</%s></%s>", "request-package-validate", prefix,
                                      ODL_TAG_PACKAGE_NAME, xml_escape(package, false).c_str(),
                                      ODL_TAG_PACKAGE_NAME, "request-package-validate")
                                   .c_str());
}

extern "C" int re_package_add_send(void *peer, const char *package, int delay_restart,
                                   int no_validate) {
  if (package == nullptr)
    return RE_FAIL;
  const char *prefix = "";
  if (is_this_engine(peer)) {
    // The scc marker also applies on the virtual chassis kind when this engine is the protocol
    // master or backup.
    bool scc = switch_chassis() || (call_pred(H(nmchassis_is_mc_qora_virtual_chassis)) &&
                                    (call_pred(H(nmchassis_is_re_protocol_master)) ||
                                     call_pred(H(nmchassis_is_re_protocol_backup))));
    prefix = scc ? "<scc/>" : "<dont-forward/>";
  }
  return re_package_send(peer, format("<%s>%s%s%s<%s>%s</%s></%s>", "request-package-add", prefix,
                                      delay_restart ? "<delay-restart/>" : "",
                                      no_validate ? "<no-validate/>" : "", ODL_TAG_PACKAGE_NAME,
                                      xml_escape(package, false).c_str(), ODL_TAG_PACKAGE_NAME,
                                      "request-package-add")
                                   .c_str());
}

extern "C" int re_package_read_reply(void *client, void *peer) {
  re_package_reply_t reply;
  // Zeroed, so a reply with no result element yields 0 and an empty name.
  std::memset(&reply, 0, sizeof reply);
  // relay_flag 0 and no engine name: the reply is shown unwrapped, and the callback only watches
  // beside the relay.
  int rc = re_relay_reply(client, peer, kPackageWait, 0, nullptr, re_package_reply_cb, &reply, 0);
  // The relay can return with peer mode entered; it is left here whatever the outcome.
  re_peer_mode_leave();
  // A relay failure wins; otherwise the package's own result is returned.
  return rc != RE_OK ? rc : reply.rpr_result;
}

extern "C" int re_disk_usage(void *client, void *peer, const char *mount, int64_t *out) {
  if (peer == nullptr || mount == nullptr || out == nullptr)
    return RE_FAIL;
  auto match = H(xml_input_match);
  // send_request returns in peer mode, so every exit below leaves it.
  int rc = send_request(client, peer,
                        format("<%s>%s</%s>", "rpc",
                               "<get-system-storage><no-forwarding/></get-system-storage>", "rpc"));
  if (rc != RE_OK || match == nullptr) {
    re_peer_mode_leave();
    return RE_FAIL;
  }
  int aborted = 0;
  if (re_wait_input(client, peer, kStorageWait, &aborted) != RE_OK) {
    re_peer_mode_leave();
    // An aborted wait fails; a plain expiry reports a timeout.
    return aborted ? RE_FAIL : RE_TIMEOUT;
  }
  // Set at the first storage element and never cleared, so data before it is ignored.
  bool in_storage = false;
  std::string open; // the element whose character data comes next
  int64_t current = 0;
  for (;;) {
    int type = 0;
    char *text = nullptr, *rest = nullptr;
    // A stream that ends without the reply end drops to the not-found result.
    if (match(peer, nullptr, &type, &text, &rest, 0) == 0 || text == nullptr)
      break;
    if (type == XML_TOKEN_ABORT) {
      set_client_abort();
      re_peer_mode_leave();
      return RE_FAIL;
    }
    if (type == XML_TOKEN_END && std::strcmp(text, ODL_TAG_REPLY) == 0)
      break;
    if (type == XML_TOKEN_START) {
      if (std::strcmp(text, ODL_TAG_STORAGE) == 0)
        in_storage = true;
      // Each start tag becomes the element whose data may follow.
      open = text;
      continue;
    }
    // Open is cleared, so data counts only when it comes directly after its own start tag.
    if (type != XML_TOKEN_DATA || !in_storage) {
      open.clear();
      continue;
    }
    // The size must come before the mount in each entry: size "1024" then mount "/var" equal to
    // mount stores 1024 in out.
    if (open == ODL_TAG_STORAGE_SIZE) {
      errno = 0;
      long long v = std::strtoll(text, nullptr, 10);
      // An out-of-range value sets errno, and the size is then taken as 0.
      current = errno == 0 ? v : 0;
    } else if (open == ODL_TAG_STORAGE_MOUNT && std::strcmp(text, mount) == 0) {
      *out = current;
      // The rest of the reply is read too: left in the stream, it would be
      // taken for the reply of the next request.
      while (match(peer, nullptr, &type, &text, &rest, 0) != 0 && text != nullptr &&
             !(type == XML_TOKEN_END && std::strcmp(text, ODL_TAG_REPLY) == 0))
        ;
      re_peer_mode_leave();
      return RE_OK;
    }
    // Cleared so a second data token is not taken for the same element.
    open.clear();
  }
  re_peer_mode_leave();
  return kNoSuchFs;
}
