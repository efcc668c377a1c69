// The DDoS protection group tables handed to the kernel: the 44-group
// table of the gilva forwarding path and the 122-group table of the
// lorvane chipset. Each group names its policers; the aggregate policer of
// a group polices all its traffic. Rates are packets per second, bursts
// packets; the parameter block holds the enable byte (2 for the aggregate,
// 0 for the others), the priority byte, the recovery time-out (120 s) and
// the violation report interval (300 s).
// Generated once from the group lists; edit the rows here. The tables are
// kept one row per line (clang-format off) so they read as tables.
#include "halvor.h"

namespace tavix::halvor {
namespace {

// The parameter block's fixed values: no priority, the recovery time-out
// and the violation report interval in seconds.
constexpr uint8_t kNoPriority = 0xff;
// Written as the fourth element of the parameter block by policer(), so this one value reaches all
// 167 policer rows of both tables: 45 in the 44-group table, where vchassis has two, and 122 in
// the other. A change here changes every group at once; there is no per-row override.
constexpr uint32_t kRecoverySecs = 120;
// Held as uint16_t, so the constant can go up to 65535 seconds. Like the recovery time-out,
// policer() writes it into every policer row of both tables, and no row sets its own.
constexpr uint16_t kReportIntervalSecs = 300;

// The enable byte: 2 for a group's aggregate policer, 0 for the others.
enum Enable : uint8_t { kOther = 0, kAggregate = 2 };

// One policer row: rate in packets per second, burst in packets. Constant
// initialisation: the tables are built at compile time.
constexpr ddos_policer policer(const char *name, const char *display, const char *descr,
                               uint32_t id, uint32_t pps, uint32_t burst, Enable enable) {
  // The values go into ddos_policer positionally, in its member order: name, display name,
  // description, id, rate, burst, then the parameter block. If those members were ever reordered,
  // the values would land in the wrong members wherever the types still convert. Inside the block,
  // only the enable byte comes from the caller. Priority is always kNoPriority, and the two zero
  // arrays stay zero in every row, so a group cannot get a priority through this helper.
  return {name,
          display,
          descr,
          id,
          pps,
          burst,
          {enable, kNoPriority, {0, 0}, kRecoverySecs, kReportIntervalSecs, {0, 0, 0, 0, 0}}};
}

} // namespace
} // namespace tavix::halvor

using tavix::halvor::kAggregate;
using tavix::halvor::kOther;
using tavix::halvor::policer;

