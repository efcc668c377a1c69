// The value-type table: one entry per type code, exported for every reader
// of configuration values, with the symbol, keyword, XSD and YANG names. The
// entries come from the one list in type_list.h.
#include <iterator>

#include "ddl_types.h"

extern "C" {

const ddl_type_info_t type_info[DDL_TYPE_TABLE_ROWS] = {
#define DDL_TYPE(code, symbol, size, ctype, flags, to_length, to_string, from_length, from_string, \
                 expand, description, xsd, yang)                                                   \
  {size,        ctype,       flags,  {0, 0}, to_length,   to_string,                               \
   from_length, from_string, expand, 0,      description, 0},
#include "type_list.h"
#undef DDL_TYPE
};

const char *const ddl_type_names[DDL_TYPE_TABLE_ROWS] = {
#define DDL_TYPE(code, symbol, ...) symbol,
#include "type_list.h"
#undef DDL_TYPE
};

const char *const xsd_type_names[DDL_TYPE_TABLE_ROWS] = {
#define DDL_TYPE(code, symbol, size, ctype, flags, to_length, to_string, from_length, from_string, \
                 expand, description, xsd, yang)                                                   \
  xsd,
#include "type_list.h"
#undef DDL_TYPE
};

const char *const yang_type_names[DDL_TYPE_TABLE_ROWS] = {
#define DDL_TYPE(code, symbol, size, ctype, flags, to_length, to_string, from_length, from_string, \
                 expand, description, xsd, yang)                                                   \
  yang,
#include "type_list.h"
#undef DDL_TYPE
};

} // extern "C"

namespace {
// The list is written in type-code order, one line per code.
constexpr int kListedCodes[] = {
#define DDL_TYPE(code, ...) code,
#include "type_list.h"
#undef DDL_TYPE
};
static_assert(std::size(kListedCodes) == DDL_TYPE_TABLE_ROWS, "one type_list.h line per row");
constexpr bool listed_in_code_order() {
  for (int i = 0; i < DDL_TYPE_TABLE_ROWS; i++)
    if (kListedCodes[i] != i)
      return false;
  return true;
}
static_assert(listed_in_code_order(), "type_list.h lines must follow the type codes");
// Every known type code is below TYPE_COUNT; the one row past them is the
// all-zero row that ends the table, and every reader treats its code as no
// type (checks against TYPE_COUNT, never against the row count).
static_assert(DDL_TYPE_TABLE_ROWS == TYPE_COUNT + 1, "one end row past the known types");
} // namespace

extern "C" {

const ddl_bit_row_t ddl_type_bits[] = {
    {3, "int"},
    {6, "uint"},
    {1, "sbyte"},
    {2, "short"},
    {3, "sint"},
    {4, "ubyte"},
    {5, "ushort"},
    {7, "string"},
    {8, "object"},
    {9, "command"},
    {10, "attribute"},
    {11, "switch"},
    {12, "choice"},
    {13, "argument"},
    {14, "daemon"},
    {15, "filename"},
    {16, "client_filename"},
    {17, "hostname"},
    {18, "ipaddr"},
    {19, "sysid"},
    {20, "objref"},
    {21, "toggle"},
    {22, "interface-device"},
    {23, "bits"},
    {24, "reserved"},
    {25, "isoaddr"},
    {26, "ipprefix"},
    {27, "ipprefix-mandatory"},
    {28, "interface-unit"},
    {29, "ipaddr-or-interface"},
    {30, "areaid"},
    {31, "interface-name"},
    {32, "community"},
    {33, "interface-wildcard"},
    {34, "unreadable"},
    {35, "ipprefix-optional"},
    {36, "policy-algebra"},
    {37, "uint64"},
    {38, "int64"},
    {39, "regular-expression"},
    {40, "group-glob"},
    {41, "atm-vci"},
    {42, "ipprefix-only"},
    {43, "ipv4addr"},
    {44, "ipv4prefix"},
    {45, "ipv4prefix-mandatory"},
    {46, "ipv4addr-or-interface"},
    {47, "ipv4prefix-optional"},
    {48, "ipv4prefix-only"},
    {49, "ipv6addr"},
    {50, "ipv6prefix"},
    {51, "ipv6prefix-mandatory"},
    {52, "ipv6addr-or-interface"},
    {53, "ipv6prefix-optional"},
    {54, "ipv6prefix-only"},
    {55, "interface-device-wildcard"},
    {56, "interface-unit-wildcard"},
    {57, "time"},
    {58, "mac-addr"},
    {59, "mac-addr-prefix"},
    {60, "mac-unicast"},
    {61, "mac-unicast-prefix"},
    {62, "mac-multicast"},
    {63, "mac-multicast-prefix"},
    {64, "mpls-label"},
    {65, "sfloat"},
    {66, "ufloat"},
    {67, "isoprefix"},
    {68, "isosysid"},
    {69, "string-huge"},
    {70, "variable"},
    {71, "glob-variable"},
    {72, "vlan-range"},
    {73, "interface-range-wild"},
    {74, "fc-addr"},
    {75, "wwn"},
    {76, "logfilename"},
    {77, "range"},
    {78, "esi"},
    {79, "typedef"},
    {0, "none"},
    {81, "time-of-day"},
    {82, "date"},
    {0, nullptr},
};
}
