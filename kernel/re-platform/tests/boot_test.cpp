// Simulated boots of halvor on the ARM routing engine, golden snapshots of
// the platform table and the sysctls, the module's sysctl handlers, and the
// boot program seen from another process.
//
// Every boot runs in a forked child, so each starts from a fresh kernel
// (module variables, table, sysctl tree); the child hands back text.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "temp_root.h"

#include <kern/eventhandler.h>
#include <kern/conf.h>
#include <kern/shim.h>
#include <kern/sysctl.h>
#include <qkern/qpf.h>
#include <qkern/qvt.h>

#include "../../../platform/sysctl/sysctl_store.h"
#include "halvor.h"
#include "kern_child.h"

namespace {

// FreeBSD error numbers the module returns.
constexpr int kEPERM = 1, kENOENT = 2, kENXIO = 6, kEINVAL = 22, kEOPNOTSUPP = 45;

using tavix::kernel_testing::Child;
using tavix::kernel_testing::in_child;

// Registers the modules and the gmac0 interface that a full boot expects before kern_boot runs.
// ModuleEventsAndDependencies shows that leaving out kalmet keeps halvor from loading, so tests
// that need a loaded halvor call this first.
void provide_kernel() {
  kern_module_provide("kernel", 1100512);
  kern_module_provide("netstack", 1);
  kern_module_provide("pvi_db", 1);
  kern_module_provide("kalmet", 1);
  qkern_if_add("gmac0");
}

// Each pair goes into the kernel environment in vector order. The pairs are set before kern_boot
// so the boot steps read them as boot-loader values.
void set_env(const std::vector<std::pair<const char *, const char *>> &env) {
  for (const auto &[k, v] : env) {
    kern_setenv(k, v);
  }
}

// The environment the ARM board's boot loader gives.
const std::vector<std::pair<const char *, const char *>> kArmEnv = {
    {"hw.board.macbase", "00:11:22:33:44:55"},
    {"hw.board.maccount", "0x40"},
    {"hw.board.reset", "8"},
    {"hw.board.serialno", "SN0001"},
    {"hw.board.name", "zelo7240-48t"},
    {"currdev", "disk1s1a"},
};

// Each byte becomes two lowercase hex digits with no separator. For example, bytes 0x2c 0x6b give
// "2c6b". The 4-byte buffer holds the two digits plus the terminator that snprintf writes.
std::string hex(const void *p, size_t len) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < len; i++) {
    snprintf(b, sizeof(b), "%02x", static_cast<const unsigned char *>(p)[i]);
    s += b;
  }
  return s;
}

// Callback for kern_sysctl_walk that appends one text line per node to the std::string passed as
// ctx. An error is reported before anything else, then an empty value, then the value by type. The
// fixed 1200-byte line buffer means snprintf truncates longer lines instead of overflowing.
void walk_line(void *ctx, const char *name, unsigned int kind, const void *value, size_t len,
               int error) {
  auto *out = static_cast<std::string *>(ctx);
  char line[1200];
  if (error != 0) {
    snprintf(line, sizeof(line), "%s: error %d\n", name, error);
  } else if (len == 0) {
    snprintf(line, sizeof(line), "%s: (nothing)\n", name);
  } else {
    // Masking with CTLTYPE drops the flag bits, leaving only the value type to switch on.
    switch (kind & CTLTYPE) {
    case CTLTYPE_INT: {
      int v;
      // memcpy reads the int without assuming the value pointer is aligned for int.
      memcpy(&v, value, sizeof(v));
      snprintf(line, sizeof(line), "%s: %d\n", name, v);
      break;
    }
    case CTLTYPE_UINT: {
      unsigned int v;
      memcpy(&v, value, sizeof(v));
      snprintf(line, sizeof(line), "%s: %u\n", name, v);
      break;
    }
    case CTLTYPE_STRING:
      // strnlen stops at len, so a string value with no terminator inside its length is still
      // printed only up to len.
      snprintf(line, sizeof(line), "%s: \"%.*s\"\n", name, (int)strnlen((const char *)value, len),
               (const char *)value);
      break;
    default:
      // Opaque and other types are shown as raw bytes, for example "0x000ffffe" for a 4-byte
      // limit.
      snprintf(line, sizeof(line), "%s: 0x%s\n", name, hex(value, len).c_str());
      break;
    }
  }
  *out += line;
}

// Walks the whole sysctl tree into one string, in the order kern_sysctl_walk visits the nodes.
std::string sysctl_dump() {
  std::string s;
  kern_sysctl_walk(walk_line, &s);
  return s;
}

// Uses two passes: the first call with no buffer returns the needed length n. The buffer gets n+1
// bytes so the snapshot has room for a terminator, and resizing to n drops it again. Both calls
// run in the same child, so the table cannot change between them.
std::string table_dump() {
  size_t n = qpf_snapshot(nullptr, 0);
  std::string s(n + 1, '\0');
  qpf_snapshot(s.data(), s.size());
  s.resize(n);
  return s;
}

// Builds the text compared against golden files, with sections in a fixed order: boot trace,
// kernel variables, table, recorded calls, console, log and sysctls. mfilter_idx_bmap is shown
// only as none or created, so no pointer value enters the golden text.
std::string snapshot() {
  std::ostringstream o;
  o << "## boot order\n" << kern_boot_trace();
  o << "## kernel\n"
    << "qvt_re_type " << qvt_re_type << "\nqvt_product_type " << qvt_product_type
    << "\nqvt_product_subtype " << qvt_product_subtype << "\nfpc " << qvt_chassis_max_fpc_slots
    << " " << qvt_router_max_fpc_slots << "\nslots " << qvt_re_slotid << " " << qvt_ore_slotid
    << "\ntnp_master_re " << tnp_master_re << "\nhostname " << hostname << "\nre_name "
    << qvt_re_name << "\nis_gilvaseries_ng " << is_gilvaseries_ng << "\nifs_marker_enabled "
    << ifs_marker_enabled << "\nnhack_infra_enabled " << nhack_infra_enabled << "\nvpls "
    << vpls_user_learning_on << " " << vpls_hw_mac_learning_on << "\nmcsnoop "
    << platf_mcsnoop_family_supported << "\npfe_listener_cleanup_stale_peer "
    << pfe_listener_cleanup_stale_peer << "\nrt_nh_max_delayed_unrefs " << rt_nh_max_delayed_unrefs
    << "\nmfilter_idx_bmap " << (mfilter_idx_bmap == nullptr ? "none" : "created")
    << "\nwdog_last_pat " << qkern_wdog_last_pat << "\nme0 " << qkern_if_exists("me0") << "\n";
  o << "## table\n" << table_dump();
  o << "## calls\n" << qkern_record_text();
  o << "## console\n" << kern_console_text();
  o << "## log\n" << kern_log_text() << "\n";
  o << "## sysctl\n" << sysctl_dump();
  return o.str();
}

