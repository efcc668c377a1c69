// orben, the zero-touch provisioning client (see orbend.h).
#include "orbend.h"

int main(int argc, char **argv) {
  return orbend_main(argc, argv);
}
