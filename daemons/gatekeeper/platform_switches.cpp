// Platform switches of the gatekeeper: which product families get which web
// server behaviour. Model numbers are the model ids of the current product
// row; a process without a row (the library always finds one) counts as
// model 0.
#include <cerrno>
#include <cstdint>
#include <syslog.h>

#include "platform_info.h"
#include "portiqd.h"
#include "product_ids.h"
#include "pvidb.h"

namespace {

struct Range {
  int lo, hi;
};

// Models model_not_excluded answers 0 for (184, 192 to 200 and 202 to 204
// are deliberately not in it).
constexpr Range kExcludedModels[] = {
    {52, 62},   {64, 70},   {72, 74},   {79, 79},   {92, 92},   {97, 97},   {102, 106}, {110, 110},
    {118, 118}, {127, 127}, {139, 139}, {180, 183}, {185, 191}, {201, 201}, {205, 214}, {221, 226},
};

// The switch upload model set (besides the two switch families).
constexpr int kSwitchUploadModels[] = {21,  33,  48,  170, 89,  88,  137, 138, 215, 123,
                                       128, 122, 121, 120, 152, 161, 1,   216, 217, 218};

// A one-byte platform variable; false on any failure.
bool pvidb_switch(const char *key) {
  uint8_t v = 0;
  return portiqd_pvidb_read(key, &v, sizeof v) == PVIDB_OK && v != 0;
}

// Only the attribute-driven platform keeps its switches in pvidb.
bool platform_var_switch(const char *key) {
  return zev_sub_model_is_routing() && portiqd_model() == tavix::pinfo::kModelZev &&
         pvidb_switch(key);
}

} // namespace

extern "C" int portiqd_pvidb_read(const char *key, void *buf, size_t size) {
  int r = pvidb_get_value(key, buf, size);
  if (r == PVIDB_NO_ENTRY)
    errno = ENOENT;
  else if (r == PVIDB_NOT_PRESENT)
    logging(LOG_DEBUG, "PVIDB: Attribute '%s' not present in Db\n", key);
  else if (r != PVIDB_OK)
    logging(LOG_CRIT, "PVIDB: Error retrieving '%s' variable value\n", key);
  return r;
}

extern "C" int portiqd_model(void) {
  const product_info_t *p = product_infop != nullptr ? product_infop : product_info_data();
  return p != nullptr ? p->pi_model : 0;
}

extern "C" int model_not_excluded(void) {
  const product_info_t *p = product_infop != nullptr ? product_infop : product_info_data();
  if (p == nullptr)
    return 1;
  for (const Range &r : kExcludedModels)
    if (p->pi_model >= r.lo && p->pi_model <= r.hi)
      return 0;
  return 1;
}

extern "C" int portiqd_switch_upload_model(void) {
  if (product_is_zeloseries() || product_is_zeloseries_ng())
    return 1;
  int model = portiqd_model();
  for (int m : kSwitchUploadModels)
    if (m == model)
      return 1;
  return 0;
}

extern "C" int need_restart_on_timezone_change(void) {
  return platform_var_switch("httpd.need_appweb_restart_on_timezone_change") ? 1 : 0;
}

extern "C" int need_alias_path_attrib(void) {
  return platform_var_switch("httpd.need_alias_path_attrib") ? 1 : 0;
}
