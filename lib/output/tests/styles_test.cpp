// Style writers: the worked examples byte for byte in every style, and the
// quoting, escaping and attribute rules of each writer.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>

#include "capture.h"

using tavix::vyo_test::Capture;

namespace {

// A container "top" holding a label with colon and white, a value size (10)
// and a newline; then the container is closed and the handle finished.
std::string one_line(vyo_style_t style, vyo_flags_t flags, const char *extra_units = nullptr) {
  // Each call builds its own Capture, so no frames, flags or buffered text carry over from one
  // style's row to the next.
  Capture c(style, flags);
  vyo_open_container_h(c.h, "top");
  // Only the null test on extra_units matters: any non-null string selects the fixed {U:kb}
  // variant, and the string's own value is never read.
  if (extra_units)
    vyo_emit_h(c.h, "{Lcw:Size}{:size/%u}{U:kb}\n", 10u);
  else
    vyo_emit_h(c.h, "{Lcw:Size}{:size/%u}\n", 10u);
  vyo_close_container_h(c.h, "top");
  return c.finish();
}

TEST(StyleExamples, RepresentativeLineInEveryStyle) {
  struct Case {
    vyo_style_t style;
    vyo_flags_t flags;
    bool units;
    // These are the exact bytes expected. In the compact JSON row the close of top is still
    // followed by a newline before the outer brace. The label, colon and padding reach only the
    // text and HTML rows. SDPARAMS writes just name="value" and a trailing space.
    const char *want;
  } cases[] = {
      {VYO_STYLE_TEXT, 0, false, "Size: 10\n"},
      {VYO_STYLE_XML, VYOF_PRETTY, false, "<top>\n  <size>10</size>\n</top>\n"},
      {VYO_STYLE_JSON, VYOF_PRETTY, false, "{\n  \"top\": {\n    \"size\": 10\n  }\n}\n"},
      {VYO_STYLE_JSON, 0, false, "{\"top\": {\"size\":10}\n}\n"},
      {VYO_STYLE_HTML, VYOF_PRETTY, false,
       "<div class=\"line\">\n"
       "  <div class=\"label\">Size</div>\n"
       "  <div class=\"decoration\">:</div>\n"
       "  <div class=\"padding\"> </div>\n"
       "  <div class=\"data\" data-tag=\"size\">10</div>\n"
       "</div>\n"},
      {VYO_STYLE_HTML, VYOF_PRETTY | VYOF_XPATH, false,
       "<div class=\"line\">\n"
       "  <div class=\"label\">Size</div>\n"
       "  <div class=\"decoration\">:</div>\n"
       "  <div class=\"padding\"> </div>\n"
       "  <div class=\"data\" data-tag=\"size\" data-xpath=\"/top/size\">10</div>\n"
       "</div>\n"},
      {VYO_STYLE_SDPARAMS, 0, false, "size=\"10\" "},
      {VYO_STYLE_XML, VYOF_PRETTY | VYOF_UNITS, true,
       "<top>\n  <size units=\"kb\">10</size>\n</top>\n"},
      {VYO_STYLE_HTML, VYOF_UNITS, true,
       "<div class=\"line\"><div class=\"label\">Size</div><div class=\"decoration\">:</div>"
       "<div class=\"padding\"> </div><div class=\"data\" data-tag=\"size\" "
       "data-units=\"kb\">10</div></div>"},
      {VYO_STYLE_TEXT, VYOF_UNITS, true, "Size: 10kb\n"},
  };
  for (const auto &c : cases) {
    // Several rows share a style, so the trace tags each failing row with both its style and flag
    // numbers.
    SCOPED_TRACE(::testing::Message() << "style " << c.style << " flags " << c.flags);
    // Rows marked units pass "kb" only to switch one_line to its units format. The rows show units
    // as an attribute in XML and HTML when VYOF_UNITS is set, and as a suffix on the value in
    // text.
    EXPECT_EQ(one_line(c.style, c.flags, c.units ? "kb" : nullptr), c.want);
  }
}

// open top, list item with two instances holding name a and b.
std::string two_instances(vyo_style_t style, vyo_flags_t flags) {
  // The list and its instances share the name item. The expectations show JSON gathering both
  // instances into one array under item, while XML writes one <item> element per instance with no
  // element for the list.
  Capture c(style, flags);
  vyo_open_container_h(c.h, "top");
  vyo_open_list_h(c.h, "item");
  vyo_open_instance_h(c.h, "item");
  vyo_emit_h(c.h, "{:name}", "a");
  vyo_close_instance_h(c.h, "item");
  vyo_open_instance_h(c.h, "item");
  vyo_emit_h(c.h, "{:name}", "b");
  vyo_close_instance_h(c.h, "item");
  vyo_close_list_h(c.h, "item");
  vyo_close_container_h(c.h, "top");
  return c.finish();
}

TEST(StyleExamples, ListOfInstancesJsonAndXml) {
  // Pretty JSON indents two spaces per nesting level and separates the instance objects with "},".
  EXPECT_EQ(two_instances(VYO_STYLE_JSON, VYOF_PRETTY), "{\n"
                                                        "  \"top\": {\n"
                                                        "    \"item\": [\n"
                                                        "      {\n"
                                                        "        \"name\": \"a\"\n"
                                                        "      },\n"
                                                        "      {\n"
                                                        "        \"name\": \"b\"\n"
                                                        "      }\n"
                                                        "    ]\n"
                                                        "  }\n"
                                                        "}\n");
  EXPECT_EQ(two_instances(VYO_STYLE_XML, VYOF_PRETTY), "<top>\n"
                                                       "  <item>\n"
                                                       "    <name>a</name>\n"
                                                       "  </item>\n"
                                                       "  <item>\n"
                                                       "    <name>b</name>\n"
                                                       "  </item>\n"
                                                       "</top>\n");
}

TEST(StyleExamples, EncoderOperations) {
  struct Rec {
    std::string ops;
  } rec;
  // Records each operation as op(name,value), using "-" for a null name or value. It returns 0 for
  // every operation.
  auto enc = [](vyo_handle_t *, unsigned op, const char *name, const char *value,
                void *priv) -> int {
    auto *r = static_cast<Rec *>(priv);
    r->ops += vyo_encoder_op_name(op);
    r->ops += "(";
    r->ops += name ? name : "-";
    r->ops += ",";
    r->ops += value ? value : "-";
    r->ops += ") ";
    return 0;
  };
  // The expectation at 133 shows that with an encoder set, nothing reaches the capture's own
  // output.
  Capture c(VYO_STYLE_TEXT);
  vyo_set_private(c.h, &rec);
  vyo_set_encoder(c.h, enc);
  vyo_open_container_h(c.h, "top");
  // The label field is not passed to the encoder. Only the value reaches it, as a content
  // operation, while the %s value at 128 arrives as a string operation.
  vyo_emit_h(c.h, "{Lcw:Size}{:size/%u}\n", 10u);
  vyo_emit_h(c.h, "{:who/%s}", "me");
  vyo_close_container_h(c.h, "top");
  // Finishing reaches the encoder as a finish operation followed by a flush operation.
  vyo_finish_h(c.h);
  EXPECT_EQ(rec.ops, "open_container(top,-) content(size,10) string(who,me) close_container(top,-) "
                     "finish(-,-) flush(-,-) ");
  EXPECT_EQ(c.out, "");
}

TEST(JsonWriter, QuotingAndNull) {
  struct Case {
    const char *fmt;
    const char *want;
  } cases[] = {
      {"{:v/%x}", "\"v\":\"ff\""},     {"{:v/%d}", "\"v\":255"},
      {"{:v/%5d}", "\"v\":255"}, // leading width dropped in the encoding format
      {"{q:v/%d}", "\"v\":\"255\""},   {"{:v/}", "\"v\":true"}, // empty encoding format
      {"{:v/%5d/%04d}", "\"v\":0255"},                          // explicit encoding format
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fmt);
    // VYOF_NO_TOP leaves out the outer brace, so flush returns the single member and nothing else.
    Capture cap(VYO_STYLE_JSON, VYOF_NO_TOP);
    // Every case reads the same int 255. %x output is quoted while %d output is bare. The q
    // modifier forces quotes, an empty encoding format writes true, and an explicit encoding
    // format (%04d) gives 0255.
    vyo_emit_h(cap.h, c.fmt, 255);
    EXPECT_EQ(cap.flush(), c.want);
  }
  Capture n(VYO_STYLE_JSON, VYOF_NO_TOP);
  // With the n modifier a null string becomes JSON null. Without it the null pointer is written as
  // the quoted text (null).
  vyo_emit_h(n.h, "{n:a/%s}{:b/%s}", (const char *)nullptr, (const char *)nullptr);
  EXPECT_EQ(n.flush(), "\"a\":null,\"b\":\"(null)\"");
}

