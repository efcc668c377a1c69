/*
 * The compiled schema: 80-byte configuration nodes in trees under a few
 * roots, the package and daemon tables, node actions and the sparse fields
 * some nodes carry. Every pointer stored in the schema is a 32-bit based
 * offset (0 = null) resolved by ddl_sptr(): base + offset while the process
 * schema is mapped at its fixed address, else through the storage engine's
 * page table, and as a plain address for memory outside any mapping.
 * The schema is read-only to this library; all state here is process-wide.
 */
#ifndef TAVIX_LIB_CONFIG_DB_DDL_SCHEMA_H
#define TAVIX_LIB_CONFIG_DB_DDL_SCHEMA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Type codes of schema nodes (dn_type); the value types of ddl_types.h
 * convert each. */
enum {
  TYPE_NONE = 0,
  TYPE_SBYTE,
  TYPE_SHORT,
  TYPE_SINT,
  TYPE_UBYTE,
  TYPE_USHORT,
  TYPE_UINT,
  TYPE_STRING,
  TYPE_OBJECT,
  TYPE_COMMAND,
  TYPE_ATTRIBUTE,
  TYPE_SWITCH,
  TYPE_CHOICE,
  TYPE_ARGUMENT,
  TYPE_DAEMON,
  TYPE_FILENAME,
  TYPE_CLIENT_FILENAME,
  TYPE_HOSTNAME,
  TYPE_IPADDR,
  TYPE_SYSID,
  TYPE_OBJREF,
  TYPE_TOGGLE,
  TYPE_INTERFACE_DEVICE,
  TYPE_BITS,
  TYPE_RESERVED1,
  TYPE_ISOADDR,
  TYPE_IPPREFIX,
  TYPE_IPPREFIX_MANDATORY,
  TYPE_INTERFACE_UNIT,
  TYPE_IPADDR_OR_INTERFACE,
  TYPE_AREAID,
  TYPE_INTERFACE_NAME,
  TYPE_COMMUNITY,
  TYPE_INTERFACE_WILDCARD,
  TYPE_UNREADABLE,
  TYPE_IPPREFIX_OPTIONAL,
  TYPE_POLICY_ALGEBRA,
  TYPE_UINT64,
  TYPE_SINT64,
  TYPE_REGULAR_EXPRESSION,
  TYPE_GROUP_GLOB,
  TYPE_ATM_VCI,
  TYPE_IPPREFIX_ONLY,
  TYPE_IPV4ADDR,
  TYPE_IPV4PREFIX,
  TYPE_IPV4PREFIX_MANDATORY,
  TYPE_IPV4ADDR_OR_INTERFACE,
  TYPE_IPV4PREFIX_OPTIONAL,
  TYPE_IPV4PREFIX_ONLY,
  TYPE_IPV6ADDR,
  TYPE_IPV6PREFIX,
  TYPE_IPV6PREFIX_MANDATORY,
  TYPE_IPV6ADDR_OR_INTERFACE,
  TYPE_IPV6PREFIX_OPTIONAL,
  TYPE_IPV6PREFIX_ONLY,
  TYPE_INTERFACE_DEVICE_WILDCARD,
  TYPE_INTERFACE_UNIT_WILDCARD,
  TYPE_TIME,
  TYPE_MAC_ADDR,
  TYPE_MAC_ADDR_PREFIX,
  TYPE_MAC_UNICAST,
  TYPE_MAC_UNICAST_PREFIX,
  TYPE_MAC_MULTICAST,
  TYPE_MAC_MULTICAST_PREFIX,
  TYPE_MPLS_LABEL,
  TYPE_SFLOAT,
  TYPE_UFLOAT,
  TYPE_ISOPREFIX,
  TYPE_ISOSYSID,
  TYPE_STRING_HUGE,
  TYPE_VARIABLE,
  TYPE_GLOB_VARIABLE,
  TYPE_VLAN_RANGE,
  TYPE_INTERFACE_RANGE_WILD,
  TYPE_FC_ADDR,
  TYPE_WWN,
  TYPE_LOGFILENAME,
  TYPE_RANGE,
  TYPE_ESI,
  TYPE_TYPEDEF,
  TYPE_YANG_UNION,
  TYPE_TIME_OF_DAY,
  TYPE_DATE,
  TYPE_COUNT
};

