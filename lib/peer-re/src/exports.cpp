// Data the library exports: the structured-event field lists of its events
// and two globals the host's tables refer to. The version records come from
// the build (sw_version, bound to the host's record, and the library's own).
#include <cstdint>

namespace {
const char *const kScriptsCopyFields[] = {"peer-name", nullptr};
} // namespace

extern "C" {

// One field-name list per event: 0 none, 1 UI_SCRIPTS_COPY_FAILED, 2 none.
extern const char *const *const errmsg_dovar_tags[3];
const char *const *const errmsg_dovar_tags[3] = {nullptr, kScriptsCopyFields, nullptr};

// Referenced by the host's tables; never read here.
uint8_t qenu_flags[8];
uint32_t rad_attr_class;
}
