// The large configuration of the groups benchmarks: 4,000 interfaces with 4
// units each, 20 groups (3 with wildcard elements) applied at the root and
// per interface; or the same configuration with every inherited value
// stored on the interfaces themselves.
#ifndef TAVIX_LIB_CONFIG_DB_GROUPS_BENCH_GROUPS_CONFIG_H
#define TAVIX_LIB_CONFIG_DB_GROUPS_BENCH_GROUPS_CONFIG_H

#include <string>
#include <vector>

#include "ddl_groups.h"
#include "ddl_types.h"
#include "groups_fixture.h"

namespace tavix::varnel_test {

using tavix::testing::Committer;
using tavix::testing::TempRoot;

constexpr int kInterfaces = 4000;
constexpr int kUnits = 4;
constexpr int kGroups = 20;
constexpr int kWildGroups = 3;

inline std::string ifname(int i) {
  return std::string("ge-") + std::to_string(i);
}

// Builds one database: with groups (expanded = false) or with every
// inherited value stored on the interfaces themselves.
inline void write_config(Committer &c, bool expanded) {
  auto make = [&](void *p, const char *path, std::vector<const char *> ids = {}, uint32_t f = 0x1) {
    return c.make(p, path, std::move(ids), f);
  };
  if (!expanded) {
    for (int g = 0; g < kGroups; g++) {
      std::string name = std::string("G") + std::to_string(g);
      void *ge = make(c.root(), "groups", {name.c_str()}, 0x3);
      void *ifs = make(ge, "groups/interfaces", {}, 0x3);
      if (g < kWildGroups) {
        void *e = make(ifs, "groups/interfaces/interface", {g == 0 ? "<ge-*>" : "<*>"}, 0x3);
        c.set(e, "groups/interfaces/interface/description", name.c_str(), DTF_GROUPS);
      } else {
        for (int i = g; i < kInterfaces; i += kGroups) {
          std::string n = ifname(i);
          void *e = make(ifs, "groups/interfaces/interface", {n.c_str()}, 0x3);
          c.set(e, "groups/interfaces/interface/mtu", "9000", DTF_GROUPS);
        }
      }
    }
    for (int g = 0; g < kGroups / 2; g++) {
      std::string name = std::string("G") + std::to_string(g);
      make(c.root(), "apply-groups", {name.c_str()});
    }
  }
  void *ifs = make(c.root(), "interfaces");
  for (int i = 0; i < kInterfaces; i++) {
    std::string n = ifname(i);
    void *e = make(ifs, "interfaces/interface", {n.c_str()});
    if (expanded) {
      c.set(e, "interfaces/interface/description", "G0");
      if (i % kGroups >= kWildGroups)
        c.set(e, "interfaces/interface/mtu", "9000");
    } else {
      void *h = make(e, "interfaces/interface/holder");
      std::string g = std::string("G") + std::to_string(kGroups / 2 + i % (kGroups / 2));
      make(h, "interfaces/interface/holder/apply-groups", {g.c_str()});
    }
    for (int u = 0; u < kUnits; u++) {
      std::string un = std::to_string(u);
      void *ue = make(e, "interfaces/interface/unit", {un.c_str()});
      c.set(ue, "interfaces/interface/unit/family", "inet");
    }
  }
}

inline void build(const TempRoot &root, const char *file, bool expanded) {
  Committer c(root, file);
  write_config(c, expanded);
  c.commit();
}

// A database file under root opened read-only with the schema, as a reader
// opens it; closed at the end of the scope.
struct Reader {
  void *db;
  Reader(const TempRoot &root, const char *file) {
    ddl_schema_open(root.path("/var/run/db/schema.db").c_str(), nullptr, 0);
    db = db_open2(root.path(file).c_str(), nullptr, nullptr, DBM_O_RDONLY, 0);
  }
  ~Reader() {
    db_close(db);
    ddl_schema_close();
  }
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;
};

// Sums the value bytes below o through the model methods; counts objects.
inline void walk(void *db, void *o, size_t &bytes, long &objects) {
  const dom_model_t *row = dom_row(o);
  if (!row->dm_first_element)
    return;
  for (void *c = row->dm_first_element(db, o, nullptr, 0, nullptr, 1); c;) {
    ddl_make_ref(c);
    objects++;
    int m = static_cast<ddl_object_t *>(c)->do_model;
    if (m == MODEL_ATTRIB) {
      int length = 0;
      dom_row(c)->dm_value(c, ddl_node_by_id(static_cast<ddl_object_t *>(c)->do_id), &length);
      bytes += size_t(length);
    } else {
      walk(db, c, bytes, objects);
    }
    void *next = row->dm_next_element(db, o, c, nullptr, 0, nullptr, 1);
    ddl_clear_ref(c);
    c = next;
  }
}

} // namespace tavix::varnel_test

#endif
