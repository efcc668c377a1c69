// Warnings, messages and errors in every style, and the exiting forms.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "capture.h"

using tavix::vyo_test::Capture;

namespace {

// The program name prefixes warnings only for one scope; it is cleared with nullptr on exit so
// later tests do not inherit it.
struct Program {
  explicit Program(const char *name) { vyo_set_program(name); }
  ~Program() { vyo_set_program(nullptr); }
};

TEST(Warnings, PlainWarningsGoToStandardError) {
  Program p("prog");
  // The options variable is unset and nullptr is passed for the default handle, so the warnings
  // come out as plain text on standard error.
  unsetenv("LIBVYO_OPTIONS");
  vyo_destroy(nullptr);
  testing::internal::CaptureStderr();
  vyo_warnx("bad %s", "input");
  errno = ENOENT;
  // vyo_warn appends strerror of the current errno; vyo_warn_c takes the code as an argument
  // instead.
  vyo_warn("open %s", "f");
  vyo_warn_c(EACCES, "c");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, std::string("prog: bad input\nprog: open f: ") + strerror(ENOENT) +
                     "\nprog: c: " + strerror(EACCES) + "\n");
  // The default handle is dropped again, so whatever it was configured with during the capture
  // does not carry into later tests.
  vyo_destroy(nullptr);
}

TEST(Warnings, WarnXmlAndSilentComplaints) {
  Capture c(VYO_STYLE_TEXT, VYOF_WARN_XML);
  // With WARN_XML, the complaint is written through the handle as an error element, and its markup
  // characters are escaped.
  vyo_warn_hc(c.h, -1, "a <b> %d", 1);
  EXPECT_EQ(c.out, "<error><message>a &lt;b&gt; 1</message></error>\n");
  testing::internal::CaptureStderr();
  // Without VYOF_WARN, the unknown-keyword complaint is not written anywhere, including standard
  // error.
  Capture q(VYO_STYLE_TEXT);
  vyo_emit_h(q.h, "{,bogus:x}", "v");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A plain message writes output in text, XML and HTML; JSON and sdparams write nothing.
TEST(Messages, PerStyle) {
  struct Case {
    vyo_style_t style;
    int code;
    const char *want;
  } cases[] = {
      {VYO_STYLE_TEXT, 0, "hello 1\n"},
      {VYO_STYLE_XML, 0, "<message>hello 1\n</message>"},
      {VYO_STYLE_JSON, 0, ""},
      {VYO_STYLE_SDPARAMS, 0, ""},
      {VYO_STYLE_HTML, 0, "<div class=\"line\"><div class=\"message\">hello 1\n</div></div>"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.style);
    Capture cap(c.style);
    vyo_message_hc(cap.h, c.code, "hello %d", 1);
    EXPECT_EQ(cap.out, c.want);
  }
  Capture t(VYO_STYLE_TEXT);
  // A nonzero code appends ": " and strerror of that code to the text.
  vyo_message_hc(t.h, 2, "gone");
  EXPECT_EQ(t.out, std::string("gone: ") + strerror(2) + "\n");
}

// The error becomes an "error" object inside the open instance's array entry, and a newline is
// appended to its message.
TEST(Errors, JsonErrorInsideInstance) {
  Capture c(VYO_STYLE_JSON);
  vyo_open_instance_h(c.h, "i");
  vyo_error_h(c.h, "bad %d", 7);
  vyo_close_instance_h(c.h, "i");
  EXPECT_EQ(c.finish(), "{\"i\": [{\"error\": {\"message\":\"bad 7\\n\"}}]}\n");
}

TEST(StructuredWarnings, XmlHoldsEachField) {
  Program p("prog");
  Capture c(VYO_STYLE_XML);
  // Besides the program and the rendered message, each field of the format gets its own element.
  vyo_emit_warn_hc(c.h, -1, "cannot read {:file}", "f.txt");
  EXPECT_EQ(c.out, "<__warning><program>prog</program><message>cannot read f.txt</message>"
                   "<file>f.txt</file></__warning>");
}

TEST(StructuredWarnings, TextGoesToTheHandle) {
  Program p("prog");
  Capture c(VYO_STYLE_TEXT);
  vyo_emit_warn_hc(c.h, ENOENT, "cannot read {:file}", "f.txt");
  EXPECT_EQ(c.out, std::string("prog: cannot read f.txt: ") + strerror(ENOENT) + "\n");
  EXPECT_EQ(c.h == nullptr, false);
}

// The code given to vyo_emit_errx becomes the exit status of the process.
TEST(StructuredWarningsDeathTest, EmitErrxFinishesAndExits) {
  EXPECT_EXIT(
      {
        vyo_set_style(nullptr, VYO_STYLE_JSON);
        vyo_open_container("c");
        vyo_emit_errx(3, "fatal {:what}\n", "x");
      },
      ::testing::ExitedWithCode(3), "");
}

} // namespace

namespace {

// The program name is inserted as text, so conversion sequences in it appear unchanged instead of
// being read as a format.
TEST(Warnings, ProgramNameIsNotAFormat) {
  Program p("a%s%n");
  Capture c(VYO_STYLE_TEXT, VYOF_WARN_XML);
  vyo_warn_hc(c.h, -1, "x %d", 1);
  EXPECT_EQ(c.out, "<error><message>a%s%n: x 1</message></error>\n");
}

} // namespace
