// Schema builder: parses the description and lays out the schema image.
#include "schema_builder.h"

#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <stdexcept>

#include "ddl_schema.h"
#include "ddl_types.h"

// The length of the process schema's node-id table, when known (the schema
// library's, lib/config-db/schema/node_inline.h).
namespace tavix::varnel::schema_internal {
// load_in_memory sets this to the builder's node count, and unload resets it to UINT32_MAX when it
// clears the loaded schema.
extern uint32_t node_count;
}

namespace tavix::testing {

// Each "node" line names a parent declared on an earlier line, and the order of lines under one
// parent sets the children's positions and ids.
const char *const kDefaultSchema = R"(
package qkernel 7
package tavix-appaccel 1
daemon portiqd
daemon orben
root veltrin-config
root veltrin-config-command
root veltrin-command
node veltrin-config/system flags=config
node veltrin-config/system/host-name type=string flags=config,ranged range-len=1..255 help="Host name"
node veltrin-config/system/services flags=config
node veltrin-config/system/services/web-management flags=config
node veltrin-config/system/services/web-management/http flags=config
node veltrin-config/system/services/web-management/http/port type=uint flags=config,ranged range=1..65535
node veltrin-config/system/services/web-management/http/interface type=interface-name flags=config,setof,list
node veltrin-config/system/services/web-management/session flags=config
node veltrin-config/system/services/web-management/session/idle-timeout type=uint flags=config,ranged range=1..1440 units=minutes
node veltrin-config/system/orben flags=config
node veltrin-config/system/orben/server type=string flags=config,setof,list,identifier
node veltrin-config/system/orben/server/url type=string flags=config
node veltrin-config/system/login flags=config
node veltrin-config/system/login/user flags=config,setof,list
node veltrin-config/system/login/user/name type=string flags=config,identifier
node veltrin-config/system/login/user/secret type=unreadable flags=config,secret
node veltrin-config/interfaces flags=config
node veltrin-config/interfaces/interface flags=config,setof,list
node veltrin-config/interfaces/interface/name type=interface-name flags=config,identifier,allow-ifrange
node veltrin-config/groups flags=config,setof
node veltrin-config/groups/name type=string flags=config,identifier
node veltrin-config/groups/system flags=config
)";

namespace {

// Scans ddl_type_bits up to its null-named row; "union" and "yang-union" both map to
// TYPE_YANG_UNION. Any other word throws, and parse adds the line number.
uint16_t type_code(const std::string &kw) {
  for (const ddl_bit_row_t *r = ddl_type_bits; r->name; r++)
    if (kw == r->name)
      return uint16_t(r->bit);
  if (kw == "yang-union" || kw == "union")
    return TYPE_YANG_UNION;
  throw std::runtime_error("unknown type '" + kw + "'");
}

// Same table scan as type_code, over ddl_flag_bits; an unknown flag throws.
uint64_t flag_bit(const std::string &kw) {
  for (const ddl_flag_row_t *r = ddl_flag_bits; r->name; r++)
    if (kw == r->name)
      return r->bit;
  throw std::runtime_error("unknown node flag '" + kw + "'");
}

uint32_t action_code(const std::string &kw) {
  for (const ddl_bit_row_t *r = ddl_action_bits; r->name; r++)
    if (kw == r->name)
      return r->bit;
  throw std::runtime_error("unknown action '" + kw + "'");
}

// Empty fields are kept: "a,,b" gives {"a", "", "b"} and "" gives {""}. Callers either skip empty
// parts (flags, bitmaps) or check the count (action).
std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else
      cur += c;
  }
  out.push_back(cur);
  return out;
}

// Splits a line into words; "..." groups blanks, key="..." too.
std::vector<std::string> words(const std::string &line) {
  std::vector<std::string> out;
  std::string cur;
  // any records that a quote was seen, so a bare "" still yields one empty word. Quotes are
  // dropped mid-word, so key="a b" becomes the single word key=a b.
  bool quoted = false, any = false;
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (c == '"') {
      quoted = !quoted;
      any = true;
      continue;
    }
    // A backslash escapes only inside quotes and takes the next character as it is: "a\"b" gives
    // a"b. Outside quotes the backslash is kept.
    if (c == '\\' && quoted && i + 1 < line.size()) {
      cur += line[++i];
      continue;
    }
    if (!quoted && (c == ' ' || c == '\t')) {
      if (any || !cur.empty())
        out.push_back(cur);
      cur.clear();
      any = false;
      continue;
    }
    cur += c;
  }
  if (quoted)
    throw std::runtime_error("unterminated quote");
  if (any || !cur.empty())
    out.push_back(cur);
  return out;
}

