// Field-format language: the parser's checks and messages, the retained-format
// cache, vyo_emit_field, vyo_simplify_format and vyo_dump_fields.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "vyo_private.h"

using tavix::vyo_test::Capture;

namespace {

// Emits fmt on a text handle with "warn" and complaints in the output.
std::pair<int, std::string> emit_warned(const char *fmt) {
  Capture c(VYO_STYLE_TEXT, VYOF_WARN | VYOF_WARN_XML);
  int rc = vyo_emit_h(c.h, fmt, "arg");
  c.flush();
  return {rc, c.out};
}

TEST(Parser, ErrorsAndComplaints) {
  struct Case {
    const char *fmt;
    int rc;
    const char *message; // substring of the complaint, or "" for none
  } cases[] = {
      {"{:name}", 0, ""},
      {"{V}", -1, "missing content (':'): '{V}'"},
      {"{LV:x}", -1, "field descriptor uses multiple types: '{LV:x}'"},
      {"{Nc:x}", 0, "colon modifier on 'N' or 'U' field ignored"},
      {"{,xyz:name}", 0, "unknown keyword ignored: 'xyz'"},
      {"{y:name}", -1, "field descriptor uses unknown modifier"},
      {"{:a}{:b", -1, "missing closing '}': {:a}{:b"},
      {"a{{b", -1, "missing closing '}}': 'a{{b'"},
      {"{1:a}{1:b}", -1, "field number 1 reused"},
      {"{9:a}x\n", -1, "field number exceeds number of fields"},
      {"{:a\\", -1, "backslash at the end of string"},
      {"{\\", -1, "backslash at the end of string"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fmt);
    auto [rc, out] = emit_warned(c.fmt);
    EXPECT_EQ(rc, c.rc);
    if (*c.message) {
      EXPECT_NE(out.find(c.message), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("<error>"), std::string::npos) << out;
    }
    if (rc < 0) {
      EXPECT_EQ(out.find("arg"), std::string::npos) << "nothing rendered after a parse failure";
    }
  }
}

TEST(Parser, RecordsOfAFormat) {
  const char *fmt = "Name: {k:name/%-10s}{,val,white:v/%d/%u}\n{{x}}";
  std::vector<vyo_field_info_t> f(size_t(tavix::vyo::count_fields(fmt)));
  ASSERT_EQ(tavix::vyo::parse_fields(tavix::vyo::get_handle(nullptr), f.data(), int(f.size()), fmt),
            0);
  EXPECT_EQ(f[0].vfi_role, uint32_t('+'));
  EXPECT_EQ(std::string(f[0].vfi_content, f[0].vfi_clen), "Name: ");
  EXPECT_EQ(f[1].vfi_role, uint32_t('V'));
  EXPECT_EQ(f[1].vfi_flags, uint32_t(tavix::vyo::FF_KEY));
  EXPECT_EQ(std::string(f[1].vfi_format, f[1].vfi_flen), "%-10s");
  EXPECT_EQ(f[2].vfi_flags, uint32_t(tavix::vyo::FF_WS));
  EXPECT_EQ(std::string(f[2].vfi_encoding, f[2].vfi_elen), "%u");
  EXPECT_EQ(f[3].vfi_role, uint32_t('\n'));
  EXPECT_EQ(f[4].vfi_role, uint32_t('{'));
  EXPECT_EQ(f[4].vfi_len, 3u);
  EXPECT_EQ(f[5].vfi_role, 0u);
  testing::internal::CaptureStdout();
  EXPECT_EQ(vyo_dump_fields(f.data()), &f[5]);
  std::string dump = testing::internal::GetCapturedStdout();
  EXPECT_NE(dump.find("1(0): 80 [V/86] [name] [%-10s] []\n"), std::string::npos) << dump;
}

TEST(Retain, ParsedOnceUntilCleared) {
  Capture c(VYO_STYLE_TEXT);
  static char fmt[] = "{:a/%d}\n";
  vyo_emit_hf(c.h, VYOEF_RETAIN, fmt, 1);
  fmt[5] = 'x'; // same address, new text
  vyo_emit_hf(c.h, VYOEF_RETAIN, fmt, 2);
  vyo_retain_clear(fmt);
  vyo_emit_hf(c.h, VYOEF_RETAIN, fmt, 255);
  fmt[5] = 'd';
  EXPECT_EQ(c.flush(), "1\n2\nff\n");
  vyo_retain_clear_all();

  Capture n(VYO_STYLE_TEXT, VYOF_NO_RETAIN | VYOF_RETAIN);
  static char fmt2[] = "{:a/%d}";
  vyo_emit_hf(n.h, VYOEF_RETAIN, fmt2, 1);
  fmt2[5] = 'x';
  vyo_emit_hf(n.h, VYOEF_RETAIN, fmt2, 255);
  EXPECT_EQ(n.flush(), "1ff");
  vyo_retain_clear_all();
}

// A retained format's values are written from what was kept about them
// (JSON takes a shorter writer), and so are those of a format the handle keeps
// on its own; every style, setting and value must give the bytes of the same
// format parsed afresh.
TEST(Retain, KeptFormatsWriteWhatFreshOnesDo) {
  // Each format reads (string, int, unsigned long long, null string).
  static const char *const kFormats[] = {
      "{:name/%s} {:mtu/%d} {:errors/%llu} {:gone/%s}\n",
      "{k:name/%s}{q:mtu/%d}{:errors/%20llu}{n:gone/%s}",
      "{:na-me/%s}{:m\"tu/%i}{:errors/%lu}{:gone/%-6s}",
      "{:name/%10s/%s}{:mtu/%x}{e:errors/%ju}{d:gone/%s}",
      "{:name/%s}{:mtu/%u}{t:errors/%llu}{l:gone/%s}",
      "{cw:name/%s}{:mtu/%d}{:errors/%qu}{:gone/%s}\n",
      // Names around the length a kept key holds (one format in two pieces).
      ("{:abcdefghijklmnopqrstuvwxy/%s}{:abcdefghijklmnopqrstuvwxyz/%d}"
       "{:abcdefghijklmnopqrstuvwxyz0/%llu}{:abcdefghijklmnopqrstuvwxyz0123456789/%s}"),
      // Literal text inside an anchor, and not ASCII.
      "[{[:14}{:name/%s} x{]:}] {:mtu/%d}\u00e9 {:errors/%llu}{:gone/%s}\n",
  };
  struct Setting {
    vyo_style_t style;
    vyo_flags_t flags;
    bool instances;
  };
  const Setting kSettings[] = {
      {VYO_STYLE_JSON, 0, false},
      {VYO_STYLE_JSON, 0, true},
      {VYO_STYLE_JSON, VYOF_PRETTY, true},
      {VYO_STYLE_JSON, VYOF_UNDERSCORES, true},
      {VYO_STYLE_JSON, VYOF_FIXED_ARGS, false},
      {VYO_STYLE_XML, 0, true},
      {VYO_STYLE_TEXT, 0, false},
      {VYO_STYLE_TEXT, VYOF_COLUMNS, false},
      {VYO_STYLE_HTML, 0, false},
  };
  const char *strings[] = {"ge-0/0/0", "a\"b\\c\nd\re<&>", ""};
  const int ints[] = {0, -42, 2147483647};
  const unsigned long long wide[] = {0, 123456789, 18446744073709551615ULL};
  for (const Setting &st : kSettings) {
    for (const char *fmt : kFormats) {
      // 0 parsed on every emit, 1 kept by the handle, 2 retained.
      std::string out[3];
      for (int mode = 0; mode < 3; mode++) {
        Capture c(st.style, st.flags | (mode == 0 ? VYOF_NO_RETAIN : 0));
        if (st.instances)
          vyo_open_list_h(c.h, "item");
        for (int i = 0; i < 3; i++) {
          if (st.instances)
            vyo_open_instance_h(c.h, "item");
          vyo_emit_hf(c.h, mode == 2 ? VYOEF_RETAIN : 0, fmt, strings[i], ints[i], wide[i],
                      static_cast<const char *>(nullptr));
          if (st.instances)
            vyo_close_instance_h(c.h, "item");
        }
        out[mode] = c.finish();
      }
      for (int mode = 1; mode < 3; mode++)
        EXPECT_EQ(out[mode], out[0]) << "mode " << mode << " style " << st.style << " flags "
                                     << st.flags << " format " << fmt;
      vyo_retain_clear(fmt);
    }
  }
}

// The formats a handle keeps are found by address and used only while the
// text there is unchanged: a buffer rewritten in place, longer or shorter,
// never runs the parse of its old text, in any style.
TEST(FormatCache, RewrittenBufferNeverRunsAStaleParse) {
  const std::pair<vyo_style_t, const char *> kWant[] = {
      {VYO_STYLE_TEXT, "1x\n2y\nz3\nff\nffw\n"},
      {VYO_STYLE_JSON, "{\"r\": {\"a\":1,\"b\":\"x\",\"a\":2,\"b\":\"y\",\"b\":\"z\",\"a\":3,"
                       "\"a\":\"ff\",\"a\":\"ff\",\"c\":\"w\"}\n}\n"},
  };
  for (const auto &[style, want] : kWant) {
    Capture c(style);
    vyo_open_container_h(c.h, "r");
    char buf[64];
    strcpy(buf, "{:a/%d}{:b/%s}\n");
    vyo_emit_h(c.h, buf, 1, "x");    // parsed and kept
    vyo_emit_h(c.h, buf, 2, "y");    // from what was kept
    strcpy(buf, "{:b/%s}{:a/%d}\n"); // same length and address, new text
    vyo_emit_h(c.h, buf, "z", 3);
    strcpy(buf, "{:a/%x}\n"); // shorter
    vyo_emit_h(c.h, buf, 255);
    strcpy(buf, "{:a/%x}{:c/%s}\n"); // longer again
    vyo_emit_h(c.h, buf, 255, "w");
    vyo_close_container_h(c.h, "r");
    EXPECT_EQ(c.finish(), want) << style;
  }

  // More formats than a handle keeps, each emitted twice: all render right.
  Capture many(VYO_STYLE_TEXT);
  std::vector<std::string> fmts;
  std::string want;
  for (int i = 0; i < 300; i++)
    fmts.push_back("{:v" + std::to_string(i) + "/" + std::to_string(i) + ":%d}\n");
  for (int round = 0; round < 2; round++)
    for (int i = 0; i < 300; i++) {
      vyo_emit_h(many.h, fmts[size_t(i)].c_str(), round);
      want += std::to_string(i) + ":" + std::to_string(round) + "\n";
    }
  EXPECT_EQ(many.flush(), want);

  // A format whose parse complains is complained about on every emit.
  Capture w(VYO_STYLE_TEXT, VYOF_WARN | VYOF_WARN_XML);
  static const char kOdd[] = "{,xyz:v}\n";
  vyo_emit_h(w.h, kOdd, "a");
  vyo_emit_h(w.h, kOdd, "b");
  std::string out = w.flush();
  size_t first = out.find("unknown keyword ignored");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find("unknown keyword ignored", first + 1), std::string::npos) << out;
}

