// Test support for the value types: the fixture schema with a node of every
// type, the doubles of the object-store and platform-identity services, and
// small conversion helpers.
#ifndef TAVIX_LIB_CONFIG_DB_TYPES_TESTS_TEST_SUPPORT_H
#define TAVIX_LIB_CONFIG_DB_TYPES_TESTS_TEST_SUPPORT_H

#include <string>
#include <vector>

#include "ddl_types.h"
#include "schema_client.h"
#include "schema_builder.h"

// The answer of the platform double's mchassis_is_vqel_root (0: not the root).
extern "C" int g_vqel_root;

namespace tavix::varnel_test {

// Master password the object-store double reports (empty: none).
extern std::string g_master_password;

// The fixture schema: "veltrin-config/t/<name>" nodes of every type.
extern const char *const kTypesSchema;

tavix::testing::SchemaBuilder &schema();
ddl_node_t *node(const std::string &name);

struct Stored {
  int rc = 1;
  std::vector<unsigned char> bytes;
  std::string error;
  uint32_t flags = 0;
};

// from_length then ddl_type_from_string_flags into a buffer of that length.
Stored parse(ddl_node_t *n, const std::string &text, uint32_t flags = 0);
// to_length then to_string; "<fail>" when either fails.
std::string render(ddl_node_t *n, const void *value, uint32_t flags = 0);

} // namespace tavix::varnel_test

#endif
