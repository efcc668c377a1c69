// Readers of the build version record. `sw_version` is defined (zero-filled) in this
// library's generated record file, a different translation unit, and is read only
// through its address here: with default visibility and no -Bsymbolic the reference
// goes through the GOT, so the dynamic linker binds it to the program's record.
#include "sw_version.h"

extern "C" {

const char *sw_version_what(const sw_version_t *v) {
  if (v == nullptr)
    return "";
  // The generated what-string is always NUL-terminated inside its field; a zero-filled
  // record has a NUL at offset 4 as well.
  return v->sv_what + sizeof SW_VERSION_WHAT_MARKER - 1;
}

const sw_version_t *sw_version_current(void) {
  return &sw_version;
}

} // extern "C"