// clang-format off
extern "C" {

// The only group in either table with two policers. The aggregate takes the group's base id,
// 0x100, and the unclassified policer takes the next id, 0x101, with enable byte 0 from kOther. In
// this table a policer id is the row number, counting from 1, shifted left eight bits. vchassis is
// row 1 with group id 0x10001, so its aggregate is 0x100. These arrays are declared ahead of the
// group table because its rows take their addresses.
static const struct ddos_policer g44_vchassis[] = {
    policer("aggregate", "Aggregate", "Aggregate for all vchassis traffic", 0x100, 2000, 200, kAggregate),
    policer("unclassified", "Unclassified", "Unclassified vchassis traffic", 0x101, 2000, 200, kOther),
};
// Row 2, so 0x200. In the 122-group table igmp is 0x500 and 0x200 belongs to icmp, so a policer id
// means something only within its own table.
static const struct ddos_policer g44_igmp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all igmp traffic", 0x200, 2000, 200, kAggregate),
};
// Third row, group id 0x10003, hence policer id 0x300. The low byte stays 00 because the group has
// a single policer.
static const struct ddos_policer g44_ospf[] = {
    policer("aggregate", "Aggregate", "Aggregate for all ospf traffic", 0x300, 2000, 200, kAggregate),
};
// Group 0x10004 maps to 0x400 by the same shift. The 122-group table gives rsvp 0x3800 instead.
static const struct ddos_policer g44_rsvp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all rsvp traffic", 0x400, 2000, 200, kAggregate),
};
// Row 5, 0x500. At the common 2000 pps, the 200-packet burst equals 0.1 s of traffic at the full
// rate.
static const struct ddos_policer g44_rip[] = {
    policer("aggregate", "Aggregate", "Aggregate for all rip traffic", 0x500, 2000, 200, kAggregate),
};
// Row 6, 0x600. The bfd group of the 122-group table is 0x3e00 and sits beside separate bfdv6 and
// bfd-micro groups.
static const struct ddos_policer g44_bfd[] = {
    policer("aggregate", "Aggregate", "Aggregate for all bfd traffic", 0x600, 2000, 200, kAggregate),
};
// Seventh row, 0x700. The 122-group table places ldp at 0x4100.
static const struct ddos_policer g44_ldp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all ldp traffic", 0x700, 2000, 200, kAggregate),
};
// 3000 pps, the highest rate in either table. With the common 200-packet burst, the burst covers
// about 67 ms of traffic at the full rate, against 100 ms for the 2000 pps groups.
static const struct ddos_policer g44_bgp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all bgp traffic", 0x800, 3000, 200, kAggregate),
};
// Row 9, 0x900, with the common 2000 pps and 200 packets.
static const struct ddos_policer g44_lacp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all lacp traffic", 0x900, 2000, 200, kAggregate),
};
// Row 10 gives 0xa00 because the ids are hexadecimal. The tenth group is 0x1000a, not 0x10010.
static const struct ddos_policer g44_stp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all stp traffic", 0xa00, 2000, 200, kAggregate),
};
// Row 11, 0xb; the lldp policer is 0xb00 and its group 0x1000b.
static const struct ddos_policer g44_lldp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all lldp traffic", 0xb00, 2000, 200, kAggregate),
};
// One of the reduced rates: 500 pps with the usual 200-packet burst. The burst therefore covers
// 0.4 s at the full rate, four times the 0.1 s of the 2000 pps groups. The arp policer of the
// 122-group table uses the same pair.
static const struct ddos_policer g44_arp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all arp traffic", 0xc00, 500, 200, kAggregate),
};
// Row 13, 0xd00. The 122-group table keeps pvstp in use alongside separate pvrst and mstp groups.
static const struct ddos_policer g44_pvstp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all pvstp traffic", 0xd00, 2000, 200, kAggregate),
};
// Row 14, 0xe00. The 122-group table has isis at 0x4a00 as well as separate isis-l1 and isis-l2
// groups.
static const struct ddos_policer g44_isis[] = {
    policer("aggregate", "Aggregate", "Aggregate for all isis traffic", 0xe00, 2000, 200, kAggregate),
};
// The only policer in this table with a burst other than 200: 50 pps and 10 packets. The burst is
// thus 0.2 s at the full rate. The ttl policer of the 122-group table has the same pair.
static const struct ddos_policer g44_ttl[] = {
    policer("aggregate", "Aggregate", "Aggregate for all ttl traffic", 0xf00, 50, 10, kAggregate),
};
// Its group row is the only one in this table flagged DDOS_F_IN_USE_OTHER_POLICY. The policer
// itself is built like the others: 2000 pps, 200 packets, and id 0x1000 for row 16.
static const struct ddos_policer g44_ip_opt[] = {
    policer("aggregate", "Aggregate", "Aggregate for all ip-opt traffic", 0x1000, 2000, 200, kAggregate),
};
// Row 17 is 0x11 in hexadecimal, hence 0x1100.
static const struct ddos_policer g44_redirect[] = {
    policer("aggregate", "Aggregate", "Aggregate for all redirect traffic", 0x1100, 2000, 200, kAggregate),
};
// The description says fw-host while the array name uses fw_host. Nothing ties the string to the
// group row, so a rename must edit both.
static const struct ddos_policer g44_fw_host[] = {
    policer("aggregate", "Aggregate", "Aggregate for all fw-host traffic", 0x1200, 2000, 200, kAggregate),
};
// Row 19, 0x13, gives 0x1300. The 122-group table has ntp at 0x1700 and a separate ntp-v6 group.
static const struct ddos_policer g44_ntp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all ntp traffic", 0x1300, 2000, 200, kAggregate),
};
// Row 20, 0x14, gives 0x1400.
static const struct ddos_policer g44_ndpv6[] = {
    policer("aggregate", "Aggregate", "Aggregate for all ndpv6 traffic", 0x1400, 2000, 200, kAggregate),
};
// Row 21, 0x1500. This is a group of its own, distinct from the unclassified policer 0x101 inside
// vchassis.
static const struct ddos_policer g44_uncls[] = {
    policer("aggregate", "Aggregate", "Aggregate for all uncls traffic", 0x1500, 2000, 200, kAggregate),
};
// Row 22, 0x1600. l2pt is in use in both tables.
static const struct ddos_policer g44_l2pt[] = {
    policer("aggregate", "Aggregate", "Aggregate for all l2pt traffic", 0x1600, 2000, 200, kAggregate),
};
// Row 23, 0x1700. In the 122-group table the matching vxlan-v6 group is marked not supported.
static const struct ddos_policer g44_vxlan[] = {
    policer("aggregate", "Aggregate", "Aggregate for all vxlan traffic", 0x1700, 2000, 200, kAggregate),
};
// Reduced to 1500 pps, so the 200-packet burst equals about 133 ms at the full rate. Its group
// row's description lists services instead of the generic text of the other rows.
static const struct ddos_policer g44_localnh[] = {
    policer("aggregate", "Aggregate", "Aggregate for all localnh traffic", 0x1800, 1500, 200, kAggregate),
};
// The group id 0x20019 carries 2 above the low part where most rows carry 1. The policer id still
// follows the low part 0x19, giving 0x1900.
static const struct ddos_policer g44_vcipc_udp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all vcipc-udp traffic", 0x1900, 2000, 200, kAggregate),
};
// The group id 0x3001a has 3 in its upper part. The policer follows the low part 0x1a, giving
// 0x1a00.
static const struct ddos_policer g44_sample_source[] = {
    policer("aggregate", "Aggregate", "Aggregate for all sample-source traffic", 0x1a00, 2000, 200, kAggregate),
};
// The group id 0x3001b, like sample-source, has 3 in its upper part. The policer is 0x1b00.
static const struct ddos_policer g44_sample_dest[] = {
    policer("aggregate", "Aggregate", "Aggregate for all sample-dest traffic", 0x1b00, 2000, 200, kAggregate),
};
// Row 28, 0x1c, gives 0x1c00.
static const struct ddos_policer g44_l3mtu_fail[] = {
    policer("aggregate", "Aggregate", "Aggregate for all l3mtu-fail traffic", 0x1c00, 2000, 200, kAggregate),
};
// Row 29, 0x1d00. The 122-group table puts garp-reply at 0x2000.
static const struct ddos_policer g44_garp_reply[] = {
    policer("aggregate", "Aggregate", "Aggregate for all garp-reply traffic", 0x1d00, 2000, 200, kAggregate),
};
// Row 30, 0x1e00.
static const struct ddos_policer g44_ipmc_reserved[] = {
    policer("aggregate", "Aggregate", "Aggregate for all ipmc-reserved traffic", 0x1e00, 2000, 200, kAggregate),
};
// Row 31, 0x1f, gives 0x1f00, the last id before the hexadecimal carry.
static const struct ddos_policer g44_resolve[] = {
    policer("aggregate", "Aggregate", "Aggregate for all resolve traffic", 0x1f00, 2000, 200, kAggregate),
};
// Row 32 is 0x20, so the policer is 0x2000. The carry is why the ids jump from 0x1f00 to 0x2000.
static const struct ddos_policer g44_l3dest_miss[] = {
    policer("aggregate", "Aggregate", "Aggregate for all l3dest-miss traffic", 0x2000, 2000, 200, kAggregate),
};
// Row 33, 0x2100.
static const struct ddos_policer g44_l3nhop[] = {
    policer("aggregate", "Aggregate", "Aggregate for all l3nhop traffic", 0x2100, 2000, 200, kAggregate),
};
// This group appears only in the 44-group table. It is row 34, 0x22, so the policer is 0x2200.
static const struct ddos_policer g44_l3mc_sgv_hit_icl[] = {
    policer("aggregate", "Aggregate", "Aggregate for all l3mc-sgv-hit-icl traffic", 0x2200, 2000, 200, kAggregate),
};
// Row 35, 0x2300.
static const struct ddos_policer g44_martian_address[] = {
    policer("aggregate", "Aggregate", "Aggregate for all martian-address traffic", 0x2300, 2000, 200, kAggregate),
};
// Row 36, 0x2400.
static const struct ddos_policer g44_urpf_fail[] = {
    policer("aggregate", "Aggregate", "Aggregate for all urpf-fail traffic", 0x2400, 2000, 200, kAggregate),
};
// Row 37, 0x2500.
static const struct ddos_policer g44_ipmcast_miss[] = {
    policer("aggregate", "Aggregate", "Aggregate for all ipmcast-miss traffic", 0x2500, 2000, 200, kAggregate),
};
// Row 38, 0x2600.
static const struct ddos_policer g44_nonucast_switch[] = {
    policer("aggregate", "Aggregate", "Aggregate for all nonucast-switch traffic", 0x2600, 2000, 200, kAggregate),
};
// Row 39, 0x2700.
static const struct ddos_policer g44_unknown_l2mc[] = {
    policer("aggregate", "Aggregate", "Aggregate for all unknown-l2mc traffic", 0x2700, 2000, 200, kAggregate),
};
// The group id 0x40028 carries 4 in its upper part. The policer follows the low part, giving
// 0x2800.
static const struct ddos_policer g44_fip_snooping[] = {
    policer("aggregate", "Aggregate", "Aggregate for all fip-snooping traffic", 0x2800, 2000, 200, kAggregate),
};
// Row 41, 0x2900.
static const struct ddos_policer g44_pim_data[] = {
    policer("aggregate", "Aggregate", "Aggregate for all pim-data traffic", 0x2900, 2000, 200, kAggregate),
};
// Row 42, 0x2a00.
static const struct ddos_policer g44_pim_ctrl[] = {
    policer("aggregate", "Aggregate", "Aggregate for all pim-ctrl traffic", 0x2a00, 2000, 200, kAggregate),
};
// Row 43, 0x2b00. The 122-group table gives ospf-hello 0x2c00, which this table uses for dhcpv4v6.
static const struct ddos_policer g44_ospf_hello[] = {
    policer("aggregate", "Aggregate", "Aggregate for all ospf-hello traffic", 0x2b00, 2000, 200, kAggregate),
};
// Last of the 44. Row 44 is 0x2c, so the policer is 0x2c00 and the group 0x1002c. The 122-group
// table gives the same group name 0x2f00.
static const struct ddos_policer g44_dhcpv4v6[] = {
    policer("aggregate", "Aggregate", "Aggregate for all dhcpv4v6 traffic", 0x2c00, 2000, 200, kAggregate),
};
// The explicit bound of 44 fixes the size. With fewer initialisers, the missing rows would be
// zero-filled, with null names and policer pointers. With more, compilation fails. Each row gives
// the names, the description and the group id, whose low part is the row number counting from 1.
// For example, arp is row 12 with 0x1000c and policer 0xc00. The sixth field is 265 in every row,
// and the flag is DDOS_F_IN_USE except on ip-opt.
const struct ddos_group ddos_group_table_gilva[44] = {
    {"vchassis", "VCHASSIS", "vchassis traffic", 0x10001, 0, 265, DDOS_F_IN_USE, 0, g44_vchassis},
    {"igmp", "IGMP", "igmp traffic", 0x10002, 0, 265, DDOS_F_IN_USE, 0, g44_igmp},
    {"ospf", "OSPF", "ospf traffic", 0x10003, 0, 265, DDOS_F_IN_USE, 0, g44_ospf},
    {"rsvp", "RSVP", "rsvp traffic", 0x10004, 0, 265, DDOS_F_IN_USE, 0, g44_rsvp},
    {"rip", "RIP", "rip traffic", 0x10005, 0, 265, DDOS_F_IN_USE, 0, g44_rip},
    {"bfd", "BFD", "bfd traffic", 0x10006, 0, 265, DDOS_F_IN_USE, 0, g44_bfd},
    {"ldp", "LDP", "ldp traffic", 0x10007, 0, 265, DDOS_F_IN_USE, 0, g44_ldp},
    {"bgp", "BGP", "BGP traffic", 0x10008, 0, 265, DDOS_F_IN_USE, 0, g44_bgp},
    {"lacp", "LACP", "lacp traffic", 0x10009, 0, 265, DDOS_F_IN_USE, 0, g44_lacp},
    {"stp", "STP", "stp traffic", 0x1000a, 0, 265, DDOS_F_IN_USE, 0, g44_stp},
    {"lldp", "LLDP", "lldp traffic", 0x1000b, 0, 265, DDOS_F_IN_USE, 0, g44_lldp},
    {"arp", "ARP", "ARP traffic", 0x1000c, 0, 265, DDOS_F_IN_USE, 0, g44_arp},
    {"pvstp", "PVSTP", "pvstp traffic", 0x1000d, 0, 265, DDOS_F_IN_USE, 0, g44_pvstp},
    {"isis", "ISIS", "isis traffic", 0x1000e, 0, 265, DDOS_F_IN_USE, 0, g44_isis},
    {"ttl", "TTL", "ttl traffic", 0x1000f, 0, 265, DDOS_F_IN_USE, 0, g44_ttl},
    {"ip-opt", "IP-OPT", "ip-opt traffic", 0x10010, 0, 265, DDOS_F_IN_USE_OTHER_POLICY, 0, g44_ip_opt},
    {"redirect", "REDIRECT", "redirect traffic", 0x10011, 0, 265, DDOS_F_IN_USE, 0, g44_redirect},
    {"fw-host", "FW-HOST", "fw-host traffic", 0x10012, 0, 265, DDOS_F_IN_USE, 0, g44_fw_host},
    {"ntp", "NTP", "ntp traffic", 0x10013, 0, 265, DDOS_F_IN_USE, 0, g44_ntp},
    {"ndpv6", "NDPV6", "ndpv6 traffic", 0x10014, 0, 265, DDOS_F_IN_USE, 0, g44_ndpv6},
    {"uncls", "UNCLS", "uncls traffic", 0x10015, 0, 265, DDOS_F_IN_USE, 0, g44_uncls},
    {"l2pt", "L2PT", "l2pt traffic", 0x10016, 0, 265, DDOS_F_IN_USE, 0, g44_l2pt},
    {"vxlan", "VXLAN", "vxlan traffic", 0x10017, 0, 265, DDOS_F_IN_USE, 0, g44_vxlan},
    {"localnh", "LOCALNH", "local nh hit: ssh, scp, telnet, ftp, snmp etc", 0x10018, 0, 265, DDOS_F_IN_USE, 0, g44_localnh},
    {"vcipc-udp", "VCIPC-UDP", "vcipc-udp traffic", 0x20019, 0, 265, DDOS_F_IN_USE, 0, g44_vcipc_udp},
    {"sample-source", "SAMPLE-SOURCE", "sample-source traffic", 0x3001a, 0, 265, DDOS_F_IN_USE, 0, g44_sample_source},
    {"sample-dest", "SAMPLE-DEST", "sample-dest traffic", 0x3001b, 0, 265, DDOS_F_IN_USE, 0, g44_sample_dest},
    {"l3mtu-fail", "L3MTU-FAIL", "l3mtu-fail traffic", 0x1001c, 0, 265, DDOS_F_IN_USE, 0, g44_l3mtu_fail},
    {"garp-reply", "GARP-REPLY", "garp-reply traffic", 0x1001d, 0, 265, DDOS_F_IN_USE, 0, g44_garp_reply},
    {"ipmc-reserved", "IPMC-RESERVED", "ipmc-reserved traffic", 0x1001e, 0, 265, DDOS_F_IN_USE, 0, g44_ipmc_reserved},
    {"resolve", "RESOLVE", "resolve traffic", 0x1001f, 0, 265, DDOS_F_IN_USE, 0, g44_resolve},
    {"l3dest-miss", "L3DEST-MISS", "l3dest-miss traffic", 0x10020, 0, 265, DDOS_F_IN_USE, 0, g44_l3dest_miss},
    {"l3nhop", "L3NHOP", "l3nhop traffic", 0x10021, 0, 265, DDOS_F_IN_USE, 0, g44_l3nhop},
    {"l3mc-sgv-hit-icl", "L3MC-SGV-HIT-ICL", "l3mc-sgv-hit-icl traffic", 0x10022, 0, 265, DDOS_F_IN_USE, 0, g44_l3mc_sgv_hit_icl},
    {"martian-address", "MARTIAN-ADDRESS", "martian-address traffic", 0x10023, 0, 265, DDOS_F_IN_USE, 0, g44_martian_address},
    {"urpf-fail", "URPF-FAIL", "urpf-fail traffic", 0x10024, 0, 265, DDOS_F_IN_USE, 0, g44_urpf_fail},
    {"ipmcast-miss", "IPMCAST-MISS", "ipmcast-miss traffic", 0x10025, 0, 265, DDOS_F_IN_USE, 0, g44_ipmcast_miss},
    {"nonucast-switch", "NONUCAST-SWITCH", "nonucast-switch traffic", 0x10026, 0, 265, DDOS_F_IN_USE, 0, g44_nonucast_switch},
    {"unknown-l2mc", "UNKNOWN-L2MC", "unknown-l2mc traffic", 0x10027, 0, 265, DDOS_F_IN_USE, 0, g44_unknown_l2mc},
    {"fip-snooping", "FIP-SNOOPING", "fip-snooping traffic", 0x40028, 0, 265, DDOS_F_IN_USE, 0, g44_fip_snooping},
    {"pim-data", "PIM-DATA", "pim-data traffic", 0x10029, 0, 265, DDOS_F_IN_USE, 0, g44_pim_data},
    {"pim-ctrl", "PIM-CTRL", "pim-ctrl traffic", 0x1002a, 0, 265, DDOS_F_IN_USE, 0, g44_pim_ctrl},
    {"ospf-hello", "OSPF-HELLO", "ospf-hello traffic", 0x1002b, 0, 265, DDOS_F_IN_USE, 0, g44_ospf_hello},
    {"dhcpv4v6", "DHCPV4V6", "dhcpv4v6 traffic", 0x1002c, 0, 265, DDOS_F_IN_USE, 0, g44_dhcpv4v6},
};

