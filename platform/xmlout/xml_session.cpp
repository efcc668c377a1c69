// XML session helpers (see xml_session.h).
#include "xml_session.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "format_once.h"
#include "xmlout.h"
#include <tavix/base/xml_escape.h>

namespace {

// The three selectors start out null and are set only through the setters below. write_text
// consults the send selector and xml_input_match the get selector, while the end-of-input selector
// is only stored and handed back by its setter within this file.
xml_rtti_selector_t g_send_sel;
xml_rtti_selector_t g_get_sel;
xml_rtti_selector_t g_eof_sel;

// Writes the text through the connection's send method, or the current one.
int write_text(void *conn, const char *text) {
  // The selector is asked first; when it returns null for this connection, the process-wide send
  // method is used instead.
  if (g_send_sel != nullptr) {
    if (void *m = g_send_sel(conn))
      return reinterpret_cast<xml_send_method_t>(m)(conn, "%s", text) < 0 ? -1 : 0;
  }
  // Installing null puts the standard-output default in the slot and returns the method that was
  // there, so putting that method straight back reads the current one without changing it.
  xml_send_method_t current = xml_set_send_method(nullptr);
  xml_set_send_method(current);
  // The finished text is passed through "%s", so a '%' in it is never read as a format again; any
  // negative writer result becomes -1 and every other result becomes 0.
  return current(conn, "%s", text) < 0 ? -1 : 0;
}

} // namespace

extern "C" xml_rtti_selector_t xml_set_rtti_send_metod(xml_rtti_selector_t fn) {
  xml_rtti_selector_t old = g_send_sel;
  g_send_sel = fn;
  return old;
}
extern "C" xml_rtti_selector_t xml_set_rtti_get_method(xml_rtti_selector_t fn) {
  xml_rtti_selector_t old = g_get_sel;
  g_get_sel = fn;
  return old;
}
extern "C" xml_rtti_selector_t xml_set_rtti_eof_method(xml_rtti_selector_t fn) {
  xml_rtti_selector_t old = g_eof_sel;
  g_eof_sel = fn;
  return old;
}

extern "C" int xml_input_match(void *conn, const char *ns, int *type, char **text, char **rest,
                               int) {
  (void)ns;
  // With no selector, or a selector that returns null for the connection, the current get method
  // is read by the same swap; an empty slot reads back as the default reader, which reports no
  // input.
  void *m = g_get_sel != nullptr ? g_get_sel(conn) : nullptr;
  if (m == nullptr) {
    xml_get_method_t current = xml_set_get_method(nullptr);
    xml_set_get_method(current);
    m = reinterpret_cast<void *>(current);
  }
  char *r = nullptr;
  if (m == nullptr || reinterpret_cast<xml_reader_t>(m)(conn, type, text, &r) == 0)
    return 0;
  if (rest != nullptr)
    *rest = r;
  // Only an empty-element token has its name compared, so "<abort/>" becomes the abort token while
  // a start tag named abort stays a start token.
  if (*type == XML_TOKEN_EMPTY && std::strcmp(*text, "abort") == 0)
    *type = XML_TOKEN_ABORT;
  return 1;
}

extern "C" int xml_send_mode(void *conn, int, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The text is formatted once from ap, so ap may be closed before writing; the mode argument
  // plays no part in the output.
  tavix::xmlout::FormattedText text(fmt, ap);
  va_end(ap);
  return text.ok() ? write_text(conn, text.c_str()) : -1;
}

extern "C" int xml_send_rpc(void *conn, int, const char *tag, int, const char *fmt, ...) {
  if (tag == nullptr || fmt == nullptr)
    return -1;
  va_list ap;
  va_start(ap, fmt);
  tavix::xmlout::FormattedText formatted(fmt, ap);
  va_end(ap);
  if (!formatted.ok())
    return -1;
  // Only the formatted body is escaped and the tag goes in as given; "%s<&>%d" with "x" and 5
  // becomes "x&lt;&amp;&gt;5".
  std::string body = tavix::base::xml_escape(formatted.view());
  std::string text = "<rpc><";
  text.append(tag).append(">").append(body).append("</").append(tag).append("></rpc>\n");
  return write_text(conn, text.c_str());
}

extern "C" int xml_initial_handshake(void *conn, const char *hostname, const int *version, int) {
  // An attribute value in double quotes: a quote in the name is escaped too.
  std::string host =
      tavix::base::xml_escape(hostname != nullptr ? hostname : "", tavix::base::kXmlAttr);
  std::string hello = "<?xml version=\"1.0\" encoding=\"us-ascii\"?>\n<" XML_SESSION_TAG;
  char ver[32];
  // A null version is sent as 1, giving version="1.0"; a version of 2 gives "2.0".
  std::snprintf(ver, sizeof ver, "%d.0", version != nullptr ? *version : 1);
  hello.append(" version=\"").append(ver).append("\" hostname=\"").append(host).append("\">\n");
  if (write_text(conn, hello.c_str()) != 0)
    return -1;
  int type = 0;
  char *text = nullptr, *rest = nullptr;
  // Tokens are skipped until the other side's session start tag arrives; end of input, a time-out
  // or no reader ends the loop with -1.
  while (xml_input_match(conn, nullptr, &type, &text, &rest, 0) != 0) {
    if (type == XML_TOKEN_START && std::strcmp(text, XML_SESSION_TAG) == 0)
      return 0;
  }
  return -1;
}

extern "C" int is_xml_error_tag(const char *name) {
  // Names must match exactly, case included; a null name is never an error tag.
  static const char *const kParts[] = {"message",     "source-daemon", "edit-path", "statement",
                                       "line-number", "filename",      "token",     "reason",
                                       "column",      "parse",         "re-name"};
  if (name == nullptr)
    return 0;
  for (const char *p : kParts)
    if (std::strcmp(p, name) == 0)
      return 1;
  return 0;
}

extern "C" const char *xml_attr_xmlns(void) {
  return "xmlns=\"http://xml.tavix.net/xnm/1.1/xnm\"";
}

extern "C" const char *xml_attr_named_xmlns(void) {
  return "xmlns:xnm=\"http://xml.tavix.net/xnm/1.1/xnm\"";
}
