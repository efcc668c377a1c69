// The fixture of the forwarding tests (see engines_fixture.h).
#include "engines_fixture.h"

#include <chrono>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "config_fixture.h"
#include "ddl_access.h"
#include "mchassis.h"
#include "nmchassis.h"
#include "platform_hooks.h"
#include "tnp_hosts.h"

namespace tavix::dovar_test {
namespace {

// The engines: name, its line of the host table, and its loopback address
// (the internal address 128.a.b.c is served on 127.a.b.c). "re0" is the other
// engine of a standalone system and of a switch chassis ("scc-re1") at once;
struct Engine {
  // line is appended as it stands to /etc/tnp.hosts by SetUp; address is what start_engine binds
  // the engine to and what hook_direct_address answers.
  const char *name, *line, *address;
};
const Engine kEngines[] = {
    {"re0", "tnp:0x4 re0", "127.0.0.4"},
    {"re1", "tnp:0x5 re1", "127.0.0.5"},
    {"scc-re1", "tnp:0x4 scc-re1", "127.0.0.4"},
    {"scc-re0", "tnp:0xa scc-re0", "127.0.0.10"},
    {"lcc0-re0", "tnp:0xb lcc0-re0", "127.0.0.11"},
    {"lcc1-re0", "tnp:0xc lcc1-re0", "127.0.0.12"},
    {"fpc0", "tnp:0x14 fpc0", "127.0.0.20"},
    {"fpc1", "tnp:0x15 fpc1", "127.0.0.21"},
    {"fpc2", "tnp:0x16 fpc2", "127.0.0.22"},
    {"gnf3-re0", "tnp:0x1e gnf3-re0", "127.0.0.30"},
    {"gnf3-re1", "tnp:0x1f gnf3-re1", "127.0.0.31"},
};

// Written by command before each commit: the "cmd" list holds the targeting arguments command
// sets, and the chassis/network-slices/gnf list holds the ids passed as gnfs.
const char *const kCommandSchema = R"(
package qkernel 0xb85c0935
daemon portiqd
root veltrin-config type=object model=2 flags=config
root veltrin-config-command
root veltrin-command
node veltrin-config/chassis type=object model=2 flags=config
node veltrin-config/chassis/network-slices type=object model=2 flags=config
node veltrin-config/chassis/network-slices/guest-network-functions type=object model=2 flags=config
node veltrin-config/chassis/network-slices/guest-network-functions/gnf type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/chassis/network-slices/guest-network-functions/gnf/id type=uint flags=config,identmatch,identifier,nokeyword value-size=4 model=1
node veltrin-config/cmd type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/cmd/name type=string flags=config,identmatch,identifier,nokeyword value-size=64 model=1
node veltrin-config/cmd/all-chassis type=toggle flags=config value-size=1 model=1
node veltrin-config/cmd/all-lcc type=toggle flags=config value-size=1 model=1
node veltrin-config/cmd/lcc type=uint flags=config value-size=4 model=1
node veltrin-config/cmd/both-routing-engines type=toggle flags=config value-size=1 model=1
node veltrin-config/cmd/sfc type=uint flags=config value-size=4 model=1
node veltrin-config/cmd/scc type=toggle flags=config value-size=1 model=1
node veltrin-config/cmd/no-forwarding type=toggle flags=config value-size=1 model=1
node veltrin-config/cmd/scc-dont-forward type=toggle flags=config value-size=1 model=1
node veltrin-config/cmd/all-members type=toggle flags=config value-size=1 model=1
node veltrin-config/cmd/member type=uint flags=config value-size=4 model=1
)";

// Shared by hook_nodename, set_my_name and in_child; while it is empty the hook leaves the
// question to the host.
std::string g_my_name;

int hook_nodename(const char *, void *, const platform_hook_arg_t *args, size_t nargs,
                  int *result) {
  // Answers only when both arguments are present and a name is set; the name is cut to the buffer
  // size the caller passes.
  auto *buf = static_cast<char *>(platform_hook_arg(args, nargs, "my_full_name"));
  auto *size = static_cast<int *>(platform_hook_arg(args, nargs, "my_full_name_siz"));
  if (buf == nullptr || size == nullptr || g_my_name.empty())
    return PLATFORM_HOOK_UNHANDLED;
  std::snprintf(buf, static_cast<size_t>(*size), "%s", g_my_name.c_str());
  *result = 0;
  return PLATFORM_HOOK_HANDLED;
}

// "re_address" straight from the table above; a name it does not hold is
// the other engine's (re0).
int hook_direct_address(const char *, void *, const platform_hook_arg_t *args, size_t nargs,
                        int *result) {
  auto *name = static_cast<const char *>(platform_hook_arg(args, nargs, "re_name"));
  auto *out = static_cast<char *>(platform_hook_arg(args, nargs, "re_address_string"));
  if (name == nullptr || out == nullptr)
    return PLATFORM_HOOK_FAILED;
  *result = 0;
  std::snprintf(out, 16, "%s", "127.0.0.4"); // any other name: the other engine
  for (const Engine &e : kEngines)
    if (std::strcmp(e.name, name) == 0) {
      std::snprintf(out, 16, "%s", e.address);
      *result = 0;
    }
  return PLATFORM_HOOK_HANDLED;
}

} // namespace

