// The product table, the selection of the current row on each platform
// fixture, the product configuration file parser and the getters.
#include <cstring>

#include "platform_fixture.h"

namespace {

using tavix::pinfo_test::PlatformTest;

int filled_rows() {
  int n = 0;
  while (n < PRODUCT_TABLE_ROWS && product_info_table[n].pi_name != nullptr)
    n++;
  return n;
}

TEST(ProductTable, RowsAndSamples) {
  product_init_names();
  EXPECT_EQ(filled_rows(), 229);
  for (int i = 229; i < PRODUCT_TABLE_ROWS; i++) {
    SCOPED_TRACE(i);
    const product_info_t &r = product_info_table[i];
    EXPECT_EQ(r.pi_model, 0);
    EXPECT_EQ(r.pi_name, nullptr);
    EXPECT_EQ(r.pi_slot, 0);
  }
  for (int i = 0; i <= 5; i++)
    EXPECT_EQ(product_info_table[i].pi_model, i);
  const product_info_t &r0 = product_info_table[0];
  EXPECT_EQ(r0.pi_series, 1);
  EXPECT_EQ(r0.pi_flags, 0x1u);
  EXPECT_EQ(r0.pi_slot + r0.pi_fpcs + r0.pi_pic + r0.pi_re, 0);
  // Model 5: series 1 and 2; model 86: two rows of series 1, lookups take the first.
  EXPECT_EQ(product_info_table[6].pi_model, 5);
  EXPECT_EQ(product_info_table[6].pi_series, 2);
  const product_info_t *m86 = product_info_bymodel(86);
  ASSERT_NE(m86, nullptr);
  EXPECT_EQ(m86[1].pi_model, 86);
  EXPECT_EQ(m86[1].pi_series, 1);
  EXPECT_STRNE(m86[0].pi_name, m86[1].pi_name);
  const product_info_t *m169 = product_info_bymodel(169);
  ASSERT_NE(m169, nullptr);
  EXPECT_EQ(m169->pi_flags & 0xc, 0xcu);
  // Every model id 0..235 has at most the rows above; ids are in range and
  // every family predicate's base model has a row or is one of the gaps.
  int models = 0;
  for (int m = 0; m <= PRODUCT_MODEL_MAX; m++)
    models += product_info_bymodel(m) != nullptr;
  EXPECT_EQ(models, 227);
  // The joined texts live in the exported buffer.
  for (int i = 0; i < 229; i++) {
    const char *name = product_info_table[i].pi_name;
    EXPECT_TRUE(name >= product_string_buffer &&
                name < product_string_buffer + PRODUCT_STRING_BUFFER);
  }
  // Names and descriptions are keys: no two rows share one.
  for (int i = 0; i < 229; i++)
    for (int j = i + 1; j < 229; j++)
      ASSERT_STRNE(product_info_table[i].pi_name, product_info_table[j].pi_name) << i << " " << j;
}

TEST(ProductTable, Lookups) {
  product_init_names();
  EXPECT_EQ(product_get_model_name(236), nullptr);
  EXPECT_EQ(product_get_model_name(11), nullptr); // a valid id without a row
  EXPECT_EQ(product_get_model_desc(236), nullptr);
  EXPECT_STREQ(product_get_model_name(35), "zorna4");
  EXPECT_STREQ(product_get_model_name(16), "qtr260");
  EXPECT_EQ(product_model_byname("qtr260"), 16);
  EXPECT_EQ(product_model_byname("no-such"), 0);
  EXPECT_EQ(product_get_product_line(25), nullptr);
  EXPECT_NE(product_get_product_line(24), nullptr);
  EXPECT_EQ(product_info_by_name_or_desc(nullptr), nullptr);
}

class Product : public PlatformTest {};

// Expected answers on each platform fixture.
struct Scenario {
  const char *fixture;
  bool pvidb;
  const char *conf;     // product configuration file, or nullptr
  const char *platform; // "/var/db/platform", or nullptr
  int model, series, slot, fpcs, re, pic;
  uint32_t flags;
  const char *name;
};

const Scenario kScenarios[] = {
    {"no_conf", false, nullptr, nullptr, 1, 1, 8, 8, 2, 4, 0x0, "calder110"},
    {"model7", false, nullptr, "pelka5800", 7, 1, 8, 8, 2, 4, 0x0, "pelka5800"},
    {"model7", false, nullptr, "pelka5800\n", 7, 1, 8, 8, 2, 4, 0x0, "pelka820"},
    {"model7", false, nullptr, "pelka", 7, 1, 8, 8, 2, 4, 0x0, "pelka2300"},
    {"model169", true, nullptr, nullptr, 169, 1, 12, 12, 10, 5, 0xe, "zev"},
    {"series", false, nullptr, nullptr, 5, 2, 8, 8, 2, 4, 0x0, "rolm8200"},
    {"series", false, "series=1\n", nullptr, 5, 1, 8, 8, 2, 4, 0x0, "rolm8100"},
    {"standalone_two_re", false, nullptr, nullptr, 16, 1, 12, 12, 2, 4, 0x0, "qtr260"},
    {"lcc", false, nullptr, nullptr, 4, 1, 8, 8, 2, 4, 0x0, "rolm140"},
    {"vc3", false, nullptr, nullptr, 96, 1, 1, 1, 10, 4, 0x0, "gilva1060"},
};

TEST_F(Product, CurrentRowOnEachFixture) {
  for (const Scenario &s : kScenarios) {
    SCOPED_TRACE(std::string(s.fixture) + " " + (s.platform ? s.platform : ""));
    clear_platform();
    load(s.fixture, s.pvidb);
    if (s.conf != nullptr)
      root_.write_file("/etc/product.conf", s.conf);
    if (s.platform != nullptr)
      root_.write_file("/var/db/platform", s.platform);
    const product_info_t *p = product_info_data();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, product_infop);
    EXPECT_EQ(p->pi_model, s.model);
    EXPECT_EQ(p->pi_series, s.series);
    EXPECT_EQ(p->pi_slot, s.slot);
    EXPECT_EQ(p->pi_fpcs, s.fpcs);
    EXPECT_EQ(p->pi_re, s.re);
    EXPECT_EQ(p->pi_pic, s.pic);
    EXPECT_EQ(p->pi_flags & 0xe, s.flags);
    EXPECT_STREQ(p->pi_name, s.name);
    EXPECT_EQ(product_info_data(), p); // fixed for the process
  }
}

