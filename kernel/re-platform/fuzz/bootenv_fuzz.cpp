// Fuzz target: boot-loader environments ("name=value" lines) fed to the
// board identification and early boot, which parse the MAC base, counts,
// reset causes, serial numbers, board names, roles and switches from them.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <kern/shim.h>
#include <qkern/qvt.h>

#include "halvor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string in(reinterpret_cast<const char *>(data), size);
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < in.size() && names.size() < 64) {
    size_t nl = in.find('\n', pos);
    std::string line = in.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? in.size() : nl + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0 || line.find('\0') != std::string::npos) {
      continue;
    }
    std::string name = line.substr(0, eq);
    if (kern_setenv(name.c_str(), line.c_str() + eq + 1) == 0) {
      names.push_back(name);
    }
  }
  qel_platform_early_bootinit();
  for (const std::string &n : names) {
    kern_unsetenv(n.c_str());
  }
  kern_capture_clear();
  qkern_record_clear();
  return 0;
}
