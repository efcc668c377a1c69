// Read-back test: random nested structures from a fixed seed (containers with
// attributes, lists of keyed instances, leaf lists, values of every
// conversion with widths and modifiers, awkward strings) are rendered as
// JSON, XML and HTML, and every output is read back by real parsers: xmllint
// for well-formedness, Python's json and ElementTree (readback_check.py) for
// the names, attributes and values, compared with what was emitted.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "capture.h"
#include "run_process.h"

using tavix::vyo_test::Capture;
using tavix::vyo_test::run;

namespace {

enum Style { JSON, XML, HTML, kStyles };
const vyo_style_t kVyoStyle[] = {VYO_STYLE_JSON, VYO_STYLE_XML, VYO_STYLE_HTML};
const char *const kStyleName[] = {"json", "xml", "html"};

// What an XML parser gives back for text we wrote: line ends normalised to
// LF, and the C0 controls XML 1.0 forbids written as U+FFFD.
std::string xml_text(const std::string &s) {
  std::string r;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\r') {
      r += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n')
        i++;
    } else if (c < 0x20 && c != '\t' && c != '\n') {
      r += "\xef\xbf\xbd";
    } else {
      r += char(c);
    }
  }
  return r;
}

// The same for an attribute value, where blanks of every kind become spaces.
std::string xml_attr(const std::string &s) {
  std::string r = xml_text(s);
  for (char &c : r)
    if (c == '\t' || c == '\n')
      c = ' ';
  return r;
}

std::string hex(const std::string &s) {
  static const char d[] = "0123456789abcdef";
  std::string r;
  for (unsigned char c : s) {
    r += d[c >> 4];
    r += d[c & 0xf];
  }
  return r;
}

const std::string kLong(20000, 'x');
const char *const kAwkward[] = {
    "plain",
    "",
    "\"quoted\" 'single'",
    "a<b & c>d",
    "back\\slash\\",
    "tab\there",
    "line\nfeed\r\ncrlf\rcr",
    "ctl\x01\x02\x08\x0b\x0c\x1b\x1f end",
    "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
    "  padded  ",
    "]bracket\"",
    "%s %d {braces}",
    kLong.c_str(),
};
const char *const kWords[] = {"ge-0/0/0", "up", "down", "alpha", "x"};
const char *const kPrefixes[] = {"",          "Name: ",     "a<b & c> ", "caf\xc3\xa9 ",
                                 "{L:Label}", "{Lwc:Speed}"};

// One value field: its format, its argument and what each style shows.
struct Value {
  enum Arg { STR, NUL, INT, LL, UINT, DBL, NONE } arg = NONE;
  bool key = false;
  std::string name;
  std::string field; // the field, braces included
  const char *s = nullptr;
  int i = 0;
  long long ll = 0;
  unsigned u = 0;
  double d = 0;
  bool shown[kStyles] = {true, true, true};
  std::string text[kStyles]; // as the style's parser reads it back
};

struct Item {
  enum Kind { VALUE, CONTAINER, LIST, LEAFS } kind = VALUE;
  std::string name;
  Value v;                                                // VALUE
  std::vector<std::pair<std::string, std::string>> attrs; // CONTAINER (XML)
  std::vector<Item> children;                             // CONTAINER
  std::vector<std::vector<Item>> instances;               // LIST: keys first
  std::vector<Value> leaves;                              // LEAFS
};

class Generator {
public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::vector<Item> items(int depth, int count) {
    std::vector<Item> out;
    for (int k = 0; k < count; k++) {
      std::string name = "n" + std::to_string(next_name_++);
      unsigned pick = pick_n(depth > 0 ? 10 : 7);
      Item it;
      it.name = name;
      if (pick < 6) {
        it.kind = Item::VALUE;
        it.v = value(name, false);
      } else if (pick < 7) {
        it.kind = Item::LEAFS;
        unsigned n = 1 + pick_n(3);
        for (unsigned j = 0; j < n; j++)
          it.leaves.push_back(leaf(name));
      } else if (pick < 9) {
        it.kind = Item::CONTAINER;
        unsigned na = pick_n(3);
        for (unsigned j = 0; j < na; j++)
          it.attrs.push_back({"at" + std::to_string(j), awkward()});
        it.children = items(depth - 1, 1 + int(pick_n(4)));
        it.children.push_back(plain());
      } else {
        it.kind = Item::LIST;
        unsigned n = 1 + pick_n(3);
        unsigned nkeys = 1 + pick_n(2);
        for (unsigned j = 0; j < n; j++) {
          std::vector<Item> inst;
          for (unsigned q = 0; q < nkeys; q++) {
            Item key;
            key.kind = Item::VALUE;
            key.name = "key" + std::to_string(q);
            key.v = value(key.name, true);
            inst.push_back(key);
          }
          for (Item &c : items(0, 1 + int(pick_n(3))))
            inst.push_back(c);
          it.instances.push_back(inst);
        }
      }
      out.push_back(it);
    }
    return out;
  }

