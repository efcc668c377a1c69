// Bridge tests: the module's boot after halvor in stage order, the load
// refused without the device-route module, and the receive-path choice by
// routing-engine type.
#include "kelvo_suite.h"

namespace {

using namespace tavix::kelvo_test;

// ---- boot ----

TEST_F(Kelvo, BootsAfterHalvorInStageOrder) {
  // in_child runs the lambda in a child process and hands back its exit status and the string it
  // returned, so the boot's global state stays in the child.
  Child c = in_child([] {
    provide_kernel();
    arm_env();
    kern_boot();
    std::ostringstream o;
    o << "loaded " << kern_module_loaded("halvor") << kern_module_loaded("kelvo") << "\n";
    // kelvo's stages, and halvor's miscellaneous-properties step before them.
    std::istringstream trace(kern_boot_trace());
    std::string line;
    while (std::getline(trace, line)) {
      for (const char *name : {"qvt_re_misc", "bme_platf", "kelvomodule", "bme_attach", "bme_lb",
                               "eio_domain", "halvormodule"}) {
        // Each trace line starts with a 16-character prefix, e.g. "3100000:0000000 " (two
        // seven-digit fields, a colon and a space), followed by the name. Exact equality keeps at
        // most one line per name, and lines print in trace order, so the expected text fixes
        // halvormodule first.
        if (line.size() > 16 && line.substr(16) == name) {
          o << line << "\n";
        }
      }
    }
    o << "handle " << (kernel_kelvo_h != nullptr) << "\n";
    // Each comparison prints 1 when the pointer was set to kelvo's own function, so "111111" means
    // all six were installed.
    o << "fptrs " << (kelvo_register_fptr == kelvo_register)
      << (kelvo_deregister_fptr == kelvo_deregister)
      << (kelvo_cinfo_update_fptr == kelvo_cinfo_update)
      << (kelvo_vcp_mim_update_fptr == kelvo_vcp_mim_update)
      << (kelvo_cinfo_dump_fptr == kelvo_debug_cinfo_dump) << (kelvo_rx_fptr == kelvo_rx) << "\n";
    // The same check for the three qvt_ hooks, expected as "111".
    o << "vc " << (qvt_kelvo_reg == kelvo_kernel_register_ifd)
      << (qvt_kelvo_dereg == kelvo_kernel_deregister) << (qvt_kelvo_rx == kelvo_kernel_rx_pkt)
      << "\n";
    std::string snap = table_snapshot();
    // Slots are matched as literal text in the snapshot; 1 means that slot number maps to that
    // function.
    for (const char *slot :
         {"412 -> qel_get_ttp_ip_output_addr", "416 -> bme_localttp_ip_output"}) {
      o << slot << ": " << (snap.find(slot) != std::string::npos) << "\n";
    }
    // The expected "0 45" pins what kern_module_event reports for kelvo's events 1 and 2.
    o << "events " << kern_module_event("kelvo", 1) << " " << kern_module_event("kelvo", 2);
    return o.str();
  });
  // ASSERT stops before the text comparison when the child failed, and streams its output for
  // diagnosis.
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, "loaded 11\n"
                   "3100000:0000000 halvormodule\n"
                   "3100000:1000000 bme_platf\n"
                   "3800000:0000001 qvt_re_misc\n"
                   "3800000:0000002 kelvomodule\n"
                   "3800000:0000003 bme_attach\n"
                   "4800000:1000000 bme_lb\n"
                   "8800000:1000000 eio_domain\n"
                   "handle 1\n"
                   "fptrs 111111\n"
                   "vc 111\n"
                   "412 -> qel_get_ttp_ip_output_addr: 1\n"
                   "416 -> bme_localttp_ip_output: 1\n"
                   "events 0 45");
}

// A kernel whose device-route module goes away after halvor loaded (halvor
// needs it too): kelvo's load is refused.
bool withdraw_kalmet;
// Registered below with SYSINIT, so it runs in every kern_boot of this binary. It acts only where
// withdraw_kalmet was set, which only the child of LoadIsRefusedWithoutKalmet does.
void kalmet_withdraw(void *) {
  if (withdraw_kalmet) {
    kern_module_withdraw("kalmet");
  }
}
// SI_SUB_DRIVERS puts the withdrawal between halvor's load and kelvo's, as the expected "10"
// (halvor in, kelvo out) shows.
SYSINIT(test_kalmet_withdraw, SI_SUB_DRIVERS, SI_ORDER_ANY, kalmet_withdraw, NULL);

