// Filter compiler: filters compiled to exact instruction buffers written out
// by hand from the instruction layout, plus every failure result and message.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "rts_filter.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One expected instruction: its header fields and payload; the slot is padded
// with zeros to a multiple of 16.
struct Insn {
  // The fields sit in each slot in the order expected() copies them: skip at byte 0, skip_value at
  // 4, width at 8, kind at 12 and length at 14. The payload starts at 16, so length counts those
  // 16 bytes too; num(4) has length 16 + 4 = 20 and fills one 32-byte slot.
  uint32_t skip, skip_value, width;
  uint16_t kind, length;
  Bytes payload;
};

// The value is copied in host byte order, which is the same order expected() uses for the header
// fields it builds.
Bytes u32(uint32_t v) {
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}
// `field` must be at least strlen(s). Every byte after the text stays zero, so the terminator is
// included whenever field is larger than the text.
Bytes text(const char *s, size_t field) { // NUL-padded to `field` bytes
  Bytes b(field, 0);
  std::memcpy(b.data(), s, std::strlen(s));
  return b;
}

// The payload field is strlen + 1 with a minimum of 4. "a" gives a 4-byte field and length 20,
// while "abcd" gives a 5-byte field and length 21. The cases use kind 9 for the first name of a
// path and kind 1 for a name after "." or "->".
Insn name(const char *n, uint16_t kind = 9) {
  size_t field = std::max<size_t>(std::strlen(n) + 1, 4);
  return {0, 0, 0, kind, uint16_t(16 + field), text(n, field)};
}
Insn num(uint32_t v) {
  return {0, 0, 0, 10, 20, u32(v)};
}
// `width` is zero for plain operators. For address comparisons it repeats the width of the address
// operand, for example op(12, 2) for a /64 prefix.
Insn op(uint32_t code, uint32_t width = 0) {
  return {0, 0, width, 11, 20, u32(code)};
}
// `by` counts bytes, not instructions. In the cases, 128 covers the four 32-byte slots that follow
// and 256 covers eight.
Insn skip(Insn i, uint32_t by, uint32_t value) {
  i.skip = by;
  i.skip_value = value;
  return i;
}

// Only the two length bytes of the header are expected to change, so bytes 0 to 13 must keep this
// value.
constexpr uint8_t kFill = 0xCC; // what the caller's header held before

// The 16-byte header stays kFill except for the total length at offset 14. Each instruction takes
// a slot rounded up to 16 bytes, so lengths 17, 20 and 21 use 32 bytes and length 32 also uses 32.
Bytes expected(const std::vector<Insn> &insns) {
  Bytes b(16, kFill);
  for (const Insn &i : insns) {
    size_t at = b.size();
    // Rounding example: a length of 20 gives (20 + 15) / 16 * 16 = 32.
    size_t slot = (size_t(i.length) + 15) / 16 * 16;
    b.resize(at + slot, 0);
    std::memcpy(&b[at], &i.skip, 4);
    std::memcpy(&b[at + 4], &i.skip_value, 4);
    std::memcpy(&b[at + 8], &i.width, 4);
    std::memcpy(&b[at + 12], &i.kind, 2);
    std::memcpy(&b[at + 14], &i.length, 2);
    std::memcpy(&b[at + 16], i.payload.data(), i.payload.size());
  }
  // The header is excluded from the length, so three 32-byte slots give 96.
  uint16_t len = uint16_t(b.size() - 16);
  std::memcpy(&b[14], &len, 2);
  return b;
}

struct Compiled {
  int rc;
  Bytes buf;
  std::string err;
};

// The buffer has 64 extra kFill bytes past `cap`, so any write beyond the capacity shows up. The
// compiler's messages go to stderr, which is why stderr is captured around the call.
Compiled compile(const std::string &filter, size_t cap = 4096) {
  Compiled c{0, Bytes(cap + 64, kFill), {}};
  testing::internal::CaptureStderr();
  c.rc = rts_filter_parse_string(filter.c_str(), c.buf.data(), cap);
  c.err = testing::internal::GetCapturedStderr();
  for (size_t i = cap; i < c.buf.size(); i++)
    EXPECT_EQ(c.buf[i], kFill) << "wrote past the capacity at " << i;
  return c;
}

