// Satellite exports after a pulled load: on a satellite-device controller,
// every satellite whose configuration changed gets its own file pulled by
// the other engine, each by a child process with a connection of its own.
// At most two children run at once; a failing child fails the load.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "internal.h"
#include "satellite.h"
#include <tavix/base/eintr.h>

namespace tavix::dovar {
namespace {

constexpr int kParallel = 2;
constexpr uint64_t kChanged = 4; // object flag "changed"
constexpr const char kDbDir[] = "/var/db/";
constexpr const char kConfName[] = "veltrin.conf";

// A fixed system path as the host resolves it (under the system root of a
// test or demo); unchanged when the host has no root of its own.
std::string system_path(const std::string &path) {
  char buf[4096];
  auto resolve = HQ(sysroot_path);
  if (resolve != nullptr && resolve(path.c_str(), buf, sizeof buf) != nullptr)
    return buf;
  return path;
}

// Names of the changed satellites of [chassis satellite].
std::vector<std::string> changed_satellites(void *dbp) {
  std::vector<std::string> out;
  auto find = H(db_find_by_name);
  auto walk = H(db_traverse_container);
  auto test = H(dop_test_flags_version);
  auto get = H(dax_get_stringr_by_name);
  auto clear = H(ddl_clear_ref);
  auto root_of = H(db_root_get);
  if (dbp == nullptr || find == nullptr || walk == nullptr || test == nullptr || get == nullptr ||
      clear == nullptr || root_of == nullptr)
    return out;
  const char *const path[] = {"chassis", "satellite", nullptr};
  void *list = find(dbp, root_of(dbp), path, 0, nullptr, 0);
  if (list == nullptr)
    return out;
  void *elt = nullptr;
  while ((elt = walk(dbp, list, elt, nullptr, 1)) != nullptr) {
    char name[256] = "";
    if (test(elt, kChanged) && get(elt, "satellite-name", name, sizeof name) && name[0] != '\0')
      out.emplace_back(name);
  }
  clear(list); // a view's reference; a stored object carries none
  return out;
}

// The name becomes a directory of the file the other engine pulls: one path
// component, never a way to another directory.
bool usable_name(const std::string &sat) {
  return sat.find('/') == std::string::npos && sat != "." && sat != "..";
}

[[noreturn]] void export_child(const std::string &peer, const std::string &sat) {
  if (!usable_name(sat)) {
    error("Config export to %s for sat %s Failed", peer.c_str(), sat.c_str());
    _exit(1);
  }
  void *conn = nullptr;
  if (re_connect_af(&conn, peer.c_str(), RE_AF_TNP, 2) != RE_OK) {
    error("Tavixscript session to %s for sat %s Failed", peer.c_str(), sat.c_str());
    _exit(1);
  }
  std::string file = system_path(format("%s%s/%s+", kDbDir, sat.c_str(), kConfName));
  int rc = send_pull_config_rpc_to_other_re(nullptr, conn, file.c_str(), 0, sat.c_str());
  if (rc != RE_OK)
    error("Config export to %s for sat %s Failed", peer.c_str(), sat.c_str());
  re_close(0, conn);
  _exit(rc == RE_OK ? 0 : 1);
}

// Waits for one child; false when it failed.
bool reap(pid_t pid, const std::string &sat) {
  int status = 0;
  if (tavix::base::waitpid_retry(pid, &status) < 0)
    return false;
  if (WIFSIGNALED(status)) {
    error("Satellite config export to %s terminated", sat.c_str());
    return false;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    error("Satellite config export to %s failed", sat.c_str());
    return false;
  }
  return true;
}

} // namespace

int satellite_exports(void *client, void *peer, void *dbp) {
  (void)client;
  auto ctl = HQ(is_qenu_controller);
  tavs_client_t *c = client_data();
  if (ctl == nullptr || ctl() == 0 || (c != nullptr && c->tc_no_sat_export))
    return RE_OK;
  std::string target = peer_name(peer);
  int rc = RE_OK;
  std::vector<std::pair<pid_t, std::string>> running;
  for (const std::string &sat : changed_satellites(dbp)) {
    if (running.size() == kParallel) {
      for (auto &[pid, name] : running)
        if (!reap(pid, name))
          rc = RE_FAIL;
      running.clear();
      if (rc != RE_OK)
        break;
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
      export_child(target, sat);
    if (pid < 0) {
      error("Forking to export conf to %s for sat %s failed", target.c_str(), sat.c_str());
      rc = RE_FAIL;
      continue;
    }
    running.emplace_back(pid, sat);
  }
  for (auto &[pid, name] : running)
    if (!reap(pid, name))
      rc = RE_FAIL;
  return rc;
}

} // namespace tavix::dovar
