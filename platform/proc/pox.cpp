// XML-API client (see pox.h): a tolerant-of-chunking, strict-of-structure
// tokeniser over the child's output. Bytes are parsed as they arrive; a tag
// split across reads waits in the pending buffer until its ">" comes.
#include "pox.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include <tavix/base/eintr.h>
#include <tavix/base/write_all.h>

// State of one session, shared by the public calls and the parser: pending holds the unparsed tail
// of the output, open is the stack of element names that end tags must match and that gives each
// node its depth, and head, tail and count are the node list in arrival order, which pox_free
// releases.
struct pox_session {
  int wfd = -1;
  int rfd = -1;
  bool text = false;
  // Set to POX_STATUS_ERROR by fail; from then on pox_read_available returns POX_READ_ERROR
  // without reading.
  int status = POX_STATUS_IDLE;
  std::string result = "ok";
  std::string pending;           // bytes not parsed yet
  std::vector<std::string> open; // names of the open elements
  // Counts every byte read, parsed or not, against POX_REPLY_MAX.
  size_t total = 0;              // bytes read
  bool eof = false;
  pox_node_t *head = nullptr;
  pox_node_t *tail = nullptr;
  int count = 0;
  pox_element_cb_t cb = nullptr;
  void *cb_ctx = nullptr;
};

namespace {

// Copies exactly s.size() bytes and adds the terminator, since a string_view need not end in one;
// returns nullptr when malloc fails, and the caller frees the copy with free.
char *dup(std::string_view s) {
  char *p = static_cast<char *>(std::malloc(s.size() + 1));
  if (p != nullptr) {
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
  }
  return p;
}

// Characters allowed anywhere in an element name; parse_tag checks the first character on its own.
bool name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ':' ||
         c == '.';
}
// True for an empty view too, so whitespace-only text between tags never becomes a node.
bool blank(std::string_view s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c)))
      return false;
  return true;
}

// Records the error text and returns false, so callers can write return fail(...).
bool fail(pox_session *ps, const char *why) {
  ps->status = POX_STATUS_ERROR;
  ps->result = why;
  return false;
}

// calloc leaves pn_repeat, pn_sent and pn_next at zero. The node is linked at the tail before the
// callback runs, and the callback gets the node's own copies of name and attributes; on an
// allocation failure nothing is linked and the session is in error.
bool add_node(pox_session *ps, int kind, int depth, std::string_view name, std::string_view attrs) {
  auto *n = static_cast<pox_node_t *>(std::calloc(1, sizeof(pox_node_t)));
  if (n == nullptr)
    return fail(ps, "out of memory");
  n->pn_kind = kind;
  n->pn_name = dup(name);
  n->pn_attrs = dup(attrs);
  if (n->pn_name == nullptr || n->pn_attrs == nullptr) {
    std::free(n->pn_name);
    std::free(n->pn_attrs);
    std::free(n);
    return fail(ps, "out of memory");
  }
  if (ps->tail != nullptr)
    ps->tail->pn_next = n;
  else
    ps->head = n;
  ps->tail = n;
  ps->count++;
  if (ps->cb != nullptr)
    ps->cb(depth, kind, n->pn_name, n->pn_attrs, ps->cb_ctx);
  return true;
}