TEST(RtsFilter, FiltersCompileToExactInstructionBuffers) {
  // These are the sixteen address bytes shared by the three IPv6 prefix cases. Only the prefix
  // length, and so the width, differs between them.
  const Bytes v6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char *filter;
    std::vector<Insn> insns;
  } cases[] = {
      {"RTM_GET == 4", {num(4), num(4), op(0)}},
      {"a.b.c", {name("a"), name("b", 1), op(17), name("c", 1), op(16)}},
      {"a->b.c", {name("a"), name("b", 1), op(16), name("c", 1), op(16)}},
      {"$.a", {{0, 0, 0, 13, 20, text("$", 4)}, name("a", 1), op(16)}},
      {"x == fe80::/64", {name("x"), {0, 0, 2, 15, 32, v6}, op(12, 2)}},
      {"x != fe80::/0", {name("x"), {0, 0, 1, 15, 32, v6}, op(13, 1)}},
      {"x == fe80::/128", {name("x"), {0, 0, 4, 15, 32, v6}, op(12, 4)}},
      {"x == 10.0.0.1", {name("x"), {0, 0, 1, 14, 20, {10, 0, 0, 1}}, op(10, 1)}},
      {"10.0.0.1 != x", {{0, 0, 1, 14, 20, {10, 0, 0, 1}}, name("x"), op(11, 1)}},
      // ((a == 1 || b == 2) && c == 3); every slot is 32 bytes.
      {"a == 1 || b == 2 && c == 3",
       {name("a"), num(1), skip(op(0), 128, 1), name("b"), num(2), op(0), skip(op(15), 128, 0),
        name("c"), num(3), op(0), op(14)}},
      {"(a == 1) && (b > 2 || c < 3)",
       {name("a"), num(1), skip(op(0), 256, 0), name("b"), num(2), skip(op(1), 128, 1), name("c"),
        num(3), op(2), op(15), op(14)}},
      {"abcd ~ \"xy\"",
       {{0, 0, 0, 9, 21, text("abcd", 5)}, {0, 0, 0, 12, 19, text("xy", 3)}, op(18)}},
      {"\"\" == name", {{0, 0, 0, 12, 17, text("", 1)}, name("name"), op(0)}},
      {"AF_INET6 + NULL - 7 >= GENCFG_SDK_MAJOR_TYPE",
       {num(28), num(0), op(6), num(7), op(7), num(32768), op(3)}},
      {"(x & 3) <= MEM_1MB", {name("x"), num(3), op(19), num(1048576), op(4)}},
      // Parentheses at every level emit nothing.
      {"(a) == (1 + 2)", {name("a"), num(1), num(2), op(6), op(0)}},
      {"((a == 1))", {name("a"), num(1), op(0)}},
      {"(\"s\") != ((x))", {{0, 0, 0, 12, 18, text("s", 2)}, name("x"), op(5)}},
      {"a-> b . c.d",
       {name("a"), name("b", 1), op(16), name("c", 1), op(17), name("d", 1), op(16)}},
  };
  // Each case is compared only up to the expected size. compile() has already checked the bytes
  // past the capacity.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.filter);
    Compiled got = compile(c.filter);
    ASSERT_EQ(got.rc, RTS_FILTER_OK) << got.err;
    EXPECT_EQ(got.err, "");
    Bytes want = expected(c.insns);
    got.buf.resize(want.size());
    EXPECT_EQ(got.buf, want);
  }
  // The first example's header length: three 32-byte slots.
  Compiled first = compile("RTM_GET == 4");
  // This reads the header length straight from offset 14 rather than through expected(), so the 96
  // is checked on its own.
  uint16_t len;
  std::memcpy(&len, &first.buf[14], 2);
  EXPECT_EQ(len, 96);
}

