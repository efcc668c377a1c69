// Model-family predicates: which family of platforms the current product row
// belongs to (tested on its base model id), the attribute-driven platform's
// sub-type, and kernel values of virtual and simulated platforms with their
// defaults. The family sets below are the whole definition of the families.
#include <cstring>

#include "pi_internal.h"

namespace tavix::pinfo {
namespace {

using Set = std::initializer_list<Range>;

// Decides which platform families the current product belongs to, mostly by testing cur_base_model
// against fixed id sets and ranges. Some tests also read kernel values such as the VPLS L2 bridge
// mode, simulation flags, the RE role or attribute-driven platform keys. Composite tests build on
// the simple ones; for example, the Yarna test is reused for simulation and split-horizon support.
// Many kernel values are cached in the file-local State on first use, each with its own rule for
// whether a zero or failed read is kept, until reset_family restores the defaults.
constexpr Set QSERIES = {{16, 18},   {22, 32}, {52, 62}, {64, 70},   {72, 74},  79,  92,
                         {102, 106}, 110,      118,      124,        127,       139, {180, 191},
                         198,        200,      201,      {205, 214}, {221, 226}};
// Base models that are Yarna unconditionally, checked by router_is_yarnaseries before YARNA_L2.
constexpr Set YARNA = {21,         33,         34,  47,         48,         50,
                       51,         84,         86,  88,         89,         96,
                       97,         {120, 123}, 128, {131, 133}, {136, 138}, {140, 155},
                       {157, 161}, {165, 168}, 170, {172, 175}, 177,        178,
                       {192, 197}, 203,        204, {215, 218}, 229,        230};
// QSERIES without 16 to 18, 22 to 32 and 124. These count as Yarna only when the L2 bridge mode
// reads 1.
constexpr Set YARNA_L2 = {{52, 62}, {64, 70},   {72, 74}, 79,  92,  {102, 106}, 110,       118, 127,
                          139,      {180, 191}, 198,      200, 201, {205, 214}, {221, 226}};
// Calder base models, whose SI and standalone answers depend on the gilvaseries simulation value.
constexpr Set CALDER = {1, 84, 179};
constexpr Set GILVA_NG = {84,  96,  136,        157, 158, 160, 165,
                          166, 168, {172, 175}, 177, 178, 203, 204};
// GILVA_NG without 84, 172 to 174 and 177. Models 175 and 178 are also in GILVA_DUNMORE.
constexpr Set GILVA_STANDALONE = {96, 136, 157, 158, 160, 165, 166, 168, 175, 178, 203, 204};
constexpr Set GILVA_DUNMORE = {84, {172, 175}, 177, 178};
// Tested on cur_model, not on the base model, by the three cached role predicates.
constexpr Set GILVA_MODELS = {80, 81, 83, {93, 95}, 108, 134, 135, {162, 164}, 176};

// Caches. An int at -1 or a false read flag means unread. A zero byte and a zero L2 bridge mode
// are also treated as unread, so a zero answer is read again next time.
struct State {
  int32_t l2_bridge_mode = 0;
  bool yarna_sim_read = false;
  int32_t yarna_sim = 0;
  int wicket = -1;
  int dorrit = -1;
  bool ip_cp_read = false;
  int32_t ip_cp = 0;
  bool lcs_read = false;
  int32_t lcs = 0;
  bool ports_read = false;
  int32_t ports = 0;
  bool chassis_fpcs_read = false;
  int32_t chassis_fpcs = 0;
  bool router_fpcs_read = false;
  int32_t router_fpcs = 0;
  bool pfe_read = false;
  int32_t pfe = 0;
  int32_t vfpc_max = -1;
  int32_t vfpc_min = -1;
  int ine_tor = -1;
  int nw_ine = -1;
  int sine = -1;
  bool lorvane = false;
  int dovka_ng = -1;
  uint8_t router_and_switch = 0;
  uint8_t ipversion_match = 0;
};
State g;

bool base_in(Set set) {
  return in_set(cur_base_model(), set);
}

// A result of 0 cannot be told apart from unread, so it is read again on every call until it is
// non-zero.
int32_t l2_bridge_mode() {
  if (g.l2_bridge_mode == 0)
    g.l2_bridge_mode = int_or("net.vpls.vpls_pfe_l2_bridge_mode", 0);
  return g.l2_bridge_mode;
}

int32_t yarna_sim() {
  // Read once, even on failure. An odd value becomes 1 and an even value is kept, then only the
  // low byte is returned: 3 gives 1, 2 gives 2 and 0x102 gives 2.
  if (!g.yarna_sim_read) {
    g.yarna_sim_read = true;
    int32_t v;
    if (read_int("hw.product.yarnaseries_simulation", &v))
      g.yarna_sim = (v & 1) ? 1 : v;
  }
  return g.yarna_sim & 0xff;
}

// Caches the first read, a failure included as 0. With nonzero_is_one, any non-zero value becomes
// 1. A stored -1 would be read again.
int once(int *cache, const char *name, bool nonzero_is_one) {
  if (*cache == -1) {
    int32_t v;
    *cache = read_int(name, &v) ? (nonzero_is_one ? v != 0 : v) : 0;
  }
  return *cache;
}

// Caches the first answer, 0 or a failed read included, until reset.
int read_once(bool *read, int32_t *value, const char *name) {
  if (!*read) {
    *read = true;
    *value = int_or(name, 0);
  }
  return *value;
}

// The scheme of the three slot counts: a cached value counts only when non-zero.
int slot_count(bool *read, int32_t *value, const char *name, int32_t dflt) {
  // Unlike router_fpc_slots_cached, a failed read stores the default and keeps it. A kernel value
  // of 0 is stored but read again on the next call. Only the low byte is returned, e.g. 300 gives
  // 44.
  if (*read && *value != 0)
    return *value & 0xff;
  int32_t v;
  *value = read_int(name, &v) ? v : dflt;
  *read = true;
  return *value & 0xff;
}

int32_t sub_type() {
  // Returns -1 when unreadable, so a failed read matches none of the sub-types 1 to 4.
  return int_or("hw.product.product_sub_type", -1);
}

int qel_category_si() {
  // Categories 1 and 4 count as SI.
  int32_t c = int_or("hw.qel.product_category", 0);
  return c == 1 || c == 4;
}

// The one-byte sysctls of the routing attribute-driven platform, kept once non-zero.
int routing_byte(uint8_t *cache, const char *name) {
  // Only the routing ZEV sub-model reads the value. Anywhere else, or on a 0 or failed read, the
  // answer is 0 and the read is tried again on the next call.
  if (*cache != 0)
    return *cache;
  if (cur_model() == kModelZev && zev_sub_model_is_routing()) {
    uint8_t v;
    if (read_u8(name, &v))
      *cache = v;
  }
  return *cache;
}

} // namespace

void reset_family() {
  // Restores every cached value to its unread default.
  g = State();
}

} // namespace tavix::pinfo

