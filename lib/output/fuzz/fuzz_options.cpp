// Fuzz target: the option language of vyo_set_options (letters and words),
// applied to a fresh handle and followed by one small emit in the result.
#include <cstdint>
#include <cstdio>
#include <string>

#include "vyo/vyo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Warnings about bad words go to the default handle as XML and are dropped
  // there, so the fuzzer's own output stays readable.
  static bool quiet = [] {
    vyo_set_flags(nullptr, VYOF_WARN_XML);
    vyo_set_writer(nullptr, nullptr, nullptr, nullptr, nullptr);
    return true;
  }();
  (void)quiet;
  std::string text(reinterpret_cast<const char *>(data), size);
  vyo_handle_t *h = vyo_create(VYO_STYLE_TEXT, VYOF_NO_ENV);
  if (!h)
    return 0;
  vyo_set_writer(h, nullptr, nullptr, nullptr, nullptr);
  vyo_set_options(h, text.c_str());
  vyo_clear_flags(h, VYOF_CLOSE_OUTPUT);
  if (vyo_get_style(h) == VYO_STYLE_ENCODER && !vyo_get_encoder(h))
    vyo_set_style(h, VYO_STYLE_TEXT);
  vyo_open_container_h(h, "c");
  vyo_emit_h(h, "{Lwc:L}{k:name/%s}{h:n/%d}{U:kb}\n", "v", 2048);
  vyo_close_container_h(h, "c");
  vyo_finish_h(h);
  vyo_destroy(h);
  return 0;
}
