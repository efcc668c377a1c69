// Time from a configuration change to the first HTTPS answer on the changed
// port: portiqd (SIGHUP, configuration read, httpd.conf, reload of the web
// server) against nginx reloading its own file on SIGHUP for the same change.
// Both serve the same page with the same certificate, and both sides are
// probed by the same TLS client, which checks the answer's status line.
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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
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

// Serves until the first port answers, then measures each change: rewrite
// the configuration for the other port, SIGHUP the server, time the first
// answer there. The server is stopped at the end.
void measure_reloads(benchmark::State &state, SSL_CTX *ctx, pid_t server,
                     const std::function<void(unsigned)> &configure) {
  unsigned port = 8443;
  if (wait_answer(ctx, port, Clock::now()) < 0) {
    state.SkipWithError("the server never served HTTPS");
  } else {
    for (auto _ : state) {
      port = port == 8443 ? 9443 : 8443;
      configure(port);
      auto t0 = Clock::now();
      kill(server, SIGHUP);
      double s = wait_answer(ctx, port, t0);
      if (s < 0) {
        state.SkipWithError("the new port never answered");
        break;
      }
      state.SetIterationTime(s);
    }
  }
  stop(server);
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

void BM_PortiqdSighupToHttps(benchmark::State &state) {
  Site site;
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
    state.SkipWithError("cannot write the certificate or the schema");
    return;
  }
  uint32_t seq = 1;
  auto configure = [&](unsigned port) {
    return tavix::testing::write_config_file(root + tavix::testing::kSchemaFile,
                                             root + tavix::testing::kCommittedFile,
                                             portiqd_config(port), seq++, &err) == 0;
  };
  configure(8443);
  pid_t daemon = spawn({g_self, "--portiqd"}, {std::string("TAVIX_ROOT=").append(root)});
  measure_reloads(state, site.ctx, daemon, [&](unsigned port) { configure(port); });
}
BENCHMARK(BM_PortiqdSighupToHttps)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

std::string nginx_program() {
  if (const char *p = std::getenv("TAVIX_NGINX"))
    return p;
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

void BM_NginxSighupToHttps(benchmark::State &state) {
  std::string nginx = nginx_program();
  if (nginx.empty()) {
    state.SkipWithError("no nginx program (set TAVIX_NGINX)");
    return;
  }
  Site site;
  mkdirs(site.path("/html"));
  mkdirs(site.path("/tmp"));
  mkdirs(site.path("/logs"));
  write_file(site.path("/html/index.html"), kPage);
  if (!site.make_cert(site.path("/cert.pem"), site.path("/key.pem"))) {
    state.SkipWithError("cannot make the certificate");
    return;
  }
  write_file(site.path("/nginx.conf"), nginx_conf(site, 8443));
  pid_t master =
      spawn({nginx, "-p", site.dir, "-c", site.path("/nginx.conf"), "-g", "daemon off;"});
  measure_reloads(state, site.ctx, master, [&](unsigned port) {
    write_file(site.path("/nginx.conf"), nginx_conf(site, port));
  });
}
BENCHMARK(BM_NginxSighupToHttps)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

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
