// The views against a reference model on seeded random configurations. The
// model keeps plain maps of statements and derives, from the precedence rule
// of inherited configuration, what each position shows: the sources in
// order (an object's own "apply-groups" each followed by the groups nested in
// their content, then the parent's sources at this position, then the
// built-in groups at the root), whether a position reads as a view or as the
// stored object itself (a position with one source and no configuration of
// its own reads as that stored object), which elements a merged container
// shows (wildcard elements never, an element once, the first source's), the
// choice rule, and the views' counts (one per source holding a child). It
// shares no code with the views. A failing seed prints its configuration.
#include <string.h>

#include <algorithm>
#include <fnmatch.h>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ddl_groups.h"
#include "groups_fixture.h"
#include "schema_client.h"
#include "view_walk.h"

using namespace tavix::testing;
using namespace tavix::varnel_test;

namespace {

// ---- The model ------------------------------------------------------------------

struct Attrs {
  std::vector<std::pair<std::string, std::string>> vals; // in schema order
  std::set<std::string> inactive;
  // Scans in stored order and treats a name listed in inactive as absent, so inactive attributes
  // never reach raw or merged output; e.g. vals {mtu=200} with inactive {mtu} gives null.
  const std::string *get(const std::string &n) const {
    for (auto &p : vals)
      if (p.first == n && !inactive.count(n))
        return &p.second;
    return nullptr;
  }
};
struct Elt {
  std::string name;
  Attrs a;
  std::vector<std::string> apply, except;
  bool inactive = false;
  // True when the element carries any apply or except list; this feeds the count and presence of
  // the "holder" child in element().
  bool holder() const { return !apply.empty() || !except.empty(); }
  // "<ge-*>" and "<*>" are wildcard names, "ge-0" is not.
  bool wild() const { return name.size() >= 2 && name.front() == '<' && name.back() == '>'; }
};
struct Content {
  bool sys = false;
  Attrs s;
  bool ifs = false;
  std::vector<Elt> elts;
  std::vector<std::string> apply; // a group's own nested groups; the root's list
  const Elt *find(const std::string &n) const {
    for (auto &e : elts)
      if (e.name == n && !e.inactive)
        return &e;
    return nullptr;
  }
  bool has_active_elts() const {
    for (auto &e : elts)
      if (!e.inactive)
        return true;
    return false;
  }
  // Unlike find and has_active_elts, this and plain_ctn also look at inactive elements.
  bool wild_ctn() const {
    for (auto &e : elts)
      if (e.wild())
        return true;
    return false;
  }
  bool plain_ctn() const {
    for (auto &e : elts)
      if (!e.wild())
        return true;
    return false;
  }
};
struct Group {
  std::string name;
  Content c;
};
struct Config {
  Content c;
  std::vector<std::string> except;
  std::vector<Group> groups;
  int flags = DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT;
  // Index of the first group with this name, or -1 when none has it.
  int find(const std::string &n) const {
    for (size_t i = 0; i < groups.size(); i++)
      if (groups[i].name == n)
        return int(i);
    return -1;
  }
};

// Raw output lists system attributes in this order only; "address" and "nest" appear only in the
// merged view's order in system_child.
const char *const kSysAttrs[] = {"host-name", "location", "timeout", "dhcp", "static-address"};

// Strips the angle brackets and matches with fnmatch and no flags, so "<ge-*>" matches "ge-1" but
// not "xe-0"; any other name must equal the text exactly.
bool name_match(const std::string &cand, const std::string &text) {
  if (cand.size() >= 2 && cand.front() == '<' && cand.back() == '>')
    return fnmatch(cand.substr(1, cand.size() - 2).c_str(), text.c_str(), 0) != FNM_NOMATCH;
  return cand == text;
}

// Sources are group objects: (group, element index or -1 for the position's
// object itself).
using Src = std::pair<int, int>;

class Model {
public:
  // Keeps a reference, so the Config must outlive the Model.
  explicit Model(const Config &c) : c_(c) {}