TEST(JsonWriter, ValuesOutsideContainersGetNoOuterBrace) {
  Capture c(VYO_STYLE_JSON);
  vyo_emit_h(c.h, "{:a/%d}", 1);
  // A value emitted outside any container is written bare, with no opening brace. Finish then
  // appends the outer brace pair as "{ }" after it.
  EXPECT_EQ(c.finish(), "\"a\":1{ }\n");
  Capture empty(VYO_STYLE_JSON);
  EXPECT_EQ(empty.finish(), "{ }\n");
  Capture notop(VYO_STYLE_JSON, VYOF_NO_TOP);
  // Without the top brace and with nothing emitted, finish yields an empty string.
  EXPECT_EQ(notop.finish(), "");
}

TEST(JsonWriter, UnderscoresEscapesAndLeafLists) {
  Capture u(VYO_STYLE_JSON, VYOF_UNDERSCORES | VYOF_NO_TOP);
  vyo_emit_h(u.h, "{:in-use/%s}", "a\"b\\c\nd");
  EXPECT_EQ(u.flush(), "\"in_use\":\"a\\\"b\\\\c\\nd\"");
  // The same flag leaves the dash in place in XML element names.
  Capture x(VYO_STYLE_XML, VYOF_UNDERSCORES);
  vyo_emit_h(x.h, "{:in-use/%s}", "a");
  EXPECT_EQ(x.flush(), "<in-use>a</in-use>");

  Capture l(VYO_STYLE_JSON, VYOF_PRETTY);
  vyo_open_container_h(l.h, "top");
  // Two l fields with the same name join one array. That array is closed before the following
  // member y, as the pretty expectation shows.
  vyo_emit_h(l.h, "{l:x}{l:x}", "a", "b");
  vyo_emit_h(l.h, "{:y/%d}", 1);
  vyo_close_container_h(l.h, "top");
  EXPECT_EQ(
      l.finish(),
      "{\n  \"top\": {\n    \"x\": [\n      \"a\",\n      \"b\"\n    ],\n    \"y\": 1\n  }\n}\n");
}

