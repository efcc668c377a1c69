// Run-time binding: every name libdovar uses from the host or from another
// library of the process, looked up once with dlsym(RTLD_DEFAULT) from one
// table. The library links nothing but the C library, so a name that is
// missing in the process is found here, not at load time: the lookup reports
// it (syslog, and the client's error sink when that one is bound) and
// answers NULL, and the operation that needed it fails.
#ifndef TAVIX_LIB_PEER_RE_SRC_BIND_H
#define TAVIX_LIB_PEER_RE_SRC_BIND_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "dovar_host.h"

// Names of the other deliverables, declared by their own public headers:
// only their types are used here (decltype in H below), never a link. A
// changed parameter or result type in one of those headers therefore fails
// this library's compile instead of reaching a call through the wrong type.
#include "ddl_access.h"     // libvarnel: command records, typed readers
#include "ddl_groups.h"     // libvarnel: group views
#include "ddl_store.h"      // libvarnel: open, find, traverse
#include "fips_mode.h"      // libpelsa
#include "logging.h"        // platform logging
#include "mchassis.h"       // platform identity
#include "mgmt_sock.h"      // libmoxet: management-socket connections
#include "nmchassis.h"      // platform identity
#include "path_table.h"     // libmoxet: path getters
#include "platform_hooks.h" // platform hooks
#include "product_info.h"   // platform identity
#include "qvt_hostname.h"   // platform identity: engine host names
#include "qvt_sysctl.h"     // platform identity
#include "rcmd_rt.h"        // libpelsa: remote command
#include "re_names.h"       // platform identity: other engines' names
#include "sysctl_store.h"   // platform sysctl
#include "sysroot.h"        // platform system root
#include "tnp_hosts.h"      // internal host table
#include "ui_names.h"       // platform identity: display names
#include "xmlout.h"         // XML output: the method slots and their types

