/*
 * The value types of configuration values: the exported table type_info
 * indexed by the 16-bit type code of a schema node, the type and converter
 * flag vocabularies, the parse driver that wraps each type's from-string
 * converter with the schema's checks, and every converter.
 * Converters return 0 for success, non-zero for failure with a message in the
 * optional caller buffer. No converter writes past dst_size: a value that does
 * not fit a fixed-size destination fails instead.
 */
#ifndef TAVIX_LIB_CONFIG_DB_DDL_TYPES_H
#define TAVIX_LIB_CONFIG_DB_DDL_TYPES_H

#include <stdint.h>
#include <time.h>

#include "ddl_schema.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The type codes (TYPE_*) are in ddl_schema.h: a schema node carries one. */

/* Type flags. */
#define TF_VALUE 0x1
#define TF_STRUCTURE 0x2
#define TF_ARGUMENT 0x4
#define TF_KEYWORD 0x8
#define TF_TEXT 0x10
#define TF_RESERVED 0x20
#define TF_OBJECT 0x40
#define TF_EXPRESSION 0x80
#define TF_SIGNED 0x100
#define TF_UNSIGNED 0x200
#define TF_ADDRESS 0x400
#define TF_ENUM 0x800
#define TF_RAW_COPY 0x1000
/* Read only by the table's outside readers; its meaning is theirs. */
#define TF_RESERVED_2000 0x2000
#define TF_CANON_KEY 0x4000
#define TF_INTERFACE 0x8000
#define TF_FILENAME 0x10000
#define TF_LOGFILENAME 0x20000
#define TF_TIME_OF_DAY 0x40000
#define TF_DATE 0x80000

/* Converter flag word. */
#define DTF_KEY 0x1
#define DTF_KEEP_NAME 0x2
#define DTF_NO_RESOLVE 0x4
#define DTF_DAEMON_FORM 0x8
#define DTF_OPTION_TEXT 0x20
#define DTF_RAW_TEXT 0x40
#define DTF_XML_NAME 0x80
#define DTF_GROUPS 0x100
#define DTF_LENIENT 0x200
#define DTF_VARIABLE 0x400
#define DTF_NO_RANGE 0x800
#define DTF_IFRANGE_NAME 0x2000
#define DTF_ALIAS_NAME 0x4000
/* The form in which the library reads a value as text itself (to compare it
 * with a path element or a key, to hand it to a daemon): the daemon form,
 * raw text. */
#define DTF_READ_FORM (DTF_DAEMON_FORM | DTF_RAW_TEXT)

typedef int (*ddl_to_length_t)(ddl_node_t *node, const void *value, int *length, uint32_t flags);
typedef int (*ddl_to_string_t)(ddl_node_t *node, const void *value, char *dst, int dst_size,
                               uint32_t flags);
typedef int (*ddl_from_length_t)(ddl_node_t *node, const char *text, uint32_t *flags, int *length);
typedef int (*ddl_from_string_t)(ddl_node_t *node, void *dst, int dst_size, uint32_t *flags,
                                 const char *text, char *errbuf, int errbuf_size);
typedef int (*ddl_expand_t)(void *context, ddl_node_t *node, const char *text, uint32_t flags);

typedef struct ddl_type_info {
  uint32_t ti_size;
  const char *ti_ctype;
  uint32_t ti_flags;
  uint32_t ti_reserved1[2];
  ddl_to_length_t ti_to_length;
  ddl_to_string_t ti_to_string;
  ddl_from_length_t ti_from_length;
  ddl_from_string_t ti_from_string;
  ddl_expand_t ti_expand;
  uint32_t ti_reserved2;
  const char *ti_description;
  uint32_t ti_reserved3;
} ddl_type_info_t;

extern const ddl_type_info_t type_info[DDL_TYPE_TABLE_ROWS];
extern const char *const ddl_type_names[DDL_TYPE_TABLE_ROWS];
extern const char *const xsd_type_names[DDL_TYPE_TABLE_ROWS];
extern const char *const yang_type_names[DDL_TYPE_TABLE_ROWS];
extern const ddl_bit_row_t ddl_type_bits[];

/* IPv4 prefix value: address and netmask in network byte order. */
typedef struct ddl_ipprefix {
  uint32_t ip_addr;
  uint32_t ip_mask;
} ddl_ipprefix_t;

