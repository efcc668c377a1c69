// Prints how the login stand-ins resolve a path and read the clock, for the
// test that runs this program set-user-id.
#include "login.h"
#include "login_internal.h"

#include <cstdio>
#include <unistd.h>

int main() {
  std::printf("%s\n%lld\n", tavix::login::system_path("/etc/login.conf").c_str(),
              static_cast<long long>(login_clock_now()));
  std::fflush(stdout);
  // No exit handlers: the leak checker of instrumented builds cannot run in a
  // set-user-id process.
  _exit(0);
}
