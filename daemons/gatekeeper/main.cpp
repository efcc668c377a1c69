// portiqd, the HTTP gatekeeper daemon (see portiqd.h).
#include "portiqd.h"

int main(int argc, char **argv) {
  return portiqd_main(argc, argv);
}