/* Rows of type_info and of its name tables: one per type code 0 to 83. */
#define DDL_TYPE_TABLE_ROWS 84

typedef uint32_t ddl_offset_t;

/* One configuration node (little-endian, in the schema file). */
typedef struct ddl_node {
  uint32_t dn_id;            /*  0 index in the node-id table */
  uint8_t dn_aid;            /*  4 position among the parent's children */
  uint8_t dn_model;          /*  5 object model */
  uint8_t dn_nidents;        /*  6 key identifiers of an element */
  uint8_t dn_pad7;           /*  7 */
  ddl_offset_t dn_name;      /*  8 name; 0 ends a node array */
  ddl_offset_t dn_children;  /* 12 child array */
  uint64_t dn_flags;         /* 16 DNF_* */
  uint32_t dn_pad24[2];      /* 24 */
  uint16_t dn_type;          /* 32 TYPE_* */
  uint16_t dn_nchildren;     /* 34 */
  ddl_offset_t dn_ref;       /* 36 referenced node */
  ddl_offset_t dn_default;   /* 40 default value text */
  ddl_offset_t dn_value;     /* 44 value an enumeration choice stands for */
  ddl_offset_t dn_help;      /* 48 */
  uint32_t dn_action_mask;   /* 52 OR of the ACT_* codes in the list */
  ddl_offset_t dn_actions;   /* 56 action list */
  uint16_t dn_choice;        /* 60 0xffff: no choice; low byte group, high case */
  uint16_t dn_value_size;    /* 62 */
  uint16_t dn_struct_size;   /* 64 */
  uint16_t dn_struct_offset; /* 66 */
  uint8_t dn_sparse_map[6];  /* 68 presence map of sparse fields 0..47 */
  uint8_t dn_pad74[2];       /* 74 */
  ddl_offset_t dn_sparse;    /* 76 sparse-field list */
} ddl_node_t;

/* The user header of the schema file: 950 words. */
typedef struct dbs_header {
  ddl_offset_t dh_first_slot;    /*    0 */
  ddl_offset_t dh_roots;         /*    4 root-node array */
  uint32_t dh_w2[2];             /*    8 */
  ddl_offset_t dh_slot_cursor;   /*   16 */
  uint32_t dh_w5[2];             /*   20 */
  uint32_t dh_constraints[2];    /*   28 constraint map root (a storage-engine tree) */
  uint32_t dh_w9[424];           /*   36 */
  ddl_offset_t dh_packages[256]; /* 1732 package names; first 0 ends */
  uint32_t dh_ndaemons;          /* 2756 */
  ddl_offset_t dh_daemons[256];  /* 2760 daemon names; first 0 ends */
  uint32_t dh_w946;              /* 3784 */
  ddl_offset_t dh_nodes;         /* 3788 node-id table */
  uint32_t dh_w948[2];           /* 3792 */
} dbs_header_t;

#define DBS_HEADER_SIZE 3800
#define DBS_INITIAL_SIZE 81920
#define DDL_NODE_SIZE 80

/* Sparse-field list entry. */
typedef struct dsf_entry {
  uint8_t dsf_last; /* non-zero in the final entry */
  uint8_t dsf_id;   /* DSF_* */
  uint16_t dsf_pad;
  uint32_t dsf_value; /* based pointer or value; EAID: u16 key, byte 6 aid */
  uint32_t dsf_value2;
} dsf_entry_t;

