// testd: a daemon that serves a management socket for the black-box tests.
// It answers a small command tree on "<prefix>/var/run/<name>_mgmt" through
// ms_init and runs until SIGTERM.
//
// Usage: testd -p prefix [-n name] [-f descriptor-limit]
//
// Commands:
//   echo [text]        200 <text>
//   big N              215, lines of 'x' totalling about N bytes, "."
//   lines N SIZE       215, N lines "<index> xxx..." of SIZE bytes each, "."
//   cpu                200 <user + system CPU time of the daemon in microseconds>
//   sleep MS           200 slept, after MS milliseconds in the handler
//   bigquit N          as big, then 221 and the peer is closed
//   quit               221 Goodbye, and the peer is closed
//   hidden             200 hidden (not listed by help)
//   show version       200 <the program's what-string>
//   show args k="v"..  200-k=v per argument, 200 end keyval=<0|1> session=<id>
//   show session       200 session=<id> flags=<prefix bits> depth=<n> subcode=<n>
//   show <other...>    501 show default: <rest>
#include "mgmt_sock.h"

#include "logging.h"
#include "name_tree.h"
#include "path_table.h"
#include "sw_version.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace {

evContext ctx;

int reply_big(mgmt_sock_t *msp, const char *rest) {
  long n = rest != nullptr ? std::strtol(rest, nullptr, 10) : 0;
  ms_reply_freeform_start(msp);
  std::string line(99, 'x');
  for (long sent = 0; sent < n; sent += 100)
    ms_peer_send_line(msp, "%s", line.c_str());
  ms_reply_freeform_end(msp);
  return 0;
}

int do_lines(mgmt_sock_t *msp, ms_parse_state_t *, char *rest) {
  char *end = nullptr;
  long n = rest != nullptr ? std::strtol(rest, &end, 10) : 0;
  long size = end != nullptr ? std::strtol(end, nullptr, 10) : 0;
  ms_reply_freeform_start(msp);
  std::string pad(static_cast<size_t>(size > 0 ? size : 0), 'x');
  for (long i = 0; i < n; ++i) {
    std::string head = std::to_string(i) + " ";
    ms_peer_send_line(msp, "%s%s", head.c_str(), pad.c_str() + std::min(head.size(), pad.size()));
  }
  ms_reply_freeform_end(msp);
  return 0;
}

int do_cpu(mgmt_sock_t *msp, ms_parse_state_t *, char *) {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  long long us = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000LL + ru.ru_utime.tv_usec +
                 ru.ru_stime.tv_usec;
  ms_peer_send_reply(msp, 200, 0, "%lld", us);
  return 0;
}

int do_sleep(mgmt_sock_t *msp, ms_parse_state_t *, char *rest) {
  long ms = rest != nullptr ? std::strtol(rest, nullptr, 10) : 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  ms_peer_send_reply(msp, 200, 0, "slept");
  return 0;
}

int do_echo(mgmt_sock_t *msp, ms_parse_state_t *, char *rest) {
  ms_peer_send_reply(msp, 200, 0, "%s", rest != nullptr ? rest : "(none)");
  return 0;
}

int do_big(mgmt_sock_t *msp, ms_parse_state_t *, char *rest) {
  return reply_big(msp, rest);
}

int do_bigquit(mgmt_sock_t *msp, ms_parse_state_t *, char *rest) {
  reply_big(msp, rest);
  ms_peer_send_reply(msp, 221, 0, "Goodbye");
  return -1;
}

int do_quit(mgmt_sock_t *msp, ms_parse_state_t *, char *) {
  ms_peer_send_reply(msp, 221, 0, "Goodbye");
  return 1;
}

int do_hidden(mgmt_sock_t *msp, ms_parse_state_t *, char *) {
  ms_peer_send_reply(msp, 200, 0, "hidden");
  return 0;
}

int do_version(mgmt_sock_t *msp, ms_parse_state_t *, char *) {
  ms_peer_send_reply(msp, 200, 0, "%s", sw_version_what(&sw_version));
  return 0;
}

int do_args(mgmt_sock_t *msp, ms_parse_state_t *mps, char *) {
  if (mps->mps_args != nullptr)
    for (name_tree_node_t *n = name_tree_next_node(mps->mps_args, nullptr); n != nullptr;
         n = name_tree_next_node(mps->mps_args, n))
      ms_peer_send_reply(msp, 200, 1, "%s=%s", n->nn_name, ms_parse_get_arg_str(mps, n->nn_name));
  ms_peer_send_reply(msp, 200, 0, "end keyval=%d session=%s", mps->mps_keyval, mps->mps_session_id);
  return 0;
}

int do_session(mgmt_sock_t *msp, ms_parse_state_t *mps, char *) {
  ms_peer_send_reply(msp, 200, 0, "session=%s flags=%u depth=%d subcode=%u", mps->mps_session_id,
                     mps->mps_prefix_flags, mps->mps_depth, ms_parse_get_subcode(mps));
  return 0;
}

int show_default(mgmt_sock_t *msp, ms_parse_state_t *, char *rest) {
  ms_peer_send_reply(msp, 501, 0, "show default: %s", rest != nullptr ? rest : "(null)");
  return 0;
}

const ms_parse_entry_t show_table[] = {
    {"version", "Show version", 1, nullptr, do_version},
    {"args", "Show key-value arguments", 2, nullptr, do_args},
    {"session", "Show the session", 3, nullptr, do_session},
    {nullptr, nullptr, 99, nullptr, show_default},
};

const ms_parse_entry_t root_table[] = {
    {"show", "Show information", 10, show_table, nullptr},
    {"echo", "Echo the rest of the line", 11, nullptr, do_echo},
    {"big", "Send a large free-form reply", 12, nullptr, do_big},
    {"bigquit", "Send a large reply and close", 13, nullptr, do_bigquit},
    {"quit", "Close the connection", 14, nullptr, do_quit},
    {"hidden", nullptr, 15, nullptr, do_hidden},
    {"lines", nullptr, 16, nullptr, do_lines},
    {"cpu", nullptr, 17, nullptr, do_cpu},
    {"sleep", nullptr, 18, nullptr, do_sleep},
    {nullptr, nullptr, 0, nullptr, nullptr},
};

void on_term(int) {
  evStop(ctx);
}

} // namespace

int main(int argc, char **argv) {
  const char *prefix = nullptr;
  const char *name = "testd";
  struct rlimit saved_limit {};
  getrlimit(RLIMIT_NOFILE, &saved_limit);
  int opt;
  while ((opt = getopt(argc, argv, "p:n:f:")) != -1) {
    if (opt == 'p') {
      prefix = optarg;
    } else if (opt == 'n') {
      name = optarg;
    } else if (opt == 'f') {
      struct rlimit rl = saved_limit;
      rl.rlim_cur = std::strtoul(optarg, nullptr, 10);
      if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
        std::perror("testd: setrlimit");
        return 1;
      }
    } else {
      return 2;
    }
  }
  if (prefix != nullptr)
    path_set_prefix(prefix);
  signal(SIGPIPE, SIG_IGN);
  logging_set_level(LOG_INFO);
  if (evCreate(&ctx) != 0 || ms_init(ctx, name, root_table, nullptr) != 0) {
    std::fprintf(stderr, "testd: start-up failed\n");
    return 1;
  }
  reg_sig(SIGTERM, on_term);
  evMainLoopSyncSighdl(ctx);
  // The leak checker that runs at exit needs descriptors of its own.
  setrlimit(RLIMIT_NOFILE, &saved_limit);
  return 0;
}