// The policer id is 0x0, not 0x100. In this table the ids follow the low part of the group id, and
// host-path's group id 0x10000 has low part 0. No group here has low part 1, so 0x100 never
// occurs. The group row is not supported, but the policer is built like all the others.
static const struct ddos_policer g122_host_path[] = {
    policer("aggregate", "Aggregate", "Aggregate for all host-path traffic", 0x0, 2000, 200, kAggregate),
};
// First in-use group of this table. Low part 2 gives 0x200, the id the 44-group table uses for
// igmp.
static const struct ddos_policer g122_icmp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all icmp traffic", 0x200, 2000, 200, kAggregate),
};
// Built with the same rate, burst and enable byte as the in-use groups. The group's
// DDOS_F_NOT_SUPPORTED flag changes nothing in the policer data.
static const struct ddos_policer g122_pppoe[] = {
    policer("aggregate", "Aggregate", "Aggregate for all pppoe traffic", 0x300, 2000, 200, kAggregate),
};
// Low part 4, 0x400. The group row, like pppoe's, is marked not supported.
static const struct ddos_policer g122_ppp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all ppp traffic", 0x400, 2000, 200, kAggregate),
};
// Group 0x10005 gives 0x500, against 0x200 for igmp in the 44-group table.
static const struct ddos_policer g122_igmp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all igmp traffic", 0x500, 2000, 200, kAggregate),
};
// Low part 6, 0x600, in a not-supported group. The in-use isis group is 0x4a00.
static const struct ddos_policer g122_isis_l1[] = {
    policer("aggregate", "Aggregate", "Aggregate for all isis-l1 traffic", 0x600, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_isis_l2[] = {
    policer("aggregate", "Aggregate", "Aggregate for all isis-l2 traffic", 0x700, 2000, 200, kAggregate),
};
// Group 0x10008 gives 0x800, the id the 44-group table gives bgp.
static const struct ddos_policer g122_ospf[] = {
    policer("aggregate", "Aggregate", "Aggregate for all ospf traffic", 0x800, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_ancp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all ancp traffic", 0x900, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_amtv4[] = {
    policer("aggregate", "Aggregate", "Aggregate for all amtv4 traffic", 0xa00, 2000, 200, kAggregate),
};
// 3000 pps, the same rate as bgp in the other table, but with id 0xb00 from group 0x1000b instead
// of 0x800. The separate bgpv6 group keeps 2000 pps.
static const struct ddos_policer g122_bgp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all bgp traffic", 0xb00, 3000, 200, kAggregate),
};
static const struct ddos_policer g122_amtv6[] = {
    policer("aggregate", "Aggregate", "Aggregate for all amtv6 traffic", 0xc00, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_dtcp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all dtcp traffic", 0xd00, 2000, 200, kAggregate),
};
// Low part 0xe, 0xe00. lacp-v2 is a separate group at 0x5700 and is not supported.
static const struct ddos_policer g122_lacp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all lacp traffic", 0xe00, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_radius[] = {
    policer("aggregate", "Aggregate", "Aggregate for all radius traffic", 0xf00, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_diameter[] = {
    policer("aggregate", "Aggregate", "Aggregate for all diameter traffic", 0x1000, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_lldp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all lldp traffic", 0x1100, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_tacacs[] = {
    policer("aggregate", "Aggregate", "Aggregate for all tacacs traffic", 0x1200, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_ssh[] = {
    policer("aggregate", "Aggregate", "Aggregate for all ssh traffic", 0x1300, 2000, 200, kAggregate),
};
// 500 pps again, giving a 0.4 s burst at the full rate. Here the id is 0x1400 from group 0x10014.
static const struct ddos_policer g122_arp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all arp traffic", 0x1400, 500, 200, kAggregate),
};
static const struct ddos_policer g122_telnet[] = {
    policer("aggregate", "Aggregate", "Aggregate for all telnet traffic", 0x1500, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_ftp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all ftp traffic", 0x1600, 2000, 200, kAggregate),
};
// Low part 0x17, 0x1700. ntp-v6 is a separate, not-supported group at 0x3a00.
static const struct ddos_policer g122_ntp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all ntp traffic", 0x1700, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_ftpv6[] = {
    policer("aggregate", "Aggregate", "Aggregate for all ftpv6 traffic", 0x1800, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_snmp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all snmp traffic", 0x1900, 2000, 200, kAggregate),
};
// Low part 0x1a gives 0x1a00, the id the 44-group table uses for sample-source.
static const struct ddos_policer g122_ndpv6[] = {
    policer("aggregate", "Aggregate", "Aggregate for all ndpv6 traffic", 0x1a00, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_snmpv6[] = {
    policer("aggregate", "Aggregate", "Aggregate for all snmpv6 traffic", 0x1b00, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_syslog[] = {
    policer("aggregate", "Aggregate", "Aggregate for all syslog traffic", 0x1c00, 2000, 200, kAggregate),
};
// Low part 0x1d, 0x1d00. It is in use here as in the other table, where it is 0x1500.
static const struct ddos_policer g122_uncls[] = {
    policer("aggregate", "Aggregate", "Aggregate for all uncls traffic", 0x1d00, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_tftp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all tftp traffic", 0x1e00, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_sip[] = {
    policer("aggregate", "Aggregate", "Aggregate for all sip traffic", 0x1f00, 2000, 200, kAggregate),
};
// Low part 0x20 gives 0x2000, after the carry from 0x1f00 (sip).
static const struct ddos_policer g122_garp_reply[] = {
    policer("aggregate", "Aggregate", "Aggregate for all garp-reply traffic", 0x2000, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_mlp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all mlp traffic", 0x2100, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_mcast_snoop[] = {
    policer("aggregate", "Aggregate", "Aggregate for all mcast-snoop traffic", 0x2200, 2000, 200, kAggregate),
};
// Low part 0x23, 0x2300.
static const struct ddos_policer g122_resolve[] = {
    policer("aggregate", "Aggregate", "Aggregate for all resolve traffic", 0x2300, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_services[] = {
    policer("aggregate", "Aggregate", "Aggregate for all services traffic", 0x2400, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_rejectv6[] = {
    policer("aggregate", "Aggregate", "Aggregate for all rejectv6 traffic", 0x2500, 2000, 200, kAggregate),
};
// Low part 0x26, 0x2600. It is in use, like pim-ctrl at 0x2900, while pimv6 and pim-v6-data are
// not supported.
static const struct ddos_policer g122_pim_data[] = {
    policer("aggregate", "Aggregate", "Aggregate for all pim-data traffic", 0x2600, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_keepalive[] = {
    policer("aggregate", "Aggregate", "Aggregate for all keepalive traffic", 0x2700, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_inline_ka[] = {
    policer("aggregate", "Aggregate", "Aggregate for all inline-ka traffic", 0x2800, 2000, 200, kAggregate),
};
// Low part 0x29, 0x2900.
static const struct ddos_policer g122_pim_ctrl[] = {
    policer("aggregate", "Aggregate", "Aggregate for all pim-ctrl traffic", 0x2900, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_exceptions[] = {
    policer("aggregate", "Aggregate", "Aggregate for all exceptions traffic", 0x2a00, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_unknown_l2[] = {
    policer("aggregate", "Aggregate", "Aggregate for all unknown-l2 traffic", 0x2b00, 2000, 200, kAggregate),
};
// Low part 0x2c gives 0x2c00, one above the 0x2b00 this group has in the 44-group table.
static const struct ddos_policer g122_ospf_hello[] = {
    policer("aggregate", "Aggregate", "Aggregate for all ospf-hello traffic", 0x2c00, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_dhcpv4_inform[] = {
    policer("aggregate", "Aggregate", "Aggregate for all dhcpv4-inform traffic", 0x2d00, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_dhcpv4_relay[] = {
    policer("aggregate", "Aggregate", "Aggregate for all dhcpv4-relay traffic", 0x2e00, 2000, 200, kAggregate),
};
// Low part 0x2f, 0x2f00. The not-supported dhcpv4-inform and dhcpv4-relay groups sit just before
// it at 0x2d00 and 0x2e00.
static const struct ddos_policer g122_dhcpv4v6[] = {
    policer("aggregate", "Aggregate", "Aggregate for all dhcpv4v6 traffic", 0x2f00, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_pos_ppp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all pos-ppp traffic", 0x3000, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_frame_relay[] = {
    policer("aggregate", "Aggregate", "Aggregate for all frame-relay traffic", 0x3100, 2000, 200, kAggregate),
};
// The array name writes the digits with underscores where the group name uses hyphens. The group
// is in use, with low part 0x32, so 0x3200.
static const struct ddos_policer g122_proto_802_1x[] = {
    policer("aggregate", "Aggregate", "Aggregate for all proto-802-1x traffic", 0x3200, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_atm[] = {
    policer("aggregate", "Aggregate", "Aggregate for all atm traffic", 0x3300, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_jfm_ctrl[] = {
    policer("aggregate", "Aggregate", "Aggregate for all jfm-ctrl traffic", 0x3400, 2000, 200, kAggregate),
};
// Low part 0x35, 0x3500. This group appears only in this table and is in use.
static const struct ddos_policer g122_tcc[] = {
    policer("aggregate", "Aggregate", "Aggregate for all tcc traffic", 0x3500, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_pfe_alive[] = {
    policer("aggregate", "Aggregate", "Aggregate for all pfe-alive traffic", 0x3600, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_dns[] = {
    policer("aggregate", "Aggregate", "Aggregate for all dns traffic", 0x3700, 2000, 200, kAggregate),
};
// Low part 0x38, 0x3800. rsvpv6 is a separate, not-supported group at 0x4c00.
static const struct ddos_policer g122_rsvp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all rsvp traffic", 0x3800, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_dns_v6[] = {
    policer("aggregate", "Aggregate", "Aggregate for all dns-v6 traffic", 0x3900, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_ntp_v6[] = {
    policer("aggregate", "Aggregate", "Aggregate for all ntp-v6 traffic", 0x3a00, 2000, 200, kAggregate),
};
// Low part 0x3b, 0x3b00. ripv6 at 0x4b00 is not supported.
static const struct ddos_policer g122_rip[] = {
    policer("aggregate", "Aggregate", "Aggregate for all rip traffic", 0x3b00, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_ptp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all ptp traffic", 0x3c00, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_ptpv6[] = {
    policer("aggregate", "Aggregate", "Aggregate for all ptpv6 traffic", 0x3d00, 2000, 200, kAggregate),
};
// Low part 0x3e, 0x3e00. bfdv6 and bfd-micro are separate groups, both not supported.
static const struct ddos_policer g122_bfd[] = {
    policer("aggregate", "Aggregate", "Aggregate for all bfd traffic", 0x3e00, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_lmp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all lmp traffic", 0x3f00, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_l2tp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all l2tp traffic", 0x4000, 2000, 200, kAggregate),
};
// Low part 0x41, which is 65, so 0x4100. ldpv6 at 0x4800 is not supported.
static const struct ddos_policer g122_ldp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all ldp traffic", 0x4100, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_gre[] = {
    policer("aggregate", "Aggregate", "Aggregate for all gre traffic", 0x4200, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_msdp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all msdp traffic", 0x4300, 2000, 200, kAggregate),
};
// Low part 0x44, 0x4400.
static const struct ddos_policer g122_stp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all stp traffic", 0x4400, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_msdpv6[] = {
    policer("aggregate", "Aggregate", "Aggregate for all msdpv6 traffic", 0x4500, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_bgpv6[] = {
    policer("aggregate", "Aggregate", "Aggregate for all bgpv6 traffic", 0x4600, 2000, 200, kAggregate),
};
// Low part 0x47, 0x4700.
static const struct ddos_policer g122_pvstp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all pvstp traffic", 0x4700, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_ldpv6[] = {
    policer("aggregate", "Aggregate", "Aggregate for all ldpv6 traffic", 0x4800, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_ospfv3[] = {
    policer("aggregate", "Aggregate", "Aggregate for all ospfv3 traffic", 0x4900, 2000, 200, kAggregate),
};
// Low part 0x4a, 0x4a00. It is the in-use isis group, while isis-l1 and isis-l2 are not supported.
static const struct ddos_policer g122_isis[] = {
    policer("aggregate", "Aggregate", "Aggregate for all isis traffic", 0x4a00, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_ripv6[] = {
    policer("aggregate", "Aggregate", "Aggregate for all ripv6 traffic", 0x4b00, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_rsvpv6[] = {
    policer("aggregate", "Aggregate", "Aggregate for all rsvpv6 traffic", 0x4c00, 2000, 200, kAggregate),
};
// The same 50 pps and 10 packets as ttl in the other table. It is the only burst in this table
// that is not 200.
static const struct ddos_policer g122_ttl[] = {
    policer("aggregate", "Aggregate", "Aggregate for all ttl traffic", 0x4d00, 50, 10, kAggregate),
};
static const struct ddos_policer g122_pimv6[] = {
    policer("aggregate", "Aggregate", "Aggregate for all pimv6 traffic", 0x4e00, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_pim_v6_data[] = {
    policer("aggregate", "Aggregate", "Aggregate for all pim-v6-data traffic", 0x4f00, 2000, 200, kAggregate),
};
// Low part 0x50, 0x5000. Unlike the 44-group table, the group row here carries plain
// DDOS_F_IN_USE.
static const struct ddos_policer g122_ip_opt[] = {
    policer("aggregate", "Aggregate", "Aggregate for all ip-opt traffic", 0x5000, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_mvrp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all mvrp traffic", 0x5100, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_oam_lfm[] = {
    policer("aggregate", "Aggregate", "Aggregate for all oam-lfm traffic", 0x5200, 2000, 200, kAggregate),
};
// Low part 0x53, 0x5300.
static const struct ddos_policer g122_redirect[] = {
    policer("aggregate", "Aggregate", "Aggregate for all redirect traffic", 0x5300, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_oam_cfm[] = {
    policer("aggregate", "Aggregate", "Aggregate for all oam-cfm traffic", 0x5400, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_eoam[] = {
    policer("aggregate", "Aggregate", "Aggregate for all eoam traffic", 0x5500, 2000, 200, kAggregate),
};
// Low part 0x56, 0x5600. The array and group names differ in hyphen and underscore, as in the
// other table.
static const struct ddos_policer g122_fw_host[] = {
    policer("aggregate", "Aggregate", "Aggregate for all fw-host traffic", 0x5600, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_lacp_v2[] = {
    policer("aggregate", "Aggregate", "Aggregate for all lacp-v2 traffic", 0x5700, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_cfm_ccm[] = {
    policer("aggregate", "Aggregate", "Aggregate for all cfm-ccm traffic", 0x5800, 2000, 200, kAggregate),
};
// Low part 0x59, 0x5900.
static const struct ddos_policer g122_l2pt[] = {
    policer("aggregate", "Aggregate", "Aggregate for all l2pt traffic", 0x5900, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_y1731[] = {
    policer("aggregate", "Aggregate", "Aggregate for all y1731 traffic", 0x5a00, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_ilmi[] = {
    policer("aggregate", "Aggregate", "Aggregate for all ilmi traffic", 0x5b00, 2000, 200, kAggregate),
};
// Low part 0x5c, 0x5c00. vxlan-v6 at 0x6700 is not supported.
static const struct ddos_policer g122_vxlan[] = {
    policer("aggregate", "Aggregate", "Aggregate for all vxlan traffic", 0x5c00, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_igmpv4v6[] = {
    policer("aggregate", "Aggregate", "Aggregate for all igmpv4v6 traffic", 0x5d00, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_igmp_snoop[] = {
    policer("aggregate", "Aggregate", "Aggregate for all igmp-snoop traffic", 0x5e00, 2000, 200, kAggregate),
};
// 1500 pps, as in the other table, so the burst equals about 133 ms. The id is 0x5f00 from group
// 0x1005f.
static const struct ddos_policer g122_localnh[] = {
    policer("aggregate", "Aggregate", "Aggregate for all localnh traffic", 0x5f00, 1500, 200, kAggregate),
};
static const struct ddos_policer g122_mld_snoop[] = {
    policer("aggregate", "Aggregate", "Aggregate for all mld-snoop traffic", 0x6000, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_pvrst[] = {
    policer("aggregate", "Aggregate", "Aggregate for all pvrst traffic", 0x6100, 2000, 200, kAggregate),
};
// A single aggregate at 0x6200. The vchassis group of the 44-group table also has an unclassified
// policer, 0x101.
static const struct ddos_policer g122_vchassis[] = {
    policer("aggregate", "Aggregate", "Aggregate for all vchassis traffic", 0x6200, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_mstp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all mstp traffic", 0x6300, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_erp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all erp traffic", 0x6400, 2000, 200, kAggregate),
};
// The group id 0x30065 carries 3 above the low part. The policer follows 0x65 to 0x6500.
static const struct ddos_policer g122_sample_source[] = {
    policer("aggregate", "Aggregate", "Aggregate for all sample-source traffic", 0x6500, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_overlay[] = {
    policer("aggregate", "Aggregate", "Aggregate for all overlay traffic", 0x6600, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_vxlan_v6[] = {
    policer("aggregate", "Aggregate", "Aggregate for all vxlan-v6 traffic", 0x6700, 2000, 200, kAggregate),
};
// The group id 0x30068 gives 0x6800, by the same rule as sample-source.
static const struct ddos_policer g122_sample_dest[] = {
    policer("aggregate", "Aggregate", "Aggregate for all sample-dest traffic", 0x6800, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_bfdv6[] = {
    policer("aggregate", "Aggregate", "Aggregate for all bfdv6 traffic", 0x6900, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_bfd_micro[] = {
    policer("aggregate", "Aggregate", "Aggregate for all bfd-micro traffic", 0x6a00, 2000, 200, kAggregate),
};
// Low part 0x6b, 0x6b00.
static const struct ddos_policer g122_l3mtu_fail[] = {
    policer("aggregate", "Aggregate", "Aggregate for all l3mtu-fail traffic", 0x6b00, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_source_dest_miss[] = {
    policer("aggregate", "Aggregate", "Aggregate for all source-dest-miss traffic", 0x6c00, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_ipmc_reserved[] = {
    policer("aggregate", "Aggregate", "Aggregate for all ipmc-reserved traffic", 0x6d00, 2000, 200, kAggregate),
};
// Low part 0x6e, 0x6e00.
static const struct ddos_policer g122_l3dest_miss[] = {
    policer("aggregate", "Aggregate", "Aggregate for all l3dest-miss traffic", 0x6e00, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_l3nhop[] = {
    policer("aggregate", "Aggregate", "Aggregate for all l3nhop traffic", 0x6f00, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_martian_address[] = {
    policer("aggregate", "Aggregate", "Aggregate for all martian-address traffic", 0x7000, 2000, 200, kAggregate),
};
// Low part 0x71, 0x7100.
static const struct ddos_policer g122_urpf_fail[] = {
    policer("aggregate", "Aggregate", "Aggregate for all urpf-fail traffic", 0x7100, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_ipmcast_miss[] = {
    policer("aggregate", "Aggregate", "Aggregate for all ipmcast-miss traffic", 0x7200, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_nonucast_switch[] = {
    policer("aggregate", "Aggregate", "Aggregate for all nonucast-switch traffic", 0x7300, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_unknown_l2mc[] = {
    policer("aggregate", "Aggregate", "Aggregate for all unknown-l2mc traffic", 0x7400, 2000, 200, kAggregate),
};
// The group id 0x40075 carries 4 above the low part, and the policer is 0x7500.
static const struct ddos_policer g122_fip_snooping[] = {
    policer("aggregate", "Aggregate", "Aggregate for all fip-snooping traffic", 0x7500, 2000, 200, kAggregate),
};
// The group id 0x20076 carries 2 above the low part, and the policer is 0x7600.
static const struct ddos_policer g122_vcipc_udp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all vcipc-udp traffic", 0x7600, 2000, 200, kAggregate),
};
// Low part 0x77, 0x7700.
static const struct ddos_policer g122_icmpv6[] = {
    policer("aggregate", "Aggregate", "Aggregate for all icmpv6 traffic", 0x7700, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_mld[] = {
    policer("aggregate", "Aggregate", "Aggregate for all mld traffic", 0x7800, 2000, 200, kAggregate),
};
static const struct ddos_policer g122_vrrp[] = {
    policer("aggregate", "Aggregate", "Aggregate for all vrrp traffic", 0x7900, 2000, 200, kAggregate),
};
// Last of the 122. Low part 0x7a, which is 122, gives 0x7a00. This equals the row count although
// the row sits at index 121, because low part 1 is skipped.
static const struct ddos_policer g122_dhcpv6[] = {
    policer("aggregate", "Aggregate", "Aggregate for all dhcpv6 traffic", 0x7a00, 2000, 200, kAggregate),
};
// The explicit bound of 122 fixes the size. Missing initialisers would leave zero-filled rows, and
// extra ones fail to compile. The low part of each group id is the row index plus one, except for
// host-path at index 0, whose low part is 0. For example, bgp sits at index 10 with 0x1000b.
// Supported rows carry DDOS_F_IN_USE and 265 in the sixth field. Not-supported rows carry
// DDOS_F_NOT_SUPPORTED and 0 there, yet still point at a full policer array.
const struct ddos_group ddos_group_table_gilva_10[122] = {
    {"host-path", "HOST-PATH", "all host-bound traffic", 0x10000, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_host_path},
    {"icmp", "ICMP", "icmp traffic", 0x10002, 0, 265, DDOS_F_IN_USE, 0, g122_icmp},
    {"pppoe", "PPPOE", "pppoe traffic", 0x10003, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_pppoe},
    {"ppp", "PPP", "ppp traffic", 0x10004, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_ppp},
    {"igmp", "IGMP", "igmp traffic", 0x10005, 0, 265, DDOS_F_IN_USE, 0, g122_igmp},
    {"isis-l1", "ISIS-L1", "isis-l1 traffic", 0x10006, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_isis_l1},
    {"isis-l2", "ISIS-L2", "isis-l2 traffic", 0x10007, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_isis_l2},
    {"ospf", "OSPF", "ospf traffic", 0x10008, 0, 265, DDOS_F_IN_USE, 0, g122_ospf},
    {"ancp", "ANCP", "ancp traffic", 0x10009, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_ancp},
    {"amtv4", "AMTV4", "amtv4 traffic", 0x1000a, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_amtv4},
    {"bgp", "BGP", "BGP traffic", 0x1000b, 0, 265, DDOS_F_IN_USE, 0, g122_bgp},
    {"amtv6", "AMTV6", "amtv6 traffic", 0x1000c, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_amtv6},
    {"dtcp", "DTCP", "dtcp traffic", 0x1000d, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_dtcp},
    {"lacp", "LACP", "lacp traffic", 0x1000e, 0, 265, DDOS_F_IN_USE, 0, g122_lacp},
    {"radius", "RADIUS", "radius traffic", 0x1000f, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_radius},
    {"diameter", "DIAMETER", "diameter traffic", 0x10010, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_diameter},
    {"lldp", "LLDP", "lldp traffic", 0x10011, 0, 265, DDOS_F_IN_USE, 0, g122_lldp},
    {"tacacs", "TACACS", "tacacs traffic", 0x10012, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_tacacs},
    {"ssh", "SSH", "ssh traffic", 0x10013, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_ssh},
    {"arp", "ARP", "ARP traffic", 0x10014, 0, 265, DDOS_F_IN_USE, 0, g122_arp},
    {"telnet", "TELNET", "telnet traffic", 0x10015, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_telnet},
    {"ftp", "FTP", "ftp traffic", 0x10016, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_ftp},
    {"ntp", "NTP", "ntp traffic", 0x10017, 0, 265, DDOS_F_IN_USE, 0, g122_ntp},
    {"ftpv6", "FTPV6", "ftpv6 traffic", 0x10018, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_ftpv6},
    {"snmp", "SNMP", "snmp traffic", 0x10019, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_snmp},
    {"ndpv6", "NDPV6", "ndpv6 traffic", 0x1001a, 0, 265, DDOS_F_IN_USE, 0, g122_ndpv6},
    {"snmpv6", "SNMPV6", "snmpv6 traffic", 0x1001b, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_snmpv6},
    {"syslog", "SYSLOG", "syslog traffic", 0x1001c, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_syslog},
    {"uncls", "UNCLS", "uncls traffic", 0x1001d, 0, 265, DDOS_F_IN_USE, 0, g122_uncls},
    {"tftp", "TFTP", "tftp traffic", 0x1001e, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_tftp},
    {"sip", "SIP", "sip traffic", 0x1001f, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_sip},
    {"garp-reply", "GARP-REPLY", "garp-reply traffic", 0x10020, 0, 265, DDOS_F_IN_USE, 0, g122_garp_reply},
    {"mlp", "MLP", "mlp traffic", 0x10021, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_mlp},
    {"mcast-snoop", "MCAST-SNOOP", "mcast-snoop traffic", 0x10022, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_mcast_snoop},
    {"resolve", "RESOLVE", "resolve traffic", 0x10023, 0, 265, DDOS_F_IN_USE, 0, g122_resolve},
    {"services", "SERVICES", "services traffic", 0x10024, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_services},
    {"rejectv6", "REJECTV6", "rejectv6 traffic", 0x10025, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_rejectv6},
    {"pim-data", "PIM-DATA", "pim-data traffic", 0x10026, 0, 265, DDOS_F_IN_USE, 0, g122_pim_data},
    {"keepalive", "KEEPALIVE", "keepalive traffic", 0x10027, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_keepalive},
    {"inline-ka", "INLINE-KA", "inline-ka traffic", 0x10028, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_inline_ka},
    {"pim-ctrl", "PIM-CTRL", "pim-ctrl traffic", 0x10029, 0, 265, DDOS_F_IN_USE, 0, g122_pim_ctrl},
    {"exceptions", "EXCEPTIONS", "exceptions traffic", 0x1002a, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_exceptions},
    {"unknown-l2", "UNKNOWN-L2", "unknown-l2 traffic", 0x1002b, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_unknown_l2},
    {"ospf-hello", "OSPF-HELLO", "ospf-hello traffic", 0x1002c, 0, 265, DDOS_F_IN_USE, 0, g122_ospf_hello},
    {"dhcpv4-inform", "DHCPV4-INFORM", "dhcpv4-inform traffic", 0x1002d, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_dhcpv4_inform},
    {"dhcpv4-relay", "DHCPV4-RELAY", "dhcpv4-relay traffic", 0x1002e, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_dhcpv4_relay},
    {"dhcpv4v6", "DHCPV4V6", "dhcpv4v6 traffic", 0x1002f, 0, 265, DDOS_F_IN_USE, 0, g122_dhcpv4v6},
    {"pos-ppp", "POS-PPP", "pos-ppp traffic", 0x10030, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_pos_ppp},
    {"frame-relay", "FRAME-RELAY", "frame-relay traffic", 0x10031, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_frame_relay},
    {"proto-802-1x", "PROTO-802-1X", "proto-802-1x traffic", 0x10032, 0, 265, DDOS_F_IN_USE, 0, g122_proto_802_1x},
    {"atm", "ATM", "atm traffic", 0x10033, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_atm},
    {"jfm-ctrl", "JFM-CTRL", "jfm-ctrl traffic", 0x10034, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_jfm_ctrl},
    {"tcc", "TCC", "tcc traffic", 0x10035, 0, 265, DDOS_F_IN_USE, 0, g122_tcc},
    {"pfe-alive", "PFE-ALIVE", "pfe-alive traffic", 0x10036, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_pfe_alive},
    {"dns", "DNS", "dns traffic", 0x10037, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_dns},
    {"rsvp", "RSVP", "rsvp traffic", 0x10038, 0, 265, DDOS_F_IN_USE, 0, g122_rsvp},
    {"dns-v6", "DNS-V6", "dns-v6 traffic", 0x10039, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_dns_v6},
    {"ntp-v6", "NTP-V6", "ntp-v6 traffic", 0x1003a, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_ntp_v6},
    {"rip", "RIP", "rip traffic", 0x1003b, 0, 265, DDOS_F_IN_USE, 0, g122_rip},
    {"ptp", "PTP", "ptp traffic", 0x1003c, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_ptp},
    {"ptpv6", "PTPV6", "ptpv6 traffic", 0x1003d, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_ptpv6},
    {"bfd", "BFD", "bfd traffic", 0x1003e, 0, 265, DDOS_F_IN_USE, 0, g122_bfd},
    {"lmp", "LMP", "lmp traffic", 0x1003f, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_lmp},
    {"l2tp", "L2TP", "l2tp traffic", 0x10040, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_l2tp},
    {"ldp", "LDP", "ldp traffic", 0x10041, 0, 265, DDOS_F_IN_USE, 0, g122_ldp},
    {"gre", "GRE", "gre traffic", 0x10042, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_gre},
    {"msdp", "MSDP", "msdp traffic", 0x10043, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_msdp},
    {"stp", "STP", "stp traffic", 0x10044, 0, 265, DDOS_F_IN_USE, 0, g122_stp},
    {"msdpv6", "MSDPV6", "msdpv6 traffic", 0x10045, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_msdpv6},
    {"bgpv6", "BGPV6", "bgpv6 traffic", 0x10046, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_bgpv6},
    {"pvstp", "PVSTP", "pvstp traffic", 0x10047, 0, 265, DDOS_F_IN_USE, 0, g122_pvstp},
    {"ldpv6", "LDPV6", "ldpv6 traffic", 0x10048, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_ldpv6},
    {"ospfv3", "OSPFV3", "ospfv3 traffic", 0x10049, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_ospfv3},
    {"isis", "ISIS", "isis traffic", 0x1004a, 0, 265, DDOS_F_IN_USE, 0, g122_isis},
    {"ripv6", "RIPV6", "ripv6 traffic", 0x1004b, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_ripv6},
    {"rsvpv6", "RSVPV6", "rsvpv6 traffic", 0x1004c, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_rsvpv6},
    {"ttl", "TTL", "ttl traffic", 0x1004d, 0, 265, DDOS_F_IN_USE, 0, g122_ttl},
    {"pimv6", "PIMV6", "pimv6 traffic", 0x1004e, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_pimv6},
    {"pim-v6-data", "PIM-V6-DATA", "pim-v6-data traffic", 0x1004f, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_pim_v6_data},
    {"ip-opt", "IP-OPT", "ip-opt traffic", 0x10050, 0, 265, DDOS_F_IN_USE, 0, g122_ip_opt},
    {"mvrp", "MVRP", "mvrp traffic", 0x10051, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_mvrp},
    {"oam-lfm", "OAM-LFM", "oam-lfm traffic", 0x10052, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_oam_lfm},
    {"redirect", "REDIRECT", "redirect traffic", 0x10053, 0, 265, DDOS_F_IN_USE, 0, g122_redirect},
    {"oam-cfm", "OAM-CFM", "oam-cfm traffic", 0x10054, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_oam_cfm},
    {"eoam", "EOAM", "eoam traffic", 0x10055, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_eoam},
    {"fw-host", "FW-HOST", "fw-host traffic", 0x10056, 0, 265, DDOS_F_IN_USE, 0, g122_fw_host},
    {"lacp-v2", "LACP-V2", "lacp-v2 traffic", 0x10057, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_lacp_v2},
    {"cfm-ccm", "CFM-CCM", "cfm-ccm traffic", 0x10058, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_cfm_ccm},
    {"l2pt", "L2PT", "l2pt traffic", 0x10059, 0, 265, DDOS_F_IN_USE, 0, g122_l2pt},
    {"y1731", "Y1731", "y1731 traffic", 0x1005a, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_y1731},
    {"ilmi", "ILMI", "ilmi traffic", 0x1005b, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_ilmi},
    {"vxlan", "VXLAN", "vxlan traffic", 0x1005c, 0, 265, DDOS_F_IN_USE, 0, g122_vxlan},
    {"igmpv4v6", "IGMPV4V6", "igmpv4v6 traffic", 0x1005d, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_igmpv4v6},
    {"igmp-snoop", "IGMP-SNOOP", "igmp-snoop traffic", 0x1005e, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_igmp_snoop},
    {"localnh", "LOCALNH", "local nh hit: ssh, scp, telnet, ftp, snmp etc", 0x1005f, 0, 265, DDOS_F_IN_USE, 0, g122_localnh},
    {"mld-snoop", "MLD-SNOOP", "mld-snoop traffic", 0x10060, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_mld_snoop},
    {"pvrst", "PVRST", "pvrst traffic", 0x10061, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_pvrst},
    {"vchassis", "VCHASSIS", "vchassis traffic", 0x10062, 0, 265, DDOS_F_IN_USE, 0, g122_vchassis},
    {"mstp", "MSTP", "mstp traffic", 0x10063, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_mstp},
    {"erp", "ERP", "erp traffic", 0x10064, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_erp},
    {"sample-source", "SAMPLE-SOURCE", "sample-source traffic", 0x30065, 0, 265, DDOS_F_IN_USE, 0, g122_sample_source},
    {"overlay", "OVERLAY", "overlay traffic", 0x10066, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_overlay},
    {"vxlan-v6", "VXLAN-V6", "vxlan-v6 traffic", 0x10067, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_vxlan_v6},
    {"sample-dest", "SAMPLE-DEST", "sample-dest traffic", 0x30068, 0, 265, DDOS_F_IN_USE, 0, g122_sample_dest},
    {"bfdv6", "BFDV6", "bfdv6 traffic", 0x10069, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_bfdv6},
    {"bfd-micro", "BFD-MICRO", "bfd-micro traffic", 0x1006a, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_bfd_micro},
    {"l3mtu-fail", "L3MTU-FAIL", "l3mtu-fail traffic", 0x1006b, 0, 265, DDOS_F_IN_USE, 0, g122_l3mtu_fail},
    {"source-dest-miss", "SOURCE-DEST-MISS", "source-dest-miss traffic", 0x1006c, 0, 0, DDOS_F_NOT_SUPPORTED, 0, g122_source_dest_miss},
    {"ipmc-reserved", "IPMC-RESERVED", "ipmc-reserved traffic", 0x1006d, 0, 265, DDOS_F_IN_USE, 0, g122_ipmc_reserved},
    {"l3dest-miss", "L3DEST-MISS", "l3dest-miss traffic", 0x1006e, 0, 265, DDOS_F_IN_USE, 0, g122_l3dest_miss},
    {"l3nhop", "L3NHOP", "l3nhop traffic", 0x1006f, 0, 265, DDOS_F_IN_USE, 0, g122_l3nhop},
    {"martian-address", "MARTIAN-ADDRESS", "martian-address traffic", 0x10070, 0, 265, DDOS_F_IN_USE, 0, g122_martian_address},
    {"urpf-fail", "URPF-FAIL", "urpf-fail traffic", 0x10071, 0, 265, DDOS_F_IN_USE, 0, g122_urpf_fail},
    {"ipmcast-miss", "IPMCAST-MISS", "ipmcast-miss traffic", 0x10072, 0, 265, DDOS_F_IN_USE, 0, g122_ipmcast_miss},
    {"nonucast-switch", "NONUCAST-SWITCH", "nonucast-switch traffic", 0x10073, 0, 265, DDOS_F_IN_USE, 0, g122_nonucast_switch},
    {"unknown-l2mc", "UNKNOWN-L2MC", "unknown-l2mc traffic", 0x10074, 0, 265, DDOS_F_IN_USE, 0, g122_unknown_l2mc},
    {"fip-snooping", "FIP-SNOOPING", "fip-snooping traffic", 0x40075, 0, 265, DDOS_F_IN_USE, 0, g122_fip_snooping},
    {"vcipc-udp", "VCIPC-UDP", "vcipc-udp traffic", 0x20076, 0, 265, DDOS_F_IN_USE, 0, g122_vcipc_udp},
    {"icmpv6", "ICMPV6", "icmpv6 traffic", 0x10077, 0, 265, DDOS_F_IN_USE, 0, g122_icmpv6},
    {"mld", "MLD", "mld traffic", 0x10078, 0, 265, DDOS_F_IN_USE, 0, g122_mld},
    {"vrrp", "VRRP", "vrrp traffic", 0x10079, 0, 265, DDOS_F_IN_USE, 0, g122_vrrp},
    {"dhcpv6", "DHCPV6", "dhcpv6 traffic", 0x1007a, 0, 265, DDOS_F_IN_USE, 0, g122_dhcpv6},
};

} // extern "C"
// clang-format on
