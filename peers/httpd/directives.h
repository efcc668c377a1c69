// The directive file of the embedded web server: the directives and the
// <VirtualHost> block portiqd writes, parsed and checked. Anything else (an
// unknown directive, an unbalanced block, an unclosed quote, a bad number)
// is refused with the line it stands on, and nothing is started from a
// refused file.
#ifndef TAVIX_PEERS_HTTPD_DIRECTIVES_H
#define TAVIX_PEERS_HTTPD_DIRECTIVES_H

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavix::httpd {

// A listening address: host ("" for every IPv4 address, "::" for every IPv6
// address, or a literal address) and port.
struct Endpoint {
  std::string host;
  unsigned port = 0;
  bool operator==(const Endpoint &) const = default;
};

struct VirtualHost {
  Endpoint where;
  std::string server_name, document_root, upload_dir;
  bool ssl = false;
  std::string ciphers;
  std::string min_protocol; // "TLSv1.2", "TLSv1.3" or "" when SSLProtocol is absent
  std::string cert_file, key_file;
  int line = 0;
};

struct Redirect {
  int status = 302;
  std::string from, to;
};

// Everything of the file that the translation maps; directives accepted
// without effect leave no trace here.
struct Config {
  std::string error_log;
  std::vector<std::string> index;
  uint64_t max_clients = 0;
  uint64_t request_body = 0;
  uint64_t field_size = 0;
  uint64_t timeout = 0;
  bool keep_alive = true;
  uint64_t keep_alive_timeout = 0;
  uint64_t keep_alive_requests = 0;
  bool has_keep_alive_requests = false;
  std::string user, group;
  std::string types_config;
  uint64_t expires_seconds = 0;
  std::vector<std::string> expires_types;
  std::string time_zone;
  std::vector<Endpoint> listens;
  std::vector<VirtualHost> vhosts;
  std::vector<std::pair<std::string, std::string>> aliases;
  std::vector<Redirect> redirects;
  std::string chroot;
  std::string server_name, document_root, upload_dir;
};

// Parses text (the file named name, for messages). Returns true and fills
// out, or false with "name:line: message" in err.
bool parse_config(std::string_view text, const std::string &name, Config *out, std::string *err);

} // namespace tavix::httpd

#endif
