// The reply primitives every request uses: sending in peer mode with the
// send check, waiting for the other engine while serving the local client,
// and reading one XML reply token by token, relaying it to the local client.
//
// Waits use poll(2): descriptors of any number work (a select(2) set stops at
// 1023). Every wait limit goes through the time seam, so tests can scale the
// fixed 60, 300 and 3600 second limits down.
#include <cerrno>
#include <cstring>
#include <poll.h>

#include <tavix/base/time_seam.h>

#include "internal.h"

namespace tavix::dovar {

namespace {

// Opening any of these sets re_read_reply's error state and deepens its error nesting.
bool is_error_role(const char *n) {
  return std::strcmp(n, ODL_TAG_ERROR) == 0 || std::strcmp(n, ODL_TAG_WARNING) == 0 ||
         std::strcmp(n, ODL_TAG_ERROR3) == 0 || std::strcmp(n, ODL_TAG_ERROR4) == 0;
}

// These empty elements reset the error state to 0.
bool is_success(const char *n) {
  return std::strcmp(n, ODL_TAG_SUCCESS1) == 0 || std::strcmp(n, ODL_TAG_SUCCESS2) == 0 ||
         std::strcmp(n, ODL_TAG_SUCCESS3) == 0;
}

// Envelope elements are never passed to the client, neither start nor end.
bool never_relayed(const char *n) {
  return std::strcmp(n, ODL_TAG_REPLY) == 0 || std::strcmp(n, ODL_TAG_ENGINE_ITEM) == 0 ||
         std::strcmp(n, ODL_TAG_ENVELOPE) == 0;
}

// Elements that are still relayed inside an error when only errors are shown; a missing predicate
// means none are.
bool error_part(const char *n) {
  auto f = H(is_xml_error_tag);
  return f != nullptr && f(n) != 0;
}

void open_commit_results(void *client, const std::string &engine) {
  if (auto f = H(xml_emit_commit_results))
    f(client, 1, 0, 0, 0, engine.c_str());
}

// Pending client input is processed, then its output flushed; only a flush returning nonzero gives
// false, and missing functions do not fail.
bool serve_client(void *client) {
  auto unsol = H(mgmt_peer_process_unsolicited);
  auto flush = H(mgmt_peer_flush_output);
  if (unsol != nullptr)
    unsol(client);
  return flush == nullptr || flush(client) == 0;
}

} // namespace

// rest goes after one space: "<", "a", "x=\"1\"", "/>" gives <a x="1"/>; a null or empty rest
// gives <a/>.
void tag_append(std::string &out, std::string_view open, const char *name, const char *rest,
                std::string_view close) {
  out.append(open).append(name);
  if (rest != nullptr && rest[0] != '\0')
    out.append(1, ' ').append(rest);
  out.append(close);
}

std::string tag_text(const char *open, const char *name, const char *rest, const char *close) {
  std::string s;
  tag_append(s, open, name, rest, close);
  return s;
}

// The text is copied so it ends in NUL, and sent through "%s" so a percent sign in it is not read
// as a format.
int send_text(void *peer, std::string_view text) {
  auto send = H(xml_send_mode);
  if (send == nullptr || peer == nullptr)
    return -1;
  std::string s(text);
  return send(peer, XML_SEND_TAG, "%s", s.c_str()) < 0 ? -1 : 0;
}

// Run after a send: the client is served, and a connection seen as broken fails even when the
// write succeeded.
int send_check(void *client) {
  if (client != nullptr && !serve_client(client))
    return RE_FAIL;
  if (re_state.rs_broken) {
    error("Connection to %s has been broken", connected_name());
    return RE_FAIL;
  }
  return RE_OK;
}

int send_reported(void *peer, std::string_view text) {
  if (send_text(peer, text) == 0)
    return RE_OK;
  return send_failed();
}

int send_failed() {
  error("error sending xml to %s", connected_name());
  // The write failed: a SIGPIPE seen meanwhile is reported here, where it is
  // safe to, not in the handler.
  if (re_state.rs_broken)
    error("Connection to %s has been broken", connected_name());
  return RE_FAIL;
}

// The bound is exclusive: a request of exactly kSmallRequest bytes is refused.
bool request_fits(std::string_view text, void *peer) {
  if (text.size() < kSmallRequest)
    return true;
  error("request too long, not sent to %s", peer_name(peer));
  return false;
}

// Returns with peer mode entered in every case; the caller must leave it.
int send_request(void *client, void *peer, std::string_view text) {
  re_peer_mode_enter(peer);
  if (send_reported(peer, text) != RE_OK)
    return RE_FAIL;
  return send_check(client);
}

// Client output goes out with peer mode left; the mode and connected name are saved first, and the
// name is copied back after re-entering with no peer.
void relay(void *client, int mode, const std::string &text) {
  auto send = H(xml_send_mode);
  if (send == nullptr)
    return;
  bool was = re_state.rs_peer_mode;
  std::string name = re_state.rs_connected;
  re_peer_mode_leave();
  send(client, mode, "%s", text.c_str());
  if (was) {
    re_peer_mode_enter(nullptr);
    std::snprintf(re_state.rs_connected, sizeof re_state.rs_connected, "%s", name.c_str());
  }
}

void commit_results_failure(void *client) {
  if (auto f = H(xml_emit_commit_results))
    f(client, 3, 512, 0, 3, nullptr);
}

// Ready means the peer has buffered input or a readable descriptor; aborted is set only when
// serving the client fails or the connection is broken.
int re_wait_input(void *client, void *peer, int seconds, int *aborted) {
  if (aborted != nullptr)
    *aborted = 0;
  if (client != nullptr && (!serve_client(client) || re_state.rs_broken)) {
    if (aborted != nullptr)
      *aborted = 1;
    return RE_FAIL;
  }
  auto buffered = H(mgmt_peer_buffered);
  auto fd_of = H(mgmt_peer_get_fd);
  if (buffered == nullptr || fd_of == nullptr)
    return RE_FAIL;
  if (buffered(peer) > 0)
    return RE_OK;
  // For example 60 seconds becomes scaled_ms(60000); zero or less polls once without waiting and
  // then fails, with no timeout message.
  int limit = seconds > 0 ? base::scaled_ms(seconds * 1000) : 0;
  int client_fd = client != nullptr ? fd_of(client) : -1;
  for (;;) {
    pollfd p[2] = {{fd_of(peer), POLLIN | POLLPRI, 0}, {client_fd, POLLIN, 0}};
    // Without a client descriptor only the peer entry is polled.
    int n = poll(p, client_fd >= 0 ? 2 : 1, limit);
    // An interrupted poll restarts with the full limit.
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      error("error waiting for response from %s : %s", peer_name(peer), strerror(errno));
      return RE_FAIL;
    }
    if (n == 0) {
      if (seconds > 0)
        error("timeout waiting for response from %s", peer_name(peer));
      return RE_FAIL;
    }
    // Peer readiness is checked before the client, so a ready peer always wins.
    if (p[0].revents != 0)
      return RE_OK;
    if (seconds <= 0)
      return RE_FAIL;
    if (p[1].revents != 0) {
      if (!serve_client(client)) {
        if (aborted != nullptr)
          *aborted = 1;
        return RE_FAIL;
      }
      // A hung-up client keeps reporting readiness; dropping it from the poll stops the loop
      // spinning on it.
      if (p[1].revents & (POLLHUP | POLLERR | POLLNVAL))
        client_fd = -1; // its input ended: no longer watched
    }
  }
}