  // Without groups the root is the stored object. Otherwise the root's sources are its apply list
  // expanded depth-first, then "tavix-yang", then "tavix-defaults" when bit 0x100 of the flags is
  // set, each only if such a group exists and is not excepted.
  std::string render() {
    if (c_.groups.empty())
      return raw_root();
    std::vector<int> root;
    std::set<int> except;
    for (auto &n : c_.except)
      if (int g = c_.find(n); g >= 0)
        except.insert(g);
    for (auto &n : c_.c.apply)
      add_root(root, n, except);
    add_root(root, "tavix-yang", except);
    if (c_.flags & 0x100)
      add_root(root, "tavix-defaults", except);
    // The has string follows the root's schema children; in the model its first and last two
    // digits are always 0.
    std::string out = std::string("{count=") + std::to_string(root_count(root)) +
                      " has=" + root_has(root) + "}\n";
    system_child(root, out);
    interfaces_child(root, out);
    return out;
  }

private:
  const Config &c_;

  // Appends a group before the groups nested in it and skips one already listed, so cycles end;
  // e.g. root apply [G1], G1 apply [G0], G0 apply [G1] gives [G1, G0].
  void add_root(std::vector<int> &list, const std::string &name, const std::set<int> &except) {
    int g = c_.find(name);
    if (g < 0 || except.count(g) || std::count(list.begin(), list.end(), g))
      return;
    list.push_back(g);
    for (auto &n : c_.groups[size_t(g)].c.apply)
      add_root(list, n, except);
  }

  // Own child counts 1, else one per source holding it; e.g. no own system with G0 and G2 holding
  // one gives 2 for system.
  int root_count(const std::vector<int> &root) {
    int n = 0;
    for (bool own : {c_.c.sys, c_.c.ifs}) {
      (void)own;
    }
    // system, interfaces: the configuration's own, else one per source.
    auto count_child = [&](bool own, auto has) {
      if (own)
        return 1;
      int k = 0;
      for (int g : root)
        k += has(c_.groups[size_t(g)].c) ? 1 : 0;
      return k;
    };
    n += count_child(c_.c.sys, [](const Content &c) { return c.sys; });
    n += count_child(c_.c.ifs, [](const Content &c) { return c.ifs; });
    return n;
  }
  std::string root_has(const std::vector<int> &root) {
    auto any = [&](bool own, auto has) {
      if (own)
        return '1';
      for (int g : root)
        if (has(c_.groups[size_t(g)].c))
          return '1';
      return '0';
    };
    std::string s = "0";
    s += any(c_.c.sys, [](const Content &c) { return c.sys; });
    s += any(c_.c.ifs, [](const Content &c) { return c.ifs; });
    s += "00";
    return s;
  }

  // Prints only kSysAttrs names, in that order, skipping inactive or absent ones.
  static void attrs_raw(const Attrs &a, const std::string &pad, std::string &out) {
    for (const char *n : kSysAttrs)
      if (const std::string *v = a.get(n))
        out += pad + n + "=" + *v + "\n";
  }
  static void elt_raw(const Elt &e, const std::string &pad, std::string &out) {
    out += pad + "name=" + e.name + "\n";
    for (const char *n : {"mtu", "description"})
      if (const std::string *v = e.a.get(n))
        out += pad + n + "=" + *v + "\n";
  }
  static void ifs_raw(const Content &c, const std::string &pad, std::string &out) {
    // Returns only when there are no elements at all; a list of only inactive elements still
    // prints the "interface(r)" line with no entries.
    if (!c.has_active_elts() && c.elts.empty())
      return;
    out += pad + "interface(r)\n";
    for (auto &e : c.elts)
      if (!e.inactive) {
        out += pad + "  interface[" + e.name + "](r)\n";
        elt_raw(e, pad + "    ", out);
      }
  }
  std::string raw_root() {
    std::string out;
    if (c_.c.sys) {
      out += "system(r)\n";
      attrs_raw(c_.c.s, "  ", out);
    }
    if (c_.c.ifs) {
      out += "interfaces(r)\n";
      ifs_raw(c_.c, "  ", out);
    }
    return out;
  }

