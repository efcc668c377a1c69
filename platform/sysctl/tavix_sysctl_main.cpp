// tavix-sysctl: prints names of the sysctl store, as sysctl(8) does:
// "name: value" per argument; integers in decimal, strings as text, other
// values in hex. Exit status 1 when any name could not be read.
// "tavix-sysctl -f FILE" loads the fixture FILE ("name type value" lines)
// into the store instead (exit status 1 with the loader's message when the
// file is refused).
#include "sysctl_store.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "-f") == 0) {
    char err[512] = "";
    if (sysctl_fixture_load(argv[2], err, sizeof err) < 0) {
      std::fprintf(stderr, "tavix-sysctl: %s\n", err);
      return 1;
    }
    return 0;
  }
  int status = 0;
  for (int i = 1; i < argc; i++) {
    size_t len = 0;
    if (sysctlbyname(argv[i], nullptr, &len, nullptr, 0) != 0) {
      std::fprintf(stderr, "tavix-sysctl: %s: %s\n", argv[i], std::strerror(errno));
      status = 1;
      continue;
    }
    std::vector<unsigned char> v(len + 1, 0);
    if (sysctlbyname(argv[i], v.data(), &len, nullptr, 0) != 0) {
      std::fprintf(stderr, "tavix-sysctl: %s: %s\n", argv[i], std::strerror(errno));
      status = 1;
      continue;
    }
    std::printf("%s: ", argv[i]);
    bool text = len > 0 && v[len - 1] == '\0';
    for (size_t k = 0; text && k + 1 < len; k++)
      text = v[k] >= 0x20 && v[k] < 0x7f;
    if (text) {
      std::printf("%s\n", reinterpret_cast<char *>(v.data()));
    } else if (len == 4) {
      int32_t x;
      std::memcpy(&x, v.data(), 4);
      std::printf("%d\n", x);
    } else if (len == 8) {
      int64_t x;
      std::memcpy(&x, v.data(), 8);
      std::printf("%lld\n", static_cast<long long>(x));
    } else {
      for (size_t k = 0; k < len; k++)
        std::printf("%02x", v[k]);
      std::printf("\n");
    }
  }
  return status;
}
