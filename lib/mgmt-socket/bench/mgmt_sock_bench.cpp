// Request/reply lines per second of a management-socket server over unix
// sockets, with 8 and 50 concurrent clients, and the p99 latency of one
// request. The server is a separate process running ms_init on its event
// loop and answering "ping" with "200 PONG"; each client connection sends one
// line and waits for its reply, as a management client does, or (the
// pipelined cases) sends 16 lines in one write and waits for their 16 replies
// before the next 16, as a script feeding the socket does. One client thread
// drives all connections through epoll and checks every reply line.
//
// Baseline: when redis-server is installed, the same run measures it
// answering inline PING on a unix socket, driven by the same client loop with
// the same client counts and pipeline depth (BM_RedisInlinePing); otherwise
// that benchmark is skipped.
#include "mgmt_sock.h"
#include "logging.h"
#include "path_table.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRequestsPerClient = 2000;

int ping(mgmt_sock_t *msp, ms_parse_state_t *, char *) {
  ms_peer_send_reply(msp, 200, 0, "PONG");
  return 0;
}

const ms_parse_entry_t table[] = {
    {"ping", "Answer PONG", 1, nullptr, ping},
    {nullptr, nullptr, 0, nullptr, nullptr},
};

// The server process and its private directory.
struct Server {
  std::string dir;
  pid_t pid = -1;
  std::string socket_path;

  Server() {
    std::string tmpl = (fs::temp_directory_path() / "moxet-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr)
      return;
    dir = tmpl;
    fs::create_directories(dir + "/var/run");
    path_set_prefix(dir.c_str());
    socket_path = mgmt_sock_name("benchd");
    pid = fork();
    if (pid == 0) {
      signal(SIGPIPE, SIG_IGN);
      logging_set_level(LOG_INFO); // reply lines are logged at debug level only
      evContext ctx;
      if (evCreate(&ctx) != 0 || ms_init(ctx, "benchd", table, nullptr) != 0)
        _exit(1);
      evMainLoopSync(ctx);
      _exit(0);
    }
  }
  ~Server() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Server &server() {
  static Server s;
  return s;
}

int connect_unix(const std::string &path) {
  for (int i = 0; i < 500; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sun {};
    sun.sun_family = AF_UNIX;
    std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sun), sizeof sun) == 0)
      return fd;
    close(fd);
    usleep(10000);
  }
  return -1;
}

// Reads up to and including the next LF; false on end or error.
bool read_line(int fd, std::string &buf) {
  for (;;) {
    size_t nl = buf.find('\n');
    if (nl != std::string::npos) {
      buf.erase(0, nl + 1);
      return true;
    }
    char tmp[512];
    ssize_t n = read(fd, tmp, sizeof tmp);
    if (n <= 0)
      return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

double percentile(std::vector<double> &v, double p) {
  if (v.empty())
    return 0;
  size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

// One event-driven client thread drives every connection, each with one
// batch of `depth` requests outstanding at a time (depth 1: the way
// redis-benchmark drives its clients by default; 16: its -P 16), so the client
// side costs about the same for both servers. A batch goes out in one write.
struct ClientConn {
  int fd = -1;
  int left = 0;           // requests still to send
  int outstanding = 0;    // replies still due for the batch in flight
  Clock::time_point sent; // when the batch in flight went out
  std::string buf;        // reply bytes not yet ending in LF
  std::string batch;      // depth copies of the request
  std::string reply;      // the expected reply line, LF included
  long replies = 0;       // reply lines received and checked
};

bool send_batch(ClientConn &c, int depth) {
  int n = std::min(depth, c.left);
  size_t len = c.batch.size() / static_cast<size_t>(depth) * static_cast<size_t>(n);
  c.sent = Clock::now();
  c.left -= n;
  c.outstanding = n;
  return write(c.fd, c.batch.data(), len) == static_cast<ssize_t>(len);
}

// Runs every connection to kRequestsPerClient replies, each checked against
// the expected line; appends latencies (from the batch's write to the reply).
bool run_clients(std::vector<ClientConn> &conns, int depth, std::vector<double> &lat_us) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0)
    return false;
  size_t active = 0;
  for (size_t i = 0; i < conns.size(); ++i) {
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    conns[i].left = kRequestsPerClient;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev) != 0 || !send_batch(conns[i], depth)) {
      close(ep);
      return false;
    }
    ++active;
  }
  std::vector<struct epoll_event> evs(conns.size());
  bool ok = true;
  char tmp[4096];
  while (active > 0 && ok) {
    int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 5000);
    if (n <= 0) {
      ok = n < 0 && errno == EINTR;
      continue;
    }
    auto now = Clock::now();
    for (int i = 0; i < n && ok; ++i) {
      ClientConn &c = conns[evs[static_cast<size_t>(i)].data.u64];
      ssize_t r = read(c.fd, tmp, sizeof tmp);
      if (r <= 0) {
        ok = r < 0 && errno == EAGAIN;
        continue;
      }
      c.buf.append(tmp, static_cast<size_t>(r));
      size_t start = 0, nl;
      while (ok && (nl = c.buf.find('\n', start)) != std::string::npos) {
        std::string_view line(c.buf.data() + start, nl + 1 - start);
        start = nl + 1;
        ok = c.outstanding > 0 && line == c.reply;
        --c.outstanding;
        ++c.replies;
        lat_us.push_back(std::chrono::duration<double, std::micro>(now - c.sent).count());
      }
      c.buf.erase(0, start);
      if (!ok || c.outstanding > 0)
        continue;
      if (c.left > 0)
        ok = send_batch(c, depth);
      else
        --active;
    }
  }
  close(ep);
  return ok;
}

