// vosd in peer mode: the management daemon of the other routing engine, as
// far as libdovar talks to it. It listens on the internal ports 38 and 33190
// and on the remote-command port ("shell", 514/tcp), and serves each
// connection in a child process: the XML session handshake, then one
// request after another until the session ends.
//
// "--order FILE" and "--name N" add the line "N REQ <element>" to a file
// that several peers share when a request arrives and "N ANSWER <element>"
// when it has been answered: the order in which engines were asked.
// "--address A" binds the listeners to one address, so that several peers
// (this engine, line-card chassis, members) serve distinct loopback
// addresses of one network namespace; without it they listen on all.
//
// Every request is appended verbatim to the log file (one "REQ " line each;
// the text of a pushed configuration is replaced by its size, and the file
// is rebuilt under this process's system root as "/var/tmp/pushed.conf").
// Answers come from the scenario file, whose lines are
//   <element> <count> <action> [argument]
// element: the first element inside <rpc> (".set auth environment" arrives
// in "command"; "forwarded" names the other commands, tried first); count: how many matching
// requests the line applies to
// ("*": all; counted across connections in files under the root); action:
//   reply <xml>   answer "<rpc-reply><xml></rpc-reply>"
//   raw <text>    send text as it stands ("\n" becomes a line end)
//   delay <ms>    wait, then answer as usual
//   silent        never answer
//   close         close the connection without answering
//   half          start an error reply and close in its middle
//   rawclose <t>  send t as "raw" does, then close
//   huge <n>      answer with n bytes of character data in one element
// Requests without a line get the usual answer; a pull copies the named file
// into the root and answers with its URL.
//
// Does not model: authentication of the remote user (the request is logged),
// configuration databases, or commits beyond their answers.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <tavix/base/eintr.h>
#include <tavix/base/time_seam.h>
#include <tavix/base/write_all.h>

#include "peer_mode.h"
#include "sysroot.h"

namespace {

using tavix::base::retry_eintr;

// Joins texts by appending ("literal" + string misleads g++ 12 at -O3).
template <typename... T> std::string cat(const T &...parts) {
  std::string s;
  (s.append(parts), ...);
  return s;
}

constexpr int kPorts[] = {38, 33190, 514};
constexpr int kShellPort = 514;
constexpr size_t kRcmdField = 1024;

struct Rule {
  std::string element;
  long count = -1; // -1: all
  std::string action;
  std::string arg;
  size_t index = 0;
};

std::string g_log;
std::string g_order; // shared by several peers: "<name> REQ|ANSWER <element>"
std::string g_name;
std::vector<Rule> g_rules;

void log_to(const std::string &file, const std::string &line) {
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  std::string l = line + "\n";
  (void)!write(fd, l.data(), l.size()); // one write: lines of children never mix
  close(fd);
}

void log_line(const std::string &line) {
  log_to(g_log, line);
}

void log_order(const char *what, const std::string &element) {
  if (!g_order.empty())
    log_to(g_order, cat(g_name, " ", what, " ", element));
}

bool send_all(int fd, const std::string &s) {
  return tavix::base::write_all(fd, s.data(), s.size());
}

void load_scenario(const char *path) {
  FILE *f = path != nullptr ? std::fopen(path, "r") : nullptr;
  if (f == nullptr)
    return;
  char line[8192];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::string s = line;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
      s.pop_back();
    if (s.empty() || s[0] == '#')
      continue;
    Rule r;
    size_t a = s.find(' ');
    size_t b = a == std::string::npos ? a : s.find(' ', a + 1);
    if (b == std::string::npos)
      continue;
    size_t c = s.find(' ', b + 1);
    r.element = s.substr(0, a);
    std::string count = s.substr(a + 1, b - a - 1);
    r.count = count == "*" ? -1 : std::atol(count.c_str());
    r.action = s.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
    r.arg = c == std::string::npos ? "" : s.substr(c + 1);
    r.index = g_rules.size();
    g_rules.push_back(r);
  }
  std::fclose(f);
}

// How often rule i has been used, kept in a file so every child counts.
long bump(size_t i) {
  std::string path = tavix::sysroot_path(cat("/var/tmp/peer-rule-", std::to_string(i)));
  long n = 0;
  if (FILE *f = std::fopen(path.c_str(), "r")) {
    if (std::fscanf(f, "%ld", &n) != 1)
      n = 0;
    std::fclose(f);
  }
  if (FILE *f = std::fopen(path.c_str(), "w")) {
    std::fprintf(f, "%ld\n", n + 1);
    std::fclose(f);
  }
  return n;
}

