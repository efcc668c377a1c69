// portiqd's management socket as the management daemon drives it for web
// sessions: a login, a refresh and a logout of one session, each a command
// line through the command tree that reads and rewrites the web-session file
// (with 0 or 100 other sessions in it), and the refresh alone. The anchor is
// a plain line exchange over the same socket kind (unix stream, one reader
// thread): it receives the same lines and answers each with the reply
// portiqd gave to that command, byte for byte, without a command tree or a
// file. Both sides run the same client loop, which checks every reply's
// closing text (and the user of a login). Reported: commands per second and
// the 99th-percentile command latency (microseconds).
//
// portiqd's event loop runs in a thread of this process over a private
// system root. Only root may connect to portiqd's socket, so the bench runs
// as root.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mgmt_socket.h"
#include "portiqd.h"
#include "temp_root.h"
#include "vistane_db.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kPrefix = "internal-invoke tavixscript-operation web-management ";
constexpr int kWaitMs = 5000;

int connect_unix(const std::string &path) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
  if (s >= 0 && connect(s, reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// The client loop both sides meet: a line out, the reply in up to its
// closing text (bounded wait).
class LineClient {
public:
  explicit LineClient(const std::string &path) : fd_(connect_unix(path)) {}
  ~LineClient() {
    if (fd_ >= 0)
      close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The text up to and with end; "" when it did not come in time.
  std::string until(const std::string &end) {
    size_t at;
    while ((at = buf_.find(end)) == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, kWaitMs) <= 0)
        return "";
      char chunk[8192];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0)
        return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
    std::string out = buf_.substr(0, at + end.size());
    buf_.erase(0, out.size());
    return out;
  }
  std::string ask(const std::string &line, const std::string &end) {
    std::string l = line + "\n";
    if (send(fd_, l.data(), l.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(l.size()))
      return "";
    return until(end);
  }

private:
  int fd_;
  std::string buf_;
};

// One command of a session, the text its reply ends with and a text the
// reply must hold.
struct Step {
  const char *verb;
  const char *end;
  const char *holds;
};
constexpr Step kLogin = {"login user root session-id ", "</web-management-session>",
                         "<user>root</user>"};
constexpr Step kUpdate = {"update session-id ", "<success/>", "<success/>"};
constexpr Step kLogout = {"logout session-id ", "<success/>", "<success/>"};

std::string line_of(const Step &s, const std::string &sid) {
  std::string l = kPrefix;
  l.append(s.verb).append(sid);
  if (&s == &kLogin)
    l.append(" from 10.0.0.9");
  return l;
}

// The process-wide set-up: a root, portiqd's loop with its command tree, the
// anchor's reader and the replies it answers with.
struct World {
  tavix::testing::TempRoot root;
  std::string mgmt_path, plain_path, sign_on;
  std::map<std::string, std::string> replies; // by verb
  std::unique_ptr<LineClient> admin;          // keeps the other sessions
  int others = 0;
  bool ready = false;

  World() {
    for (const char *d : {"/var/log", "/var/run", "/jail/var/sess", "/jail/var/etc", "/etc"})
      root.mkdirs(d);
    daemon_trace_close(&portiqd_state.pst_trace);
    std::memset(&portiqd_state, 0, sizeof portiqd_state);
    daemon_trace_initialize(&portiqd_state.pst_trace, PQ_TRACE_PATH);
    evContext ctx{};
    if (evCreate(&ctx) != 0)
      return;
    portiqd_state.pst_ev = ctx;
    portiqd_state.pst_settings.ps_idle_timeout = 10;
    portiqd_ui_init(ctx);
    std::thread([ctx] { evMainLoopSyncSighdl(ctx); }).detach();
    mgmt_path = root.path("/var/run/portiqd_mgmt");

    // The replies of portiqd, recorded once for the anchor.
    LineClient c(mgmt_path);
    sign_on = c.until("\r\n");
    if (sign_on.rfind("220 ", 0) != 0)
      return;
    for (const Step *s : {&kLogin, &kUpdate, &kLogout}) {
      std::string r = c.ask(line_of(*s, "recorded"), s->end);
      if (r.find(s->holds) == std::string::npos)
        return;
      replies[s->verb] = r;
    }
    plain_path = root.path("/var/run/plain_mgmt");
    start_plain();
    admin = std::make_unique<LineClient>(mgmt_path);
    ready = admin->ok() && !admin->until("\r\n").empty();
  }

  // The anchor: accepts, sends the sign-on line, then answers each line with
  // the recorded reply of its verb.
  void start_plain() {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", plain_path.c_str());
    if (bind(s, reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0 || listen(s, 64) != 0)
      return;
    std::thread([this, s] {
      for (;;) {
        int c = accept(s, nullptr, nullptr);
        if (c < 0)
          continue;
        std::thread([this, c] { serve_plain(c); }).detach();
      }
    }).detach();
  }
  void serve_plain(int c) {
    send(c, sign_on.data(), sign_on.size(), MSG_NOSIGNAL);
    std::string buf;
    char chunk[8192];
    for (;;) {
      ssize_t n = read(c, chunk, sizeof chunk);
      if (n <= 0)
        break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        const size_t from = std::strlen(kPrefix);
        const size_t sp = buf.find(' ', from);
        std::string verb = nl > from && sp < nl ? buf.substr(from, sp - from + 1) : "";
        buf.erase(0, nl + 1);
        for (const auto &[v, reply] : replies)
          if (!verb.empty() && v.rfind(verb, 0) == 0)
            send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    }
    close(c);
  }

  // Exactly n other sessions in portiqd's table and file.
  bool set_others(int n) {
    for (; others < n; others++)
      if (admin
              ->ask(line_of(kLogin, std::string("other").append(std::to_string(others))),
                    kLogin.end)
              .empty())
        return false;
    for (; others > n; others--)
      if (admin
              ->ask(line_of(kLogout, std::string("other").append(std::to_string(others - 1))),
                    kLogout.end)
              .empty())
        return false;
    return true;
  }
};

World *world(benchmark::State &state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root: only root may connect to portiqd's management socket");
    return nullptr;
  }
  static World *w = new World;
  if (!w->ready) {
    state.SkipWithError("portiqd's management socket did not answer as expected");
    return nullptr;
  }
  if (!w->set_others(static_cast<int>(state.range(0)))) {
    state.SkipWithError("the other sessions could not be logged in or out");
    return nullptr;
  }
  return w;
}

// Runs steps on a fresh connection to path, one session id per iteration
// (or the one id "kept" when only refreshing); reports commands per second
// and the p99 command latency.
void run(benchmark::State &state, const std::string &path, std::vector<const Step *> steps) {
  LineClient c(path);
  if (!c.ok() || c.until("\r\n").empty()) {
    state.SkipWithError("no sign-on line");
    return;
  }
  const bool refresh_only = steps.size() == 1;
  if (refresh_only && c.ask(line_of(kLogin, "kept"), kLogin.end).empty()) {
    state.SkipWithError("the refreshed session could not be logged in");
    return;
  }
  std::vector<double> lat;
  uint64_t k = 0;
  bool wrong = false;
  for (auto _ : state) {
    // append: g++ -O3 misreads "literal" + std::string as an overlapping copy
    const std::string sid = refresh_only ? "kept" : std::string("s").append(std::to_string(k++));
    for (const Step *s : steps) {
      auto t0 = Clock::now();
      std::string r = c.ask(line_of(*s, sid), s->end);
      lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      wrong |= r.find(s->holds) == std::string::npos;
    }
  }
  if (refresh_only)
    c.ask(line_of(kLogout, "kept"), kLogout.end);
  if (wrong) {
    state.SkipWithError("a reply did not hold what it must");
    return;
  }
  std::sort(lat.begin(), lat.end());
  state.SetItemsProcessed(static_cast<int64_t>(lat.size()));
  state.counters["p99_us"] = lat.empty() ? 0 : lat[lat.size() * 99 / 100];
}

void BM_PortiqdSessionCycle(benchmark::State &state) {
  if (World *w = world(state))
    run(state, w->mgmt_path, {&kLogin, &kUpdate, &kLogout});
}
BENCHMARK(BM_PortiqdSessionCycle)->Arg(0)->Arg(100)->UseRealTime();

void BM_PlainSessionCycle(benchmark::State &state) {
  if (World *w = world(state))
    run(state, w->plain_path, {&kLogin, &kUpdate, &kLogout});
}
BENCHMARK(BM_PlainSessionCycle)->Arg(0)->Arg(100)->UseRealTime();

void BM_PortiqdSessionRefresh(benchmark::State &state) {
  if (World *w = world(state))
    run(state, w->mgmt_path, {&kUpdate});
}
BENCHMARK(BM_PortiqdSessionRefresh)->Arg(0)->Arg(100)->UseRealTime();

void BM_PlainSessionRefresh(benchmark::State &state) {
  if (World *w = world(state))
    run(state, w->plain_path, {&kUpdate});
}
BENCHMARK(BM_PlainSessionRefresh)->Arg(0)->Arg(100)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
