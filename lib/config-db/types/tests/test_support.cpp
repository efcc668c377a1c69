// Fixture schema and service doubles for the value-type tests.
#include "test_support.h"

#include "interface_info.h"

#include <string.h>

#include <map>

namespace tavix::varnel_test {

// Read by the db_master_password_get double. Tests assign it, and an empty string makes the double
// report nullptr.
std::string g_master_password;

// The part of each path after veltrin-config/t/ is the name that node() takes. Lines nested under
// named and enumstr attach named values to those nodes.
const char *const kTypesSchema = R"(
package qkernel 7
daemon portiqd
daemon orben
root veltrin-config
node veltrin-config/t flags=config
node veltrin-config/t/sbyte type=sbyte flags=config
node veltrin-config/t/short type=short flags=config
node veltrin-config/t/sint type=int flags=config
node veltrin-config/t/sint64 type=int64 flags=config
node veltrin-config/t/ubyte type=ubyte flags=config
node veltrin-config/t/ushort type=ushort flags=config
node veltrin-config/t/uint type=uint flags=config
node veltrin-config/t/uint64 type=uint64 flags=config
node veltrin-config/t/kilo type=uint64 flags=config,kilo
node veltrin-config/t/k1000 type=uint flags=config,k1000
node veltrin-config/t/foreign type=uint flags=config ext-flags=2
node veltrin-config/t/ranged type=sint flags=config,ranged range=-10..10
node veltrin-config/t/equal type=sint flags=config,ranged range=5..5
node veltrin-config/t/norange type=uint flags=config,ranged,no-range range=1..2
node veltrin-config/t/named type=uint flags=config
node veltrin-config/t/named/unlimited value=4294967295 option="no limit"
node veltrin-config/t/named/auto value=0 xml-name=automatic
node veltrin-config/t/unit-wildcard type=interface-unit-wildcard flags=config
node veltrin-config/t/enable type=toggle flags=config,allow-no alias=on
node veltrin-config/t/mpls type=mpls-label flags=config
node veltrin-config/t/sfloat type=sfloat flags=config
node veltrin-config/t/ufloat type=ufloat flags=config,ranged range-float=0.5..10.5
node veltrin-config/t/string type=string flags=config
node veltrin-config/t/lenstr type=string flags=config,ranged range-len=4..8
node veltrin-config/t/enumstr type=string flags=config
node veltrin-config/t/enumstr/alpha alias=a
node veltrin-config/t/enumstr/beta
node veltrin-config/t/matched type=string flags=config match="^[a-z]+$" match-message="lower case only"
node veltrin-config/t/notmatched type=string flags=config match="!^bad" match-message="must not start with bad"
node veltrin-config/t/xsd type=string flags=config pattern="[a-z]{2}[0-9]"
node veltrin-config/t/choice type=choice flags=config match="^x"
node veltrin-config/t/regex type=regular-expression flags=config
node veltrin-config/t/policy type=policy-algebra flags=config
node veltrin-config/t/atm type=atm-vci flags=config
node veltrin-config/t/vlan type=vlan-range flags=config
node veltrin-config/t/community type=community flags=config
node veltrin-config/t/secret type=unreadable flags=config,secret
node veltrin-config/t/secret-len type=unreadable flags=config,secret,ranged range-len=6..64
node veltrin-config/t/secret-match type=unreadable flags=config,secret match="^[a-z]+$"
node veltrin-config/t/ipv4addr type=ipv4addr flags=config
node veltrin-config/t/ipv6addr type=ipv6addr flags=config
node veltrin-config/t/ipv6prefix type=ipv6prefix flags=config
node veltrin-config/t/ipaddr type=ipaddr flags=config
node veltrin-config/t/ipprefix type=ipprefix flags=config
node veltrin-config/t/ipprefix-mandatory type=ipprefix-mandatory flags=config
node veltrin-config/t/ipv4prefix type=ipv4prefix flags=config,allow-mask
node veltrin-config/t/ipv4prefix-mandatory type=ipv4prefix-mandatory flags=config
node veltrin-config/t/mcast-prefix type=ipv4prefix flags=config,multicast-only
node veltrin-config/t/areaid type=areaid flags=config
node veltrin-config/t/hostname type=hostname flags=config
node veltrin-config/t/ip-or-if type=ipaddr-or-interface flags=config
node veltrin-config/t/interface-name type=interface-name flags=config
node veltrin-config/t/interface-unit type=interface-unit flags=config
node veltrin-config/t/interface-device type=interface-device flags=config
node veltrin-config/t/interface-wildcard type=interface-wildcard flags=config
node veltrin-config/t/ifrange type=interface-name flags=config,allow-ifrange
node veltrin-config/t/mac type=mac-addr flags=config
node veltrin-config/t/mac-unicast type=mac-unicast flags=config
node veltrin-config/t/fc type=fc-addr flags=config
node veltrin-config/t/wwn type=wwn flags=config
node veltrin-config/t/esi type=esi flags=config
node veltrin-config/t/isoaddr type=isoaddr flags=config
node veltrin-config/t/isosysid type=isosysid flags=config
node veltrin-config/t/sysid type=sysid flags=config
node veltrin-config/t/time type=time flags=config
node veltrin-config/t/time-iso type=time flags=config,iso8601
node veltrin-config/t/date type=date flags=config
node veltrin-config/t/date-iso type=date flags=config,iso8601
node veltrin-config/t/tod type=time-of-day flags=config
node veltrin-config/t/union type=union flags=config union=uint union=literal:unlimited union=string/[a-z]+
node veltrin-config/t/union64 type=union flags=config union=uint64 union=literal:x
node veltrin-config/t/group-key type=interface-name flags=config,identifier,identmatch
node veltrin-config/t/var type=uint flags=config model=1
node veltrin-config/t/bits type=bits flags=config
)";