// Base 0 accepts "0x10" as hex, "010" as octal and "10" as decimal; non-numeric text throws from
// stoll.
int64_t to_int(const std::string &s) {
  return std::stoll(s, nullptr, 0);
}

} // namespace

// Holds the parsed description; layout recomputes the image from it on every call, so data_size
// and image produce identical layouts.
struct SchemaBuilder::Impl {
  struct Action {
    uint32_t code;
    std::string lib, func;
    int32_t index;
  };
  struct Member {
    uint16_t code;
    std::string pattern, literal;
    bool has_pattern = false;
  };
  // One optional attribute of a node; kind selects which of the fields carries its payload when
  // layout writes the sparse entry.
  struct Sparse {
    int id;
    enum { TEXT, WORD, RANGE, FLAGS64, EAID, NAMESPACE, UNION, BITMAP, PAIR } kind;
    std::string text, text2;
    uint32_t word = 0;
    uint64_t flags64 = 0;
    uint32_t range[6] = {};
    std::vector<uint8_t> bytes; // BITMAP: the map, stored by based pointer
  };
  struct Node {
    std::string name, path;
    uint32_t id = 0;
    uint16_t type = 0;
    uint64_t flags = 0;
    uint8_t model = 0, nidents = 0;
    // choice defaults to 0xffff, the same value layout writes into each array's terminator entry.
    uint16_t choice = 0xffff, value_size = 0;
    std::string value, dflt, help, ref;
    bool has_value = false, has_default = false, has_help = false;
    std::vector<Sparse> sparse;
    std::vector<Action> actions;
    std::vector<Member> members;
    std::vector<int> children;
    // Index of the parent in nodes, or -1 for a root.
    int parent = -1;
  };
  std::vector<Node> nodes;
  std::vector<int> roots;
  std::vector<std::pair<std::string, uint32_t>> packages;
  // "none" and the management daemon "vosd" always hold indexes 0 and 1.
  std::vector<std::string> daemons{"none", "vosd"};
  // Full path to index in nodes; a later line with the same path takes over the mapping.
  std::map<std::string, int> by_path;

