// Merged reads against a plain overlay model on random instance contents
// (earlier member wins, elements in member order, counts once per member),
// the hidden statements and the root's placeholder, and the read-by-daemon
// sequence across opens, commits by another process and reopens.
#include <stdio.h>
#include <string.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ddl_access.h"
#include "ddl_groups.h"
#include "ddl_mview.h"
#include <tavix/base/fnv.h>
#include "mview_fixture.h"
#include "ppool.h"

using namespace tavix::testing;

namespace {

// The index is also the merge priority. The overlay model scans members 0 to 3 in order and lets
// the first one that has a value win, and path() maps indices to files in that same order.
constexpr int kMembers = 4; // listed m0, listed m1, the default instance, the static file
// Interface keys are ge-0 to ge-5, and each member holds a random subset of them.
constexpr int kKeys = 6;

// An mtu of -1 or an empty description means write() sets nothing for that attribute; the model
// treats both as absent.
struct Iface {
  std::string key;
  int mtu = -1; // -1: absent
  std::string description;
};
// Empty strings are left unset. system false means no system object is made at all, and holder
// adds the placeholder object with note "held".
struct Member {
  bool system = false;
  std::string host, location, dhcp, static_address;
  std::vector<Iface> ifaces; // in insertion order
  bool holder = false;
};

// One line per member of a generated case, for the failure message: what
// each member holds, in member order.
std::string describe(const Member *c, int n) {
  std::string out;
  for (int m = 0; m < n; m++) {
    out += "\n  m" + std::to_string(m) + ":";
    if (c[m].system)
      out += " system{host=" + c[m].host + " location=" + c[m].location + " dhcp=" + c[m].dhcp +
             " static=" + c[m].static_address + "}";
    for (const Iface &i : c[m].ifaces)
      out += " " + i.key + "{mtu=" + std::to_string(i.mtu) + " description=" + i.description + "}";
    if (c[m].holder)
      out += " holder";
  }
  return out;
}

// Resolves the child's schema node from o's node, then fetches the child object. A null o gives
// null, so chains such as get(get(root, "interfaces"), "interface") stop quietly. The callers in
// this file release each result with put.
void *get(void *o, const char *name) {
  if (!o)
    return nullptr;
  ddl_node_t *on = ddl_node_by_id(static_cast<ddl_object_t *>(o)->do_id);
  return db_get_child(nullptr, o, child_node(on, name));
}
// Drops one reference, as taken by get or by the element iterators.
void put(void *o) {
  db_clear_ref(nullptr, o, 1);
}
// An absent attribute yields "", so it compares equal to a model value that was never filled in.
std::string text(void *o, const char *name) {
  void *a = get(o, name);
  std::string t = a ? value_of(a) : "";
  put(a);
  return t;
}

class Merge : public MviewTest {
protected:
  // Any index above 2 maps to the committed static file.
  std::string path(int m) {
    switch (m) {
    case 0:
      return listed("m0");
    case 1:
      return listed("m1");
    case 2:
      return default_instance();
    default:
      return committed();
    }
  }
  // Indices 0 to 2 are versioned instances committed once, and each carries a "groups" element g1.
  // Index 3 is the static file, with zero commits and stamped sequences. Every system object also
  // gets apply-lock, which the merged read is expected to hide.
  void write(int m, const Member &c) {
    // write_db reuses an existing file, so unlinking first keeps a previous seed's contents from
    // mixing into this member.
    unlink(path(m).c_str());
    bool inst = m < 3;
    write_db(schema(), path(m), inst ? DB_KIND_VERSIONED : 0, inst ? 1 : 0, [&](Writer &w) {
      if (!inst)
        w.sequences(5);
      if (inst)
        w.make(w.root(), "groups", {"g1"});
      if (c.system) {
        void *sys = w.make(w.root(), "system");
        if (!c.host.empty())
          w.set(sys, "host-name", c.host.c_str());
        if (!c.location.empty())
          w.set(sys, "location", c.location.c_str());
        if (!c.dhcp.empty())
          w.set(sys, "dhcp", c.dhcp.c_str());
        if (!c.static_address.empty())
          w.set(sys, "static-address", c.static_address.c_str());
        w.set(sys, "apply-lock", "locked");
      }
      if (!c.ifaces.empty()) {
        void *ifs = w.make(w.root(), "interfaces");
        for (const Iface &i : c.ifaces) {
          void *e = w.make(ifs, "interface", {i.key.c_str()});
          if (i.mtu >= 0)
            w.set(e, "mtu", std::to_string(i.mtu).c_str());
          if (!i.description.empty())
            w.set(e, "description", i.description.c_str());
        }
      }
      if (c.holder) {
        void *h = w.make(w.root(), "holder");
        w.set(h, "note", "held");
      }
    });
  }
  void open() {
    ASSERT_EQ(dax_open_db(nullptr, "portiqd", "qkernel", kPackageSequence, 0), nullptr);
    // Every test here relies on the open having produced a merge view; ASSERT failures in this
    // helper return from the helper only.
    ASSERT_EQ(ddl_get_das_is_merge_view(), 1);
  }
  void close() { dax_close_db(); }
  // ReadByDaemonAcrossCommits calls this and never writes a default instance file.
  void disable_default() { root_.write_file("/var/etc/disable_def_eph", "1"); }
};

TEST_F(Merge, ReadsAgreeWithPlainOverlay) {
  // The names match the listed("m0") and listed("m1") paths used for members 0 and 1.
  root_.write_file("/var/etc/ephinst.conf", "m0\nm1\n");
  // Each seed rewrites all four files, then opens, checks and closes again.
  for (unsigned seed = 1; seed <= 6; seed++) {
    SCOPED_TRACE(std::string("seed ").append(std::to_string(seed)));
    std::mt19937 rng(seed);
    auto coin = [&] { return rng() % 2 == 0; };
    Member c[kMembers];
    for (int m = 0; m < kMembers; m++) {
      std::string tag = std::string("m").append(std::to_string(m));
      // A member has a system object with probability 4 in 5.
      c[m].system = rng() % 5 != 0;
      if (c[m].system) {
        if (coin())
          c[m].host = tag + "-host";
        if (coin())
          c[m].location = tag + "-loc";
        // 0 fills neither alternative, 1 fills dhcp and 2 fills static-address, so a member never
        // fills both.
        int choice = int(rng() % 3);
        if (choice == 1)
          c[m].dhcp = tag + "-dhcp";
        if (choice == 2)
          c[m].static_address = tag + "-static";
      }
      std::vector<int> keys;
      for (int k = 0; k < kKeys; k++)
        if (coin())
          keys.push_back(k);
      // Shuffling changes insertion order, which the merged element order must follow within a
      // member.
      std::shuffle(keys.begin(), keys.end(), rng);
      for (int k : keys) {
        Iface i;
        i.key = std::string("ge-").append(std::to_string(k));
        if (coin())
          i.mtu = 1000 + 10 * m + k;
        if (coin())
          i.description = std::string(tag).append("-").append(i.key);
        c[m].ifaces.push_back(i);
      }
      // The placeholder exists only in member 1, so it must come through from a member that is not
      // first.
      c[m].holder = m == 1;
      write(m, c[m]);
    }
    SCOPED_TRACE("members:" + describe(c, kMembers));

    // The model: the first member with a value wins; a choice belongs to the
    // first member that filled either alternative.
    std::string host, location, dhcp, static_address;
    bool any_system = false, choice_taken = false;
    for (const Member &m : c) {
      any_system |= m.system;
      if (host.empty())
        host = m.host;
      if (location.empty())
        location = m.location;
      // The first member holding either alternative decides both. If m0 has dhcp and m2 has
      // static-address, the model expects m0's dhcp and an empty static-address.
      if (!choice_taken && (!m.dhcp.empty() || !m.static_address.empty())) {
        choice_taken = true;
        dhcp = m.dhcp;
        static_address = m.static_address;
      }
    }
    // order lists keys by first appearance across members. holders lists each key's Iface in
    // member order, and elements counts duplicates. For example, m0 holding ge-3 and ge-1 plus m1
    // holding ge-1 and ge-4 gives order ge-3, ge-1, ge-4 and elements 4.
    std::vector<std::string> order;
    std::map<std::string, std::vector<const Iface *>> holders;
    int elements = 0;
    for (const Member &m : c)
      for (const Iface &i : m.ifaces) {
        elements++;
        if (!holders.count(i.key))
          order.push_back(i.key);
        holders[i.key].push_back(&i);
      }

    open();
    void *root = varnel_get_root();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(static_cast<ddl_object_t *>(root)->do_model, MODEL_MERSMP);
    void *sys = get(root, "system");
    EXPECT_EQ(sys != nullptr, any_system);
    if (sys) {
      EXPECT_EQ(text(sys, "host-name"), host);
      EXPECT_EQ(text(sys, "location"), location);
      EXPECT_EQ(text(sys, "dhcp"), dhcp);
      EXPECT_EQ(text(sys, "static-address"), static_address);
      // apply-lock is written into every system object, yet the merged read is expected to hide
      // it.
      EXPECT_EQ(get(sys, "apply-lock"), nullptr);
      // The expected value is 1 in every generated case, including one where each member's system
      // holds only apply-lock.
      EXPECT_EQ(dom_has_child(sys, nullptr, 0), 1);
    }
    EXPECT_EQ(get(root, "groups"), nullptr);
    // The placeholder can be fetched by name, but it does not show up in the enumeration below.
    void *holder = get(root, "holder");
    EXPECT_NE(holder, nullptr);
    EXPECT_EQ(text(holder, "note"), "held");
    put(holder);
    // The root's children in schema order: the placeholder and "groups" are
    // not enumerated.
    std::vector<std::string> names;
    for (void *e = db_first_element(nullptr, root, nullptr, 0, 0); e;) {
      names.push_back(ddl_node_name(ddl_node_by_id(static_cast<ddl_object_t *>(e)->do_id)));
      // The next element is fetched from e before e is released.
      void *next = db_next_element(nullptr, root, e, nullptr, 0, 0);
      put(e);
      e = next;
    }
    // The names are in schema order, system before interfaces; holder and groups never appear.
    std::vector<std::string> want_names;
    if (any_system)
      want_names.push_back("system");
    if (!order.empty())
      want_names.push_back("interfaces");
    EXPECT_EQ(names, want_names);

    void *ifs = get(root, "interfaces");
    void *ctn = get(ifs, "interface");
    EXPECT_EQ(ctn != nullptr, !order.empty());
    if (ctn) {
      EXPECT_EQ(static_cast<ddl_object_t *>(ctn)->do_model, MODEL_MERCTN);
      // With 0 the count includes every member's copy of an element. With 1 the expected count is
      // 1 whatever the members hold.
      EXPECT_EQ(dom_count_values(nullptr, ctn, 0), elements);
      EXPECT_EQ(dom_count_values(nullptr, ctn, 1), 1);
      std::vector<std::string> got;
      for (void *e = db_first_element(nullptr, ctn, nullptr, 0, 0); e;) {
        std::string key = value_of(e);
        got.push_back(key);
        int mtu = -1;
        std::string description;
        // Each attribute is resolved separately, so mtu can come from m0 while description comes
        // from m2.
        for (const Iface *i : holders[key]) {
          if (mtu < 0)
            mtu = i->mtu;
          if (description.empty())
            description = i->description;
        }
        void *a = get(e, "mtu");
        EXPECT_EQ(a != nullptr, mtu >= 0) << key;
        if (a) {
          uint32_t v = 0;
          int length = 0;
          // mtu is read as the raw 4-byte unsigned value from the schema's value-size=4, not as
          // text.
          memcpy(&v, dom_row(a)->dm_value(a, nullptr, &length), sizeof v);
          EXPECT_EQ(int(v), mtu) << key;
        }
        put(a);
        EXPECT_EQ(text(e, "description"), description) << key;
        void *next = db_next_element(nullptr, ctn, e, nullptr, 0, 0);
        put(e);
        e = next;
      }
      EXPECT_EQ(got, order);
    }
    put(ctn);
    put(ifs);
    put(sys);
    varnel_release(root);
    close();
  }
}

// The dhcp alternative in member 0 should hide the static file's static-address, while host-name,
// which only the static file has, still comes through.
TEST_F(Merge, ChoiceOfEarlierMemberHidesOtherAlternative) {
  root_.write_file("/var/etc/ephinst.conf", "m0\n");
  Member a, s;
  a.system = s.system = true;
  a.dhcp = "from-instance";
  s.static_address = "from-static";
  s.host = "static-host";
  write(0, a);
  write(3, s);
  open();
  void *root = varnel_get_root();
  void *sys = get(root, "system");
  EXPECT_EQ(text(sys, "dhcp"), "from-instance");
  EXPECT_EQ(get(sys, "static-address"), nullptr);
  EXPECT_EQ(text(sys, "host-name"), "static-host");
  put(sys);
  varnel_release(root);
  close();
}

// Reads one file whole.
uint32_t file_hash(const std::string &path) {
  // A missing file gives the hash of empty data, because the read loop is skipped.
  FILE *f = fopen(path.c_str(), "rb");
  std::string data;
  char buf[65536];
  size_t n;
  while (f && (n = fread(buf, 1, sizeof buf, f)) > 0)
    data.append(buf, n);
  if (f)
    fclose(f);
  return tavix::base::fnv1a(data.data(), data.size());
}

TEST_F(Merge, ReadByDaemonAcrossCommits) {
  root_.write_file("/var/etc/ephinst.conf", "m0\nm1\n");
  // No default instance is written, so only m0, m1 and the static file take part.
  disable_default();
  Member a, b, s;
  a.ifaces = {{"ge-1", 1500, "a"}, {"ge-2", 1600, ""}};
  b.ifaces = {{"ge-1", 9000, "b"}};
  s.system = true;
  s.host = "static";
  write(0, a);
  write(1, b);
  write(3, s);

  open();
  // The first open after the files are written reports 0; a second open with no commit in between
  // reports 1.
  EXPECT_EQ(eph_dbs_read_by_daemon(), 0) << "first open: nothing read yet";
  close();
  open();
  EXPECT_EQ(eph_dbs_read_by_daemon(), 1) << "no commit since";
  close();

  // Another process commits: ge-1 goes from m0, and m1 changes too.
  write_db(schema(), path(0), DB_KIND_VERSIONED, 1, [](Writer &w) {
    void *ifs = w.make(w.root(), "interfaces");
    void *e = w.make(ifs, "interface", {"ge-1"});
    if (!w.remove(e))
      throw std::runtime_error("delete failed");
  });
  write_db(schema(), path(1), DB_KIND_VERSIONED, 1, [](Writer &w) {
    void *ifs = w.make(w.root(), "interfaces");
    w.make(ifs, "interface", {"ge-9"});
  });
  open();
  EXPECT_EQ(eph_dbs_read_by_daemon(), 0);
  // The hashes are taken after open and before the reads, to show that reading changes neither
  // instance file.
  uint32_t before[2] = {file_hash(path(0)), file_hash(path(1))};
  void *root = varnel_get_root();
  void *ifs = get(root, "interfaces");
  void *ctn = get(ifs, "interface");
  put(ifs);
  ASSERT_NE(ctn, nullptr);
  bool seen = false;
  for (void *e = db_first_element(nullptr, ctn, nullptr, 0, 0); e;) {
    if (value_of(e) == "ge-1") {
      seen = true;
      // ge-1 is still listed because m1 holds it, but it carries both the changed flag and the
      // deleted-elsewhere flag.
      uint64_t f = static_cast<ddl_object_t *>(e)->do_flags;
      EXPECT_TRUE(f & DOF_CHANGED);
      EXPECT_TRUE(f & MVF_DELETED_ELSEWHERE);
      void *mtu = get(e, "mtu");
      ASSERT_NE(mtu, nullptr);
      EXPECT_EQ(varnel_object_changed(mtu), 1) << "read under an element deleted elsewhere";
      put(mtu);
    }
    void *next = db_next_element(nullptr, ctn, e, nullptr, 0, 0);
    put(e);
    e = next;
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(file_hash(path(0)), before[0]);
  EXPECT_EQ(file_hash(path(1)), before[1]);
  put(ctn);
  varnel_release(root);
  close();

  open();
  EXPECT_EQ(eph_dbs_read_by_daemon(), 1);
  close();

  // m0 made anew with a lower committed version: the daemon read it further.
  unlink(path(0).c_str());
  write(0, a);
  open();
  EXPECT_TRUE(db_flags_isset(dax_get_dbmp(), DBF_EPH_OLDER));
  close();
}

} // namespace
