// Helper program for the black-box test: emits one fixed script on the
// default handle; the style and flags come from "--libvyo" arguments.
#include <cstdio>
#include <cstdlib>

#include "vyo/vyo.h"

int main(int argc, char **argv) {
  unsetenv("LIBVYO_OPTIONS"); // only the arguments decide
  if (vyo_parse_args(argc, argv) < 0)
    return 2;
  vyo_open_container("top");
  vyo_emit("{Lwc:Host}{:host-name/%s}\n", "r1 \"core\" <a&b> ]x\\y");
  vyo_emit("{Lwc:Uptime}{:uptime/%u}{Uw:seconds}\n", 3600u);
  vyo_open_list("interface");
  const char *names[] = {"ge-0/0/0", "ge-0/0/1", "xe-1/0/0"};
  for (int i = 0; i < 3; i++) {
    vyo_open_instance("interface");
    vyo_emit("{k:name/%-10s/%s} {:mtu/%5d} {:state/%s}\n", names[i], 1500 + i,
             i == 2 ? "down" : "up");
    vyo_close_instance("interface");
  }
  vyo_close_list("interface");
  vyo_open_container("stats");
  vyo_emit("{L:In}{:in-octets/%llu} {L:Out}{:out-octets/%llu}{D:.}\n", 123456789012ULL, 42ULL);
  vyo_close_container("stats");
  vyo_emit("{Lw:Tags}{l:tag}{D:,}{l:tag}\n", "alpha", "be\"ta");
  vyo_close_container("top");
  return vyo_finish() < 0 ? 1 : 0;
}