TEST(XmlWriter, AttributesKeysAndEscaping) {
  // VYOF_KEYS adds key="key" to the k field's element.
  Capture c(VYO_STYLE_XML, VYOF_KEYS);
  // A positive return means the attribute was accepted. The expectation shows it landing on the
  // next element opened, top, with its quotes and ampersand written as &quot; and &amp;.
  EXPECT_GT(vyo_attr_h(c.h, "note", "say \"%s\" & go", "hi"), 0);
  vyo_open_container_h(c.h, "top");
  // Both values are escaped as element text: a<b becomes a&lt;b and x&y becomes x&amp;y.
  vyo_emit_h(c.h, "{k:name/%s}{:v/%s}", "a<b", "x&y");
  vyo_close_container_h(c.h, "top");
  EXPECT_EQ(c.finish(), "<top note=\"say &quot;hi&quot; &amp; go\"><name key=\"key\">a&lt;b</name>"
                        "<v>x&amp;y</v></top>");
  Capture v(VYO_STYLE_XML);
  // The version is written as an attribute of the first element, here the bare value a.
  vyo_set_version_h(v.h, "3.1");
  vyo_emit_h(v.h, "{:a/%d}", 1);
  EXPECT_EQ(v.flush(), "<a version=\"3.1\">1</a>");
}