const Rule *rule_for(const std::string &element) {
  for (const Rule &r : g_rules) {
    if (r.element != element)
      continue;
    if (r.count < 0 || bump(r.index) < r.count)
      return &r;
  }
  return nullptr;
}

std::string unescape(const std::string &in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '&') {
      static const std::pair<const char *, char> kEnt[] = {
          {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
      bool done = false;
      for (auto &[e, c] : kEnt)
        if (in.compare(i, std::strlen(e), e) == 0) {
          out += c;
          i += std::strlen(e) - 1;
          done = true;
          break;
        }
      if (done)
        continue;
    }
    out += in[i];
  }
  return out;
}

std::string element_text(const std::string &req, const std::string &name) {
  std::string open = cat("<", name, ">"), close = cat("</", name, ">");
  size_t a = req.find(open);
  if (a == std::string::npos)
    return "";
  a += open.size();
  size_t b = req.find(close, a);
  return b == std::string::npos ? "" : unescape(req.substr(a, b - a));
}

std::string attribute(const std::string &req, const std::string &name) {
  std::string key = cat(" ", name, "=\"");
  size_t a = req.find(key);
  if (a == std::string::npos)
    return "";
  a += key.size();
  size_t b = req.find('"', a);
  return b == std::string::npos ? "" : unescape(req.substr(a, b - a));
}

// The first element inside <rpc>.
std::string first_element(const std::string &req) {
  size_t a = req.find("<rpc>");
  if (a == std::string::npos)
    return "";
  a += 5;
  while (a < req.size() && (req[a] == ' ' || req[a] == '\n'))
    ++a;
  if (a >= req.size() || req[a] != '<')
    return "";
  size_t b = req.find_first_of(" />", a + 1);
  return req.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
}

std::string reply(const std::string &body) {
  return cat("<rpc-reply>", body, "</rpc-reply>\n");
}