// Connects clients to the server at path (reading a sign-on line when it
// sends one) and measures the request/reply loop over them: state.range(0)
// clients, state.range(1) requests per batch. Every reply line must equal
// reply; the replies counted must equal the requests sent.
void drive(benchmark::State &state, const std::string &path, const char *request, const char *reply,
           bool sign_on) {
  const int clients = static_cast<int>(state.range(0));
  const int depth = static_cast<int>(state.range(1));
  std::vector<ClientConn> conns(static_cast<size_t>(clients));
  for (auto &c : conns) {
    c.fd = connect_unix(path);
    for (int i = 0; i < depth; ++i)
      c.batch.append(request);
    c.reply = reply;
    if (c.fd < 0 || (sign_on && !read_line(c.fd, c.buf))) {
      state.SkipWithError("connect failed");
      return;
    }
  }
  std::vector<double> all_us;
  long requests = 0;
  for (auto _ : state) {
    size_t need = all_us.size() + static_cast<size_t>(clients) * kRequestsPerClient;
    if (all_us.capacity() < need) // grown by doubling: no copy of every sample per iteration
      all_us.reserve(std::max(need, 2 * all_us.capacity()));
    auto t0 = Clock::now();
    if (!run_clients(conns, depth, all_us)) {
      state.SkipWithError("request failed or wrong reply");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    requests += static_cast<long>(clients) * kRequestsPerClient;
  }
  long replies = 0;
  for (auto &c : conns) {
    replies += c.replies;
    if (c.fd >= 0)
      close(c.fd);
  }
  if (replies != requests && !state.error_occurred())
    state.SkipWithError("reply count differs from request count");
  state.SetItemsProcessed(replies);
  state.counters["replies"] = static_cast<double>(replies);
  state.counters["p50_us"] = percentile(all_us, 0.50);
  state.counters["p99_us"] = percentile(all_us, 0.99);
}

void BM_MgmtSockPing(benchmark::State &state) {
  Server &srv = server();
  if (srv.pid <= 0) {
    state.SkipWithError("server did not start");
    return;
  }
  drive(state, srv.socket_path, "ping\n", "200 PONG\r\n", true);
}
BENCHMARK(BM_MgmtSockPing)
    ->ArgNames({"clients", "pipeline"})
    ->Args({8, 1})
    ->Args({50, 1})
    ->Args({50, 16})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The first path of name on $PATH that is executable, or "".
std::string find_program(const char *name) {
  const char *path = std::getenv("PATH");
  std::string p = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string full = dir + "/" + name;
    if (!dir.empty() && access(full.c_str(), X_OK) == 0)
      return full;
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  return "";
}

void BM_RedisInlinePing(benchmark::State &state) {
  std::string server_bin = find_program("redis-server");
  if (server_bin.empty()) {
    state.SkipWithError("redis-server not installed: no baseline");
    return;
  }
  std::string tmpl = (fs::temp_directory_path() / "moxet-redis-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  std::string sock = tmpl + "/redis.sock";
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0)
      dup2(null_fd, 1); // its log would interleave with the results
    execl(server_bin.c_str(), server_bin.c_str(), "--port", "0", "--unixsocket", sock.c_str(),
          "--save", "", "--appendonly", "no", "--dir", tmpl.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  // An inline command; the reply "+PONG\r\n" ends in LF like ours.
  drive(state, sock, "PING\r\n", "+PONG\r\n", false);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::error_code ec;
  fs::remove_all(tmpl, ec);
}
BENCHMARK(BM_RedisInlinePing)
    ->ArgNames({"clients", "pipeline"})
    ->Args({8, 1})
    ->Args({50, 1})
    ->Args({50, 16})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
