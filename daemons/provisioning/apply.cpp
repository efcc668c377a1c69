// Configuration and script application: load operations and configuration
// entries, the device and guest routes and the management daemon's
// unattended commit, and the pre- and post-configuration scripts (decoded
// from Base64, run through the platform's script hook, reported to the
// server).
//
// Outside programs run without a shell: their arguments are argv words, so
// no text from a server answer is ever parsed by a shell. The load operation
// passes the command-safety check before it reaches an entry. A script is
// made executable only after its decoder succeeded, so a corrupt script is
// never run. State-machine thread only.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "orbend_apply.h"
#include "orbend_client.h"
#include "orbend_platform.h"
#include "sysroot.h"
#include <tavix/base/eintr.h>
#include <tavix/base/unique_fd.h>
#include <tavix/base/write_all.h>

extern char **environ;

namespace tavix::orben {

namespace {

constexpr const char *kCliProgram = "/usr/sbin/cli";
constexpr const char *kVosdProgram = "/usr/sbin/vosd";
constexpr const char *kBase64Program = "/usr/bin/base64";
constexpr const char *kDownloadedCfg = "orbend_downloaded_cfg.xml";
constexpr const char *kQdmCfgRpc = "orbend_qdm_cfg_rpc";
// Characters of a load operation.
constexpr size_t kConfOpChars = ORBEND_CONF_OP_LEN - 1;
// A command line and an output line, as the outside programs are driven.
constexpr size_t kCommandLen = 512;
constexpr size_t kLineChars = 255;
constexpr size_t kScriptMsgLen = 128;
constexpr mode_t kScriptMode = 0500;

std::string persistent(std::string_view name) {
  std::string p = tavix::sysroot_path(orbend_get_platform_data()->persistent_dir);
  p.append(name);
  return p;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Writes text into path (created or truncated, 0600). Bytes written, or -1.
long write_file(const std::string &path, const char *text) {
  tavix::base::UniqueFd fd(
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd)
    return -1;
  size_t len = std::strlen(text);
  if (!tavix::base::write_all(fd.get(), text, len))
    return -1;
  return static_cast<long>(len);
}

// Runs a script through the platform's script hook and reports it.
bool execute_script(const char *file, const char *which) {
  const char *fn =
      std::strcmp(which, "pre") == 0 ? "orbend_execute_pre_script" : "orbend_execute_post_script";
  std::string path = persistent(file);
  FILE *f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: No user %s configuration script to execute, %s", fn,
                 which, std::strerror(errno));
    return true;
  }
  char first[kLineChars + 1] = "";
  if (std::fgets(first, sizeof first, f) == nullptr)
    first[0] = '\0';
  std::fclose(f);
  int kind = std::strncmp(first, "#!", 2) == 0 && std::strstr(first, "python") != nullptr ? 0 : 1;
  orbend_t *o = orbend_init();
  int r = o->hooks.execute_userscript(path.c_str(), kind);
  char type[32], msg[kScriptMsgLen];
  bool pre = std::strcmp(which, "pre") == 0;
  if (r == 0) {
    if (pre)
      orbend_trace(ORBEND_TRACE_SERVER, "%s:  The pre-script success", fn);
    std::snprintf(type, sizeof type, "%s-script-success", which);
    std::snprintf(msg, sizeof msg,
                  pre ? "The pre-script success on the device: ret value(%d)"
                      : "The post-script succeess on the device: ret value(%d)",
                  0);
    orbend_send_status_msg(5, type, msg, ORBEND_MSG_TRACE | ORBEND_MSG_SEND);
  } else {
    if (pre)
      orbend_trace(ORBEND_TRACE_SERVER, "%s:  The pre-script failed", fn);
    std::snprintf(type, sizeof type, "%s-script-warning", which);
    std::snprintf(msg, sizeof msg,
                  pre ? "The pre-script warning on the device: ret value(%d)"
                      : "The post-script warning on the device: ret value(%d)",
                  r);
    orbend_send_status_msg(4, type, msg, ORBEND_MSG_TRACE | ORBEND_MSG_SEND);
  }
  unlink(path.c_str());
  return r == 0;
}

} // namespace