tavix::testing::SchemaBuilder &schema() {
  // Built on first use and never freed. Every ddl_node_t pointer handed out therefore stays valid
  // for the whole process, across all tests.
  static tavix::testing::SchemaBuilder *b = [] {
    auto *s = new tavix::testing::SchemaBuilder(kTypesSchema);
    // The schema is loaded before the builder is returned, so node() never sees an unloaded
    // schema.
    s->load_in_memory();
    return s;
  }();
  return *b;
}

ddl_node_t *node(const std::string &name) {
  // Adds the fixture prefix, so node("vlan") looks up veltrin-config/t/vlan.
  return schema().node("veltrin-config/t/" + name);
}

Stored parse(ddl_node_t *n, const std::string &text, uint32_t flags) {
  // rc keeps the Stored default of 1 when the length step fails. Callers asserting rc == 0 then
  // see "<from_length failed>" as the error.
  Stored s;
  s.flags = flags;
  int len = 0;
  // flags is passed by pointer to both calls. A change made by the length step carries into the
  // conversion, and the final value ends up in s.flags.
  if (ddl_type_from_length(n, text.c_str(), &s.flags, &len) || len <= 0) {
    s.error = "<from_length failed>";
    return s;
  }
  // Zero-filled, so any byte the converter leaves unwritten reads as 0 in key comparisons.
  s.bytes.assign(size_t(len), 0);
  // Starts empty, so a success that writes no message leaves error as "".
  char err[512] = "";
  s.rc =
      ddl_type_from_string_flags(n, s.bytes.data(), len, &s.flags, text.c_str(), err, sizeof err);
  s.error = err;
  return s;
}

