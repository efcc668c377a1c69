// The command envelope: one line of plain text that wraps a command with its
// session identifier, the key-value mode and the wanted data format. Elements
// are found by substring search and taken verbatim; nothing is parsed as XML.
// The parser unwraps only a complete envelope (outer elements, the command and
// the session identifier with their closing tags); anything else passes
// through unchanged, so no failed search is ever used as a position.
#include "mgmt_sock.h"

#include "compat.h"
#include "logging.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr size_t kCommandMax = 4095; // characters of a command that build keeps
constexpr size_t kLineMax = CMD_PASS_BUFSIZE - 1;
constexpr size_t kTypeMax = 1023;

constexpr std::string_view kOpen = "<vosd-command>";
constexpr std::string_view kClose = "</vosd-command>";
constexpr std::string_view kCmdOpen = "<command>";
constexpr std::string_view kCmdClose = "</command>";
constexpr std::string_view kSidOpen = "<command-session-identifier>";
constexpr std::string_view kSidClose = "</command-session-identifier>";
constexpr std::string_view kTypeOpen = "<command-type>";
constexpr std::string_view kTypeClose = "</command-type>";
constexpr std::string_view kFmtOpen = "<command-data-format>";
constexpr std::string_view kFmtClose = "</command-data-format>";

// The text between open and close (close searched after open), or false.
bool element(std::string_view in, std::string_view open, std::string_view close,
             std::string_view &out) {
  size_t a = in.find(open);
  if (a == std::string_view::npos)
    return false;
  a += open.size();
  size_t b = in.find(close, a);
  if (b == std::string_view::npos)
    return false;
  out = in.substr(a, b - a);
  return true;
}

void copy_cut(char *dst, size_t size, std::string_view src) {
  size_t n = src.size() < size - 1 ? src.size() : size - 1;
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

} // namespace

extern "C" {

int vyo_cmd_data_format = 0;

int get_vyo_format(void) {
  return vyo_cmd_data_format;
}

void cmd_pass_session_id_default(char *buf, size_t size) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  std::snprintf(buf, size, "vosd-%d-%ld", static_cast<int>(getpid()), static_cast<long>(tv.tv_sec));
}

void cmd_pass_build(char *cmd, cmd_pass_session_id_fn gen, unsigned flags, int json) {
  if (cmd == nullptr)
    return;
  size_t len = strnlen(cmd, CMD_PASS_BUFSIZE);
  if (len > kCommandMax)
    insist_failed("cmd_pass_parse", 74, "strlen(cmd) < (BUFSIZ * 4)");
  std::string text(cmd, len > kCommandMax ? kCommandMax : len);
  char sid[CMD_PASS_ID_SIZE] = "";
  (gen != nullptr ? gen : cmd_pass_session_id_default)(sid, sizeof sid);
  sid[sizeof sid - 1] = '\0';
  std::string out(kOpen);
  if (text.find(kCmdOpen) != std::string::npos && text.find(kCmdClose) != std::string::npos) {
    out += text;
  } else {
    out += kCmdOpen;
    out += text;
    out += kCmdClose;
  }
  out += kSidOpen;
  out += sid;
  out += kSidClose;
  if (flags & 1)
    out += "<command-type>keyval</command-type>";
  if (json)
    out += "<command-data-format>json</command-data-format>";
  out += kClose;
  copy_cut(cmd, CMD_PASS_BUFSIZE, out);
}

int cmd_pass_parse_ex(mgmt_sock_t *, char *line, char *session_id, int *keyval, char *data_format) {
  if (line == nullptr || session_id == nullptr || keyval == nullptr)
    return 0;
  *keyval = 0;
  session_id[0] = '\0';
  std::string_view in(line, strnlen(line, kLineMax));
  std::string_view body, command, sid;
  if (!element(in, kOpen, kClose, body))
    return 0;
  if (!element(in, kCmdOpen, kCmdClose, command) || !element(in, kSidOpen, kSidClose, sid))
    return 0;
  std::string_view type;
  if (element(in, kTypeOpen, kTypeClose, type) && type.substr(0, kTypeMax) == "keyval")
    *keyval = 1;
  std::string_view format;
  if (element(in, kFmtOpen, kFmtClose, format)) {
    if (data_format != nullptr)
      copy_cut(data_format, CMD_PASS_ID_SIZE, format);
    if (format.substr(0, CMD_PASS_ID_SIZE - 1) == "json")
      vyo_cmd_data_format = 1;
  } else {
    if (data_format != nullptr)
      data_format[0] = '\0';
    vyo_cmd_data_format = 0;
  }
  copy_cut(session_id, CMD_PASS_ID_SIZE, sid);
  // The command lies inside the line, after its start: moving it to the
  // front never overtakes what is still to be read.
  std::memmove(line, command.data(), command.size());
  line[command.size()] = '\0';
  return 1;
}

int cmd_pass_parse(void *, char *line, char *session_id, char *data_format) {
  int keyval = 0;
  return cmd_pass_parse_ex(nullptr, line, session_id, &keyval, data_format);
}

} // extern "C"