using namespace tavix::pinfo;

// ---- Family tests on the base model ----
extern "C" int router_is_qseries(void) {
  return base_in(QSERIES);
}
extern "C" int router_is_tulkasme(void) {
  // Same as YARNA_L2 except that 184 and 200 are left out.
  return base_in({{52, 62},
                  {64, 70},
                  {72, 74},
                  79,
                  92,
                  {102, 106},
                  110,
                  118,
                  127,
                  139,
                  {180, 183},
                  {185, 191},
                  198,
                  201,
                  {205, 214},
                  {221, 226}});
}
extern "C" int router_is_zelo_91_nextgen(void) {
  return base_in({140, 141});
}
extern "C" int router_is_quesaseries(void) {
  return base_in({152, 216});
}
extern "C" int router_is_hulmoseries(void) {
  return base_in({{131, 133}, {153, 155}, {192, 197}, 203, 204});
}
extern "C" int router_is_hulmo3kseries(void) {
  return base_in({203, 204});
}
extern "C" int router_is_calder(void) {
  return base_in(CALDER);
}
extern "C" int router_is_qtamseries(void) {
  return base_in({34, 47, 50, 51, 86, 97, 167});
}
extern "C" int product_is_qoraseries(void) {
  return base_in({21, 33, 48, 88, 89, {120, 123}, 128, 137, 138, 152, 161, 170, {215, 218}});
}
extern "C" int product_is_w38(void) {
  return base_in({1,
                  21,
                  33,
                  48,
                  88,
                  89,
                  {120, 123},
                  128,
                  137,
                  138,
                  {149, 152},
                  161,
                  170,
                  {215, 218},
                  229,
                  230});
}
extern "C" int product_is_zeloseries(void) {
  return base_in({{36, 46}, {75, 78}, 87, 91, 100, 101, 107, 109, {111, 117}, 119, 125, 126});
}
extern "C" int product_is_zeloseries_ng(void) {
  return base_in({{140, 148}, 159});
}
extern "C" int product_is_zeloseries_fixed_ng(void) {
  return base_in({{142, 148}, 159});
}
extern "C" int product_is_zelo_5260_6380(void) {
  return base_in({{75, 78}, 107, 109, {112, 117}, 119});
}
extern "C" int product_is_zelo_xre(void) {
  return base_in({91});
}
extern "C" int product_is_gilvaseries(void) {
  return base_in({{80, 84}, {93, 95}, 108, 134, 135, {162, 164}, 176});
}
extern "C" int product_is_gilvaseries_ng(void) {
  return base_in(GILVA_NG);
}
extern "C" int product_is_gilvaseries_dunmore(void) {
  return base_in(GILVA_DUNMORE);
}

