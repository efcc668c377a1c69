// The configuration-database requests sent to the other engine: lock,
// unlock, rollback, commit, the open-configuration kinds, the revision query,
// the login name, file deletion, the raw and URL-load RPCs, and closing
// connection records.
//
// Values placed into a request (paths, URLs, user and instance names) are
// XML-escaped, '"' too inside attributes, so no value can change the shape
// of the request. Requests built within a fixed limit fail whole, with a
// message and nothing sent, when they do not fit: a request cut short would
// name another file or element.
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace tavix::dovar {
namespace {

// Reader flags shared by lock, unlock, rollback and file deletion. re_commit_read_reply uses
// instead either RE_REPLY_COMMIT_RESULTS alone or RE_REPLY_QUIET.
constexpr uint32_t kCommitResultsFlags = RE_REPLY_ERRORS_ONLY | RE_REPLY_COMMIT_RESULTS;

// Common tail of the request functions. It leaves peer mode whatever rc is. Only on failure does
// it record the commit-results failure and print `what` with the peer name appended directly, so
// each `what` ends in "on ". rc comes back unchanged so callers can return it as is.
int fail_with(void *client, int rc, const char *what, void *peer) {
  re_peer_mode_leave();
  if (rc != RE_OK) {
    commit_results_failure(client);
    error("%s%s", what, peer_name(peer));
  }
  return rc;
}

} // namespace
} // namespace tavix::dovar

using namespace tavix::dovar;

// Skips the request when a client is given but has aborted, or when the engine state is broken.
// The lock is asked for with reason "commit-sync", and a <force/> element is added under
// RE_COMMIT_FORCE.
extern "C" int re_db_lock(void *client, void *peer, uint32_t flags) {
  if (client != nullptr && (client_aborted() || re_state.rs_broken))
    return RE_FAIL;
  std::string req =
      format("<%s><lock-configuration %s=\"%s\"> %s </lock-configuration></%s>\n", "rpc", "reason",
             "commit-sync", (flags & RE_COMMIT_FORCE) ? "<force/>" : "", "rpc");
  int rc = send_request(client, peer, req);
  if (rc == RE_OK)
    rc = re_read_reply(client, peer, kWaitShort, kCommitResultsFlags);
  // After a failed lock on a working link, the database status is fetched and shown through the
  // commit results, so the operator sees who holds the database. That reply's result is ignored:
  // rc stays the lock's.
  if (rc != RE_OK && !re_state.rs_broken) {
    if (send_request(client, peer,
                     format("<%s><get-database-status-information/></%s>\n", "rpc", "rpc")) ==
        RE_OK)
      re_read_reply(client, peer, kWaitShort, RE_REPLY_COMMIT_RESULTS);
  }
  // Peer mode is left on both paths before any message is printed.
  re_peer_mode_leave();
  if (rc != RE_OK) {
    commit_results_failure(client);
    // The hint to use force is printed only for a synchronizing commit that was not already
    // forced, e.g. flags = RE_COMMIT_SYNCHRONIZE alone.
    if ((flags & RE_COMMIT_SYNCHRONIZE) && !(flags & RE_COMMIT_FORCE))
      error("remote lock-configuration failed on %s\n\nnote: consider using 'commit synchronize "
            "force' to\nterminate remote edit sessions and force the commit",
            peer_name(peer));
    else
      error("remote lock-configuration failed on %s\n", peer_name(peer));
  }
  return rc;
}

// The unlock succeeds only if the send, the reply and send_check all succeed; the first failure
// skips the later steps.
extern "C" int re_db_unlock(void *client, void *peer) {
  int rc = send_request(client, peer, format("<%s><unlock-configuration/></%s>\n", "rpc", "rpc"));
  if (rc == RE_OK)
    rc = re_read_reply(client, peer, kWaitShort, kCommitResultsFlags);
  if (rc == RE_OK)
    rc = send_check(client);
  return fail_with(client, rc, "remote unlock-configuration failed on ", peer);
}

// `rollback` is the rollback index, printed unsigned. A load from rollback gets the long reply
// wait.
extern "C" int re_db_rollback(void *client, void *peer, unsigned rollback) {
  int rc = send_request(
      client, peer,
      format("<%s><load-configuration rollback=\"%u\"/></%s>\n", "rpc", rollback, "rpc"));
  if (rc == RE_OK)
    rc = re_read_reply(client, peer, kWaitLong, kCommitResultsFlags);
  if (rc == RE_OK)
    rc = send_check(client);
  return fail_with(client, rc, "remote rollback failed on ", peer);
}