TEST(XmlWriter, KeyAfterValueComplainsAndIsWritten) {
  // With these flags the complaint appears in the captured output itself, which is why c.out is
  // searched for the message text.
  Capture c(VYO_STYLE_XML, VYOF_WARN | VYOF_WARN_XML);
  vyo_open_list_h(c.h, "l");
  vyo_open_instance_h(c.h, "l");
  // Inside an instance the key name follows a plain value, which raises the complaint. The key is
  // still written, and with no VYOF_KEYS flag it carries no key attribute.
  vyo_emit_h(c.h, "{:v/%d}{k:name}", 1, "n");
  vyo_close_instance_h(c.h, "l");
  c.flush();
  EXPECT_NE(c.out.find("key field emitted after normal value field: 'name'"), std::string::npos)
      << c.out;
  EXPECT_NE(c.out.find("<name>n</name>"), std::string::npos);
}

TEST(HtmlWriter, InfoKeysAndPercentInLiteralText) {
  // The table ends with an all-null entry. Under VYOF_INFO the expectation shows a matching
  // field's type as data-type and its help as data-help. The entry for name has a null type, so
  // its division gets no data-type.
  vyo_info_t info[] = {
      {"name", nullptr, "the name"}, {"size", "number", "bytes"}, {nullptr, nullptr, nullptr}};
  Capture c(VYO_STYLE_HTML, VYOF_INFO | VYOF_KEYS);
  vyo_set_info(c.h, info, -1);
  vyo_emit_h(c.h, "{:size/%d}{k:name}\n", 5, "n");
  EXPECT_EQ(
      c.flush(),
      "<div class=\"line\"><div class=\"data\" data-tag=\"size\" data-type=\"number\" "
      "data-help=\"bytes\">5</div><div class=\"data\" data-tag=\"name\" data-help=\"the name\" "
      "data-key=\"key\">n</div></div>");

  Capture t(VYO_STYLE_TEXT);
  // A text-style format with no fields is written as it stands: %d and the backslash stay, and no
  // argument is read.
  vyo_emit_h(t.h, "50%d \\x\n");
  EXPECT_EQ(t.flush(), "50%d \\x\n");
  Capture h(VYO_STYLE_HTML);
  // In HTML the same literal text is converted: %d consumes 7 and the backslash quotes the x.
  // Because no newline ended the line, flush returns the line division still open.
  vyo_emit_h(h.h, "50%d \\x", 7);
  EXPECT_EQ(h.flush(), "<div class=\"line\"><div class=\"text\">507 x</div>");
}

TEST(HtmlWriter, KeyPredicatesInXpath) {
  Capture c(VYO_STYLE_HTML, VYOF_XPATH);
  // The leading xpath is prefixed to every data-xpath the handle writes.
  vyo_set_leading_xpath(c.h, "/root");
  vyo_open_list_h(c.h, "if");
  vyo_open_instance_h(c.h, "if");
  // Once name has been seen, later fields of the instance get [name='ge0'] in their path. The key
  // field's own path carries no predicate.
  vyo_emit_h(c.h, "{k:name}{:mtu/%d}\n", "ge0", 1500);
  vyo_close_instance_h(c.h, "if");
  vyo_close_list_h(c.h, "if");
  EXPECT_EQ(
      c.finish(),
      "<div class=\"line\"><div class=\"data\" data-tag=\"name\" data-xpath=\"/root/if/name\">"
      "ge0</div><div class=\"data\" data-tag=\"mtu\" "
      "data-xpath=\"/root/if[name='ge0']/mtu\">1500</div></div>");
}

TEST(SdparamsWriter, EscapesAndKeepsFrames) {
  Capture c(VYO_STYLE_SDPARAMS);
  vyo_open_container_h(c.h, "a");
  vyo_open_list_h(c.h, "l");
  vyo_open_instance_h(c.h, "l");
  vyo_open_instance_h(c.h, "l"); // the first instance stays open in this style
  // The quote, right bracket and backslash in the value each get a backslash. The d field is
  // display-only and skipped, while the e field is encoding-only and written.
  vyo_emit_h(c.h, "{:v/%s}{d:skip}{e:only/%d}", "q\"b]s\\", "x", 3);
  // Only a is closed while the list and both instances remain open. Finish still yields just the
  // name="value" pairs.
  vyo_close_container_h(c.h, "a");
  EXPECT_EQ(c.finish(), "v=\"q\\\"b\\]s\\\\\" only=\"3\" ");
}

