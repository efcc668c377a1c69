// Encoder libraries: loading "x.enc" from the search path, the operation
// sequence it receives, the registry and the name checks.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "vyo/vyo.h"

namespace {

// Lines written by the test encoder go into an in-memory stream whose FILE is handed to the handle
// as private data; ops() turns them into strings that can be compared.
struct Recorder {
  char *buf = nullptr;
  size_t len = 0;
  // open_memstream updates buf and len only on flush or close, so ops() flushes before reading and
  // the destructor closes the stream before freeing buf.
  FILE *fp = open_memstream(&buf, &len);
  ~Recorder() {
    if (fp)
      fclose(fp);
    free(buf);
  }
  // Lines with the operation number replaced by its name.
  std::vector<std::string> ops() {
    fflush(fp);
    std::vector<std::string> out;
    std::istringstream in(std::string(buf, len));
    std::string line;
    while (std::getline(in, line)) {
      // stoul reads the leading operation number and stops at the first blank; the rest of the
      // line, from that blank on, follows the operation's name. A line "16 - 2" becomes "version -
      // 2". Each line must contain a blank for substr to succeed.
      unsigned op = unsigned(std::stoul(line));
      out.push_back(std::string(vyo_encoder_op_name(op)) + line.substr(line.find(' ')));
    }
    return out;
  }
};

// The registry and search path are process-wide: the tests run in file order
// and the last one cleans up (after which the default path stays empty).
using Encoders = ::testing::Test;

// No directory has been added to the search path yet, so the lookup is relative to the working
// directory. The test library is copied there as encoder/csv.enc: "csv" is found and "nosuch" is
// not. Only EXPECT is used between the two chdir calls, so the working directory is always
// restored.
TEST_F(Encoders, DefaultPathIsRelativeToWorkingDirectory) {
  // mkdtemp rewrites the XXXXXX in place, so tmpl then names the directory it created.
  char tmpl[] = "/tmp/vyo-enc-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir(tmpl);
  std::filesystem::create_directory(dir / "encoder");
  std::filesystem::copy_file(std::filesystem::path(VYO_TEST_ENCODER_DIR) / "x.enc",
                             dir / "encoder" / "csv.enc");
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(tmpl), 0);
  vyo_handle_t *h = vyo_encoder_create("csv", VYOF_NO_ENV);
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(vyo_encoder_create("nosuch", VYOF_NO_ENV), nullptr);
  ASSERT_EQ(chdir(cwd), 0);
  if (h)
    vyo_destroy(h);
  std::filesystem::remove_all(dir);
}

// Once the test directory is on the search path, "x" resolves to x.enc, which writes one line per
// operation to the FILE held in the handle's private data.
TEST_F(Encoders, LibraryReceivesTheOperationSequence) {
  vyo_encoder_path_add(VYO_TEST_ENCODER_DIR);
  Recorder r;
  vyo_handle_t *h = vyo_create(VYO_STYLE_TEXT, VYOF_NO_ENV);
  // The private data is set before init so that the "create" operation already has a stream to
  // write to.
  vyo_set_private(h, r.fp);
  ASSERT_EQ(vyo_encoder_init(h, "x"), 7); // the encoder's result for "create"
  EXPECT_EQ(vyo_get_style(h), unsigned(VYO_STYLE_ENCODER));
  vyo_set_version_h(h, "2");
  vyo_open_container_h(h, "top");
  vyo_attr_h(h, "a", "%d", 5);
  vyo_emit_h(h, "{:name/%s}{:size/%u}{:hex/%x}", "n", 3u, 255u);
  vyo_open_list_h(h, "item");
  vyo_open_instance_h(h, "item");
  vyo_emit_h(h, "{k:id/%d}", 1);
  vyo_close_instance_h(h, "item");
  vyo_close_list_h(h, "item");
  // Two leaf-list values with the same name produce one open_leaf_list, two strings and one
  // close_leaf_list.
  vyo_emit_h(h, "{l:tag}{l:tag}", "a", "b");
  // The "d" field produces no operation in the expected list; only "after" does.
  vyo_emit_h(h, "{d:shown/%d}{:after/%s}", 9, "z");
  vyo_close_container_h(h, "top");
  vyo_finish_h(h);
  std::vector<std::string> want = {
      "create - -",
      "version - 2",
      "open_container top -",
      "attr a 5",
      "string name n",
      "content size 3",
      "content hex ff",
      "open_list item -",
      "open_instance item -",
      "content id 1",
      "close_instance item -",
      "close_list item -",
      "open_leaf_list tag -",
      "string tag a",
      "string tag b",
      "close_leaf_list tag -",
      "string after z",
      "close_container top -",
      "finish - -",
      "flush - -",
  };
  EXPECT_EQ(r.ops(), want);
  vyo_set_private(h, nullptr);
  vyo_destroy(h);
}

// Registering a name twice keeps the first function: init with "mine" calls f1, which returns 1,
// and f2 is never called.
TEST_F(Encoders, RegistryAndNameChecks) {
  // The lambdas capture nothing, so they convert to plain function pointers; the counters are
  // static so that those lambdas can reach them.
  static int first, second;
  first = second = 0;
  auto f1 = [](vyo_handle_t *, unsigned, const char *, const char *, void *) { return ++first; };
  auto f2 = [](vyo_handle_t *, unsigned, const char *, const char *, void *) { return ++second; };
  vyo_encoder_register("mine", f1);
  vyo_encoder_register("mine", f2);
  vyo_handle_t *h = vyo_create(VYO_STYLE_XML, VYOF_NO_ENV);
  EXPECT_EQ(vyo_encoder_init(h, "mine"), 1);
  EXPECT_EQ(second, 0);
  // A name containing "/" or ":" is rejected, as is a name that is neither registered nor on the
  // path.
  EXPECT_EQ(vyo_encoder_init(h, "a/b"), -1);
  EXPECT_EQ(vyo_encoder_init(h, "a:b"), -1);
  EXPECT_EQ(vyo_encoder_init(h, "unregistered"), -1);
  EXPECT_EQ(vyo_get_encoder(h), f1);
  vyo_encoder_unregister("mine");
  EXPECT_EQ(vyo_encoder_init(h, "mine"), -1);
  // The "encoder=" option uses the same lookup: an unknown name gives -1 and a name found on the
  // path gives 0.
  EXPECT_EQ(vyo_set_options(h, "encoder=nosuch"), -1);
  vyo_encoder_path_add(VYO_TEST_ENCODER_DIR);
  EXPECT_EQ(vyo_set_options(h, "encoder=x"), 0);
  vyo_destroy(h);
  EXPECT_STREQ(vyo_encoder_op_name(16), "version");
  EXPECT_STREQ(vyo_encoder_op_name(17), "unknown");
  // This resets the process-wide registry and path, which is why this test has to run last.
  vyo_encoders_clean();
  vyo_handle_t *bare = vyo_create(VYO_STYLE_TEXT, VYOF_NO_ENV);
  EXPECT_EQ(vyo_encoder_init(bare, "x"), -1); // library closed, path empty
  // A handle with no encoder returns -1 when an operation is sent to it.
  EXPECT_EQ(vyo_encoder_handle(bare, VYO_OP_FLUSH, nullptr, nullptr), -1);
  vyo_destroy(bare);
}

} // namespace