// Any value of TAVIX_UPDATE_GOLDEN, even empty, rewrites the golden file and skips the comparison,
// so the test passes in that mode. A missing file fails through ASSERT_TRUE, which returns from
// this helper before comparing.
void expect_golden(const std::string &name, const std::string &actual) {
  std::string path = std::string(HALVOR_GOLDEN_DIR) + "/" + name;
  if (getenv("TAVIX_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path) << actual;
    return;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in.good()) << "missing golden " << path << " (TAVIX_UPDATE_GOLDEN=1 writes it)";
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), actual) << "differs from " << path;
}

// Reads through the in-kernel sysctl path. An error does not stop the test: it turns into -100000
// minus the error, so errno 2 prints as -100002 in the compared text.
int read_int(const char *name) {
  int v = -12345;
  size_t len = sizeof(v);
  int e = kernel_sysctlbyname(nullptr, name, &v, &len, nullptr, 0, nullptr, 0);
  return e == 0 ? v : -100000 - e;
}

// The buffer starts empty and the result is cut at the first NUL within the returned length. An
// error becomes the text "error N", so it appears in the compared output.
std::string read_str(const char *name) {
  char buf[1100] = "";
  size_t len = sizeof(buf);
  int e = kernel_sysctlbyname(nullptr, name, buf, &len, nullptr, 0, nullptr, 0);
  if (e != 0) {
    return "error " + std::to_string(e);
  }
  return std::string(buf, strnlen(buf, len));
}

// Writes through the shared store as the calling process would.
int write_str(const char *name, const std::string &v) {
  // Sends the bytes without a terminator (v.size()). Success gives 0; failure gives the errno that
  // sysctlbyname set.
  return sysctlbyname(name, nullptr, nullptr, v.data(), v.size()) == 0 ? 0 : errno;
}
// Same as write_str for an int value. It returns 0 or errno, so results can be printed directly
// into the output text.
int write_int(const char *name, int v) {
  return sysctlbyname(name, nullptr, nullptr, &v, sizeof(v)) == 0 ? 0 : errno;
}

// The RootedTest base supplies root_, which the boot-program test uses to write files and build
// paths under a temporary root.
class HalvorBoot : public tavix::testing::RootedTest {};

// ---- simulated boots ----

TEST_F(HalvorBoot, ArmBoardBootsAsRe180InStageOrder) {
  // in_child runs the lambda in a forked child and hands back its exit status and returned text.
  // Module variables, the table and the sysctl tree are therefore fresh on every boot.
  Child c = in_child([] {
    provide_kernel();
    set_env(kArmEnv);
    kern_boot();
    std::ostringstream o;
    // Values up to "---" are compared exactly below; the boot trace after the marker is checked
    // only for order.
    o << "loaded " << kern_module_loaded("halvor") << "\nre " << qvt_re_type << "\nrole "
      << read_int("hw.re.role") << "\npvi " << read_str("hw.product.pvi_model") << "\nreason "
      << read_int("hw.re.reboot_reason") << "\nreason_text "
      << read_str("hw.re.reboot_reason_string") << "\nstandalone "
      << read_int("hw.re.standalonemode") << "\nzev " << read_int("hw.re.zev_mode") << "\nre_model "
      << read_str("hw.re.model") << "\nproduct_model " << read_str("hw.product.model") << "\n---\n"
      << kern_boot_trace();
    return o.str();
  });
  // On failure, the child's text is printed to show what it reached.
  ASSERT_EQ(c.status, 0) << c.out;
  std::string head = c.out.substr(0, c.out.find("---\n"));
  EXPECT_EQ(head, "loaded 1\nre 180\nrole 64\npvi zelo7240-48t\nreason 1\n"
                  "reason_text 0x1:power cycle/failure\nstandalone 1\nzev 1\n"
                  "re_model VELTRIN NETWORKS\nproduct_model pvi-model\n");
  // Stages never go backwards, and the platform steps run in boot order.
  std::istringstream trace(c.out.substr(c.out.find("---\n") + 4));
  // In each trace line, the first 15 characters are a stage key compared as a string, and the step
  // name starts at column 16. Starting last as empty lets the first line pass EXPECT_LE.
  std::string line, last;
  std::vector<std::string> names;
  while (std::getline(trace, line)) {
    EXPECT_LE(last, line.substr(0, 15)) << line;
    last = line.substr(0, 15);
    names.push_back(line.substr(16));
  }
  // Returns the index of a step name, or names.size() when the name is absent. A missing later
  // step would therefore pass every EXPECT_LT, which is why the last check needs qvt_re_misc to be
  // present.
  auto pos = [&](const char *n) {
    return std::find(names.begin(), names.end(), n) - names.begin();
  };
  EXPECT_LT(pos("qvt_re_model"), pos("halvormodule"));
  EXPECT_LT(pos("halvormodule"), pos("qvt_prodinfo"));
  EXPECT_LT(pos("qvt_prodinfo"), pos("qvt_re_misc"));
  EXPECT_LT(pos("qvt_re_misc"), (long)names.size());
}

// The PCI configuration device loads beside halvor; the ARM board may not
// open it.
TEST_F(HalvorBoot, MchDeviceOnTheArmBoard) {
  // Expected "1 1 -6": mch is loaded and its device node exists, but opening it for reading
  // returns the negated kENXIO.
  Child c = in_child([] {
    provide_kernel();
    set_env(kArmEnv);
    kern_boot();
    return std::to_string(kern_module_loaded("mch")) + " " +
           std::to_string(kern_cdev_exists("mch")) + " " +
           std::to_string(kern_dev_open("mch", FREAD));
  });
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, "1 1 -6");
}

// Boot with the ARM environment, compared whole against re180_default.txt.
TEST_F(HalvorBoot, GoldenRe180Default) {
  Child c = in_child([] {
    provide_kernel();
    set_env(kArmEnv);
    kern_boot();
    return snapshot();
  });
  ASSERT_EQ(c.status, 0) << c.out;
  expect_golden("re180_default.txt", c.out);
}