// Predicate answers on each platform fixture.
struct Answers {
  const char *fixture;
  bool pvidb;
  int single, lcc, vc, qseries, calder, switching, gilva_ng, protocol_mode, l2ng, re_slot;
};

const Answers kAnswers[] = {
    // fixture              pvidb single lcc vc qser cald swit gilv mode l2ng re
    {"no_conf", false, 1, 0, 0, 0, 1, 0, 0, 2, 0, 0},
    {"model7", false, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0},
    {"model169", true, 1, 0, 1, 0, 0, 1, 0, 2, 1, 0},
    {"series", false, 1, 0, 0, 0, 0, 0, 0, 2, 0, -1},
    {"standalone_two_re", false, 1, 0, 0, 1, 0, 0, 0, 1, 0, 1},
    {"lcc", false, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    {"vc3", false, 1, 0, 1, 0, 0, 0, 1, 1, 1, 0},
};

TEST_F(Product, PredicatesOnEachFixture) {
  for (const Answers &a : kAnswers) {
    SCOPED_TRACE(a.fixture);
    clear_platform();
    load(a.fixture, a.pvidb);
    EXPECT_EQ(mchassis_is_single(), a.single);
    EXPECT_EQ(mchassis_is_lcc(), a.lcc);
    EXPECT_EQ(nmchassis_is_virtual_chassis(), a.vc);
    EXPECT_EQ(!!router_is_qseries(), a.qseries);
    EXPECT_EQ(!!router_is_calder(), a.calder);
    EXPECT_EQ(zev_sub_model_is_switching(), a.switching);
    EXPECT_EQ(!!product_is_gilvaseries_ng(), a.gilva_ng);
    EXPECT_EQ(mcontrol_get_protocol_mode(), a.protocol_mode);
    EXPECT_EQ(qvt_l2ng_capable(), a.l2ng);
    EXPECT_EQ(qvt_sysctl_get_re_slotid(), a.re_slot);
  }
}

TEST_F(Product, FallbackRowIsTheTableRow) {
  load("no_conf");
  EXPECT_EQ(product_info_data(), &product_info_table[1]);
  platform_info_reset_for_test();
  root_.write_file("/dev/ad2s1b", "");
  EXPECT_EQ(product_info_data(), &product_info_table[5]);
  EXPECT_EQ(product_infop->pi_series, 1);
}

TEST_F(Product, UnknownModelOrSeriesTakesTheFallback) {
  // A numeric id without a row, and a series the model lacks.
  for (const char *conf : {"model 11\n", "model 16\nseries 3\n"}) {
    SCOPED_TRACE(conf);
    platform_info_reset_for_test();
    root_.write_file("/etc/product.conf", conf);
    const product_info_t *p = product_info_data();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, &product_info_table[1]);
    EXPECT_TRUE(logged("no product row"));
    // Every predicate answers on that row.
    EXPECT_EQ(router_is_calder(), 1);
    EXPECT_EQ(mchassis_get_max_cb_slots(), 2);
    EXPECT_STREQ(get_product_name(), "calder110");
  }
}