// Each message ends with " \n". A filter with several bad operands reports every one of them in
// source order, so parsing goes on after the first semantic error.
TEST(RtsFilter, ErrorsAreReportedAndCounted) {
  struct Case {
    const char *filter;
    int rc;
    const char *err;
  } cases[] = {
      {"", RTS_FILTER_ERRORS, "syntax error \n"},
      {"a ~ b", RTS_FILTER_ERRORS, "syntax error \n"},
      {"x == 10.0.0.0/8", RTS_FILTER_ERRORS, "syntax error \n"},
      {"x == fe80::", RTS_FILTER_ERRORS, "syntax error \n"},
      {"a ==", RTS_FILTER_ERRORS, "syntax error \n"},
      {"(a == 1", RTS_FILTER_ERRORS, "syntax error \n"},
      {"a.$", RTS_FILTER_ERRORS, "Parse error: Context operator can not be a field\n \n"},
      {"x == 999.1.1.1", RTS_FILTER_ERRORS, "Invalid ip prefix\n \n"},
      {"x == ::1.2.3.999/64", RTS_FILTER_ERRORS, "Invalid ipv6 prefix \n"},
      {"x == 1.2.3.4 && y == 300.0.0.1 && z.$", RTS_FILTER_ERRORS,
       "Invalid ip prefix\n \nParse error: Context operator can not be a field\n \n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.filter);
    Compiled got = compile(c.filter);
    EXPECT_EQ(got.rc, c.rc);
    EXPECT_EQ(got.err, c.err);
  }
}

// Characters the lexer does not know are written to yyrtsout and otherwise ignored, so "a # == @
// 1" compiles as "a == 1". The stream is restored before fclose so the lexer is never left holding
// a closed FILE.
TEST(RtsFilter, UnknownCharactersAreEchoedAndSkipped) {
  char *out = nullptr;
  size_t out_len = 0;
  // `out` and `out_len` are valid only after the fclose below flushes the stream.
  FILE *echo = open_memstream(&out, &out_len);
  FILE *saved = yyrtsout;
  yyrtsout = echo;
  Compiled got = compile("a # == @ 1");
  yyrtsout = saved;
  std::fclose(echo);
  EXPECT_EQ(got.rc, RTS_FILTER_OK);
  EXPECT_EQ(std::string(out, out_len), "#@");
  std::free(out);
}

TEST(RtsFilter, BufferLimits) {
  // Three 32-byte slots after the 16-byte header: 112 bytes exactly.
  EXPECT_EQ(compile("RTM_GET == 4", 112).rc, RTS_FILTER_OK);
  // One byte short of the 112 needed gives NOSPACE and a message on stderr.
  Compiled tight = compile("RTM_GET == 4", 111);
  EXPECT_EQ(tight.rc, RTS_FILTER_NOSPACE);
  EXPECT_EQ(tight.err, "Insufficient parse buffer size!\n \n");
  // No room for the first instruction: the header is left as it was.
  for (size_t cap : {1, 16, 47}) {
    SCOPED_TRACE(cap);
    Compiled none = compile("RTM_GET == 4", cap);
    EXPECT_EQ(none.rc, RTS_FILTER_NOSPACE);
    EXPECT_EQ(Bytes(none.buf.begin(), none.buf.begin() + 16), Bytes(16, kFill));
  }
  // A capacity of zero is reported as ERRORS, not NOSPACE.
  uint8_t buf[64];
  EXPECT_EQ(rts_filter_parse_string("RTM_GET == 4", buf, 0), RTS_FILTER_ERRORS);
  // No text is the empty filter: a syntax error.
  testing::internal::CaptureStderr();
  // A null string is compiled as the empty filter, so it gives the same message as "".
  EXPECT_EQ(rts_filter_parse_string(nullptr, buf, sizeof buf), RTS_FILTER_ERRORS);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "syntax error \n");
}

TEST(RtsFilter, LongStringsAreRefusedBeforeParsing) {
  // "a == 1" is 6 characters, and 505 spaces bring it to 511, the longest filter accepted. One
  // more space is refused before parsing, and the header bytes stay kFill.
  std::string at_limit = "a == 1" + std::string(511 - 6, ' ');
  EXPECT_EQ(compile(at_limit).rc, RTS_FILTER_OK);
  Compiled too_long = compile(at_limit + " ");
  EXPECT_EQ(too_long.rc, RTS_FILTER_NOINPUT);
  EXPECT_EQ(too_long.err, "Filter too long\n \n");
  EXPECT_EQ(Bytes(too_long.buf.begin(), too_long.buf.begin() + 16), Bytes(16, kFill));
}

