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

// The open element names of the reply, end to end in one buffer, each with
// its NUL, and where each starts: a push copies the name's bytes, and no name
// is allocated on its own.
class NameStack {
public:
  NameStack() {
    starts_.reserve(kStackStart);
    text_.reserve(kStackStart * 16);
  }
  void push(const char *name) {
    if (starts_.size() == starts_.capacity())
      starts_.reserve(starts_.capacity() * 2);
    starts_.push_back(text_.size());
    text_.append(name).push_back('\0');
  }
  void pop() {
    if (starts_.empty())
      return;
    text_.resize(starts_.back());
    starts_.pop_back();
  }
  // Valid until the next push or pop.
  const char *top() const { return starts_.empty() ? "" : text_.data() + starts_.back(); }

private:
  std::vector<size_t> starts_;
  std::string text_;
};

// Output for the client, gathered while the other engine's input is at hand
// and sent in one piece before the relay waits (or at 64 KiB): one send per
// input chunk instead of one per token, each of which leaves and re-enters
// peer mode.
class Pending {
public:
  explicit Pending(void *client) : client_(client) { text_.reserve(kFlushAt + 1024); }
  ~Pending() { flush(); }
  void add(std::string_view text) {
    text_.append(text);
    flush_if_full();
  }
  // A start, end or empty element tag (see tag_append).
  void tag(std::string_view open, const char *name, const char *rest, std::string_view close) {
    tag_append(text_, open, name, rest, close);
    flush_if_full();
  }
  void flush() {
    if (text_.empty())
      return;
    relay(client_, XML_SEND_PLAIN, text_);
    text_.clear();
  }

private:
  static constexpr size_t kFlushAt = 64 * 1024;
  void flush_if_full() {
    if (text_.size() >= kFlushAt)
      flush();
  }
  void *client_;
  std::string text_;
};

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
  Pending out(client);
  auto buffered = H(mgmt_peer_buffered);
  for (;;) {
    re_peer_mode_enter(peer);
    if (buffered == nullptr || buffered(peer) == 0)
      out.flush(); // the relay may wait now: the client sees what came
    int aborted = 0;
    if (re_wait_input(client, peer, limit, &aborted) != RE_OK)
      return aborted ? RE_FAIL : limit != 0 ? RE_TIMEOUT : RE_OK;
    int type = 0;
    char *text = nullptr, *rest = nullptr;
    if (match(peer, nullptr, &type, &text, &rest, 0) == 0 || text == nullptr) {
      error("error communicating with %s", pname.c_str());
      return RE_FAIL;
    }
    if ((type == XML_TOKEN_START || type == XML_TOKEN_END) && is_name(text, ODL_TAG_REPLY)) {
      if (type == XML_TOKEN_END) {
        if (wrapping && item_open)
          out.add("</" ODL_TAG_ENGINE_ITEM ">\n");
        return RE_OK;
      }
      if (wrapping)
        pending = true;
      continue;
    }
    if (is_name(text, ODL_TAG_MULTI_RESULTS)) {
      // The other engine wraps its items itself: one wrapper, here.
      if (type == XML_TOKEN_START) {
        out.flush();
        if (!cb_only)
          wrapper_open(client);
        wrapping = false;
        pending = false;
      }
      continue;
    }
    if (wrapping && pending) {
      if (!cb_only) {
        out.flush();
        wrapper_open(client);
        std::string item = "<" ODL_TAG_ENGINE_ITEM ">\n<" ODL_TAG_ENGINE_NAME ">";
        item.append(xml_escape(engine, false)).append("</" ODL_TAG_ENGINE_NAME ">\n");
        out.add(item);
        item_open = true;
      }
      pending = false;
    }
    if (cb != nullptr && cb_only) {
      // In callback-only mode the callback shows what it keeps, with the
      // host's own methods.
      bool was = re_state.rs_peer_mode;
      re_peer_mode_leave();
      cb(type, type == XML_TOKEN_START ? text : stack.top(), text, data);
      if (was)
        re_peer_mode_enter(peer);
    } else if (cb != nullptr) {
      // Beside the relay the callback only looks (the relay shows).
      cb(type, type == XML_TOKEN_START ? text : stack.top(), text, data);
    }
    switch (type) {
    case XML_TOKEN_START:
      stack.push(text);
      if (!cb_only) {
        if (last == XML_TOKEN_START)
          out.add("\n");
        out.tag("<", text, rest, ">");
      }
      break;
    case XML_TOKEN_DATA:
      if (!cb_only) {
        if (last == XML_TOKEN_DATA)
          out.add("\n");
        out.add(text);
      }
      break;
    case XML_TOKEN_END:
      stack.pop();
      if (!cb_only)
        out.tag("</", text, nullptr, ">");
      break;
    case XML_TOKEN_EMPTY:
      if (!cb_only)
        out.tag("<", text, rest, "/>");
      break;
    case XML_TOKEN_ABORT:
      out.flush();
      set_client_abort();
      return RE_FAIL;
    default:
      out.flush();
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