TEST_F(Product, ConfParser) {
  struct Case {
    const char *conf;
    int slot;
    const char *name;
  } cases[] = {
      {"model=16\nslot 4\n", 4, "qtr260"},
      {"model=16\nslot=4\n", 4, "qtr260"},
      {"model=16\nslot = 4\n", 0, "qtr260"}, // the value is the text from "="
      {"model=16;\n\t slot\t6;\n", 6, "qtr260"},
      {"model=16\n# slot 4\n  ;;  \nslot 0x10\n", 16, "qtr260"},
      {"model=16\nslot 010\nname my-router\n", 8, "my-router"},
      {"model qtr260\nslot 5\nslot 7\n", 7, "qtr260"}, // a later line wins
      {"model=16\n=4\nslot\n", 12, "qtr260"},          // empty key; key without value
      {"model=16\nslot banana\n", 0, "qtr260"},        // malformed number: logged
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.conf);
    platform_info_reset_for_test();
    root_.write_file("/etc/product.conf", c.conf);
    const product_info_t *p = product_info_data();
    EXPECT_EQ(p->pi_model, 16);
    EXPECT_EQ(p->pi_slot, c.slot);
    EXPECT_STREQ(p->pi_name, c.name);
  }
  EXPECT_TRUE(logged("is not a number"));
  EXPECT_TRUE(logged("without a key"));
}

TEST_F(Product, LongAndBinaryConfLines) {
  std::string conf = "model=16\n" + std::string(3000, 'x') + "\nslot " + std::string(200, '9') +
                     "\n" + std::string("desc\0ription x\n", 15) + "description " +
                     std::string(100, 'd') + "\n";
  root_.write_file("/etc/product.conf", conf);
  const product_info_t *p = product_info_data();
  EXPECT_EQ(p->pi_model, 16);
  EXPECT_EQ(std::strlen(p->pi_description), 63u);
}

TEST_F(Product, Getters) {
  load("model169", true);
  EXPECT_EQ(product_model_or_base_model(), 91);
  EXPECT_STREQ(product_get_model_name(169), "zevmodel");
  EXPECT_STREQ(get_product_model_name(), "zevmodel");
  EXPECT_STREQ(get_re_name(), "zev-re0");
  EXPECT_STREQ(get_product_name(), "zev");
  EXPECT_EQ(product_tulkazev_switching_supported(), 0);
  EXPECT_STREQ(product_get_os_pline(14), "tavix-brelo");
  EXPECT_STREQ(product_get_os_pline(8), "tavix");
  EXPECT_STREQ(product_get_os_pline(10), "tavix-zelo");
  EXPECT_EQ(product_model_byname("zelo1010"), 91);

  clear_platform();
  set_int("hw.512binstalledmem", 4 * 1024 * 1024 - 1024);
  set_int("hw.re.role", 0x60);
  set_int("hw.re.prod_is_virt", 1);
  set_text("hw.re.name", "re-main");
  EXPECT_EQ(get_re_installed_memory(), 2048);
  EXPECT_EQ(get_re_role(), 0x60);
  EXPECT_EQ(get_lc_slotid(), 0);
  EXPECT_EQ(is_prod_virtual(), 1);
  set_int("hw.re.prod_is_virt", 0);
  EXPECT_EQ(is_prod_virtual(), 1); // cached
  EXPECT_STREQ(get_re_name(), "re-main");
  EXPECT_EQ(is_usf_mode(), 0);
}

TEST_F(Product, AttributeDrivenRefinements) {
  // A kernel count of 0 keeps the table's value; nothing else refines the row.
  set_text("hw.product.model", "zev");
  set_int("hw.product.max_fpcs", 0);
  set_int("hw.product.max_res", 4);
  const product_info_t *p = product_info_data();
  EXPECT_EQ(p->pi_model, 169);
  EXPECT_EQ(p->pi_fpcs, product_info_bymodel(169)->pi_fpcs);
  EXPECT_EQ(p->pi_re, 4);
  // Large virtual chassis: the member count defaults to 32 without the variable.
  clear_platform();
  set_text("hw.product.model", "zev");
  set_int("hw.vc.enabled_large", 1);
  p = product_info_data();
  EXPECT_EQ(p->pi_re, 32);
  EXPECT_EQ(p->pi_slot, 32);
  EXPECT_EQ(p->pi_fpcs, 32);
  // A large virtual chassis of a listed model.
  clear_platform();
  root_.write_file("/etc/product.conf", "model 157\n");
  set_int("hw.vc.enabled_large", 1);
  EXPECT_EQ(product_info_data()->pi_slot, 32);
}

TEST_F(Product, ModelChangeFix) {
  load("standalone_two_re");
  set_int("hw.re.zev_mode", 1);
  set_int("hw.product.product_sub_type", 4);
  product_model_change_fix();
  EXPECT_EQ(product_infop->pi_model, 169);
}

TEST_F(Product, ShortKernelValueGivesDefault) {
  // A one-byte value where four are expected: the default, and a log line.
  uint8_t one = 7;
  set_bytes("hw.re.role", &one, 1);
  EXPECT_EQ(get_re_role(), 0);
  EXPECT_TRUE(logged("hw.re.role"));
}

} // namespace
