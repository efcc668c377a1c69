/* Test host program: loads the library named by argv[1] with dlopen and prints the
 * what-string the library sees, then a newline. Built twice, with and without a
 * version record of its own. Exit 0 on success, 2 when the library cannot be used. */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s library\n", argv[0]);
    return 2;
  }
  void *h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (h == NULL) {
    fprintf(stderr, "dlopen %s: %s\n", argv[1], dlerror());
    return 2;
  }
  const char *(*what)(void) = (const char *(*)(void))dlsym(h, "swv_probe_what");
  if (what == NULL) {
    fprintf(stderr, "dlsym swv_probe_what: %s\n", dlerror());
    return 2;
  }
  printf("%s\n", what());
  return 0;
}