  // ---- system ----
  void system_child(const std::vector<int> &root, std::string &out) {
    std::vector<int> src;
    for (int g : root)
      if (c_.groups[size_t(g)].c.sys)
        src.push_back(g);
    const Attrs *own = c_.c.sys ? &c_.c.s : nullptr;
    if (!own && src.empty())
      return;
    if (src.empty()) {
      out += "system(r)\n";
      attrs_raw(*own, "  ", out);
      return;
    }
    if (!own && src.size() == 1) {
      out += "system(r)\n";
      attrs_raw(c_.groups[size_t(src[0])].c.s, "  ", out);
      return;
    }
    std::vector<const Attrs *> list;
    for (int g : src)
      list.push_back(&c_.groups[size_t(g)].c.s);
    out += "system(v)\n";
    // Children in schema order: host-name location timeout address dhcp
    // static-address nest.
    const char *order[] = {"host-name", "location",       "timeout", "address",
                           "dhcp",      "static-address", "nest"};
    int count = 0;
    std::string has;
    std::string body;
    for (const char *n : order) {
      // An own value counts once; otherwise every source holding the name counts, even where the
      // choice rule below hides its value.
      bool in_own = own && own->get(n);
      if (in_own)
        count++;
      else
        for (auto *a : list)
          count += a->get(n) ? 1 : 0;
      const std::string *v = in_own ? own->get(n) : nullptr;
      if (!v) {
        // dhcp and static-address exclude each other: a value is taken from the first source
        // holding it unless own or an earlier source holds the other. E.g. G0 {static-address}, G1
        // {dhcp}: G0 blocks dhcp, so dhcp has 0 with count 1, and static-address comes from G0.
        std::string other = strcmp(n, "dhcp") == 0             ? "static-address"
                            : strcmp(n, "static-address") == 0 ? "dhcp"
                                                               : "";
        bool blocked = !other.empty() && own && own->get(other);
        for (auto *a : list) {
          if (!blocked && a->get(n)) {
            v = a->get(n);
            break;
          }
          if (!other.empty() && a->get(other))
            blocked = true;
        }
      }
      has += v ? '1' : '0';
      if (v)
        body += std::string("  ") + n + "=" + *v + "\n";
    }
    out += std::string("  {count=") + std::to_string(count) + " has=" + has + "}\n" + body;
  }

  // ---- interfaces ----
  void interfaces_child(const std::vector<int> &root, std::string &out) {
    std::vector<int> src;
    for (int g : root)
      if (c_.groups[size_t(g)].c.ifs)
        src.push_back(g);
    if (!c_.c.ifs && src.empty())
      return;
    if (src.empty()) {
      out += "interfaces(r)\n";
      ifs_raw(c_.c, "  ", out);
      return;
    }
    bool own = c_.c.ifs;
    int kept_gop = -1; // a view over one group's interfaces, its list dropped
    if (!own && src.size() == 1) {
      const Content &gc = c_.groups[size_t(src[0])].c;
      if (!gc.wild_ctn()) {
        out += "interfaces(r)\n";
        ifs_raw(gc, "  ", out);
        return;
      }
      kept_gop = src[0];
    }
    out += "interfaces(v)\n";
    // Children: interface (the only one).
    bool own_ctn = own && !c_.c.elts.empty();
    std::vector<int> csrc; // sources holding a container
    for (int g : src)
      if (!c_.groups[size_t(g)].c.elts.empty())
        csrc.push_back(g);
    // An own container counts 1; otherwise each active non-wildcard element across sources counts;
    // e.g. G0 {ge-0, <*>}, G1 {ge-0} gives 2.
    int count = own_ctn ? 1 : 0;
    if (!own_ctn)
      for (int g : csrc)
        for (auto &e : c_.groups[size_t(g)].c.elts)
          count += (!e.inactive && !e.wild()) ? 1 : 0;
    // has: a container child allowed (the view's own, else one that is not
    // wildcard-only).
    auto allowed = [&](int g) {
      const Content &gc = c_.groups[size_t(g)].c;
      return !(gc.wild_ctn() && !gc.plain_ctn());
    };
    int first = -1;
    if (!own_ctn)
      for (int g : csrc)
        if (allowed(g)) {
          first = g;
          break;
        }
    bool present = own_ctn || first >= 0;
    out +=
        std::string("  {count=") + std::to_string(count) + " has=" + (present ? "1" : "0") + "}\n";
    (void)kept_gop;
    if (!present)
      return;
    // With one container source and present true, first is that source, and its stored container
    // is printed if it has no wildcard elements.
    if (!own_ctn && csrc.size() == 1) {
      const Content &gc = c_.groups[size_t(first)].c;
      if (!gc.wild_ctn()) {
        ifs_raw(gc, "  ", out);
        return;
      }
    }
    // An own container with no group containers reads as stored.
    if (own_ctn && csrc.empty()) {
      ifs_raw(c_.c, "  ", out);
      return;
    }
    container_view(csrc, own_ctn, out);
  }

