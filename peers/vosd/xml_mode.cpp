// XML-API mode of the management-daemon stand-in (see vosd_modes.h): the
// child a web-management task starts, as the requesting user. Every request
// is logged verbatim, so tests can see what reached the daemon, and each
// answer comes from a scenario file, so tests choose replies, errors,
// run-command replies and delays.
//
// Does not model: the real operations, sessions over several requests
// (requests are answered one after another), authentication.
//
// Also here: the unattended commit of an XML configuration file, which
// accepts exactly the files xmllint accepts.
#include "vosd_modes.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "sysroot.h"
#include <tavix/base/eintr.h>
#include <tavix/base/time_seam.h>
#include <tavix/base/xml_escape.h>

namespace {

// Caps both the scenario file and standard input. read_all stops only after a chunk pushes the
// size past the cap, so a result can exceed it by up to one 4096-byte read.
constexpr size_t kRequestMax = 1024 * 1024;
// These paths are relative to the system root; tavix::sysroot_path prefixes them before use.
constexpr const char *kLogPath = "/var/log/vosd-xml.log";
constexpr const char *kScenarioPath = "/etc/vosd-xml.scenario";
constexpr const char *kCommitLogPath = "/var/log/vosd-commit.log";

// Reads until end of file or a read error, retrying reads interrupted by signals; an error just
// ends the text early and is not reported to the caller.
std::string read_all(int fd, size_t max) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n < 0)
      continue;
    s.append(buf, static_cast<size_t>(n));
    if (s.size() > max)
      break;
  }
  return s;
}

void append_log(const char *sys_path, const std::string &rpc) {
  std::string path = tavix::sysroot_path(sys_path);
  // O_NOFOLLOW makes the open fail when the log path is a symbolic link; any failure to open or
  // write silently drops the entry.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0)
    return;
  // The entry and its line end go out in one append write, so each logged request stays on its own
  // line.
  std::string line = rpc;
  line.append("\n");
  ssize_t w = write(fd, line.data(), line.size());
  (void)w;
  close(fd);
}

std::vector<std::string> words(const std::string &s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  for (std::string x; in >> x;)
    w.push_back(x);
  return w;
}

// Text after the first n words of line.
std::string after_words(const std::string &line, int n) {
  // Walks past n blank-separated words and keeps the rest with its inner spacing, e.g.
  // after_words("k reply a  b", 2) gives "a  b". It is "" when the line has n words or fewer.
  size_t at = 0;
  for (int i = 0; i < n; i++) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string::npos)
      return "";
    at = line.find_first_of(" \t", at);
    if (at == std::string::npos)
      return "";
  }
  at = line.find_first_not_of(" \t", at);
  return at == std::string::npos ? "" : line.substr(at);
}

// skip is the index of the action word (1 for a scenario line, past its KEY). When the line has no
// word at that index, or the action is unknown, nothing is written.
void answer(const std::string &action_line, int skip) {
  std::vector<std::string> w = words(action_line);
  if (static_cast<int>(w.size()) <= skip)
    return;
  const std::string &action = w[static_cast<size_t>(skip)];
  std::string rest;
  std::string raw = after_words(action_line, skip + 1);
  // Turns the two characters backslash and n into a line end; any other backslash is kept.
  for (size_t i = 0; i < raw.size(); i++) {
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == 'n') {
      rest.push_back('\n');
      i++;
    } else {
      rest.push_back(raw[i]);
    }
  }
  // A delay sleeps, then re-reads the same line two words further on, so delays chain: "k delay 1
  // delay 2 reply x" waits 1 then 2 seconds before replying. A number strtod cannot read waits 0
  // seconds.
  if (action == "delay" && static_cast<int>(w.size()) > skip + 1) {
    tavix::base::seam_sleep_seconds(std::strtod(w[static_cast<size_t>(skip) + 1].c_str(), nullptr));
    answer(action_line, skip + 2);
    return;
  }
  std::string out;
  if (action == "reply") {
    // Unlike error and run-command, reply text is inserted without escaping, so it can carry XML
    // elements.
    out.append("<rpc-reply>\n").append(rest).append("\n</rpc-reply>\n");
  } else if (action == "error") {
    out.append("<rpc-reply>\n<xnm:error>\n<message>")
        .append(tavix::base::xml_escape(rest))
        .append("</message>\n</xnm:error>\n</rpc-reply>\n");
  } else if (action == "run-command") {
    // Arguments are split from the text after line-end conversion; a run-command with no words
    // writes nothing.
    std::vector<std::string> args = words(rest);
    if (args.empty())
      return;
    out.append("<rpc-reply>\n<run-command>").append(tavix::base::xml_escape(args[0]));
    for (size_t i = 1; i < args.size(); i++)
      out.append("<argument>").append(tavix::base::xml_escape(args[i])).append("</argument>");
    out.append("</run-command>\n</rpc-reply>\n");
  } else if (action == "raw") {
    out.append(rest).append("\n");
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Flushed per answer so the reader has it before any later delay.
  std::fflush(stdout);
}