extern "C" int product_is_platform_dovka(int *netsvc, int model) {
  // With kModelNone the base model is checked against a wider set that adds 171 and 199, while an
  // explicit model uses the narrower set. *netsvc is written only when the model is accepted.
  bool accepted = model == kModelNone ? base_in({85, 90, 156, 171, 179, 199, 220, 233})
                                      : in_set(model, {85, 90, 156, 179, 220, 233});
  if (!accepted)
    return 0;
  if (netsvc != nullptr)
    *netsvc = int_or("net.netsvc", 0);
  return 1;
}

// ---- Composite tests ----
extern "C" int router_is_yarnaseries(void) {
  int b = cur_base_model();
  if (b == kModelZev) {
    uint8_t v;
    // On ZEV a non-zero attribute byte is returned as is, so the answer may be above 1. A zero or
    // unreadable byte falls through to the set tests.
    if (read_u8("hw.product.pvi.config.global.yarnaseries_supported", &v) && v != 0)
      return v;
  }
  if (in_set(b, YARNA))
    return 1;
  if (in_set(b, YARNA_L2) && l2_bridge_mode() == 1)
    return 1;
  // A switching ZEV is Yarna even without the attribute.
  if (b == kModelZev && zev_sub_model_is_switching())
    return 1;
  return 0;
}

extern "C" int router_is_yarnaseries_or_simulation(void) {
  int v = router_is_yarnaseries();
  // Returns the Yarna answer when it is non-zero, otherwise the simulation byte, which may also be
  // above 1.
  return v != 0 ? v : yarna_sim();
}
extern "C" int router_supports_stp(void) {
  return router_is_yarnaseries_or_simulation();
}
extern "C" int router_supports_hw_split_horizon(void) {
  // Simulation or any QSERIES base model also counts, whatever the bridge mode.
  return router_is_yarnaseries() || yarna_sim() || base_in(QSERIES);
}

extern "C" int router_is_qel_si_qvre(void) {
  return cur_base_model() == kModelGilva1040 && qel_category_si();
}

extern "C" int router_is_qel_calder_standalone(void) {
  if (!base_in(CALDER))
    return 0;
  // Only the simulation values 128, 512 and 2048 make a Calder base standalone. A missing value
  // reads as 0.
  int32_t sim = int_or("hw.product.gilvaseries_simulation", 0);
  for (int32_t want : {128, 512, 2048})
    if (base_in(CALDER) && sim == want)
      return 1;
  return 0;
}

extern "C" int product_is_gilvaseries_si(void) {
  int b = cur_base_model();
  // Base 94 counts only with an SI product category.
  if (b == 94 && qel_category_si())
    return 1;
  // A Calder base is decided by the simulation value alone and never reaches the fixed list. An
  // unreadable value means not SI.
  if (in_set(b, CALDER)) {
    int32_t sim;
    if (!read_int("hw.product.gilvaseries_simulation", &sim))
      return 0;
    return in_set(sim, {4, 8, 128, 256, 512, 2048});
  }
  return in_set(b, {83, 93, 96, {134, 136}, 157, 158, 160, {162, 166}, 168, 176});
}

extern "C" int product_is_gilvaseries_standalone(void) {
  return base_in(GILVA_STANDALONE) || router_is_qel_calder_standalone();
}