// Unpacks a pushed archive (names under this root) with tar, and deletes it
// when asked; the archive's names stay inside the destination.
std::string extract(const std::string &req) {
  std::string source = tavix::sysroot_path(element_text(req, "source"));
  std::string dest = tavix::sysroot_path(element_text(req, "destination"));
  signal(SIGCHLD, SIG_DFL); // this session's own children are waited for
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/mkdir", "mkdir", "-p", "--", dest.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid > 0)
    retry_eintr([&] { return waitpid(pid, &status, 0); });
  pid = fork();
  if (pid == 0) {
    execl("/usr/bin/tar", "tar", "-xzf", source.c_str(), "-C", dest.c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  status = -1;
  if (pid > 0)
    retry_eintr([&] { return waitpid(pid, &status, 0); });
  if (req.find("<delete/>") != std::string::npos)
    unlink(source.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return reply(cat("<xnm-error><message>could not extract ", element_text(req, "source"),
                     "</message></xnm-error>"));
  return reply("<ok/>");
}

std::string usual_answer(const std::string &element, const std::string &req) {
  static int pulls = 0;
  if (element == "pull-configuration" || element == "pull-satellite-configuration") {
    std::string from = element_text(req, "configuration-file-name");
    std::string url =
        cat("/var/tmp/pulled-", std::to_string(getpid()), "-", std::to_string(++pulls), ".conf");
    std::string to = tavix::sysroot_path(url);
    FILE *in = std::fopen(from.c_str(), "rb");
    FILE *out = in != nullptr ? std::fopen(to.c_str(), "wb") : nullptr;
    bool ok = in != nullptr && out != nullptr;
    char buf[65536];
    size_t n;
    while (ok && (n = std::fread(buf, 1, sizeof buf, in)) > 0)
      ok = std::fwrite(buf, 1, n, out) == n;
    if (in != nullptr)
      std::fclose(in);
    if (out != nullptr && std::fclose(out) != 0)
      ok = false;
    if (!ok)
      return reply(cat("<xnm-error><message>could not copy ", from, "</message></xnm-error>"));
    return reply(cat("<file-url/>", url));
  }
  if (element == "load-configuration") {
    std::string url = attribute(req, "url");
    if (!url.empty() && access(tavix::sysroot_path(url).c_str(), R_OK) != 0)
      return reply(cat("<load-error><message>no such file: ", url, "</message></load-error>"));
    return reply("<load-success/>");
  }
  if (element == "file-delete") {
    unlink(tavix::sysroot_path(element_text(req, "path")).c_str());
    return reply("<ok/>");
  }
  if (element == "commit-configuration")
    return reply("<commit-results><routing-engine><name>re0</name><commit-success/>"
                 "</routing-engine></commit-results>");
  if (element == "get-commit-revision-information")
    return reply("<commit-revision-information><revision>re0-1700000000-7</revision>"
                 "<revision-flag/></commit-revision-information>");
  if (element == "get-ephemeral-commit-information")
    return reply("<ephemeral-commit-information><revision>eph-42</revision><version>3</version>"
                 "</ephemeral-commit-information>");
  if (element == "get-database-status-information")
    return reply("<database-status-information><database-status><user>alice</user>"
                 "<terminal>pts/1</terminal></database-status></database-status-information>");
  if (element == "request-end-session")
    return reply("<end-session/>");
  if (element == "extract-file")
    return extract(req);
  return reply("<ok/>");
}

// Reads more input; false at end of input or on error.
bool fill(int fd, std::string *buf) {
  char tmp[65536];
  ssize_t n = retry_eintr([&] { return read(fd, tmp, sizeof tmp); });
  if (n <= 0)
    return false;
  buf->append(tmp, static_cast<size_t>(n));
  return true;
}

// Streams the text of a pushed configuration into the root's pushed.conf,
// starting after "<configuration-text>" in buf; leaves buf holding what
// follows "</configuration-text>". Returns the bytes written, -1 on error.
long stream_push(int fd, std::string *buf) {
  const std::string close_tag = "</configuration-text>";
  FILE *out = std::fopen(tavix::sysroot_path("/var/tmp/pushed.conf").c_str(), "wb");
  if (out == nullptr)
    return -1;
  long total = 0;
  bool first = true;
  for (;;) {
    size_t end = buf->find(close_tag);
    size_t take = end != std::string::npos         ? end
                  : buf->size() > close_tag.size() ? buf->size() - close_tag.size()
                                                   : 0;
    size_t amp = take == 0 ? std::string::npos : buf->rfind('&', take - 1);
    if (end == std::string::npos && amp != std::string::npos && buf->find(';', amp) >= take)
      take = amp; // an entity cut by the read: keep it for the next round
    std::string chunk = buf->substr(0, take);
    if (first && !chunk.empty() && chunk[0] == '\n') {
      chunk.erase(0, 1); // the line end after the start tag
    }
    if (!chunk.empty())
      first = false;
    std::string text = unescape(chunk);
    std::fwrite(text.data(), 1, text.size(), out);
    total += static_cast<long>(text.size());
    buf->erase(0, take);
    if (end != std::string::npos) {
      buf->erase(0, close_tag.size());
      break;
    }
    if (!fill(fd, buf)) {
      std::fclose(out);
      return -1;
    }
  }
  return std::fclose(out) == 0 ? total : -1;
}

void serve(int fd, int port) {
  std::string buf;
  if (port == kShellPort) {
    std::vector<std::string> fields;
    while (fields.size() < 4) {
      size_t z = buf.find('\0');
      if (z != std::string::npos) {
        fields.push_back(buf.substr(0, z));
        buf.erase(0, z + 1);
        continue;
      }
      if (buf.size() > kRcmdField || !fill(fd, &buf))
        return;
    }
    log_line(cat("RCMD ", fields[1], " ", fields[2], " ", fields[3]));
    if (!send_all(fd, std::string(1, '\0')))
      return;
  }
  // The session start.
  size_t at;
  while ((at = buf.find("<tavixscript")) == std::string::npos ||
         buf.find('>', at) == std::string::npos)
    if (!fill(fd, &buf))
      return;
  size_t gt = buf.find('>', at);
  log_line(cat("HELLO port=", std::to_string(port), " ", buf.substr(at, gt + 1 - at)));
  buf.erase(0, gt + 1);
  if (!send_all(fd, "<?xml version=\"1.0\" encoding=\"us-ascii\"?>\n<tavixscript version=\"1.0\" "
                    "hostname=\"peer\">\n"))
    return;
  for (;;) {
    size_t start = buf.find('<');
    while (start == std::string::npos) {
      buf.clear();
      if (!fill(fd, &buf))
        return;
      start = buf.find('<');
    }
    buf.erase(0, start);
    if (buf.compare(0, 8, "<abort/>") == 0) {
      log_line("REQ <abort/>");
      return;
    }
    std::string req;
    for (;;) {
      size_t text = buf.find("<configuration-text>");
      size_t end = buf.find("</rpc>");
      if (text != std::string::npos && (end == std::string::npos || text < end)) {
        req += buf.substr(0, text + 20);
        buf.erase(0, text + 20);
        long n = stream_push(fd, &buf);
        if (n < 0) {
          log_line("PUSH-CUT");
          return;
        }
        req += cat("[", std::to_string(n), " bytes]</configuration-text>");
        continue;
      }
      if (end != std::string::npos) {
        req += buf.substr(0, end + 6);
        buf.erase(0, end + 6);
        break;
      }
      if (buf.compare(0, 8, "<abort/>") == 0) {
        log_line("REQ <abort/>");
        return;
      }
      if (!fill(fd, &buf))
        return;
    }
    log_line(cat("REQ ", req));
    std::string element = first_element(req);
    // A forwarded command (any "command" but the credentials) may have rules
    // of its own, under "forwarded".
    bool forwarded = element == "command" && req.find("<command>.set auth") == std::string::npos;
    std::string kind = forwarded ? "forwarded" : element;
    log_order("REQ", kind);
    std::string answer;
    const Rule *r = nullptr;
    if (forwarded)
      r = rule_for("forwarded");
    if (r == nullptr)
      r = rule_for(element);
    if (r != nullptr) {
      if (r->action == "reply") {
        answer = reply(r->arg);
      } else if (r->action == "raw") {
        for (size_t i = 0; i < r->arg.size(); ++i) {
          if (r->arg.compare(i, 2, "\\n") == 0) {
            answer += '\n';
            ++i;
          } else {
            answer += r->arg[i];
          }
        }
      } else if (r->action == "delay") {
        tavix::base::seam_sleep(std::chrono::milliseconds(std::atol(r->arg.c_str())));
        answer = usual_answer(element, req);
      } else if (r->action == "silent") {
        continue;
      } else if (r->action == "close") {
        return;
      } else if (r->action == "rawclose") {
        send_all(fd, r->arg);
        return;
      } else if (r->action == "huge") {
        answer = reply(cat("<output>", std::string(std::strtoul(r->arg.c_str(), nullptr, 10), 'x'),
                           "</output>"));
      } else if (r->action == "half") {
        send_all(fd, "<rpc-reply><xnm-error><message>configuration data");
        return;
      }
    } else {
      answer = usual_answer(element, req);
    }
    if (!send_all(fd, answer))
      return;
    log_order("ANSWER", kind);
    if (element == "request-end-session")
      return;
  }
}

} // namespace

int vosd_peer_main(int argc, char **argv) {
  const char *scenario = nullptr;
  const char *log = nullptr;
  in_addr_t address = htonl(INADDR_ANY);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--scenario") == 0) {
      scenario = argv[++i];
    } else if (std::strcmp(argv[i], "--log") == 0) {
      log = argv[++i];
    } else if (std::strcmp(argv[i], "--order") == 0) {
      g_order = argv[++i];
    } else if (std::strcmp(argv[i], "--name") == 0) {
      g_name = argv[++i];
    } else if (std::strcmp(argv[i], "--address") == 0) {
      in_addr a{};
      if (inet_pton(AF_INET, argv[++i], &a) != 1) {
        std::fprintf(stderr, "vosd: peer mode: bad address %s\n", argv[i]);
        return 2;
      }
      address = a.s_addr;
    }
  }
  if (log == nullptr) {
    std::fprintf(stderr, "vosd: peer mode needs --log FILE\n");
    return 2;
  }
  g_log = log;
  load_scenario(scenario);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGCHLD, SIG_IGN); // children are not waited for
  std::vector<pollfd> listeners;
  std::vector<int> ports;
  for (int port : kPorts) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = address;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 16) != 0) {
      std::fprintf(stderr, "vosd: peer mode: port %d: %s\n", port, strerror(errno));
      return 1;
    }
    listeners.push_back({s, POLLIN, 0});
    ports.push_back(port);
  }
  log_line("READY");
  for (;;) {
    if (retry_eintr([&] { return poll(listeners.data(), listeners.size(), -1); }) < 0)
      return 1;
    for (size_t i = 0; i < listeners.size(); ++i) {
      if (!(listeners[i].revents & POLLIN))
        continue;
      int c = accept4(listeners[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0)
        continue;
      pid_t pid = fork();
      if (pid == 0) {
        for (auto &l : listeners)
          close(l.fd);
        serve(c, ports[i]);
        close(c);
        _exit(0);
      }
      close(c);
    }
  }
}
