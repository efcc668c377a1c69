// Schema-node helpers and schema actions over an in-memory schema.
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "ddl_schema.h"
#include "ddl_types.h"
#include "schema_builder.h"
#include "schema_client.h"

namespace {

const char *const kSchema = R"(
package qkernel 7
daemon portiqd
root veltrin-config
root veltrin-command
node veltrin-config/a flags=config
node veltrin-config/a/one type=toggle flags=config,allow-no alias=uno xml-name=first
node veltrin-config/a/no-two type=toggle flags=config
node veltrin-config/a/three type=string flags=config,placeholder hidden=2
node veltrin-config/a/four type=string flags=config,text-choice hidden=4
node veltrin-config/a/five type=string flags=config hidden=0x400 eaid=7:3 eaid=9:4
node veltrin-config/a/six type=string flags=config ext-flags=2 namespace=urn-ietf-if:ifname
node veltrin-config/ref type=objref flags=config ref=veltrin-config/a
node veltrin-config/act type=uint flags=config action=validate:__so_lookup__:sym_action:-1 action=validate:qkernel:table_action:1 action=validate:qkernel:qk_validate:5 action=range:x:trim:0
)";

// Each test gets a fresh schema: the builder is made from kSchema when the fixture is constructed,
// and SetUp loads it in memory. n() puts "veltrin-config/" in front of a path, so tests name nodes
// from the config root.
class SchemaNodes : public ::testing::Test {
protected:
  void SetUp() override { b_.load_in_memory(); }
  ddl_node_t *n(const char *p) { return b_.node(std::string("veltrin-config/") + p); }
  tavix::testing::SchemaBuilder b_{kSchema};
};

TEST_F(SchemaNodes, LookupsAndSparseFields) {
  ASSERT_NE(dnp_find_root_config(), nullptr);
  EXPECT_STREQ(ddl_node_name(dnp_find_root_command()), "veltrin-command");
  EXPECT_EQ(dnp_find_root_config_command(), nullptr);
  ddl_node_t *a = n("a");
  // Aids count child positions from zero: one is 0, no-two is 1 and three is 2. So a->dn_nchildren
  // is one past the last child and finds nothing.
  EXPECT_EQ(dnp_find_by_aid(a, 2), n("a/three"));
  EXPECT_EQ(dnp_find_by_aid(a, a->dn_nchildren), nullptr);
  // ref is an objref to "a", so aid 1 on it resolves among a's children.
  EXPECT_EQ(dnp_find_by_aid(n("ref"), 1), n("a/no-two")); // through the reference
  EXPECT_EQ(dnp_child_flags(a, DNF_PLACEHOLDER), n("a/three"));
  EXPECT_EQ(dnp_find_text_choice(a), n("a/four"));
  EXPECT_EQ(dnp_find_sibling(n("a/one"), "five"), n("a/five"));
  EXPECT_EQ(dnp_find_sibling(n("a/one"), nullptr), nullptr);
  EXPECT_TRUE(dnp_streq(n("a/one"), "uno"));
  EXPECT_TRUE(dnp_streq(n("a/one"), "first"));
  // The prefix "fir" matches through the xml-name "first", but an empty prefix matches nothing.
  EXPECT_TRUE(dnp_strlcmp(n("a/one"), "fir"));
  EXPECT_FALSE(dnp_strlcmp(n("a/one"), ""));
  EXPECT_STREQ(dnp_xml_name(n("a/one")), "first");
  EXPECT_STREQ(dnp_xml_name(nullptr), "(null)");
  EXPECT_STREQ(dnp_name(nullptr), "(null object)");
  uint8_t aid = 0;
  // five holds eaid pairs 7:3 and 9:4. Looking up 9 returns 1 and writes 4 to aid, while an absent
  // 8 returns 0.
  EXPECT_EQ(dsf_find_eaid(n("a/five"), 9, &aid), 1);
  EXPECT_EQ(aid, 4);
  EXPECT_EQ(dsf_find_eaid(n("a/five"), 8, &aid), 0);
  EXPECT_NE(dsf_find_field(n("a/five"), DSF_EAID), nullptr);
  EXPECT_EQ(dsf_find_field(n("a/five"), DSF_ALIAS), nullptr);
}