// Boot-loader values under their "uboot." names, another board family, the
// fabric-root role, index-table bits and platform variables that override
// the defaults.
TEST_F(HalvorBoot, GoldenRe180Overrides) {
  // Everything here is set before kern_boot, so the boot reads it. The netstack-style names
  // (net.*) turn off features or change limits, and qvre.role asks for the fabric-root role.
  Child c = in_child([] {
    provide_kernel();
    set_env({{"uboot.hw.board.macbase", "2c:6b:f5:00:10:a0"},
             {"uboot.hw.board.maccount", "80"},
             {"uboot.hw.board.reset", "16"},
             {"uboot.hw.board.serialno", "XK4418AF0123"},
             {"hw.board.name", "zelo6120-48mp"},
             {"currdev", "nand0"},
             {"uboot.hw.lc.issuboot", "0x1"},
             {"qvre.role", "QEL-ROOT"},
             {"standalonemode", "0"},
             {"is_all_intf_public", "1"},
             {"net.rnh_itable_max_bits", "20"},
             {"net.ifs_marker_feature_disable", "1"},
             {"net.nhack_infra_disable", "1"}});
    const char *pre = "hw.product.pvi.config.platform.";
    // Stores an int under the platform key prefix in the pvi database, where the boot looks up its
    // platform overrides.
    auto pv = [&](const char *n, int v) { qkern_pvidb_set_int((std::string(pre) + n).c_str(), v); };
    pv("is_modular_chassis", 1);
    pv("inline_qflow_supported", 1);
    pv("brelo6k_arp_max_queue_packet", 200);
    pv("qpfnet_cbf_nh_max", 4096);
    pv("vplsq_maxlen", 3000);
    pv("vpls_max_intr_pkts", 700);
    pv("brcm_derived_tok", 1);
    pv("vrrp_ifl_based_mac_supported", 1);
    pv("max_ifl_bits_supported", 12);
    // This key is stored as one raw byte rather than through the int setter.
    uint8_t one = 1;
    qkern_pvidb_set((std::string(pre) + "qpfnet_supports_non_local_ip").c_str(), &one, 1);
    kern_boot();
    return snapshot();
  });
  ASSERT_EQ(c.status, 0) << c.out;
  expect_golden("re180_overrides.txt", c.out);
  EXPECT_NE(c.out.find("hw.re.role: 1\n"), std::string::npos);
  EXPECT_NE(c.out.find("hw.re.reboot_reason: 1\n"), std::string::npos);
  // net.rnh_itable_max_bits 20 yields 2^20 - 2 = 1048574 = 0x000ffffe at table offset 88.
  EXPECT_NE(c.out.find("props+88: 0x000ffffe\n"), std::string::npos); // 2^20 - 2
  // max_ifl_bits_supported 12 yields 2^12 - 2 = 4094 = 0x00000ffe at offset 80.
  EXPECT_NE(c.out.find("props+80: 0x00000ffe\n"), std::string::npos); // 2^12 - 2
}

// The ARM board with the lorvane forwarding chipset is of the token family:
// the token hooks are installed and the allocator publishes its limits,
// switches and counters.
TEST_F(HalvorBoot, GoldenRe180Lorvane) {
  Child c = in_child([] {
    provide_kernel();
    set_env(kArmEnv);
    // The model flag is set before kern_boot so the boot picks the lorvane path and installs the
    // token hooks.
    qkern_model_lorvane = 1;
    kern_boot();
    return snapshot();
  });
  ASSERT_EQ(c.status, 0) << c.out;
  expect_golden("re180_lorvane.txt", c.out);
  EXPECT_NE(c.out.find("props+552 -> lrvn_qpf_nh_token_init\n"), std::string::npos);
  EXPECT_NE(c.out.find("props+760 -> lrvn_qpf_nh_l2_token_alloc\n"), std::string::npos);
  EXPECT_NE(c.out.find("net.lrvn_max_l3_token_space: 106496\n"), std::string::npos);
}

// Nothing from the boot loader: every value is reported and replaced.
TEST_F(HalvorBoot, GoldenRe180EmptyEnvironment) {
  // Only the modules are provided, with no environment, so every boot-loader value takes its
  // default and is reported.
  Child c = in_child([] {
    provide_kernel();
    kern_boot();
    return snapshot();
  });
  ASSERT_EQ(c.status, 0) << c.out;
  expect_golden("re180_empty_env.txt", c.out);
  EXPECT_NE(c.out.find("hw.product.pvi_model: \"zelo7240-48t\"\n"), std::string::npos);
  // With no override, offset 88 holds 0x0001fffe = 2^17 - 2 and offset 80 holds 0x00003ffe = 2^14
  // - 2.
  EXPECT_NE(c.out.find("props+88: 0x0001fffe\n"), std::string::npos); // 131070
  EXPECT_NE(c.out.find("props+80: 0x00003ffe\n"), std::string::npos); // 16382
}

TEST_F(HalvorBoot, ModuleEventsAndDependencies) {
  Child c = in_child([] {
    provide_kernel();
    kern_boot();
    std::ostringstream o;
    // Event codes 1, 2 and 3 are passed straight to the handler. The expected "0 45 45" shows that
    // only code 1 succeeds; the other two return kEOPNOTSUPP.
    o << halvor_handler(nullptr, 1, nullptr) << " " << halvor_handler(nullptr, 2, nullptr) << " "
      << halvor_handler(nullptr, 3, nullptr);
    return o.str();
  });
  EXPECT_EQ(c.out, "0 45 45");
  // Without the device-route module the module does not load.
  Child d = in_child([] {
    // Same modules as provide_kernel but without kalmet and without gmac0. halvor's dependency
    // fails and its platform operations never get installed.
    kern_module_provide("kernel", 1100512);
    kern_module_provide("netstack", 1);
    kern_module_provide("pvi_db", 1);
    kern_boot();
    return std::string(kern_module_loaded("halvor") ? "loaded" : "not loaded") + "|" +
           kern_console_text();
  });
  // The board then has no miscellaneous-properties operation: a panic.
  EXPECT_EQ(d.out.substr(0, d.out.find('\n')),
            "PANIC: qvt_set_re_misc_properties: platform_set_re_misc_properties is not defined");
  EXPECT_NE(d.out.find("KLD halvor: depends on kalmet"), std::string::npos);
  (void)kEOPNOTSUPP;
}