// Only sends the commit; re_commit_read_reply reads its reply. `when` serves two flags: in seconds
// for RE_COMMIT_CONFIRMED (when = 300 gives timeout 5, when = 90 gives 1, truncated) and as a time
// for RE_COMMIT_AT, where 0 means "reboot". With both flags set, the same value feeds both.
extern "C" int re_commit_send(void *client, void *peer, uint32_t flags, uint32_t more,
                              uint64_t when, const char *log) {
  // Body length limit. A body of 1024 bytes or more fails the whole commit before anything is
  // sent.
  constexpr size_t kElement = 1024;
  std::string body, attrs;
  if (flags & RE_COMMIT_CONFIRMED)
    body += format("<confirmed/> <confirm-timeout>%lu</confirm-timeout>",
                   static_cast<unsigned long>(when / 60));
  if (flags & RE_COMMIT_FULL)
    body += "<full/>";
  if (flags & RE_COMMIT_SYNCHRONIZE)
    body += "<synchronize/>";
  if (flags & RE_COMMIT_SCRIPTS)
    body += "<scripts/>";
  if (flags & RE_COMMIT_NO_CHECK) {
    body += "<commit-no-check/>";
    // no-rollback-translation is sent only together with commit-no-check.
    if (more & RE_MORE_NO_ROLLBACK_TRANSLATION)
      body += "<no-rollback-translation/>";
  }
  if (flags & RE_COMMIT_NO_LCC)
    body += "<no-lcc/>";
  if (more & RE_MORE_SYNC_REVISION) {
    // If the revision hook is absent, rev stays empty and the revision element is still sent, with
    // no text.
    char rev[256] = "";
    if (auto get = H(db_get_revision))
      get(rev, sizeof rev);
    body += "<sync-commit-revision/>";
    body += format("<commit-revision>%s</commit-revision>", xml_escape(rev, false).c_str());
  }
  if (more & RE_MORE_NO_DELTA_SYNC)
    body += "<no-delta-sync/>";
  if (more & RE_MORE_NOTIFY_ROVD)
    body += "<notify-rovd/>";
  if (more & RE_MORE_FAST_SYNC)
    body += "<mchassis-member-fast-sync/>";
  // Only the first attribute lacks a leading space. Without RE_COMMIT_DETAIL the attribute string
  // starts with a space, which XML accepts.
  if (flags & RE_COMMIT_DETAIL)
    attrs += "detail=\"true\"";
  if (more & RE_MORE_SYNCED_VIA_PATCH)
    attrs += " synced-via-patch=\"true\"";
  // RE_COMMIT_AT takes precedence: <check/> is added only when no time is given.
  if (flags & RE_COMMIT_AT) {
    const char *iso = nullptr;
    if (when != 0) {
      auto f = H(tavix_time_isostr_nolocal);
      // iso stays null when the time hook is missing or returns null; an empty string is then sent
      // as the time.
      iso = f != nullptr ? f(when) : nullptr;
    }
    body += format("<at-time>%s</at-time>",
                   when == 0 ? "reboot" : xml_escape(iso != nullptr ? iso : "", false).c_str());
  } else if (flags & RE_COMMIT_CHECK) {
    body += "<check/>";
  }
  // Prepare and activate exclude each other; prepare wins when both bits are set.
  if (more & RE_MORE_PREPARE)
    body += "<prepare/>";
  else if (more & RE_MORE_ACTIVATE)
    body += "<activate/>";
  if (more & RE_MORE_EPHEMERAL_SYNC)
    attrs += " ephemeral-commit-sync=\"true\"";
  if (log != nullptr && log[0] != '\0')
    body += format("<log>%s</log>", xml_escape(log, false).c_str());
  // Only the body is measured; the attributes come from fixed strings.
  if (body.size() >= kElement) {
    commit_results_failure(client);
    error("buffer full, remote commit-configuration failed on %s", peer_name(peer));
    return RE_FAIL;
  }
  std::string req = format("<%s><commit-configuration %s>%s</commit-configuration></%s>\n", "rpc",
                           attrs.c_str(), body.c_str(), "rpc");
  int rc = send_request(client, peer, req);
  // fail_with leaves peer mode after the send; re_commit_read_reply enters it again before
  // reading.
  return fail_with(client, rc, "remote commit-configuration failed on ", peer);
}

extern "C" int re_commit_read_reply(void *client, void *peer, int quiet) {
  // Peer mode is re-entered because re_commit_send left it after sending.
  re_peer_mode_enter(peer);
  int rc = re_read_reply(client, peer, kWaitLong, quiet ? RE_REPLY_QUIET : RE_REPLY_COMMIT_RESULTS);
  if (rc == RE_OK)
    rc = send_check(client);
  return fail_with(client, rc, "remote commit-configuration failed on ", peer);
}

