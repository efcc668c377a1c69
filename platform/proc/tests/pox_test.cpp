// The XML-API client's reader over a real pipe: replies split anywhere across
// reads give the same nodes, a reply is complete when its outermost element
// closes, and malformed output is an error, never a crash.
#include "pox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Seen collects one string per element callback, in call order, so a test can compare the whole
// sequence from one read with the sequence from split reads.
struct Seen {
  std::vector<std::string> items;
};

// Formats each callback as depth, kind and name joined by ':', plus a space and the attributes
// when they are non-empty; depth 0, kind 3, name "rpc-reply" and attrs a="1" give "0:3:rpc-reply
// a=\"1\"".
void record(int depth, int kind, const char *name, const char *attrs, void *ctx) {
  static_cast<Seen *>(ctx)->items.push_back(std::to_string(depth) + ":" + std::to_string(kind) +
                                            ":" + name + (*attrs != '\0' ? " " : "") + attrs);
}

// Feeds text in pieces of step bytes; returns the last read result.
int feed(const std::string &text, size_t step, Seen *seen, bool text_mode = false,
         pox_session_t **keep = nullptr) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  // The session reads the pipe's read end; the test keeps the write end so it can choose when each
  // piece arrives.
  pox_session_t *ps = pox_open(-1, p[0], text_mode ? 1 : 0);
  pox_read_reply_nonblock_start(ps);
  pox_set_element_callback(ps, record, seen);
  int r = POX_READ_MORE;
  // substr clamps the last piece, so 10 bytes with step 7 are written as 7 bytes, then 3.
  for (size_t at = 0; at < text.size(); at += step) {
    std::string part = text.substr(at, step);
    EXPECT_EQ(write(p[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
    // Reading after every write makes the parser see each partial piece, which may end inside a
    // tag, an attribute or text.
    r = pox_read_available(ps);
    if (r == POX_READ_ERROR)
      break;
  }
  // Closing the write end gives the reader end of file, so a complete reply ends in POX_READ_EOF;
  // an unclosed input such as "<a>" shows its error only at this last read.
  if (r != POX_READ_ERROR) {
    close(p[1]);
    p[1] = -1;
    r = pox_read_available(ps);
  }
  // Still open only when the loop stopped on an error.
  if (p[1] >= 0)
    close(p[1]);
  // With keep the caller gets the session to inspect its status or nodes, and must free it.
  if (keep != nullptr)
    *keep = ps;
  else
    pox_free(ps);
  return r;
}

TEST(Pox, SplitRepliesGiveTheSameNodes) {
  const std::string reply = "<?xml version=\"1.0\"?>\n<rpc-reply a=\"1\">\n<run-command>/bin/ls"
                            "<argument>-l</argument></run-command><!-- c --><empty x=\"y\"/>"
                            "</rpc-reply>\n";
  Seen whole;
  EXPECT_EQ(feed(reply, reply.size(), &whole), POX_READ_EOF);
  const std::vector<std::string> want = {
      "0:3:rpc-reply a=\"1\"", "1:3:run-command", "2:4:/bin/ls", "2:3:argument",      "3:4:-l",
      "2:5:argument",          "1:5:run-command", "1:6: c ",     "1:8:empty x=\"y\"",
  };
  // One more than want: the closing entry of the outermost element, checked on its own below.
  ASSERT_EQ(whole.items.size(), want.size() + 1);
  for (size_t i = 0; i < want.size(); i++)
    EXPECT_EQ(whole.items[i], want[i]) << i;
  EXPECT_EQ(whole.items.back(), "0:5:rpc-reply");
  // Steps 1, 2 and 7 cut the reply inside names, attribute values, text and the comment.
  for (size_t step : {1u, 2u, 7u}) {
    SCOPED_TRACE(step);
    Seen parts;
    // The result code is ignored here; only the node sequence must match.
    feed(reply, step, &parts);
    EXPECT_EQ(parts.items, whole.items);
  }
}

TEST(Pox, MalformedOutputIsAnError) {
  // Close tag not matching, unclosed inner element, unclosed element, cut tag, close without open,
  // name starting with a digit, unterminated attribute value.
  const char *cases[] = {"<a></b>", "<a><b></a>", "<a>", "<a", "</a>", "<1a/>", "<a x=\"1>"};
  for (const char *c : cases) {
    SCOPED_TRACE(c);
    Seen seen;
    pox_session_t *ps = nullptr;
    EXPECT_EQ(feed(c, 1, &seen, false, &ps), POX_READ_ERROR);
    EXPECT_EQ(pox_get_status(ps), POX_STATUS_ERROR);
    EXPECT_NE(std::string(pox_get_result_string(ps)).find("malformed"), std::string::npos);
    pox_free(ps);
  }
}

TEST(Pox, TextModeGivesOneNodePerLine) {
  Seen seen;
  pox_session_t *ps = nullptr;
  // Step 3 splits lines mid-word; in text mode "<two>" stays a text line and is not parsed as a
  // tag.
  EXPECT_EQ(feed("one\n<two>\nthree", 3, &seen, true, &ps), POX_READ_EOF);
  EXPECT_EQ(seen.items, (std::vector<std::string>{"0:4:one", "0:4:<two>", "0:4:three"}));
  EXPECT_EQ(pox_get_node_count(ps), 3);
  // The tag string belongs to the caller, so it is freed after the check.
  char *tag = pox_xml_make_tag(pox_get_nodes(ps));
  EXPECT_STREQ(tag, "one");
  free(tag);
  pox_free(ps);
}

} // namespace
