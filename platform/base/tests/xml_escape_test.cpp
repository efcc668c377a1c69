// Each escaping set against a table of inputs: the exact output every caller's
// format depends on.
#include "tavix/base/xml_escape.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace tavix::base;

TEST(XmlEscape, EachSetOverATable) {
  // A hex escape takes every hex digit that follows it, so the literal is split after \x01 and
  // \x1f to keep b and e as letters of their own; the string mixes low control bytes, newline, tab
  // and DEL.
  const std::string ctl = "a\x01"
                          "b\nc\td\x1f"
                          "e\x7f";
  // The wanted outputs pin each set: text escapes < > & only, attr adds the double quote, quotes
  // adds the apostrophe as well, and record drops control bytes except newline and tab while
  // leaving quotes literal.
  struct Case {
    const char *name;
    std::string in;
    XmlEscapeSet set;
    std::string want;
  } cases[] = {
      {"empty", "", kXmlText, ""},
      {"plain", "ge-0/0/1 up", kXmlText, "ge-0/0/1 up"},
      {"markup", "<a href=\"x\">&'</a>", kXmlText, "&lt;a href=\"x\"&gt;&amp;'&lt;/a&gt;"},
      {"entity kept literal", "&amp;", kXmlText, "&amp;amp;"},
      {"attribute", "<a href=\"x\">&'", kXmlAttr, "&lt;a href=&quot;x&quot;&gt;&amp;'"},
      {"both quotes", "\"it's\" <&>", kXmlQuotes, "&quot;it&apos;s&quot; &lt;&amp;&gt;"},
      {"controls kept in text", ctl, kXmlText, ctl},
      {"controls dropped in a record", ctl, kXmlRecord, "ab\nc\tde\x7f"},
      {"record quotes literal", "\"'<", kXmlRecord, "\"'&lt;"},
      {"high bytes untouched", "caf\xc3\xa9 >", kXmlQuotes, "caf\xc3\xa9 &gt;"},
      {"NUL inside a view", std::string("a\0<", 3), kXmlText, std::string("a\0&lt;", 6)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(xml_escape(c.in, c.set), c.want);
    std::string out = "pre:";
    // The appending form must keep what out already holds and add exactly what xml_escape returns.
    xml_escape_append(out, c.in, c.set);
    EXPECT_EQ(out, "pre:" + c.want);
  }
}

} // namespace
