// Fuzz target: UTF-8 handling. The input is rendered as a string argument
// (with and without widths, so it goes character by character), as literal
// text converted to the locale's encoding, and as escaped XML and JSON.
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <string>

#include "vyo/vyo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool init = [] {
    vyo_no_setlocale();
    setlocale(LC_CTYPE, "C.UTF-8");
    return true;
  }();
  (void)init;
  std::string s(reinterpret_cast<const char *>(data), size);
  std::string literal;
  for (char c : s)
    if (c != '{' && c != '}' && c != '\n' && c != '%')
      literal += c;
  const vyo_style_t styles[] = {VYO_STYLE_TEXT, VYO_STYLE_XML, VYO_STYLE_JSON, VYO_STYLE_HTML,
                                VYO_STYLE_SDPARAMS};
  for (vyo_style_t st : styles) {
    for (vyo_flags_t extra : {vyo_flags_t(0), vyo_flags_t(VYOF_COLUMNS | VYOF_NO_LOCALE)}) {
      vyo_handle_t *h = vyo_create(st, VYOF_NO_ENV | extra);
      if (!h)
        continue;
      vyo_set_writer(h, nullptr, nullptr, nullptr, nullptr);
      vyo_emit_h(h, "{:a/%s}{:b/%12.5s}{:c/%-8..3s}{T:/%s}\n", s.c_str(), s.c_str(), s.c_str(),
                 s.c_str());
      vyo_emit_h(h, literal.c_str());
      vyo_emit_h(h, "{[:10}{L:/%s}{]:}", s.c_str());
      vyo_destroy(h);
    }
  }
  return 0;
}