/* Node flags. */
#define DNF_HELPFUL (1ULL << 0)
#define DNF_MUSTQUOTE (1ULL << 1)
#define DNF_IDENTMATCH (1ULL << 2)
#define DNF_ALLOW_IFRANGE (1ULL << 3)
#define DNF_ONESET (1ULL << 4)
#define DNF_SETOF (1ULL << 5)
#define DNF_ALLOW_MASK (1ULL << 6)
#define DNF_LONG (1ULL << 7)
#define DNF_LIST (1ULL << 8)
#define DNF_IDENTIFIER (1ULL << 9)
#define DNF_NOKEYWORD (1ULL << 10)
#define DNF_MANDATORY (1ULL << 11)
#define DNF_ADVANCED (1ULL << 12)
#define DNF_RANGED (1ULL << 13)
#define DNF_POSITIONAL (1ULL << 14)
#define DNF_CONFIG (1ULL << 15)
#define DNF_UNQUOTED (1ULL << 16)
#define DNF_EXPLICIT (1ULL << 17)
#define DNF_IMPLICIT (1ULL << 18)
#define DNF_ONELINER (1ULL << 19)
#define DNF_KILO (1ULL << 20)
#define DNF_K1000 (1ULL << 21)
#define DNF_ALLOW_NO (1ULL << 22)
#define DNF_REMOVE_EMPTY (1ULL << 23)
#define DNF_HOMOGENEOUS (1ULL << 24)
#define DNF_ONELINER_PLUS (1ULL << 25)
#define DNF_SECRET (1ULL << 26)
#define DNF_AUTOSORT (1ULL << 27)
#define DNF_STRICT_ORDER (1ULL << 28)
#define DNF_NO_STRUCT (1ULL << 29)
#define DNF_PRUNE_UNCHANGED (1ULL << 30)
#define DNF_MULTICAST_ONLY (1ULL << 31)
#define DNF_UNUSED_1 (1ULL << 32)
#define DNF_UNUSED_2 (1ULL << 33)
#define DNF_TEXT_CHOICE (1ULL << 34)
#define DNF_PRUNE_LCC (1ULL << 35)
#define DNF_ON_ALL_RE (1ULL << 36)
#define DNF_NO_FIPS (1ULL << 37)
#define DNF_NO_APPLY (1ULL << 38)
#define DNF_ALLOW_ATMVPN (1ULL << 39)
#define DNF_ALLOW_ISO_ADDR (1ULL << 40)
#define DNF_ALLOW_ISO_PREFIX (1ULL << 41)
#define DNF_ALLOW_ISO_SYSID (1ULL << 42)
#define DNF_DISALLOW_MARTIANS (1ULL << 43)
#define DNF_PLACEHOLDER (1ULL << 44)
#define DNF_TWOSET (1ULL << 45)
#define DNF_DELTA_LIST (1ULL << 46)
#define DNF_NO_RANGE_OUTPUT (1ULL << 47)
#define DNF_ALLOW_OAM_UNIT (1ULL << 48)
#define DNF_ISO8601 (1ULL << 49)
#define DNF_VSYS_OK (1ULL << 50)
#define DNF_MASTER_ONLY (1ULL << 51)
#define DNF_MASTER_WRITE (1ULL << 52)
#define DNF_ROOT (1ULL << 53)
#define DNF_TYPE_CHANGE (1ULL << 54)
#define DNF_NO_RECURSIVE_DELETE (1ULL << 55)
#define DNF_UNICAST_ONLY (1ULL << 56)
#define DNF_ALLOW_STRUCT (1ULL << 57)
#define DNF_NO_AID (1ULL << 58)
#define DNF_EPH_DB_EXCLUDE (1ULL << 59)
#define DNF_DYN_DB_ATTRIB_OK (1ULL << 60)
#define DNF_RANGE_MERGE (1ULL << 61)
#define DNF_TWIG_DYN_DB_OK (1ULL << 62)
#define DNF_CURRENT_PRODUCT_SUPPORT (1ULL << 63)

/* Extended flags (DSF_EXT_FLAGS). */
#define DNF_INTF_ALIAS_NOT_ALLOWED (1ULL << 0)
#define DNF_FOREIGN_SCHEMA (1ULL << 1)
#define DNF_QDM_ONLY (1ULL << 2)
#define DNF_QCP_ONLY (1ULL << 3)
#define DNF_SKIP_QDM_IMPORT (1ULL << 4)
#define DNF_NO_DEVICE_LIST (1ULL << 5)
#define DNF_SKIP_TAMBLE_CMD_MERGE (1ULL << 6)
#define DNF_SKIP_QCP_IMPORT (1ULL << 7)

/* Hidden levels (DSF_HIDDEN). */
#define HID_UNCONDITIONAL 0x1
#define HID_FROM_XML 0x2
#define HID_FROM_CLI 0x4
#define HID_DEPRECATED 0x8
#define HID_DEFAULT 0x10
#define HID_DANGEROUS 0x20
#define HID_INTERNAL 0x40
#define HID_UNRELEASED 0x80
#define HID_GURU 0x100
#define HID_SUPPORT 0x200
#define HID_FROM_GUI 0x400

#define IMPACT_NO 1
#define IMPACT_SINGLE 2
#define IMPACT_MULTIPLE 4

