// Tests of the command-table parser: prefixes, the walk, defaults, help
// listings and key-value arguments, driven through ms_parse_line_ex with the
// replies read back from a socket pair.
#include "mgmt_sock.h"

#include "name_tree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// What the last handler saw.
struct Seen {
  std::string handler;
  std::string rest; // "(null)" for NULL
  uint32_t subcode = 0;
  uint32_t flags = 0;
  int depth = 0;
  // One subcode per table entered above the handler's own entry, so its length equals depth.
  std::vector<uint32_t> path;
  std::string args; // "k=v;" in key order
} seen;

// Copies what a handler can see into the global seen; arguments are walked in name_tree order,
// which the expectations treat as key order ("n" before "q").
int record(const char *name, ms_parse_state_t *mps, char *rest) {
  seen.handler = name;
  seen.rest = rest != nullptr ? rest : "(null)";
  seen.subcode = mps->mps_subcode;
  seen.flags = mps->mps_prefix_flags;
  seen.depth = mps->mps_depth;
  seen.path.assign(mps->mps_path, mps->mps_path + mps->mps_depth);
  seen.args.clear();
  if (mps->mps_args != nullptr)
    for (name_tree_node_t *n = name_tree_next_node(mps->mps_args, nullptr); n != nullptr;
         n = name_tree_next_node(mps->mps_args, n))
      seen.args += std::string(n->nn_name) + "=" + ms_parse_get_arg_str(mps, n->nn_name) + ";";
  return 0;
}

int h_leaf(mgmt_sock_t *, ms_parse_state_t *m, char *r) {
  return record("leaf", m, r);
}
int h_status(mgmt_sock_t *, ms_parse_state_t *m, char *r) {
  return record("status", m, r);
}
int h_showdef(mgmt_sock_t *, ms_parse_state_t *m, char *r) {
  return record("show-default", m, r);
}
int h_both(mgmt_sock_t *, ms_parse_state_t *m, char *r) {
  return record("both", m, r);
}
int h_deep(mgmt_sock_t *, ms_parse_state_t *m, char *r) {
  return record("deep", m, r);
}
// Returns 7 so the test can show ms_parse_line_ex hands the handler's result back to its caller.
int h_close(mgmt_sock_t *, ms_parse_state_t *m, char *r) {
  record("close", m, r);
  return 7;
}

// The terminator row has no handler, so a word under "both" that matches no name gets "500
// Unrecognized command".
const ms_parse_entry_t both_sub[] = {
    {"inner", "Inner", 31, nullptr, h_leaf},
    {nullptr, nullptr, 39, nullptr, nullptr},
};
// The terminator row carries h_showdef and subcode 29: an unmatched word here goes to it with that
// word as the start of rest; "quiet" has no help text and is left out of the help listing.
const ms_parse_entry_t show_sub[] = {
    {"status", "Status of things", 21, nullptr, h_status},
    {"a", "A", 22, nullptr, h_leaf},
    {"quiet", nullptr, 23, nullptr, h_leaf},
    {nullptr, nullptr, 29, nullptr, h_showdef},
};
// A 25-character name is wider than the usual help column, which HelpListings uses to show the
// column widening.
const ms_parse_entry_t wide_sub[] = {
    {"a-name-of-25-characters-x", "Long", 41, nullptr, h_leaf},
    {"b", "Short", 42, nullptr, h_leaf},
    {nullptr, nullptr, 49, nullptr, nullptr},
};
// Eleven nested levels: n1 .. n10 have sub-tables, n11 is the leaf.
extern const ms_parse_entry_t n_tables[11][2];
// The extern declaration lets the initializer name the array itself; row i-1 holds "ni" pointing
// at row i, so row 0 holds n1 leading to row 1 (n2), and row 10 holds the n11 leaf with h_deep.
const ms_parse_entry_t n_tables[11][2] = {
#define LEVEL(i, sub)                                                                              \
  {                                                                                                \
    {"n" #i, "level", i, sub, nullptr}, {                                                          \
      nullptr, nullptr, 0, nullptr, nullptr                                                        \
    }                                                                                              \
  }
    LEVEL(1, n_tables[1]),
    LEVEL(2, n_tables[2]),
    LEVEL(3, n_tables[3]),
    LEVEL(4, n_tables[4]),
    LEVEL(5, n_tables[5]),
    LEVEL(6, n_tables[6]),
    LEVEL(7, n_tables[7]),
    LEVEL(8, n_tables[8]),
    LEVEL(9, n_tables[9]),
    LEVEL(10, n_tables[10]),
    {{"n11", "leaf", 11, nullptr, h_deep}, {nullptr, nullptr, 0, nullptr, nullptr}},
#undef LEVEL
};
// "n1" here points straight at the n2 row, so "n1 ... n11" enters ten tables with subcodes 1 to 10
// and ends on n11 with subcode 11; entries with null help text ("close", "n1") do not appear in
// "help".
const ms_parse_entry_t root[] = {
    {"show", "Show things", 1, show_sub, nullptr},
    {"both", "Has a handler and a table", 2, both_sub, h_both},
    {"wide", "Wide help", 3, wide_sub, nullptr},
    {"set", "Set things", 4, nullptr, h_leaf},
    {"close", nullptr, 5, nullptr, h_close},
    {"n1", nullptr, 1, n_tables[1], nullptr},
    {nullptr, nullptr, 0, nullptr, nullptr},
};

