// A program that links the configuration library and reaches for one of its
// private headers. It must not compile: a program sees only include/.
#include "store_internal.h"

int main() {
  return 0;
}