/* Sparse field ids. */
enum {
  DSF_CONTAINS = 0,
  DSF_PATH_REF = 1,
  DSF_UNITS = 2,
  DSF_MATCH = 3,
  DSF_MATCH_MESSAGE = 4,
  DSF_TEXT = 5,
  DSF_CONTAINS_NODE = 6,
  DSF_CONFIRM = 7,
  DSF_OPTION = 8,
  DSF_DEFAULT = 9,
  DSF_ALIAS = 10,
  DSF_XML_NAME = 11,
  DSF_MAX_ELEMENTS = 12,
  DSF_PRODUCTS = 13,
  DSF_HIDDEN = 14,
  DSF_NOTIFY = 16,
  DSF_RANGE = 17,
  DSF_MUST = 18,
  DSF_EAID = 19,
  DSF_EAID_MAP = 20,
  DSF_EXECUTE_CMD = 21,
  DSF_SHELL_CMD = 22,
  DSF_INTERFACE_ACCEPTABLE = 23,
  DSF_ENABLE_PROCESS_MAP = 24,
  DSF_CMD_FWDING = 25,
  DSF_XML_PROP_FILE = 26,
  DSF_PACKAGE_MAP = 27,
  DSF_FEATURE_ID = 28,
  DSF_PRODUCTS_EXCLUDE = 29,
  DSF_QEL_OPTION = 30,
  DSF_ODL_TAG = 31,
  DSF_ODL_OPTS = 32,
  DSF_YANG_MUST = 33,
  DSF_ERROR_MESSAGE = 34,
  DSF_PRODUCT_RANGE = 35,
  DSF_IMPACT_LEVEL = 36,
  DSF_FILTER_ON = 37,
  DSF_FILTER_OFF = 38,
  DSF_YANG_PATTERN = 39,
  DSF_PATTERN_MESSAGE = 40,
  DSF_EXT_FLAGS = 41,
  DSF_YANG_LEAFREF = 42,
  DSF_YANG_WHEN = 43,
  DSF_YANG_UNION = 44,
  DSF_NAMESPACE = 45,
  DSF_TRANS_SCRIPT = 46,
  DSF_DEPENDS_ON = 47
};

/* Range record (DSF_RANGE): six words. */
typedef struct ddl_range {
  uint32_t dr_w[6];
} ddl_range_t;

/* Exported name-table rows. */
typedef struct ddl_flag_row {
  uint64_t bit;
  const char *name;
} ddl_flag_row_t;
typedef struct ddl_bit_row {
  uint32_t bit;
  const char *name;
} ddl_bit_row_t;

extern const ddl_flag_row_t ddl_flag_names[];
extern const ddl_flag_row_t ddl_flag_bits[];
extern const ddl_flag_row_t ddl_ext_flag_names[];
extern const ddl_flag_row_t ddl_ext_flag_bits[];
extern const ddl_bit_row_t ddl_hidden_names[];
extern const ddl_bit_row_t ddl_hidden_bits[];
extern const ddl_bit_row_t ddl_impact_names[];
extern const ddl_bit_row_t ddl_impact_bits[];
extern const ddl_bit_row_t ddl_schema_hint_flags[];
extern const ddl_flag_row_t ddl_interface_classes[];
extern const ddl_bit_row_t ddl_interface_flag_names[];
extern const ddl_flag_row_t ddl_debug_bits[];
extern const char *const ddl_sparse_field_names[];
extern const ddl_bit_row_t ddl_exclude_targets[];
extern const ddl_bit_row_t ddl_hidden_targets[];
extern const ddl_bit_row_t ddl_cmd_fwding_flags[];
extern const ddl_bit_row_t ddl_default_chassis_targets[];
extern const ddl_bit_row_t ddl_default_re_targets[];
extern const ddl_bit_row_t ddl_default_lr_targets[];
extern const ddl_bit_row_t ddl_default_vc_targets[];

/* ---- Process-wide schema state ----------------------------------------- */
extern void *db_schema_memory;        /* storage-engine handle, NULL when closed */
extern dbs_header_t *db_schema;       /* its user header */
extern ddl_node_t *ddc_root;          /* root-node array */
extern ddl_offset_t *ddc_node;        /* node-id table (based pointers) */
extern uintptr_t schema_base_address; /* fixed mapping address, or 0 */
extern uint32_t sequence_number[256];

