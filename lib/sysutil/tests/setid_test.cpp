// The login checks in a set-user-id program, whose caller owns its
// environment, its standard input and the class files it may plant. The test
// (root) works in a private mount namespace: a fresh /tmp, and /etc under an
// overlay whose zone, rules and secure terminals it writes, so nothing of the
// real system changes. It installs the probe set-user-id root there and runs
// it as the user nobody with TZ pointing twelve hours away from the system's
// zone and standard input on a terminal listed as secure; the same probe
// without the set-id bit shows what the caller's TZ and terminal would do.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <map>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr const char *kSystemZone = "/usr/share/zoneinfo/Etc/GMT-5"; // UTC+5
constexpr const char *kCallerTz = "TZ=<-07>7";                       // UTC-7
constexpr uid_t kNobody = 65534;
constexpr const char *kWork = "/tmp/setid";

bool write_file(const std::string &path, const std::string &text, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0)
    return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && ok && chmod(path.c_str(), mode) == 0;
}

// Everything fd yields until its end; fd is closed.
std::string drain(int fd) {
  std::string text;
  char buf[1024];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

// One run of the probe: how the class file is planted, which copy runs.
struct Scenario {
  const char *name;
  bool set_id;      // the set-user-id copy, else the plain one
  const char *kind; // "caller", "root", "link", "writable"
};

// Runs one scenario in a new process; its output, or "" on a setup failure.
std::string run(const Scenario &s, int tty) {
  int out[2];
  if (pipe(out) != 0)
    return "";
  pid_t pid = fork();
  if (pid == 0) {
    std::string cls = "/tmp/" + std::to_string(getpid()) + ".class";
    bool ok = true;
    std::string kind = s.kind;
    if (kind == "link")
      ok = symlink((std::string(kWork) + "/target.class").c_str(), cls.c_str()) == 0;
    else
      ok = write_file(cls, "class-of-" + kind, kind == "writable" ? 0666 : 0644) &&
           (kind != "caller" || chown(cls.c_str(), kNobody, kNobody) == 0);
    std::string probe = std::string(kWork) + (s.set_id ? "/probe-setid" : "/probe");
    char *argv[] = {const_cast<char *>(probe.c_str()), const_cast<char *>("probe-user"), nullptr};
    std::string tz = kCallerTz;
    char *envp[] = {tz.data(), const_cast<char *>("PATH=/usr/bin:/bin"), nullptr};
    if (!ok || dup2(tty, STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
        setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
      _exit(120);
    execve(probe.c_str(), argv, envp);
    _exit(121);
  }
  close(out[1]);
  std::string text = drain(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "";
}

// Sets up the namespace and runs every scenario; writes "name\n<output>\x1e"
// blocks to fd, or "skip <reason>".
int namespace_main(int fd, const Scenario *scenarios, std::size_t count) {
  auto report = [&](const std::string &s) { return write(fd, s.data(), s.size()) >= 0; };
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return report(std::string("skip no private mount namespace: ") + std::strerror(errno)), 0;
  // A build tree under /tmp (a checkout there) stays reachable through the
  // private /tmp: the probe and the libraries it loads live in it.
  std::string kept;
  int kept_fd = -1;
  if (std::string_view(SETID_PROBE).rfind("/tmp/", 0) == 0) {
    std::string_view rest = std::string_view(SETID_PROBE).substr(5);
    kept = "/tmp/" + std::string(rest.substr(0, rest.find('/')));
    kept_fd = open(kept.c_str(), O_PATH | O_DIRECTORY);
    if (kept_fd < 0)
      return report("fail opening the build tree " + kept), 1;
  }
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
    return report(std::string("skip cannot mount /tmp: ") + std::strerror(errno)), 0;
  if (kept_fd >= 0) {
    std::string from = "/proc/self/fd/" + std::to_string(kept_fd);
    if (mkdir(kept.c_str(), 0755) != 0 ||
        mount(from.c_str(), kept.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return report("fail keeping the build tree " + kept + ": " + std::strerror(errno)), 1;
    close(kept_fd);
  }
  std::string work = kWork;
  fs::create_directories(work + "/upper");
  fs::create_directories(work + "/ovl");
  std::string opts = "lowerdir=/etc,upperdir=" + work + "/upper,workdir=" + work + "/ovl";
  if (mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0)
    return report(std::string("skip cannot lay an overlay on /etc: ") + std::strerror(errno)), 0;

  // The terminal the caller holds, listed as secure.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
    return report("skip no pseudo-terminal"), 0;
  std::string slave = ptsname(master);
  int tty = open(slave.c_str(), O_RDWR | O_NOCTTY);

  // A four-hour window around the present hour of the system's zone (UTC+5):
  // in the caller's zone (UTC-7) the present lies twelve hours away from it.
  time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  int hour = (utc.tm_hour + 5) % 24;
  char rule[64];
  std::snprintf(rule, sizeof rule, "probe-user any %02d:00-%02d:00\n", (hour + 22) % 24,
                (hour + 2) % 24);
  std::error_code ec;
  fs::remove("/etc/localtime", ec);
  if (tty < 0 || !fs::copy_file(kSystemZone, "/etc/localtime", ec) ||
      !write_file("/etc/login.times", rule) ||
      !write_file("/etc/securetty", "console\n" + slave.substr(5) + "\n") ||
      !write_file(work + "/target.class", "class-of-target") ||
      !fs::copy_file(SETID_PROBE, work + "/probe", ec) ||
      !fs::copy_file(SETID_PROBE, work + "/probe-setid", ec) ||
      chmod((work + "/probe").c_str(), 0755) != 0 ||
      chmod((work + "/probe-setid").c_str(), 04755) != 0 || chmod(work.c_str(), 0755) != 0)
    return report("fail setting up the namespace"), 1;

  for (std::size_t i = 0; i < count; i++)
    report(std::string(scenarios[i].name) + "\n" + run(scenarios[i], tty) + "\x1e");
  return 0;
}

// "key value" lines of a probe's output.
std::map<std::string, std::string> fields(const std::string &text) {
  std::map<std::string, std::string> m;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    auto sp = line.find(' ');
    if (sp != std::string::npos)
      m[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return m;
}

TEST(SetUserIdLogin, CallerChoosesNeitherZoneNorClassFileNorTerminal) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to install a set-user-id program";
  if (!fs::exists(kSystemZone))
    GTEST_SKIP() << "no zone database (" << kSystemZone << ")";
  static const Scenario scenarios[] = {
      {"plain", false, "caller"},     // no set-id bit: the caller's TZ, terminal and file count
      {"caller", true, "caller"},     // a class file the caller planted
      {"root", true, "root"},         // a class file of root
      {"link", true, "link"},         // a symbolic link to a class file of root
      {"writable", true, "writable"}, // root's, but anyone may write it
  };
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(out[0]);
    _exit(namespace_main(out[1], scenarios, std::size(scenarios)));
  }
  close(out[1]);
  std::string text = drain(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (text.rfind("skip ", 0) == 0)
    GTEST_SKIP() << text.substr(5);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;

  std::map<std::string, std::map<std::string, std::string>> got;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\x1e', pos);
    std::string block = text.substr(pos, end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    std::size_t nl = block.find('\n');
    got[block.substr(0, nl)] = fields(block.substr(nl + 1));
  }
  if (got["caller"]["secure"] != "1")
    GTEST_SKIP() << "the set-user-id bit did not take (nosuid or no_new_privs?)";

  struct Expect {
    const char *name;
    const char *time; // 0: inside the window
    const char *tty;  // 1: exempt as a secure terminal
    const char *cls;
  } expect[] = {
      {"plain", "1", "1", "class-of-caller"},
      {"caller", "0", "0", "-"},
      {"root", "0", "0", "class-of-root"},
      {"link", "0", "0", "-"},
      {"writable", "0", "0", "-"},
  };
  for (const auto &e : expect) {
    SCOPED_TRACE(e.name);
    auto &f = got[e.name];
    EXPECT_EQ(f["secure"], std::strcmp(e.name, "plain") == 0 ? "0" : "1");
    EXPECT_EQ(f["time"], e.time);
    EXPECT_EQ(f["tty"], e.tty);
    EXPECT_EQ(f["class"], e.cls);
  }
}

} // namespace
