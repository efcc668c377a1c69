// Product model ids and the sets of them that decide behaviour, named once for
// every layer that tests a model: the platform identity library, the
// libraries and daemons above it, and the kernel modules (halvor). The ids are
// the model column of the product table (product_info_t.pi_model, the kernel's
// qvt_product_type); each set is named by the role its models share, so a
// model that changes role changes here and nowhere else.
//
// Plain C++ for freestanding code: no includes, no standard library, no
// allocation; constexpr tables and functions only.
#ifndef TAVIX_LIB_PLATFORM_INFO_PRODUCT_IDS_H
#define TAVIX_LIB_PLATFORM_INFO_PRODUCT_IDS_H

namespace tavix::pinfo {

// ---- Single models -------------------------------------------------------
inline constexpr int kModelNone = 0;        // no model identified
inline constexpr int kModelRolmSeries = 5;  // "rolm8100", "rolm8200" (by series)
inline constexpr int kModelPelka820 = 7;    // "pelka820"
inline constexpr int kModelRolm180 = 8;     // "rolm180"
inline constexpr int kModelMelbryScc = 10;  // melbry switch-card chassis
inline constexpr int kModelVeska = 20;      // veska services router
inline constexpr int kModelQuintorScc = 49; // quintor switch-card chassis
inline constexpr int kModelSce = 63;        // system-domain control engine
inline constexpr int kModelCalder940 = 84;  // "calder940"
inline constexpr int kModelGilva1030 = 93;  // "gilva1030"
inline constexpr int kModelGilva1040 = 94;  // "gilva1040"
inline constexpr int kModelQtam1070 = 97;   // "qtam1070"
inline constexpr int kModelRolm1080 = 98;   // "rolm1080"
inline constexpr int kModelRolm1090 = 99;   // "rolm1090"
inline constexpr int kModelFebAsFpc = 137;  // shows its "feb" N engines as "fpc" 16+N
inline constexpr int kModelZev = 169;       // attribute-driven platform
inline constexpr int kModelQora1800 = 170;  // "qora1800"
inline constexpr int kModelGilva1820 = 172; // "gilva1820"
inline constexpr int kModelGilva1840 = 174; // "gilva1840"
inline constexpr int kModelGilva1870 = 177; // "gilva1870"
inline constexpr int kModelQtr1940 = 184;   // "qtr1940"
inline constexpr int kModelVirtual = 200;   // virtual platform ("pvi-virtual")
inline constexpr int kModelGilva2130 = 203; // "gilva2130"
inline constexpr int kModelGilva2140 = 204; // "gilva2140"

// ---- Sets ----------------------------------------------------------------

// An inclusive range of model ids; a single id stands for itself.
struct ProductRange {
  int lo, hi;
  constexpr ProductRange(int v) : lo(v), hi(v) {}
  constexpr ProductRange(int l, int h) : lo(l), hi(h) {}
};

template <int N> constexpr bool in_products(int model, const ProductRange (&set)[N]) {
  for (const ProductRange &r : set)
    if (model >= r.lo && model <= r.hi)
      return true;
  return false;
}

// System-domain models whose engines reach each other over the internal IP
// network (IRI) unless FIPS mode forbids the unencrypted channel.
inline constexpr ProductRange kIriSystemDomainModels[] = {21, 33, 48, 137, 138, 215, 217, 218};

// Models whose engines reach each other over the TNP family unless FIPS mode
// is on: the older routers and the two switch-card chassis.
inline constexpr ProductRange kTnpTransportModels[] = {kModelPelka820, kModelRolm180,
                                                       kModelMelbryScc, kModelQuintorScc};

// Models whose engines arbitrate mastership through the register block; the
// attribute-driven platform joins them when it is modular.
inline constexpr ProductRange kRegisterMastershipModels[] = {{kModelGilva1820, kModelGilva1840}};
constexpr bool register_mastership_model(int model, bool zev_modular) {
  return in_products(model, kRegisterMastershipModels) || (model == kModelZev && zev_modular);
}

// Models whose mastership is settled over TNP (the master is announced on the
// internal network); the attribute-driven platform joins them when it is not
// modular.
inline constexpr ProductRange kTnpMastershipModels[] = {84,  96,  136, 157, 158, 160, 165,
                                                        166, 168, 175, 178, 203, 204};

// Models whose interface statistics are kept by user space.
inline constexpr ProductRange kUserspaceStatsModels[] = {
    21,         33,         48,         84,         {88, 89},   96,
    {120, 123}, 128,        {136, 138}, {140, 152}, {157, 161}, {165, 166},
    {168, 170}, {172, 175}, {177, 178}, {203, 204}, {215, 218}, {229, 230}};

// Models whose engines are named by their role ("master", "backup") or as
// "fpc" N, decided from the role and type; the other engine's name is a
// virtual-chassis name. Their names are formed again on every call.
inline constexpr ProductRange kRoleNamedModels[] = {81, 83, 93, 94, 134, 135, 162, 163, 164, 176};

// Models whose kernel turns the packet-tag control message from user space
// into a tag on the packet.
inline constexpr ProductRange kPacketTagCmsgModels[] = {kModelZev, kModelGilva2130,
                                                        kModelGilva2140};

// Aggregated Ethernet: how many trunk ids a model has and how many links a
// trunk takes. The calder940 decides by its simulation type and is in none.
// 64 trunk ids.
inline constexpr ProductRange kAe64TrunkModels[] = {81, 83, 134, 162, 163, 164};
// As many trunk ids as the platform attributes say (one more than the
// supported count).
inline constexpr ProductRange kAeAttrTrunkModels[] = {96,  136, 157, 158, 160, 165, 166, 168, 169,
                                                      172, 173, 174, 175, 177, 178, 203, 204};
// Trunk id 0 alone is held back (the other models hold back the first 16).
inline constexpr ProductRange kAeOneReservedIdModels[] = {
    84, 96, 136, 157, 158, 160, 165, 166, 168, 172, 173, 174, 175, 177, 178, 203, 204};
// 64 links per trunk.
inline constexpr ProductRange kAe64LinkModels[] = {96,  136, 157, 158, 160, 162, 163, 164,
                                                   165, 166, 168, 169, 176, 203, 204};
// 32 links per trunk.
inline constexpr ProductRange kAe32LinkModels[] = {83, 94, 95, 134};

// Models whose engine, on becoming backup, takes the master's internal
// address off its BME interface.
inline constexpr ProductRange kBackupBmeModels[] = {84,  96,  136, 157, 158, 160, 165,
                                                    166, 168, 169, 175, 178, 203, 204};

// Models whose platform flags word 1 has bit 0x20000 clear (every other
// model has it set).
inline constexpr ProductRange kFlags1Bit17ClearModels[] = {kModelGilva1030,
                                                           {kModelGilva1820, kModelGilva1840}};

// TNP host names (lib/tnphosts): how a model forms and reads the internal
// host names.
// Multichassis systems: names carry the chassis.
inline constexpr ProductRange kTnpMultichassisModels[] = {
    kModelPelka820, kModelMelbryScc, kModelQuintorScc, 85, 90, 156};
// Models whose forwarding engines have their own names (fwdd, pfpc, fpc).
inline constexpr ProductRange kTnpForwardingModels[] = {
    {16, 18}, {22, 32}, {52, 62}, {64, 70},   {72, 74},   92,         {102, 106}, 110,
    118,      124,      127,      {180, 191}, {200, 201}, {205, 214}, {221, 226}};
// Cluster chassis: the engines are named "node" N.
inline constexpr ProductRange kTnpClusterNodeModels[] = {34, 47, {50, 51}, 86, 167};
// Virtual-chassis members: names and addresses by member.
inline constexpr ProductRange kTnpMemberModels[] = {{45, 46}, 91, 111};
// Platforms whose host-table names give way to the internal IPv4 names.
inline constexpr ProductRange kIpv4ReplaceModels[] = {
    {35, 46}, {75, 78}, 87, 91, {100, 101}, 107, 109, {111, 117}, 119, {125, 126}, {142, 148}, 159};
// Further platforms that resolve internal names over IPv4 (not replacing the
// host-table names).
inline constexpr ProductRange kIpv4InternalModels[] = {84,  96,  136, 157, 158, 160, 165,
                                                       166, 168, 175, 178, 203, 204};
// Renamings of a found TNP host name (the sets are disjoint).
// "scb" is shown as "feb".
inline constexpr ProductRange kTnpScbAsFebModels[] = {2, 3};
// "scb" is shown as "ssb".
inline constexpr ProductRange kTnpScbAsSsbModels[] = {4};
// Within a system-domain partition, a name starting "master" gets the prefix
// "bsys-".
inline constexpr ProductRange kTnpBsysMasterModels[] = {kModelPelka820, kModelRolm180,
                                                        kModelMelbryScc, kModelQuintorScc};
// "scb" is shown as "cfeb".
inline constexpr ProductRange kTnpScbAsCfebModels[] = {14, 15, 19};
// "scb" and "cfeb1" are shown as "cpp0" and "cpp1".
inline constexpr ProductRange kTnpScbAsCppModels[] = {50, 51, 86};
// "tfeb0" is shown as "afeb0".
inline constexpr ProductRange kTnpTfebAsAfebModels[] = {152, 216};

} // namespace tavix::pinfo

#endif