  // Shows own elements first, then each active non-wildcard group element not named by own or an
  // earlier source. E.g. own {ge-0}, G0 {ge-0, ge-1}, G1 {ge-1, xe-0} shows ge-0 (own), ge-1 (G0),
  // xe-0 (G1), count 3. Shadowing uses find, so an inactive earlier element does not hide a later
  // one.
  void container_view(const std::vector<int> &csrc, bool own_ctn, std::string &out) {
    out += "  interface(v)\n";
    std::vector<std::pair<const Elt *, int>> shown; // element, its group (-1 own)
    if (own_ctn)
      for (auto &e : c_.c.elts)
        shown.push_back({&e, -1});
    for (size_t i = 0; i < csrc.size(); i++)
      for (auto &e : c_.groups[size_t(csrc[i])].c.elts) {
        if (e.inactive || e.wild())
          continue;
        bool shadow = own_ctn && c_.c.find(e.name);
        for (size_t j = 0; j < i && !shadow; j++)
          shadow = c_.groups[size_t(csrc[j])].c.find(e.name) != nullptr;
        if (!shadow)
          shown.push_back({&e, int(csrc[i])});
      }
    // has stays empty because render_views prints no has digits for a group container.
    out += std::string("    {count=") + std::to_string(shown.size()) + " has=}\n";
    // A container view is marked as such only when it merges (its own
    // container, or two sources); an element with one source below an
    // unmarked one reads as that stored element.
    bool marked = own_ctn || csrc.size() >= 2;
    for (auto &[e, g] : shown)
      element(*e, g, csrc, marked, out);
  }

  // Adds the matching elements of group g (named at an element level) and the
  // groups nested in them.
  void add_named(std::vector<Src> &list, const std::string &name, const std::string &key,
                 const std::set<int> &except, int depth) {
    // A missing or excepted group adds nothing, and so does a group without interfaces; depth
    // stops nesting past 60. Every active element whose name or pattern matches key is added.
    int g = c_.find(name);
    if (g < 0 || except.count(g) || depth > 60)
      return;
    const Content &gc = c_.groups[size_t(g)].c;
    if (!gc.ifs)
      return;
    for (size_t k = 0; k < gc.elts.size(); k++) {
      const Elt &x = gc.elts[k];
      if (x.inactive || !name_match(x.name, key))
        continue;
      add_obj(list, {g, int(k)}, key, except, depth);
    }
  }
  void add_obj(std::vector<Src> &list, Src s, const std::string &key, const std::set<int> &except,
               int depth) {
    // Deduplicates by (group, element index), then expands the element's own apply list with the
    // same key.
    if (std::count(list.begin(), list.end(), s))
      return;
    list.push_back(s);
    for (auto &n : c_.groups[size_t(s.first)].c.elts[size_t(s.second)].apply)
      add_named(list, n, key, except, depth + 1);
  }