/* ---- Table functions ---------------------------------------------------- */
/* The entry that serves node under flags: the group-pattern (40) or
 * pattern-or-variable (71) entry for group identifiers under DTF_GROUPS, the
 * variable entry (70) for attributes under DTF_VARIABLE, else the node's. */
const ddl_type_info_t *ddl_type_entry_for(const ddl_node_t *node, uint32_t flags);
/* Stored length of text (enumeration choices first); 0 or failure. */
int ddl_type_from_length(ddl_node_t *node, const char *text, uint32_t *flags, int *length);
int dt_from_length(const ddl_type_info_t *entry, ddl_node_t *node, const char *text,
                   uint32_t *flags, int *length);
/* Bytes a stored value occupies: text length + 1 for text types, else the
 * type's size (4 for the unit wildcard, whose value is a 32-bit word). */
int ddl_type_data_length(const ddl_node_t *node, const void *value);
/* Canonical text of text for the node's own type into dst: 0 or 1. */
int ddl_type_canonicalize(ddl_node_t *node, const char *text, char *dst, int dst_size);

/* ---- Parse driver ------------------------------------------------------- */
/* The one way a text becomes a stored value: the node's XSD pattern, its
 * match expression and enumeration choices around the selected converter.
 * flags may be NULL; a converter may add DTF_IFRANGE_NAME. 0, or 1 with a
 * message in errbuf (which never quotes a secret node's value). */
int ddl_type_from_string_flags(ddl_node_t *node, void *dst, int dst_size, uint32_t *flags,
                               const char *text, char *errbuf, int errbuf_size);
int dt_from_string(const ddl_type_info_t *entry, ddl_node_t *node, void *dst, int dst_size,
                   uint32_t *flags, const char *text, char *errbuf, int errbuf_size);
int ddl_type_check_match(ddl_node_t *node, const char *text, char *errbuf, int errbuf_size);
ddl_node_t *ddl_type_enum_child(ddl_node_t *node, const char *text);
int ddl_type_check_length(ddl_node_t *node, const char *text, char *errbuf, int errbuf_size);
int ddl_type_from_length_string_enum(ddl_node_t *node, const char *text, uint32_t *flags,
                                     int *length);
int ddl_type_from_string_string_enum(ddl_node_t *node, void *dst, int dst_size, uint32_t *flags,
                                     const char *text, char *errbuf, int errbuf_size);
int ddl_canonical_form(ddl_node_t *node, const char *text, uint32_t *flags, int *length, char *dst,
                       int dst_size, char *errbuf, int errbuf_size);
ddl_node_t *ddl_find_enum_node(void *object, ddl_node_t *node);
ddl_node_t *ddl_node_from_enum_choice(void *object, ddl_node_t *node);
/* The choice node whose dn_value equals the stored value (the value-level
 * half of ddl_node_from_enum_choice). */
ddl_node_t *ddl_node_from_enum_value(ddl_node_t *node, const void *value);
int ddl_type_match_pattern(ddl_node_t *node, const char *pattern, const char *text, char *errbuf,
                           int errbuf_size);

/* ---- Numbers ------------------------------------------------------------ */
int ddl_number_parse_signed(const char *text, uint64_t node_flags, int units_off, int64_t *out,
                            char *errbuf, int errbuf_size);
int ddl_number_parse_unsigned(const char *text, uint64_t node_flags, int units_off, uint64_t *out,
                              char *errbuf, int errbuf_size);
const char *ddl_node_display_name(const ddl_node_t *node, uint32_t flags);

/* ---- Addresses ---------------------------------------------------------- */
int ddl_ip2ipprefix(int type, char *text, int size);
int ddl_type_interface(ddl_node_t *node, char *dst, int dst_size, uint32_t *flags, const char *text,
                       char *errbuf, int errbuf_size, uint32_t parse_flags, uint32_t second_flags);
int ddl_type_policy_valid_name(const char *text);

/* ---- Times -------------------------------------------------------------- */
const char *iso8601_parse_date_time(const char *text, struct tm *out, int *microseconds);
const char *iso8601_parse_digits(const char *text, int separator, int *value, int *digits, ...);
/* Free-form time reader: -1 when the text is no time. */
time_t tavix_getdate_restricted(const char *text, int date_only, int time_only);

