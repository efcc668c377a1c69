// Stand-in for the device's command-line program and for the other outside
// programs the daemons run (installed under any name: "cli", "named", "rcp",
// "rsh", ...). It records every call and answers from a scenario, so a test
// sees exactly which commands a daemon ran and can play the answers and side
// effects of each one, including a reboot.
//
// Under the program's base name NAME and the system root ($TAVIX_ROOT):
//   - each call appends one JSON line {"program":NAME,"pid":N,"argv":[...]}
//     to "<root>/var/log/stand-in/NAME.log" (one write with O_APPEND, so
//     concurrent calls never interleave within a line); when the last word
//     is "-", one line is read from standard input (a secret such as the
//     root password) and only its arrival is recorded, as "input":"secret"
//     ("none" when standard input was empty);
//     the log is kept 0600, as it may have been made by an older version
//     that recorded the text itself;
//   - the answer comes from "<root>/etc/stand-in/NAME.scenario", a list of
//     rules, each starting with a "match" line; the first rule whose pattern
//     matches the command text (the arguments after the program name joined
//     by single blanks; a shell glob, fnmatch without flags) answers:
//
//       # comment
//       match *request system software add*
//       out Installing the package
//       out ERROR: no space left
//       status 1
//       match *request system reboot*
//       kill /var/run/orben.pid
//
//     "out TEXT" prints TEXT and a line end; "status N" is the exit status
//     (default 0); "kill PIDFILE" sends SIGKILL to the process named in the
//     first line of that pid file (a system path, under the root) before the
//     output, as a reboot ends every daemon; "times N" lets the rule answer
//     only its first N calls (a count kept beside the log), so a later rule
//     can answer the calls after them.
//     After its output a rule may keep the program running, as a server or a
//     stuck command does: "hang" until it is killed; "until-signal" until
//     SIGTERM, SIGINT or SIGHUP, which is recorded as the line
//     {"program":NAME,"pid":N,"signal":S} before the program ends with the
//     rule's status; "ignore-term" likewise, but a SIGTERM is only recorded
//     and the program runs on (SIGINT, SIGHUP or SIGKILL end it). Handlers
//     are in place before the call is recorded, so a caller that waits for
//     the call's line may signal at once.
//   Without a scenario or a matching rule the call prints nothing and ends
//   with status 0.
//
// A program run as "/bin/sh SCRIPT" is played by a script that execs the
// stand-in through a link named after SCRIPT's base name.
//
// Does not model: any command's real effect; what the program prints is only
// what the scenario lists.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "sysroot.h"
#include <tavix/base/eintr.h>
#include <tavix/base/unique_fd.h>

namespace {

// What a rule does once its output is written.
enum class After {
  kExit,        // end with the rule's status
  kHang,        // run until killed
  kUntilSignal, // run until SIGTERM, SIGINT or SIGHUP, recorded
  kIgnoreTerm,  // as kUntilSignal, but SIGTERM is recorded and ignored
};

struct Rule {
  std::string pattern;
  std::vector<std::string> out;
  int status = 0;
  std::string kill_pid_file;
  long times = -1; // -1: every call
  After after = After::kExit;
};

// Appends the JSON form of s (quoted, escaped) to out.
void json_string(std::string &out, const std::string &s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
    case '"':
      out.append("\\\"");
      break;
    case '\\':
      out.append("\\\\");
      break;
    case '\n':
      out.append("\\n");
      break;
    case '\t':
      out.append("\\t");
      break;
    case '\r':
      out.append("\\r");
      break;
    default:
      if (c < 0x20) {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\u%04x", c);
        out.append(esc);
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
  }
  out.push_back('"');
}

// Makes every directory of the path's parent (mode 0755).
void make_parents(const std::string &path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    mkdir(path.substr(0, at).c_str(), 0755);
}

bool append_line(const std::string &path, const std::string &line) {
  make_parents(path);
  tavix::base::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd)
    return false;
  // A log left by an older version (0644, with the secrets it recorded) is
  // closed to other users too. Should that fail (another owner), the line is
  // still written: it holds no secret.
  struct stat st;
  if (fstat(fd.get(), &st) == 0 && (st.st_mode & 077) != 0)
    (void)fchmod(fd.get(), 0600);
  ssize_t n = tavix::base::retry_eintr([&] { return write(fd.get(), line.data(), line.size()); });
  return n == static_cast<ssize_t>(line.size());
}

std::vector<Rule> read_scenario(const std::string &path, const char *name) {
  std::vector<Rule> rules;
  std::ifstream in(path);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#')
      continue;
    size_t sp = line.find(' ');
    std::string key = line.substr(0, sp);
    std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (key == "match") {
      rules.push_back(Rule{});
      rules.back().pattern = value;
      continue;
    }
    if (rules.empty()) {
      std::fprintf(stderr, "%s: %s:%d: \"%s\" before the first match\n", name, path.c_str(), number,
                   key.c_str());
      continue;
    }
    Rule &r = rules.back();
    if (key == "out")
      r.out.push_back(value);
    else if (key == "status")
      r.status = std::atoi(value.c_str());
    else if (key == "kill")
      r.kill_pid_file = value;
    else if (key == "times")
      r.times = std::atol(value.c_str());
    else if (key == "hang")
      r.after = After::kHang;
    else if (key == "until-signal")
      r.after = After::kUntilSignal;
    else if (key == "ignore-term")
      r.after = After::kIgnoreTerm;
    else
      std::fprintf(stderr, "%s: %s:%d: unknown key \"%s\"\n", name, path.c_str(), number,
                   key.c_str());
  }
  return rules;
}

