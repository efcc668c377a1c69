// The by-name bindings of libdovar take their types from the public headers
// of the libraries that define the names: the binding table and the real
// declarations are one set of types, so a changed parameter or result type
// fails this compile (and the library's) instead of a call through the wrong
// function type at run time.
#include <gtest/gtest.h>

#include <type_traits>

#include "internal.h"

namespace {

using namespace tavix::dovar;

// The host's method slots: the library saves and restores them with the
// host's own slot types (the get slot answers a text, not an int).
static_assert(std::is_same_v<decltype(ReState::rs_saved_get), xml_get_method_t>);
static_assert(std::is_same_v<decltype(ReState::rs_saved_eof), xml_eof_method_t>);
static_assert(std::is_same_v<decltype(ReState::rs_saved_send), xml_send_method_t>);
static_assert(std::is_same_v<xml_get_method_t, const char *(*)(void *, ...)>);
static_assert(
    std::is_same_v<decltype(&::xml_set_get_method), xml_get_method_t (*)(xml_get_method_t)>);

// A sample of bindings whose parameters the old private copies typed as
// void *: H yields the real declaration's type.
static_assert(std::is_same_v<decltype(&::mgmt_sock_get_xml),
                             int (*)(mgmt_sock_t *, int *, char **, char **)>);
static_assert(std::is_same_v<decltype(&::product_info_data), product_info_t *(*)(void)>);
static_assert(std::is_same_v<decltype(&::ddl_get_value_length),
                             int (*)(const ddl_command_t *, const char *, uint32_t)>);
static_assert(std::is_same_v<decltype(&::dax_get_toggle_by_name),
                             int (*)(void *, const char *, ddl_toggle_t *)>);

TEST(DovarBindTypes, SlotTypesAreTheHostsOwn) {
  // The checks are the static_asserts above; this case records that the
  // file compiled with them.
  SUCCEED();
}

} // namespace
