// Time from a configuration change to the first HTTPS answer on the changed
// port: portiqd (SIGHUP, configuration read, httpd.conf, reload of the web
// server) against nginx reloading its own file on SIGHUP for the same change.
// Both serve the same page with a certificate of the same kind, and both
// sides are probed by the same TLS client, which checks the answer's status
// line. Each side alone, then both at once with their changes in turn (the
// paired figure for a loaded machine); medians, minima and maxima as
// counters.
//
// Runs as root in a network namespace of its own (only loopback). nginx is
// optional: its side is skipped when no nginx program is found ($TAVIX_NGINX,
// else "nginx" on PATH or in /usr/sbin).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon_config.h"
#include "portiqd.h"
#include "tests/daemon_harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tavix::portiqd_test::spawn;

std::string g_self;
constexpr const char *kPage = "<html>bench page</html>\n";
// Pause after each change in the paired run.
constexpr auto kSettle = 300ms;

// One HTTPS GET of "/index.html" on 127.0.0.1:port; true on a 200 answer.
bool https_ok(SSL_CTX *ctx, unsigned port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    const char req[] = "GET /index.html HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    char buf[512];
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, req, sizeof req - 1) > 0) {
      int n = SSL_read(ssl, buf, sizeof buf - 1);
      ok = n > 12 && std::strncmp(buf + 9, "200", 3) == 0;
    }
    SSL_free(ssl);
  }
  close(fd);
  return ok;
}

// Polls until the port answers; the time it took, or a negative time when it
// never did within 30 s.
double wait_answer(SSL_CTX *ctx, unsigned port, Clock::time_point from) {
  while (Clock::now() - from < 30s) {
    if (https_ok(ctx, port))
      return std::chrono::duration<double>(Clock::now() - from).count();
    std::this_thread::sleep_for(1ms);
  }
  return -1;
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path) << text;
}

void stop(pid_t pid) {
  if (pid <= 0)
    return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 200 && waitpid(pid, nullptr, WNOHANG) == 0; i++)
    std::this_thread::sleep_for(20ms);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Median, minimum and maximum of the times (seconds) as counters in ms,
// prefixed with name.
void report(benchmark::State &state, const std::string &name, std::vector<double> t) {
  if (t.empty())
    return;
  std::sort(t.begin(), t.end());
  state.counters[name + "p50_ms"] = t[t.size() / 2] * 1e3;
  state.counters[name + "min_ms"] = t.front() * 1e3;
  state.counters[name + "max_ms"] = t.back() * 1e3;
}

// One server whose port is changed by rewriting its configuration and
// sending it SIGHUP: ports base and base + 1000 in turn.
struct Side {
  pid_t server = 0;
  unsigned port = 0;
  std::function<void(unsigned)> configure;
  std::vector<double> times;

  // Waits until the first port answers.
  bool serving(SSL_CTX *ctx) const { return wait_answer(ctx, port, Clock::now()) >= 0; }
  // One change: the time to the first answer on the other port, or < 0.
  double change(SSL_CTX *ctx, unsigned base) {
    port = port == base ? base + 1000 : base;
    configure(port);
    auto t0 = Clock::now();
    kill(server, SIGHUP);
    double s = wait_answer(ctx, port, t0);
    if (s >= 0)
      times.push_back(s);
    return s;
  }
};

// Serves until the first port answers, then measures each change. The
// server is stopped at the end.
void measure_reloads(benchmark::State &state, SSL_CTX *ctx, Side &side, unsigned base) {
  if (!side.serving(ctx)) {
    state.SkipWithError("the server never served HTTPS");
  } else {
    for (auto _ : state) {
      double s = side.change(ctx, base);
      if (s < 0) {
        state.SkipWithError("the new port never answered");
        break;
      }
      state.SetIterationTime(s);
    }
    report(state, "", side.times);
  }
  stop(side.server);
}

