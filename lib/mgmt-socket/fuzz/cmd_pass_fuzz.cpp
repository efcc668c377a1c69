// Fuzz target of the command-envelope parser: any line either passes through
// unchanged or is replaced by a shorter command, with the session identifier
// and the data format inside their buffers; a built envelope parses back.
#include "mgmt_sock.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string in(reinterpret_cast<const char *>(data), size);
  std::string line = in;
  line.push_back('\0');
  char sid[CMD_PASS_ID_SIZE], fmt[CMD_PASS_ID_SIZE];
  std::memset(fmt, 'f', sizeof fmt - 1);
  fmt[sizeof fmt - 1] = '\0';
  int kv = -1;
  std::string before(line.c_str());
  int r = cmd_pass_parse_ex(nullptr, line.data(), sid, &kv, fmt);
  if (std::strlen(sid) >= CMD_PASS_ID_SIZE || std::strlen(fmt) >= CMD_PASS_ID_SIZE)
    std::abort();
  if (r == 0 && before != line.c_str())
    std::abort(); // no envelope: the line is left alone
  if (r != 0 && std::strlen(line.c_str()) >= before.size())
    std::abort(); // an unwrapped command is shorter than its envelope
  if (kv != 0 && kv != 1)
    std::abort();

  // Build an envelope around the text and parse it back.
  char cmd[CMD_PASS_BUFSIZE];
  size_t n = in.size() < 4000 ? in.size() : 4000;
  std::memcpy(cmd, in.data(), n);
  cmd[n] = '\0';
  std::string text(cmd);
  cmd_pass_build(
      cmd, [](char *b, size_t s) { std::strncpy(b, "fz", s); }, 1, 1);
  if (std::strlen(cmd) >= CMD_PASS_BUFSIZE)
    std::abort();
  bool plain = text.find('<') == std::string::npos;
  // Text with tags of its own may wrap into something that is no envelope;
  // plain text always comes back whole.
  int back = cmd_pass_parse_ex(nullptr, cmd, sid, &kv, fmt);
  if (plain &&
      (back == 0 || text != cmd || kv != 1 || std::strcmp(sid, "fz") != 0 || get_vyo_format() != 1))
    std::abort();
  return 0;
}