TEST_F(Kelvo, LoadIsRefusedWithoutKalmet) {
  Child c = in_child([] {
    provide_kernel();
    arm_env();
    withdraw_kalmet = true;
    kern_boot();
    return std::to_string(kern_module_loaded("halvor")) +
           std::to_string(kern_module_loaded("kelvo")) + " " +
           std::to_string(kernel_kelvo_h != nullptr) + " " +
           std::to_string(strstr(kern_console_text(), "KLD kelvo: depends on kalmet") != nullptr);
  });
  // Halvor loaded, kelvo not, no handle, and the console names the missing dependency.
  EXPECT_EQ(c.out, "10 0 1");
}

TEST_F(Kelvo, VirtualReRelaysAndLooksUpItsEmInterfaces) {
  Child c = in_child([] {
    // Type 180 with VM mode on selects kelvo_zev_rx; the same type without VM mode yields kelvo_rx
    // in ReceivePathByReType.
    qvt_re_type = 180;
    qvt_set_re_vm_mode(1);
    qkern_re_vm_sysctls(1, 2);
    // Only em0 and em2 exist, so the modevent's lookups of em1 and em3 fail and are logged, giving
    // em1:1 and em3:1 below.
    kern_ifnet_add("em0", kPhysMac.data(), 1500);
    kern_ifnet_add("em2", kVcpMac.data(), 1500);
    int r = kelvo_kernel_modevent(nullptr, 0, nullptr);
    std::ostringstream o;
    o << r << " zev " << (kelvo_rx_fptr == kelvo_zev_rx) << " vm_index " << vm_index;
    // Prints 1 when no hook is named for slot 416: in this mode only the 412 hook is installed,
    // unlike the boot test.
    o << " 416 " << (qpf_hook_name(qpf_props(), QPF_P_LOCAL_TTP_OUTPUT) == nullptr);
    o << " 412 " << qpf_hook_name(qpf_props(), QPF_P_TTP_IP_OUTPUT_ADDR);
    for (const char *n : {"em0", "em1", "em2", "em3"}) {
      o << " " << n << ":" << logged(std::string("<6>kelvo_kernel_modevent : could not find ") + n);
    }
    return o.str();
  });
  EXPECT_EQ(c.out, "0 zev 1 vm_index 2 416 1 412 qel_get_ttp_ip_output_addr em0:0 em1:1 em2:0 "
                   "em3:1");
}

TEST_F(Kelvo, ReceivePathByReType) {
  // The relay types, the virtual RE without VM mode, and their neighbours.
  struct Case {
    int re_type;
    const char *path;
  } cases[] = {
      {72, "rx"},   {73, "vup"}, {74, "vup"},  {75, "rx"},   {76, "vup"},  {77, "vup"},
      {78, "rx"},   {82, "vup"}, {83, "vup"},  {84, "rx"},   {130, "rx"},  {131, "vup"},
      {132, "vup"}, {133, "rx"}, {175, "rx"},  {176, "vup"}, {177, "vup"}, {178, "vup"},
      {179, "rx"},  {180, "rx"}, {181, "vup"}, {182, "rx"},
  };
  // Each type runs in its own child, so the previous case's function pointer cannot carry over.
  for (const Case &k : cases) {
    SCOPED_TRACE(k.re_type);
    Child c = in_child([&] {
      qvt_re_type = k.re_type;
      kelvo_qkernel_init();
      // "other" catches any third path, such as kelvo_zev_rx, which none of these types may select
      // without VM mode.
      return std::string(kelvo_rx_fptr == kelvo_vup_rx ? "vup"
                         : kelvo_rx_fptr == kelvo_rx   ? "rx"
                                                       : "other");
    });
    EXPECT_EQ(c.out, k.path);
  }
}

} // namespace
