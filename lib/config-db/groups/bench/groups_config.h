// The large configuration of the groups benchmarks: by default 4,000
// interfaces with 4 units each (other sizes on request), 20 groups (3 with
// wildcard elements, optionally each with a "when" clause) applied at the
// root and per interface; or the same configuration with every inherited
// value stored on the interfaces themselves.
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

// An "apply-groups" value marks itself and every object above it as having
// groups applied at or below, as the writer's assign action does; readers'
// views rely on the mark to tell where no view is needed.
inline void mark_apply(void *o) {
  for (void *p = o; p; p = dom_get_parent(p))
    ddl_object_flags_set(p, DOF_HASAPPLY);
}

// A "when" clause given to every group: a time window, start and end as
// the clause's texts (both NULL: the groups are unconditional).
struct When {
  const char *start = nullptr, *end = nullptr;
};

// Builds one database: with groups (expanded = false) or with every
// inherited value stored on the interfaces themselves; interfaces and units
// say how large (the schema must hold "groups when" for a clause).
inline void write_config(Committer &c, bool expanded, int interfaces = kInterfaces,
                         int units = kUnits, When when = {}) {
  auto make = [&](void *p, const char *path, std::vector<const char *> ids = {}, uint32_t f = 0x1) {
    return c.make(p, path, std::move(ids), f);
  };
  if (!expanded) {
    for (int g = 0; g < kGroups; g++) {
      std::string name = std::string("G") + std::to_string(g);
      void *ge = make(c.root(), "groups", {name.c_str()}, 0x3);
      if (when.start) {
        void *t = make(make(ge, "groups/when", {}, 0x3), "groups/when/time", {}, 0x3);
        c.set(t, "groups/when/time/start-time", when.start, DTF_GROUPS);
        if (when.end)
          c.set(make(t, "groups/when/time/to", {}, 0x3), "groups/when/time/to/end-time", when.end,
                DTF_GROUPS);
      }
      void *ifs = make(ge, "groups/interfaces", {}, 0x3);
      if (g < kWildGroups) {
        void *e = make(ifs, "groups/interfaces/interface", {g == 0 ? "<ge-*>" : "<*>"}, 0x3);
        c.set(e, "groups/interfaces/interface/description", name.c_str(), DTF_GROUPS);
      } else {
        for (int i = g; i < interfaces; i += kGroups) {
          std::string n = ifname(i);
          void *e = make(ifs, "groups/interfaces/interface", {n.c_str()}, 0x3);
          c.set(e, "groups/interfaces/interface/mtu", "9000", DTF_GROUPS);
        }
      }
    }
    for (int g = 0; g < kGroups / 2; g++) {
      std::string name = std::string("G") + std::to_string(g);
      mark_apply(make(c.root(), "apply-groups", {name.c_str()}));
    }
  }
  void *ifs = make(c.root(), "interfaces");
  for (int i = 0; i < interfaces; i++) {
    std::string n = ifname(i);
    void *e = make(ifs, "interfaces/interface", {n.c_str()});
    if (expanded) {
      c.set(e, "interfaces/interface/description", "G0");
      if (i % kGroups >= kWildGroups)
        c.set(e, "interfaces/interface/mtu", "9000");
    } else {
      void *h = make(e, "interfaces/interface/holder");
      std::string g = std::string("G") + std::to_string(kGroups / 2 + i % (kGroups / 2));
      mark_apply(make(h, "interfaces/interface/holder/apply-groups", {g.c_str()}));
    }
    for (int u = 0; u < units; u++) {
      std::string un = std::to_string(u);
      void *ue = make(e, "interfaces/interface/unit", {un.c_str()});
      c.set(ue, "interfaces/interface/unit/family", "inet");
    }
  }
}

inline void build(const TempRoot &root, const char *file, bool expanded,
                  int interfaces = kInterfaces, int units = kUnits, When when = {}) {
  Committer c(root, file);
  write_config(c, expanded, interfaces, units, when);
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
