// Pushing a 100 MB configuration file to the other engine, in bytes per
// second: the load's fallback when the other engine refuses to pull, each
// line escaped and sent on the session while the reply stream is drained.
// The other engine is vosd in peer mode, which rebuilds the file under its
// root. The anchor sends the same file with socat over the same loopback into
// a socat writing it to a file. Both sides check that every byte arrived.
//
// Runs as root: the program moves into a network namespace of its own (the
// peer's ports are privileged) with its own loopback.
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "dovar.h"
#include "private_netns.h"
#include "sysctl_store.h"
#include "vosd_host.h"

namespace {

// 100 MiB (100 << 20 = 104857600 bytes). The generator stops at the first line that reaches or
// passes this, so the file ends slightly larger. The size checks compare against the real file,
// while the byte rate is computed from this nominal value.
constexpr size_t kFileSize = 100u << 20;
constexpr int kSocatPort = 40123;

// The mkdtemp directory set in main. Every path built by path() lives under it, and main removes
// it after the benchmarks.
std::string g_root;

std::string path(const std::string &sys) {
  return g_root + sys;
}

// A configuration of ordinary statements, some with characters to escape.
const std::string &config_file() {
  // Built once per process on first use and shared by both benchmarks, so the 100 MB write stays
  // out of every timed region.
  static const std::string file = [] {
    std::string p = path("/var/tmp/big.conf");
    std::ofstream f(p, std::ios::binary);
    size_t written = 0;
    char line[160];
    // Each iteration writes one line. With i = 0 that is "set interfaces ge-0/0/0 unit 0
    // description "link <0> & more"" plus a newline, 61 bytes. Lines grow only by a few digits, so
    // the 160-byte buffer has room to spare.
    for (unsigned i = 0; written < kFileSize; ++i) {
      int n = std::snprintf(line, sizeof line,
                            "set interfaces ge-%u/%u/%u unit %u description \"link <%u> & more\"\n",
                            i % 8, i % 4, i % 48, i % 4096, i);
      f.write(line, n);
      written += static_cast<size_t>(n);
    }
    return p;
  }();
  return file;
}

// The child leads its own process group so that stop() can kill it together with anything it
// starts. When root is given, it is exported to the child as TAVIX_ROOT. If exec fails, the child
// exits with 127.
pid_t spawn(const std::vector<std::string> &argv, const char *root) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (root != nullptr)
      setenv("TAVIX_ROOT", root, 1);
    std::vector<char *> args;
    for (const std::string &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  if (pid > 0) {
    // A negative pid signals the whole group made by setpgid in the child. waitpid then reaps the
    // leader.
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// Polls up to 1000 times, 5 ms apart, so it gives up after about 5 seconds.
bool wait_for(const std::function<bool()> &ready) {
  for (int i = 0; i < 1000; ++i) {
    if (ready())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// True when a socket listens on 127.0.0.1:port (the kernel's table).
bool listening(int port) {
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::ifstream f("/proc/net/tcp");
  std::string sl, local, remote, st;
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    if ((in >> sl >> local >> remote >> st) && local == want && st == "0A")
      return true;
  }
  return false;
}

template <typename F> F sym(void *h, const char *name) {
  return reinterpret_cast<F>(dlsym(h, name));
}

void BM_DovarPush(benchmark::State &state) {
  const std::string &file = config_file();
  void *h = vosd_host_load_dovar();
  auto connect = sym<decltype(&re_connect)>(h, "re_connect");
  auto load = sym<decltype(&re_load_config)>(h, "re_load_config");
  auto close_peer = sym<decltype(&re_close)>(h, "re_close");
  if (connect == nullptr || load == nullptr || close_peer == nullptr) {
    state.SkipWithError("libdovar did not load");
    return;
  }
  // The scenario makes the peer reject every pull-configuration request with an xnm-error.
  // re_load_config then falls back to pushing the file as text, which is the path measured here.
  std::string scen = path("/peer.scenario"), log = path("/peer.log");
  std::ofstream(scen) << "pull-configuration * reply <xnm-error><message>syntax error</message>"
                         "</xnm-error>\n";
  std::string peer_root = path("/peer");
  std::filesystem::create_directories(peer_root + "/var/tmp");
  std::remove(log.c_str());
  // The peer gets peer_root as its TAVIX_ROOT, so the pushed file lands at
  // peer_root/var/tmp/pushed.conf.
  pid_t peer = spawn({DOVAR_VOSD, "--peer", "--log", log, "--scenario", scen}, peer_root.c_str());
  // The log is removed first, so only a READY written by this peer counts.
  if (!wait_for([&] {
        std::ifstream f(log);
        std::string l;
        return std::getline(f, l) && l == "READY";
      })) {
    stop(peer);
    state.SkipWithError("the peer did not start");
    return;
  }
  std::string pushed = peer_root + "/var/tmp/pushed.conf";
  for (auto _ : state) {
    // Removing the old copy, resetting the host and connecting all stay untimed. Only the load
    // call is measured.
    state.PauseTiming();
    std::remove(pushed.c_str());
    vosd_host_reset();
    void *p = nullptr;
    if (connect(&p, "re0") != 0) {
      state.SkipWithError(vosd_host_messages());
      break;
    }
    state.ResumeTiming();
    int by_pull = 0;
    int rc = load(nullptr, p, file.c_str(), nullptr, 0, 0, nullptr, &by_pull);
    state.PauseTiming();
    close_peer(0, p);
    std::error_code ec;
    // The error_code overload of file_size returns -1 instead of throwing, so a missing pushed
    // file compares unequal and fails the check.
    if (rc != 0 || std::filesystem::file_size(pushed, ec) != std::filesystem::file_size(file)) {
      state.SkipWithError("the pushed file did not arrive whole");
      break;
    }
    state.ResumeTiming();
  }
  stop(peer);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
// Wall time is used because most of the work happens in the peer process. Three iterations keep
// the run short at 100 MB each.
BENCHMARK(BM_DovarPush)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SocatAnchor(benchmark::State &state) {
  if (system("command -v socat >/dev/null 2>&1") != 0) {
    state.SkipWithError("socat is not installed");
    return;
  }
  const std::string &file = config_file();
  std::string out = path("/var/tmp/socat.out");
  const std::string port = std::to_string(kSocatPort);
  for (auto _ : state) {
    state.PauseTiming();
    std::remove(out.c_str());
    // The receiver listens on loopback and writes what it receives to out. It is started untimed,
    // and the clock starts only once the kernel shows the port listening.
    pid_t rx =
        spawn({"socat", "-u", "TCP-LISTEN:" + port + ",bind=127.0.0.1,reuseaddr", "CREATE:" + out},
              nullptr);
    if (!wait_for([] { return listening(kSocatPort); })) {
      stop(rx);
      state.SkipWithError("socat did not listen");
      break;
    }
    state.ResumeTiming();
    // The timed span covers spawning the sender until both socats have exited, which they do when
    // the connection ends.
    pid_t tx = spawn({"socat", "-u", "OPEN:" + file, "TCP:127.0.0.1:" + port}, nullptr);
    int st_tx = 0, st_rx = 0;
    waitpid(tx, &st_tx, 0);
    waitpid(rx, &st_rx, 0);
    state.PauseTiming();
    std::error_code ec;
    // A status of 0 means the process exited normally with code 0.
    if (st_tx != 0 || st_rx != 0 ||
        std::filesystem::file_size(out, ec) != std::filesystem::file_size(file)) {
      state.SkipWithError("socat did not copy the file whole");
      break;
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_SocatAnchor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
  char tmpl[] = "/tmp/dovar-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr)
    return 1;
  g_root = tmpl;
  // Exported so the host and library in this process share the root. spawn overrides it for the
  // peer, while socat inherits it.
  setenv("TAVIX_ROOT", tmpl, 1);
  // The namespace is entered before any listener starts, so the privileged ports and the loopback
  // belong to this run alone.
  if (!tavix::dovar_test::enter_private_netns()) {
    std::fprintf(stderr, "needs root: a network namespace of its own\n");
    return 1;
  }
  std::filesystem::create_directories(path("/var/tmp"));
  std::filesystem::create_directories(path("/etc"));
  // Lists the engine name re0 that BM_DovarPush connects to, along with re1.
  std::ofstream(path("/etc/tnp.hosts")) << "tnp:0x4 re0\ntnp:0x5 re1\n";
  char err[256] = "";
  if (sysctl_fixture_load(DOVAR_STANDALONE, err, sizeof err) < 0 || vosd_host_init() != 0) {
    std::fprintf(stderr, "set-up: %s\n", err);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(g_root);
  return 0;
}