  void parse(std::string_view desc) {
    std::istringstream in{std::string(desc)};
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
      lineno++;
      // '#' starts a comment only on lines with no double quote, so a quoted value may contain
      // '#', but such a line cannot carry a trailing comment.
      size_t hash = line.find('#');
      if (hash != std::string::npos && line.find('"') == std::string::npos)
        line.resize(hash);
      try {
        statement(words(line));
      } catch (const std::exception &e) {
        throw std::runtime_error("schema line " + std::to_string(lineno) + ": " + e.what());
      }
    }
    // Ids set by statement are provisional; this pass replaces them all once every line is read.
    assign_ids();
  }

  // Node ids follow the arrays: the roots first, then each node's children
  // together, breadth first, so the children of one node have consecutive ids.
  void assign_ids() {
    // Example: roots A and B get ids 0 and 1; A's children then get 2 and 3, B's child 4, then the
    // children of A's first child, and so on.
    uint32_t next = 0;
    std::vector<int> queue;
    for (int r : roots) {
      nodes[size_t(r)].id = next++;
      queue.push_back(r);
    }
    // The queue grows during the loop, so it is walked by index rather than by iterator.
    for (size_t q = 0; q < queue.size(); q++)
      for (int c : nodes[size_t(queue[q])].children) {
        nodes[size_t(c)].id = next++;
        queue.push_back(c);
      }
  }

  void statement(const std::vector<std::string> &w) {
    if (w.empty())
      return;
    if (w[0] == "package") {
      // The sequence is optional and defaults to 0; a package's place in this list is its index in
      // the header and the sequence table.
      packages.emplace_back(w.at(1), w.size() > 2 ? uint32_t(to_int(w[2])) : 0);
    } else if (w[0] == "daemon") {
      // Duplicates are ignored, so naming "none" or "vosd" again does not add a second entry.
      if (std::find(daemons.begin(), daemons.end(), w.at(1)) == daemons.end())
        daemons.push_back(w.at(1));
    } else if (w[0] == "root") {
      Node n;
      n.name = n.path = w.at(1);
      n.id = uint32_t(nodes.size());
      // Roots carry the root flag as well as product support.
      n.flags = DNF_ROOT | DNF_CURRENT_PRODUCT_SUPPORT;
      nodes.push_back(n);
      roots.push_back(int(nodes.size()) - 1);
      by_path[n.path] = int(nodes.size()) - 1;
      apply(nodes.back(), w, 2);
    } else if (w[0] == "node") {
      const std::string &path = w.at(1);
      size_t slash = path.rfind('/');
      // The path must have a parent part, and that parent must already be declared; a node listed
      // before its parent throws "no parent".
      if (slash == std::string::npos)
        throw std::runtime_error("node path needs a parent: " + path);
      auto p = by_path.find(path.substr(0, slash));
      if (p == by_path.end())
        throw std::runtime_error("no parent for " + path);
      Node n;
      n.flags = DNF_CURRENT_PRODUCT_SUPPORT; // unless the line says product-support=0
      n.name = path.substr(slash + 1);
      n.path = path;
      n.id = uint32_t(nodes.size());
      n.parent = p->second;
      int idx = int(nodes.size());
      nodes.push_back(n);
      nodes[size_t(p->second)].children.push_back(idx);
      by_path[path] = idx;
      apply(nodes.back(), w, 2);
    } else
      throw std::runtime_error("unknown statement '" + w[0] + "'");
  }

  // Every word after the path must be key=value; the split is at the first '=', so a value may
  // itself contain '='.
  void apply(Node &n, const std::vector<std::string> &w, size_t from) {
    for (size_t i = from; i < w.size(); i++) {
      size_t eq = w[i].find('=');
      if (eq == std::string::npos)
        throw std::runtime_error("expected key=value: " + w[i]);
      std::string k = w[i].substr(0, eq), v = w[i].substr(eq + 1);
      // Adds a TEXT sparse entry holding the raw value.
      auto text = [&](int id) { n.sparse.push_back({id, Sparse::TEXT, v, "", 0, 0, {}, {}}); };
      if (k == "type")
        n.type = type_code(v);
      else if (k == "flags") {
        // Flags are OR'd in, so several flags= words on one line accumulate.
        for (const std::string &f : split(v, ','))
          if (!f.empty())
            n.flags |= flag_bit(f);
      } else if (k == "model")
        n.model = uint8_t(to_int(v));
      else if (k == "nidents")
        n.nidents = uint8_t(to_int(v));
      else if (k == "choice")
        n.choice = uint16_t(to_int(v));
      else if (k == "value-size")
        n.value_size = uint16_t(to_int(v));
      else if (k == "value")
        n.value = v, n.has_value = true;
      else if (k == "default")
        n.dflt = v, n.has_default = true;
      else if (k == "help")
        n.help = v, n.has_help = true;
      else if (k == "ref")
        n.ref = v;
      else if (k == "alias")
        text(DSF_ALIAS);
      else if (k == "xml-name")
        text(DSF_XML_NAME);
      else if (k == "match")
        text(DSF_MATCH);
      else if (k == "match-message")
        text(DSF_MATCH_MESSAGE);
      else if (k == "units")
        text(DSF_UNITS);
      else if (k == "option")
        text(DSF_OPTION);
      else if (k == "pattern")
        text(DSF_YANG_PATTERN);
      else if (k == "pattern-message")
        text(DSF_PATTERN_MESSAGE);
      else if (k == "hidden")
        n.sparse.push_back({DSF_HIDDEN, Sparse::WORD, "", "", uint32_t(to_int(v)), 0, {}, {}});
      else if (k == "ext-flags")
        n.sparse.push_back(
            {DSF_EXT_FLAGS, Sparse::FLAGS64, "", "", 0, uint64_t(to_int(v)), {}, {}});
      else if (k == "range" || k == "range-len" || k == "range-float") {
        // All three forms put the node's type in word 4, read at that moment, so type= must come
        // before the range on the line. Example: "range=1..65535" on a uint node stores words 1,
        // 0, 65535, 0, then the type.
        size_t dots = v.find("..");
        if (dots == std::string::npos)
          throw std::runtime_error("range needs lo..hi");
        std::string lo = v.substr(0, dots), hi = v.substr(dots + 2);
        Sparse s{DSF_RANGE, Sparse::RANGE, "", "", 0, 0, {}, {}};
        if (k == "range-len") {
          s.range[0] = uint32_t(to_int(lo));
          s.range[1] = uint32_t(to_int(hi));
          s.range[2] = s.range[1];
          s.range[4] = n.type;
        } else if (k == "range-float") {
          double a = std::stod(lo), b = std::stod(hi);
          // range-float keeps each bound's 8 double bytes in words 0–1 and 2–3.
          memcpy(&s.range[0], &a, 8);
          memcpy(&s.range[2], &b, 8);
          s.range[4] = n.type;
        } else {
          // A negative bound is parsed signed and stored in two's complement: -5 becomes low word
          // 0xfffffffb and high word 0xffffffff.
          uint64_t a =
              lo[0] == '-' ? uint64_t(std::stoll(lo, nullptr, 0)) : std::stoull(lo, nullptr, 0);
          uint64_t b =
              hi[0] == '-' ? uint64_t(std::stoll(hi, nullptr, 0)) : std::stoull(hi, nullptr, 0);
          s.range[0] = uint32_t(a), s.range[1] = uint32_t(a >> 32);
          s.range[2] = uint32_t(b), s.range[3] = uint32_t(b >> 32);
          s.range[4] = n.type;
        }
        n.sparse.push_back(s);
      } else if (k == "action") {
        // The value must split into exactly four parts at ':', so neither library nor function
        // name can contain ':'.
        auto parts = split(v, ':');
        if (parts.size() != 4)
          throw std::runtime_error("action=code:library:function:index");
        n.actions.push_back({action_code(parts[0]), parts[1], parts[2], int32_t(to_int(parts[3]))});
      } else if (k == "union") {
        Member m;
        // A "literal:" prefix makes a TYPE_CHOICE member carrying the text; otherwise the value is
        // a type keyword, optionally followed by "/pattern", as in "string/[a-z]+".
        if (v.rfind("literal:", 0) == 0) {
          m.code = TYPE_CHOICE;
          m.literal = v.substr(8);
        } else {
          size_t sl = v.find('/');
          m.code = type_code(v.substr(0, sl));
          if (sl != std::string::npos)
            m.pattern = v.substr(sl + 1), m.has_pattern = true;
        }
        n.members.push_back(m);
      } else if (k == "namespace") {
        // Splits at the first colon: "a:b" gives "a" and "b"; with no colon the whole value is the
        // first text and the second is empty.
        size_t c = v.find(':');
        n.sparse.push_back({DSF_NAMESPACE,
                            Sparse::NAMESPACE,
                            v.substr(0, c),
                            c == std::string::npos ? "" : v.substr(c + 1),
                            0,
                            0,
                            {},
                            {}});
      } else if (k == "product-support") {
        // Clears the product-support flag that statement set by default.
        if (to_int(v) == 0)
          n.flags &= ~DNF_CURRENT_PRODUCT_SUPPORT;
      } else if (k == "eaid-map") {
        // Packages whose daemons see external ids: two words, bit p of the
        // first for package p < 32, bit p - 32 of the second.
        auto parts = split(v, ':');
        Sparse s{DSF_EAID_MAP, Sparse::PAIR, "", "", 0, 0, {}, {}};
        // Example: "5:7" stores word 5 and second word 7; a single part leaves the second word 0.
        s.word = uint32_t(to_int(parts.at(0)));
        s.flags64 = parts.size() > 1 ? uint64_t(to_int(parts[1])) : 0;
        n.sparse.push_back(s);
      } else if (k == "notify" || k == "products" || k == "products-exclude") {
        // Bit lists: daemons notified (256 bits), or product models and
        // lines (272 bits, line l at bit 272 - l).
        int id = k == "notify" ? DSF_NOTIFY : k == "products" ? DSF_PRODUCTS : DSF_PRODUCTS_EXCLUDE;
        // The map is 32 or 34 bytes; "0,9" sets bit 0 of byte 0 and bit 1 of byte 1. A bit outside
        // the map throws.
        unsigned nbits = id == DSF_NOTIFY ? 256 : 272;
        Sparse s{id, Sparse::BITMAP, "", "", 0, 0, {}, {}};
        s.bytes.assign(nbits / 8, 0);
        for (const std::string &b : split(v, ',')) {
          if (b.empty())
            continue;
          int64_t bit = to_int(b);
          if (bit < 0 || bit >= int64_t(nbits))
            throw std::runtime_error("bit out of range: " + b);
          s.bytes[size_t(bit / 8)] |= uint8_t(1u << (bit % 8));
        }
        n.sparse.push_back(s);
      } else if (k == "eaid") {
        auto parts = split(v, ':');
        // Packs the low 16 bits of the first part with the low 8 bits of the second shifted to
        // bits 16–23: "1:2" gives 0x20001.
        uint32_t word =
            uint32_t(to_int(parts.at(0)) & 0xffff) | uint32_t(to_int(parts.at(1)) & 0xff) << 16;
        n.sparse.push_back({DSF_EAID, Sparse::EAID, "", "", word, 0, {}, {}});
      } else
        throw std::runtime_error("unknown key '" + k + "'");
    }
  }

  // ---- Layout ------------------------------------------------------------
  struct Out {
    // d holds the data area addressed by local offsets; off() turns a local offset into a based
    // pointer from the start of the mapping, and plain() adds map_base to give a 32-bit absolute
    // address.
    std::vector<uint8_t> d;
    uint32_t data_off;
    uintptr_t map_base;
    // Pads with zeros up to align, then reserves n zero bytes. Because d may reallocate, a pointer
    // from at() is used only before the next alloc or str.
    uint32_t alloc(size_t n, size_t align = 8) {
      while (d.size() % align)
        d.push_back(0);
      uint32_t at = uint32_t(d.size());
      d.resize(d.size() + n, 0);
      return at;
    }
    uint32_t off(uint32_t local) const { return data_off + local; } // based pointer
    uint32_t plain(uint32_t local) const { return uint32_t(map_base + data_off + local); }
    // Copies the string with its NUL at alignment 1 and returns its local offset.
    uint32_t str(const std::string &s) {
      uint32_t at = alloc(s.size() + 1, 1);
      memcpy(&d[at], s.c_str(), s.size() + 1);
      return at;
    }
    template <typename T> T *at(uint32_t local) { return reinterpret_cast<T *>(&d[local]); }
  };

  void layout(Out &o, uint32_t *roots_local, uint32_t *ids_local, std::vector<uint32_t> *pkg_names,
              std::vector<uint32_t> *daemon_names) const {
    // Maps each node index to the local offset of its slot in its parent's (or the roots') array.
    std::vector<uint32_t> where(nodes.size());
    // Lays out one slot per member plus a terminator whose dn_id is all ones and dn_choice 0xffff,
    // recording each member's slot in where.
    auto array = [&](const std::vector<int> &members) {
      uint32_t a = o.alloc((members.size() + 1) * DDL_NODE_SIZE);
      for (size_t i = 0; i < members.size(); i++)
        where[size_t(members[i])] = a + uint32_t(i * DDL_NODE_SIZE);
      auto *end = o.at<ddl_node_t>(a + uint32_t(members.size() * DDL_NODE_SIZE));
      end->dn_id = 0xffffffffu;
      end->dn_choice = 0xffff;
      return a;
    };
    *roots_local = array(roots);
    // The root array comes first, then child arrays in declaration order, then the id table, so
    // every slot is known before any node is filled in.
    std::vector<uint32_t> child_arrays(nodes.size(), 0);
    for (size_t i = 0; i < nodes.size(); i++)
      if (!nodes[i].children.empty())
        child_arrays[i] = array(nodes[i].children);
    *ids_local = o.alloc(4 * nodes.size(), 4);
    // The id table is indexed by final node id and holds a based pointer to the node's slot.
    for (size_t i = 0; i < nodes.size(); i++) {
      const Node &n = nodes[i];
      uint32_t nl = where[i];
      o.at<uint32_t>(*ids_local)[n.id] = o.off(nl);
      uint32_t name = o.str(n.name);
      uint32_t value = n.has_value ? o.str(n.value) : 0, dflt = n.has_default ? o.str(n.dflt) : 0,
               help = n.has_help ? o.str(n.help) : 0;
      // Sparse list.
      uint32_t sparse = 0;
      // Six bytes give one bit per sparse id below 48; id 10 sets bit 2 of byte 1.
      uint8_t map[6] = {};
      std::vector<dsf_entry_t> es;
      for (const Sparse &s : n.sparse) {
        dsf_entry_t e{};
        e.dsf_id = uint8_t(s.id);
        map[s.id / 8] |= uint8_t(1u << (s.id % 8));
        switch (s.kind) {
        case Sparse::TEXT:
          e.dsf_value = o.off(o.str(s.text));
          break;
        case Sparse::WORD:
        case Sparse::EAID:
          e.dsf_value = s.word;
          break;
        case Sparse::FLAGS64:
          e.dsf_value = uint32_t(s.flags64), e.dsf_value2 = uint32_t(s.flags64 >> 32);
          break;
        case Sparse::RANGE: {
          // The range record is six words; word 5 stays zero.
          uint32_t r = o.alloc(24, 8);
          memcpy(o.at<uint32_t>(r), s.range, 24);
          e.dsf_value = o.off(r);
          break;
        }
        case Sparse::NAMESPACE: {
          // The namespace record is three words: words 0 and 2 point to the two strings, and word
          // 1 stays zero.
          uint32_t t1 = o.str(s.text), t2 = o.str(s.text2);
          uint32_t r = o.alloc(12, 4);
          o.at<uint32_t>(r)[0] = o.off(t1);
          o.at<uint32_t>(r)[2] = o.off(t2);
          e.dsf_value = o.off(r);
          break;
        }
        case Sparse::UNION:
          break;
        case Sparse::PAIR:
          e.dsf_value = s.word, e.dsf_value2 = uint32_t(s.flags64);
          break;
        case Sparse::BITMAP: {
          uint32_t b = o.alloc(s.bytes.size(), 4);
          memcpy(o.at<uint8_t>(b), s.bytes.data(), s.bytes.size());
          e.dsf_value = o.off(b);
          break;
        }
        }
        es.push_back(e);
      }
      if (!n.members.empty()) {
        // Members linked by plain addresses, built back to front.
        uint32_t next = 0;
        // Members are placed back to front so each record's first word can point to the next
        // record, already placed; the last member gets 0. For members A and B, B goes first with
        // next 0, then A points to B, and the head word points to A.
        for (size_t m = n.members.size(); m-- > 0;) {
          const Member &mb = n.members[m];
          // Plain addresses only fit 32 bits when map_base is low, which load_in_memory arranges.
          uint32_t pat = mb.has_pattern ? o.plain(o.str(mb.pattern)) : 0;
          uint32_t lit = mb.code == TYPE_CHOICE ? o.plain(o.str(mb.literal)) : 0;
          uint32_t rec = o.alloc(20, 4);
          uint32_t *w = o.at<uint32_t>(rec);
          w[0] = next, w[1] = mb.code, w[2] = 0, w[3] = pat, w[4] = lit;
          next = o.plain(rec);
        }
        uint32_t head = o.alloc(4, 4);
        *o.at<uint32_t>(head) = next;
        dsf_entry_t e{};
        e.dsf_id = DSF_YANG_UNION;
        e.dsf_value = o.off(head);
        map[DSF_YANG_UNION / 8] |= uint8_t(1u << (DSF_YANG_UNION % 8));
        es.push_back(e);
      }
      // The last entry carries dsf_last; entries keep the description's order, with the union
      // entry after them all.
      if (!es.empty()) {
        es.back().dsf_last = 1;
        sparse = o.alloc(es.size() * sizeof(dsf_entry_t), 4);
        memcpy(o.at<dsf_entry_t>(sparse), es.data(), es.size() * sizeof(dsf_entry_t));
      }
      uint32_t actions = 0, mask = 0;
      if (!n.actions.empty()) {
        std::vector<ddl_action_entry_t> as;
        for (const Action &a : n.actions) {
          ddl_action_entry_t e{};
          e.da_code = a.code;
          e.da_library = o.off(o.str(a.lib));
          e.da_function = o.off(o.str(a.func));
          e.da_index = a.index;
          mask |= a.code;
          as.push_back(e);
        }
        // A zeroed entry ends the action table; mask is the OR of every action code.
        as.push_back(ddl_action_entry_t{});
        actions = o.alloc(as.size() * sizeof(ddl_action_entry_t), 4);
        memcpy(o.at<ddl_action_entry_t>(actions), as.data(),
               as.size() * sizeof(ddl_action_entry_t));
      }
      auto *dn = o.at<ddl_node_t>(nl);
      dn->dn_id = n.id;
      // dn_aid is the node's position among its siblings, or among the roots for a root; in the
      // groups schema, "groups" gets 0.
      dn->dn_aid =
          uint8_t(n.parent >= 0 ? std::find(nodes[size_t(n.parent)].children.begin(),
                                            nodes[size_t(n.parent)].children.end(), int(i)) -
                                      nodes[size_t(n.parent)].children.begin()
                                : std::find(roots.begin(), roots.end(), int(i)) - roots.begin());
      dn->dn_model = n.model;
      dn->dn_nidents = n.nidents;
      dn->dn_name = o.off(name);
      dn->dn_children = child_arrays[i] ? o.off(child_arrays[i]) : 0;
      dn->dn_flags = n.flags;
      dn->dn_type = n.type;
      dn->dn_nchildren = uint16_t(n.children.size());
      dn->dn_default = dflt ? o.off(dflt) : 0;
      dn->dn_value = value ? o.off(value) : 0;
      dn->dn_help = help ? o.off(help) : 0;
      dn->dn_action_mask = mask;
      dn->dn_actions = actions ? o.off(actions) : 0;
      dn->dn_choice = n.choice;
      dn->dn_value_size = n.value_size;
      memcpy(dn->dn_sparse_map, map, 6);
      dn->dn_sparse = sparse ? o.off(sparse) : 0;
    }
    // References are resolved only after every node has a slot, so a ref may name a later node; an
    // unknown path throws.
    for (size_t i = 0; i < nodes.size(); i++) {
      if (nodes[i].ref.empty())
        continue;
      auto r = by_path.find(nodes[i].ref);
      if (r == by_path.end())
        throw std::runtime_error("ref to unknown node " + nodes[i].ref);
      o.at<ddl_node_t>(where[i])->dn_ref = o.off(where[size_t(r->second)]);
    }
    // Names are stored in list order, so daemon index 0 is "none", 1 is "vosd", and declared
    // daemons follow.
    for (const auto &p : packages)
      pkg_names->push_back(o.off(o.str(p.first)));
    for (const auto &d : daemons)
      daemon_names->push_back(o.off(o.str(d)));
  }
};