TEST_F(SchemaNodes, TogglesHiddenLevelsAndNamespaces) {
  EXPECT_TRUE(dnp_toggle_match(n("a/one"), "one"));
  EXPECT_TRUE(dnp_toggle_match(n("a/one"), "no-one"));
  // no-two already begins with "no-", and the test expects "no-no-two" to be refused rather than
  // read as its negation.
  EXPECT_FALSE(dnp_toggle_match(n("a/no-two"), "no-no-two"));
  EXPECT_TRUE(dnp_toggle_match(n("a/no-two"), "no-two"));
  EXPECT_FALSE(dnp_toggle_match(n("a/three"), "three")); // not a toggle
  // These cases pin the hidden levels: hidden=2 hides three from xml and gui but not the cli,
  // hidden=4 hides four from the cli only, and 0x400 keeps five visible to xml.
  EXPECT_FALSE(dnp_hidden_from_cli(n("a/three")));
  EXPECT_TRUE(dnp_hidden_from_xml(n("a/three")));
  EXPECT_TRUE(dnp_hidden_from_gui(n("a/three")));
  EXPECT_TRUE(dnp_hidden_from_cli(n("a/four")));
  EXPECT_FALSE(dnp_hidden_from_xml(n("a/four")));
  EXPECT_FALSE(dnp_hidden_from_xml(n("a/five")));
  EXPECT_EQ(dnp_find_by_name_with_origin(n("a"), "six", nullptr), n("a/six"));
  EXPECT_EQ(dnp_find_by_name_with_origin(n("a"), "ifname", "urn-ietf"), n("a/six"));
  EXPECT_EQ(dnp_find_by_name_with_origin(n("a"), "ifname", "urn-other"), nullptr);
  EXPECT_FALSE(dnp_check_match_with_origin(n("a/five"), nullptr, "five")); // not foreign
  uint8_t rec[24] = {};
  // Sets bit 23 of the bit field that starts at byte 16: 23 / 8 = 2 and 23 % 8 = 7, so rec[18] |=
  // 0x80.
  rec[16 + 23 / 8] |= 1 << (23 % 8);
  EXPECT_TRUE(dcff_is_hidden(rec));
  EXPECT_FALSE(dcff_is_async(rec));
}

int g_table_calls, g_sym_calls;
// It has C linkage and default visibility because act's first entry names it by symbol through
// "__so_lookup__". Invoking e1 is what raises g_sym_calls.
extern "C" __attribute__((visibility("default"))) int sym_action(ddl_action_call_t *) {
  g_sym_calls++;
  return 0;
}
// This one is reachable only through the rows table installed below, where row 1 binds its name.
int table_action(ddl_action_call_t *) {
  g_table_calls++;
  return 1;
}

