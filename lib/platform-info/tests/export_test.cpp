// The program's copies of the platform-identity names are the ones a library
// loaded with dlopen binds to, and every name of the library is exported.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fstream>
#include <string>

#include "platform_info.h"
#include "temp_root.h"

namespace {

template <typename F> F sym(void *h, const char *name) {
  void *p = dlsym(h, name);
  EXPECT_NE(p, nullptr) << name;
  return reinterpret_cast<F>(p);
}

class Export : public tavix::testing::RootedTest {};

TEST_F(Export, LoadedLibraryCallsTheProgramsCopies) {
  void *h = dlopen(PI_EXPORT_PROBE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  // Data: the probe sees the program's objects.
  EXPECT_EQ(sym<product_info_t **(*)()>(h, "probe_product_infop_address")(), &product_infop);
  EXPECT_EQ(sym<nmchassis_caps_t **(*)()>(h, "probe_cap_p_address")(), &nmchassis_cap_p);
  // Functions: state set through the program is seen through the probe.
  const product_info_t *row = sym<const product_info_t *(*)()>(h, "probe_product_info_data")();
  EXPECT_EQ(row, product_infop);
  EXPECT_EQ(row, product_info_data());
  EXPECT_EQ(sym<int (*)()>(h, "probe_vqel_root")(), 0);
  set_vqel_root_bsd(1);
  EXPECT_EQ(sym<int (*)()>(h, "probe_vqel_root")(), 1);
  nmchassis_default_capabilities_setup();
  nmchassis_set_protocol_group(3);
  EXPECT_EQ(sym<int (*)()>(h, "probe_cluster_is_enabled")(), 1);
  EXPECT_EQ(sym<int (*)()>(h, "probe_is_sfc")(), 0);
  EXPECT_EQ(sym<interface_info_t *(*)(const char *)>(h, "probe_interface_info_byname")("ae"),
            interface_info_byname("ae", 0));
  EXPECT_STREQ(sym<const char *(*)(unsigned)>(h, "probe_os_pline")(15), "tavix-fenno");
  set_vqel_root_bsd(0);
  dlclose(h);
}

// The host-name, name-list and UI-name families: every name the probe binds
// at load is the program's copy, and calls through it see the program's state.
TEST_F(Export, LoadedLibraryFindsEveryHostNameFunction) {
  void *h = dlopen(PI_EXPORT_PROBE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  auto address = sym<const void *(*)(int, const char **)>(h, "probe_name_address");
  void *self = dlopen(nullptr, RTLD_NOW);
  int count = 0;
  const char *name = nullptr;
  for (const void *a; (a = address(count, &name)) != nullptr; count++)
    EXPECT_EQ(a, dlsym(self, name)) << name;
  EXPECT_GE(count, 130);
  // The names libvarnel and libdovar bind.
  for (const char *n :
       {"mchassis_match_chassis", "mchassis_re_group_name_check", "mchassis_is_chassis",
        "mchassis_is_member", "mchassis_is_cluster", "mchassis_is_model",
        "mchassis_set_ui_chassis_id", "mchassis_get_all_lcc_res",
        "mchassis_get_all_remote_vc_members", "mchassis_get_lcc_name",
        "mchassis_get_vc_member_name", "mchassis_vc_member_is_present",
        "mchassis_cluster_node_name", "nmchassis_ui_get_local_node_virt_name",
        "qvt_hostname_form_chassis_re", "qvt_hostname_get_ore", "errmsg_tavix_hostname_tags"})
    EXPECT_NE(dlsym(self, n), nullptr) << n;
  dlclose(self);
  // Through the probe: a standalone chassis with RE number 1.
  nmchassis_default_capabilities_setup();
  EXPECT_EQ(sym<int (*)(const char *, int, int)>(h, "probe_match_chassis")("re1", 0, 1),
            mchassis_match_chassis("re1", 0, 1));
  char buf[16];
  size_t len = sizeof buf;
  EXPECT_EQ(sym<int (*)(char *, size_t *, int, int)>(h, "probe_form_chassis_re")(buf, &len, 36, 1),
            0);
  EXPECT_STREQ(buf, "sfc2-re1");
  dlclose(h);
}

TEST(ExportList, EveryNameIsInTheDynamicSymbolTable) {
  std::ifstream in(PI_DYNAMIC_LIST);
  ASSERT_TRUE(in);
  std::string line;
  int names = 0;
  void *self = dlopen(nullptr, RTLD_NOW);
  while (std::getline(in, line)) {
    size_t a = line.find_first_not_of(' ');
    if (a == std::string::npos || line.back() != ';' || line[a] == '}')
      continue;
    std::string name = line.substr(a, line.size() - a - 1);
    EXPECT_NE(dlsym(self, name.c_str()), nullptr) << name;
    names++;
  }
  EXPECT_GT(names, 520);
  // The names the configuration library binds.
  for (const char *n :
       {"product_infop", "product_info_data", "interface_info_byname", "mchassis_is_vqel_root",
        "nmchassis_cluster_is_enabled", "nmchassis_is_virtual_chassis", "nmchassis_is_sfc",
        "mchassis_is_lcc", "mchassis_is_scc", "mchassis_get_router_max_fpc_slots",
        "mchassis_cluster_node_id", "product_get_os_pline", "nmchassis_get_local_re_tnp_addr",
        "nmchassis_is_psd", "nmchassis_ui_is_switch_chassis_master", "nmchassis_cap_p",
        "mchassis_get_max_fpc_slots_per_lcc_hook", "qvt_sysctl_qsr_ka_fmt"})
    EXPECT_NE(dlsym(self, n), nullptr) << n;
  dlclose(self);
}

} // namespace
