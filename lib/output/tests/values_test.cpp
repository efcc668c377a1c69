// Value formatting: widths, character widths, conversions against snprintf,
// humanized numbers, plurals, colours, anchors and column counts.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <string>

#include "capture.h"

using tavix::vyo_test::Capture;

namespace {

// Each test switches LC_CTYPE to a UTF-8 locale and restores C afterwards, so the two-column
// characters below are read as single characters.
class Values : public ::testing::Test {
protected:
  void SetUp() override { setlocale(LC_CTYPE, "C.UTF-8"); }
  void TearDown() override { setlocale(LC_CTYPE, "C"); }
};

// Emits one format in text style with VYOF_UTF8_TEXT, passing the variable arguments through as a
// va_list, and returns what flush gives.
std::string text(const char *fmt, ...) {
  Capture c(VYO_STYLE_TEXT, VYOF_UTF8_TEXT);
  va_list ap;
  va_start(ap, fmt);
  vyo_emit_hv(c.h, fmt, ap);
  va_end(ap);
  return c.flush();
}

TEST_F(Values, StringWidths) {
  EXPECT_EQ(text("{:s/%10s}", "abc"), "       abc");
  EXPECT_EQ(text("{:s/%-10s}", "abc"), "abc       ");
  // %..2s caps the field at 2 columns, cutting abc to ab just as the precision at 477 does.
  EXPECT_EQ(text("{:s/%..2s}", "abc"), "ab");
  EXPECT_EQ(text("{:s/%.2s}", "abc"), "ab");
  EXPECT_EQ(text("{:s/%*s}", 5, "ab"), "   ab");
  // A negative * width left-aligns, as in printf. The cursor still steps past both arguments, so
  // the next field reads "next".
  EXPECT_EQ(text("{:s/%*s}|{:t/%s}", -5, "ab", "next"), "ab   |next");
  // Two-column characters: a maximum of 3 columns holds one of them.
  EXPECT_EQ(text("{:s/%..3s}", "\xe6\x97\xa5\xe6\x9c\xac"), "\xe6\x97\xa5");
  // The width counts columns: the character takes two, so four spaces pad it to six.
  EXPECT_EQ(text("{:s/%6s}", "\xe6\x97\xa5"), "    \xe6\x97\xa5");
  EXPECT_EQ(text("{:s/%ls}", L"wide"), "wide");
  EXPECT_EQ(text("{:s/%s}", (const char *)nullptr), "(null)");
}

TEST_F(Values, NonStringConversionsAgreeWithSnprintf) {
  // Each conversion is followed by a %s so a wrong cursor step shows.
  char want[256];
// Builds the expected text with snprintf from the same arguments and compares it with the emit of
// F as field v followed by |end.
#define CHECK_CONV(F, ...)                                                                         \
  do {                                                                                             \
    snprintf(want, sizeof want, F "|%s", __VA_ARGS__, "end");                                      \
    EXPECT_EQ(text("{:v/" F "}|{:e/%s}", __VA_ARGS__, "end"), want) << F;                          \
  } while (0)
  CHECK_CONV("%d", -42);
  CHECK_CONV("%05d", 42);
  CHECK_CONV("%-6i", 7);
  CHECK_CONV("%x", 0xbeefu);
  CHECK_CONV("%#o", 8u);
  CHECK_CONV("%ld", -123456789012L);
  CHECK_CONV("%lld", 1LL << 40);
  CHECK_CONV("%zu", size_t(1) << 33);
  CHECK_CONV("%jd", intmax_t(-5));
  // An int given to %hd and %hhu on purpose: the value is cut to the
  // conversion's width as snprintf cuts it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
  CHECK_CONV("%hd", 70000);
  // 70000 through %hd gives 4464, and 300 through %hhu gives 44, matching what snprintf writes.
  CHECK_CONV("%hhu", 300);
#pragma GCC diagnostic pop
  CHECK_CONV("%8.3f", 3.14159);
  CHECK_CONV("%e", 12345.678);
  CHECK_CONV("%g", 0.0001);
  CHECK_CONV("%a", 1.5);
  CHECK_CONV("%c", 'z');
  CHECK_CONV("%p", (void *)0x1234);
  // The * width takes 6 from the arguments before the value 12 is read.
  CHECK_CONV("%*d", 6, 12);
#undef CHECK_CONV
  snprintf(want, sizeof want, "%lu|%s", 99UL, "end");
  // %U reads an unsigned long and must print as %lu does.
  EXPECT_EQ(text("{:v/%U}|{:e/%s}", 99UL, "end"), want);
}

TEST_F(Values, FormatErrors) {
  Capture c(VYO_STYLE_TEXT, VYOF_WARN | VYOF_WARN_XML);
  vyo_emit_h(c.h, "{:a/%n}{:b/%1.2.3.4d}{:c/%5}", 1, 2);
  c.flush();
  EXPECT_NE(c.out.find("unsupported format: '%n'"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("Too many dots in format"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("field format missing format character"), std::string::npos) << c.out;
}

TEST_F(Values, Humanize) {
  struct Case {
    const char *fmt;
    unsigned long long v;
    const char *want;
  } cases[] = {
      {"{h:v/%llu}", 1536, "2K"},           {"{h,hn-decimal:v/%llu}", 1536, "1.5K"},
      {"{h,hn-space:v/%llu}", 1536, "2 K"}, {"{h,hn-1000:v/%llu}", 1000, "1k"},
      {"{h:v/%llu}", 512, "512"},           {"{h:v/%llu}", 999, "999"},
      {"{h:v/%llu}", 1048576, "1M"},        {"{h:v/%#llx}", 2048, "2K"},
      {"{h:v/%llu}", 1ULL << 62, "4E"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fmt);
    // 1536 is 1.5K, shown as 2K by default and as 1.5K with hn-decimal. Values under 1000, such as
    // 512 and 999, are kept as they are. hn-1000 turns 1000 into 1k, and 2^62 gives 4E.
    EXPECT_EQ(text(c.fmt, c.v), c.want);
  }
  Capture n(VYO_STYLE_TEXT, VYOF_NO_HUMANIZE);
  vyo_emit_h(n.h, "{h:v/%d}", 4096);
  EXPECT_EQ(n.flush(), "4096");
  Capture h(VYO_STYLE_HTML);
  // HTML keeps the raw 4096 in data-number beside the humanized 4K.
  vyo_emit_h(h.h, "{h:size/%d}", 4096);
  EXPECT_EQ(
      h.flush(),
      "<div class=\"line\"><div class=\"data\" data-tag=\"size\" data-number=\"4096\">4K</div>");
}

TEST_F(Values, Plural) {
  // The plural field picks item after a value of 1 and items after 2. With no preceding value, as
  // at 561, it takes the plural.
  EXPECT_EQ(text("{:n/%d} {p:w/item,items}", 1), "1 item");
  EXPECT_EQ(text("{:n/%d} {p:w/item,items}", 2), "2 items");
  EXPECT_EQ(text("{p:w/item,items}"), "items");
  Capture c(VYO_STYLE_TEXT, VYOF_WARN | VYOF_WARN_XML);
  vyo_emit_h(c.h, "{:n/%d} {p:w/items}", 2);
  c.flush();
  EXPECT_NE(c.out.find("no comma in plural gettext field: 'items'"), std::string::npos) << c.out;
}

TEST_F(Values, Colours) {
  Capture c(VYO_STYLE_TEXT, VYOF_UTF8_TEXT);
  vyo_set_flags(c.h, VYOF_COLOR_ON);
  // Clearing bold writes a full reset, ESC[0m. fg-default writes ESC[39m. The argument's
  // specification combines underline and blue background into ESC[4;44m.
  vyo_emit_h(c.h, "{C:bold}a{C:no-bold}b{C:fg-red}c{C:fg-default}d{C:/%s}e", "bg-blue,underline");
  EXPECT_EQ(c.flush(), "\x1b[1ma\x1b[0mb\x1b[31mc\x1b[39md\x1b[4;44me");

  Capture off(VYO_STYLE_TEXT);
  vyo_emit_h(off.h, "{C:/%s}x{:v/%d}", "bold", 5); // not rendered, argument still consumed
  EXPECT_EQ(off.flush(), "x5");

  Capture h(VYO_STYLE_HTML);
  vyo_set_flags(h.h, VYOF_COLOR_ON);
  // Colours become classes on the data divisions that follow, and they persist. The expectation
  // shows inverse keeping bold, naming the foreground inverse, and moving red to the background.
  vyo_emit_h(h.h, "{C:bold,fg-red}{:v/%d}{C:inverse}{:w/%d}", 1, 2);
  EXPECT_EQ(
      h.flush(),
      "<div class=\"line\"><div class=\"data effect-bold color-fg-red\" data-tag=\"v\">1</div>"
      "<div class=\"data effect-bold effect-inverse color-fg-inverse color-bg-red\" "
      "data-tag=\"w\">2</div>");
}

TEST_F(Values, Anchors) {
  // abc takes 3 columns: width 10 right-aligns it, -10 left-aligns it, and the argument 6 gives
  // three spaces. A width of 2 adds nothing.
  EXPECT_EQ(text("[{[:10}{:s/%s}{]:}]", "abc"), "[       abc]");
  EXPECT_EQ(text("[{[:-10}{:s/%s}{]:}]", "abc"), "[abc       ]");
  EXPECT_EQ(text("[{[:/%d}{:s/%s}{]:}]", 6, "abc"), "[   abc]");
  EXPECT_EQ(text("[{[:2}{:s/%s}{]:}]", "abc"), "[abc]");
  Capture c(VYO_STYLE_TEXT, VYOF_WARN | VYOF_WARN_XML);
  // 9000 exceeds the 8192 limit and is reported.
  vyo_emit_h(c.h, "{[:9000}{:s/%s}{]:}", "abc");
  c.flush();
  EXPECT_NE(c.out.find("width over 8192 are not supported"), std::string::npos) << c.out;
}

TEST_F(Values, ColumnsCountDisplayWidth) {
  Capture c(VYO_STYLE_TEXT, VYOF_COLUMNS | VYOF_UTF8_TEXT);
  // With VYOF_COLUMNS the return counts columns: 2 for ab, 2 for the wide character and 5 for the
  // padded number. The newline adds none.
  EXPECT_EQ(vyo_emit_h(c.h, "ab{:s/%s}{:n/%5d}\n", "\xe6\x97\xa5", 1), 2 + 2 + 5);
  // 2048 humanizes to 2K, which is two columns.
  EXPECT_EQ(vyo_emit_h(c.h, "{h:n/%d}", 2048), 2);
}

TEST_F(Values, FixedArgumentsKeepCursor) {
  Capture c(VYO_STYLE_TEXT, VYOF_FIXED_ARGS);
  // The expectation shows both fields reading 7 under VYOF_FIXED_ARGS.
  vyo_emit_h(c.h, "{:a/%d}{:b/%d}", 7, 8);
  EXPECT_EQ(c.flush(), "77");
}

TEST_F(Values, FormatterHookAndCheckpoint) {
  Capture c(VYO_STYLE_TEXT);
  vyo_set_formatter(
      c.h,
      [](vyo_handle_t *, char *buf, size_t size, const char *fmt, va_list ap) {
        // The hook receives only the conversion's own format, such as %d, and wraps it in angle
        // brackets before calling vsnprintf.
        std::string f = std::string("<") + fmt + ">";
        return vsnprintf(buf, size, f.c_str(), ap);
      },
      nullptr);
  vyo_emit_h(c.h, "{:a/%d}{:b/%s}", 3, "x");
  EXPECT_EQ(c.flush(), "<3><x>");
}

} // namespace

namespace {

TEST_F(Values, PluralInStructuredStyles) {
  Capture c(VYO_STYLE_XML);
  // In XML the plural choice follows the value 3 and takes both forms from the string argument.
  vyo_emit_h(c.h, "{:n/%d}{p:w/%s}", 3, "entry,entries");
  EXPECT_EQ(c.flush(), "<n>3</n><w>entries</w>");
}

} // namespace
