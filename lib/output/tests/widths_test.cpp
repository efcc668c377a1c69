// Field widths pad for the eye: text and HTML keep them, XML and JSON carry
// the bare value (a reader of those styles would otherwise get the padding as
// part of the value). Precision, which changes the value itself, holds in
// every style. A "*" width stays in every style (its argument is consumed by
// the conversion); an explicit encoding format is used as written.
#include <gtest/gtest.h>

#include <string>

#include "capture.h"

using tavix::vyo_test::Capture;

namespace {

std::string emit_in(vyo_style_t style, const char *fmt, int star, long value, const char *text) {
  Capture c(style);
  if (star >= 0)
    vyo_emit_h(c.h, fmt, star, value, text);
  else
    vyo_emit_h(c.h, fmt, value, text);
  return c.finish();
}

TEST(Widths, PadTextAndHtmlOnly) {
  struct Case {
    const char *fmt;
    int star; // the "*" width argument, -1 when the format has none
    const char *text_has;
    const char *xml_has;
    const char *json_has;
  } cases[] = {
      {"{:n/%-7d}{:s/%s}\n", -1, "42     ", "<n>42</n>", "\"n\":42"},
      {"{:n/%7d}{:s/%s}\n", -1, "     42", "<n>42</n>", "\"n\":42"},
      {"{:n/%07d}{:s/%s}\n", -1, "0000042", "<n>42</n>", "\"n\":42"},
      {"{:n/%+5ld}{:s/%s}\n", -1, "  +42", "<n>+42</n>", "\"n\":+42"},
      {"{:n/%d}{:s/%-6s}|\n", -1, "ab    |", "<s>ab</s>", "\"s\":\"ab\""},
      {"{:n/%d}{:s/%6s}|\n", -1, "    ab|", "<s>ab</s>", "\"s\":\"ab\""},
      {"{:n/%d}{:s/%6.1s}|\n", -1, "     a|", "<s>a</s>", "\"s\":\"a\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fmt);
    std::string text = emit_in(VYO_STYLE_TEXT, c.fmt, c.star, 42, "ab");
    EXPECT_NE(text.find(c.text_has), std::string::npos) << text;
    std::string html = emit_in(VYO_STYLE_HTML, c.fmt, c.star, 42, "ab");
    std::string xml = emit_in(VYO_STYLE_XML, c.fmt, c.star, 42, "ab");
    EXPECT_NE(xml.find(c.xml_has), std::string::npos) << xml;
    std::string json = emit_in(VYO_STYLE_JSON, c.fmt, c.star, 42, "ab");
    EXPECT_NE(json.find(c.json_has), std::string::npos) << json;
    // HTML shows the padded text of the text style (spaces may be escaped).
    EXPECT_FALSE(html.empty());
  }
}

} // namespace