/* The storage-engine handle whose mapping holds addr, or NULL. */
void *ddl_db_of_address(const void *addr);
/* Resolves the based pointer stored at *field (0 = NULL; NULL too when the
 * field lies in the process schema's file and its target outside it). */
void *ddl_sptr(const ddl_offset_t *field);
/* The node with node id id (NULL when out of the table or no schema). The
 * table has no stored length: for the process schema, an id whose table
 * entry or node lies outside the schema file finds no node. */
ddl_node_t *ddl_node_by_id(uint32_t id);
/* Name text of a node ("" for none). */
const char *ddl_node_name(const ddl_node_t *node);
/* The node's dn_ref target, or NULL. */
ddl_node_t *ddl_node_ref(const ddl_node_t *node);
/* The node with TYPE_OBJREF replaced by its referenced node. */
ddl_node_t *ddl_node_deref(ddl_node_t *node);
/* 1 when the node or its referenced node has any of the flags. */
int ddl_node_flag(const ddl_node_t *node, uint64_t flags);
/* The children array (after the OBJREF rule), or NULL. */
ddl_node_t *ddl_node_children(ddl_node_t *node);
/* The sparse field's text (based pointer in the value word), or NULL. */
const char *dsf_text(const ddl_node_t *node, int id);
/* The DSF_EXT_FLAGS value, 0 when absent. */
uint64_t dsf_ext_flags(const ddl_node_t *node);
/* Copy of the node's range record (zero when absent), narrowed by the node's
 * ACT_RANGE actions; returns 1 when the node had a record. */
int ddl_node_range(ddl_node_t *node, ddl_range_t *out);

/* ---- Schema database (file) -------------------------------------------- */
/* Opens a schema file (NULL: the path-table entry dbase_schema) at the fixed
 * schema address: read-only, or writable (created when missing; a new file
 * gets its first node slot). Sets schema_base_address (the address for a
 * reader, 0 for a writer). The storage-engine handle, or NULL after
 * "could not open database schema: %s" through tavs_error. */
void *dbs_open(const char *path, int writable);
/* Closes a handle; closing the process schema also clears the schema
 * globals and empties the action registries. schema_base_address becomes 0. */
void dbs_close(void *handle);
/* The user header of a handle (inside the mapping), NULL for NULL. */
dbs_header_t *dbs_header(void *handle);
/* Number of daemon names of the process schema, 0 when none is open. */
uint32_t dbs_daemon_count(void);
/* Opens the process schema read-only (closing one that is open). With a
 * package and a non-zero sequence, a package whose stored sequence differs
 * logs UI_SCHEMA_SEQUENCE_ERROR, closes the schema and fails. 0 or -1. */
int ddl_schema_open(const char *path, const char *package, uint32_t sequence);
void ddl_schema_close(void);
/* Package id 0..255 of a name, or -1 (no schema, NULL or absent name). */
int package_name_to_index(const char *name);
/* The schema's own copy of a package name (inside the mapping), or NULL. */
const char *package_find_name(const char *name);
/* The package name at id, or NULL outside 0..255, without schema or slot. */
const char *package_find(int id);
/* NULL-terminated names of the packages whose defaults apply (constant). */
const char *const *packages_with_defaults(void);
/* Daemon id of a name; the number of names for an absent one; 0 when no
 * schema can be opened (the default one is opened and closed around the
 * lookup when none is open). */
uint8_t dbs_daemon_name_to_index(const char *name);
/* The child object of object for node's first placeholder child, or NULL. */
void *ddl_get_placeholder(void *object, ddl_node_t *node, int flags);
/* Node id of a blank-separated path of names under the configuration root
 * ("<*>" passes a list node), or -1 ("Failed to open schema" without one). */
int das_get_dnid_by_path(const char *path);
/* Node id of an object's node, a group's top-level child standing for the
 * configuration root's child at the same place; -1 for NULL. */
int das_get_dnid_by_object(const void *object);
/* Opens a second schema file for a schema merge (flags 0x4080 / 0x41b0),
 * mapped at the fixed address only when asked. Handle or NULL. */
void *qenu_schema_merge_dbs_open(const char *path, int writable, int at_fixed_address);