  // A value every style shows, so that no container is empty (an empty
  // element reads back like an empty value).
  Item plain() {
    Item it;
    it.name = "n" + std::to_string(next_name_++);
    it.v.arg = Value::INT;
    it.v.name = it.name;
    it.v.i = int(pick_n(1000));
    it.v.field = "{:" + it.name + "/%d}";
    for (auto &t : it.v.text)
      t = std::to_string(it.v.i);
    return it;
  }

private:
  std::mt19937 rng_;
  int next_name_ = 0;

  unsigned pick_n(unsigned n) { return unsigned(rng_() % n); }
  const char *awkward() {
    // The long string now and then; the others evenly.
    unsigned n = sizeof kAwkward / sizeof *kAwkward;
    unsigned i = pick_n(n * 4);
    return i < n * 4 - 3 ? kAwkward[i % (n - 1)] : kAwkward[n - 1];
  }

  Value leaf(const std::string &name) {
    Value v;
    v.arg = Value::STR;
    v.name = name;
    v.s = awkward();
    v.field = "{l:" + name + "/%s}";
    for (auto &t : v.text)
      t = v.s;
    v.text[XML] = xml_text(v.s);
    v.text[HTML] = xml_text(v.s);
    return v;
  }

  Value value(const std::string &name, bool key) {
    Value v;
    v.name = name;
    v.key = key;
    std::string mods = key ? "k" : "";
    std::string display, encoding;
    char buf[64];
    switch (pick_n(key ? 3 : 10)) {
    case 0: // a string of any kind, maybe quoted or trimmed
    case 1: {
      v.arg = Value::STR;
      v.s = awkward();
      if (!key && pick_n(3) == 0)
        mods += pick_n(2) ? "q" : "t";
      display = "%s";
      std::string s = v.s;
      std::string trimmed = s;
      if (mods.find('t') != std::string::npos) {
        size_t a = s.find_first_not_of(' ');
        trimmed = a == std::string::npos ? "" : s.substr(a, s.find_last_not_of(' ') - a + 1);
      }
      v.text[JSON] = trimmed;
      v.text[XML] = xml_text(trimmed);
      v.text[HTML] = xml_text(s);
      break;
    }
    case 2: { // an integer with a width: the structured styles drop the width
      v.arg = Value::INT;
      v.i = int(rng_()) >> int(pick_n(31));
      // Left-justified or not, the width pads only the text and HTML.
      bool left = pick_n(2);
      display = left ? "%-7d" : "%7d";
      snprintf(buf, sizeof buf, display.c_str(), v.i);
      v.text[HTML] = buf;
      v.text[XML] = std::to_string(v.i);
      v.text[JSON] = std::to_string(v.i);
      break;
    }
    case 3: { // a word with a width
      v.arg = Value::STR;
      v.s = kWords[pick_n(sizeof kWords / sizeof *kWords)];
      bool left = pick_n(2);
      display = left ? "%-12s" : "%12s";
      snprintf(buf, sizeof buf, display.c_str(), v.s);
      v.text[HTML] = buf;
      v.text[JSON] = v.text[XML] = v.s;
      break;
    }
    case 4: { // 64-bit and unsigned integers, hexadecimal (quoted in JSON)
      static const char *const kForms[] = {"%lld", "%llu", "%x", "%u"};
      display = kForms[pick_n(4)];
      if (display[1] == 'l') {
        v.arg = Value::LL;
        v.ll = (long long)(uint64_t(rng_()) << 32 | rng_());
        snprintf(buf, sizeof buf, display.c_str(), v.ll);
      } else {
        v.arg = Value::UINT;
        v.u = unsigned(rng_());
        snprintf(buf, sizeof buf, display.c_str(), v.u);
      }
      if (pick_n(4) == 0)
        mods += "q";
      for (auto &t : v.text)
        t = buf;
      break;
    }
    case 5: { // floating point, the values that are not numbers in JSON too
      static const double kD[] = {1.5, -0.25, 1e20, 0, 3.14159, 1e-7};
      unsigned w = pick_n(9);
      v.arg = Value::DBL;
      v.d = w < 6 ? kD[w] : w == 6 ? INFINITY : w == 7 ? -INFINITY : NAN;
      display = pick_n(2) ? "%g" : "%.3f";
      snprintf(buf, sizeof buf, display.c_str(), v.d);
      for (auto &t : v.text)
        t = buf;
      break;
    }
    case 6: { // a NULL string, with or without "no-quotes"
      v.arg = Value::NUL;
      bool nq = pick_n(2);
      if (nq)
        mods += "n";
      display = "%s";
      v.text[JSON] = v.text[XML] = nq ? "null" : "(null)";
      v.text[HTML] = "(null)";
      break;
    }
    case 7: { // an empty encoding format: JSON true
      v.arg = Value::NONE;
      v.field = "{" + mods + ":" + name + "/}";
      v.text[JSON] = "true";
      return v;
    }
    case 8: { // display only or encoding only
      v.arg = Value::INT;
      v.i = int(pick_n(1000));
      bool disp = pick_n(2);
      mods += disp ? "d" : "e";
      display = "%d";
      for (auto &t : v.text)
        t = std::to_string(v.i);
      v.shown[JSON] = v.shown[XML] = !disp;
      v.shown[HTML] = disp;
      break;
    }
    default: { // a display format and an encoding format of their own
      v.arg = Value::INT;
      v.i = int(pick_n(100000));
      display = "%6d";
      encoding = "%x";
      snprintf(buf, sizeof buf, "%6d", v.i);
      v.text[HTML] = buf;
      snprintf(buf, sizeof buf, "%x", v.i);
      v.text[JSON] = v.text[XML] = buf;
      break;
    }
    }
    v.field =
        "{" + mods + ":" + name + "/" + display + (encoding.empty() ? "" : "/" + encoding) + "}";
    return v;
  }
};