// ---- platform table routines ----

TEST_F(HalvorBoot, PropertiesOnNonNgAndOnRe180) {
  // No kern_boot here: the table routine is called directly with a chosen RE type. p and ops are
  // fetched once and read again after qpf_reset, so reset clears the records in place. Type 73 is
  // expected to take the non-NG path, with both limits at 75000.
  Child c = in_child([] {
    qvt_re_type = 73;
    qel_platform_set_properties();
    struct qpf_rec *p = qpf_props(), *ops = qpf_reops();
    std::ostringstream o;
    o << (int)qpf_get8(p, QPF_P_PATH_KIND) << " " << qpf_get32(ops, QPF_R_NG) << " "
      << (qpf_hook_name(p, QPF_P_TTP_SELECT_PLANE) == nullptr) << " "
      << (qpf_hook_name(p, QPF_P_DDOS_INIT_POLICER_VALUES) == nullptr) << " "
      << qpf_hook_name(p, QPF_P_IS_IFL_PRIVATE) << " " << qpf_get32(p, QPF_P_LIMIT_A) << " "
      << qpf_get32(p, QPF_P_LIMIT_B) << "|";
    // Without the reset, values left by the type-73 call would show through in the type-180 half.
    qpf_reset();
    qvt_re_type = 180;
    qel_platform_set_properties();
    o << is_gilvaseries_ng << " " << qpf_get32(ops, QPF_R_NG) << " "
      << (int)qpf_get8(p, QPF_P_BYTE_149) << " " << qpf_hook_name(p, QPF_P_TTP_SELECT_PLANE);
    return o.str();
  });
  EXPECT_EQ(c.out, "1 0 1 1 qel_is_ifl_private 75000 75000|0 1 7 platform_if_pfe_ttp_select_plane");
}

// ---- product table ----

TEST_F(HalvorBoot, ProductTableRows) {
  // Each case runs in its own child, so one case's product values never reach the next.
  struct Case {
    int re_type;
    bool fabric;
    const char *want;
  } cases[] = {
      {83, false, "gilva-qvre 94 fpc 7/7"},     // limits untouched
      {170, true, "brelo27040 172 fpc 32/32"},  // fabric mode wins over 4
      {170, false, "brelo27040 172 fpc 4/4"},   //
      {200, false, "dc_calder 84 fpc 16/16"},   // outside the table
      {180, false, "pvi-model 169 fpc 16/16"},  // zev slot counts
      {73, false, "gilva2700_48 80 fpc 16/16"}, //
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.re_type);
    Child c = in_child([&] {
      qvt_re_type = k.re_type;
      // Both slot limits start at 7, which shows whether the routine overwrote them; re_type 83
      // keeps 7/7.
      qvt_chassis_max_fpc_slots = qvt_router_max_fpc_slots = 7;
      qvt_vc_set_fabric_mode(k.fabric ? 1 : 0);
      // The product-info routine is called with the net_qlock write lock held, the same way the
      // other direct call below does.
      net_qlock_rw_wlock();
      qel_platform_set_prodinfo();
      net_qlock_rw_wunlock();
      char buf[128];
      snprintf(buf, sizeof(buf), "%s %d fpc %d/%d", product_model, qvt_product_type,
               qvt_chassis_max_fpc_slots, qvt_router_max_fpc_slots);
      return std::string(buf);
    });
    EXPECT_EQ(c.out, k.want);
  }
}

TEST_F(HalvorBoot, LcdLinesOfRe132) {
  Child c = in_child([] {
    qvt_re_type = 132;
    net_qlock_rw_wlock();
    qel_platform_set_prodinfo();
    net_qlock_rw_wunlock();
    // Keeps only recorded calls that start with tor_lcd_write_str; rfind at position 0 is a prefix
    // test. Both expected lines are padded to 15 characters.
    std::string rec = qkern_record_text(), out;
    std::istringstream in(rec);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("tor_lcd_write_str", 0) == 0) {
        out += line + "\n";
      }
    }
    return out;
  });
  EXPECT_EQ(c.out, "tor_lcd_write_str(\"BRELO4690-I    \", 0)\n"
                   "tor_lcd_write_str(\"Loading TAVIX  \", 1)\n");
}

// ---- reboot reasons ----

TEST_F(HalvorBoot, RebootReasonText) {
  struct Case {
    uint32_t bits;
    const char *want;
  } cases[] = {
      {0x3, "0x3:power cycle/failure + watchdog"},
      {0x400000, "0x400000:Unknown reboot_reason value"},
      {0x40000, "0x40000:Mac Reset"},
  };
  for (const Case &k : cases) {
    // The trace names the case by its index, because the expected text alone may not show which
    // bit pattern failed.
    SCOPED_TRACE(::testing::Message() << "case " << (&k - std::begin(cases)));
    Child c = in_child([&] {
      qvt_reboot_reason = k.bits;
      qvt_set_reboot_reason_string();
      return std::string(reboot_reason_string);
    });
    EXPECT_EQ(c.out, k.want);
  }
  // Every named bit at once: the joined names are cut at the buffer, which
  // stays terminated.
  Child all = in_child([] {
    // Every bit up to 0x200000 at once. The printed length shows the joined text stops at 99
    // characters. Only its first 28 characters, "0x3fffff:" plus "power cycle/failure", are
    // compared.
    qvt_reboot_reason = 0x3fffff;
    qvt_set_reboot_reason_string();
    return std::to_string(strnlen(reboot_reason_string, sizeof(reboot_reason_string))) + " " +
           std::string(reboot_reason_string, 28);
  });
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.out, "99 0x3fffff:power cycle/failure");
}

// The board name decides how a reset cause is read. Cause 16 gives 0x1 on zelo6120-48mp but
// 0x40000 on zelo7240-48t, which RebootReasonText names "Mac Reset".
TEST_F(HalvorBoot, ResetCauseToRebootReason) {
  struct Case {
    const char *board;
    const char *cause;
    uint32_t want;
  } cases[] = {
      {"zelo7240-48t", "8", 0x1},      {"zelo6120-48mp", "16", 0x1},
      {"zelo7240-48t", "16", 0x40000}, {"zelo6120-24mp", "2", 0x20000},
      {"zelo6120-24mp", "1", 0x2},     {"zelo7240-48t", "4", 0x20000},
      {"zelo7240-48t", "2", 0x2},      {"zelo7240-48t", "5", 0x5},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.board) + " " + k.cause);
    Child c = in_child([&] {
      kern_setenv("hw.board.name", k.board);
      kern_setenv("hw.board.reset", k.cause);
      qel_platform_set_re_type();
      return std::to_string(qvt_reboot_reason);
    });
    EXPECT_EQ(c.out, std::to_string(k.want));
  }
}

