// Emitting from several threads at once, each thread on its own handle, with
// the formats retained in the process-wide cache and that cache cleared under
// them: every line comes out whole and right, and (run under ThreadSanitizer)
// no access to the shared cache races.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"

using tavix::vyo_test::Capture;

namespace {

// Formats with static storage: a retained format must outlive its entry.
constexpr const char *kFormats[] = {
    "{:thread/%d} {:count/%u} {:name/%s}\n",
    "{L:Thread}{:thread/%d}{L:count}{:count/%u}{:name/%s}\n",
    "{k:thread/%d}{:count/%u}{:name/%-4s}\n",
};

constexpr int kThreads = 6;
constexpr unsigned kRounds = 400;

void emit_rounds(int id, vyo_style_t style, std::string *out) {
  Capture c(style);
  for (unsigned i = 0; i < kRounds; i++)
    vyo_emit_hf(c.h, VYOEF_RETAIN, kFormats[i % 3], id, i, "abc");
  *out = c.finish();
}

TEST(VyoThreads, RetainedFormatsFromSeveralThreads) {
  struct Case {
    const char *what;
    vyo_style_t style;
    const char *last_line_has; // in the output of round kRounds - 1
  } cases[] = {
      {"text", VYO_STYLE_TEXT, "399"},
      {"xml", VYO_STYLE_XML, "<count>399</count>"},
      {"json", VYO_STYLE_JSON, "\"count\":399"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> outs(kThreads);
    std::atomic<bool> done{false};
    // The cache's entries come and go under the emitting threads.
    std::thread clearer([&] {
      while (!done.load()) {
        vyo_retain_clear(kFormats[0]);
        vyo_retain_clear_all();
        std::this_thread::yield();
      }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back(emit_rounds, t, c.style, &outs[size_t(t)]);
    for (auto &t : threads)
      t.join();
    done = true;
    clearer.join();
    // The same emits on one thread give the reference output.
    for (int t = 0; t < kThreads; t++) {
      SCOPED_TRACE(t);
      std::string alone;
      emit_rounds(t, c.style, &alone);
      EXPECT_EQ(outs[size_t(t)], alone);
      EXPECT_NE(outs[size_t(t)].find(c.last_line_has), std::string::npos);
    }
  }
  vyo_retain_clear_all();
}

} // namespace