// A temporary directory with a certificate for 127.0.0.1 and the page.
struct Site {
  std::string dir;
  SSL_CTX *ctx = nullptr;
  Site() {
    char tmpl[] = "/tmp/reload-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    chmod(dir.c_str(), 0755);
    ctx = SSL_CTX_new(TLS_client_method());
  }
  ~Site() {
    SSL_CTX_free(ctx);
    std::system(std::string("rm -rf ").append(dir).c_str());
  }
  std::string path(const std::string &rel) const { return dir + rel; }
  bool make_cert(const std::string &cert, const std::string &key) const {
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                      "-addext subjectAltName=IP:127.0.0.1 -keyout ";
    cmd.append(key).append(" -out ").append(cert).append(" >/dev/null 2>&1");
    return std::system(cmd.c_str()) == 0;
  }
};

void mkdirs(const std::string &p) {
  for (size_t i = 1; i <= p.size(); i++)
    if (i == p.size() || p[i] == '/')
      mkdir(p.substr(0, i).c_str(), 0755);
}

std::string portiqd_config(unsigned port) {
  std::string c = "set system host-name bench\n"
                  "set system services web-management https system-generated-certificate\n"
                  "set system services web-management https port ";
  return c.append(std::to_string(port)).append("\n");
}

// portiqd in site's directory as its system root, serving HTTPS on port.
// False (with a message) when the root cannot be made.
bool start_portiqd(Site &site, Side *side, unsigned port, std::string *why) {
  const std::string &root = site.dir;
  for (const char *d :
       {"/var/log", "/var/run/db", "/jail/var/etc", "/jail/etc", "/jail/html", "/jail/tmp/uploads",
        "/usr/sbin", "/dev", "/var/db/certs/system-cert", "/var/db/certs/system-key-pair"})
    mkdirs(root + d);
  symlink("/dev/urandom", (root + "/dev/urandom").c_str());
  symlink(PORTIQD_HTTPD, (root + "/usr/sbin/httpd").c_str());
  write_file(root + "/jail/html/index.html", kPage);
  write_file(root + "/jail/etc/mime.types", "text/html html\n");
  std::string err;
  if (!site.make_cert(root + "/var/db/certs/system-cert/system-generated.cert",
                      root + "/var/db/certs/system-key-pair/system-generated.priv") ||
      tavix::testing::write_schema_file(root + tavix::testing::kSchemaFile,
                                        tavix::testing::kDaemonSchema, &err) != 0) {
    *why = "cannot write the certificate or the schema";
    return false;
  }
  auto seq = std::make_shared<uint32_t>(1);
  side->configure = [root, seq](unsigned p) {
    std::string e;
    tavix::testing::write_config_file(root + tavix::testing::kSchemaFile,
                                      root + tavix::testing::kCommittedFile, portiqd_config(p),
                                      (*seq)++, &e);
  };
  side->port = port;
  side->configure(port);
  side->server = spawn({g_self, "--portiqd"}, {std::string("TAVIX_ROOT=").append(root)});
  return true;
}

