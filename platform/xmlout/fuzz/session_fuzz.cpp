// Fuzz target of the session helpers: the handshake, the token reader over
// the current get method and the command RPC, with a reader installed that
// hands out tokens taken from the input, or with none (the default method).
//
// Input: byte 0 bit 0 installs the reader, the other bits are the session
// version; then the host name up to the first "\n"; then one token a line,
// its first character the type digit (3 start, 4 data, 5 end, 8 empty) and
// the rest its text. Oracles: the handshake succeeds exactly when the reader
// gave the session's start tag, and the host name and the RPC body reach
// the output escaped.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "xml_session.h"
#include "xmlout.h"

namespace {

std::string g_out;

int capture(void *, const char *fmt, ...) {
  // Every helper sends "%s" and its text.
  if (std::strcmp(fmt, "%s") != 0)
    std::abort();
  va_list ap;
  va_start(ap, fmt);
  g_out.append(va_arg(ap, const char *));
  va_end(ap);
  return 0;
}

struct Token {
  int type;
  std::string text;
};

struct Feed {
  std::vector<Token> tokens;
  size_t next = 0;
  std::string rest;
};

// A reader of the shape xml_input_match calls.
int feed_reader(void *conn, int *type, char **text, char **rest) {
  auto *f = static_cast<Feed *>(conn);
  if (f->next == f->tokens.size())
    return 0;
  Token &t = f->tokens[f->next++];
  *type = t.type;
  *text = t.text.data();
  *rest = f->rest.data();
  return 1;
}

// The hello ends with the host name quoted and escaped: no "<" inside the
// quotes, and nothing but the tag's end after them.
bool hello_escaped(std::string_view s) {
  constexpr std::string_view kKey = "hostname=\"";
  size_t at = s.find(kKey);
  if (at == std::string_view::npos)
    return false;
  at += kKey.size();
  size_t end = s.find('"', at);
  return end != std::string_view::npos &&
         s.substr(at, end - at).find('<') == std::string_view::npos && s.substr(end) == "\">\n";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  bool with_reader = (data[0] & 1) != 0;
  int version = data[0] >> 1;
  std::string_view in(reinterpret_cast<const char *>(data + 1), size - 1);
  size_t nl = in.find('\n');
  std::string host(in.substr(0, nl));
  if (host.find('\0') != std::string::npos)
    return 0;
  Feed feed;
  bool start_given = false;
  for (size_t at = nl; at != std::string_view::npos && at + 1 < in.size();) {
    size_t end = in.find('\n', at + 1);
    std::string_view line = in.substr(at + 1, end == std::string_view::npos ? end : end - at - 1);
    at = end;
    if (line.empty() || line.find('\0') != std::string_view::npos)
      continue;
    Token t{line[0] - '0', std::string(line.substr(1))};
    if (!with_reader)
      continue;
    if (t.type == XML_TOKEN_START && t.text == XML_SESSION_TAG && !start_given) {
      feed.tokens.push_back(t);
      start_given = true;
      break;
    }
    feed.tokens.push_back(t);
  }

  g_out.clear();
  xml_set_send_method(capture);
  if (with_reader) {
    using generic_fn = void (*)(void);
    xml_set_get_method(
        reinterpret_cast<xml_get_method_t>(reinterpret_cast<generic_fn>(feed_reader)));
  }
  if ((xml_initial_handshake(&feed, host.c_str(), &version, 0) == 0) != start_given)
    std::abort();
  if (!hello_escaped(g_out))
    std::abort();

  // Whatever follows the start tag (nothing here) and, without a reader,
  // the default method: no token.
  int type = 0;
  char *text = nullptr, *rest = nullptr;
  if (xml_input_match(&feed, nullptr, &type, &text, &rest, 0) != 0)
    std::abort();

  g_out.clear();
  if (xml_send_rpc(&feed, 0, "command", 0, "%s", host.c_str()) != 0)
    std::abort();
  std::string_view out = g_out;
  constexpr std::string_view kHead = "<rpc><command>", kTail = "</command></rpc>\n";
  if (out.substr(0, kHead.size()) != kHead || out.size() < kHead.size() + kTail.size() ||
      out.substr(out.size() - kTail.size()) != kTail ||
      out.substr(kHead.size(), out.size() - kHead.size() - kTail.size()).find('<') !=
          std::string_view::npos)
    std::abort();

  xml_set_get_method(nullptr);
  xml_set_send_method(nullptr);
  return 0;
}