// The first line whose KEY occurs anywhere in the request wins. Lines with fewer than two words,
// or whose first word starts with '#', are skipped.
void respond(const std::string &rpc, const std::vector<std::string> &scenario) {
  for (const std::string &line : scenario) {
    std::vector<std::string> w = words(line);
    if (w.size() < 2 || w[0][0] == '#')
      continue;
    if (rpc.find(w[0]) != std::string::npos) {
      answer(line, 1);
      return;
    }
  }
  // The search starts at 1 to pass the request's own "<rpc". For "<rpc><get-info/></rpc>" this
  // finds '<' at 5, stops at '/', and names "get-info".
  size_t open = rpc.find('<', 1);
  std::string first = "unknown";
  if (open != std::string::npos) {
    size_t end = rpc.find_first_of(" />", open + 1);
    first = rpc.substr(open + 1, end == std::string::npos ? std::string::npos : end - open - 1);
  }
  // The dummy key "x" with skip 1 lets answer treat "error" as the action.
  answer(std::string("x error no scenario for ").append(first), 1);
}

// Whether xmllint reads the file as well-formed XML; its diagnostics go to
// this program's standard error.
bool xml_well_formed(const std::string &file) {
  pid_t pid = fork();
  if (pid < 0)
    return false;
  if (pid == 0) {
    // O_CLOEXEC closes only this descriptor at exec; the dup2 copy on standard output has no
    // close-on-exec flag, so xmllint's output still goes to /dev/null. Standard error is left
    // alone.
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0)
      dup2(null, STDOUT_FILENO);
    // xmllint knows no "--": a name that looks like an option is made relative.
    std::string arg = file.rfind('-', 0) == 0 ? std::string("./").append(file) : file;
    // --nonet keeps xmllint from fetching anything over the network. When execlp cannot run
    // xmllint, the child exits 127, which counts as not well-formed.
    execlp("xmllint", "xmllint", "--noout", "--nonet", arg.c_str(), nullptr);
    _exit(127);
  }
  int st = 0;
  // A failed fork, a failed wait or death by a signal all count as not well-formed.
  if (tavix::base::waitpid_retry(pid, &st) < 0)
    return false;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

} // namespace

int vosd_unattended_commit(int argc, char **argv) {
  // Exactly four arguments: program, -ZS, xml-commit-unattended, FILE. A usage error is printed
  // but not logged.
  if (argc != 4) {
    std::printf("<xnm:error><message>usage: vosd -ZS xml-commit-unattended FILE</message>"
                "</xnm:error>\n");
    return 1;
  }
  std::string file = argv[3];
  bool ok = xml_well_formed(file);
  // The log line is written before the result is printed.
  append_log(kCommitLogPath, file + (ok ? " commit-success" : " error"));
  if (ok)
    std::printf("<commit-results>\n<commit-success/>\n</commit-results>\n");
  else
    std::printf("<xnm:error><message>%s: configuration is not well-formed XML</message>"
                "</xnm:error>\n",
                tavix::base::xml_escape(file).c_str());
  return ok ? 0 : 1;
}

int vosd_xml_mode(int, char **) {
  std::vector<std::string> scenario;
  {
    // A missing or unreadable scenario leaves the list empty, so every request gets the
    // no-scenario error.
    std::string path = tavix::sysroot_path(kScenarioPath);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      std::istringstream in(read_all(fd, kRequestMax));
      close(fd);
      for (std::string line; std::getline(in, line);)
        scenario.push_back(line);
    }
  }
  // All of standard input is read before any request is answered, so no answers appear until the
  // writer closes its end.
  std::string input = read_all(STDIN_FILENO, kRequestMax);
  size_t at = 0;
  int answered = 0;
  for (;;) {
    size_t start = input.find("<rpc", at);
    if (start == std::string::npos)
      break;
    size_t end = input.find("</rpc>", start);
    // 6 is the length of "</rpc>". A request without a closing tag runs to the end of the input.
    size_t stop = end == std::string::npos ? input.size() : end + 6;
    std::string rpc = input.substr(start, stop - start);
    append_log(kLogPath, rpc);
    respond(rpc, scenario);
    answered++;
    at = stop;
  }
  // Input with no "<rpc" at all ends with status 1.
  return answered > 0 ? 0 : 1;
}