int re_read_reply(void *client, void *peer, int seconds, int flags) {
  auto match = H(xml_input_match);
  if (match == nullptr)
    return RE_FAIL;
  const bool quiet = flags & RE_REPLY_QUIET;
  const bool errors_only = flags & RE_REPLY_ERRORS_ONLY;
  const bool commit_results = flags & RE_REPLY_COMMIT_RESULTS;
  const bool as_warnings = flags & RE_REPLY_ERRORS_AS_WARNINGS;
  std::string engine = peer_name(peer);
  // Becomes 1 when an error-role element opens and 0 at a success, reset or URL empty element;
  // returned when the reply ends.
  int error_state = 0;
  int error_depth = 0;  // open error-role elements
  // Same-name nesting is counted: <a><a></a></a> takes skip_depth from 1 to 2 and back to 0 before
  // skipping stops.
  std::string skipping; // element skipped with its data inside an error
  int skip_depth = 0;
  bool in_message = false, in_warning = false, url_armed = false, prev_item = false;
  int type = 0;
  char *text = nullptr, *rest = nullptr;
  for (;;) {
    re_peer_mode_enter(peer);
    int aborted = 0;
    if (re_wait_input(client, peer, seconds, &aborted) != 0)
      return aborted ? RE_FAIL : seconds > 0 ? RE_TIMEOUT : error_state;
    if (match(peer, nullptr, &type, &text, &rest, 0) == 0) {
      error("error communicating with %s", connected_name());
      return RE_FAIL;
    }
    // Right after an engine item start, its name is read as start, data and end and becomes the
    // engine named in later commit results; none of it is relayed.
    if (prev_item && type == XML_TOKEN_START && std::strcmp(text, ODL_TAG_ENGINE_NAME) == 0) {
      if (match(peer, nullptr, &type, &text, &rest, 0) == 0 || type != XML_TOKEN_DATA) {
        error("Expected name, received %s", type == XML_TOKEN_DATA || text == nullptr ? "" : text);
        return RE_FAIL;
      }
      engine = text;
      if (match(peer, nullptr, &type, &text, &rest, 0) == 0 || type != XML_TOKEN_END ||
          std::strcmp(text, ODL_TAG_ENGINE_NAME) != 0) {
        error("Unexpected tag %s", text != nullptr ? text : "");
        return RE_FAIL;
      }
      prev_item = false;
      continue;
    }
    prev_item = type == XML_TOKEN_START && std::strcmp(text, ODL_TAG_ENGINE_ITEM) == 0;
    switch (type) {
    case XML_TOKEN_START: {
      if (never_relayed(text))
        break;
      if (skip_depth > 0) {
        if (skipping == text)
          ++skip_depth;
        break;
      }
      bool err = is_error_role(text);
      if (err) {
        ++error_depth;
        error_state = 1;
      }
      // With as_warnings, error tags are relayed as warnings, and "syntax error" inside a
      // warning's message is replaced.
      bool is_warning = std::strcmp(text, ODL_TAG_WARNING) == 0 ||
                        (as_warnings && std::strcmp(text, ODL_TAG_ERROR) == 0);
      if (as_warnings) {
        if (is_warning)
          in_warning = true;
        if (std::strcmp(text, ODL_TAG_MESSAGE) == 0)
          in_message = true;
      }
      // When only errors are shown, starts outside any error are dropped, and inside one, an
      // element that is no error part is skipped with all it holds.
      if (!err && errors_only) {
        if (error_depth == 0)
          break;
        if (!error_part(text)) {
          skipping = text;
          skip_depth = 1;
          break;
        }
      }
      if (quiet)
        break;
      // The commit-results opening is sent before an error or commit-results element is relayed.
      if (commit_results && (err || std::strcmp(text, ODL_TAG_COMMIT_RESULTS) == 0))
        open_commit_results(client, engine);
      const char *name =
          as_warnings && std::strcmp(text, ODL_TAG_ERROR) == 0 ? ODL_TAG_WARNING : text;
      relay(client, std::strcmp(text, ODL_TAG_PLAIN) == 0 ? XML_SEND_PLAIN : XML_SEND_TAG,
            tag_text("<", name, rest, ">"));
      break;
    }
    case XML_TOKEN_DATA: {
      // Once a URL element has been seen, every later data token is stored, whether relayed or
      // not.
      if (url_armed)
        store_other_re_url(text);
      if (skip_depth > 0 || quiet || (errors_only && error_depth == 0))
        break;
      std::string data = text;
      if (as_warnings && in_warning && in_message && data == "syntax error")
        data = "unsupported command";
      relay(client, XML_SEND_DATA, data);
      break;
    }
    case XML_TOKEN_END: {
      // The relay left peer mode; it is entered again before the error state is returned.
      if (std::strcmp(text, ODL_TAG_REPLY) == 0) {
        re_peer_mode_enter(peer);
        return error_state;
      }
      if (never_relayed(text))
        break;
      if (skip_depth > 0) {
        if (skipping == text && --skip_depth == 0)
          skipping.clear();
        break;
      }
      bool err = is_error_role(text);
      // Taken before the decrement, so the end of the outermost error still counts as inside and
      // is relayed.
      bool inside = error_depth > 0;
      if (err && error_depth > 0)
        --error_depth;
      if (std::strcmp(text, ODL_TAG_MESSAGE) == 0)
        in_message = false;
      if (std::strcmp(text, ODL_TAG_WARNING) == 0 || std::strcmp(text, ODL_TAG_ERROR) == 0)
        in_warning = false;
      if (quiet || (errors_only && !(inside && (err || error_part(text)))))
        break;
      const char *name =
          as_warnings && std::strcmp(text, ODL_TAG_ERROR) == 0 ? ODL_TAG_WARNING : text;
      relay(client, XML_SEND_TAG, tag_text("</", name, nullptr, ">"));
      break;
    }
    case XML_TOKEN_EMPTY: {
      // These state changes happen even when quiet, skipping, or outside errors.
      if (is_success(text)) {
        if (!quiet)
          open_commit_results(client, engine);
        error_state = 0;
      } else if (std::strcmp(text, ODL_TAG_RESET) == 0) {
        error_state = 0;
      } else if (std::strcmp(text, ODL_TAG_URL) == 0) {
        error_state = 0;
        url_armed = true;
      }
      if (skip_depth > 0 || quiet || never_relayed(text) || (errors_only && error_depth == 0))
        break;
      relay(client, XML_SEND_TAG, tag_text("<", text, rest, "/>"));
      break;
    }
    // An abort from the client's side fails the read and is marked on the client.
    case XML_TOKEN_ABORT:
      set_client_abort();
      return RE_FAIL;
    default:
      error("Unexpected reply from %s", connected_name());
      if (auto dbg = H(tavs_dbgout))
        dbg("read_response: tag=%s, type=%d, rest=%s\n", text != nullptr ? text : "(null)", type,
            rest != nullptr ? rest : "(null)");
      return RE_FAIL;
    }
  }
}

} // namespace tavix::dovar