// A buffer rewritten before every emit, growing past the space its cache
// entry was given and shrinking again, each text emitted twice (the second
// finds the first's parse, which is planned then): every style renders what
// the same emits give with no cache at all, and the text style what the
// formats say.
TEST(FormatCache, ABufferRewrittenEveryEmitRendersItsCurrentText) {
  std::vector<std::string> texts;
  for (int fields : {1, 3, 20, 60, 2}) {
    std::string t;
    for (int i = 0; i < fields; i++)
      t += "n" + std::to_string(i) + " {:f" + std::to_string(i % 7) + "/%d}" + (i % 5 ? " " : "\n");
    texts.push_back(t + "\n");
  }
  std::string want_text;
  for (const auto &t : texts)
    for (int round = 0; round < 2; round++) {
      std::string line = t;
      for (size_t at; (at = line.find("{:f")) != std::string::npos;)
        line.replace(at, line.find('}', at) + 1 - at, std::to_string(round));
      want_text += line;
    }
  for (vyo_style_t style : {VYO_STYLE_TEXT, VYO_STYLE_JSON, VYO_STYLE_XML, VYO_STYLE_HTML}) {
    SCOPED_TRACE(style);
    std::string out[2];
    for (int mode = 0; mode < 2; mode++) {
      Capture c(style, mode == 0 ? VYOF_NO_RETAIN : 0);
      vyo_open_container_h(c.h, "r");
      char buf[2048];
      for (const auto &t : texts) {
        ASSERT_LT(t.size(), sizeof buf);
        strcpy(buf, t.c_str());
        for (int round = 0; round < 2; round++) {
          int args[60];
          for (int &a : args)
            a = round;
          vyo_emit_h(c.h, buf, args[0], args[1], args[2], args[3], args[4], args[5], args[6],
                     args[7], args[8], args[9], args[10], args[11], args[12], args[13], args[14],
                     args[15], args[16], args[17], args[18], args[19], args[20], args[21], args[22],
                     args[23], args[24], args[25], args[26], args[27], args[28], args[29], args[30],
                     args[31], args[32], args[33], args[34], args[35], args[36], args[37], args[38],
                     args[39], args[40], args[41], args[42], args[43], args[44], args[45], args[46],
                     args[47], args[48], args[49], args[50], args[51], args[52], args[53], args[54],
                     args[55], args[56], args[57], args[58], args[59]);
        }
      }
      vyo_close_container_h(c.h, "r");
      out[mode] = c.finish();
    }
    EXPECT_EQ(out[1], out[0]);
    if (style == VYO_STYLE_TEXT) {
      EXPECT_EQ(out[0], want_text);
    }
  }
}