// Parses one tag body (between "<" and ">"). Sets *closed when the
// outermost element ended.
bool parse_tag(pox_session *ps, std::string_view tag, bool *closed) {
  if (tag.empty())
    return fail(ps, "malformed reply: empty tag");
  // A declaration is accepted only when it also ends in "?", and it yields no node.
  if (tag.front() == '?')
    return tag.back() == '?' ? true : fail(ps, "malformed reply: bad declaration");
  // An end tag must name the innermost open element, trailing blanks trimmed, so "</a >" closes
  // "a". The depth is taken after the pop, so an end node has the depth of its start node.
  if (tag.front() == '/') {
    std::string_view name = tag.substr(1);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
      name.remove_suffix(1);
    if (ps->open.empty() || ps->open.back() != name)
      return fail(ps, "malformed reply: mismatched end tag");
    ps->open.pop_back();
    if (!add_node(ps, POX_END, static_cast<int>(ps->open.size()), name, ""))
      return false;
    if (ps->open.empty())
      *closed = true;
    return true;
  }
  // In "<br/>" the "/" is dropped here, before the name is scanned.
  bool empty = tag.back() == '/';
  if (empty)
    tag.remove_suffix(1);
  size_t i = 0;
  while (i < tag.size() && name_char(tag[i]))
    i++;
  // A name starts with a letter, "_" or ":".
  bool starts =
      i > 0 && (std::isalpha(static_cast<unsigned char>(tag[0])) || tag[0] == '_' || tag[0] == ':');
  // The name must run to the end of the tag or be followed by whitespace: "a=b" fails at "=", and
  // "1a" fails on its first character.
  if (!starts || (i < tag.size() && !std::isspace(static_cast<unsigned char>(tag[i]))))
    return fail(ps, "malformed reply: bad element name");
  std::string_view name = tag.substr(0, i);
  // The attributes stay raw text, only trimmed at both ends: " x="1" " becomes "x="1"".
  std::string_view attrs = tag.substr(i);
  while (!attrs.empty() && std::isspace(static_cast<unsigned char>(attrs.front())))
    attrs.remove_prefix(1);
  while (!attrs.empty() && std::isspace(static_cast<unsigned char>(attrs.back())))
    attrs.remove_suffix(1);
  // Quotes must pair, or a ">" inside a value would have cut the tag.
  size_t quotes = 0;
  // Only double quotes are counted: in a="x>y" the tag is cut at the first ">", leaving a="x with
  // one quote.
  for (char c : attrs)
    quotes += c == '"';
  if (quotes % 2 != 0)
    return fail(ps, "malformed reply: bad attributes");
  // The depth is the stack size before the push, so the outermost element is at depth 0; an empty
  // element at depth 0 is a whole reply and sets *closed.
  int depth = static_cast<int>(ps->open.size());
  if (empty) {
    if (!add_node(ps, POX_EMPTY, depth, name, attrs))
      return false;
    if (ps->open.empty())
      *closed = true;
    return true;
  }
  ps->open.emplace_back(name);
  return add_node(ps, POX_START, depth, name, attrs);
}

// Parses what the pending buffer holds. Returns false on a malformed reply.
bool parse(pox_session *ps, bool *closed) {
  // at marks the first unconsumed byte; the consumed prefix is erased at the end, so pending keeps
  // only an unfinished tag, comment, text or line for the next read.
  std::string &b = ps->pending;
  size_t at = 0;
  // Each complete line, without its "\n", is a depth-0 text node, and a last line without "\n" is
  // taken only at end of output: "a\nb" before EOF gives node "a" and leaves "b". *closed is never
  // set here, so text mode finishes only at EOF.
  if (ps->text) {
    for (;;) {
      size_t nl = b.find('\n', at);
      if (nl == std::string::npos)
        break;
      if (!add_node(ps, POX_TEXT, 0, std::string_view(b).substr(at, nl - at), ""))
        return false;
      at = nl + 1;
    }
    if (ps->eof && at < b.size()) {
      if (!add_node(ps, POX_TEXT, 0, std::string_view(b).substr(at), ""))
        return false;
      at = b.size();
    }
    b.erase(0, at);
    return true;
  }
  for (;;) {
    size_t lt = b.find('<', at);
    size_t text_end = lt == std::string::npos ? b.size() : lt;
    // Without a "<" the text may still be growing, so it is not emitted until a "<" or the end of
    // output comes.
    if (lt == std::string::npos && !ps->eof)
      break; // the text may go on in the next read
    std::string_view text = std::string_view(b).substr(at, text_end - at);
    if (!blank(text)) {
      if (!add_node(ps, POX_TEXT, static_cast<int>(ps->open.size()), text, ""))
        return false;
    }
    at = text_end;
    if (lt == std::string::npos)
      break;
    // A comment waits whole in pending until its "-->" arrives; its node holds the text between
    // the markers.
    if (b.compare(lt, 4, "<!--") == 0) {
      size_t end = b.find("-->", lt + 4);
      if (end == std::string::npos)
        break;
      if (!add_node(ps, POX_COMMENT, static_cast<int>(ps->open.size()),
                    std::string_view(b).substr(lt + 4, end - lt - 4), ""))
        return false;
      at = end + 3;
      continue;
    }
    size_t gt = b.find('>', lt + 1);
    // An incomplete tag stays in pending from its "<", since at still points there.
    if (gt == std::string::npos)
      break;
    if (!parse_tag(ps, std::string_view(b).substr(lt + 1, gt - lt - 1), closed))
      return false;
    at = gt + 1;
  }
  b.erase(0, at);
  // At end of output, bytes left over (an unfinished tag or comment) or an element still open make
  // the reply malformed; empty output is not an error.
  if (ps->eof && (!b.empty() || !ps->open.empty()))
    return fail(ps, "malformed reply: output ended inside an element");
  return true;
}

