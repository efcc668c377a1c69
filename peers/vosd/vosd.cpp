// Stand-in for the management daemon, as far as this system talks to it.
//
// Run under any name but "tavixscript", it is the daemon: it serves its
// management socket "<prefix>/var/run/vosd_mgmt" with the management-socket
// library's server (sign-on line, "show version", "quit"), so a descriptor
// the gatekeeper passes to a web page is a working connection. It runs until
// SIGTERM.
//
// Run as "tavixscript", it is the script front end: it reads one request
// from its standard input and, for a get-configuration request, writes a
// configuration document to its standard output, naming the database asked
// for and the configuration database file with its size and change time.
// Other requests are refused with exit status 1.
//
// Run with "-ZS xml-commit-unattended FILE", it commits an XML
// configuration file unattended (accepted when xmllint accepts it; see
// vosd_modes.h).
//
// Run with "--peer", it is the other routing engine's daemon for libdovar's
// tests (peer_mode.cpp). Otherwise it is the host of libdovar, which it loads
// by name (host/vosd_host.h).
//
// Does not model: the command tree of the real daemon, commits beyond the
// well-formedness check of the unattended one, the
// configuration itself, or any request but the ones above.
#include <cerrno>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "eventlib.h"
#include "logging.h"
#include "mgmt_sock.h"
#include "ms_parse.h"
#include "path_table.h"
#include "peer_mode.h"
#include "sw_version.h"
#include "sysroot.h"
#include "vosd_host.h"
#include "vosd_modes.h"

namespace {

constexpr size_t kRequestMax = 64 * 1024;
evContext g_ctx;

int do_version(mgmt_sock_t *msp, ms_parse_state_t *, char *) {
  ms_peer_send_reply(msp, 200, 0, "%s", sw_version_what(&sw_version));
  return 0;
}

int do_quit(mgmt_sock_t *msp, ms_parse_state_t *, char *) {
  ms_peer_send_reply(msp, 221, 0, "Goodbye");
  return 1;
}

const ms_parse_entry_t kShowTable[] = {
    {"version", "Show the daemon's version", 1, nullptr, do_version},
    {nullptr, nullptr, 0, nullptr, nullptr},
};

const ms_parse_entry_t kWebTable[] = {
    {"login", "Record a web-management login", 1, nullptr, vosd_web_login},
    {nullptr, nullptr, 0, nullptr, nullptr},
};

const ms_parse_entry_t kRootTable[] = {
    {"show", "Show information", 10, kShowTable, nullptr},
    {"web-management", "Web-management sessions", 12, kWebTable, nullptr},
    {"quit", "Close the connection", 11, nullptr, do_quit},
    {nullptr, nullptr, 0, nullptr, nullptr},
};

void on_term(int) {
  evStop(g_ctx);
}

// The value of attribute name="..." in text, or "" when absent.
std::string attribute(const std::string &text, const char *name) {
  std::string key = std::string(name) + "=\"";
  size_t at = text.find(key);
  if (at == std::string::npos)
    return "";
  at += key.size();
  size_t end = text.find('"', at);
  return end == std::string::npos ? "" : text.substr(at, end - at);
}

// Only plain words go into the document.
bool plain(const std::string &s) {
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'))
      return false;
  return true;
}

int run_script() {
  std::string req;
  char buf[4096];
  ssize_t n;
  while ((n = read(STDIN_FILENO, buf, sizeof buf)) > 0) {
    req.append(buf, static_cast<size_t>(n));
    if (req.size() > kRequestMax) {
      std::fprintf(stderr, "tavixscript: request too long\n");
      return 1;
    }
  }
  if (req.find("<tavixscript") == std::string::npos ||
      req.find("<get-configuration") == std::string::npos) {
    std::fprintf(stderr, "tavixscript: unsupported request\n");
    return 1;
  }
  std::string database = attribute(req, "database");
  if (database.empty())
    database = "committed";
  if (!plain(database)) {
    std::fprintf(stderr, "tavixscript: bad database name\n");
    return 1;
  }
  const char *db = path_veltrin_db();
  struct stat st {};
  bool have = db != nullptr && stat(db, &st) == 0;
  std::printf("<?xml version=\"1.0\" encoding=\"us-ascii\"?>\n"
              "<rpc-reply>\n<configuration database=\"%s\" size=\"%lld\" changed=\"%lld\"/>\n"
              "</rpc-reply>\n",
              database.c_str(), have ? static_cast<long long>(st.st_size) : 0LL,
              have ? static_cast<long long>(st.st_mtime) : 0LL);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  const char *root = sysroot_dir();
  if (root != nullptr && root[0] != '\0')
    path_set_prefix(root);
  const char *base = std::strrchr(argv[0], '/');
  base = base != nullptr ? base + 1 : argv[0];
  if (std::strcmp(base, "tavixscript") == 0)
    return run_script();
  if (argc > 2 && std::strcmp(argv[1], "-ZS") == 0 &&
      std::strcmp(argv[2], "xml-commit-unattended") == 0)
    return vosd_unattended_commit(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--xml-api") == 0)
    return vosd_xml_mode(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--portiqd") == 0)
    return vosd_driver_mode(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--peer") == 0)
    return vosd_peer_main(argc, argv);
  // The other-engine library, by name; the daemon runs on without it.
  if (vosd_host_init() != 0 || vosd_host_load_dovar() == nullptr)
    std::fprintf(stderr, "vosd: other-engine operations unavailable\n");
  signal(SIGPIPE, SIG_IGN);
  logging_set_level(LOG_INFO);
  if (evCreate(&g_ctx) != 0 || ms_init(g_ctx, "vosd", kRootTable, nullptr) != 0) {
    std::fprintf(stderr, "vosd: start-up failed: %s\n", strerror(errno));
    return 1;
  }
  reg_sig(SIGTERM, on_term);
  evMainLoopSyncSighdl(g_ctx);
  return 0;
}