// Runs argv[0] (a system path, resolved under the root) without a shell,
// its standard output read line by line (at most 255 characters a line) into
// on_line until it returns false. stdout_fd, when given, receives the output
// instead. Returns the exit status (or 128 + signal), or -1 when it cannot
// be started.
int orbend_run_program(const std::vector<std::string> &argv,
                       const std::function<bool(const std::string &)> &on_line, int stdout_fd,
                       const std::string *input) {
  std::string prog = tavix::sysroot_path(argv[0]);
  int pipefd[2] = {-1, -1};
  int infd[2] = {-1, -1};
  // The input goes through a socket pair, so that a program gone before it
  // read it costs an error, not a SIGPIPE.
  if (input != nullptr && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, infd) != 0)
    return -1;
  if (stdout_fd < 0 && pipe2(pipefd, O_CLOEXEC) != 0) {
    if (infd[0] >= 0) {
      close(infd[0]);
      close(infd[1]);
    }
    return -1;
  }
  std::vector<char *> args;
  std::vector<std::string> copy = argv;
  for (std::string &a : copy)
    args.push_back(a.data());
  args.push_back(nullptr);
  // posix_spawn rather than fork: the child shares the address space until
  // it execs, so starting a program costs the same in a large process, and
  // an exec error comes back as the result.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdout_fd >= 0 ? stdout_fd : pipefd[1], STDOUT_FILENO);
  if (infd[0] >= 0)
    posix_spawn_file_actions_adddup2(&actions, infd[0], STDIN_FILENO);
  pid_t pid = -1;
  int err = posix_spawn(&pid, prog.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (infd[0] >= 0) {
    close(infd[0]);
    // The text is a line or two, well within the socket's buffer: sent whole
    // before the output is read.
    size_t off = 0;
    while (err == 0 && off < input->size()) {
      ssize_t n = send(infd[1], input->data() + off, input->size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      off += static_cast<size_t>(n);
    }
    close(infd[1]);
  }
  if (err != 0) {
    if (pipefd[0] >= 0) {
      close(pipefd[0]);
      close(pipefd[1]);
    }
    return err == ENOMEM || err == EAGAIN ? -1 : 127;
  }
  if (pipefd[0] >= 0) {
    close(pipefd[1]);
    FILE *f = fdopen(pipefd[0], "r");
    if (f == nullptr) {
      close(pipefd[0]);
    } else {
      char line[kLineChars + 1];
      bool want = true;
      while (std::fgets(line, sizeof line, f) != nullptr) {
        if (!want)
          continue;
        line[std::strcspn(line, "\n")] = '\0';
        want = on_line(line);
      }
      std::fclose(f);
    }
  }
  int st = 0;
  tavix::base::waitpid_retry(pid, &st);
  if (WIFEXITED(st))
    return WEXITSTATUS(st);
  return WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
}

int orbend_strip_all_spaces_in_script_XMLtag(char *text) {
  if (text == nullptr)
    return 0;
  std::string before = text;
  char *out = text;
  for (const char *p = text; *p != '\0'; ++p)
    if (!is_blank(*p))
      *out++ = *p;
  *out = '\0';
  orbend_trace_file(ORBEND_TRACE_SERVER, "%s: Before: [%s], \nAfter:[%s]",
                    "orbend_strip_all_spaces_in_script_XMLtag", before.c_str(), text);
  return 0;
}

void orbend_get_config_op(xmlNode *node, char *out) {
  const char *fn = "orbend_get_config_op";
  orbend_trace(ORBEND_TRACE_SERVER, "%s: Get config-operation beased on available priority", fn);
  std::memset(out, 0, kConfOpChars + 1);
  orbend_server_resp_t *r = &orbend_init()->onboarding;
  std::string chosen;
  xmlChar *attr = node != nullptr ? xmlGetProp(node, BAD_CAST "config-load-operation") : nullptr;
  if (attr != nullptr) {
    char *a = reinterpret_cast<char *>(attr);
    orbend_strip_all_spaces_in_script_XMLtag(a);
    chosen = a;
    xmlFree(attr);
  } else if (r->config_handling != nullptr) {
    orbend_strip_all_spaces_in_script_XMLtag(r->config_handling);
    chosen = r->config_handling;
  } else {
    chosen = "merge";
  }
  if (chosen.size() > kConfOpChars)
    chosen.resize(kConfOpChars);
  if (orbend_is_safe_for_command(chosen.c_str()))
    std::memcpy(out, chosen.data(), chosen.size());
  else
    orbend_trace(ORBEND_TRACE_SERVER, "%s: load operation refused: not a plain word", fn);
  orbend_trace(ORBEND_TRACE_SERVER, "%s: Final found config-operation:%s", fn, out);
}

orbend_vnf_entry_t *orbend_create_vnf_conf_entry(const char *config, const char *name,
                                                 const char *conf_op) {
  const char *fn = "orbend_create_vnf_conf_entry";
  if (name == nullptr || name[0] == '\0' || conf_op == nullptr || conf_op[0] == '\0') {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Error at configuration XML", fn);
    return nullptr;
  }
  auto *vnf_e = static_cast<orbend_vnf_entry_t *>(std::calloc(1, sizeof(orbend_vnf_entry_t)));
  ORBEND_ASSERT("orbend_utils", vnf_e != NULL);
  vnf_e->name = strdup(name);
  ORBEND_ASSERT("orbend_utils", vnf_e->name != NULL);
  vnf_e->conf_op = strdup(conf_op);
  ORBEND_ASSERT("orbend_utils", vnf_e->conf_op != NULL);
  vnf_e->config = strdup(config != nullptr ? config : "");
  ORBEND_ASSERT("orbend_utils", vnf_e->config != NULL);
  orbend_trace_file(ORBEND_TRACE_SERVER, "%s: \n VNF: name:%s conf_op:%s config:%s", fn,
                    vnf_e->name, vnf_e->conf_op, vnf_e->config);
  return vnf_e;
}

int orbend_apply_config_entries(void) {
  orbend_t *o = orbend_init();
  int result = 1;
  // Only the SM thread (this one) changes the entry list; the head is read
  // under the mutex and the hooks run without it.
  orbend_vnf_entry_t *first;
  {
    tavix::base::LockGuard guard(o->mutex);
    first = o->onboarding.cfg_entries;
  }
  for (orbend_vnf_entry_t *e = first; e != nullptr; e = e->next) {
    if (o->hooks.apply_config(e) == 0) {
      result = 0;
      break;
    }
  }
  if (o->hooks.post_bootstrap_check(1) == 0)
    result = 0;
  return result;
}

int orbend_apply_config_to_local_os(orbend_vnf_entry_t *entry) {
  const char *fn = "orbend_apply_config_to_local_os";
  if (entry == nullptr)
    return 0;
  if (entry->config == nullptr || entry->config[0] == '\0')
    return 1;
  orbend_trace(ORBEND_TRACE_SERVER, "%s: APPLY configs to LOCAL OS", fn);
  std::string path = persistent(kDownloadedCfg);
  long n = write_file(path, entry->config);
  if (n < 0) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Cannot open %s", fn, path.c_str());
    unlink(path.c_str());
    return 0;
  }
  orbend_trace(ORBEND_TRACE_SERVER, "%s: written %d bytes", fn, static_cast<int>(n));
  int r = orbend_init()->hooks.commit(entry);
  unlink(persistent(kQdmCfgRpc).c_str());
  unlink(path.c_str());
  return r;
}