// Boot-loader texts longer than their fields are cut and terminated.
TEST_F(HalvorBoot, LongBootLoaderTextsAreBounded) {
  // 200-character serial and board name, and a 100-character role, all go through early boot init.
  // The expected "29 39 20 64" shows each field holds a bounded length. The unrecognised role
  // leaves the same role value, 64, that the ARM boot reports.
  Child c = in_child([] {
    std::string serial(200, 'S'), name(200, 'N');
    kern_setenv("hw.board.serialno", serial.c_str());
    kern_setenv("hw.board.name", name.c_str());
    kern_setenv("qvre.role", std::string(100, 'R').c_str());
    qel_platform_early_bootinit();
    return std::to_string(strlen(re_serialid)) + " " + std::to_string(strlen(re_uuid)) + " " +
           std::to_string(strlen(pvi_model)) + " " + std::to_string(get_re_role());
  });
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, "29 39 20 64");
}

TEST_F(HalvorBoot, CurrentBootDeviceFromLoader) {
  for (auto [dev, want] : {std::pair{"disk1s2", "usb"}, std::pair{"disk0", "nand-flash"}}) {
    // Structured bindings cannot be captured by a lambda in C++17, so the device name is copied to
    // a plain variable first.
    const char *currdev = dev;
    Child c = in_child([&] {
      kern_setenv("currdev", currdev);
      qel_platform_set_re_type();
      return std::string(currbootdev);
    });
    EXPECT_EQ(c.out, want);
  }
}

// ---- boot devices ----

uint8_t recorded_mask;
// Stub installed as the board's set_bootdevs operation; it keeps the mask that the sysctl handler
// computes.
void record_bootdevs(uint8_t mask) {
  recorded_mask = mask;
}
// Stub get_bootdevs that always reports 0x13, so reading machdep.bootdevs shows how that mask is
// turned back into names.
uint8_t get_mask_0x13(void) {
  return 0x13;
}
uint8_t next_code;
// Stub set_nextboot that keeps the code the nextbootdev handler passes down.
void record_nextboot(uint8_t code) {
  next_code = code;
}
// Stub determine_currbootdev. It returns reported_code and writes usable_devs as the usable-device
// mask, and the test changes both between calls.
uint8_t reported_code = 9, usable_devs;
// The pointer is written without a null check; the module's caller supplies it.
uint8_t report_bootdev(uint8_t *usable) {
  *usable = usable_devs;
  return reported_code;
}

TEST_F(HalvorBoot, BootDeviceSysctls) {
  Child c = in_child([] {
    provide_kernel();
    kern_boot();
    std::ostringstream o;
    // Read before the stubs are installed, so the board vector's default yields an empty list
    // "[]".
    o << "[" << read_str("machdep.bootdevs") << "] ";
    qvt_get_re_info()->set_bootdevs = record_bootdevs;
    qvt_get_re_info()->get_bootdevs = get_mask_0x13;
    // The space before the comma is tolerated: the write succeeds and the handler passes mask 0x3
    // down.
    o << write_str("machdep.bootdevs", "usb1 ,lan") << " mask 0x" << std::hex << (int)recorded_mask
      << std::dec << " read " << read_str("machdep.bootdevs") << " ";
    // Rows are name, mask, code and a fourth field, ending with a null-name row. The lookups below
    // match on these rows.
    static const qhost_bootdev disks[] = {{"disk", 0x1, 6, 1},
                                          {"disk1", 0x2, 7, 2},
                                          {"compact-flash", 0x4, 8, 0},
                                          {"usb", 0x8, 9, 5},
                                          {nullptr, 0, -1, 0}};
    qhost_bootdevs = disks;
    qvt_get_re_info()->num_disks = 2;
    qvt_get_re_info()->set_nextboot = record_nextboot;
    // Trailing spaces after "disk" still produce a code (7). The unlisted "floppy" also produces
    // one (8), not an error.
    write_str("machdep.nextbootdev", "disk  ");
    o << "disk->" << (int)next_code << " ";
    write_str("machdep.nextbootdev", "floppy");
    o << "floppy->" << (int)next_code << " ";
    qvt_get_re_info()->determine_currbootdev = report_bootdev;
    reported_code = 42;
    usable_devs = 0;
    // Code 42 matches no row, so the current device is named "invalid-dev-42".
    qhost_determine_currbootdev();
    o << currbootdev << " ";
    reported_code = 9; // "usb", mask 0x8
    usable_devs = 0x8;
    qhost_determine_currbootdev();
    o << currbootdev << " ";
    // The reported usb row (code 9) is not usable now. The search moves backwards from it and
    // finds compact-flash (mask 0x4) before disk1 (mask 0x2).
    usable_devs = 0x4 | 0x2; // rows before the start first, backwards
    qhost_determine_currbootdev();
    o << currbootdev;
    return o.str();
  });
  EXPECT_EQ(c.out, "[] 0 mask 0x3 read usb1,usb2,lan disk->7 floppy->8 invalid-dev-42 usb "
                   "compact-flash");
}

// ---- disk failure ----

typedef void (*disk_error_fn)(void *, const char *, int);
// Declares the event type so the test can invoke disk-error handlers that the module registered
// during boot.
EVENTHANDLER_DECLARE(disk_error_notify, disk_error_fn);

