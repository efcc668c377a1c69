// The static tables behind the product model: the OEM variants, the
// product-line codes and the OS product lines (the model table itself is the
// exported product_info_table).
#ifndef TAVIX_LIB_PLATFORM_INFO_SRC_PRODUCT_TABLE_H
#define TAVIX_LIB_PLATFORM_INFO_SRC_PRODUCT_TABLE_H

#include <cstdint>

#include "product_info.h"

namespace tavix::pinfo {

constexpr int PRODUCT_OEM_ROWS = 87;
constexpr int PRODUCT_LINE_ROWS = 25;
constexpr int PRODUCT_OS_PLINE_FIRST = 7; // codes 7..23
constexpr int PRODUCT_OS_PLINE_ROWS = 17;

// A reseller's variant of a model.
struct product_oem_t {
  uint16_t po_model;    // model id
  uint32_t po_customer; // "hw.chassis.customerid": 16 or 17
  uint32_t po_oem;      // "hw.chassis.oem_model": 0, 1 or 2
  const char *po_name;  // model name of the variant
};

extern const product_oem_t product_oem_table[PRODUCT_OEM_ROWS];
extern const char *const product_line_table[PRODUCT_LINE_ROWS];
extern const char *const product_os_pline_table[PRODUCT_OS_PLINE_ROWS];

} // namespace tavix::pinfo

#endif
