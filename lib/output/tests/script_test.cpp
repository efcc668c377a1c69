// Black-box test: one emit script run as a real process in every style; the
// XML is checked by xmllint, the JSON by Python's json against the XML tree,
// every HTML data-xpath is looked up in the XML with xmllint, and sdparams
// values follow the structured-data PARAM-VALUE escaping.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "run_process.h"

namespace {

using tavix::vyo_test::Result;
using tavix::vyo_test::run;

// Each test gets a fresh temporary directory. render runs the script program with one option
// string, and save writes output there for the outside checkers.
class Script : public ::testing::Test {
protected:
  std::filesystem::path dir_;
  void SetUp() override {
    char tmpl[] = "/tmp/vyo-script-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string render(const std::string &options) {
    // The whole option string goes in as the single word after "--libvyo". Only standard output is
    // collected, so messages on standard error cannot change the compared text.
    Result r = run({VYO_SCRIPT_PATH, "--libvyo", options});
    EXPECT_EQ(r.status, 0) << options;
    return r.out;
  }
  std::string save(const std::string &name, const std::string &text) {
    // Binary mode keeps the bytes exactly as the program wrote them, and the returned path is
    // handed to xmllint or Python.
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return (dir_ / name).string();
  }
};

TEST_F(Script, TextOutput) {
  // In the text style quotes, '<', '&', ']' and backslashes appear unescaped.
  EXPECT_EQ(render("text"), "Host: r1 \"core\" <a&b> ]x\\y\n"
                            "Uptime: 3600 seconds\n"
                            "ge-0/0/0    1500 up\n"
                            "ge-0/0/1    1501 up\n"
                            "xe-1/0/0    1502 down\n"
                            "In123456789012 Out42.\n"
                            "Tags alpha,be\"ta\n");
}

TEST_F(Script, XmlJsonAndHtmlAgree) {
  for (const char *pretty : {"", ",pretty"}) {
    SCOPED_TRACE(pretty);
    std::string xml = save("out.xml", render(std::string("xml") + pretty));
    std::string json = save("out.json", render(std::string("json") + pretty));
    EXPECT_EQ(run({"xmllint", "--noout", xml}).status, 0);
    // The checker compares the JSON with the XML tree under the element "top" from the same run.
    Result cmp = run({"python3", VYO_CHECK_TREE, xml, json, "top"});
    EXPECT_EQ(cmp.status, 0) << cmp.out;

    std::string html = render(std::string("html,xpath") + pretty);
    const std::string attr = "data-xpath=\"";
    int count = 0;
    // Searching again from at + 1 finds each data-xpath attribute in turn.
    for (size_t at = html.find(attr); at != std::string::npos; at = html.find(attr, at + 1)) {
      size_t start = at + attr.size();
      // The value ends at the next '"', because quotes inside it are written as &quot;.
      std::string xp = html.substr(start, html.find('"', start) - start);
      // Undo the attribute escaping of the HTML.
      for (auto [from, to] : std::map<std::string, std::string>{
               {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
        for (size_t p; (p = xp.find(from)) != std::string::npos;)
          xp.replace(p, from.size(), to);
      }
      // xmllint returns 0 with non-empty output when the path selects a node in the XML of the
      // same run.
      Result q = run({"xmllint", "--xpath", xp, xml});
      EXPECT_EQ(q.status, 0) << xp;
      EXPECT_FALSE(q.out.empty()) << xp;
      count++;
    }
    EXPECT_EQ(count, 15);
    // Predicates are written with blanks around '=' only in pretty output.
    const char *pred = *pretty ? "[name = 'ge-0/0/1']" : "[name='ge-0/0/1']";
    EXPECT_NE(html.find(std::string("data-xpath=\"/top/interface") + pred + "/mtu\""),
              std::string::npos)
        << html;
  }
}

TEST_F(Script, SdparamsEscaping) {
  std::string sd = render("sdparams");
  // PARAM-NAME="PARAM-VALUE" pairs, each followed by a blank; inside a value
  // '"', '\' and ']' appear only escaped with a backslash.
  std::map<std::string, std::vector<std::string>> values;
  size_t i = 0;
  while (i < sd.size()) {
    // name runs from i to the '="' that opens its value; no blank, '=', ']' or '"' may appear in
    // it.
    size_t eq = sd.find("=\"", i);
    ASSERT_NE(eq, std::string::npos) << sd.substr(i);
    std::string name = sd.substr(i, eq - i);
    ASSERT_EQ(name.find_first_of(" =]\""), std::string::npos) << name;
    std::string value;
    size_t j = eq + 2;
    for (; j < sd.size() && sd[j] != '"'; j++) {
      ASSERT_NE(sd[j], ']') << "unescaped ] in " << name;
      // A backslash must be followed by '"', '\' or ']'. The backslash is dropped and the next
      // character kept, so \]x\\y reads back as ]x\y.
      if (sd[j] == '\\') {
        ASSERT_LT(j + 1, sd.size());
        ASSERT_NE(std::string("\"\\]").find(sd[j + 1]), std::string::npos) << name;
        j++;
      }
      value += sd[j];
    }
    // After the closing quote one blank must follow, and the next pair starts just past it, at j +
    // 2.
    ASSERT_LT(j + 1, sd.size());
    EXPECT_EQ(sd[j + 1], ' ');
    // Values are collected per name in order, so a name that repeats, such as "name" for each
    // interface, builds up a list.
    values[name].push_back(value);
    i = j + 2;
  }
  EXPECT_EQ(values["host-name"], std::vector<std::string>{"r1 \"core\" <a&b> ]x\\y"});
  EXPECT_EQ(values["name"], (std::vector<std::string>{"ge-0/0/0", "ge-0/0/1", "xe-1/0/0"}));
  EXPECT_EQ(values["tag"], (std::vector<std::string>{"alpha", "be\"ta"}));
}

} // namespace