namespace tavix::dovar {

// X(name): every bound name, functions and data alike.
#define DOVAR_BOUND_NAMES(X)                                                                       \
  X(mgmt_peer_create)                                                                              \
  X(mgmt_peer_close)                                                                               \
  X(mgmt_peer_name)                                                                                \
  X(mgmt_peer_get_stream_in_timeout)                                                               \
  X(mgmt_peer_set_stream_in_timeout)                                                               \
  X(mgmt_peer_set_nonblocking)                                                                     \
  X(mgmt_peer_get_state)                                                                           \
  X(mgmt_peer_get_fd)                                                                              \
  X(mgmt_peer_buffered)                                                                            \
  X(mgmt_peer_get_xml)                                                                             \
  X(mgmt_peer_eof)                                                                                 \
  X(mgmt_peer_send_line)                                                                           \
  X(mgmt_peer_write)                                                                               \
  X(mgmt_peer_process_unsolicited)                                                                 \
  X(mgmt_peer_flush_output)                                                                        \
  X(xml_initial_handshake)                                                                         \
  X(xml_send_rpc)                                                                                  \
  X(xml_input_match)                                                                               \
  X(xml_send_mode)                                                                                 \
  X(is_xml_error_tag)                                                                              \
  X(xml_attr_xmlns)                                                                                \
  X(xml_emit_commit_results)                                                                       \
  X(xml_set_rtti_send_metod)                                                                       \
  X(xml_set_rtti_get_method)                                                                       \
  X(xml_set_rtti_eof_method)                                                                       \
  X(xml_set_send_method)                                                                           \
  X(xml_set_get_method)                                                                            \
  X(xml_set_eof_method)                                                                            \
  X(tavs_error)                                                                                    \
  X(tavs_warning)                                                                                  \
  X(tavs_dbgout)                                                                                   \
  X(commit_progress)                                                                               \
  X(popen_by_ext)                                                                                  \
  X(pclose_by_ext)                                                                                 \
  X(file_lock)                                                                                     \
  X(file_unlock)                                                                                   \
  X(is_qenu_controller)                                                                            \
  X(ui_compress_config_files)                                                                      \
  X(ui_compress_encrypt_config_files)                                                              \
  X(peer_re_name)                                                                                  \
  X(mchassis_re_set_connected_name)                                                                \
  X(db_get_revision)                                                                               \
  X(db_set_revision)                                                                               \
  X(db_clear_commit_revision_data)                                                                 \
  X(db_ephemeral_commit_revision_parse)                                                            \
  X(tavix_time_isostr_nolocal)                                                                     \
  X(rcmd_rt)                                                                                       \
  X(qeks_support_is)                                                                               \
  X(get_mgmt_interface_type)                                                                       \
  X(mgmt_sock_get_xml)                                                                             \
  X(ms_peer_send_line)                                                                             \
  X(mgmt_sock_xml_eof)                                                                             \
  X(path_veltrin_sync_other_re)                                                                    \
  X(path_veltrin_data)                                                                             \
  X(platform_hook_call)                                                                            \
  X(tnp_gethostbyname)                                                                             \
  X(sysroot_path)                                                                                  \
  X(sysctlbyname)                                                                                  \
  X(db_open2)                                                                                      \
  X(db_close)                                                                                      \
  X(db_root_get)                                                                                   \
  X(db_find_by_name)                                                                               \
  X(db_traverse_container)                                                                         \
  X(ddl_clear_ref)                                                                                 \
  X(dop_test_flags_version)                                                                        \
  X(dax_get_stringr_by_name)                                                                       \
  X(dax_get_toggle_by_name)                                                                        \
  X(ddl_groups_create)                                                                             \
  X(ddl_groups_destroy)                                                                            \
  X(nmchassis_is_node_virt_platform)                                                               \
  X(nmchassis_is_system_domain)                                                                    \
  X(mchassis_is_switch_chassis)                                                                    \
  X(mchassis_is_lcc)                                                                               \
  X(nmchassis_cluster_is_enabled)                                                                  \
  X(nmchassis_get_local_re_tnp_addr)                                                               \
  X(product_info_data)                                                                             \
  X(nmchassis_is_virtual_chassis)                                                                  \
  X(mchassis_is_virtual_chassis)                                                                   \
  X(qvt_sysctl_get_re_slotid)                                                                      \
  X(mchassis_get_lcc_number)                                                                       \
  X(nmchassis_is_sfc)                                                                              \
  X(nmchassis_is_psd)                                                                              \
  X(mchassis_cluster_node_name)                                                                    \
  X(nmchassis_ui_get_local_node_virt_name)                                                         \
  X(qvt_hostname_form_chassis_re)                                                                  \
  X(qvt_hostname_form_chassis_ore)                                                                 \
  X(nqvt_hostname_form_chassis_re)                                                                 \
  X(nqvt_hostname_form_chassis_ore)                                                                \
  X(qvt_hostname_form_scc_re)                                                                      \
  X(qvt_hostname_form_scc_ore)                                                                     \
  X(qvt_hostname_form_virtual_chassis_re)                                                          \
  X(qvt_hostname_form_virtual_chassis_ore)                                                         \
  X(qvt_hostname_form_single_re)                                                                   \
  X(qvt_hostname_form_single_ore)                                                                  \
  X(mgmt_peer_set_state)                                                                           \
  X(ddl_get_value_length)                                                                          \
  X(ddl_get_value_string)                                                                          \
  X(get_network_slices_gnf_ids)                                                                    \
  X(ddl_build_original_command)                                                                    \
  X(ddl_build_remove_arg)                                                                          \
  X(vosd_command_client)                                                                           \
  X(vosd_is_fabric_configured)                                                                     \
  X(xml_escaped_size)                                                                              \
  X(xml_escape)                                                                                    \
  X(xml_output)                                                                                    \
  X(rcp_wait_file)                                                                                 \
  X(add_scripts)                                                                                   \
  X(child_alloc)                                                                                   \
  X(child_arg_add)                                                                                 \
  X(child_set_xml_mode)                                                                            \
  X(child_fork)                                                                                    \
  X(child_status)                                                                                  \
  X(child_free)                                                                                    \
  X(logging_event)                                                                                 \
  X(mchassis_is_vc_master)                                                                         \
  X(mchassis_lcc_is_present)                                                                       \
  X(mchassis_get_lcc_name)                                                                         \
  X(nmchassis_ui_is_switch_chassis_master)                                                         \
  X(mchassis_get_all_lcc_res)                                                                      \
  X(mchassis_get_all_remote_vc_members)                                                            \
  X(mchassis_vc_member_is_present)                                                                 \
  X(mchassis_get_vc_member_name)                                                                   \
  X(nmchassis_ui_is_primary_chassis)                                                               \
  X(nmchassis_ui_get_all_secondary_chassis_re_names)                                               \
  X(nmchassis_is_mc_qora_virtual_chassis)                                                          \
  X(nmchassis_is_re_protocol_master)                                                               \
  X(nmchassis_is_re_protocol_backup)

// One enumerator per entry of DOVAR_BOUND_NAMES, in the table's order, so kBind_mgmt_peer_create
// is 0, kBind_mgmt_peer_close is 1, and so on. kBindCount ends up equal to the number of names and
// sizes both g_bound_slots and the name table in bind.cpp. That name table is built from the same
// macro, so an id indexes the matching slot and string in both arrays. A new name is added only to
// DOVAR_BOUND_NAMES. For H and HQ to compile, it must also be declared at global scope by one of
// the headers included above.
enum BoundId : int {
#define DOVAR_ID(n) kBind_##n,
  DOVAR_BOUND_NAMES(DOVAR_ID)
#undef DOVAR_ID
      kBindCount
};

// The slots of the names found so far (NULL: not looked up, or missing).
// Inline readers: the relay asks for several names per token it relays.
extern void *g_bound_slots[kBindCount] __attribute__((visibility("hidden")));

// The lookups behind bound and bound_quiet, for a slot still empty.
void *bind_lookup(BoundId id);
// Calls bind_lookup, which stores its result in the slot even when that result is NULL, so a
// missing name is looked up again on its next use. On NULL it writes a LOG_ERR syslog line. Unless
// the missing name is tavs_error itself, it also sends the same text to the client through
// tavs_error, fetched with bound_quiet. If it used bound instead and tavs_error were missing, the
// report would call this function again for tavs_error. The result is passed back unchanged.
void *bind_lookup_reported(BoundId id);

// The address of a bound name, or NULL after reporting it missing.
inline void *bound(BoundId id) {
  // A filled slot is returned with no dlsym. An empty slot cannot tell "not looked up yet" from
  // "missing", so each call for a missing name repeats the lookup and the report. Example: if the
  // host lacks xml_output, every H(xml_output) logs once more and yields NULL.
  void *p = g_bound_slots[id];
  return p != nullptr ? p : bind_lookup_reported(id);
}
// The address of a bound name without a report (optional names).
inline void *bound_quiet(BoundId id) {
  // The same fast path as bound, but an empty slot goes to bind_lookup, which fills the slot
  // without any report. A NULL answer here is silent, so the caller decides whether that is an
  // error. bind_lookup_reported uses this reader to reach tavs_error without recursing into its
  // own report.
  void *p = g_bound_slots[id];
  return p != nullptr ? p : bind_lookup(id);
}
// The address of a data name (no table entry needed): dlsym, NULL when absent.
void *bound_data(const char *name);

} // namespace tavix::dovar

// H(name): the bound function, typed as its declaration, or NULL.
#define H(n) (reinterpret_cast<decltype(&::n)>(::tavix::dovar::bound(::tavix::dovar::kBind_##n)))
// HQ is like H but goes through bound_quiet, so a missing name produces no syslog line or client
// error. Both macros cast the slot to the exact pointer type of the global declaration via
// decltype(&::n), so a call made through them is checked against the header's prototype. Both can
// also yield a null function pointer: every caller must test the result before calling it, for
// example checking that HQ(tavs_dbgout) is non-null first.
#define HQ(n)                                                                                      \
  (reinterpret_cast<decltype(&::n)>(::tavix::dovar::bound_quiet(::tavix::dovar::kBind_##n)))

#endif
