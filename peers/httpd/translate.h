// Translation of a checked directive file into a lighttpd configuration.
#ifndef TAVIX_PEERS_HTTPD_TRANSLATE_H
#define TAVIX_PEERS_HTTPD_TRANSLATE_H

#include <string>

#include "directives.h"

namespace tavix::httpd {

struct TranslateEnv {
  bool as_root = false;    // switch accounts and chroot
  std::string main_socket; // unix socket of lighttpd's main listener
  std::string run_group;   // resolved group name for the account (as root)
};

// The lighttpd configuration for cfg. Paths read at start (types, TLS files,
// the jail itself) resolve under the system root; paths served from the jail
// are jail paths: as root lighttpd chroots, otherwise they are prefixed with
// the resolved jail.
std::string translate(const Config &cfg, const TranslateEnv &env);

} // namespace tavix::httpd

#endif
