// The interface-type table: order and telling rows, both lookups with the
// last-lookup cache, the per-product adjustments and limits.
#include <cstring>

#include "platform_fixture.h"

namespace {

using tavix::pinfo_test::PlatformTest;

class Interfaces : public PlatformTest {
protected:
  // clear_platform runs first so that the product info is read again from the new file; the assert
  // confirms the model took effect before any table is checked.
  void use_model(int model) {
    clear_platform();
    root_.write_file("/etc/product.conf", "model " + std::to_string(model) + "\n");
    ASSERT_EQ(product_info_data()->pi_model, model);
  }
};

// The table ends at the first row with a null ii_prefix. The test checks the row count, a count of
// 9192-byte MTUs, sample rows by index, and fixed values of a few well-known rows.
TEST_F(Interfaces, TableOrderAndTellingRows) {
  use_model(1);
  const interface_info_t *t = interface_info_data();
  int rows = 0, mtu9192 = 0;
  while (t[rows].ii_prefix != nullptr) {
    mtu9192 += t[rows].ii_mtu == 9192;
    rows++;
  }
  EXPECT_EQ(rows, 161);
  EXPECT_EQ(mtu9192, 118);
  struct Row {
    int index;
    const char *prefix, *description;
  } sample[] = {{0, "so", "sonet"},
                {3, "ge", "gigether"},
                {28, "ae", "aggregated ethernet"},
                {74, "xe", "X-gigether"},
                {111, "qelfabric", nullptr},
                {122, "gr", "pseudo gre"},
                {130, "ps", nullptr},
                {152, "eth0br", nullptr},
                {160, "fti", "Field Tunnel Interface"}};
  for (const Row &r : sample) {
    SCOPED_TRACE(r.index);
    EXPECT_STREQ(t[r.index].ii_prefix, r.prefix);
    // A null description means only the prefix of that row is pinned.
    if (r.description != nullptr) {
      EXPECT_STREQ(t[r.index].ii_description, r.description);
    }
  }
  EXPECT_EQ(interface_info_index(interface_info_byname("ae", 0)), 28);
  const interface_info_t *ge = interface_info_byname("ge", 0);
  EXPECT_EQ(ge->ii_flags, 0x808u);
  EXPECT_EQ(ge->ii_type, 2u);
  EXPECT_EQ(ge->ii_class_mask, (1u << 2) | (1u << 3) | (1u << 5) | (1u << 7) | (1u << 17) |
                                   (1u << 19) | (1u << 20) | (1u << 23) | (1u << 25));
  const interface_info_t *so = interface_info_byname("so", 0);
  for (uint16_t c : so->ii_chan)
    EXPECT_EQ(c, 85);
  EXPECT_EQ(interface_info_byname("fxp", 0)->ii_mtu, 1514);
  EXPECT_EQ(interface_info_byname("fte", 0)->ii_mtu, 9232);
  EXPECT_EQ(interface_info_byname("e1", 0)->ii_mtu, 4500);
  EXPECT_EQ(interface_info_get_max_ps_devices(), 7000);
  EXPECT_EQ(interface_info_get_max_ae_namespace(), 4092);
  // Chains keep table order and hold one first character each.
  for (int i = 0; i < rows; i++)
    for (const interface_info_t *r = &t[i]; r->ii_next != nullptr; r = r->ii_next) {
      EXPECT_GT(r->ii_next, r);
      EXPECT_EQ(r->ii_next->ii_prefix[0], t[i].ii_prefix[0]);
    }
}

// An exact lookup matches either a prefix or a description. The duplicate "gr" prefix resolves to
// the first row (18), while "pseudo gre" reaches row 122. A nonzero length compares only that many
// characters, so "ge-0/0/0" with 2 finds "ge". The prefix match takes "eth0br" to "eth" (151) and
// not to row 152.
TEST_F(Interfaces, Lookups) {
  use_model(1);
  struct Case {
    const char *name;
    size_t len;
    bool exact; // interface_info_byname, else the prefix match
    const char *prefix;
    int index;
  } cases[] = {
      {"gigether", 0, true, "ge", 3},      {"pseudo gre", 0, true, "gr", 122},
      {"gr", 0, true, "gr", 18},           {"ge-0/0/0", 2, true, "ge", 3},
      {"ge", 0, false, "ge", 3},           {"ge-0/0/0", 0, false, "ge", 3},
      {"ae12", 0, false, "ae", 28},        {"lo0", 0, false, "lo", 4},
      {"eth0br", 0, false, "eth", 151},    {"xle-1/0/0", 0, false, "xle", 129},
      {"x", 0, false, nullptr, -1},        {"\xe9t0", 0, false, nullptr, -1},
      {"zz-1/0/0", 0, false, nullptr, -1}, {"nosuch", 0, true, nullptr, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const interface_info_t *r =
        c.exact ? interface_info_byname(c.name, c.len) : interface_info_by_pfx_match(c.name, c.len);
    if (c.prefix == nullptr) {
      EXPECT_EQ(r, nullptr);
      continue;
    }
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->ii_prefix, c.prefix);
    EXPECT_EQ(interface_info_index(r), c.index);
  }
  // The last exact lookup is remembered; a miss leaves it.
  const interface_info_t *gr = interface_info_byname("pseudo gre", 0);
  EXPECT_EQ(interface_info_byname("nosuch", 0), nullptr);
  EXPECT_EQ(interface_info_byname("pseudo gre", 0), gr);
  EXPECT_EQ(interface_info_byname("pseudo", 0), nullptr);
}

// Each model sets the aggregate maximum, the port count of ge and eth0br, the tunnel port count of
// gr and lt, and the em maximum. Only the first "gr" row is adjusted; the "pseudo gre" row keeps 0
// ports.
TEST_F(Interfaces, PerProductAdjustments) {
  struct Case {
    int model;
    int ae_max, portslots, tunnel, em;
  } cases[] = {
      {1, 128, 64, 48, 8},     {203, 1000, 128, 104, 8}, {91, 255, 64, 48, 8},
      {215, 1000, 128, 48, 8}, {170, 480, 128, 48, 256}, {96, 448, 128, 48, 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.model);
    use_model(c.model);
    EXPECT_EQ(interface_info_get_max_ae_devices(), c.ae_max);
    EXPECT_EQ(interface_info_byname("ge", 0)->ii_ports, c.portslots);
    EXPECT_EQ(interface_info_byname("eth0br", 0)->ii_ports, c.portslots);
    EXPECT_EQ(interface_info_byname("gr", 0)->ii_ports, c.tunnel);
    EXPECT_EQ(interface_info_byname("lt", 0)->ii_ports, c.tunnel);
    EXPECT_EQ(interface_info_byname("pseudo gre", 0)->ii_ports, 0); // only the first "gr"
    EXPECT_EQ(interface_info_byname("em", 0)->ii_max, static_cast<uint32_t>(c.em));
  }
  // The argument changes the answer: model 91 gives 255 for 0 and 239 for 1, and model 37 gives
  // 128 for 0 and 32 for 1.
  use_model(91);
  EXPECT_EQ(product_max_ae_devs(0), 255);
  EXPECT_EQ(product_max_ae_devs(1), 239);
  use_model(37);
  EXPECT_EQ(product_max_ae_devs(1), 32);
  EXPECT_EQ(product_max_ae_devs(0), 128);
}

TEST_F(Interfaces, VupAggregates) {
  use_model(1);
  // On model 1, ae4092 through ae4107 are vup aggregates, and ae4108, another prefix and NULL are
  // not.
  EXPECT_TRUE(interface_is_vup_ae("ae4092"));
  EXPECT_TRUE(interface_is_vup_ae("ae4107"));
  EXPECT_FALSE(interface_is_vup_ae("ae4108"));
  EXPECT_FALSE(interface_is_vup_ae("xe4092"));
  EXPECT_FALSE(interface_is_vup_ae(nullptr));
  EXPECT_FALSE(interface_is_vup_ae("ae40920000")); // only seven digits are read
  // On model 96 even ae4092 is not a vup aggregate.
  use_model(96);
  EXPECT_FALSE(interface_is_vup_ae("ae4092"));
}

} // namespace