// Counts one more use of rule index; false when it has had its N calls.
bool take_turn(const std::string &log, size_t index, long times) {
  if (times < 0)
    return true;
  std::string counter = log + ".turn" + std::to_string(index);
  long used = 0;
  if (FILE *f = std::fopen(counter.c_str(), "re")) {
    if (std::fscanf(f, "%ld", &used) != 1)
      used = 0;
    std::fclose(f);
  }
  if (used >= times)
    return false;
  if (FILE *f = std::fopen(counter.c_str(), "we")) {
    std::fprintf(f, "%ld\n", used + 1);
    std::fclose(f);
  }
  return true;
}

void kill_named(const char *name, const std::string &pid_file) {
  std::string path = tavix::sysroot_path(pid_file);
  long pid = 0;
  if (FILE *f = std::fopen(path.c_str(), "re")) {
    if (std::fscanf(f, "%ld", &pid) != 1)
      pid = 0;
    std::fclose(f);
  }
  if (pid <= 0) {
    std::fprintf(stderr, "%s: no process named in %s\n", name, path.c_str());
    return;
  }
  if (kill(static_cast<pid_t>(pid), SIGKILL) != 0)
    std::fprintf(stderr, "%s: kill %ld: %s\n", name, pid, std::strerror(errno));
}

// The log and the head of its lines, for the signal records.
std::string log_path;
std::string record_head;
volatile sig_atomic_t got_signal = 0;
bool ignore_term = false;

// Appends {"program":NAME,"pid":N,"signal":S}; async-signal-safe (the text
// is made before any handler runs, the number with plain arithmetic).
void record_signal(int sig) {
  char line[512];
  size_t n = record_head.size();
  if (n + 32 > sizeof line)
    return;
  std::memcpy(line, record_head.data(), n);
  static const char kKey[] = ",\"signal\":";
  std::memcpy(line + n, kKey, sizeof kKey - 1);
  n += sizeof kKey - 1;
  char digits[8];
  size_t d = 0;
  for (int v = sig; v > 0 || d == 0; v /= 10)
    digits[d++] = static_cast<char>('0' + v % 10);
  while (d > 0)
    line[n++] = digits[--d];
  line[n++] = '}';
  line[n++] = '\n';
  int fd = open(log_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0)
    return;
  ssize_t w = write(fd, line, n);
  (void)w;
  close(fd);
}

void on_signal(int sig) {
  if (sig == SIGTERM && ignore_term) {
    record_signal(sig);
    return;
  }
  got_signal = sig;
}

// Installs the handlers with the signals blocked; they are taken only in
// wait_signal's sigsuspend, so none can come between its test and its wait.
void catch_signals(bool ignore, sigset_t *before) {
  ignore_term = ignore;
  sigset_t set;
  sigemptyset(&set);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    sigaddset(&set, sig);
    sigaction(sig, &sa, nullptr);
  }
  sigprocmask(SIG_BLOCK, &set, before);
}

// The three are taken even when the caller started the program with them
// blocked (a daemon that waits for its signals blocks them in every thread).
int wait_signal(sigset_t mask) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    sigdelset(&mask, sig);
  while (got_signal == 0)
    sigsuspend(&mask);
  return got_signal;
}

} // namespace

int main(int argc, char **argv) {
  const char *base = std::strrchr(argv[0], '/');
  const char *name = base != nullptr ? base + 1 : argv[0];
  std::string text;
  record_head = "{\"program\":";
  json_string(record_head, name);
  record_head.append(",\"pid\":").append(std::to_string(getpid()));
  std::string record = record_head;
  record.append(",\"argv\":[");
  for (int i = 0; i < argc; ++i) {
    if (i > 0)
      record.push_back(',');
    json_string(record, argv[i]);
    if (i > 1)
      text.push_back(' ');
    if (i > 0)
      text.append(argv[i]);
  }
  record.append("]");
  // A last word "-": the value of the command's last argument (a secret such
  // as the root password) comes as one line on standard input. It is read,
  // as the real program reads it, and dropped unseen: the log says only that
  // it arrived.
  if (argc > 2 && std::strcmp(argv[argc - 1], "-") == 0) {
    int c = std::getchar();
    bool arrived = c != EOF;
    while (c != EOF && c != '\n')
      c = std::getchar();
    record.append(arrived ? ",\"input\":\"secret\"" : ",\"input\":\"none\"");
  }
  record.append("}\n");
  log_path = tavix::sysroot_path(std::string("/var/log/stand-in/").append(name).append(".log"));
  make_parents(log_path); // the turn counts are kept beside the log

  std::string scenario =
      tavix::sysroot_path(std::string("/etc/stand-in/").append(name).append(".scenario"));
  std::vector<Rule> rules = read_scenario(scenario, name);
  const Rule *rule = nullptr;
  for (size_t i = 0; i < rules.size() && rule == nullptr; ++i) {
    if (fnmatch(rules[i].pattern.c_str(), text.c_str(), 0) == 0 &&
        take_turn(log_path, i, rules[i].times))
      rule = &rules[i];
  }
  sigset_t before;
  sigemptyset(&before);
  if (rule != nullptr && (rule->after == After::kUntilSignal || rule->after == After::kIgnoreTerm))
    catch_signals(rule->after == After::kIgnoreTerm, &before);

  if (!append_line(log_path, record))
    std::fprintf(stderr, "%s: cannot record the call in %s: %s\n", name, log_path.c_str(),
                 std::strerror(errno));
  if (rule == nullptr)
    return 0;
  if (!rule->kill_pid_file.empty())
    kill_named(name, rule->kill_pid_file);
  for (const std::string &line : rule->out)
    std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  switch (rule->after) {
  case After::kExit:
    break;
  case After::kHang:
    for (;;)
      pause();
  case After::kUntilSignal:
  case After::kIgnoreTerm:
    record_signal(wait_signal(before));
    break;
  }
  return rule->status;
}