// Parsing happens here; on failure impl_ is freed before rethrowing because the destructor does
// not run for a half-built object.
SchemaBuilder::SchemaBuilder(std::string_view description) : impl_(new Impl) {
  try {
    impl_->parse(description);
  } catch (...) {
    delete impl_;
    throw;
  }
}

// Unloading first keeps the schema globals from pointing into freed memory.
SchemaBuilder::~SchemaBuilder() {
  unload();
  delete impl_;
}

// Lays out with base and offset 0 only to measure: those values change what the pointers say,
// never how much space they take.
size_t SchemaBuilder::data_size() const {
  Impl::Out o{{}, 0, 0};
  uint32_t r, ids;
  std::vector<uint32_t> p, d;
  impl_->layout(o, &r, &ids, &p, &d);
  return o.d.size();
}

// Bytes before data_offset stay zero except the package sequence words at byte 16 (at most 256)
// and the header at 2048. The caller must put data_offset past the header, as load_in_memory does.
std::vector<uint8_t> SchemaBuilder::image(uintptr_t map_base, uint32_t data_offset) const {
  Impl::Out o{{}, data_offset, map_base};
  uint32_t roots, ids;
  std::vector<uint32_t> pkgs, daemons;
  impl_->layout(o, &roots, &ids, &pkgs, &daemons);
  std::vector<uint8_t> img(data_offset + o.d.size(), 0);
  memcpy(img.data() + data_offset, o.d.data(), o.d.size());
  uint32_t *seq = reinterpret_cast<uint32_t *>(img.data() + 16);
  for (size_t i = 0; i < impl_->packages.size() && i < 256; i++)
    seq[i] = impl_->packages[i].second;
  auto *h = reinterpret_cast<dbs_header_t *>(img.data() + 2048);
  h->dh_roots = o.off(roots);
  h->dh_nodes = o.off(ids);
  for (size_t i = 0; i < pkgs.size() && i < 256; i++)
    h->dh_packages[i] = pkgs[i];
  for (size_t i = 0; i < daemons.size() && i < 256; i++)
    h->dh_daemons[i] = daemons[i];
  h->dh_ndaemons = uint32_t(daemons.size());
  return img;
}