// A buffer whose text changes before every emit (three texts in turn, so an
// old text comes back at the address of a newer one), then stays: each emit
// renders the text the buffer holds then, in every style, as with no cache.
TEST(FormatCache, TextsCyclingThroughOneBufferThenStable) {
  const char *kTexts[] = {"a{:x/%d}\n", "{:y/%d}b{:z/%s}\n", "{:x/%d}{:v/%s}{:w/%u}c\n"};
  for (vyo_style_t style : {VYO_STYLE_TEXT, VYO_STYLE_JSON}) {
    SCOPED_TRACE(style);
    std::string out[2];
    for (int mode = 0; mode < 2; mode++) {
      Capture c(style, mode == 0 ? VYOF_NO_RETAIN : 0);
      vyo_open_container_h(c.h, "r");
      char buf[64];
      for (int i = 0; i < 40; i++) {
        strcpy(buf, kTexts[i < 30 ? i % 3 : 1]); // the last ten: one text
        vyo_emit_h(c.h, buf, i, i % 2 ? "odd" : "even", unsigned(i));
      }
      vyo_close_container_h(c.h, "r");
      out[mode] = c.finish();
    }
    EXPECT_EQ(out[1], out[0]);
    if (style == VYO_STYLE_TEXT) {
      EXPECT_EQ(out[0].substr(0, 27), "a0\n1bodd\n2even2c\na3\n4beven\n");
    }
  }
}