class Parser : public ::testing::Test {
protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    msp_ = mgmt_sock_fdopen(sv[0], 0);
    peer_ = sv[1];
    seen = Seen{};
  }
  void TearDown() override {
    mgmt_sock_close(msp_, 0);
    close(peer_);
  }
  // Parses line; returns the parser's result, output in out_.
  int parse(const char *line, int keyval = 0, const char *sid = "s1") {
    seen = Seen{};
    std::string copy(line);
    int r = ms_parse_line_ex(msp_, copy.data(), root, nullptr, sid, keyval);
    out_.clear();
    char buf[65536];
    ssize_t n;
    while ((n = recv(peer_, buf, sizeof buf, MSG_DONTWAIT)) > 0)
      out_.append(buf, static_cast<size_t>(n));
    return r;
  }
  mgmt_sock_t *msp_ = nullptr;
  int peer_ = -1;
  std::string out_;
};

// The cases show matching ignores case and needs whole words ("helpful" fails), rest starts after
// one separator (three spaces after "set" leave two), and the tab after an unmatched word comes
// back as a space.
TEST_F(Parser, WalksTablesToHandlersAndDefaults) {
  struct Case {
    const char *line;
    const char *handler; // "" when the parser answers itself
    const char *rest;
    uint32_t subcode;
    const char *out;
  } cases[] = {
      {"show status", "status", "(null)", 21, ""},
      {"SHOW Status  now  please", "status", " now  please", 21, ""},
      {"show", "show-default", "(null)", 29, ""},
      {"show bogus x", "show-default", "bogus x", 29, ""},
      {"show\tbogus\tx\ty", "show-default", "bogus x\ty", 29, ""},
      {"show bogus", "show-default", "bogus", 29, ""},
      {"bogus", "", "", 0, "500 Unrecognized command\r\n"},
      {"", "", "", 0, "500 Unrecognized command\r\n"},
      {"helpful", "", "", 0, "500 Unrecognized command\r\n"},
      {"both", "both", "(null)", 2, ""},
      {"both inner x", "leaf", "x", 31, ""},
      {"both nothing", "", "", 0, "500 Unrecognized command\r\n"},
      {"wide", "", "", 0, "500 Unrecognized command\r\n"},
      {"   set   a=1", "leaf", "  a=1", 4, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    // The parser returns 0 even when it answers 500 itself.
    EXPECT_EQ(parse(c.line), 0);
    EXPECT_EQ(seen.handler, c.handler);
    if (*c.handler != '\0') {
      EXPECT_EQ(seen.rest, c.rest);
      EXPECT_EQ(seen.subcode, c.subcode);
    }
    EXPECT_EQ(out_, c.out);
  }
}

// The path leaves out the entry of the handler reached: "both inner" gives path {2} and subcode
// 31.
TEST_F(Parser, HandlerResultAndPathCodes) {
  EXPECT_EQ(parse("close now"), 7);
  EXPECT_EQ(seen.rest, "now");
  parse("both inner");
  EXPECT_EQ(seen.path, (std::vector<uint32_t>{2}));
  parse("n1 n2 n3 n4 n5 n6 n7 n8 n9 n10 n11 tail");
  EXPECT_EQ(seen.handler, "deep");
  EXPECT_EQ(seen.depth, 10);
  EXPECT_EQ(seen.path, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(seen.subcode, 11u);
  EXPECT_EQ(seen.rest, "tail");
}

// Prefixes are case-insensitive and combine into flags before the command is matched;
// "scc-contextual" is not a prefix, so it sets no flag and is unrecognized.
TEST_F(Parser, PrefixesAreStrippedAndRecorded) {
  struct Case {
    const char *line;
    uint32_t flags;
    const char *rest;
  } cases[] = {
      {"scc-context show status", MS_PARSE_SCC_CONTEXT, "(null)"},
      {"LCC-CONTEXT   scc-context set x", MS_PARSE_LCC_CONTEXT | MS_PARSE_SCC_CONTEXT, "x"},
      {"scc-contextual", 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    parse(c.line);
    EXPECT_EQ(seen.flags, c.flags);
    if (c.flags != 0)
      EXPECT_EQ(seen.rest, c.rest);
    else
      EXPECT_EQ(out_, "500 Unrecognized command\r\n");
  }
  static std::string hooked;
  // hooked is static so the lambda needs no capture and converts to a plain function pointer; it
  // records the flags and the line the hook sees after prefixes are stripped.
  ms_register_pre_parse_handler([](mgmt_sock_t *, ms_parse_state_t *m, char *line) {
    hooked = std::to_string(m->mps_prefix_flags) + ":" + (line != nullptr ? line : "(null)");
    return 0;
  });
  parse("scc-context show status");
  EXPECT_EQ(hooked, "4:show status");
  parse("help");
  // For "help" the hook sees flags 1 and a null line.
  EXPECT_EQ(hooked, "1:(null)");
  EXPECT_EQ(ms_register_pre_parse_handler(nullptr), nullptr);
}

// Every help line but the last has '-' after the code; each name is padded to a fixed column
// before its text.
TEST_F(Parser, HelpListings) {
  struct Case {
    const char *line;
    const char *out;
  } cases[] = {
      {"help", "200-show                 Show things\r\n"
               "200-both                 Has a handler and a table\r\n"
               "200-wide                 Wide help\r\n"
               "200 set                  Set things\r\n"},
      {"Help show", "200-status               Status of things\r\n"
                    "200 a                    A\r\n"},
      {"help show status", "200 status               Status of things\r\n"},
      {"help show bogus", ""}, // a word that matches nothing goes to the default handler
      {"help close", "200 close                \r\n"}, // no help text: an empty one
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse(c.line), 0);
    EXPECT_EQ(out_, c.out);
  }
  EXPECT_EQ(seen.handler, "");
  // A name of 25 characters widens the column to 27.
  EXPECT_EQ(parse("help wide"), 0);
  EXPECT_EQ(out_, "200-a-name-of-25-characters-x" + std::string(2, ' ') + " Long\r\n" + "200 b" +
                      std::string(26, ' ') + " Short\r\n");
}

// Keyval mode requires double-quoted values, allows spaces around '=', keeps the first of
// duplicate keys, turns \" into a quote and \t into a tab, and on any malformed token keeps no
// arguments while the handler still runs.
TEST_F(Parser, KeyValueArguments) {
  struct Case {
    const char *line;
    const char *args;
  } cases[] = {
      {R"(set a="1" b = "two words")", "a=1;b=two words;"},
      {R"(set q="say \"hi\"" n="x\ty")", "n=x\ty;q=say \"hi\";"},
      {R"(set a="1" a="2")", "a=1;"},
      {R"(set e="")", "e=;"},
      {R"(set a="1" b)", ""},
      {R"(set a=1)", ""},
      {R"(set a="open)", ""},
      {R"(set ="v")", ""},
      {R"(set a="1" )", ""}, // trailing white space discards the tree
      // An escaped backslash is one character: the quote after it ends the
      // value, and the next key is not swallowed into it.
      {R"(set a="\\" b="c" d="e")", "a=\\;b=c;d=e;"},
      {R"(set p="C:\\dir\\" q="2")", "p=C:\\dir\\;q=2;"},
      {R"(set a="x\\\" y" b="1")", "a=x\\\" y;b=1;"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    parse(c.line, 1);
    EXPECT_EQ(seen.handler, "leaf");
    EXPECT_EQ(seen.args, c.args);
  }
  // With keyval 0 the same line yields no argument tree.
  parse(R"(set a="1")", 0);
  EXPECT_EQ(seen.args, "");
}

// On a zeroed state a missing key reads as null or 0, and a null state reads 0; the empty string
// parses to an empty tree, not null, which still has to be freed.
TEST(ParserGetters, ReadArgumentsOfAState) {
  ms_parse_state_t st;
  std::memset(&st, 0, sizeof st);
  EXPECT_EQ(ms_parse_get_arg_str(&st, "n"), nullptr);
  EXPECT_EQ(ms_parse_get_arg_int(nullptr, "n"), 0);
  st.mps_args = ms_parse_keyval_args(R"(n="-42" u="17" s="str")");
  ASSERT_NE(st.mps_args, nullptr);
  EXPECT_EQ(ms_parse_get_arg_int(&st, "n"), -42);
  EXPECT_EQ(ms_parse_get_arg_uint(&st, "u"), 17ul);
  EXPECT_STREQ(ms_parse_get_arg_str(&st, "s"), "str");
  EXPECT_EQ(ms_parse_has_arg(&st, "s"), 1);
  EXPECT_EQ(ms_parse_has_arg(&st, "missing"), 0);
  EXPECT_EQ(ms_parse_get_arg_int(&st, "missing"), 0);
  st.mps_subcode = 9;
  EXPECT_EQ(ms_parse_get_subcode(&st), 9u);
  ms_parse_free_args(st.mps_args);
  name_tree *empty = ms_parse_keyval_args("");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(name_tree_is_empty(empty));
  ms_parse_free_args(empty);
}

} // namespace