void SchemaBuilder::load_in_memory() {
  unload();
  // Data starts after the 2048 leading bytes, the header, and 8 more bytes.
  uint32_t data_offset = 2048 + DBS_HEADER_SIZE + 8;
  size_t size = data_offset + data_size() + 4096;
  // Low memory, so the plain 32-bit addresses of union members resolve;
  // above the storage engine's window (which ends at 0x58000000), so a test
  // that also opens databases can still reserve it.
  void *m = mmap(reinterpret_cast<void *>(0x60000000), size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // The address is only a hint, so a mapping that ends above 4 GiB is dropped and retried with
  // MAP_32BIT; failing both throws.
  if (m != MAP_FAILED && reinterpret_cast<uintptr_t>(m) + size > 0x100000000ull) {
    munmap(m, size);
    m = MAP_FAILED;
  }
  if (m == MAP_FAILED)
    m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (m == MAP_FAILED)
    throw std::runtime_error("mmap of the schema image failed");
  // The image is built for the actual address, so based pointers and plain member addresses both
  // match the mapping.
  std::vector<uint8_t> img = image(reinterpret_cast<uintptr_t>(m), data_offset);
  memcpy(m, img.data(), img.size());
  mem_ = m;
  mem_size_ = size;
  // These globals publish the image as the process schema: the header at 2048, the root array, and
  // the id table.
  schema_base_address = reinterpret_cast<uintptr_t>(m);
  db_schema = reinterpret_cast<dbs_header_t *>(static_cast<char *>(m) + 2048);
  ddc_root = static_cast<ddl_node_t *>(ddl_sptr(&db_schema->dh_roots));
  ddc_node = static_cast<ddl_offset_t *>(ddl_sptr(&db_schema->dh_nodes));
  // The table's length, which a file does not store: ids read from a
  // database are checked against it.
  tavix::varnel::schema_internal::node_count = uint32_t(impl_->nodes.size());
  // The process sequence table is copied from the words at byte 16 of the image.
  memcpy(sequence_number, static_cast<char *>(m) + 16, sizeof sequence_number);
}

void SchemaBuilder::unload() {
  if (!mem_)
    return;
  // Globals are cleared only if they still point to this builder's mapping, so unloading one
  // builder leaves another builder's loaded schema in place.
  if (schema_base_address == reinterpret_cast<uintptr_t>(mem_)) {
    schema_base_address = 0;
    db_schema = nullptr;
    ddc_root = nullptr;
    ddc_node = nullptr;
    tavix::varnel::schema_internal::node_count = UINT32_MAX;
  }
  munmap(mem_, mem_size_);
  mem_ = nullptr;
}

// Returns the final breadth-first id; an unknown path throws.
uint32_t SchemaBuilder::node_id(std::string_view path) const {
  auto it = impl_->by_path.find(std::string(path));
  if (it == impl_->by_path.end())
    throw std::runtime_error("no node " + std::string(path));
  return impl_->nodes[size_t(it->second)].id;
}

// Looks up the node_id result with ddl_node_by_id; this builder's ids describe the loaded table
// only while its own image is the one loaded.
ddl_node *SchemaBuilder::node(std::string_view path) const {
  return ddl_node_by_id(node_id(path));
}

} // namespace tavix::testing