void EnginesTest::direct_addresses() {
  // A failed registration fails the case.
  ASSERT_EQ(platform_hook_register("re_address", hook_direct_address, nullptr), 0);
}

void EnginesTest::SetUp() {
  PeerTest::SetUp();
  // The base SetUp skips or fails by returning early, so its state is checked here before the
  // table is replaced.
  if (IsSkipped() || HasFatalFailure())
    return;
  std::string hosts;
  for (const Engine &e : kEngines)
    hosts.append(e.line).append("\n");
  // The full engine table replaces the two-line one the base wrote; the cache reset after it makes
  // host lookups read the new file.
  root_.write_file("/etc/tnp.hosts", hosts);
  tnp_hosts_reset_caches();
  // This engine's name comes from the hook: libdovar keeps a name it formed
  // itself for the process's life, and other tests form theirs.
  g_my_name = "re1";
  ASSERT_EQ(platform_hook_register("get_current_nodename", hook_nodename, nullptr), 0);
}

void EnginesTest::TearDown() {
  // Each engine leads its own process group, so -pid kills it along with its children; waitpid
  // then reaps it.
  for (auto &[name, pid] : engines_) {
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  engines_.clear();
  close_command();
  platform_hook_unregister("get_current_nodename");
  // Called with RE_MULTI_CLEAR, as the relay test also does between forwards, so result state the
  // library keeps does not reach the next case.
  DV(re_multi_chassis_result_emit)(nullptr, RE_MULTI_CLEAR);
  // The base TearDown runs last and stops the peer.
  PeerTest::TearDown();
}

void EnginesTest::set_my_name(const std::string &name) {
  // Takes effect at the hook's next call; an empty name makes the hook unhandled.
  g_my_name = name;
}

int EnginesTest::in_child(const std::function<int()> &fn) {
  pid_t pid = fork();
  if (pid == 0) {
    g_my_name.clear(); // the names are formed here, for this process only
    // Only the low 8 bits of fn's result survive: 256 reads as 0, -1 as 255. _exit skips the
    // child's static destructors and atexit handlers.
    _exit(fn() & 0xff);
  }
  int status = 0;
  // A failed fork, a failed wait or a death by signal gives -1, which no exit status can equal.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

void EnginesTest::iri_only() {
  root_.write_file(NMCHASSIS_PLATFORM_ATTR_FILE, "platform_type=NODE_VIRTUALIZATION\n");
  // The other engine's name then comes from the host (and is kept for the
  // process's life): the same one as on a standalone system.
  vosd_host_set_peer_re_name("re0");
}

std::string EnginesTest::engine_root(const std::string &name) const {
  // Each engine's root is <root>/engines/<name>; its scenario and log sit beside it as
  // <name>.scenario and <name>.log.
  return root_.path(cat("/engines/", name));
}

void EnginesTest::start_engine(const std::string &name, const std::vector<std::string> &scenario) {
  std::string address;
  for (const Engine &e : kEngines)
    if (name == e.name)
      address = e.address;
  // A name missing from kEngines leaves the address empty and fails the case before anything is
  // forked.
  ASSERT_FALSE(address.empty()) << name << " is not in the host table";
  std::string dir = engine_root(name);
  std::filesystem::create_directories(dir + "/var/tmp");
  std::string scen = dir + ".scenario";
  {
    std::ofstream f(scen);
    for (const std::string &l : scenario)
      f << l << "\n";
  }
  std::string log = dir + ".log";
  std::remove(log.c_str());
  // As in start_peer, up to 16 rule files left by an earlier engine of this name are removed.
  for (int i = 0; i < 16; ++i) // the rules' use counts of an earlier engine
    std::remove(cat(dir, "/var/tmp/peer-rule-", std::to_string(i)).c_str());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setpgid(0, 0);
    setenv("TAVIX_ROOT", dir.c_str(), 1);
    // Every engine writes to this one order file, which is how order() shows the sequence across
    // engines.
    std::string order = root_.path("/engines.order");
    execl(DOVAR_VOSD, "vosd", "--peer", "--address", address.c_str(), "--log", log.c_str(),
          "--scenario", scen.c_str(), "--order", order.c_str(), "--name", name.c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  setpgid(pid, pid);
  // The pid is recorded before the wait, so TearDown kills the engine even if it never becomes
  // ready.
  engines_[name] = pid;
  for (int i = 0; i < 500; ++i) {
    std::ifstream f(log);
    std::string line;
    // Unlike start_peer, only a line that is exactly "READY" counts; 500 polls of 10 ms give about
    // 5 s.
    while (std::getline(f, line))
      if (line == "READY")
        return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "engine " << name << " did not start";
}

std::vector<std::string> EnginesTest::engine_log(const std::string &name) const {
  std::vector<std::string> out;
  std::ifstream f(engine_root(name) + ".log");
  std::string line;
  // The whole log is read on each call; only "REQ " lines are kept, in file order, with the prefix
  // removed. A missing log gives an empty list.
  while (std::getline(f, line))
    if (line.compare(0, 4, "REQ ") == 0)
      out.push_back(line.substr(4));
  return out;
}

bool EnginesTest::wait_engine_log(const std::string &name, const std::string &needle) const {
  for (int i = 0; i < 500; ++i) {
    // Returns at the first request containing needle, including one logged before this call.
    for (const std::string &l : engine_log(name))
      if (l.find(needle) != std::string::npos)
        return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<std::string> EnginesTest::order() const {
  std::vector<std::string> out;
  std::ifstream f(root_.path("/engines.order"));
  std::string line;
  // Keeps lines containing " forwarded", e.g. "lcc0-re0 REQ forwarded", in file order; nothing
  // here clears the file, so a case that forwards twice removes it itself.
  while (std::getline(f, line))
    if (line.find(" forwarded") != std::string::npos)
      out.push_back(line);
  return out;
}

std::vector<std::string> EnginesTest::engine_requests(const std::string &name) const {
  std::vector<std::string> out;
  // Drops credential requests and the session end, so a forwarded command alone reads as
  // {"<rpc><command>show version</command></rpc>"}.
  for (const std::string &l : engine_log(name))
    if (l.find("<command>.set auth") == std::string::npos &&
        l != "<rpc><request-end-session/></rpc>")
      out.push_back(l);
  return out;
}

vosd_command_t *EnginesTest::command(const std::string &text,
                                     const std::vector<std::pair<std::string, std::string>> &args,
                                     const std::vector<int> &gnfs) {
  // The previous record, object and database are released first, which is why a returned record
  // lasts only until the next call.
  close_command();
  // Removing the committed data file lets each commit start from nothing, so arguments from an
  // earlier command do not remain.
  std::filesystem::remove(root_.path("/var/run/db/veltrin.data"));
  tavix::testing::write_schema(root_, kCommandSchema);
  {
    tavix::testing::Committer c(root_);
    c.package_sequence("qkernel", tavix::testing::kPackageSequence);
    // One "cmd" entry named "c", the path opened below.
    void *obj = c.make(c.root(), "cmd", {"c"});
    for (auto &[name, value] : args)
      c.set(obj, cat("cmd/", name).c_str(), value.c_str());
    // The chassis path is built only for non-empty gnfs, so {} commits no chassis object; each id
    // becomes one gnf entry.
    if (!gnfs.empty()) {
      void *ch = c.make(c.root(), "chassis");
      void *ns = c.make(ch, "chassis/network-slices");
      void *g = c.make(ns, "chassis/network-slices/guest-network-functions");
      for (int id : gnfs)
        c.make(g, "chassis/network-slices/guest-network-functions/gnf",
               {std::to_string(id).c_str()});
    }
    c.commit();
  }
  // A non-null return counts as failure, and the database is not marked open.
  if (dax_open_db(nullptr, "portiqd", "qkernel", tavix::testing::kPackageSequence, 0) != nullptr)
    return nullptr;
  db_open_ = true;
  const char *path[] = {"cmd", "c", nullptr};
  dax_get_object_by_path(nullptr, path, &obj_, 0);
  // A missing object returns null with the database still open until close_command.
  if (obj_ == nullptr)
    return nullptr;
  // The record is built with the schema node found by the object's id.
  ddl_node_t *node = ddl_node_by_id(static_cast<ddl_object_t *>(obj_)->do_id);
  cmd_ = vosd_command_new(obj_, nullptr, node, nullptr, text.c_str());
  return cmd_;
}

void EnginesTest::close_command() {
  vosd_command_free(cmd_);
  cmd_ = nullptr;
  dax_release_object(&obj_);
  // The database is closed only when command opened it; db_open_ is false afterwards in either
  // case.
  if (db_open_)
    dax_close_db();
  db_open_ = false;
}

} // namespace tavix::dovar_test