extern "C" int re_commit(void *client, void *peer, uint32_t flags, uint32_t more, uint64_t when,
                         const char *log, int quiet) {
  int rc = re_commit_send(client, peer, flags, more, when, log);
  // When the send fails, no reply is read and the send's result is returned.
  return rc == RE_OK ? re_commit_read_reply(client, peer, quiet) : rc;
}

// A null peer or rpc means there is nothing to send and counts as success. With wait at 0 the
// request is sent and no reply is read. Peer mode is left either way.
extern "C" int re_send_rpc(void *client, void *peer, const char *rpc, int wait, int reader_flags) {
  if (peer == nullptr || rpc == nullptr)
    return RE_OK;
  int rc = send_request(client, peer, rpc);
  if (rc == RE_OK && wait)
    rc = re_read_reply(client, peer, kWaitShort, reader_flags);
  re_peer_mode_leave();
  return rc;
}

namespace {

// `fmt` takes the action, the attribute name "url" and the escaped URL; escaping with true also
// turns '"' inside the attribute into an entity. The attribute part and the whole request are each
// checked with request_fits, and a failing check sends nothing.
int load_url_rpc(void *client, void *peer, const char *url, int wait, int reader_flags,
                 const char *action, const char *fmt) {
  if (peer == nullptr || url == nullptr)
    return RE_OK;
  // Example: action="override", url a/b gives `action="override" url="a/b" format="text" `.
  std::string attrs = format(fmt, action, "url", xml_escape(url, true).c_str());
  if (!request_fits(attrs, peer))
    return RE_FAIL;
  std::string req = format("%s <%s %s> %s %s", "<rpc>", "load-configuration", attrs.c_str(),
                           "</load-configuration>", "</rpc>");
  if (!request_fits(req, peer))
    return RE_FAIL;
  return re_send_rpc(client, peer, req.c_str(), wait, reader_flags);
}

} // namespace

extern "C" int re_send_load_override_rpc(void *client, void *peer, const char *url, int wait,
                                         int reader_flags) {
  return load_url_rpc(client, peer, url, wait, reader_flags, "action=\"override\"",
                      "%s %s=\"%s\" format=\"text\" ");
}

extern "C" int re_send_load_xml_diff_rpc(void *client, void *peer, const char *url, int wait,
                                         int reader_flags) {
  return load_url_rpc(client, peer, url, wait, reader_flags, "action=\"merge\"",
                      "%s %s=\"%s\" format=\"xml\" ");
}

extern "C" int re_send_open_config_rpc(void *client, void *peer, int kind, const char *instance,
                                       int reader_flags) {
  std::string body;
  // An unknown kind leaves the body empty, so a bare <open-configuration></open-configuration> is
  // sent.
  switch (kind) {
  case RE_OPEN_PRIVATE:
    body = "<private/>";
    break;
  case RE_OPEN_DYNAMIC:
    body = "<dynamic/>";
    break;
  case RE_OPEN_EPHEMERAL:
    // A null instance or "default" opens the plain ephemeral database. Any other name is escaped
    // into an ephemeral-instance element.
    if (instance == nullptr || std::strcmp(instance, "default") == 0)
      body = format("<%s/>", "ephemeral");
    else
      body = format("<ephemeral-instance>%s</ephemeral-instance>",
                    xml_escape(instance, false).c_str());
    break;
  case RE_OPEN_BATCH:
    body = "<batch/>";
    break;
  default:
    break;
  }
  if (!request_fits(body, peer))
    return RE_FAIL;
  std::string req = "<rpc><open-configuration>";
  req.append(body).append("</open-configuration></rpc>");
  if (!request_fits(req, peer))
    return RE_FAIL;
  // Sizes are checked even without a peer; only then does a null peer count as success with
  // nothing sent.
  if (peer == nullptr)
    return RE_OK;
  int rc = send_request(client, peer, req);
  if (rc == RE_OK)
    rc = re_read_reply(client, peer, kWaitShort, reader_flags);
  re_peer_mode_leave();
  return rc;
}