// Two disk errors produce one switchover request and one relinquish call. The reboot waits 1000
// ticks: nothing new appears after 999, and the reboot message and kern_reboot(0x4) come at tick
// 1000. Console text accumulates, so the second capture repeats the first two lines.
TEST_F(HalvorBoot, DiskFailureActsOnce) {
  Child c = in_child([] {
    provide_kernel();
    kern_boot();
    qvt_chassis_switchover_on_diskfail = 1;
    qvt_failover_on_disk_failure = 1;
    write_int("hw.re.reboot_on_diskfail", 1);
    // Clearing the captures drops boot output, so only the disk-failure reaction is compared.
    kern_capture_clear();
    qkern_record_clear();
    EVENTHANDLER_INVOKE(disk_error_notify, "ada", 0);
    EVENTHANDLER_INVOKE(disk_error_notify, "ada", 1);
    kern_ticks_advance(999);
    std::string before = kern_console_text();
    kern_ticks_advance(1);
    return before + "--\n" + kern_console_text() + "--\n" + qkern_record_text();
  });
  EXPECT_EQ(c.out, "Requesting switchover due to disk failure\n"
                   "Switchover requested due to disk failure\n--\n"
                   "Requesting switchover due to disk failure\n"
                   "Switchover requested due to disk failure\n"
                   "Requesting Reboot due to disk failure on ada0\n"
                   "kern_reboot(0x4)\n--\n"
                   "mastership_relinquish_work(0, 1)\n");
}

// ---- host name ----

TEST_F(HalvorBoot, HostNameForms) {
  // Each call prints its return value; on success it also prints the buffer. 22 matches kEINVAL. A
  // 4-byte buffer too small for "scc-re1" returns 12, and a null buffer returns 22.
  Child c = in_child([] {
    char buf[64];
    std::ostringstream o;
    qvt_product_type = 169;
    qvt_re_type = 180;
    o << qhost_sys_hostname_form(buf, sizeof(buf), 0, 0) << ":" << buf << " ";
    // With sctl_sd_psd_id 11 and form 62 the call fails, while psd 3 produces "gnf3-re1".
    sctl_sd_psd_id = 11;
    o << qhost_sys_hostname_form(buf, sizeof(buf), 62, 0) << " ";
    sctl_sd_psd_id = 3;
    o << qhost_sys_hostname_form(buf, sizeof(buf), 62, 1) << ":" << buf << " ";
    qvt_product_type = 10;
    qvt_re_type = 1;
    o << qhost_sys_hostname_form(buf, sizeof(buf), 16, 1) << ":" << buf << " ";
    o << qhost_sys_hostname_form(buf, sizeof(buf), 0, 2) << " ";
    o << qhost_sys_hostname_form(buf, 4, 16, 1) << " ";
    o << qhost_sys_hostname_form(nullptr, 4, 0, 0);
    return o.str();
  });
  EXPECT_EQ(c.out, "0:fpc0 22 0:gnf3-re1 0:scc-re1 22 12 22");
}

// ---- sysctl handlers ----

typedef void (*clustership_fn)(void *, int, int);
// Every clustership_change event appends "mode/rtb " here, so the order and count of notifications
// can be checked.
std::string cluster_calls;
void on_cluster(void *, int mode, int rtb) {
  cluster_calls += std::to_string(mode) + "/" + std::to_string(rtb) + " ";
}

TEST_F(HalvorBoot, SysctlHandlerEdgeCases) {
  Child c = in_child([] {
    provide_kernel();
    kern_boot();
    std::ostringstream o;
    // FPC online bitmap: mask in the upper half, values in the lower.
    write_int("hw.product.fpc_online_bitmap", 0xf0f2);
    write_int("hw.product.fpc_online_bitmap", (0xffff << 16) | 0xf0f2);
    write_int("hw.product.fpc_online_bitmap", (3 << 16) | 1);
    o << "bitmap 0x" << std::hex << read_int("hw.product.fpc_online_bitmap") << std::dec << "\n";
    // Model text: 80 characters keep the first 63.
    o << "set_model " << write_str("hw.product.set_model", std::string(80, 'm')) << " "
      << read_str("hw.product.model").size() << "\n";
    // MAC texts: a bad one is reported and still kept.
    o << "mac " << write_str("hw.product.fcf_mac_address", "00:1b:c0:de:ad:0f") << " "
      << write_str("hw.product.lcpu_mac_address", "00:1b:zz") << " "
      << read_str("hw.product.lcpu_mac_address") << " "
      << write_str("hw.product.fcf_mac_address", std::string(19, '0')) << "\n";
    // Read-only names.
    o << "ro " << write_str("hw.re.model", "x") << " " << write_int("hw.re.zev_mode", 0) << " "
      << write_str("hw.product.pvi_model", "x") << "\n";
    // Serial number and UUID read as nothing while empty.
    size_t len = 16;
    char buf[16];
    // The empty serial number reads successfully with the returned length set to 0.
    int e = sysctlbyname("hw.re.serialid", buf, &len, nullptr, 0);
    o << "serialid " << e << " len " << len << "\n";
    // Chassis serial number: ENOENT while empty, only the chassis daemon writes.
    len = sizeof(buf);
    e = sysctlbyname("hw.chassis.serialid", buf, &len, nullptr, 0) == 0 ? 0 : errno;
    o << "chassis " << e << " " << write_str("hw.chassis.serialid", "CH1") << " ";
    // Writes as the default thread identity fail with 1. After switching to "brakd" with uid 0,
    // the write succeeds and reads back.
    kern_set_thread_identity("brakd", 0);
    o << write_str("hw.chassis.serialid", "CH1") << " " << read_str("hw.chassis.serialid") << "\n";
    // Chassis MAC addresses: ENOENT while the first byte is 0.
    uint8_t macs[16] = {0x00, 0x11};
    len = sizeof(macs);
    // The caller's buffer starts with 0x00 0x11, and the read fails with 2 (kENOENT) before any
    // write. After writing 2c 6b..., the read returns those bytes.
    e = sysctlbyname("hw.chassis.macaddrs", macs, &len, nullptr, 0) == 0 ? 0 : errno;
    uint8_t w[16] = {0x2c, 0x6b};
    int e2 = sysctlbyname("hw.chassis.macaddrs", nullptr, nullptr, w, sizeof(w)) == 0 ? 0 : errno;
    len = sizeof(macs);
    int e3 = sysctlbyname("hw.chassis.macaddrs", macs, &len, nullptr, 0) == 0 ? 0 : errno;
    o << "macaddrs " << e << " " << e2 << " " << e3 << " " << hex(macs, 2) << "\n";
    // Standalone mode: above 2 refused without telling anyone.
    EVENTHANDLER_REGISTER(clustership_change, on_cluster, nullptr, EVENTHANDLER_PRI_ANY);
    // C++17 evaluates the << operands left to right, so each cluster_calls read sees the writes
    // before it. Value 3 is refused with 22 and no event. 0 and 2 each notify once and succeed.
    o << "standalone " << write_int("hw.re.standalonemode", 3) << " [" << cluster_calls << "] "
      << write_int("hw.re.standalonemode", 0) << " " << write_int("hw.re.standalonemode", 2) << " ["
      << cluster_calls << "] " << get_standalone_mode() << "\n";
    // Writes need root.
    kern_set_thread_identity("someone", 1000);
    // After switching to uid 1000, any write is refused with 1.
    o << "nonroot " << write_int("hw.re.role", 5) << "\n";
    o << "console " << kern_console_text();
    return o.str();
  });
  std::string want = "bitmap 0xf0f1\nset_model 0 63\nmac 0 0 00:1b:zz 22\nro 1 1 1\n"
                     "serialid 0 len 0\nchassis 2 1 0 CH1\nmacaddrs 2 0 0 2c6b\n"
                     "standalone 22 [] 0 0 [0/36736 2/0 ] 2\nnonroot 1\n";
  // Only the prefix is compared, because the console text appended last also holds boot messages.
  EXPECT_EQ(c.out.substr(0, want.size()), want);
  EXPECT_NE(c.out.find("Invalid mac address 00:1b:zz"), std::string::npos);
  EXPECT_EQ(c.out.find("Invalid mac address 00:1b:c0"), std::string::npos);
  (void)kEPERM;
  (void)kENOENT;
  (void)kEINVAL;
}

