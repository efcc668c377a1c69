// The web-session file from the fuzzer: the bytes are the file the web
// server's account could have left in var/sess. The reader must take any of
// them as a table or as the empty table, and the -x printer must list any of
// them without reading past the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "vistane_db.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::string file = [] {
    char tmpl[] = "/tmp/vistane-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
      return std::string();
    setenv("TAVIX_ROOT", tmpl, 1);
    setenv("TZ", "UTC", 1);
    std::string root = tmpl;
    for (const char *d : {"/jail", "/jail/var", "/jail/var/sess", "/var", "/var/run"})
      mkdir((root + d).c_str(), 0755);
    return root + VISTANE_USERS_FILE;
  }();
  static FILE *devnull = std::fopen("/dev/null", "w");
  if (file.empty() || devnull == nullptr || size > (1u << 20))
    return 0;
  const char *text = reinterpret_cast<const char *>(data);
  vistane_db_print_buffer(text, size, devnull, 1700000000);

  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return 0;
  bool ok = write(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  if (!ok)
    return 0;
  vistane_session_t s;
  vistane_db_user_op(VISTANE_OP_FIND_SID, "s1", &s);
  vistane_db_user_op(VISTANE_OP_FIND_USER, "admin", &s);
  return 0;
}
