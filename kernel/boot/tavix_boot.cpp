// tavix-boot: boots the user-space build of the routing-engine platform
// module and the internal management bridge the way the kernel would (boot-loader environment,
// SYSINITs in stage order, module load) and leaves every sysctl it creates in the shared sysctl
// store, so daemons and tests in other processes read the platform it describes.
//
//   tavix-boot [-v] [-b] [-e env-file] [-P name=int]... [-c chassis-serial]
//
// -e: boot-loader values, "name=value" lines (kernel/boot/arm-board.env is the ARM
// board's). -P: a platform-variable value
// (hw.product.pvi.config....). -c: writes hw.chassis.serialid after the boot
// as this process, which the module accepts only from the chassis daemon (a
// process whose name begins with "brakd"). -v: echo the console and log.
// -b: after the boot, one frame each way between bme0 and EIO sockets
// through the bridge; prints both frames and the bridge's clients.
// Exit status 0 on success, 1 on a failed step, 2 on bad usage.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <kern/shim.h>
#include <qkern/qvt.h>

#include "sysctl_store.h"
#include "bme_demo.h"

namespace {

void usage() {
  fprintf(stderr,
          "usage: tavix-boot [-v] [-b] [-e env-file] [-P name=int]... [-c chassis-serial]\n");
  exit(2);
}

} // namespace

int main(int argc, char **argv) {
  const char *envfile = nullptr;
  const char *serial = nullptr;
  std::vector<std::string> pvi;
  int verbose = 0, bme_demo = 0, ch;
  while ((ch = getopt(argc, argv, "vbe:P:c:")) != -1) {
    switch (ch) {
    case 'v':
      verbose = 1;
      break;
    case 'b':
      bme_demo = 1;
      break;
    case 'e':
      envfile = optarg;
      break;
    case 'P':
      pvi.emplace_back(optarg);
      break;
    case 'c':
      serial = optarg;
      break;
    default:
      usage();
    }
  }
  if (optind != argc) {
    usage();
  }
  kern_capture_echo(verbose);

  // The kernel and the modules halvor depends on are present.
  kern_module_provide("kernel", 1100512);
  kern_module_provide("netstack", 1);
  kern_module_provide("pvi_db", 1);
  kern_module_provide("kalmet", 1);
  qkern_if_add("gmac0"); // the ARM board's management port

  if (envfile != nullptr) {
    char err[256];
    if (kern_kenv_load_file(envfile, err, sizeof(err)) < 0) {
      fprintf(stderr, "tavix-boot: %s\n", err);
      return 1;
    }
  }
  for (const std::string &p : pvi) {
    size_t eq = p.find('=');
    if (eq == std::string::npos || eq == 0) {
      usage();
    }
    char *end;
    errno = 0;
    long v = strtol(p.c_str() + eq + 1, &end, 0);
    if (errno != 0 || *end != '\0' || end == p.c_str() + eq + 1 || v < INT32_MIN || v > INT32_MAX) {
      fprintf(stderr, "tavix-boot: bad platform value %s\n", p.c_str());
      return 2;
    }
    if (qkern_pvidb_set_int(p.substr(0, eq).c_str(), (int)v) != 0) {
      fprintf(stderr, "tavix-boot: cannot set platform value %s\n", p.c_str());
      return 1;
    }
  }

  kern_boot();
  if (!kern_module_loaded("halvor")) {
    fprintf(stderr, "tavix-boot: module halvor did not load\n");
    return 1;
  }
  if (kern_sysctl_publish() < 0) {
    fprintf(stderr, "tavix-boot: could not publish every sysctl\n");
    return 1;
  }
  if (serial != nullptr) {
    if (sysctlbyname("hw.chassis.serialid", nullptr, nullptr, serial, strlen(serial)) != 0) {
      fprintf(stderr, "tavix-boot: hw.chassis.serialid: %s\n", strerror(errno));
      return 1;
    }
    if (kern_sysctl_publish() < 0) {
      fprintf(stderr, "tavix-boot: could not publish every sysctl\n");
      return 1;
    }
  }
  char model[64] = "";
  size_t len = sizeof(model);
  sysctlbyname("hw.product.model", model, &len, nullptr, 0);
  printf("booted: RE type %d, product %d, model %s\n", qvt_re_type, qvt_product_type, model);
  if (bme_demo) {
    if (!kern_module_loaded("kelvo")) {
      fprintf(stderr, "tavix-boot: module kelvo did not load\n");
      return 1;
    }
    static char text[16384];
    int r = tavix_boot_bme_demo(text, sizeof(text));
    fputs(text, r == 0 ? stdout : stderr);
    if (r != 0) {
      return 1;
    }
    // The frames moved the limiter's and the bridge's counters.
    if (kern_sysctl_publish() < 0) {
      fprintf(stderr, "tavix-boot: could not publish every sysctl\n");
      return 1;
    }
  }
  return 0;
}