void close_fd(int *fd) {
  if (*fd >= 0)
    ::close(*fd);
  *fd = -1;
}

} // namespace

extern "C" {

pox_session_t *pox_open(int wfd, int rfd, int text) {
  auto *ps = new (std::nothrow) pox_session;
  if (ps == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  ps->wfd = wfd;
  ps->rfd = rfd;
  ps->text = text != 0;
  return ps;
}

// The nodes handed out by pox_get_nodes are invalid once this returns.
void pox_free(pox_session_t *ps) {
  if (ps == nullptr)
    return;
  close_fd(&ps->wfd);
  close_fd(&ps->rfd);
  for (pox_node_t *n = ps->head; n != nullptr;) {
    pox_node_t *next = n->pn_next;
    std::free(n->pn_name);
    std::free(n->pn_attrs);
    std::free(n);
    n = next;
  }
  delete ps;
}

// The write side is closed whether the write succeeds or not, so a second request fails with
// EINVAL and "no request channel"; errno is saved so the close cannot change it.
int pox_write_command(pox_session_t *ps, const char *request) {
  if (ps == nullptr || request == nullptr || ps->wfd < 0) {
    if (ps != nullptr)
      ps->result = "no request channel";
    errno = EINVAL;
    return -1;
  }
  if (!tavix::base::write_all(ps->wfd, request, std::strlen(request))) {
    int e = errno;
    ps->result.assign("write: ").append(std::strerror(e));
    close_fd(&ps->wfd);
    errno = e;
    return -1;
  }
  close_fd(&ps->wfd);
  return 0;
}

void pox_close_input(pox_session_t *ps) {
  if (ps != nullptr)
    close_fd(&ps->wfd);
}

int pox_read_reply_nonblock_start(pox_session_t *ps) {
  if (ps == nullptr || ps->rfd < 0) {
    errno = EINVAL;
    return -1;
  }
  int fl = fcntl(ps->rfd, F_GETFL);
  if (fl < 0 || fcntl(ps->rfd, F_SETFL, fl | O_NONBLOCK) < 0) {
    ps->result.assign("fcntl: ").append(std::strerror(errno));
    return -1;
  }
  ps->status = POX_STATUS_PENDING;
  ps->result = "reading reply";
  return 0;
}

void pox_set_element_callback(pox_session_t *ps, pox_element_cb_t cb, void *ctx) {
  if (ps != nullptr) {
    ps->cb = cb;
    ps->cb_ctx = ctx;
  }
}

// Reads until the pipe is empty (EAGAIN) or ends, parsing after each chunk so the callback sees
// nodes as they arrive; closed gathers every outermost close seen during this call. EOF wins over
// a completed reply in the same call, and a session already at EOF answers POX_READ_EOF without
// reading.
int pox_read_available(pox_session_t *ps) {
  if (ps == nullptr || ps->status == POX_STATUS_ERROR)
    return POX_READ_ERROR;
  if (ps->eof)
    return POX_READ_EOF;
  bool closed = false;
  char buf[4096];
  for (;;) {
    ssize_t n = tavix::base::retry_eintr([&] { return ::read(ps->rfd, buf, sizeof buf); });
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        break;
      fail(ps, std::strerror(errno));
      return POX_READ_ERROR;
    }
    if (n == 0) {
      ps->eof = true;
      break;
    }
    ps->total += static_cast<size_t>(n);
    // The limit covers all bytes read so far, so a reply past 16 MiB fails even when most of it
    // was already parsed.
    if (ps->total > POX_REPLY_MAX) {
      fail(ps, "reply too large");
      return POX_READ_ERROR;
    }
    ps->pending.append(buf, static_cast<size_t>(n));
    if (!parse(ps, &closed))
      return POX_READ_ERROR;
  }
  // The loop parses only before EOF is known, so this pass flushes the last text line and checks
  // for an unfinished tag or open element.
  if (ps->eof && !parse(ps, &closed))
    return POX_READ_ERROR;
  if (ps->eof) {
    ps->status = POX_STATUS_IDLE;
    ps->result = "ok";
    return POX_READ_EOF;
  }
  // The status returns to idle, but later calls may still read what follows the reply.
  if (closed) {
    ps->status = POX_STATUS_IDLE;
    ps->result = "ok";
    return POX_READ_REPLY;
  }
  return POX_READ_MORE;
}

int pox_get_fd(const pox_session_t *ps) {
  return ps != nullptr ? ps->rfd : -1;
}
int pox_get_status(const pox_session_t *ps) {
  return ps != nullptr ? ps->status : POX_STATUS_ERROR;
}
const char *pox_get_result_string(const pox_session_t *ps) {
  return ps != nullptr ? ps->result.c_str() : "no session";
}
const pox_node_t *pox_get_nodes(const pox_session_t *ps) {
  return ps != nullptr ? ps->head : nullptr;
}
int pox_get_node_count(const pox_session_t *ps) {
  return ps != nullptr ? ps->count : 0;
}

// One space joins name and attributes, and empty attributes add none: ("a", "x="1"") gives "<a
// x="1">"; a NULL name renders as "".
char *pox_xml_make_open(const char *name, const char *attrs) {
  std::string s = "<";
  s.append(name != nullptr ? name : "");
  if (attrs != nullptr && *attrs != '\0')
    s.append(" ").append(attrs);
  s.append(">");
  return dup(s);
}
char *pox_xml_make_close(const char *name) {
  std::string s = "</";
  s.append(name != nullptr ? name : "").append(">");
  return dup(s);
}
char *pox_xml_make_empty(const char *name, const char *attrs) {
  std::string s = "<";
  s.append(name != nullptr ? name : "");
  if (attrs != nullptr && *attrs != '\0')
    s.append(" ").append(attrs);
  s.append("/>");
  return dup(s);
}
char *pox_xml_make_comment(const char *text) {
  std::string s = "<!--";
  s.append(text != nullptr ? text : "").append("-->");
  return dup(s);
}
// A comment's text is in pn_name; POX_EMPTY_ALT renders like POX_EMPTY, and text or any other kind
// renders as pn_name unchanged.
char *pox_xml_make_tag(const pox_node_t *n) {
  if (n == nullptr)
    return nullptr;
  switch (n->pn_kind) {
  case POX_START:
    return pox_xml_make_open(n->pn_name, n->pn_attrs);
  case POX_END:
    return pox_xml_make_close(n->pn_name);
  case POX_COMMENT:
    return pox_xml_make_comment(n->pn_name);
  case POX_EMPTY:
  case POX_EMPTY_ALT:
    return pox_xml_make_empty(n->pn_name, n->pn_attrs);
  default:
    return dup(n->pn_name != nullptr ? n->pn_name : "");
  }
}

} // extern "C"