TEST(TextWriter, DisplayAndEncodingOnlyKeepArgumentsInStep) {
  Capture t(VYO_STYLE_TEXT);
  // The encoding-only field reads 1 without showing it, which keeps two and 3 paired with their
  // own fields.
  vyo_emit_h(t.h, "{e:a/%d}{d:b/%s}{:c/%d}\n", 1, "two", 3);
  EXPECT_EQ(t.flush(), "two3\n");
  Capture x(VYO_STYLE_XML);
  // XML writes the encoding-only field, drops the display-only field, and writes nothing for the
  // newline.
  vyo_emit_h(x.h, "{e:a/%d}{d:b/%s}{:c/%d}\n", 1, "two", 3);
  EXPECT_EQ(x.flush(), "<a>1</a><c>3</c>");
}

TEST(TextWriter, RoleFieldsAndTitles) {
  Capture t(VYO_STYLE_TEXT);
  // Each role writes as follows. T titles pad by their own format (%-6s on Name, %3d on 42). The w
  // modifier adds a space after n2. P writes its padding. L's \% gives a bare %. E and W print
  // their text, and W takes it from the argument.
  vyo_emit_h(t.h, "{T:Name/%-6s}|{T:/%3d}|{N:note}{Nw:n2}{P:  }{D:-}{L:100\\%}{E:err}{W:/%s}\n", 42,
             "w");
  EXPECT_EQ(t.flush(), "Name  | 42|note n2  -100%errw\n");
  Capture x(VYO_STYLE_XML);
  // The XML expectation wraps errors and warnings in __error and __warning elements whose message
  // child holds the formatted text. The W text here is its format after the slash.
  vyo_emit_h(x.h, "{E:bad %s}{W:/careful}", "thing");
  EXPECT_EQ(x.flush(),
            "<__error><message>bad thing</message></__error><__warning><message>careful</message>"
            "</__warning>");
}

TEST(Escapes, EscapedBracesRenderAsBraces) {
  Capture t(VYO_STYLE_TEXT);
  // Doubled braces are escapes rather than fields, and this emit returns 0.
  EXPECT_EQ(vyo_emit_h(t.h, "a{{x}}b\n"), 0);
  EXPECT_EQ(t.flush(), "a{x}b\n");
}

} // namespace

namespace {

TEST(JsonWriter, VersionMemberAndNotFirst) {
  Capture c(VYO_STYLE_JSON, VYOF_PRETTY);
  vyo_set_version_h(c.h, "2.0");
  vyo_open_container_h(c.h, "a");
  vyo_close_container_h(c.h, "a");
  // An empty container keeps the newline its open wrote and the close writes.
  EXPECT_EQ(c.finish(), "{\n  \"__version\": \"2.0\", \n  \"a\": {\n\n  }\n}\n");

  // VYOF_NOT_FIRST puts a comma before the first member. The empty compact container is written as
  // {}.
  Capture n(VYO_STYLE_JSON, VYOF_NO_TOP | VYOF_NOT_FIRST);
  vyo_open_container_h(n.h, "b");
  vyo_close_container_h(n.h, "b");
  EXPECT_EQ(n.finish(), ", \"b\": {}\n");
}

TEST(HtmlWriter, TitlesAnchorsAndLineEnds) {
  Capture c(VYO_STYLE_HTML);
  // The -5 anchor left-aligns the two-column value, so a padding division carries the three
  // columns left over. The title's %-6s pads the title text itself to Name plus two spaces.
  vyo_emit_h(c.h, "{T:Name/%-6s}{[:-5}{:v/%s}{]:}\n", "ab");
  EXPECT_EQ(
      c.flush(),
      "<div class=\"line\"><div class=\"title\">Name  </div><div class=\"data\" data-tag=\"v\">ab"
      "</div><div class=\"padding\">   </div></div>");
}

TEST(Finish, KeepOpenLeavesFrames) {
  Capture c(VYO_STYLE_XML, VYOF_KEEP_OPEN);
  vyo_open_container_h(c.h, "a");
  // With VYOF_KEEP_OPEN, finish leaves a open. After the flag is cleared, the second finish
  // returns the element closed.
  EXPECT_EQ(c.finish(), "<a>");
  vyo_clear_flags(c.h, VYOF_KEEP_OPEN);
  EXPECT_EQ(c.finish(), "<a></a>");
}

} // namespace

