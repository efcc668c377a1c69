// The server fixture: fork/exec of python3 orbsrv.py, the ready file polled
// for the port, the request log parsed with rapidjson.
//
// The server's life is tied to the test process by a pipe: the server reads
// its read end (--parent-fd) and stops at end of file, which comes once no
// process holds the write end. Only the test process holds it (close-on-exec,
// so no program a test starts keeps it; a child forked without an exec keeps
// it until that child exits), and the kernel closes it when the test process
// dies, however it dies. A parent-death signal would not do: it follows the
// thread that forked, so a server started on a thread that ends sooner would
// go with that thread.
#include "orbsrv_fixture.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tavix::testing {

namespace {

// How long a server may take to write its ready file (python starts slowly
// on a loaded machine).
constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kPoll = std::chrono::milliseconds(20);

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Written aside and renamed: the server re-reads the file on change.
void write_whole(const std::string &path, const std::string &text) {
  std::string tmp = path + "+";
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
  std::rename(tmp.c_str(), path.c_str());
}

void remove_tree(const std::string &dir) {
  if (dir.empty())
    return;
  std::string cmd = "rm -rf '";
  cmd.append(dir).append("'");
  if (std::system(cmd.c_str()) != 0)
    std::fprintf(stderr, "orbsrv fixture: cannot remove %s\n", dir.c_str());
}

struct CaDir {
  std::string dir;
  CaDir() {
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    tmpl.append("/orbsrv-ca.XXXXXX");
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::fprintf(stderr, "orbsrv fixture: mkdtemp: %s\n", std::strerror(errno));
      return;
    }
    std::string cmd = "sh '" ORBSRV_DIR "/make-test-ca.sh' '";
    cmd.append(tmpl).append("'");
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "orbsrv fixture: make-test-ca.sh failed\n");
      remove_tree(tmpl);
      return;
    }
    dir = tmpl;
  }
  ~CaDir() { remove_tree(dir); }
};

std::optional<std::string> opt_string(const rapidjson::Value &obj, const char *name) {
  auto it = obj.FindMember(name);
  if (it == obj.MemberEnd() || !it->value.IsString())
    return std::nullopt;
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

OrbsrvXml to_xml(const rapidjson::Value &v) {
  OrbsrvXml x;
  x.tag = opt_string(v, "tag").value_or("");
  x.text = opt_string(v, "text");
  auto attrib = v.FindMember("attrib");
  if (attrib != v.MemberEnd() && attrib->value.IsObject())
    for (auto &m : attrib->value.GetObject())
      if (m.value.IsString())
        x.attrib[m.name.GetString()] = m.value.GetString();
  auto children = v.FindMember("children");
  if (children != v.MemberEnd() && children->value.IsArray())
    for (auto &c : children->value.GetArray())
      x.children.push_back(to_xml(c));
  return x;
}

} // namespace

const std::string &orbsrv_ca_dir() {
  static CaDir ca;
  return ca.dir;
}

std::string orbsrv_ca_file(const std::string &name) {
  std::string path = orbsrv_ca_dir();
  path.append("/").append(name);
  return path;
}

std::string orbsrv_ca_text(const std::string &name) {
  return slurp(orbsrv_ca_file(name));
}

const OrbsrvXml *OrbsrvXml::child(const std::string &tag_name) const {
  for (const OrbsrvXml &c : children)
    if (c.tag == tag_name)
      return &c;
  return nullptr;
}

bool OrbsrvRequest::has_header(const std::string &name) const {
  for (const auto &[k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0)
      return true;
  return false;
}

std::string OrbsrvRequest::header(const std::string &name) const {
  for (const auto &[k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0)
      return v;
  return std::string();
}

OrbsrvProcess::OrbsrvProcess(const std::string &work_dir, const Options &options,
                             const std::string &scenario)
    : options_(options) {
  std::string tmpl = work_dir;
  tmpl.append("/orbsrv.XXXXXX");
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
    return;
  }
  dir_ = tmpl;
  if (!options_.cert.empty() && orbsrv_ca_dir().empty()) {
    ADD_FAILURE() << "no test certificates";
    return;
  }
  write_whole(dir_ + "/scenario.json", scenario);
  std::string ready = dir_ + "/ready";
  std::vector<std::string> args = {"python3",    ORBSRV_DIR "/orbsrv.py",
                                   "--address",  options_.address,
                                   "--scenario", dir_ + "/scenario.json",
                                   "--log",      dir_ + "/requests.jsonl",
                                   "--ready",    ready};
  if (!options_.cert.empty()) {
    args.insert(args.end(),
                {"--cert", orbsrv_ca_file(options_.cert), "--key", orbsrv_ca_file(options_.key)});
  }
  int life[2];
  if (pipe2(life, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  args.insert(args.end(), {"--parent-fd", std::to_string(life[0])});
  pid_ = fork();
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    close(life[0]);
    close(life[1]);
    return;
  }
  if (pid_ == 0) {
    // The read end stays open across the exec; the write end does not.
    if (fcntl(life[0], F_SETFD, 0) != 0)
      _exit(127);
    std::vector<char *> argv;
    for (std::string &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("python3", argv.data());
    _exit(127);
  }
  close(life[0]);
  life_fd_ = life[1];
  auto limit = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < limit) {
    std::string text = slurp(ready);
    if (!text.empty()) {
      port_ = std::atoi(text.c_str());
      break;
    }
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  if (port_ <= 0)
    ADD_FAILURE() << "orbsrv on " << options_.address << " did not start";
}

OrbsrvProcess::~OrbsrvProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  if (life_fd_ >= 0)
    close(life_fd_);
  remove_tree(dir_);
}

std::string OrbsrvProcess::url() const {
  std::string u = options_.cert.empty() ? "http://" : "https://";
  u.append(host_port());
  return u;
}

std::string OrbsrvProcess::host_port() const {
  std::string h = options_.address;
  h.append(":").append(std::to_string(port_));
  return h;
}

void OrbsrvProcess::set_scenario(const std::string &scenario) {
  write_whole(dir_ + "/scenario.json", scenario);
}

void OrbsrvProcess::clear_log() {
  std::ofstream(dir_ + "/requests.jsonl", std::ios::trunc);
}

std::vector<OrbsrvRequest> OrbsrvProcess::requests() const {
  std::vector<OrbsrvRequest> out;
  std::istringstream in(slurp(dir_ + "/requests.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    rapidjson::Document d;
    d.Parse(line.c_str(), line.size());
    if (d.HasParseError() || !d.IsObject()) {
      ADD_FAILURE() << "orbsrv log line does not parse: " << line;
      continue;
    }
    // Read through a const view: rapidjson compares its mutable member
    // iterators through a conversion to the const ones, which C++20's
    // reversed candidates make ambiguous; const iterators compare directly.
    const rapidjson::Value &v = d;
    OrbsrvRequest r;
    r.address = opt_string(v, "address").value_or("");
    r.method = opt_string(v, "method").value_or("");
    r.path = opt_string(v, "path").value_or("");
    r.user = opt_string(v, "user");
    r.password = opt_string(v, "password");
    r.body = opt_string(v, "body").value_or("");
    auto h = v.FindMember("headers");
    if (h != v.MemberEnd() && h->value.IsObject())
      for (const auto &m : h->value.GetObject())
        if (m.value.IsString())
          r.headers[m.name.GetString()] = m.value.GetString();
    auto x = v.FindMember("xml");
    if (x != v.MemberEnd() && x->value.IsObject())
      r.xml = to_xml(x->value);
    out.push_back(std::move(r));
  }
  return out;
}

} // namespace tavix::testing