// Emits the items on one handle and lists what its parser must read back.
class Renderer {
public:
  Renderer(vyo_handle_t *h, Style style, bool pretty, std::mt19937 &rng)
      : h_(h), style_(style), pretty_(pretty), rng_(rng) {}
  std::vector<std::pair<std::string, std::string>> want;

  void items(const std::vector<Item> &list, const std::string &path, const std::string &xpath) {
    for (const Item &it : list) {
      switch (it.kind) {
      case Item::VALUE:
        value(it.v, path, xpath);
        break;
      case Item::LEAFS:
        for (const Value &v : it.leaves)
          value(v, path, xpath);
        break;
      case Item::CONTAINER: {
        std::string p = path + "/" + it.name;
        for (const auto &[k, v] : it.attrs) {
          vyo_attr_h(h_, k.c_str(), "%s", v.c_str());
          if (style_ == XML)
            want.push_back({p + "/@" + k, xml_attr(v)});
        }
        vyo_open_container_h(h_, it.name.c_str());
        items(it.children, p, xpath + "/" + it.name);
        vyo_close_container_h(h_, it.name.c_str());
        break;
      }
      case Item::LIST: {
        std::string p = path + "/" + it.name;
        vyo_open_list_h(h_, it.name.c_str());
        for (const auto &inst : it.instances) {
          vyo_open_instance_h(h_, it.name.c_str());
          std::string preds;
          for (const Item &c : inst) {
            std::string base = xpath + "/" + it.name;
            if (c.kind == Item::VALUE && c.v.key) {
              value(c.v, p, base);
              preds += "[" + c.name + (pretty_ ? " = '" : "='") + xml_attr(c.v.text[XML]) + "']";
            } else {
              std::vector<Item> one{c};
              items(one, p, base + preds);
            }
          }
          vyo_close_instance_h(h_, it.name.c_str());
        }
        vyo_close_list_h(h_, it.name.c_str());
        break;
      }
      }
    }
  }

private:
  vyo_handle_t *h_;
  Style style_;
  bool pretty_;
  std::mt19937 &rng_;