extern "C" int re_db_revision_other_re(void *client, void *peer, char **revision, int *flag) {
  // flag is reset first, so it reads 0 on every early return.
  if (flag != nullptr)
    *flag = 0;
  if (client != nullptr && (client_aborted() || re_state.rs_broken))
    return RE_FAIL;
  int rc = send_request(client, peer,
                        format("<%s><get-commit-revision-information/></%s>\n", "rpc", "rpc"));
  if (rc != RE_OK) {
    re_peer_mode_leave();
    return rc;
  }
  bool in_info = false, in_rev = false, in_error = false;
  // The tokens are followed as a small state machine. in_info is never cleared once set, while
  // in_rev ends with its closing tag. An error tag anywhere in the reply marks the whole reply as
  // failed.
  rc = re_read_reply_tokens(client, peer, kWaitRevision, [&](int type, const char *text) {
    if (type == XML_TOKEN_START) {
      if (std::strcmp(text, ODL_TAG_ERROR) == 0 || std::strcmp(text, ODL_TAG_ERROR3) == 0)
        in_error = true;
      else if (std::strcmp(text, ODL_TAG_REV_INFO) == 0)
        in_info = true;
      else if (std::strcmp(text, ODL_TAG_REVISION) == 0)
        in_rev = true;
    } else if (type == XML_TOKEN_DATA) {
      // Revision text is taken only inside both the information and the revision elements and
      // before any error tag. Each new match frees the previous string, so the last one wins, and
      // the caller owns what strdup returns.
      if (in_info && in_rev && !in_error && revision != nullptr) {
        std::free(*revision);
        *revision = strdup(text);
      }
    } else if (type == XML_TOKEN_EMPTY) {
      if (in_info && std::strcmp(text, ODL_TAG_REV_FLAG) == 0 && flag != nullptr)
        *flag = 1;
    } else if (type == XML_TOKEN_END) {
      if (std::strcmp(text, ODL_TAG_REVISION) == 0)
        in_rev = false;
    }
  });
  re_peer_mode_leave();
  // A reply that was read successfully but carried an error tag becomes RE_FAIL. *revision may
  // already hold a value taken before the error tag.
  return rc == RE_OK && in_error ? RE_FAIL : rc;
}

extern "C" int set_login_name_other_re(void *client, void *peer, uint32_t flags) {
  tavs_client_t *c = client_data();
  // Missing client data or names become empty strings. RE_COMMIT_ROOT_LOGIN forces "root" as the
  // effective login, whatever the client's login is.
  const char *user = c != nullptr && c->tc_user != nullptr ? c->tc_user : "";
  const char *login = (flags & RE_COMMIT_ROOT_LOGIN)           ? "root"
                      : c != nullptr && c->tc_login != nullptr ? c->tc_login
                                                               : "";
  std::string req =
      format("<%s><set-login-name><name>%s</name><effective-login-name>%s"
             "</effective-login-name></set-login-name></%s>\n",
             "rpc", xml_escape(user, false).c_str(), xml_escape(login, false).c_str(), "rpc");
  int rc = send_request(client, peer, req);
  if (rc == RE_OK)
    rc = re_read_reply(client, peer, kWaitShort, RE_REPLY_QUIET);
  // Unsolicited messages are processed even when the send or the reply failed, provided there is a
  // client and the hook is present.
  if (client != nullptr)
    if (auto unsol = H(mgmt_peer_process_unsolicited))
      unsol(client);
  re_peer_mode_leave();
  return rc;
}

extern "C" int send_delete_file_rpc_to_other_re(void *client, void *peer, const char *path,
                                                int prog) {
  if (path == nullptr)
    return RE_FAIL;
  // The earlier peer mode is kept, so a caller already in peer mode stays in it; only a mode
  // entered here is left.
  bool was = re_state.rs_peer_mode;
  re_peer_mode_enter(peer);
  progress(prog, "sending file-delete rpc to %s", peer_name(peer));
  int rc = send_request(client, peer,
                        format("<%s><file-delete><path>%s</path></file-delete></%s>\n", "rpc",
                               xml_escape(path, false).c_str(), "rpc"));
  if (rc == RE_OK)
    rc = re_read_reply(client, peer, kWaitShort, kCommitResultsFlags);
  if (!was)
    re_peer_mode_leave();
  return rc;
}

// The unlock runs only for a locked record, and its result is ignored before the close. Zeroing
// the record makes its peer null, so later walks of the array end at it.
extern "C" void re_close_unlock(void *client, re_conn_t *conn) {
  if (conn == nullptr)
    return;
  if (conn->rc_peer != nullptr) {
    if (conn->rc_locked)
      re_db_unlock(client, conn->rc_peer);
    re_close(0, conn->rc_peer);
  }
  std::memset(conn, 0, sizeof *conn);
}

extern "C" void re_close_unlock_all(void *client, re_conn_t *conns, int selected_only) {
  if (conns == nullptr)
    return;
  // The walk ends at the first record with a null peer. Failed records are skipped, and so are
  // unselected ones when selected_only is set.
  for (re_conn_t *c = conns; c->rc_peer != nullptr; ++c) {
    if (c->rc_failed || (selected_only && !c->rc_selected))
      continue;
    re_close_unlock(client, c);
  }
}
