// The relay of a forwarded command's reply: each token the other engine sends
// is shown to the local client as it arrives, wrapped in an engine item
// ("multi-routing-engine-item" with the engine's "re-name") inside the
// client's multi-engine wrapper, unless the other engine already wraps its
// output itself.
//
// The relay keeps a stack of the open element names so that a token callback
// learns the innermost open element. The stack starts with room for 128 names
// and doubles when it fills; an end tag that arrives while nothing is open
// pops nothing, so an unbalanced reply cannot underflow it.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "internal.h"

namespace tavix::dovar {
namespace {

constexpr size_t kStackStart = 128;

// The open element names of the reply.
class NameStack {
public:
  NameStack() { names_.reserve(kStackStart); }
  void push(const char *name) {
    if (names_.size() == names_.capacity())
      names_.reserve(names_.capacity() * 2);
    names_.emplace_back(name);
  }
  void pop() {
    if (!names_.empty())
      names_.pop_back();
  }
  const char *top() const { return names_.empty() ? "" : names_.back().c_str(); }

private:
  std::vector<std::string> names_;
};

std::string tag(const char *open, const char *name, const char *rest, const char *close) {
  std::string s = open;
  s += name;
  if (rest != nullptr && rest[0] != '\0') {
    s += ' ';
    s += rest;
  }
  s += close;
  return s;
}

int relay_tokens(void *client, void *peer, int limit, int relay_flag, const char *re_name,
                 relay_cb_t cb, void *data, int cb_only) {
  auto match = H(xml_input_match);
  if (match == nullptr)
    return RE_FAIL;
  const char *engine = re_name;
  if (engine != nullptr)
    is_iri5_target(&engine, 1);
  bool wrapping = engine != nullptr && relay_flag != 0;
  bool pending = false, item_open = false;
  int last = 0; // type of the last token relayed
  NameStack stack;
  std::string pname = peer_name(peer);
  for (;;) {
    re_peer_mode_enter(peer);
    int aborted = 0;
    if (re_wait_input(client, peer, limit, &aborted) != RE_OK)
      return aborted ? RE_FAIL : limit != 0 ? RE_TIMEOUT : RE_OK;
    int type = 0;
    char *text = nullptr, *rest = nullptr;
    if (match(peer, nullptr, &type, &text, &rest, 0) == 0 || text == nullptr) {
      error("error communicating with %s", pname.c_str());
      return RE_FAIL;
    }
    if (std::strcmp(text, ODL_TAG_REPLY) == 0 &&
        (type == XML_TOKEN_START || type == XML_TOKEN_END)) {
      if (type == XML_TOKEN_END) {
        if (wrapping && item_open)
          relay(client, XML_SEND_TAG, "</" ODL_TAG_ENGINE_ITEM ">\n");
        return RE_OK;
      }
      if (wrapping)
        pending = true;
      continue;
    }
    if (std::strcmp(text, ODL_TAG_MULTI_RESULTS) == 0) {
      // The other engine wraps its items itself: one wrapper, here.
      if (type == XML_TOKEN_START) {
        if (!cb_only)
          wrapper_open(client);
        wrapping = false;
        pending = false;
      }
      continue;
    }
    if (wrapping && pending) {
      if (!cb_only) {
        wrapper_open(client);
        std::string item = "<" ODL_TAG_ENGINE_ITEM ">\n<" ODL_TAG_ENGINE_NAME ">";
        item.append(xml_escape(engine, false)).append("</" ODL_TAG_ENGINE_NAME ">\n");
        relay(client, XML_SEND_PLAIN, item);
        item_open = true;
      }
      pending = false;
    }
    if (cb != nullptr) {
      // The callback runs with the host's own methods: it may show text.
      bool was = re_state.rs_peer_mode;
      re_peer_mode_leave();
      cb(type, type == XML_TOKEN_START ? text : stack.top(), text, data);
      if (was)
        re_peer_mode_enter(peer);
    }
    switch (type) {
    case XML_TOKEN_START:
      stack.push(text);
      if (!cb_only) {
        if (last == XML_TOKEN_START)
          relay(client, XML_SEND_PLAIN, "\n");
        relay(client, XML_SEND_PLAIN, tag("<", text, rest, ">"));
      }
      break;
    case XML_TOKEN_DATA:
      if (!cb_only)
        relay(client, XML_SEND_DATA, format("%s%s", last == XML_TOKEN_DATA ? "\n" : "", text));
      break;
    case XML_TOKEN_END:
      stack.pop();
      if (!cb_only)
        relay(client, XML_SEND_TAG, tag("</", text, nullptr, ">"));
      break;
    case XML_TOKEN_EMPTY:
      if (!cb_only)
        relay(client, XML_SEND_TAG, tag("<", text, rest, "/>"));
      break;
    case XML_TOKEN_ABORT:
      set_client_abort();
      return RE_FAIL;
    default:
      error("Unexpected reply from %s", pname.c_str());
      if (auto dbg = H(tavs_dbgout))
        dbg("read_response: tag=%s, type=%d, rest=%s\n", text, type,
            rest != nullptr ? rest : "(null)");
      return RE_FAIL;
    }
    last = type;
  }
}

} // namespace

int re_relay_reply(void *client, void *peer, int limit, int relay_flag, const char *re_name,
                   relay_cb_t cb, void *data, int cb_only) {
  try {
    return relay_tokens(client, peer, limit, relay_flag, re_name, cb, data, cb_only);
  } catch (const std::bad_alloc &) {
    error("Couldn't allocate memory");
    return RE_FAIL;
  }
}

} // namespace tavix::dovar
