// UI tag table, success and error tags, escaping (see xmlout_tags.h).
#include "xmlout_tags.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "xmlout.h"
#include <tavix/base/xml_escape.h>

namespace {

// Element names of the tag numbers the daemons use; the names are ours.
constexpr std::pair<int, const char *> kTags[] = {
    {ODL_TAG_TASK_INFORMATION, "web-management-task-information"},
    {ODL_TAG_TASK, "web-management-task"},
    {ODL_TAG_EXIT_STATUS, "exit-status"},
    {ODL_TAG_END_TIME, "end-time"},
    {ODL_TAG_IDLE_TIMEOUT, "idle-timeout"},
    {ODL_TAG_TASK_COMMAND, "command"},
    {ODL_TAG_TASK_RESULT, "result"},
    {ODL_TAG_TASK_STATE, "state"},
    {ODL_TAG_TASK_USER, "user"},
    {ODL_TAG_START_TIME, "start-time"},
    {ODL_TAG_TASK_ID, "task-id"},
    {ODL_TAG_USER_NAME, "user"},
    {ODL_TAG_WEB_SESSION, "web-management-session"},
};
// Checks that the largest listed tag number still indexes inside the table.
static_assert(ODL_TAG_WEB_SESSION < ODL_UI_TAG_COUNT);

// Constructing one Fill copies every kTags name into the table at its number; two numbers share
// the name "user".
struct Fill {
  Fill(const char **table) {
    for (const auto &[id, name] : kTags)
      table[id] = name;
  }
};

// A null string escapes to an empty one, so callers can pass optional text straight in.
std::string escaped(const char *s) {
  return tavix::base::xml_escape(s != nullptr ? s : "", tavix::base::kXmlQuotes);
}

} // namespace

extern "C" {
// As a static array the table is zero-filled before any initializer runs, so until g_fill runs
// every entry reads as "unknown-tag" through xml_ui_tag.
const char *odl_ui_tags[ODL_UI_TAG_COUNT];
}
namespace {
// g_fill is defined after the table in this file, so the table already exists when it is filled
// during dynamic initialization.
const Fill g_fill(odl_ui_tags);
}

extern "C" const char *xml_ui_tag(int tag) {
  // Negative numbers, numbers past the end and unnamed slots all give the same fallback name.
  if (tag < 0 || tag >= ODL_UI_TAG_COUNT || odl_ui_tags[tag] == nullptr)
    return "unknown-tag";
  return odl_ui_tags[tag];
}

extern "C" int xml_send_success(void *peer) {
  return xml_send(peer, "<success/>");
}

extern "C" int xml_send_error(void *peer, const char *source, const char *fmt, ...) {
  char msg[2048];
  va_list ap;
  va_start(ap, fmt);
  // A message longer than 2047 bytes is cut there; it is escaped only afterwards, so the escaped
  // text can be longer.
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  int r = xml_send(peer, "<xnm:error xmlns:xnm=\"%s\">", XML_SCHEMA_NAMESPACE);
  // Each part is sent only while the previous send succeeded; the first negative result is
  // returned and nothing after it is sent.
  if (r >= 0)
    r = xml_send(peer, "<source-daemon>%s</source-daemon>", escaped(source).c_str());
  if (r >= 0)
    r = xml_send(peer, "<message>%s</message>", escaped(msg).c_str());
  if (r >= 0)
    r = xml_send(peer, "</xnm:error>");
  return r;
}

extern "C" int xml_send_element(void *peer, const char *tag, const char *attrs, const char *text) {
  // The tag and attrs go out unescaped; only the text is escaped.
  return xml_send(peer, "<%s%s>%s</%s>", tag, attrs != nullptr ? attrs : "", escaped(text).c_str(),
                  tag);
}

extern "C" char *xml_escape(char *dst, size_t size, const char *src) {
  if (dst == nullptr || size == 0)
    return dst;
  size_t at = 0;
  // Each character is escaped on its own, so a reference is copied whole or not at all.
  for (; src != nullptr && *src != '\0'; src++) {
    char one[2] = {*src, '\0'};
    std::string e = escaped(one);
    // This keeps one byte free for the terminator: with size 5 and "a<", 'a' gives at=1, then 1+4
    // ≥ 5 stops before "&lt;", leaving "a".
    if (at + e.size() >= size)
      break;
    std::memcpy(dst + at, e.data(), e.size());
    at += e.size();
  }
  dst[at] = '\0';
  return dst;
}

extern "C" char *xml_unescape(char *s) {
  if (s == nullptr)
    return s;
  static constexpr std::pair<const char *, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
  char *out = s;
  // The output never grows past the input, so writing through out cannot overtake in.
  for (const char *in = s; *in != '\0';) {
    if (*in == '&') {
      bool done = false;
      for (const auto &[name, c] : kEntities) {
        size_t n = std::strlen(name);
        if (std::strncmp(in, name, n) == 0) {
          *out++ = c;
          in += n;
          done = true;
          break;
        }
      }
      // For a numeric reference, an optional x or X selects base 16, and at most 8 digits are
      // read.
      if (!done && in[1] == '#') {
        const char *p = in + 2;
        int base = 10;
        if (*p == 'x' || *p == 'X') {
          base = 16;
          p++;
        }
        long v = 0;
        const char *digits = p;
        while (*p != '\0' && *p != ';' && p - digits < 8) {
          int d = (*p >= '0' && *p <= '9')                 ? *p - '0'
                  : (base == 16 && *p >= 'a' && *p <= 'f') ? *p - 'a' + 10
                  : (base == 16 && *p >= 'A' && *p <= 'F') ? *p - 'A' + 10
                                                           : -1;
          if (d < 0)
            break;
          v = v * base + d;
          p++;
        }
        // A reference is replaced only if it has digits, ends in ';' and gives a value from 1 to
        // 127, so "&#60;" becomes '<'; otherwise the '&' is copied and scanning resumes after it.
        if (*p == ';' && p > digits && v > 0 && v < 128) {
          *out++ = static_cast<char>(v);
          in = p + 1;
          done = true;
        }
      }
      if (done)
        continue;
    }
    *out++ = *in++;
  }
  *out = '\0';
  return s;
}

extern "C" char *xml_attr_seconds(char *buf, size_t size, time_t t) {
  if (buf != nullptr && size > 0)
    std::snprintf(buf, size, " tavix:seconds=\"%lld\"", static_cast<long long>(t));
  return buf;
}