/* ---- Actions ------------------------------------------------------------ */
#define ACT_EXECUTE 0x1
#define ACT_EXPAND 0x2
#define ACT_HELP 0x4
#define ACT_DELETE 0x8
#define ACT_PROPAGATE 0x10
#define ACT_ASSIGN 0x20
#define ACT_VALIDATE 0x40
#define ACT_PARSE 0x80
#define ACT_CHECKOUT 0x100
#define ACT_COMMIT 0x200
#define ACT_ACTIVATE 0x400
#define ACT_ACCEPTABLE 0x800
#define ACT_WARNING 0x1000
#define ACT_RANGE 0x2000
#define ACT_PRE_PARSE 0x4000
#define ACT_DEACTIVATE 0x8000
#define ACT_PRE_DEACTIVATE 0x10000
#define ACT_PRE_DELETE 0x20000
#define ACT_PRE_ASSIGN 0x40000
#define ACT_PRE_ACTIVATE 0x80000
#define ACT_MANDATORY 0x100000
#define ACT_PROPAGATE_LCC 0x200000
#define ACT_PRE_EXECUTE 0x400000
#define ACT_DAEMON_PROPAGATE 0x800000
#define ACT_ENABLE_PROCESS_INTERFACE 0x1000000
#define ACT_NOTIFY 0x2000000
#define ACT_TAMBLE_EVAL 0x4000000
#define ACT_TAMBLE_PRE_EXECUTE 0x8000000

/* Action entry in the schema file (20 bytes). */
typedef struct ddl_action_entry {
  uint32_t da_code;
  uint32_t da_pad;
  ddl_offset_t da_library; /* "__so_lookup__": look the function up by symbol */
  ddl_offset_t da_function;
  int32_t da_index; /* -1: not set */
} ddl_action_entry_t;

/* Action-call record handed to action functions: the fields in their fixed
 * order with natural pointer width. */
typedef struct ddl_action_call {
  uint32_t ac_code; /* code being invoked */
  uint32_t ac_w1;
  void *ac_value; /* ACT_RANGE: the range record */
  uintptr_t ac_w3[2];
  void *ac_peer;   /* 0: the default action peer */
  void *ac_object; /* configuration object concerned */
  uintptr_t ac_w8[4];
  ddl_node_t *ac_node; /* node whose action list is used */
  uintptr_t ac_w13;    /* record word traced with the call */
  uintptr_t ac_w14[6];
} ddl_action_call_t;

typedef int (*ddl_action_func_t)(ddl_action_call_t *call);

/* Row of a registered function table. */
typedef struct ddl_action_func_row {
  const char *af_name;
  uintptr_t af_w1[2];
  const char *af_package; /* read from row 0 only */
  ddl_action_func_t af_func;
} ddl_action_func_row_t;

/* Registered action library. */
typedef struct ddl_lib_row {
  char *dl_path;
  char *dl_second;
  void *dl_handle_a;
  void *dl_handle_b;
} ddl_lib_row_t;

extern ddl_action_func_row_t *ddl_action_functions[257];
extern int ddl_action_functions_count[257];
extern ddl_lib_row_t ddl_lib[256];
extern int ddl_lib_count;
extern char *ddl_action_lib[256];
extern int ddl_action_lib_count;
extern const ddl_bit_row_t ddl_action_names[];
extern const ddl_bit_row_t ddl_action_bits[];

/* Sets the peer stored into call records that have none; the old one. */
void *ddl_set_default_action_peer(void *peer);
/* The next entry with code after previous (or the first of node's list);
 * NULL at the end of the list. */
ddl_action_entry_t *ddl_action(uint32_t code, ddl_node_t *node, ddl_action_entry_t *previous);
/* Resolves the entry's function (symbol lookup for "__so_lookup__", then the
 * registered tables by index, then per-package libraries when allowed) and
 * calls it with call. Its result; -1 when none is found (0 in lenient mode). */
int ddl_invoke_action(ddl_action_entry_t *entry, uint32_t code, ddl_action_call_t *call);
/* Invokes every entry with code of call->ac_node's list, in order: 1 when
 * any returned non-zero, else 0. */
int ddl_invoke_all_actions(uint32_t code, ddl_action_call_t *call);
/* Lets node's ACT_RANGE actions narrow the range record value in place:
 * 1, or 0 for a NULL argument. */
int ddl_action_range_trim(ddl_node_t *node, void *value);
/* Runs the evaluation actions when the client asks for them; a result of 2
 * marks the record's object. */
void ddl_invoke_tamble_eval_action(ddl_action_call_t *call);
/* A function by symbol: in the library of package (NULL: the process first,
 * then every registered library). Address or NULL. */