void BM_PortiqdSighupToHttps(benchmark::State &state) {
  Site site;
  Side side;
  std::string why;
  if (!start_portiqd(site, &side, 8443, &why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  measure_reloads(state, site.ctx, side, 8443);
}
BENCHMARK(BM_PortiqdSighupToHttps)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

std::string nginx_program() {
  if (const char *p = std::getenv("TAVIX_NGINX"))
    return access(p, X_OK) == 0 ? p : "";
  for (const char *p : {"/usr/sbin/nginx", "/usr/bin/nginx"})
    if (access(p, X_OK) == 0)
      return p;
  return "";
}

std::string nginx_conf(const Site &s, unsigned port) {
  std::string c = "worker_processes 1;\npid ";
  c.append(s.path("/nginx.pid")).append(";\nerror_log ").append(s.path("/error.log"));
  c.append(";\nevents {}\nhttp {\n  access_log off;\n  client_body_temp_path ");
  c.append(s.path("/tmp")).append(";\n");
  for (const char *t : {"proxy", "fastcgi", "uwsgi", "scgi"})
    c.append("  ").append(t).append("_temp_path ").append(s.path("/tmp")).append(";\n");
  c.append("  server {\n    listen 127.0.0.1:");
  c.append(std::to_string(port)).append(" ssl;\n");
  c.append("    ssl_certificate ").append(s.path("/cert.pem")).append(";\n");
  c.append("    ssl_certificate_key ").append(s.path("/key.pem")).append(";\n");
  c.append("    ssl_protocols TLSv1.2 TLSv1.3;\n");
  c.append("    root ").append(s.path("/html")).append(";\n  }\n}\n");
  return c;
}

// nginx in site's directory, serving the same page over HTTPS on port.
bool start_nginx(Site &site, Side *side, unsigned port, std::string *why) {
  std::string nginx = nginx_program();
  if (nginx.empty()) {
    *why = "no nginx program (set TAVIX_NGINX)";
    return false;
  }
  mkdirs(site.path("/html"));
  mkdirs(site.path("/tmp"));
  mkdirs(site.path("/logs"));
  write_file(site.path("/html/index.html"), kPage);
  if (!site.make_cert(site.path("/cert.pem"), site.path("/key.pem"))) {
    *why = "cannot make the certificate";
    return false;
  }
  const Site *s = &site;
  side->configure = [s](unsigned p) { write_file(s->path("/nginx.conf"), nginx_conf(*s, p)); };
  side->port = port;
  side->configure(port);
  side->server =
      spawn({nginx, "-p", site.dir, "-c", site.path("/nginx.conf"), "-g", "daemon off;"});
  return true;
}

void BM_NginxSighupToHttps(benchmark::State &state) {
  Site site;
  Side side;
  std::string why;
  if (!start_nginx(site, &side, 8443, &why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  measure_reloads(state, site.ctx, side, 8443);
}
BENCHMARK(BM_NginxSighupToHttps)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// Both servers at once, changes taken in turn (portiqd on 8443/9443, nginx
// on 8444/9444), so both meet the same load on a shared machine. The time
// reported is portiqd's; the counters give each side's median, minimum and
// maximum and the ratio of the medians (portiqd / nginx).
void BM_PairedSighupToHttps(benchmark::State &state) {
  Site ours, theirs;
  Side portiqd, nginx;
  std::string why;
  if (!start_portiqd(ours, &portiqd, 8443, &why) || !start_nginx(theirs, &nginx, 8444, &why)) {
    state.SkipWithError(why.c_str());
    stop(portiqd.server);
    stop(nginx.server);
    return;
  }
  if (!portiqd.serving(ours.ctx) || !nginx.serving(theirs.ctx)) {
    state.SkipWithError("a server never served HTTPS");
  } else {
    for (auto _ : state) {
      // Each change starts on a settled machine: what one side does after
      // its answer (an old server finishing) must not land on the other's.
      double a = portiqd.change(ours.ctx, 8443);
      std::this_thread::sleep_for(kSettle);
      double b = nginx.change(theirs.ctx, 8444);
      std::this_thread::sleep_for(kSettle);
      if (a < 0 || b < 0) {
        state.SkipWithError("a new port never answered");
        break;
      }
      state.SetIterationTime(a);
    }
    report(state, "portiqd_", portiqd.times);
    report(state, "nginx_", nginx.times);
    if (!portiqd.times.empty() && !nginx.times.empty())
      state.counters["ratio_p50"] =
          state.counters["portiqd_p50_ms"] / state.counters["nginx_p50_ms"];
  }
  stop(portiqd.server);
  stop(nginx.server);
}
BENCHMARK(BM_PairedSighupToHttps)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
  if (argc > 1 && std::strcmp(argv[1], "--portiqd") == 0) {
    argv[1] = argv[0];
    return portiqd_main(argc - 1, argv + 1);
  }
  g_self = tavix::portiqd_test::self_path();
  if (!tavix::portiqd_test::enter_loopback_namespace()) {
    std::fprintf(stderr, "reload_bench: needs root for a network namespace of its own\n");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