int orbend_apply_config_precheck(orbend_vnf_entry_t *) {
  return 1;
}

int orbend_apply_config_to_vm(orbend_vnf_entry_t *entry) {
  const char *fn = "orbend_apply_config_to_vm";
  if (entry == nullptr || entry->config == nullptr || entry->config[0] == '\0') {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: NULL config return true", fn);
    return 1;
  }
  std::string path = persistent(kDownloadedCfg);
  long n = write_file(path, entry->config);
  if (n < 0)
    return 0;
  orbend_trace(ORBEND_TRACE_SERVER, "%s: written %d bytes", fn, static_cast<int>(n));
  if (!orbend_is_safe_for_command(entry->conf_op) || !orbend_is_safe_for_command(entry->name)) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: refused: load operation or target not a plain word", fn);
    unlink(path.c_str());
    return 0;
  }
  char cmd[kCommandLen];
  std::snprintf(cmd, sizeof cmd, "request load %s xml %s %s | display xml", path.c_str(),
                entry->conf_op, entry->name);
  int result = 1;
  std::string last;
  int st = orbend_run_program({kCliProgram, "-c", cmd}, [&](const std::string &line) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Read:%s", fn, line.c_str());
    if (line.find("rpc-error") != std::string::npos)
      result = 0;
    last = line;
    return true;
  });
  orbend_trace(ORBEND_TRACE_SERVER, "%s: Read :%s", fn, last.c_str());
  unlink(path.c_str());
  return st < 0 ? 0 : result;
}