extern "C" int product_is_gilvaseries_si_or_l2ng(void) {
  // Dunmore is checked first, so 84, which GILVA_NG also lists, answers 0.
  if (base_in(GILVA_DUNMORE))
    return 0;
  if (base_in(GILVA_NG))
    return 1;
  return product_is_gilvaseries_si();
}

extern "C" int product_is_gilvaseries_ine_tor(void) {
  // Cached once. Among GILVA_MODELS only the models that are not standalone answer 1.
  if (g.ine_tor == -1)
    g.ine_tor = in_set(cur_model(), GILVA_MODELS) ? !product_is_gilvaseries_standalone() : 0;
  return g.ine_tor;
}
extern "C" int product_is_gilvaseries_nw_ine(void) {
  // Bits 0x20 and 0x40 of the RE role select this answer and the one below. Both are cached on the
  // first call.
  if (g.nw_ine == -1)
    g.nw_ine = in_set(cur_model(), GILVA_MODELS) && (get_re_role() & 0x20);
  return g.nw_ine;
}
extern "C" int product_is_gilvaseries_sine(void) {
  if (g.sine == -1)
    g.sine = in_set(cur_model(), GILVA_MODELS) && (get_re_role() & 0x40);
  return g.sine;
}

extern "C" int product_is_platform_pelka5800(void) {
  const char *name = product_info_data()->pi_name;
  // A null product name answers 0 without a comparison.
  return name != nullptr && std::strcmp(name, "pelka5800") == 0;
}
extern "C" int product_is_platform_pelkaseries_pennock(void) {
  return product_is_platform_pelka5800() || nmchassis_is_tesh_sfc();
}
extern "C" int router_is_veska(void) {
  return cur_model() == kModelVeska;
}

extern "C" int router_is_fabric_disable_grant_bypass(void) {
  // Only base models 137, 138 and 215 read the flag, and the kernel value is returned unchanged.
  if (!base_in({137, 138, 215}))
    return 0;
  return int_or("hw.fabric_disable_grant_bypass", 0);
}

// The forwarding ASIC identity the kernel reports on a lorvane-based platform.
static constexpr char kLorvaneIdentity[] = "lv";

extern "C" int product_is_brelo_lorvane(int model) {
  // A positive answer is cached and then returned for any model argument. A negative answer is not
  // cached, so the identity is read again on the next call.
  if (g.lorvane)
    return 1;
  if (model != kModelZev)
    return 0;
  char id[8];
  if (!read_text("hw.product.pvi.config.platform.fwd_asic_identity", id, sizeof id))
    return 0;
  if (std::strcmp(id, kLorvaneIdentity) == 0)
    g.lorvane = true;
  return g.lorvane;
}

extern "C" int product_is_dovka_ng(void) {
  // Cached once. A routing ZEV reads the L2NG attribute, model 85 reads the network-services LAN
  // value, and all others answer 0. Only a value of exactly 1 counts.
  if (g.dovka_ng == -1) {
    int m = cur_model();
    int32_t v = 0;
    if (m == kModelZev && zev_sub_model_is_routing())
      v = int_or("hw.product.pvi.config.global.is_l2ng_product", 0);
    else if (m == 85)
      v = int_or("hw.chassis.network_services_lan", 0);
    g.dovka_ng = v == 1;
  }
  return g.dovka_ng;
}

extern "C" int product_is_dovka_router_and_switch(void) {
  return routing_byte(&g.router_and_switch,
                      "hw.product.pvi.config.global.is_router_and_switch_product");
}
extern "C" int product_is_ipversion_match_supported(void) {
  return routing_byte(&g.ipversion_match,
                      "hw.product.pvi.config.global.is_ipversion_match_supported");
}

