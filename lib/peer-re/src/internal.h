// State and helpers shared by the files of libdovar.
//
// re_state is the one process-wide session record: zero at load, touched by
// the single host thread only, except for the broken flag, which the SIGPIPE
// handler sets (a sig_atomic_t so that the handler's store is whole).
#ifndef TAVIX_LIB_PEER_RE_SRC_INTERNAL_H
#define TAVIX_LIB_PEER_RE_SRC_INTERNAL_H

#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "bind.h"
#include "dovar.h"

namespace tavix::dovar {

constexpr size_t kNameLen = 85; // engine names, as the platform forms them

struct ReState {
  char *rs_url = nullptr;                  // other engine's URL of a pulled file
  volatile sig_atomic_t rs_broken = 0;     // set by the SIGPIPE handler
  bool rs_peer_mode = false;               // host methods switched to the peer
  char rs_connected[kNameLen] = {};        // display name of the engine talked to
  bool rs_wrapper = false;                 // local multi-engine wrapper open
  xml_get_method_t rs_saved_get = nullptr; // host methods before peer mode
  xml_eof_method_t rs_saved_eof = nullptr;
  xml_send_method_t rs_saved_send = nullptr;
  struct sigaction rs_saved_pipe {}; // SIGPIPE disposition before peer mode
};
extern ReState re_state;

// Time limits of the replies, in seconds.
constexpr int kWaitShort = 300;
constexpr int kWaitLong = 3600;
constexpr int kWaitRevision = 60;

// Messages: level 0 none, 1 warning, other error.
void report(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void progress(int flag, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
std::string vformat(const char *fmt, va_list ap);
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The client record of the host, or NULL.
tavs_client_t *client_data();
bool client_aborted();
void set_client_abort();

// Text escaped for XML: &, <, > and, for attributes, '"'.
std::string xml_escape(std::string_view in, bool attribute);
// open + name [+ ' ' + rest] + close: a start, end or empty element tag.
std::string tag_text(const char *open, const char *name, const char *rest, const char *close);
// The same tag appended to out.
void tag_append(std::string &out, std::string_view open, const char *name, const char *rest,
                std::string_view close);
void xml_escape_append(std::string &out, std::string_view in, bool attribute);

// Peer mode (host methods switched to the peer, SIGPIPE caught).
void re_peer_mode_enter(void *peer);
void re_peer_mode_leave();
void re_set_connected_name(const char *name);
const char *connected_name(); // "unknown" when empty
// Model id of this platform's product row; 0 when no row is bound.
unsigned current_model();
const char *peer_name(void *peer);

// Sends text to the peer in peer mode through the host's send method.
int send_text(void *peer, std::string_view text);
// Sends text; a failure reports "error sending xml to %s" and, when the
// connection broke, "Connection to %s has been broken". 0 or 1.
int send_reported(void *peer, std::string_view text);
// Reports a failed send as send_reported does; 1.
int send_failed();
// The send check after a request: 1 when the client's pending input failed
// its flush or the connection broke, else 0.
int send_check(void *client);
// Sends one request in peer mode: entering it, the text, the send check.
int send_request(void *client, void *peer, std::string_view text);
// Requests and their variable parts built within a fixed limit stay below
// this many bytes; one that does not fit is refused whole, as a request cut
// short would name another file or element.
constexpr size_t kSmallRequest = 256;
// true when text is below kSmallRequest bytes; else reports "request too
// long, not sent to <peer>" and returns false.
bool request_fits(std::string_view text, void *peer);

// Reply primitives.
int re_wait_input(void *client, void *peer, int seconds, int *aborted);
int re_read_reply(void *client, void *peer, int seconds, int flags);

// Reads one reply token by token in peer mode, waiting up to `seconds` for
// each token while serving the client, and hands every token but an abort
// and the closing reply tag to on_token(type, text); nothing is relayed.
// RE_OK at the closing reply tag; RE_TIMEOUT when a wait ran out; RE_FAIL
// when the client stopped the wait, a token could not be read, or the peer
// aborted (the client is then marked aborted). Peer mode stays on.
template <class OnToken>
int re_read_reply_tokens(void *client, void *peer, int seconds, OnToken &&on_token) {
  auto match = H(xml_input_match);
  int type = 0;
  char *text = nullptr, *rest = nullptr;
  for (;;) {
    int aborted = 0;
    re_peer_mode_enter(peer);
    if (re_wait_input(client, peer, seconds, &aborted) != 0)
      return aborted ? RE_FAIL : RE_TIMEOUT;
    if (match == nullptr || match(peer, nullptr, &type, &text, &rest, 0) == 0)
      return RE_FAIL;
    if (type == XML_TOKEN_ABORT) {
      set_client_abort();
      return RE_FAIL;
    }
    if (type == XML_TOKEN_END && std::strcmp(text, ODL_TAG_REPLY) == 0)
      return RE_OK;
    on_token(type, text);
  }
}
// Relays text to the local client with peer mode off (mode: XML_SEND_*).
void relay(void *client, int mode, const std::string &text);

// The commit-results failure form.
void commit_results_failure(void *client);

void store_other_re_url(const char *url);

// The relay of a forwarded command's reply (relay.cpp). The callback sees
// every token: (type, innermost open element or "", text, data).
using relay_cb_t = void (*)(int type, const char *element, const char *text, void *data);
int re_relay_reply(void *client, void *peer, int limit, int relay_flag, const char *re_name,
                   relay_cb_t cb, void *data, int cb_only);

// name == lit, the first byte compared in place: on the relay's path most
// names differ there, and a call per token is saved.
inline bool is_name(const char *name, const char *lit) {
  return name[0] == lit[0] && std::strcmp(name, lit) == 0;
}

// A bound predicate's answer, 0 when the name is missing.
inline int call_pred(int (*f)()) {
  return f != nullptr ? f() : 0;
}

// Forwarding helpers shared by the forwarders (forward.cpp).
// The command's client connection (the host's), or NULL.
void *command_client(const void *cmd);
// Connects with family 41 at the level; reports through re_connect_af.
void *connect_engine(const char *name, int level);
// Sends "<rpc>body</rpc>\n" (body as it stands) in peer mode: 0 or 1.
int send_rpc_body(void *peer, std::string_view body);
// Opens / closes the local multi-engine wrapper on the client.
void wrapper_open(void *client);
void wrapper_close(void *client);
// Shows a line to the client as the host shows output.
void show_line(void *client, const std::string &line);

} // namespace tavix::dovar

#endif