// ---- status LED ----

uint32_t led_regs[64];
// Register number for which the fake accessor fails; -1 lets every register succeed.
int fail_reg = -1;
// Fake register accessor: op 0 reads led_regs[reg], any other op writes it. Installing it as
// qel_re_fpga_access lets the test watch each register.
int fpga(int op, int reg, uint32_t *v) {
  if (reg == fail_reg) {
    return -1;
  }
  if (op == 0) {
    *v = led_regs[reg];
  } else {
    led_regs[reg] = *v;
  }
  return 0;
}

TEST_F(HalvorBoot, StatusLed) {
  Child c = in_child([] {
    std::ostringstream o;
    // Before the accessor is installed the call returns -1 and prints the error, since there is no
    // access vector yet.
    o << qel_set_mgmt_status_led(0, 1) << " " << kern_console_text();
    qel_re_fpga_access = fpga;
    led_regs[13] = 0x8f;
    led_regs[50] = 0x0;
    // A state beyond its 3-bit field must not reach bit 7 or the LED 0 field.
    o << qel_set_mgmt_status_led(1, 0xfd) << std::hex << " r13=" << led_regs[13]
      << " r50=" << led_regs[50];
    // 0x8f with LED 1 state 0xfd gives 0x8d, so only 5 (0xfd & 7) reaches the low field. LED 0
    // state 0x83 then gives 0xbd, putting 3 into bits 4-6. Bit 7 stays set throughout.
    o << " " << std::dec << qel_set_mgmt_status_led(0, 0x83) << std::hex << " r13=" << led_regs[13]
      << " r50=" << led_regs[50];
    // Making register 13 fail turns the next update into a -1 return.
    fail_reg = 13;
    o << " " << std::dec << qel_set_mgmt_status_led(1, 1);
    return o.str();
  });
  EXPECT_EQ(c.out, "-1 qel_set_mgmt_status_led Error: no RE_FPGA access vector present!\n"
                   "0 r13=8d r50=0 0 r13=bd r50=2 -1");
}

// ---- watchdog ----

TEST_F(HalvorBoot, WatchdogSysctl) {
  Child c = in_child([] {
    std::ostringstream o;
    provide_kernel();
    kern_boot();
    // After boot the watchdog reads 180 seconds, and the last pat value is 38.
    o << "boot " << qkern_wdog_last_pat << " " << read_int("machdep.watchdog") << "\n";
    qkern_record_clear();
    o << "set " << write_int("machdep.watchdog", 60) << " " << read_int("machdep.watchdog") << " "
      << qkern_wdog_last_pat << "\n";
    // -2 is not stored: the read stays 60, and each write pats once with the current setting (36),
    // so two writes give two pats.
    write_int("machdep.watchdog", -2);
    write_int("machdep.watchdog", -2);
    o << "oneshot " << read_int("machdep.watchdog") << "\n" << qkern_record_text();
    return o.str();
  });
  // flsll(180e9) = 38, flsll(60e9) = 36.
  EXPECT_EQ(c.out, "boot 38 180\nset 0 60 36\noneshot 60\nwdog_kern_pat(36)\n"
                   "wdog_kern_pat(36)\n");
  Child d = in_child([] {
    // The sysctl registration switch is set before boot, and dogreset is replaced after boot. A
    // write of 30 then fails with kENXIO.
    kern_sysctl_set_register(1);
    provide_kernel();
    kern_boot();
    dogreset = no_dogreset;
    return std::to_string(write_int("machdep.watchdog", 30));
  });
  EXPECT_EQ(d.out, std::to_string(kENXIO));
}

// ---- the boot program, seen from other processes ----