  void value(const Value &v, const std::string &path, const std::string &xpath) {
    std::string fmt = kPrefixes[rng_() % (sizeof kPrefixes / sizeof *kPrefixes)] + v.field;
    if (rng_() % 2)
      fmt += "\n";
    const char *f = fmt.c_str();
    switch (v.arg) {
    case Value::STR:
      vyo_emit_h(h_, f, v.s);
      break;
    case Value::NUL:
      vyo_emit_h(h_, f, static_cast<const char *>(nullptr));
      break;
    case Value::INT:
      vyo_emit_h(h_, f, v.i);
      break;
    case Value::LL:
      vyo_emit_h(h_, f, v.ll);
      break;
    case Value::UINT:
      vyo_emit_h(h_, f, v.u);
      break;
    case Value::DBL:
      vyo_emit_h(h_, f, v.d);
      break;
    case Value::NONE:
      vyo_emit_h(h_, f);
      break;
    }
    if (!v.shown[style_])
      return;
    if (style_ == HTML)
      want.push_back({xpath + "/" + v.name, v.text[HTML]});
    else
      want.push_back({path + "/" + v.name, v.text[style_]});
  }
};

class ReadBack : public ::testing::Test {
protected:
  std::filesystem::path dir_;
  void SetUp() override {
    char tmpl[] = "/tmp/vyo-readback-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // VYO_READBACK_KEEP set: the outputs stay for inspection.
  void TearDown() override {
    if (!getenv("VYO_READBACK_KEEP"))
      std::filesystem::remove_all(dir_);
  }
};

TEST_F(ReadBack, RandomStructuresParseAndReadBackAsEmitted) {
  constexpr int kCases = 300;
  std::mt19937 rng(20261214);
  std::vector<std::string> xml_files;
  for (int n = 0; n < kCases; n++) {
    Generator gen{unsigned(rng())};
    std::vector<Item> tree = gen.items(3, 1 + int(rng() % 5));
    tree.push_back(gen.plain());
    bool pretty = rng() % 2;
    for (int s = 0; s < kStyles; s++) {
      Style style = Style(s);
      vyo_flags_t flags = (pretty ? VYOF_PRETTY : 0) | (style == HTML ? VYOF_XPATH : 0);
      Capture c(kVyoStyle[s], flags);
      std::mt19937 deco{unsigned(n)}; // the same decorations in every style
      Renderer r(c.h, style, pretty, deco);
      vyo_open_container_h(c.h, "top");
      r.items(tree, "/top", "/top");
      vyo_close_container_h(c.h, "top");
      std::string out = c.finish();
      std::string base = (dir_ / (std::to_string(n) + "." + kStyleName[s])).string();
      std::ofstream(base + ".out", std::ios::binary) << out;
      std::ofstream want(base + ".want", std::ios::binary);
      for (const auto &[p, v] : r.want)
        want << hex(p) << ' ' << hex(v) << '\n';
      if (style == HTML) {
        std::ofstream(base + ".wrapped", std::ios::binary) << "<html>" << out << "</html>";
        xml_files.push_back(base + ".wrapped");
      } else if (style == XML) {
        xml_files.push_back(base + ".out");
      }
    }
  }
  std::vector<std::string> args{"xmllint", "--noout"};
  args.insert(args.end(), xml_files.begin(), xml_files.end());
  tavix::vyo_test::Result lint = run(args, true);
  EXPECT_EQ(lint.status, 0) << lint.out.substr(0, 4000);
  tavix::vyo_test::Result check = run({"python3", VYO_READBACK_CHECK, dir_.string()}, true);
  EXPECT_EQ(check.status, 0) << check.out.substr(0, 4000);
}

// JSON member names are escaped like values: control characters, quotes and
// backslashes in a name read back as written.
TEST_F(ReadBack, JsonNamesReadBackAsWritten) {
  const char *const kNames[] = {"tab\there",   "ctl\x01\x1f", "quo\"te",
                                "caf\xc3\xa9", "a<b&c",       "back\\\\slash"};
  Capture c(VYO_STYLE_JSON);
  vyo_open_container_h(c.h, "top");
  std::vector<std::pair<std::string, std::string>> want;
  for (const char *name : kNames) {
    std::string fmt = std::string("{:") + name + "/%s}";
    vyo_emit_h(c.h, fmt.c_str(), "v\tw");
    // A backslash in the content keeps the next character, and both stay.
    want.push_back({std::string("/top/") + name, "v\tw"});
  }
  vyo_close_container_h(c.h, "top");
  std::string base = (dir_ / "0.json").string();
  std::ofstream(base + ".out", std::ios::binary) << c.finish();
  std::ofstream w(base + ".want", std::ios::binary);
  for (const auto &[p, v] : want)
    w << hex(p) << ' ' << hex(v) << '\n';
  w.close();
  tavix::vyo_test::Result check = run({"python3", VYO_READBACK_CHECK, dir_.string()}, true);
  EXPECT_EQ(check.status, 0) << check.out;
}

} // namespace
