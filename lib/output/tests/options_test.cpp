// Handles and options: the option language, LIBVYO_OPTIONS at set-up of the
// default handle, vyo_parse_args, buffering and finish.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>
#include <string>
#include <vector>

#include "capture.h"
#include "vyo_private.h"

using tavix::vyo_test::Capture;

namespace {

// Reads indent_step from the handle that get_handle returns for nullptr, which the tests use as
// the default handle, so an indent given in LIBVYO_OPTIONS can be checked as a number.
int get_handle_indent() {
  return tavix::vyo::get_handle(nullptr)->indent_step;
}

// Resets the default handle with LIBVYO_OPTIONS set to env (or unset).
struct DefaultHandle {
  std::string out;
  // The variable is set or unset before vyo_destroy(nullptr), so the default handle that replaces
  // the old one reads LIBVYO_OPTIONS as this test wants it. The writer then sends that handle's
  // output into out.
  explicit DefaultHandle(const char *env) {
    if (env)
      setenv("LIBVYO_OPTIONS", env, 1);
    else
      unsetenv("LIBVYO_OPTIONS");
    vyo_destroy(nullptr);
    vyo_set_writer(nullptr, &out, tavix::vyo_test::Capture::write_fn_str, nullptr, nullptr);
  }
  // Destroying the default handle here, before out is destroyed, keeps its writer from pointing at
  // a dead string. Unsetting the variable keeps it from reaching later tests.
  ~DefaultHandle() {
    vyo_destroy(nullptr);
    unsetenv("LIBVYO_OPTIONS");
  }
};

TEST(Options, EnvironmentGivesTheDefaultHandleItsStyle) {
  {
    // The variable is already set when vyo_create runs, yet the new handle keeps VYO_STYLE_TEXT;
    // only the default handle built by DefaultHandle takes XML from it.
    setenv("LIBVYO_OPTIONS", "xml", 1);
    vyo_handle_t *h = vyo_create(VYO_STYLE_TEXT, 0);
    EXPECT_EQ(vyo_get_style(h), unsigned(VYO_STYLE_TEXT)); // the creation style wins
    vyo_destroy(h);
    DefaultHandle d("xml");
    EXPECT_EQ(vyo_get_style(nullptr), unsigned(VYO_STYLE_XML));
  }
  {
    // The leading colon selects the compact letter form: here X gives the XML style and k sets
    // VYOF_KEYS.
    DefaultHandle d(":Xk");
    EXPECT_EQ(vyo_get_style(nullptr), unsigned(VYO_STYLE_XML));
    EXPECT_TRUE(vyo_get_flags(nullptr) & VYOF_KEYS);
  }
  {
    // In the compact form a letter can take digits, so "i4" sets indent_step to 4, and P then sets
    // VYOF_PRETTY.
    DefaultHandle d(":i4P");
    EXPECT_EQ(get_handle_indent(), 4);
    EXPECT_TRUE(vyo_get_flags(nullptr) & VYOF_PRETTY);
  }
}

TEST(Options, WordsStylesAndPrefixes) {
  // text is the option string, rc the expected return, style the style after parsing, and flags
  // only the flags that parsing adds.
  struct Case {
    const char *text;
    int rc;
    vyo_style_t style;
    vyo_flags_t flags;
  } cases[] = {
      {"json,xml", 0, VYO_STYLE_JSON, 0},
      {"xml,text", 0, VYO_STYLE_XML, 0},
      {"text", 0, VYO_STYLE_HTML, 0},
      {"warn,bogus", -1, VYO_STYLE_HTML, VYOF_WARN},
      {"p,no,k", 0, VYO_STYLE_HTML, VYOF_PRETTY | VYOF_NO_HUMANIZE | VYOF_KEYS},
      {" units , xpath,", 0, VYO_STYLE_HTML, VYOF_UNITS | VYOF_XPATH},
      {"a,,", -1, VYO_STYLE_HTML, 0},
      {"colors=x,color,no-color", 0, VYO_STYLE_HTML, 0},
      {"encoder=../x", -1, VYO_STYLE_HTML, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // VYOF_NO_ENV keeps LIBVYO_OPTIONS out of the handle, so only c.text can change its style and
    // flags.
    vyo_handle_t *h = vyo_create(VYO_STYLE_HTML, VYOF_NO_ENV);
    vyo_flags_t before = vyo_get_flags(h);
    // A failing string keeps the words parsed before the bad one: "warn,bogus" returns -1 yet
    // leaves VYOF_WARN set.
    EXPECT_EQ(vyo_set_options(h, c.text), c.rc);
    EXPECT_EQ(vyo_get_style(h), c.style);
    // Masking with ~before ignores the flags the handle already had at creation.
    EXPECT_EQ(vyo_get_flags(h) & ~before, c.flags);
    vyo_destroy(h);
  }
}

TEST(Options, IndentWord) {
  vyo_handle_t *h = vyo_create(VYO_STYLE_XML, VYOF_NO_ENV | VYOF_PRETTY);
  // The word with no value gives a step of 2.
  EXPECT_EQ(vyo_set_options(h, "indent"), 0);
  EXPECT_EQ(h->indent_step, 2);
  Capture c(VYO_STYLE_XML, VYOF_PRETTY);
  vyo_set_options(c.h, "indent=3");
  vyo_open_container_h(c.h, "a");
  vyo_emit_h(c.h, "{:b/%d}", 1);
  vyo_close_container_h(c.h, "a");
  // With "indent=3" the nested <b> line starts with three spaces.
  EXPECT_EQ(c.finish(), "<a>\n   <b>1</b>\n</a>\n");
  vyo_destroy(h);
}

TEST(Options, StyleNames) {
  vyo_handle_t *h = vyo_create(VYO_STYLE_TEXT, VYOF_NO_ENV);
  // Style names are matched case-sensitively: "sdparams" is accepted, "XML" and nullptr return -1.
  EXPECT_EQ(vyo_set_style_name(h, "sdparams"), 0);
  EXPECT_EQ(vyo_get_style(h), unsigned(VYO_STYLE_SDPARAMS));
  EXPECT_EQ(vyo_set_style_name(h, "XML"), -1);
  EXPECT_EQ(vyo_set_style_name(h, nullptr), -1);
  vyo_destroy(h);
}

TEST(ParseArgs, TakesLibraryOptionsOut) {
  DefaultHandle d(nullptr);
  std::string a0 = "/usr/bin/prog", a1 = "--libvyo", a2 = "json,pretty", a3 = "file";
  char *argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  // "--libvyo" takes the next word as its options. Both are removed, argv is compacted and ends in
  // nullptr, and the new count is returned: four words become "prog file", so 2.
  EXPECT_EQ(vyo_parse_args(4, argv), 2);
  EXPECT_STREQ(argv[0], "/usr/bin/prog");
  EXPECT_STREQ(argv[1], "file");
  EXPECT_EQ(argv[2], nullptr);
  EXPECT_EQ(vyo_get_style(nullptr), unsigned(VYO_STYLE_JSON));
  EXPECT_TRUE(vyo_get_flags(nullptr) & VYOF_PRETTY);

  std::string b1 = "--libvyo=xml", b2 = "--libvyo:k", b3 = "x";
  // The options can also be joined to the flag with '=' or ':'. Such flags are removed wherever
  // they appear, leaving "prog x".
  char *argv2[] = {a0.data(), b1.data(), b3.data(), b2.data(), nullptr};
  EXPECT_EQ(vyo_parse_args(4, argv2), 2);
  EXPECT_EQ(vyo_get_style(nullptr), unsigned(VYO_STYLE_XML));
  EXPECT_TRUE(vyo_get_flags(nullptr) & VYOF_KEYS);

  char *argv3[] = {a0.data(), a1.data(), nullptr};
  // "--libvyo" with no word after it and the unknown "--libvyox" both return -1.
  EXPECT_EQ(vyo_parse_args(2, argv3), -1);
  std::string c1 = "--libvyox";
  char *argv4[] = {a0.data(), c1.data(), nullptr};
  EXPECT_EQ(vyo_parse_args(2, argv4), -1);
  vyo_set_program(nullptr);
}

TEST(ParseArgsDeathTest, CheckExits121) {
  std::string a0 = "prog", a1 = "--libvyo-check";
  char *argv[] = {a0.data(), a1.data(), nullptr};
  // "--libvyo-check" makes the process exit with status 121, so the call runs as a death test in a
  // child process.
  EXPECT_EXIT(vyo_parse_args(2, argv), ::testing::ExitedWithCode(121), "");
}

TEST(Buffering, WritesOnlyWhenAsked) {
  Capture c(VYO_STYLE_TEXT);
  for (int i = 0; i < 10; i++)
    vyo_emit_h(c.h, "{:v/%d}", i);
  // Ten small values stay in the handle's buffer, so the writer has not been called yet.
  EXPECT_EQ(c.writes, 0);
  std::string big(8000, 'x');
  vyo_emit_h(c.h, "{:v/%s}", big.c_str());
  EXPECT_EQ(c.writes, 1);
  // The large value brings a single write carrying everything: 10 digits plus 8000 'x' give 8010
  // bytes.
  EXPECT_EQ(c.out.size(), 8010u);

  Capture f(VYO_STYLE_TEXT, VYOF_FLUSH);
  vyo_emit_h(f.h, "{:v/%d}", 1);
  vyo_emit_h(f.h, "{:v/%d}", 2);
  // With VYOF_FLUSH each emit is written at once, so two emits give two writes.
  EXPECT_EQ(f.writes, 2);
  EXPECT_EQ(f.out, "12");

  Capture l(VYO_STYLE_TEXT);
  vyo_set_flags(l.h, VYOF_FLUSH_LINE);
  vyo_emit_h(l.h, "a\nb");
  // VYOF_FLUSH_LINE writes up to the last newline; "b" stays buffered.
  EXPECT_EQ(l.out, "a\n");
}

TEST(Buffering, WriteFailureIsReported) {
  vyo_handle_t *h = vyo_create(VYO_STYLE_TEXT, VYOF_NO_ENV | VYOF_FLUSH);
  vyo_set_writer(
      h, nullptr, [](void *, const char *) { return -1; }, nullptr, nullptr);
  // With VYOF_FLUSH the writer's -1 comes back from the emit itself.
  EXPECT_EQ(vyo_emit_h(h, "x"), -1);
  vyo_emit_h(h, "y");
  vyo_clear_flags(h, VYOF_FLUSH);
  vyo_emit_h(h, "z");
  // Once VYOF_FLUSH is cleared, "z" is only buffered, and the failure shows up in vyo_flush_h.
  EXPECT_EQ(vyo_flush_h(h), -1);
  vyo_set_writer(h, nullptr, nullptr, nullptr, nullptr);
  vyo_destroy(h);
}

TEST(Handles, DestroyDefaultThenEmit) {
  DefaultHandle d(nullptr);
  vyo_destroy(nullptr);
  vyo_set_writer(nullptr, &d.out, tavix::vyo_test::Capture::write_fn_str, nullptr, nullptr);
  // The default handle was destroyed just before this call, and vyo_emit still writes through it.
  EXPECT_EQ(vyo_emit("{:a/%d}\n", 5), 0);
  vyo_flush();
  EXPECT_EQ(d.out, "5\n");
}

TEST(Handles, AllocatorIsUsed) {
  // The lambda cannot capture because it is passed as a plain function pointer, so its counter is
  // static.
  static int calls;
  calls = 0;
  vyo_set_allocator(
      [](void *p, size_t n) {
        calls++;
        return realloc(p, n);
      },
      free);
  vyo_handle_t *h = vyo_create(VYO_STYLE_XML, VYOF_NO_ENV);
  vyo_open_container_h(h, "a");
  vyo_set_writer(h, nullptr, nullptr, nullptr, nullptr);
  vyo_destroy(h);
  // Putting the standard pair back before checking keeps the counting lambda away from later
  // tests.
  vyo_set_allocator(realloc, free);
  EXPECT_GE(calls, 4);
}

TEST(Handles, CreateToFileAndClose) {
  char path[] = "/tmp/vyo-out-XXXXXX";
  // mkstemp gives a unique existing file; its descriptor is closed and the path is reopened as a
  // FILE for vyo_create_to_file.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  FILE *fp = fopen(path, "w");
  vyo_handle_t *h = vyo_create_to_file(fp, VYO_STYLE_JSON, VYOF_CLOSE_OUTPUT | VYOF_NO_ENV);
  vyo_open_container_h(h, "a");
  vyo_close_container_h(h, "a");
  vyo_finish_h(h);
  vyo_destroy(h); // closes fp
  FILE *in = fopen(path, "r");
  // The buffer is zeroed and read one byte short of its size, so it stays NUL-terminated for
  // EXPECT_STREQ.
  char buf[64] = {};
  fread(buf, 1, sizeof buf - 1, in);
  fclose(in);
  unlink(path);
  EXPECT_STREQ(buf, "{\"a\": {}\n}\n");
  // A null handle with a null file is refused with -1.
  EXPECT_EQ(vyo_set_file_h(nullptr, nullptr), -1);
}

} // namespace
