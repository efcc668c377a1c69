// Type-0 requests of the gatekeeper socket: 8 clients connect, send the
// record, receive a descriptor of the management socket and the type-5 reply.
// The broker runs its event loop in a thread of this process, over a
// configuration database of 1 MB or 64 MB. The anchor is a bare loop doing
// the same accept, connect, SCM_RIGHTS and reply exchange without the
// broker. Both sides check every reply. Reported: requests per second and
// the 99th-percentile latency (microseconds).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config_fixture.h"
#include "dbm.h"
#include "ddl_store.h"
#include "fdpass.h"
#include "gatekeeper.h"
#include "mgmt_sock.h"
#include "path_table.h"
#include "portiqd.h"
#include "temp_root.h"

namespace {

constexpr int kClients = 8;
constexpr int kPerClient = 50;

int listen_unix(const std::string &path) {
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un sun {};
  sun.sun_family = AF_UNIX;
  std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
  unlink(path.c_str());
  if (bind(s, reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0 || listen(s, 1024) != 0)
    return -1;
  return s;
}

int connect_unix(const std::string &path) {
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un sun {};
  sun.sun_family = AF_UNIX;
  std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
  if (connect(s, reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// The process-wide set-up: a root, the management socket (accepting and
// closing), the broker's loop, and the anchor's loop.
struct World {
  tavix::testing::TempRoot root;
  std::string gk_path, anchor_path, vosd_path;
  size_t db_mb = 0;

  World() {
    root.mkdirs("/var/run/db");
    root.mkdirs("/jail/var/run");
    tavix::testing::write_schema(root);
    vosd_path = root.path("/var/run/vosd_mgmt");
    int vosd = listen_unix(vosd_path);
    std::thread([vosd] {
      for (;;) {
        int c = accept(vosd, nullptr, nullptr);
        if (c >= 0)
          close(c);
      }
    }).detach();
    evCreate(&portiqd_state.pst_ev);
    std::snprintf(portiqd_state.pst_settings.ps_jail_dir,
                  sizeof portiqd_state.pst_settings.ps_jail_dir, "%s", "/jail");
    portiqd_gk_listen();
    gk_path = root.path("/jail/var/run/vosd_gk");
    std::thread([] { evMainLoopSync(portiqd_state.pst_ev); }).detach();
    anchor_path = root.path("/anchor");
    int anchor = listen_unix(anchor_path);
    std::string vp = vosd_path;
    std::thread([anchor, vp] {
      for (;;) {
        int c = accept(anchor, nullptr, nullptr);
        if (c < 0)
          continue;
        gk_request_t req;
        if (recv(c, &req, sizeof req, MSG_WAITALL) == static_cast<ssize_t>(sizeof req)) {
          int v = connect_unix(vp);
          if (v >= 0) {
            fdpass_send_fd(c, v);
            gk_request_t reply{};
            reply.gk_type = htonl(GK_TYPE_FD_REPLY);
            send(c, &reply, sizeof reply, MSG_NOSIGNAL);
            close(v);
          }
        }
        close(c);
      }
    }).detach();
  }

  // A configuration database file of about mb megabytes.
  void make_db(size_t mb) {
    if (db_mb == mb)
      return;
    std::string path = root.path("/var/run/db/veltrin.db");
    unlink(path.c_str());
    tavix::testing::Committer c(root, "/var/run/db/veltrin.db");
    struct stat st {};
    while (stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) < mb << 20)
      if (dbm_malloc(static_cast<dbm_t>(c.db()), 256 << 10) == nullptr)
        break;
    c.commit();
    db_mb = mb;
  }
};

World &world() {
  static World *w = new World;
  return *w;
}

// One request; its latency, or a negative value when the reply was wrong.
double one_request(const std::string &path) {
  auto t0 = std::chrono::steady_clock::now();
  int s = connect_unix(path);
  if (s < 0)
    return -1;
  gk_request_t req{};
  bool ok = send(s, &req, sizeof req, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req);
  int fd = ok ? fdpass_recv_fd(s) : -1;
  gk_request_t reply{};
  ok = fd >= 0 &&
       recv(s, &reply, sizeof reply, MSG_WAITALL) == static_cast<ssize_t>(sizeof reply) &&
       ntohl(reply.gk_type) == GK_TYPE_FD_REPLY;
  if (fd >= 0)
    close(fd);
  close(s);
  auto us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0);
  return ok ? us.count() : -1;
}

void run_clients(benchmark::State &state, const std::string &path) {
  std::vector<double> lat;
  for (auto _ : state) {
    std::vector<std::vector<double>> per(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
      threads.emplace_back([&, i] {
        for (int k = 0; k < kPerClient; ++k)
          per[i].push_back(one_request(path));
      });
    for (auto &t : threads)
      t.join();
    for (auto &v : per)
      lat.insert(lat.end(), v.begin(), v.end());
  }
  if (std::any_of(lat.begin(), lat.end(), [](double v) { return v < 0; })) {
    state.SkipWithError("a request got no descriptor or a wrong reply");
    return;
  }
  std::sort(lat.begin(), lat.end());
  state.SetItemsProcessed(static_cast<int64_t>(lat.size()));
  state.counters["p99_us"] = lat.empty() ? 0 : lat[lat.size() * 99 / 100];
}

void BM_GatekeeperTypeZero(benchmark::State &state) {
  World &w = world();
  w.make_db(static_cast<size_t>(state.range(0)));
  run_clients(state, w.gk_path);
}
BENCHMARK(BM_GatekeeperTypeZero)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AnchorBareExchange(benchmark::State &state) {
  run_clients(state, world().anchor_path);
}
BENCHMARK(BM_AnchorBareExchange)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