// ---- Attribute-driven platform sub-type ----
extern "C" int zev_sub_model_is_routing(void) {
  int32_t st = sub_type();
  return st == 1 || st == 4;
}
extern "C" int zev_sub_model_is_routing_edge(void) {
  return sub_type() == 4;
}
extern "C" int zev_sub_model_is_switching(void) {
  // The zev_mode fallback applies only when the sub type cannot be read. A readable sub type other
  // than 2 answers 0.
  int32_t st;
  if (read_int("hw.product.product_sub_type", &st))
    return st == 2;
  return int_or("hw.re.zev_mode", 0) != 0;
}
extern "C" int zev_sub_model_is_security(void) {
  return sub_type() == 3;
}
extern "C" int zev_sub_model_is_routing_fixed(void) {
  int32_t st, modular;
  // Both reads must succeed: sub type 1 on a chassis that reports is_modular_chassis as exactly 0.
  return read_int("hw.product.product_sub_type", &st) && st == 1 &&
         read_int("hw.product.pvi.config.platform.is_modular_chassis", &modular) && modular == 0;
}
extern "C" int qvt_check_attrib(void) {
  // Sub type 4 always answers 1, sub type 3 depends on a non-zero is_attributized byte, and every
  // other sub type answers 0.
  if (sub_type() == 4)
    return 1;
  if (sub_type() != 3)
    return 0;
  uint8_t v;
  return read_u8("hw.product.pvi.config.platform.is_attributized", &v) && v != 0;
}

// ---- Kernel values with defaults ----
extern "C" int get_product_sub_type(void) {
  // Unlike the internal sub_type, the default here is 0.
  return int_or("hw.product.product_sub_type", 0);
}
extern "C" int qvt_check_zev_mode(void) {
  return int_or("hw.re.zev_mode", 0);
}
extern "C" int get_chassis_customerid(void) {
  return int_or("hw.chassis.customerid", 0);
}
extern "C" int router_chassis_network_services_value(void) {
  return int_or("net.netsvc", 0);
}
extern "C" int router_enhanced_bbe_support(void) {
  return int_or("net.enhanced_bbe_support", 0);
}
extern "C" int router_get_qel_calder_simulation_mode(void) {
  // Defaults to 1, while the Calder tests above read the same key with a default of 0.
  return int_or("hw.product.gilvaseries_simulation", 1);
}
extern "C" int router_usp_is_l2mode(void) {
  return l2_bridge_mode() == 1;
}
extern "C" int router_is_yarnaseries_simulation(void) {
  return yarna_sim();
}
extern "C" int router_is_calder_wicket(void) {
  // Cached on the first call, with a failed read kept as 0. Any non-zero kernel value reads as 1.
  return once(&g.wicket, "hw.product.wicket_simulation", true);
}
extern "C" int router_is_calder_dorrit(void) {
  return once(&g.dorrit, "hw.product.dorrit_simulation", true);
}
extern "C" int router_is_ip_control_plane(void) {
  // Each of these three getters caches its first answer, 0 included.
  return read_once(&g.ip_cp_read, &g.ip_cp, "net.inet.ip_control_plane");
}
extern "C" int router_lcs_per_nic(void) {
  return read_once(&g.lcs_read, &g.lcs, "hw.product.lcs_per_nic");
}
extern "C" int router_ports_per_lc(void) {
  return read_once(&g.ports_read, &g.ports, "hw.product.ports_per_lc");
}
extern "C" int tavix_product_info_get_chassis_max_fpc_slots(void) {
  // The chassis and router counts default to 8 and PFEs per FPC to 2. slot_count handles the
  // caching and the low-byte result.
  return slot_count(&g.chassis_fpcs_read, &g.chassis_fpcs, "hw.product.chassis_max_fpc_slots", 8);
}
extern "C" int tavix_product_info_get_router_max_fpc_slots(void) {
  return slot_count(&g.router_fpcs_read, &g.router_fpcs, "hw.product.router_max_fpc_slots", 8);
}
extern "C" int router_max_pfe_per_fpc(void) {
  return slot_count(&g.pfe_read, &g.pfe, "hw.product.router_max_pfe_per_fpc", 2);
}
extern "C" int tavix_product_info_get_router_max_virtual_fpc_slot(void) {
  // -1 marks both unread and unset, so a missing value is read again on every call.
  if (g.vfpc_max == -1)
    g.vfpc_max = int_or("net.ep_fpc_max", -1);
  return g.vfpc_max;
}
extern "C" int tavix_product_info_get_router_min_virtual_fpc_slot(void) {
  if (g.vfpc_min == -1)
    g.vfpc_min = int_or("net.ep_fpc_min", -1);
  return g.vfpc_min;
}
extern "C" int tavix_product_info_is_virtual_fpc_enabled(void) {
  // Enabled only when both the minimum and the maximum virtual FPC slots are set, i.e. neither is
  // -1.
  if (tavix_product_info_get_router_min_virtual_fpc_slot() == -1)
    return 0;
  return tavix_product_info_get_router_max_virtual_fpc_slot() != -1;
}