void *ddl_find_sym(const char *function, const char *package);
/* Records an action-library name: 1 (present or added), 0 when 256 are. */
int ddl_add_action_lib_name(const char *name);
/* 1 when two 256-word sequence tables are equal; else warns and gives 0. */
int ddl_sequence_number_match(const uint32_t *a, const uint32_t *b);
/* Empties the function-table registry and releases the library rows. */
void ddl_actions_reset(void);

/* ---- Node helpers ------------------------------------------------------- */
dsf_entry_t *dsf_find_field(const ddl_node_t *node, int id);
int dsf_find_eaid(const ddl_node_t *node, uint16_t key, uint8_t *out);
ddl_node_t *dnp_child_flags(ddl_node_t *node, uint64_t mask);
ddl_node_t *dnp_find_sibling(ddl_node_t *node, const char *name);
ddl_node_t *dnp_find_root(const char *name);
ddl_node_t *dnp_find_root_config(void);
ddl_node_t *dnp_find_root_config_command(void);
ddl_node_t *dnp_find_root_command(void);
ddl_node_t *dnp_find_by_aid(ddl_node_t *node, unsigned aid);
int dnp_streq(const ddl_node_t *node, const char *text);
int dnp_strlcmp(const ddl_node_t *node, const char *text);
const char *dnp_name(const void *object);
const char *dnp_xml_name(const ddl_node_t *node);
int dnp_toggle_match(const ddl_node_t *node, const char *word);
int dnp_hidden_from_cli(const ddl_node_t *node);
int dnp_hidden_from_xml(const ddl_node_t *node);
int dnp_hidden_from_gui(const ddl_node_t *node);
int dnp_is_choice(const ddl_node_t *node);
ddl_node_t *dnp_find_text_choice(ddl_node_t *node);
ddl_node_t *dnp_find_by_name_with_origin(ddl_node_t *node, const char *name, const char *origin);
int dnp_check_match_with_origin(const ddl_node_t *node, const char *origin, const char *name);
int ddl_set_nores(int value);
int ddl_nores_is_set(void);

#define DCFF_QUERY(name) int name(const void *record);
DCFF_QUERY(dcff_is_chassis_selector_enabled)
DCFF_QUERY(dcff_is_re_selector_enabled)
DCFF_QUERY(dcff_is_lr_selector_enabled)
DCFF_QUERY(dcff_is_vc_selector_enabled)
DCFF_QUERY(dcff_is_scc_excluded)
DCFF_QUERY(dcff_is_chassis_selector_excluded)
DCFF_QUERY(dcff_is_cluster_excluded)
DCFF_QUERY(dcff_is_melbry_excluded)
DCFF_QUERY(dcff_is_rsd_excluded)
DCFF_QUERY(dcff_is_system_domain_excluded)
DCFF_QUERY(dcff_is_psd_excluded)
DCFF_QUERY(dcff_is_all_members_excluded)
DCFF_QUERY(dcff_is_sfc_excluded)
DCFF_QUERY(dcff_is_quintor_excluded)
DCFF_QUERY(dcff_is_zelovc_members_excluded)
DCFF_QUERY(dcff_is_exclude_vc_members_fpcs)
DCFF_QUERY(dcff_is_forward_to_only_linecards)
DCFF_QUERY(dcff_is_daemon_processed)
DCFF_QUERY(dcff_is_async)
DCFF_QUERY(dcff_is_primary_last)
DCFF_QUERY(dcff_is_hidden)
DCFF_QUERY(dcff_is_forward_to_rsd)
DCFF_QUERY(dcff_is_allow_from_rsd)
DCFF_QUERY(dcff_is_allow_from_psd)
DCFF_QUERY(dcff_is_include_rsd_on_psd)
DCFF_QUERY(dcff_is_disallowed_on_global_master)
DCFF_QUERY(dcff_is_forward_to_all_re)
DCFF_QUERY(dcff_is_psd_local_only)
DCFF_QUERY(dcff_is_qoravc_members_excluded)
DCFF_QUERY(dcff_is_tesh_excluded)
DCFF_QUERY(dcff_is_exclude_vc_members_ng)
DCFF_QUERY(dcff_is_run_as_user)
DCFF_QUERY(dcff_is_allow_from_other_vosd)
#undef DCFF_QUERY

#ifdef __cplusplus
}
#endif

#endif
