// Command forwarding: which engines a command runs on (its targeting
// arguments), sending it there as a command RPC and relaying each engine's
// output to the command's client, and the single-purpose forwarders (the
// guest-function notification, an element of a reply into a file, clearing a
// pending system commit).
//
// The command is the host's parsed-command record: its arguments come from
// the configuration access API's readers, its text and client from the host.
// The asynchronous forwarder sends to every engine before it reads any reply,
// so the engines work in parallel while their outputs are shown one after
// another.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include <tavix/base/unique_fd.h>
#include <tavix/base/write_all.h>

#include "internal.h"

namespace tavix::dovar {

namespace {

// Reply wait used whenever a caller passes a negative limit.
constexpr int kDefaultLimit = 60;
// Buffer for the rebuilt command text, terminator included.
constexpr size_t kCommandText = 4096;
constexpr int kMaxGnf = 10;
constexpr int kMaxNames = 64; // engines of a chassis list: LCCs, members, guests
constexpr const char kScc[] = "scc";
constexpr const char kSccDontForward[] = "scc-dont-forward";
constexpr const char kNoForwarding[] = "no-forwarding";

// The host's command record starts with the access API's command record.
const ddl_command_t *command_record(const void *cmd) {
  return static_cast<const ddl_command_t *>(cmd);
}

bool has_arg(const void *cmd, const char *name) {
  // True only when the reader reports a value length above 0.
  auto len = H(ddl_get_value_length);
  return len != nullptr && len(command_record(cmd), name, 0) > 0;
}

int arg_number(const void *cmd, const char *name) {
  auto str = H(ddl_get_value_string);
  char buf[32];
  // 0 when the argument is missing, unreadable or not a number; atoi takes the leading digits.
  if (str == nullptr || str(command_record(cmd), name, 0, buf, sizeof buf) == nullptr)
    return 0;
  return std::atoi(buf);
}

void remove_arg(void *cmd, const char *name) {
  if (auto rm = H(ddl_build_remove_arg))
    rm(cmd, name);
}

// The command's text: 0, or the host's error.
int command_text(const void *cmd, std::string *out) {
  auto build = H(ddl_build_original_command);
  if (build == nullptr)
    return RE_FAIL;
  char buf[kCommandText];
  // A nonzero return of the builder is passed on unchanged.
  int rc = build(cmd, buf, sizeof buf);
  if (rc != 0)
    return rc;
  *out = buf;
  return RE_OK;
}

// The text escaped by the host's escaper (the library's own without one).
std::string escaped(const std::string &text) {
  auto size = HQ(xml_escaped_size);
  auto esc = HQ(xml_escape);
  if (size == nullptr || esc == nullptr)
    return xml_escape(text, true);
  // Sized by the host, then cut back to the written text so that trailing terminators stay out of
  // the RPC; a size of 0 or a failed escape falls back to the library escaper.
  std::string out(size(text.c_str()), '\0');
  if (out.empty() || esc(out.data(), out.size(), text.c_str()) == nullptr)
    return xml_escape(text, true);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string command_rpc(const std::string &text) {
  return format("<%s><command>%s</command></%s>\n", "rpc", escaped(text).c_str(), "rpc");
}

int forward(void *cmd, const char *re_name, const char *text, int relay_flag, int limit,
            bool silent) {
  if (limit < 0)
    limit = kDefaultLimit;
  // Connected at report level 2; a failed connect returns RE_FAIL before any output.
  void *peer = connect_engine(re_name, 2);
  if (peer == nullptr)
    return RE_FAIL;
  void *client = command_client(cmd);
  re_peer_mode_enter(peer);
  int rc = send_reported(peer, command_rpc(text != nullptr ? text : ""));
  // The reply is relayed only when the send succeeded.
  if (rc == RE_OK)
    rc = re_relay_reply(client, peer, limit, relay_flag, re_name, nullptr, nullptr, silent);
  if (rc == RE_TIMEOUT && !silent)
    if (auto st = H(mgmt_peer_set_state))
      st(peer, MGMT_PEER_STATE_ABORT); // the close aborts the command there
  re_close(0, peer);
  re_peer_mode_leave();
  return rc;
}

void close_peer(void *&peer, int rc) {
  // The reference is nulled, so later loops over the peer slots skip it.
  if (peer == nullptr)
    return;
  if (rc == RE_TIMEOUT)
    if (auto st = H(mgmt_peer_set_state))
      st(peer, MGMT_PEER_STATE_ABORT);
  re_close(0, peer);
  peer = nullptr;
}

// One forward per engine of the list; with self_last the first entry (this
// engine) goes last. first_extra: the word of this engine's forward; extra:
// that of every other one.
void forward_each(void *cmd, re_name_t *names, int n, int relay_flag, const char *first_extra,
                  const char *extra, bool self_last, int limit) {
  // Example with n 3 and self_last: names[1] and names[2] get extra, then names[0] gets
  // first_extra; without self_last, names[0] comes first.
  for (int i = self_last ? 1 : 0; i < n; ++i)
    re_build_fwd_cmd(cmd, names[i], relay_flag, i == 0 ? first_extra : extra, limit);
  if (self_last && n > 0)
    re_build_fwd_cmd(cmd, names[0], relay_flag, first_extra, limit);
}

} // namespace

void *command_client(const void *cmd) {
  auto f = H(vosd_command_client);
  return f != nullptr && cmd != nullptr ? f(cmd) : nullptr;
}

void *connect_engine(const char *name, int level) {
  void *peer = nullptr;
  // Any failure gives null; level sets how loudly re_connect_af reports it.
  if (re_connect_af(&peer, name, RE_AF_TNP, level) != RE_OK)
    return nullptr;
  return peer;
}

int send_rpc_body(void *peer, std::string_view body) {
  std::string text = "<rpc>";
  text.append(body).append("</rpc>\n");
  // Peer mode is entered for the send, and leaving it is left to the caller.
  re_peer_mode_enter(peer);
  return send_reported(peer, text);
}

void wrapper_open(void *client) {
  re_multi_chassis_result_emit(client, RE_MULTI_OPEN);
}

void wrapper_close(void *client) {
  // The closing tag goes out only when the wrapper was opened; the state is cleared either way.
  if (re_state.rs_wrapper)
    re_multi_chassis_result_emit(client, RE_MULTI_CLOSE);
  re_multi_chassis_result_emit(client, RE_MULTI_CLEAR);
}

void show_line(void *client, const std::string &line) {
  // Peer mode and the connected name are saved, and peer mode is left so that the line goes to the
  // client; then it is re-entered with no peer and the name is written back.
  bool was = re_state.rs_peer_mode;
  std::string name = re_state.rs_connected;
  re_peer_mode_leave();
  if (auto out = H(xml_output))
    out(client, "%s", line.c_str());
  if (was) {
    re_peer_mode_enter(nullptr);
    std::snprintf(re_state.rs_connected, sizeof re_state.rs_connected, "%s", name.c_str());
  }
}

} // namespace tavix::dovar

using namespace tavix::dovar;

extern "C" void re_multi_chassis_result_emit(void *client, int op) {
  switch (op) {
  case RE_MULTI_OPEN:
    // The opening tag is sent once per wrapper; later opens only keep the flag set.
    if (!re_state.rs_wrapper)
      relay(client, XML_SEND_PLAIN, "<" ODL_TAG_MULTI_RESULTS ">\n");
    re_state.rs_wrapper = true;
    break;
  case RE_MULTI_CLOSE:
    // CLOSE keeps the flag and only CLEAR resets it, which is why wrapper_close sends both.
    if (re_state.rs_wrapper)
      relay(client, XML_SEND_TAG, "</" ODL_TAG_MULTI_RESULTS ">\n");
    break;
  case RE_MULTI_CLEAR:
    re_state.rs_wrapper = false;
    break;
  default:
    break;
  }
}

extern "C" int re_forward_command(void *cmd, const char *re_name, const char *text, int relay,
                                  int limit) {
  return forward(cmd, re_name, text, relay, limit, false);
}

extern "C" int re_forward_command_silent(void *cmd, const char *re_name, const char *text,
                                         int relay, int limit) {
  return forward(cmd, re_name, text, relay, limit, true);
}

extern "C" int re_build_fwd_cmd(void *cmd, const char *re_name, int relay, const char *extra,
                                int limit) {
  std::string text;
  if (int rc = command_text(cmd, &text); rc != RE_OK)
    return rc;
  // Example: "show version" with extra "scc" becomes "show version scc "; a null extra leaves two
  // trailing spaces.
  std::string full = format("%s %s ", text.c_str(), extra != nullptr ? extra : "");
  // The forward's result is dropped; RE_OK means only that the text was built.
  forward(cmd, re_name, full.c_str(), relay, limit, false);
  return RE_OK;
}

extern "C" int re_build_fwd_cmd_async(void *cmd, re_name_t *names, int count, int relay,
                                      const char *extra, int extra_all, int limit) {
  // Null names or a negative count fail; a count of 0 connects nothing and returns RE_OK.
  if (names == nullptr || count < 0)
    return RE_FAIL;
  if (count > RE_ASYNC_MAX) {
    // Refused before anything is connected: the command runs nowhere
    // rather than on the first 32 engines only.
    error("too many routing engines to forward to: %d (at most %d)", count, RE_ASYNC_MAX);
    return RE_FAIL;
  }
  if (limit < 0)
    limit = kDefaultLimit;
  std::string text;
  if (int rc = command_text(cmd, &text); rc != RE_OK)
    return rc;
  std::string with_extra =
      command_rpc(format("%s %s ", text.c_str(), extra != nullptr ? extra : ""));
  std::string plain = command_rpc(text);
  void *client = command_client(cmd);
  void *peers[RE_ASYNC_MAX] = {};
  // Every engine is connected before any send; one failure closes those already open and returns
  // its code.
  for (int i = 0; i < count; ++i) {
    int rc = re_connect_af(&peers[i], names[i], RE_AF_TNP, 0);
    if (rc != RE_OK) {
      for (int j = 0; j < i; ++j)
        close_peer(peers[j], RE_OK);
      error("Couldn't connect to re %s", names[i]);
      return rc;
    }
  }
  for (int i = 0; i < count; ++i) {
    re_peer_mode_enter(peers[i]);
    // The first engine always gets the extra words, the others only with extra_all.
    const std::string &req = (i == 0 || extra_all) ? with_extra : plain;
    // A failed send or client check closes that engine; its null slot is skipped when replies are
    // read.
    if (send_text(peers[i], req) != 0 || send_check(client) != RE_OK) {
      warning("Error communicating with re %s", names[i]);
      close_peer(peers[i], RE_OK);
    }
    re_peer_mode_leave();
  }
  // Replies are relayed one engine at a time, in list order.
  for (int i = 0; i < count; ++i) {
    if (peers[i] == nullptr)
      continue;
    int rc = re_relay_reply(client, peers[i], limit, relay, names[i], nullptr, nullptr, 0);
    // Nothing uses a connection after its reply: closed whatever the relay
    // gave (a timed-out one with an abort).
    close_peer(peers[i], rc);
    re_peer_mode_leave();
  }
  return RE_OK;
}

extern "C" int re_get_mchassis_args(void *cmd, int *all_chassis, int *all_lcc, int *lcc,
                                    int *lcc_number, int *both_res, int *scc_or_sfc,
                                    int *sfc_number, int *no_forwarding, re_member_args_t *member) {
  // The return is the last value written into a non-null output; with member given, it is the
  // member id.
  int last = 0;
  auto read = [&](int *out, const char *name) {
    if (out != nullptr)
      *out = last = has_arg(cmd, name) ? 1 : 0;
  };
  auto number = [&](int *out, const char *name) {
    if (out != nullptr)
      *out = last = arg_number(cmd, name);
  };
  read(all_chassis, "all-chassis");
  read(all_lcc, "all-lcc");
  read(lcc, "lcc");
  // lcc is read twice: first as a flag, then as its number.
  number(lcc_number, "lcc");
  read(both_res, "both-routing-engines");
  bool sfc = call_pred(H(nmchassis_is_sfc)) != 0;
  // On an SFC the sfc argument is read, otherwise scc; sfc_number is -1 when the system is not an
  // SFC.
  read(scc_or_sfc, sfc ? "sfc" : kScc);
  if (sfc)
    number(sfc_number, "sfc");
  else if (sfc_number != nullptr)
    *sfc_number = last = -1;
  read(no_forwarding, kNoForwarding);
  if (member != nullptr) {
    read(&member->rma_all_members, "all-members");
    read(&member->rma_member, "member");
    number(&member->rma_member_id, "member");
  }
  return last;
}

extern "C" int re_run_command(void *cmd, int relay, int default_target, int async, int self_last,
                              int limit) {
  // Acts only on a switch chassis or a virtual-chassis master; elsewhere the return is 0.
  if (!call_pred(H(mchassis_is_switch_chassis)) && !call_pred(H(mchassis_is_vc_master)))
    return 0;
  // The words this function appends when it forwards (scc-dont-forward, no-forwarding) are removed
  // on arrival, and the command is not forwarded again: 0.
  if (has_arg(cmd, kSccDontForward)) {
    remove_arg(cmd, kScc);
    remove_arg(cmd, kSccDontForward);
    return 0;
  }
  if (has_arg(cmd, kNoForwarding)) {
    remove_arg(cmd, kNoForwarding);
    return 0;
  }
  int all_chassis = 0, all_lcc = 0, lcc = 0, lcc_no = 0, scc = 0, sfc_no = 0;
  re_member_args_t m{};
  re_get_mchassis_args(cmd, &all_chassis, &all_lcc, &lcc, &lcc_no, nullptr, &scc, &sfc_no, nullptr,
                       &m);
  bool vc = call_pred(H(mchassis_is_virtual_chassis)) != 0;
  // No targeting argument: with default_target the command goes to all members on a virtual
  // chassis and to all chassis elsewhere; without default_target the return is 0.
  if (!all_chassis && !all_lcc && !lcc && !scc && !m.rma_all_members && !m.rma_member) {
    if (!default_target)
      return 0;
    (vc ? m.rma_all_members : all_chassis) = 1;
  }
  void *client = command_client(cmd);
  // Clears any wrapper state left from an earlier command.
  re_multi_chassis_result_emit(client, RE_MULTI_CLEAR);
  const char *me = re_get_my_full_name();
  if (me == nullptr)
    me = "";
  if (scc) {
    bool sfc = call_pred(H(nmchassis_is_sfc)) != 0;
    // scc forwards to this engine itself with the word that stops a second forward.
    re_build_fwd_cmd(cmd, me, relay, sfc ? kNoForwarding : kSccDontForward, limit);
  } else if (lcc) {
    char name[RE_NAME_LEN] = "";
    auto present = H(mchassis_lcc_is_present);
    auto get_name = H(mchassis_get_lcc_name);
    // The LCC name lookup gets 0 on the switch-chassis master and 1 elsewhere.
    int backup = call_pred(H(nmchassis_ui_is_switch_chassis_master)) ? 0 : 1;
    if (present != nullptr && present(lcc_no) && get_name != nullptr &&
        get_name(name, lcc_no, backup) != nullptr && name[0] != '\0') {
      remove_arg(cmd, "lcc");
      re_build_fwd_cmd(cmd, name, relay, nullptr, limit);
    } else {
      warning("LCC %d is not reachable", lcc_no);
    }
  } else if (all_chassis || all_lcc) {
    remove_arg(cmd, "all-chassis");
    remove_arg(cmd, "all-lcc");
    // One slot beyond kMaxNames: index 0 holds this engine when it is included.
    re_name_t names[kMaxNames + 1] = {};
    int n = 0;
    // all-lcc leaves this engine out; the LCC names follow whatever the list already holds.
    if (!all_lcc)
      std::snprintf(names[n++], RE_NAME_LEN, "%s", me);
    if (auto lccs = H(mchassis_get_all_lcc_res))
      n += lccs(names + n, 1);
    if (async) {
      // In the asynchronous path only the first entry gets the extra word: scc for this engine,
      // nothing when it is an LCC.
      re_build_fwd_cmd_async(cmd, names, n, relay, all_lcc ? nullptr : kScc, 0, limit);
    } else if (all_lcc) {
      forward_each(cmd, names, n, relay, nullptr, nullptr, false, limit);
    } else {
      forward_each(cmd, names, n, relay, kScc, nullptr, self_last != 0, limit);
    }
  } else if (m.rma_all_members) {
    remove_arg(cmd, "all-members");
    re_name_t names[kMaxNames + 1] = {};
    int n = 0;
    // This engine comes first; in the sequential path every forward carries no-forwarding.
    std::snprintf(names[n++], RE_NAME_LEN, "%s", me);
    if (auto members = H(mchassis_get_all_remote_vc_members))
      n += members(names + n, 1);
    if (async)
      re_build_fwd_cmd_async(cmd, names, n, relay, kNoForwarding, 0, limit);
    else
      forward_each(cmd, names, n, relay, kNoForwarding, kNoForwarding, self_last != 0, limit);
  } else if (m.rma_member) {
    char name[RE_NAME_LEN] = "";
    auto present = H(mchassis_vc_member_is_present);
    auto get_name = H(mchassis_get_vc_member_name);
    if (present != nullptr && present(m.rma_member_id) && get_name != nullptr &&
        get_name(name, m.rma_member_id) != nullptr && name[0] != '\0') {
      remove_arg(cmd, "member");
      re_build_fwd_cmd(cmd, name, relay, kNoForwarding, limit);
    } else {
      bool fabric = call_pred(H(vosd_is_fabric_configured)) != 0;
      warning("%s %d is not reachable", fabric ? "Fabric member" : "VC Member", m.rma_member_id);
    }
  }
  // Closes the wrapper a relay may have opened; 1 tells the caller the command was handled.
  if (re_state.rs_wrapper)
    wrapper_close(client);
  return 1;
}

extern "C" int re_notify_all_secondary_chassis(void) {
  // Only the primary chassis notifies, and only when network-slice ids exist.
  if (!call_pred(H(nmchassis_ui_is_primary_chassis)))
    return 0;
  auto gnfs = H(get_network_slices_gnf_ids);
  uint32_t ids[kMaxGnf];
  int nids = gnfs != nullptr ? gnfs(ids, kMaxGnf) : 0;
  if (nids <= 0)
    return 0;
  re_name_t names[kMaxNames] = {};
  auto secondary = H(nmchassis_ui_get_all_secondary_chassis_re_names);
  int n = secondary != nullptr ? secondary(names, 3) : 0;
  for (int i = 0; i < n && i < kMaxNames; ++i) {
    // When the counts match, every secondary engine is notified; otherwise only names holding
    // "gnf<id>-" for a configured id. Example: ids {3} with names gnf3-re0 and gnf4-re0 notifies
    // only gnf3-re0.
    if (n != nids) {
      bool configured = false;
      for (int k = 0; k < nids && !configured; ++k)
        configured = std::strstr(names[i], format("%s%d-", "gnf", ids[k]).c_str()) != nullptr;
      if (!configured)
        continue;
    }
    // An unreachable engine is skipped; the return is 1 whatever the sends gave.
    void *peer = connect_engine(names[i], 2);
    if (peer == nullptr)
      continue;
    re_peer_mode_enter(peer);
    send_reported(peer, format("<%s>%s</%s>\n", "rpc", "<notify-configuration-propagate/>", "rpc"));
    re_close(0, peer);
    re_peer_mode_leave();
  }
  return 1;
}

extern "C" int re_store_tag_output_to_file(const char *re_name, const char *body,
                                           const char *element, const char *path, int limit) {
  if (re_name == nullptr || body == nullptr || element == nullptr || path == nullptr)
    return RE_FAIL;
  if (limit < 0)
    limit = kDefaultLimit;
  // 0600: the reply may hold what only the user who asked may read.
  tavix::base::UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  // The file is opened and truncated before the connect, so a failed connect or reply leaves it
  // empty; O_NOFOLLOW refuses a symbolic link at the path.
  if (!fd) {
    error("Could not open %s: %s", path, strerror(errno));
    return RE_FAIL;
  }
  void *peer = connect_engine(re_name, 2);
  if (peer == nullptr)
    return RE_FAIL;
  auto match = H(xml_input_match);
  int rc = send_rpc_body(peer, body);
  bool inside = false;
  std::string out;
  while (rc == RE_OK) {
    re_peer_mode_enter(peer);
    int aborted = 0;
    // An aborted wait fails; any other failure is a timeout, which marks the peer aborted before
    // the close.
    if (re_wait_input(nullptr, peer, limit, &aborted) != RE_OK) {
      rc = aborted ? RE_FAIL : RE_TIMEOUT;
      break;
    }
    int type = 0;
    char *text = nullptr, *rest = nullptr;
    if (match == nullptr || match(peer, nullptr, &type, &text, &rest, 0) == 0 || text == nullptr) {
      error("error communicating with %s", peer_name(peer));
      rc = RE_FAIL;
      break;
    }
    // The element's end tag or the end of the reply stops the collection; neither end tag is
    // written.
    if (type == XML_TOKEN_END &&
        (std::strcmp(text, element) == 0 || std::strcmp(text, ODL_TAG_REPLY) == 0))
      break;
    if (type == XML_TOKEN_ABORT) {
      rc = RE_FAIL;
      break;
    }
    // Collection starts at the element's start tag, which is included; each token goes on its own
    // line as its text, followed by a space and the rest when there is one.
    if (type == XML_TOKEN_START && std::strcmp(text, element) == 0)
      inside = true;
    if (!inside)
      continue;
    out.append(text);
    if (rest != nullptr && rest[0] != '\0')
      out.append(" ").append(rest);
    out.push_back('\n');
  }
  // The file is written only after a clean end; otherwise it stays empty.
  if (rc == RE_OK && !tavix::base::write_all(fd.get(), out.data(), out.size())) {
    error("Could not write %s: %s", path, strerror(errno));
    rc = RE_FAIL;
  }
  if (rc == RE_TIMEOUT)
    if (auto st = H(mgmt_peer_set_state))
      st(peer, MGMT_PEER_STATE_ABORT);
  re_close(0, peer);
  re_peer_mode_leave();
  return rc;
}

namespace {

int clear_commit(void *client, const char *re_name, bool prepared) {
  // Connected quietly (level 0), so the failure is reported here instead.
  void *peer = connect_engine(re_name, 0);
  if (peer == nullptr) {
    error("Couldn't connect to re %s", re_name != nullptr ? re_name : "");
    return RE_FAIL;
  }
  std::string req =
      format("<%s><clear-system-commit>%s<no-forwarding/></clear-system-commit></%s>\n", "rpc",
             prepared ? "<prepared/>" : "", "rpc");
  // The reply is read for errors only; with prepared, discard-changes follows on the same session.
  if (send_request(client, peer, req) == RE_OK)
    re_read_reply(client, peer, kWaitShort, RE_REPLY_ERRORS_ONLY);
  if (prepared &&
      send_request(client, peer, format("<%s><discard-changes/></%s>\n", "rpc", "rpc")) == RE_OK)
    re_read_reply(client, peer, kWaitShort, RE_REPLY_ERRORS_ONLY);
  re_close(0, peer);
  re_peer_mode_leave();
  // RE_OK whatever the requests gave; errors reach the client through the reply reader.
  return RE_OK;
}

} // namespace

extern "C" int re_clear_commit(void *client, const char *re_name) {
  return clear_commit(client, re_name, false);
}

extern "C" int re_clear_commit_prepared(void *client, const char *re_name) {
  return clear_commit(client, re_name, true);
}
