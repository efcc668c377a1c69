// Fuzz target of the management socket's XML methods in the method slots
// (xml_set_mgmt_sock_methods): the input is what the peer sends on a real
// connection over a socket pair. Every token the get method reads (through
// xml_input_match, as the session helpers read) goes back through the send
// method as one line "<type> <text>[ <attributes>]", and the end-of-input
// method is asked at the end.
//
// Oracles: the far end receives exactly those lines, in order, each ended by
// one CR LF; the end-of-input method answers as the connection's own test.
// Under clang's UndefinedBehaviorSanitizer a method whose type is not the
// slot's halts the target at its first call.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "mgmt_sock.h"
#include "mgmt_xml.h"
#include "xml_session.h"
#include "xmlout.h"

namespace {

// The socket buffers below take the whole input, and its echo, at once.
constexpr size_t kMaxInput = 60000;
constexpr int kSocketBuffer = 1 << 20;

// Appends what the far end has received so far to out.
void drain(int fd, std::string &out) {
  char buf[65536];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
    out.append(buf, static_cast<size_t>(n));
}

// A line as the send method puts it on the wire: ended by one CR LF, a
// final LF of the text becoming CR LF.
std::string wire_line(std::string s) {
  if (s.size() >= 2 && s.compare(s.size() - 2, 2, "\r\n") == 0)
    return s;
  if (!s.empty() && s.back() == '\n')
    s.pop_back();
  return s + "\r\n";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kMaxInput)
    return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return 0;
  for (int fd : sv) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  }
  mgmt_sock_t *msp = mgmt_sock_fdopen(sv[0], 0);
  if (msp == nullptr) {
    close(sv[1]);
    return 0;
  }
  if (size > 0 && write(sv[1], data, size) != static_cast<ssize_t>(size))
    std::abort();
  shutdown(sv[1], SHUT_WR);
  msp->ms_flags |= MSF_TIMEOUT; // zero ms_timeout: never wait

  xml_set_rtti_get_method(nullptr);
  xml_set_rtti_send_metod(nullptr);
  xml_set_mgmt_sock_methods();
  std::string want, got;
  int type = 0;
  char *text = nullptr, *rest = nullptr;
  while (xml_input_match(msp, nullptr, &type, &text, &rest, 0) != 0) {
    std::string line = std::to_string(type) + " " + text;
    if (rest != nullptr && rest[0] != '\0')
      line.append(" ").append(rest);
    if (xml_send(msp, "%s", line.c_str()) < 0)
      std::abort();
    want += wire_line(line);
    drain(sv[1], got);
  }
  xml_eof_method_t eof = xml_set_eof_method(nullptr);
  xml_set_eof_method(eof);
  if ((eof(msp) != 0) != (mgmt_sock_eof(msp) != 0))
    std::abort();
  mgmt_sock_close(msp, 0);
  drain(sv[1], got);
  if (got != want)
    std::abort();
  close(sv[1]);

  xml_set_send_method(nullptr);
  xml_set_get_method(nullptr);
  xml_set_eof_method(nullptr);
  return 0;
}
