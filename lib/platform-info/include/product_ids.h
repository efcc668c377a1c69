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
inline constexpr int kModelGilva1040 = 94;  // "gilva1040"
inline constexpr int kModelQtam1070 = 97;   // "qtam1070"
inline constexpr int kModelRolm1080 = 98;   // "rolm1080"
inline constexpr int kModelRolm1090 = 99;   // "rolm1090"
inline constexpr int kModelZev = 169;       // attribute-driven platform
inline constexpr int kModelQora1800 = 170;  // "qora1800"
inline constexpr int kModelGilva1820 = 172; // "gilva1820"
inline constexpr int kModelGilva1840 = 174; // "gilva1840"
inline constexpr int kModelGilva1870 = 177; // "gilva1870"
inline constexpr int kModelQtr1940 = 184;   // "qtr1940"
inline constexpr int kModelVirtual = 200;   // virtual platform ("pvi-virtual")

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

} // namespace tavix::pinfo

#endif