namespace {

// What each style must write so that its parser reads back what was emitted:
// every control character escaped in JSON, the ones XML forbids replaced,
// non-finite numbers quoted, key predicates escaped once, each leaf list
// under its own name, a version before a leaf list, the last line closed.
TEST(ReadableOutput, ExactBytesOfEachMend) {
  // Runs body on a fresh capture of the given style and flags, and returns what finish yields.
  auto run = [](vyo_style_t style, vyo_flags_t flags, auto body) {
    Capture c(style, flags);
    body(c.h);
    return c.finish();
  };
  EXPECT_EQ(run(VYO_STYLE_JSON, 0,
                [](vyo_handle_t *h) {
                  vyo_open_container_h(h, "r");
                  vyo_emit_h(h, "{:v/%s}{q:w/%s}{:t\tab/%s}", "\t\x01\b\f\x1f", "\n\r\"\\", "");
                  // Infinities and NaN are written as quoted strings ("inf", "nan", "-inf"), while
                  // 1.5 stays a bare number.
                  vyo_emit_h(h, "{:i/%g}{:n/%g}{:m/%.1f}{:f/%g}", INFINITY, NAN, -INFINITY, 1.5);
                }),
            "{\"r\": {\"v\":\"\\t\\u0001\\b\\f\\u001f\",\"w\":\"\\n\\r\\\"\\\\\",\"t\\tab\":\"\","
            "\"i\":\"inf\",\"n\":\"nan\",\"m\":\"-inf\",\"f\":1.5}\n}\n");
  EXPECT_EQ(run(VYO_STYLE_XML, 0,
                [](vyo_handle_t *h) {
                  // 0x01, 0x02 and 0x0b become U+FFFD, while tab and newline pass through
                  // unchanged. This holds in attribute values as well as element text.
                  vyo_attr_h(h, "a", "%s", "x\x02y\tz");
                  vyo_open_container_h(h, "r");
                  vyo_emit_h(h, "{:v/%s}", "a\x01\x0b\tb\nc");
                }),
            "<r a=\"x\xef\xbf\xbdy\tz\"><v>a\xef\xbf\xbd\xef\xbf\xbd\tb\nc</v></r>");
  EXPECT_EQ(run(VYO_STYLE_HTML, VYOF_XPATH,
                [](vyo_handle_t *h) {
                  vyo_open_list_h(h, "l");
                  vyo_open_instance_h(h, "l");
                  // In the predicate the key value appears as already escaped for the division
                  // text, &lt; followed by U+FFFD. It is not escaped a second time.
                  vyo_emit_h(h, "{k:k/%s}{:v/%s}", "<\x01", "x");
                }),
            "<div class=\"line\"><div class=\"data\" data-tag=\"k\" data-xpath=\"/l/k\">&lt;"
            "\xef\xbf\xbd</div><div class=\"data\" data-tag=\"v\" "
            "data-xpath=\"/l[k='&lt;\xef\xbf\xbd']/v\">x</div></div>");
  EXPECT_EQ(run(VYO_STYLE_JSON, 0,
                [](vyo_handle_t *h) {
                  vyo_set_version_h(h, "1.2");
                  // a's array is closed before b starts, and the version member comes before the
                  // first array.
                  vyo_emit_h(h, "{l:a/%s}{l:a/%s}{l:b/%s}{:c/%d}", "1", "2", "3", 4);
                }),
            "{\"__version\": \"1.2\", \"a\": [\"1\",\"2\"], \"b\": [\"3\"],\"c\":4}\n");
}

} // namespace