/* Cached POSIX regular-expression match: compiles once per (expression,
 * cflags) and matches; returns regexec's result, or the regcomp error code
 * (with errbuf filled from regerror when given). */
int regexec_cached(const char *expression, int cflags, const char *text, char *errbuf,
                   int errbuf_size, int eflags);

/* Converters of the table, by family. */
#define DDL_CONV4(sfx)                                                                             \
  int ddl_type_to_length_##sfx(ddl_node_t *, const void *, int *, uint32_t);                       \
  int ddl_type_to_string_##sfx(ddl_node_t *, const void *, char *, int, uint32_t);                 \
  int ddl_type_from_length_##sfx(ddl_node_t *, const char *, uint32_t *, int *);                   \
  int ddl_type_from_string_##sfx(ddl_node_t *, void *, int, uint32_t *, const char *, char *, int);
#define DDL_FROM2(sfx)                                                                             \
  int ddl_type_from_length_##sfx(ddl_node_t *, const char *, uint32_t *, int *);                   \
  int ddl_type_from_string_##sfx(ddl_node_t *, void *, int, uint32_t *, const char *, char *, int);
DDL_CONV4(none)
DDL_CONV4(bits)
DDL_CONV4(string)
DDL_CONV4(sbyte)
DDL_CONV4(short)
DDL_CONV4(sint)
DDL_CONV4(sint64)
DDL_CONV4(ubyte)
DDL_CONV4(ushort)
DDL_CONV4(uint)
DDL_CONV4(uint64)
DDL_CONV4(interface_unit_wildcard)
DDL_CONV4(toggle)
DDL_CONV4(mpls_label)
DDL_CONV4(community)
DDL_CONV4(unreadable)
DDL_CONV4(policy_algebra)
DDL_CONV4(group_glob)
DDL_CONV4(ipv4prefix)
DDL_CONV4(time)
DDL_CONV4(date)
DDL_CONV4(time_of_day)
DDL_CONV4(yang_union)
DDL_FROM2(choice)
DDL_FROM2(filename)
DDL_FROM2(logfilename)
DDL_FROM2(regular_expression)
DDL_FROM2(atm_vci)
DDL_FROM2(vlan_range)
DDL_FROM2(signed_float)
DDL_FROM2(unsigned_float)
DDL_FROM2(hostname)
DDL_FROM2(ipaddr)
DDL_FROM2(ipprefix)
DDL_FROM2(ipprefix_mandatory)
DDL_FROM2(ipprefix_optional)
DDL_FROM2(ipprefix_only)
DDL_FROM2(ipv4addr)
DDL_FROM2(ipv4prefix_mandatory)
DDL_FROM2(ipv4prefix_optional)
DDL_FROM2(ipv4prefix_only)
DDL_FROM2(ipv4addr_or_interface)
DDL_FROM2(ipv6addr)
DDL_FROM2(ipv6prefix)
DDL_FROM2(ipv6prefix_mandatory)
DDL_FROM2(ipv6prefix_optional)
DDL_FROM2(ipv6prefix_only)
DDL_FROM2(ipv6addr_or_interface)
DDL_FROM2(ipaddr_or_interface)
DDL_FROM2(areaid)
DDL_FROM2(sysid)
DDL_FROM2(isoaddr)
DDL_FROM2(isoprefix)
DDL_FROM2(isosysid)
DDL_FROM2(interface_device)
DDL_FROM2(interface_unit)
DDL_FROM2(interface_name)
DDL_FROM2(interface_wildcard)
DDL_FROM2(interface_device_wildcard)
DDL_FROM2(interface_range_wild)
DDL_FROM2(mac_addr)
DDL_FROM2(mac_addr_prefix)
DDL_FROM2(mac_unicast)
DDL_FROM2(mac_unicast_prefix)
DDL_FROM2(mac_multicast)
DDL_FROM2(mac_multicast_prefix)
DDL_FROM2(fc_addr)
DDL_FROM2(wwn)
DDL_FROM2(esi)
DDL_FROM2(variable)
DDL_FROM2(glob_variable)
#undef DDL_CONV4
#undef DDL_FROM2
int ddl_type_expand_mpls_label(void *context, ddl_node_t *node, const char *text, uint32_t flags);
int ddl_type_expand_community(void *context, ddl_node_t *node, const char *text, uint32_t flags);

#ifdef __cplusplus
}
#endif

#endif