int orbend_config_commit_internal(const char *path) {
  const char *fn = "orbend_config_commit_internal";
  ORBEND_ENTER();
  int result = 0;
  int st = orbend_run_program(
      {kVosdProgram, "-ZS", "xml-commit-unattended", path != nullptr ? path : ""},
      [&](const std::string &line) {
        orbend_trace(ORBEND_TRACE_SERVER, "%s: Read:%s", fn, line.c_str());
        if (line.find("commit-success") != std::string::npos) {
          result = 1;
          return false;
        }
        return true;
      });
  return st < 0 ? 0 : result;
}

int orbend_server_resp_script_decode(const char *text, const char *path) {
  const char *fn = "orbend_server_resp_script_decode";
  if (text == nullptr)
    return 0;
  std::string target = tavix::sysroot_path(path);
  std::string tmp = persistent("orbendXXXXXX");
  tavix::base::UniqueFd tfd(mkstemp(tmp.data()));
  if (!tfd) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Script decode for(%s) failed with error: -%s-", fn,
                 target.c_str(), std::strerror(errno));
    return -1;
  }
  std::string content = text;
  content.push_back('\n');
  bool ok = tavix::base::write_all(tfd.get(), content.data(), content.size());
  tfd.reset();
  int status = -1;
  if (ok) {
    // A fresh target the daemon alone can write; executable only once the
    // decoder has succeeded.
    unlink(target.c_str());
    tavix::base::UniqueFd out(
        open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out) {
      orbend_trace(ORBEND_TRACE_SERVER, "%s:  %s -d %s > %s", fn, kBase64Program, tmp.c_str(),
                   target.c_str());
      status = orbend_run_program({kBase64Program, "-d", tmp}, nullptr, out.get());
    }
  }
  unlink(tmp.c_str());
  if (status != 0) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Script decode for(%s) failed with error: -%s-", fn,
                 target.c_str(), ok ? "the decoder failed" : std::strerror(errno));
    unlink(target.c_str());
    return -1;
  }
  chmod(target.c_str(), kScriptMode);
  orbend_trace(ORBEND_TRACE_SERVER, "%s: Script decode for(%s) successfully", fn, target.c_str());
  return 0;
}

bool orbend_execute_pre_script(void) {
  return execute_script("orbend_user_pre_config_script", "pre");
}

bool orbend_execute_post_script(void) {
  return execute_script("orbend_user_post_config_script", "post");
}

} // namespace tavix::orben
