// The zelo72xx platform hook set: the software version read from the
// command-line program's "show version", images installed without keeping a
// copy, auto image upgrade supported. Also holds the version reader the SARVO
// set shares.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <syslog.h>

#include "orbend_apply.h"
#include "orbend_platform.h"

namespace tavix::orben {

namespace {

constexpr const char *kCli = "/usr/sbin/cli";
// The line of "show version" that names the running software.
constexpr std::string_view kVersionTag = "Tavix:";
// Longest version kept, whatever the caller's buffer.
constexpr size_t kVersionChars = 255;
constexpr int kExitFailure = 255;

// The second blank-separated word of line, or "" (as awk's $2).
std::string second_word(std::string_view line) {
  constexpr std::string_view kBlanks = " \t";
  size_t a = line.find_first_not_of(kBlanks);
  if (a == std::string_view::npos)
    return {};
  a = line.find_first_of(kBlanks, a);
  if (a == std::string_view::npos)
    return {};
  a = line.find_first_not_of(kBlanks, a);
  if (a == std::string_view::npos)
    return {};
  size_t b = line.find_first_of(kBlanks, a);
  return std::string(line.substr(a, b == std::string_view::npos ? line.size() - a : b - a));
}

// Slot 1.
void get_device_version(char *buf, size_t size) {
  orbend_platform_cli_version("orbend_platform_zelo72xx_get_device_version", buf, size);
}

// Slot 3: the image is installed in place ("unlink no-copy").
void install_image_cmd(char *buf, size_t size, const char *image, int rollback) {
  orbend_platform_install_cmd(buf, size, "system", image, rollback, "unlink no-copy");
}

} // namespace

// "cli show version | grep Tavix: | awk '{ print $2 }'", without a shell:
// the filter runs here, line by line, and the last line it yields is the
// version.
void orbend_platform_cli_version(const char *fn, char *buf, size_t size) {
  std::memset(buf, 0, size);
  std::string last;
  int st = orbend_run_program({kCli, "show", "version"}, [&](const std::string &line) {
    if (line.find(kVersionTag) == std::string::npos)
      return true;
    last = second_word(line);
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Read:%s", fn, last.c_str());
    return true;
  });
  if (st < 0) {
    logging_event(LOG_ERR, "ORBEND_DEV_IMAGE_VER_ERR", nullptr,
                  "ORBEND_DEV_IMAGE_VER_ERR: Failed to get Device image version!!!:(%s)\n",
                  std::strerror(errno));
    std::exit(kExitFailure);
  }
  char version[kVersionChars + 1];
  orbend_copy_text(version, last, sizeof version);
  orbend_cut_newline(version);
  orbend_copy_text(buf, version, size);
}

void orbend_platform_zelo72xx_set_hooks(orbend_platform_hooks_t *hooks) {
  orbend_setup_mount();
  hooks->get_device_version = get_device_version;
  hooks->install_image_cmd = install_image_cmd;
  hooks->p_data->aiu_supported = 1;
}

} // namespace tavix::orben