int run(const std::vector<std::string> &argv) {
  // Runs a program in another process with stdout sent to /dev/null and stderr kept. Exit code 127
  // means execv failed. A process that ends by a signal gives -1.
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char *> av;
    for (const auto &a : argv) {
      av.push_back(const_cast<char *>(a.c_str()));
    }
    av.push_back(nullptr);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execv(av[0], av.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads through the shared store as another process would, with the errno in *err. The text is cut
// at the first NUL within the returned length.
std::string store_str(const char *name, int *err) {
  char buf[256] = "";
  size_t len = sizeof(buf);
  *err = sysctlbyname(name, buf, &len, nullptr, 0) == 0 ? 0 : errno;
  return std::string(buf, strnlen(buf, len));
}

// A failed read becomes -1000 minus errno, which keeps it apart from the -1 the variable starts
// with.
int store_int(const char *name) {
  int v = -1;
  size_t len = sizeof(v);
  return sysctlbyname(name, &v, &len, nullptr, 0) == 0 ? v : -1000 - errno;
}

TEST_F(HalvorBoot, BootProgramLeavesIdentityForOtherProcesses) {
  std::string env;
  // The ARM environment is written as key=value lines into the file the boot program reads with
  // -e.
  for (const auto &[k, v] : kArmEnv) {
    env += std::string(k) + "=" + v + "\n";
  }
  root_.write_file("/boot/loader.env", env);
  std::string envfile = root_.path("/boot/loader.env");
  // After the boot program exits, its values must still be readable from this test process through
  // the store.
  ASSERT_EQ(run({TAVIX_BOOT_PROGRAM, "-e", envfile}), 0);

  int err;
  EXPECT_EQ(store_str("hw.re.model", &err), "VELTRIN NETWORKS");
  EXPECT_EQ(store_str("hw.product.model", &err), "pvi-model");
  EXPECT_EQ(store_str("hw.product.pvi_model", &err), "zelo7240-48t");
  EXPECT_EQ(store_int("hw.re.role"), 64);
  EXPECT_EQ(store_int("hw.re.zev_mode"), 1);
  EXPECT_EQ(store_int("hw.chassis.customerid"), 0);
  EXPECT_EQ(store_int("hw.chassis.oem_model"), 0);
  EXPECT_EQ(store_int("hw.ore.present"), 0);
  EXPECT_EQ(store_int("hw.re.mastership_keepalive"), 2);
  EXPECT_EQ(store_int("hw.ore.alive"), 0);
  EXPECT_EQ(store_int("hw.ore.slotid"), 0);
  EXPECT_EQ(store_str("hw.ore.fxp0_hw_addr", &err), "");
  EXPECT_EQ(err, 0);
  EXPECT_EQ(store_int("hw.qel.product_category"), 3);
  EXPECT_EQ(store_int("hw.re.virt_bme_ifa_config_mask"), 0);
  EXPECT_EQ(store_int("net.tnp.set_tnp_local_addr"), 0);
  // Read-only in the store as in the kernel.
  EXPECT_NE(sysctlbyname("hw.re.model", nullptr, nullptr, "x", 1), 0);
  EXPECT_EQ(errno, kEPERM);
  // The chassis serial number is empty until the chassis daemon writes it.
  store_str("hw.chassis.serialid", &err);
  EXPECT_EQ(err, kENOENT);
  // Run under its own name, the boot program refuses -c with exit 1 and leaves the chassis serial
  // unset. Started through the brakd-boot link, it succeeds.
  EXPECT_EQ(run({TAVIX_BOOT_PROGRAM, "-e", envfile, "-c", "CHX1234"}), 1);
  store_str("hw.chassis.serialid", &err);
  EXPECT_EQ(err, kENOENT);
  std::string brakd = root_.path("/brakd-boot");
  ASSERT_EQ(symlink(TAVIX_BOOT_PROGRAM, brakd.c_str()), 0);
  ASSERT_EQ(run({brakd, "-e", envfile, "-c", "CHX1234"}), 0);
  EXPECT_EQ(store_str("hw.chassis.serialid", &err), "CHX1234");
  EXPECT_EQ(err, 0);
  // Other processes cannot write it behind the module's back.
  EXPECT_NE(sysctlbyname("hw.chassis.serialid", nullptr, nullptr, "FAKE", 4), 0);
  EXPECT_EQ(errno, kEPERM);
  EXPECT_EQ(store_str("hw.chassis.serialid", &err), "CHX1234");
}

} // namespace

namespace {

// ---- MAC names and the management interface ----

TEST_F(HalvorBoot, MacNamesFromTheBoardMap) {
  Child c = in_child([] {
    // Rows appear to be location, a middle field and the MAC index. Location 0 has two rows, so
    // its third use finds none. The map is stored as type 2, which the messages call em, and
    // QVT_MAC_LOC_END ends the map.
    static qvt_re_mac_row em_map[] = {{0, 0, 0}, {0, 0, 1}, {1, 0, 4}, {QVT_MAC_LOC_END, 0, 0}};
    qel_platform_set_re_type();
    qvt_get_re_info()->mac_maps[2] = em_map;
    kern_capture_clear();
    qkern_record_clear();
    // Calls are recorded and console text is cleared first, so only MAC-name requests and errors
    // reach the output.
    qvt_re_mac_lun_incr(1, 2);
    qvt_re_set_ifd_mac(1, 2, 0);
    qvt_re_set_ifd_mac(0, 2, 1);
    qvt_re_set_ifd_mac(0, 2, 2);
    qvt_re_set_ifd_mac(0, 2, 0); // every row of location 0 used
    qvt_re_set_ifd_mac(0, 5, 0); // no map of that type
    qvt_re_mac_lun_incr(0, 8);
    std::string out = qkern_record_text();
    return out + kern_console_text();
  });
  EXPECT_EQ(c.out, "qvt_form_re_mac_name(em, 5, 0, 1)\n"
                   "qvt_form_re_mac_name(em, 0, 1, 0)\n"
                   "qvt_form_re_mac_name(em, 1, 2, 0)\n"
                   "Error: Could not find entry for MAC loc 0 in em map \n"
                   "Error: Could not set RE's IFD MAC for cplane 0 \n"
                   "Error: RE does not have MAC map for mac type 5 (ixgbe), (nil)\n"
                   "Error: Could not set RE's IFD MAC for cplane 0 \n"
                   "Error: RE does not have MAC map for mac type 8 (vtnet)\n");
  // Control plane 3 is out of range, which panics rather than returning an error.
  Child bad = in_child([] {
    qel_platform_set_re_type();
    qvt_re_set_ifd_mac(0, 2, 3);
    return std::string("returned");
  });
  EXPECT_EQ(bad.out.substr(0, bad.out.find('\n')),
            "PANIC: qvt_re_set_ifd_mac: invoked with invalid arguments loc=0, type=2, cplane=3");
}

TEST_F(HalvorBoot, ManagementInterfaceRename) {
  Child c = in_child([] {
    // Without gmac0 the call returns 1 and reports it missing. With both gmac0 and me0 present it
    // still returns 1, unable to rename. Console text accumulates, so the first message appears
    // twice.
    std::string out = std::to_string(dc_re_arm_interface_setup()) + " ";
    out += kern_console_text();
    qkern_if_add("gmac0");
    qkern_if_add("me0");
    out += std::to_string(dc_re_arm_interface_setup()) + " ";
    return out + kern_console_text();
  });
  EXPECT_EQ(c.out, "1 dc_re_arm_interface_setup: Error:: gmac0 interface is not found!!\n"
                   "1 dc_re_arm_interface_setup: Error:: gmac0 interface is not found!!\n"
                   "dc_re_arm_interface_setup: Error:: Cannot change gmac0 to me0!!\n");
}

} // namespace