class RtsFilterFile : public testing::Test {
protected:
  // Each call creates a new temporary file and points path_ at it.
  void write(const std::string &text) {
    char tmpl[] = "/tmp/rts_filter_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    path_ = tmpl;
    // The :: prefix reaches the POSIX write, not this member.
    ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
  }
  void TearDown() override {
    if (!path_.empty())
      unlink(path_.c_str());
  }
  std::string path_;
};

TEST_F(RtsFilterFile, ReadsTheNamedFile) {
  // A line break between tokens is only whitespace, so this file compiles to the same buffer as
  // the string "RTM_GET == 4".
  write("RTM_GET ==\n4\n");
  Bytes buf(256, kFill);
  ASSERT_EQ(rts_filter_parse(path_.c_str(), buf.data(), buf.size()), RTS_FILTER_OK);
  Bytes want = expected({num(4), num(4), op(0)});
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + want.size()), want);
}

TEST_F(RtsFilterFile, MissingFileReportsErrno) {
  Bytes buf(64);
  testing::internal::CaptureStderr();
  EXPECT_EQ(rts_filter_parse("/nonexistent/rts/filter", buf.data(), buf.size()),
            RTS_FILTER_NOINPUT);
  // errno 2 is ENOENT, the error for a path that does not exist.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open file, errno = 2\n \n");
}

TEST_F(RtsFilterFile, ParserStackStopsAtItsDepthLimit) {
  // Nesting 10050 levels deep overflows the parser stack, while 4000 levels is accepted.
  write(std::string(10050, '(') + "a" + std::string(10050, ')'));
  Bytes buf(4096);
  testing::internal::CaptureStderr();
  EXPECT_EQ(rts_filter_parse(path_.c_str(), buf.data(), buf.size()), RTS_FILTER_ERRORS);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "yacc stack overflow \n");
  // Deep but within the limit is fine.
  write(std::string(4000, '(') + "a" + std::string(4000, ')'));
  testing::internal::CaptureStderr();
  EXPECT_EQ(rts_filter_parse(path_.c_str(), buf.data(), buf.size()), RTS_FILTER_OK);
  // The output of the accepted parse is discarded only to end the capture.
  testing::internal::GetCapturedStderr();
}

TEST_F(RtsFilterFile, FiltersBeyondTheLengthFieldAreRefused) {
  // 2101 numbers and 2100 operators: 4201 slots of 32 bytes, more than 65534.
  std::string f = "1";
  // 2101 values and 2100 additions make 4201 slots of 32 bytes, which is 134432 bytes. The
  // 200000-byte buffer holds that, so the refusal comes from the 16-bit length field and not from
  // lack of space.
  for (int i = 0; i < 2100; i++)
    f += "+1";
  write(f);
  Bytes buf(200000, kFill);
  testing::internal::CaptureStderr();
  EXPECT_EQ(rts_filter_parse(path_.c_str(), buf.data(), buf.size()), RTS_FILTER_ERRORS);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Filter length exceeds maximum size\n \n");
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 16), Bytes(16, kFill));
}

// With a null path the compiler reads yyrtsin. The test also checks that the compiler leaves
// yyrtsin pointing at the stream the caller set.
TEST_F(RtsFilterFile, StandardInputIsTheDefaultStream) {
  write("x == 10.0.0.1");
  FILE *in = std::fopen(path_.c_str(), "r");
  ASSERT_NE(in, nullptr);
  FILE *saved = yyrtsin;
  yyrtsin = in;
  Bytes buf(256, kFill);
  EXPECT_EQ(rts_filter_parse(nullptr, buf.data(), buf.size()), RTS_FILTER_OK);
  EXPECT_EQ(yyrtsin, in);
  yyrtsin = saved;
  std::fclose(in);
}

} // namespace