TEST_F(SchemaNodes, ActionsFromTablesSymbolsAndLibraries) {
  ddl_node_t *act = n("act");
  // Passing the node starts a walk over its validate entries, and each later call passes the
  // previous entry. The node has three such entries, so a fourth call returns null, and the range
  // entry is skipped.
  ddl_action_entry_t *e1 = ddl_action(ACT_VALIDATE, act, nullptr);
  ASSERT_NE(e1, nullptr);
  ddl_action_entry_t *e2 = ddl_action(ACT_VALIDATE, nullptr, e1);
  ddl_action_entry_t *e3 = ddl_action(ACT_VALIDATE, nullptr, e2);
  ASSERT_NE(e3, nullptr);
  EXPECT_EQ(ddl_action(ACT_VALIDATE, nullptr, e3), nullptr);
  EXPECT_EQ(act->dn_action_mask, uint32_t(ACT_VALIDATE | ACT_RANGE));

  // The last row is all null and counts toward the count of 3.
  ddl_action_func_row_t rows[3] = {{"other", {0, 0}, "qkernel", nullptr},
                                   {"table_action", {0, 0}, nullptr, table_action},
                                   {nullptr, {0, 0}, nullptr, nullptr}};
  ddl_action_functions[0] = rows;
  ddl_action_functions_count[0] = 3;
  // The package library, built by the test tree and loaded as the process would.
  const char *libpath = QK_ACTIONS_LIB;
  ddl_lib[0].dl_path = strdup(libpath);
  ddl_lib[0].dl_handle_b = dlopen(libpath, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(ddl_lib[0].dl_handle_b, nullptr) << dlerror();
  ddl_lib_count = 1;
  // With fallback on, e3 (qkernel:qk_validate) resolves from the dlopened library, whose function
  // returns 7 for ACT_VALIDATE.
  tavs_client_data.tcd_lib_fallback = 1;

  ddl_action_call_t call;
  memset(&call, 0, sizeof call);
  call.ac_node = act;
  ddl_set_default_action_peer(&call);
  EXPECT_EQ(ddl_invoke_action(e1, ACT_VALIDATE, &call), 0);
  EXPECT_EQ(g_sym_calls, 1);
  EXPECT_EQ(call.ac_peer, &call);
  EXPECT_EQ(ddl_invoke_action(e2, ACT_VALIDATE, &call), 1);
  EXPECT_EQ(g_table_calls, 1);
  EXPECT_EQ(ddl_invoke_action(e3, ACT_VALIDATE, &call), 7); // from the library by package
  EXPECT_EQ(ddl_invoke_all_actions(ACT_VALIDATE, &call), 1);
  EXPECT_EQ(call.ac_code, uint32_t(ACT_VALIDATE));

  // A table with count 1 is never used; an unset index reads no row.
  ddl_action_functions_count[0] = 1;
  tavs_client_data.tcd_lib_fallback = 0;
  // A count of 1 with fallback off leaves e2 unresolved, so the call gives -1. With both lenient
  // fields set, the same call gives 0.
  EXPECT_EQ(ddl_invoke_action(e2, ACT_VALIDATE, &call), -1);
  tavs_client_data.tcd_lenient_word = 1;
  tavs_client_data.tcd_lenient_mode = 1;
  EXPECT_EQ(ddl_invoke_action(e2, ACT_VALIDATE, &call), 0);
  tavs_client_data.tcd_lenient_word = 0;

  // Reset frees the library path and sets counts to -1, and a second reset must not fail. Clearing
  // the default peer keeps later tests from seeing this call.
  ddl_actions_reset();
  ddl_actions_reset(); // closing twice is harmless
  EXPECT_EQ(ddl_lib[0].dl_path, nullptr);
  EXPECT_EQ(ddl_action_functions_count[0], -1);
  ddl_set_default_action_peer(nullptr);
}

TEST(SchemaActions, LibraryNamesAndSequenceTables) {
  char name[32];
  int added = 0;
  // 257 names are offered but only 256 are added, since the table holds 256. Adding a name already
  // present, like lib3, still returns 1.
  for (int i = 0; i < 257; i++) {
    snprintf(name, sizeof name, "lib%d", i);
    added += ddl_add_action_lib_name(name);
  }
  EXPECT_EQ(added, 256);
  EXPECT_EQ(ddl_add_action_lib_name("lib3"), 1);
  uint32_t a[256] = {}, b[256] = {};
  EXPECT_EQ(ddl_sequence_number_match(a, b), 1);
  b[3] = 1;
  b[200] = 2;
  tavs_capture_begin();
  // Entries 3 and 200 differ, which gives a mismatch and three log lines. The text "\t0  2" holds
  // the pair 0 and 2 of entry 200.
  EXPECT_EQ(ddl_sequence_number_match(a, b), 0);
  std::string log = tavs_capture_text();
  tavs_capture_end();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
  EXPECT_NE(log.find("\t0  2"), std::string::npos);
}

} // namespace