std::string render(ddl_node_t *n, const void *value, uint32_t flags) {
  // The type entry depends on the flags too, so key and daemon renderings may use a different
  // converter than the plain one.
  const ddl_type_info_t *e = ddl_type_entry_for(n, flags);
  int len = 0;
  // A missing ti_to_length, a nonzero return, or a length of zero or less all yield the sentinel.
  if (!e->ti_to_length || e->ti_to_length(n, value, &len, flags) || len <= 0)
    return "<fail>";
  std::string out(size_t(len), '\0');
  if (e->ti_to_string(n, value, out.data(), len, flags))
    return "<fail>";
  // The reported length counts the terminating NUL; the time converters give n + 1, for example.
  // Resizing to strlen drops that byte and any unused tail.
  out.resize(strlen(out.c_str()));
  return out;
}

} // namespace tavix::varnel_test

// ---- Doubles of services other layers provide -----------------------------

extern "C" {

const char *db_master_password_get(void *) {
  // An empty string is reported as nullptr, meaning no master password is configured.
  return tavix::varnel_test::g_master_password.empty()
             ? nullptr
             : tavix::varnel_test::g_master_password.c_str();
}
// No object is ever treated as a variable.
int ddl_object_is_variable(const void *) {
  return 0;
}
// Any text containing '$' counts as a variable. Null text does not.
int ddl_dyn_value_is_variable(const char *text) {
  return text && strchr(text, '$');
}
// The object-store doubles answer as if no tree exists: no children, no database handle and no
// enum nodes.
void *dom_get_child(void *, ddl_node_t *, int) {
  return nullptr;
}
void *varnel_get_dbmp(void) {
  return nullptr;
}
uint32_t ddl_object_node_id(const void *) {
  // Every object reports 0xffffffff as its node id.
  return 0xffffffffu;
}
void ddl_object_set_eval_flag(void *) {}
ddl_node_t *ddl_find_enum_node(void *, ddl_node_t *) {
  return nullptr;
}
ddl_node_t *ddl_node_from_enum_choice(void *, ddl_node_t *) {
  return nullptr;
}

// Platform identity: a few interface types, bound by name at run time with
// the platform-identity header's own types.
static interface_info_t kRows[] = {
    {"ge", "gigether", 6, 64, 9192, 0x808, 0, {}, 0, 0, 0, 0, 0, nullptr},
    {"xe", nullptr, 6, 64, 9192, 0x80a, 0, {}, 0, 0, 0, 0, 0, nullptr},
    {"ae", nullptr, 128, 0, 9192, 0x1, 0, {}, 0, 0, 0, 0, 0, nullptr},
    {"lo", nullptr, 1, 0, 9192, 0x1, 0, {}, 0, 0, 0, 0, 0, nullptr},
    {"irb", nullptr, 1, 0, 9192, 0x1, 0, {}, 0, 0, 0, 0, 0, nullptr},
    {"at", nullptr, 6, 4, 4500, 0x400000, 0, {}, 0, 0, 0, 0, 0, nullptr},
    {"vt", nullptr, 6, 4, 9192, 0x10000, 0, {}, 0, 0, 0, 0, 0, nullptr},
};
// The name matches when it equals a row's prefix or its description over exactly n characters. len
// 0 means name is NUL-terminated. Both ("gigether", 0) and ("ge-0/0/0", 2) return the ge row.
// Default visibility keeps the symbol exported so it can be bound by name.
__attribute__((visibility("default"))) interface_info_t *interface_info_byname(const char *name,
                                                                               size_t len) {
  for (auto &r : kRows) {
    size_t n = len ? len : strlen(name);
    if ((strlen(r.ii_prefix) == n && strncmp(r.ii_prefix, name, n) == 0) ||
        (r.ii_description && strlen(r.ii_description) == n &&
         strncmp(r.ii_description, name, n) == 0))
      return &r;
  }
  // Reached for a name matching no row, such as "et".
  return nullptr;
}
// Zero-initialised, so the double reports "not the root" until a test sets it.
int g_vqel_root;
__attribute__((visibility("default"))) int mchassis_is_vqel_root(void) {
  return g_vqel_root;
}
}