// The records of a format are counted before it is parsed: braces and line
// ends at every offset of an eight-byte word are all counted (a count short
// by one would cut the format's last fields off).
TEST(FormatCache, FieldsAtEveryOffsetAreAllRendered) {
  for (size_t pad = 0; pad < 16; pad++) {
    for (int fields = 1; fields <= 40; fields += 13) {
      SCOPED_TRACE(std::to_string(pad) + " " + std::to_string(fields));
      std::string fmt(pad, '.'), want(pad, '.');
      for (int i = 0; i < fields; i++) {
        fmt += "{:v/%s}";
        want += "x";
        if (i % 3 == 2) {
          fmt += "\n";
          want += "\n";
        }
      }
      Capture c(VYO_STYLE_TEXT);
      const char *x = "x";
      vyo_emit_h(c.h, fmt.c_str(), x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x,
                 x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x);
      EXPECT_EQ(c.flush(), want);
    }
  }
}

TEST(EmitField, SingleFieldByParts) {
  Capture c(VYO_STYLE_XML);
  EXPECT_EQ(vyo_emit_field_h(c.h, nullptr, "a", "%d", nullptr, 4), 0);
  EXPECT_EQ(vyo_emit_field_h(c.h, "k", "b", nullptr, nullptr, "x"), 0);
  EXPECT_EQ(vyo_emit_field_h(c.h, "Vy", "c", nullptr, nullptr), -1);
  EXPECT_EQ(c.flush(), "<a>4</a><b>x</b>");
}

TEST(Simplify, DropsModifiersAndNumbersFields) {
  std::vector<std::pair<std::string, int>> seen;
  static std::vector<std::pair<std::string, int>> *sink;
  sink = &seen;
  auto cb = [](const char *s, int len, int plural) {
    sink->emplace_back(std::string(s, size_t(len)), plural);
  };
  const char *fmt = "Text {Lg:Label}{G:dom}{:value/%5d}{{b}}\n";
  char *plain = vyo_simplify_format(nullptr, fmt, 0, cb);
  ASSERT_NE(plain, nullptr);
  EXPECT_STREQ(plain, "Text {L:Label}{:value}{{b}}\n");
  vyo_free(plain);
  char *numbered = vyo_simplify_format(nullptr, fmt, 1, nullptr);
  EXPECT_STREQ(numbered, "Text {L1:Label}{2:value}{{b}}\n");
  vyo_free(numbered);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "Label");
  EXPECT_EQ(seen[0].second, 0);
  EXPECT_EQ(vyo_simplify_format(nullptr, "{V}", 0, nullptr), nullptr);
}

TEST(Emit, ArgumentModifierTakesContentFromArguments) {
  Capture c(VYO_STYLE_XML);
  vyo_emit_h(c.h, "{a:/%d}{a:/%s}", "count", 3, (const char *)"who", "me");
  EXPECT_EQ(c.flush(), "<count>3</count><who>me</who>");
}

} // namespace
