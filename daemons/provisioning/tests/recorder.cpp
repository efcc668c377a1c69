// A stand-in for the outside programs orben starts ("/usr/sbin/named",
// "/etc/orben/orbend_setup.sh", "/bin/rcp", "/usr/bin/rsh"), installed under
// the test's system root. Each call appends one JSON line to
// $TAVIX_ROOT/var/log/recorder/<name>.jsonl: {"pid":N,"argv":[...]}, where
// <name> is the base name of the program as called (RECORDER_ARGV0, set by
// a wrapper script, stands in for argv[0]). Then it plays the scenario file
// $TAVIX_ROOT/etc/recorder/<name>, one step a line:
//   print TEXT    TEXT and a newline on standard output
//   exit N        ends with status N (the default end is status 0)
//   hang          sleeps until killed
//   until-signal  waits for SIGTERM, SIGINT or SIGHUP, records
//                 {"pid":N,"signal":S} and ends with status 0
//   ignore-term   as until-signal, but SIGTERM is recorded and ignored
// Does not model: the programs' own work (no copy, no name service).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string root() {
  const char *r = std::getenv("TAVIX_ROOT");
  return r != nullptr ? r : "";
}

std::string base_name(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

std::string json_text(const char *s) {
  std::string out = "\"";
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != 0; ++p) {
    if (*p == '"' || *p == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(*p));
    } else if (*p < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", *p);
      out.append(esc);
    } else {
      out.push_back(static_cast<char>(*p));
    }
  }
  out.push_back('"');
  return out;
}

std::string log_path;

void append_line(const std::string &line) {
  int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  ssize_t n = write(fd, line.data(), line.size());
  (void)n;
  close(fd);
}

volatile sig_atomic_t got_signal = 0;
bool ignore_term = false;

void on_signal(int sig) {
  if (sig == SIGTERM && ignore_term) {
    char line[64];
    int n = std::snprintf(line, sizeof line, "{\"pid\":%d,\"signal\":%d}\n",
                          static_cast<int>(getpid()), sig);
    int fd = open(log_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      ssize_t w = write(fd, line, static_cast<size_t>(n));
      (void)w;
      close(fd);
    }
    return;
  }
  got_signal = sig;
}

} // namespace

int main(int argc, char **argv) {
  const char *as = std::getenv("RECORDER_ARGV0");
  const char *self = as != nullptr ? as : argv[0];
  std::string name = base_name(self);
  std::string dir = root() + "/var/log/recorder";
  mkdir((root() + "/var").c_str(), 0755);
  mkdir((root() + "/var/log").c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  log_path = dir + "/" + name + ".jsonl";

  // Signal handlers first, so a caller that waits for the call line can
  // signal at once.
  std::string scenario_path = root() + "/etc/recorder/" + name;
  FILE *sc = std::fopen(scenario_path.c_str(), "r");
  std::string steps;
  if (sc != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, sc)) > 0)
      steps.append(buf, n);
    std::fclose(sc);
  }
  if (steps.find("until-signal") != std::string::npos ||
      steps.find("ignore-term") != std::string::npos) {
    ignore_term = steps.find("ignore-term") != std::string::npos;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
  }

  std::string line = "{\"pid\":" + std::to_string(getpid()) + ",\"argv\":[" + json_text(self);
  for (int i = 1; i < argc; ++i)
    line.append(",").append(json_text(argv[i]));
  line.append("]}\n");
  append_line(line);

  size_t pos = 0;
  while (pos < steps.size()) {
    size_t end = steps.find('\n', pos);
    if (end == std::string::npos)
      end = steps.size();
    std::string step = steps.substr(pos, end - pos);
    pos = end + 1;
    if (step.rfind("print ", 0) == 0) {
      std::printf("%s\n", step.c_str() + 6);
      std::fflush(stdout);
    } else if (step.rfind("exit ", 0) == 0) {
      return std::atoi(step.c_str() + 5);
    } else if (step == "hang") {
      for (;;)
        pause();
    } else if (step == "until-signal" || step == "ignore-term") {
      while (got_signal == 0)
        pause();
      append_line("{\"pid\":" + std::to_string(getpid()) +
                  ",\"signal\":" + std::to_string(got_signal) + "}\n");
      return 0;
    }
  }
  return 0;
}