  // Sources for an own element begin with its own apply list minus its except list. Then each
  // non-excepted container source adds, in a wildcard-holding group, every matching element, else
  // only the first exact match. For a group element its own entry is among them.
  void element(const Elt &e, int from, const std::vector<int> &csrc, bool marked,
               std::string &out) {
    std::vector<Src> list;
    std::set<int> except;
    bool own = from < 0;
    if (own) {
      for (auto &n : e.except)
        if (int g = c_.find(n); g >= 0)
          except.insert(g);
      for (auto &n : e.apply)
        add_named(list, n, e.name, except, 0);
    }
    for (int g : csrc) {
      if (except.count(g))
        continue;
      const Content &gc = c_.groups[size_t(g)].c;
      for (size_t k = 0; k < gc.elts.size(); k++) {
        const Elt &x = gc.elts[k];
        if (x.inactive)
          continue;
        bool hit = gc.wild_ctn() ? name_match(x.name, e.name) : x.name == e.name;
        if (!hit)
          continue;
        add_obj(list, {g, int(k)}, e.name, except, 0);
        if (!gc.wild_ctn())
          break;
      }
    }
    std::string pad = "    ";
    // Raw when an own element has no sources, or when a group element's only source is itself
    // below an unmarked container; e.g. G0 alone holding ge-1 and <ge-*> gives two sources for
    // ge-1, so it becomes a view.
    if ((own && list.empty()) || (!own && list.size() == 1 && !marked)) {
      out += pad + "interface[" + e.name + "](r)\n";
      elt_raw(e, pad + "  ", out);
      return;
    }
    out += pad + "interface[" + e.name + "](v)\n";
    const Elt *dop = own ? &e : nullptr;
    std::vector<const Elt *> src;
    for (auto &s : list)
      src.push_back(&c_.groups[size_t(s.first)].c.elts[size_t(s.second)]);
    // Children: name mtu description unit holder.
    int count = 0;
    std::string has, body;
    // "name" is always present and counts 1 for an own element, else one per source. "holder"
    // counts but prints no value. "unit" always reads absent.
    for (const char *n : {"name", "mtu", "description", "unit", "holder"}) {
      bool in_dop = false;
      const std::string *v = nullptr;
      std::string nm = e.name;
      if (strcmp(n, "name") == 0) {
        in_dop = dop != nullptr;
        if (in_dop)
          count++;
        else
          count += int(src.size());
        v = &nm;
      } else if (strcmp(n, "holder") == 0) {
        in_dop = dop && dop->holder();
        if (in_dop)
          count++;
        else
          for (auto *x : src)
            count += x->holder() ? 1 : 0;
        bool any = in_dop;
        for (auto *x : src)
          any = any || x->holder();
        has += any ? '1' : '0';
        continue;
      } else if (strcmp(n, "unit") == 0) {
        has += '0';
        continue;
      } else {
        // Own value first, else the first source holding it; the count follows the same
        // own-else-every-source rule.
        v = dop ? dop->a.get(n) : nullptr;
        if (v)
          count++;
        else
          for (auto *x : src)
            count += x->a.get(n) ? 1 : 0;
        if (!v)
          for (auto *x : src)
            if ((v = x->a.get(n)))
              break;
      }
      has += v ? '1' : '0';
      if (v)
        body += pad + "  " + n + "=" + *v + "\n";
    }
    out += pad + "  {count=" + std::to_string(count) + " has=" + has + "}\n" + body;
  }
};

// ---- The views' side --------------------------------------------------------------

void render_views(void *db, void *o, std::string &out, int depth) {
  // Views print their value count and, except for group containers, one has digit per schema child
  // of the node. Children named holder, groups or starting with "apply-groups" are skipped.
  // Attributes print as name=value and elements with their key, each marked (v) or (r).
  std::string pad(size_t(depth) * 2, ' ');
  if (is_view(o)) {
    int count = dom_count_values(db, o, 0);
    std::string has;
    if (model(o) != MODEL_GRPCTN)
      for (ddl_node_t *c = ddl_node_children(deref(node_of(o))); c && c->dn_name; c++)
        has += dom_has_child(o, c, 1) ? '1' : '0';
    out += pad + "{count=" + std::to_string(count) + " has=" + has + "}\n";
  }
  for (Obj &c : list(db, o)) {
    void *p = c.get();
    std::string name = ddl_node_name(node_of(p));
    if (name == "holder" || name.rfind("apply-groups", 0) == 0 || name == "groups")
      continue;
    if (model(p) == MODEL_ATTRIB) {
      out += pad + name + "=" + text(p) + "\n";
      continue;
    }
    int m = model(p);
    bool element = m == MODEL_GRPELT || m == MODEL_ORDELT || m == MODEL_BASELT;
    out += pad + name + (element ? std::string("[") + text(p) + "]" : "") +
           (is_view(p) ? "(v)" : "(r)") + "\n";
    render_views(db, p, out, depth + 1);
  }
}

// ---- Generating a configuration -----------------------------------------------------

class Gen {
public:
  // A fixed seed makes the configuration reproducible for a failure report.
  explicit Gen(unsigned seed) : r_(seed) {}
  Config make() {
    Config c;
    c.flags = pick(2) ? DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT : DG_CREATE_YANG | DG_CREATE_OPT_OUT;
    // One configuration in eight has no groups; otherwise G0 to G3 exist in number 1 to 4, plus
    // "tavix-yang" and "tavix-defaults" each with chance one in three.
    int ngroups = pick(8) == 0 ? 0 : 1 + pick(4);
    for (int i = 0; i < ngroups; i++)
      c.groups.push_back({std::string("G") + std::to_string(i), {}});
    if (ngroups && pick(3) == 0)
      c.groups.push_back({"tavix-yang", {}});
    if (ngroups && pick(3) == 0)
      c.groups.push_back({"tavix-defaults", {}});
    for (auto &g : c.groups)
      content(g.c, true, c);
    content(c.c, false, c);
    for (int n = pick(4); n > 0; n--)
      c.c.apply.push_back(name(c));
    if (pick(6) == 0)
      c.except.push_back(name(c));
    return c;
  }

private:
  std::mt19937 r_;
  // Returns 0 to n-1 from the generator modulo n.
  int pick(int n) { return int(r_() % unsigned(n)); }
  std::string name(const Config &c) {
    // "G9" never names a generated group, since at most G0 to G3 exist.
    if (c.groups.empty() || pick(8) == 0)
      return "G9"; // missing
    return c.groups[size_t(pick(int(c.groups.size())))].name;
  }
  // Each name is kept with chance one half, and at most one of dhcp and static-address. timeout
  // and mtu get 100 to 999; other values are the name's first two letters plus 0 to 99. Only group
  // attributes may be inactive, one in ten.
  void attrs(Attrs &a, bool group, const std::vector<const char *> &names) {
    bool choice = false;
    for (const char *n : names) {
      if (pick(2))
        continue;
      bool is_choice = strcmp(n, "dhcp") == 0 || strcmp(n, "static-address") == 0;
      if (is_choice && choice)
        continue;
      choice = choice || is_choice;
      std::string v = strcmp(n, "timeout") == 0 || strcmp(n, "mtu") == 0
                          ? std::to_string(100 + pick(900))
                          : std::string(n).substr(0, 2) + std::to_string(pick(100));
      a.vals.push_back({n, v});
      if (group && pick(10) == 0)
        a.inactive.insert(n);
    }
  }
  // System and interfaces each appear with chance two in three, and interfaces may hold no
  // element. Only groups get wildcard names, inactive elements and a nested apply entry; only the
  // root gets element except lists. The shuffle varies stored element order.
  void content(Content &c, bool group, const Config &cfg) {
    if (pick(3)) {
      c.sys = true;
      attrs(c.s, group, {"host-name", "location", "timeout", "dhcp", "static-address"});
    }
    if (pick(3)) {
      c.ifs = true;
      std::vector<std::string> names = {"ge-0", "ge-1", "xe-0"};
      if (group) {
        names.push_back("<ge-*>");
        names.push_back("<*>");
      }
      for (auto &n : names) {
        if (pick(2))
          continue;
        Elt e;
        e.name = n;
        attrs(e.a, group, {"mtu", "description"});
        if (pick(5) == 0)
          for (int k = 1 + pick(2); k > 0; k--)
            e.apply.push_back(name(cfg));
        if (!group && pick(7) == 0)
          e.except.push_back(name(cfg));
        e.inactive = group && pick(10) == 0;
        c.elts.push_back(e);
      }
      std::shuffle(c.elts.begin(), c.elts.end(), r_);
    }
    if (group && pick(5) == 0)
      c.apply.push_back(name(cfg));
  }
};

// A readable dump of the configuration for failure messages; inactive items are tagged.
std::string describe(const Config &c) {
  std::string s = std::string("flags ") + std::to_string(c.flags) + "\n";
  auto content = [&](const Content &x, const std::string &pad) {
    if (x.sys) {
      s += pad + "system {";
      for (auto &p : x.s.vals)
        s += std::string(" ") + p.first + "=" + p.second +
             (x.s.inactive.count(p.first) ? "(inactive)" : "");
      s += " }\n";
    }
    if (x.ifs) {
      s += pad + "interfaces {\n";
      for (auto &e : x.elts) {
        s += pad + "  " + e.name + (e.inactive ? " (inactive)" : "") + " {";
        for (auto &p : e.a.vals)
          s += std::string(" ") + p.first + "=" + p.second +
               (e.a.inactive.count(p.first) ? "(inactive)" : "");
        for (auto &a : e.apply)
          s += std::string(" apply=") + a;
        for (auto &a : e.except)
          s += std::string(" except=") + a;
        s += " }\n";
      }
      s += pad + "}\n";
    }
    for (auto &a : x.apply)
      s += pad + "apply-groups " + a + "\n";
  };
  for (auto &g : c.groups) {
    s += std::string("group ") + g.name + " {\n";
    content(g.c, "  ");
    s += "}\n";
  }
  content(c.c, "");
  for (auto &e : c.except)
    s += std::string("apply-groups-except ") + e + "\n";
  return s;
}

// Writes the model's configuration through the object store.
void write(GroupsWriter &w, const Config &c) {
  // Group content goes through the g-prefixed writer calls, root content through the plain ones.
  // An inactive attribute is looked up again after being set so its object can be flagged.
  auto set_attrs = [&](void *o, const std::string &base, const Attrs &a, bool group) {
    for (auto &p : a.vals) {
      std::string path = base + "/" + p.first;
      if (group)
        w.gset(o, path.c_str(), p.second.c_str());
      else
        w.set(o, path.c_str(), p.second.c_str());
      if (a.inactive.count(p.first)) {
        void *attr = dom_get_child(o, child_node(o, p.first.c_str()), 0);
        ddl_object_flags_set(attr, DOF_INACTIVE);
      }
    }
  };
  auto content = [&](void *owner, const Content &x, const std::string &prefix, bool group) {
    if (x.sys) {
      std::string p = prefix + "system";
      void *s = group ? w.gmake(owner, p.c_str()) : w.make(owner, p.c_str());
      set_attrs(s, p, x.s, group);
    }
    if (x.ifs) {
      std::string p = prefix + "interfaces";
      void *ifs = group ? w.gmake(owner, p.c_str()) : w.make(owner, p.c_str());
      std::string ip = p + "/interface";
      for (auto &e : x.elts) {
        void *o = group ? w.gmake(ifs, ip.c_str(), {e.name.c_str()})
                        : w.make(ifs, ip.c_str(), {e.name.c_str()});
        set_attrs(o, ip, e.a, group);
        std::vector<const char *> ap, ex;
        for (auto &a : e.apply)
          ap.push_back(a.c_str());
        for (auto &a : e.except)
          ex.push_back(a.c_str());
        if (!ap.empty())
          group ? w.gapply(o, ap) : w.apply(o, ap);
        if (!ex.empty())
          group ? w.gapply(o, ex, true) : w.apply(o, ex, true);
        if (e.inactive)
          ddl_object_flags_set(o, DOF_INACTIVE);
      }
    }
  };
  // Groups and their nested apply lists are written before the root's content and its apply and
  // except lists.
  for (auto &g : c.groups) {
    void *ge = w.group(g.name.c_str());
    content(ge, g.c, "groups/", true);
    std::vector<const char *> ap;
    for (auto &a : g.c.apply)
      ap.push_back(a.c_str());
    if (!ap.empty())
      w.gapply(ge, ap);
  }
  content(w.root(), c.c, "", false);
  std::vector<const char *> ap, ex;
  for (auto &a : c.c.apply)
    ap.push_back(a.c_str());
  for (auto &a : c.except)
    ex.push_back(a.c_str());
  if (!ap.empty())
    w.apply(w.root(), ap);
  if (!ex.empty())
    w.apply(w.root(), ex, true);
}

class Differential : public GroupsTest {};

// Stops after three failing seeds. Each seed builds and destroys the views inside the writer's
// scope, then deletes the data file once the writer is gone.
TEST_F(Differential, ViewsAgreeWithTheModelOn500Configurations) {
  int failures = 0;
  for (unsigned seed = 1; seed <= 500 && failures < 3; seed++) {
    Config c = Gen(seed).make();
    std::string want = Model(c).render();
    std::string got;
    {
      GroupsWriter w(root_);
      write(w, c);
      void *v = ddl_groups_create(w.db(), w.root(), c.flags);
      render_views(w.db(), v, got, 0);
      ddl_groups_destroy(w.db(), v);
      // Leave the next seed an empty file.
      w.commit();
    }
    std::remove(root_.path("/var/run/db/veltrin.data").c_str());
    if (got != want) {
      failures++;
      ADD_FAILURE() << "seed " << seed << "\nconfiguration:\n"
                    << describe(c) << "\nmodel:\n"
                    << want << "\nviews:\n"
                    << got;
    }
  }
}

// Expansion stores what the views showed: the plain walk of the expanded
// configuration equals the groups view taken before, on the model's random
// configurations (those with wildcard group elements aside: their content
// is never grafted). Groups nothing applied are gone afterwards.
TEST_F(Differential, ExpansionStoresWhatTheViewsShowed) {
  int failures = 0, checked = 0, grafted = 0;
  for (unsigned seed = 1; seed <= 300 && failures < 3; seed++) {
    Config c = Gen(seed).make();
    // Every seed uses the same flags here, whatever Gen picked.
    c.flags = DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT;
    std::string d = describe(c);
    // describe prints '<' only in wildcard element names, so this skips exactly the configurations
    // holding them.
    if (d.find('<') != std::string::npos)
      continue;
    checked++;
    std::string before, after, gone;
    int result = -1, flag = -1, empty = -1;
    {
      GroupsWriter w(root_);
      write(w, c);
      void *v = ddl_groups_create(w.db(), w.root(), c.flags);
      render(w.db(), v, before, 0, true);
      ddl_groups_destroy(w.db(), v);
      result = db_expand_groups(w.db());
      // Bit 0x200 of the store flags must be clear after expansion.
      flag = db_flags_isset(w.db(), 0x200);
      empty = db_graft_path_empty(w.db());
      render(w.db(), w.root(), after, 0, true);
      // Records each group whose object lacks bit 0x8000 or has no groups info; any recorded name
      // fails the seed.
      if (Obj groups = child(w.root(), "groups", 0))
        for (Obj &g : list(w.db(), groups.get(), 0))
          if (!(static_cast<ddl_object_t *>(g.get())->do_flags & 0x8000) ||
              !db_groups_info_get(w.db(), text(g.get()).c_str()))
            gone += text(g.get()) + " ";
      w.commit();
    }
    std::remove(root_.path("/var/run/db/veltrin.data").c_str());
    grafted += result == 1;
    // result must be 1 exactly when the graft path is not empty, and 0 when it is.
    if (after != before || flag != 0 || result != !empty || !gone.empty()) {
      failures++;
      ADD_FAILURE() << "seed " << seed << " result " << result << " flag " << flag
                    << " unapplied kept: " << gone << "\nconfiguration:\n"
                    << d << "\nviews before:\n"
                    << before << "\nstored after:\n"
                    << after;
    }
  }
  // Requires more than 50 configurations checked, and more than a quarter of them grafted.
  EXPECT_GT(checked, 50);
  EXPECT_GT(grafted, checked / 4);
}

} // namespace
