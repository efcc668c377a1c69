// Fuzz target of the directive-file checker and the lighttpd translation: any
// bytes are either refused with a message or translated.
#include <cstddef>
#include <cstdint>
#include <string>

#include "directives.h"
#include "translate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  tavix::httpd::Config cfg;
  std::string err;
  if (!tavix::httpd::parse_config(text, "fuzz", &cfg, &err)) {
    if (err.empty())
      __builtin_trap();
    return 0;
  }
  tavix::httpd::TranslateEnv env;
  env.main_socket = "/run/fuzz.sock";
  cfg.types_config.clear(); // no file reads while fuzzing
  std::string out = tavix::httpd::translate(cfg, env);
  if (out.empty())
    __builtin_trap();
  return 0;
}
