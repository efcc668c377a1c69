// Process library (see pxut.h). The table maps task ids to child records;
// a second set remembers which records are alive, because an end callback
// may release its own child (and start another under the same task id), so
// after every callback the record is looked up again before it is touched.
#include "pxut.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <new>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "sysroot.h"
#include <tavix/base/time_seam.h>

// fexecve is given the daemon's environment explicitly; execv and execvp use it implicitly.
extern char **environ;

namespace {

// ctx is the event context of whichever of the read watch and the timer was set last. watching and
// timer_on say whether read_id and timer are registered, so each is removed only once.
// first_called and second_called let each end callback phase run at most once, and last_ref,
// refreshed by every lookup, is what auto-release measures idleness from.
struct ChildPriv {
  evContext ctx{};
  evFileID read_id{};
  bool watching = false;
  evTimerID timer{};
  bool timer_on = false;
  std::chrono::nanoseconds period{};
  evTimerFunc timer_fn = nullptr;
  struct timespec last_ref {};
  pxut_end_cb_t end = nullptr;
  bool first_called = false;
  bool second_called = false;
  void *data = nullptr;
  void (*free_fn)(void *) = nullptr;
};

// g_alive holds every record not yet freed; a pointer held across an end callback is checked
// against it, since the callback may have released the record.
std::map<uint64_t, pxut_child_t *> g_children;
std::set<pxut_child_t *> g_alive;
// Next id to try for a child started with task id 0; ids taken explicitly are skipped.
uint64_t g_next_id = 1;

ChildPriv *priv(pxut_child_t *c) {
  return static_cast<ChildPriv *>(c->pc_private);
}
bool alive(pxut_child_t *c) {
  return g_alive.count(c) != 0;
}

// Negative durations become zero; 2500000000 ns gives 2 s and 500000000 ns.
struct timespec to_ts(std::chrono::nanoseconds ns) {
  long long n = ns.count() < 0 ? 0 : ns.count();
  return evConsTime(static_cast<time_t>(n / 1000000000), static_cast<long>(n % 1000000000));
}

// The user a child runs as: only when we are root and a user is named.
struct RunAs {
  // True only when the caller is root and the user was found; otherwise the child keeps the
  // daemon's ids.
  bool change = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
};

// A NULL user, or a caller that isn't root, needs no lookup and succeeds. An unknown user, or an
// entry that doesn't fit buf, fails with ENOENT.
bool lookup_user(const char *user, RunAs *ra) {
  if (user == nullptr || geteuid() != 0)
    return true;
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwnam_r(user, &pw, buf, sizeof buf, &res) != 0 || res == nullptr) {
    errno = ENOENT;
    return false;
  }
  ra->change = true;
  ra->uid = pw.pw_uid;
  ra->gid = pw.pw_gid;
  ra->name = pw.pw_name;
  return true;
}

// In the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(int in_fd, int out_fd, bool merge, const RunAs &ra, int exe_fd,
                             char *const argv[]) {
  // The signal mask and SIGPIPE disposition survive exec, so the program gets an empty mask and
  // default SIGPIPE.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  // /dev/null is the standard input when there is no request pipe, as for pxut_start.
  int null_fd = ::open("/dev/null", O_RDWR);
  if (dup2(in_fd >= 0 ? in_fd : null_fd, 0) < 0 || dup2(out_fd, 1) < 0)
    _exit(127);
  if (merge && dup2(out_fd, 2) < 0)
    _exit(127);
  // Everything else the daemon holds stays behind (close-on-exec).
  syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
  // Groups and gid are set before the uid, while still root. The setuid(0) check exits when root
  // can be regained after switching to a non-root user. Exit status 126 means credentials failed,
  // 127 that dup2 or exec failed.
  if (ra.change) {
    if (setgroups(0, nullptr) != 0 || setgid(ra.gid) != 0 || setuid(ra.uid) != 0)
      _exit(126);
    if (setuid(0) == 0 && ra.uid != 0)
      _exit(126); // privilege must not come back
  }
  // exe_fd is only marked close-on-exec by close_range, so it still works for fexecve. Without it,
  // argv[0] containing "/" is a path and a bare name is searched in PATH.
  if (exe_fd >= 0)
    fexecve(exe_fd, argv, environ);
  else if (std::strchr(argv[0], '/') != nullptr)
    execv(argv[0], argv);
  else
    execvp(argv[0], argv);
  _exit(127);
}

// Checks and the user lookup come before anything is opened, every failure before fork closes what
// was opened, and the record is registered only after fork. Both pipes are close-on-exec, so only
// the dup2 copies reach the program; the request pipe exists only for XML children.
uint64_t spawn(char *const argv[], const char *user, bool xml, bool merge, bool text,
               const char *exe_path, pxut_child_t **out, uint64_t taskid) {
  if (out != nullptr)
    *out = nullptr;
  if (argv == nullptr || argv[0] == nullptr) {
    errno = EINVAL;
    return 0;
  }
  if (taskid != 0 && g_children.count(taskid) != 0) {
    errno = EEXIST;
    return 0;
  }
  RunAs ra;
  if (!lookup_user(user, &ra))
    return 0;
  int exe_fd = -1;
  if (exe_path != nullptr) {
    // Opened while we may still reach it: the user may not be able to.
    exe_fd = ::open(exe_path, O_PATH | O_CLOEXEC);
    if (exe_fd < 0)
      return 0;
  }
  int outp[2] = {-1, -1}, inp[2] = {-1, -1};
  if (pipe2(outp, O_CLOEXEC) != 0 || (xml && pipe2(inp, O_CLOEXEC) != 0)) {
    int e = errno;
    for (int fd : {outp[0], outp[1], inp[0], inp[1], exe_fd})
      if (fd >= 0)
        ::close(fd);
    errno = e;
    return 0;
  }
  // Arguments are joined with single spaces: {"ls", "-l"} gives "ls -l".
  std::string cmdline;
  for (int i = 0; argv[i] != nullptr; i++)
    cmdline.append(i != 0 ? " " : "").append(argv[i]);
  pid_t pid = fork();
  if (pid == 0)
    exec_child(inp[0], outp[1], merge, ra, exe_fd, argv);
  // errno is taken right after fork, before the closes below can change it. The parent closes the
  // child's ends so that EOF arrives once the child and its descendants close the output.
  int e = errno;
  ::close(outp[1]);
  if (inp[0] >= 0)
    ::close(inp[0]);
  if (exe_fd >= 0)
    ::close(exe_fd);
  if (pid < 0) {
    ::close(outp[0]);
    if (inp[1] >= 0)
      ::close(inp[1]);
    errno = e;
    return 0;
  }
  auto *c = static_cast<pxut_child_t *>(std::calloc(1, sizeof(pxut_child_t)));
  auto *p = new (std::nothrow) ChildPriv;
  pox_session_t *ps = pox_open(inp[1], outp[0], text ? 1 : 0);
  // A child that can't be recorded is sent SIGKILL; its pid is in no record, so
  // pxut_notify_sigchld answers 1 for it. pox_free closes both pipe ends when the session exists;
  // otherwise they are closed here.
  if (c == nullptr || p == nullptr || ps == nullptr) {
    std::free(c);
    delete p;
    if (ps != nullptr)
      pox_free(ps);
    else {
      ::close(outp[0]);
      if (inp[1] >= 0)
        ::close(inp[1]);
    }
    kill(pid, SIGKILL);
    errno = ENOMEM;
    return 0;
  }
  // With ids 1 and 2 taken explicitly and g_next_id 1, the loop stops at 3, the child gets 3 and
  // g_next_id becomes 4.
  if (taskid == 0) {
    while (g_children.count(g_next_id) != 0)
      g_next_id++;
    taskid = g_next_id++;
  }
  c->pc_taskid = taskid;
  c->pc_user = strdup(user != nullptr ? user : "");
  c->pc_command = strdup(cmdline.c_str());
  c->pc_pid = pid;
  c->pc_pox = ps;
  c->pc_state = PXUT_RUNNING;
  c->pc_start_time = time(nullptr);
  c->pc_private = p;
  p->last_ref = evNowTime();
  g_children[taskid] = c;
  g_alive.insert(c);
  if (out != nullptr)
    *out = c;
  return taskid;
}

void stop_watch(pxut_child_t *c) {
  ChildPriv *p = priv(c);
  if (p->watching) {
    evDeselectFD(p->ctx, p->read_id);
    p->watching = false;
  }
}

// Runs the end callback for the first or second time; false when the
// callback released the child.
bool call_end(pxut_child_t *c, bool second) {
  // The flag is set before the call, so a nested path through the callback can't run the same
  // phase again; with no callback the flag stays clear. false means the callback released c and it
  // must not be touched.
  ChildPriv *p = priv(c);
  bool &flag = second ? p->second_called : p->first_called;
  if (flag || p->end == nullptr)
    return true;
  flag = true;
  p->end(c);
  return alive(c);
}

// Reads what the output holds; runs the first callback when the reply is
// complete, ended or broken. false when the child went away.
bool pump(pxut_child_t *c) {
  // A complete reply keeps the watch, since more output may follow, while EOF or an error ends it.
  // The first callback runs for any of these; the second runs here only when the output has ended
  // and the process was already reaped, otherwise pxut_notify_sigchld runs it.
  int r = pox_read_available(c->pc_pox);
  if (r == POX_READ_MORE)
    return true;
  if (r != POX_READ_REPLY)
    stop_watch(c);
  if (!call_end(c, false))
    return false;
  if ((r == POX_READ_EOF || r == POX_READ_ERROR) && c->pc_state == PXUT_EXITED)
    return call_end(c, true);
  return true;
}

void on_readable(evContext, void *uap, int, int) {
  auto *c = static_cast<pxut_child_t *>(uap);
  if (alive(c))
    pump(c);
}

} // namespace

extern "C" {

uint64_t pxut_start_vosd_xml(const char *user, pxut_child_t **child, uint64_t taskid) {
  // The program is resolved under the system root and opened by spawn before any user switch; the
  // child gets a request pipe, keeps its own standard error, and its output is parsed as XML.
  std::string exe = tavix::sysroot_path(PXUT_VOSD_PROGRAM);
  char arg0[] = "vosd";
  char arg1[] = PXUT_VOSD_XML_ARG;
  char *argv[] = {arg0, arg1, nullptr};
  return spawn(argv, user, true, false, false, exe.c_str(), child, taskid);
}

// reserved and read_size are ignored; without a request pipe the child reads /dev/null.
uint64_t pxut_start(char *const argv[], const char *user, int, int flags, int, int text_mode,
                    pxut_child_t **child, uint64_t taskid) {
  return spawn(argv, user, false, (flags & PIDPO_FLAGS_STDERR_AS_STDOUT) != 0, text_mode != 0,
               nullptr, child, taskid);
}

pxut_child_t *pxut_lookup_by_taskid(uint64_t taskid) {
  auto it = g_children.find(taskid);
  if (it == g_children.end())
    return nullptr;
  // Refreshing last_ref postpones the auto-release timer.
  priv(it->second)->last_ref = evNowTime();
  return it->second;
}

// Fails with EINVAL when a watch is already set or the output descriptor is closed; the stored ctx
// also replaces the one a timer was set on.
int pxut_start_async_pox_read(uint64_t taskid, evContext ctx, pxut_end_cb_t end) {
  auto it = g_children.find(taskid);
  if (it == g_children.end()) {
    errno = ENOENT;
    return -1;
  }
  pxut_child_t *c = it->second;
  ChildPriv *p = priv(c);
  if (p->watching || pox_get_fd(c->pc_pox) < 0) {
    errno = EINVAL;
    return -1;
  }
  if (evSelectFD(ctx, pox_get_fd(c->pc_pox), EV_READ, on_readable, c, &p->read_id) != 0)
    return -1;
  p->ctx = ctx;
  p->watching = true;
  p->end = end;
  return 0;
}

int pxut_start_async_timer(uint64_t taskid, int seconds, evContext ctx, evTimerFunc fn) {
  auto it = g_children.find(taskid);
  if (it == g_children.end()) {
    errno = ENOENT;
    return -1;
  }
  if (seconds <= 0 || fn == nullptr) {
    errno = EINVAL;
    return -1;
  }
  pxut_child_t *c = it->second;
  ChildPriv *p = priv(c);
  // An earlier timer is cleared on the context it was set on, or on ctx when none was stored. The
  // new timer fires once (interval 0), and last_ref is reset so the period counts from now.
  if (p->timer_on)
    evClearTimer(p->ctx.opaque != nullptr ? p->ctx : ctx, p->timer);
  p->period = tavix::base::scaled(std::chrono::seconds(seconds));
  p->timer_fn = fn;
  p->ctx = ctx;
  p->last_ref = evNowTime();
  if (evSetTimer(ctx, fn, c, evAddTime(evNowTime(), to_ts(p->period)), evConsTime(0, 0),
                 &p->timer) != 0)
    return -1;
  p->timer_on = true;
  return 0;
}

void pxut_async_timer_auto_release(evContext ctx, void *uap, struct timespec, struct timespec) {
  auto *c = static_cast<pxut_child_t *>(uap);
  if (!alive(c))
    return;
  ChildPriv *p = priv(c);
  // The timer fired once and is no longer registered, so timer_on is cleared before
  // pxut_release_child could clear it.
  p->timer_on = false;
  // With a 60 s period set at t=0 and a lookup at t=40, it fires at 60, due is 100, and it is
  // re-armed for 100 with this function; without a further lookup the child is released then.
  struct timespec due = evAddTime(p->last_ref, to_ts(p->period));
  if (evCmpTime(due, evNowTime()) > 0) {
    // Looked up since the timer was set: wait for the rest of the period.
    if (evSetTimer(ctx, pxut_async_timer_auto_release, c, due, evConsTime(0, 0), &p->timer) == 0)
      p->timer_on = true;
    return;
  }
  pxut_release_child(c);
}

int pxut_close(pxut_child_t *c) {
  if (c == nullptr || !alive(c)) {
    errno = EINVAL;
    return -1;
  }
  // Only the request side closes; the reply can still be read.
  pox_close_input(c->pc_pox);
  return 0;
}

int pxut_signal_child(pxut_child_t *c, int sig) {
  if (c == nullptr || !alive(c)) {
    errno = EINVAL;
    return -1;
  }
  // ESRCH once the child has exited or has no pid.
  if (c->pc_state != PXUT_RUNNING || c->pc_pid <= 0) {
    errno = ESRCH;
    return -1;
  }
  return kill(c->pc_pid, sig);
}

// The watch and timer go first so no event reaches the record; a running child gets SIGTERM but is
// not waited for. The record leaves both tables before free_fn runs, so pxut_signal_child or
// pxut_release_child on it inside free_fn fail with EINVAL.
int pxut_release_child(pxut_child_t *c) {
  if (c == nullptr || !alive(c)) {
    errno = EINVAL;
    return -1;
  }
  ChildPriv *p = priv(c);
  stop_watch(c);
  if (p->timer_on)
    evClearTimer(p->ctx, p->timer);
  if (c->pc_state == PXUT_RUNNING && c->pc_pid > 0)
    kill(c->pc_pid, SIGTERM);
  auto it = g_children.find(c->pc_taskid);
  // The table entry is erased only when it is this record.
  if (it != g_children.end() && it->second == c)
    g_children.erase(it);
  g_alive.erase(c);
  if (p->data != nullptr && p->free_fn != nullptr)
    p->free_fn(p->data);
  pox_free(c->pc_pox);
  std::free(c->pc_user);
  std::free(c->pc_command);
  delete p;
  std::free(c);
  return 0;
}

void pxut_set_user_data(pxut_child_t *c, void *data, void (*free_fn)(void *)) {
  if (c == nullptr || !alive(c))
    return;
  // Data set earlier is replaced without being freed.
  priv(c)->data = data;
  priv(c)->free_fn = free_fn;
}
void *pxut_get_user_data(const pxut_child_t *c) {
  return c != nullptr ? static_cast<ChildPriv *>(c->pc_private)->data : nullptr;
}
void *pxut_detach_user_data(pxut_child_t *c) {
  if (c == nullptr || !alive(c))
    return nullptr;
  void *d = priv(c)->data;
  priv(c)->data = nullptr;
  priv(c)->free_fn = nullptr;
  return d;
}

// Only a running record with this pid matches; exited or released ones give 1. While the output is
// watched it is drained now; if still open afterwards, the callbacks wait for EOF through
// on_readable. Otherwise a first callback not yet run runs, then the second; the flags keep either
// from running twice.
int pxut_notify_sigchld(pid_t pid, int status) {
  pxut_child_t *c = nullptr;
  for (auto &[id, ch] : g_children)
    if (ch->pc_pid == pid && ch->pc_state == PXUT_RUNNING) {
      c = ch;
      break;
    }
  if (c == nullptr)
    return 1;
  c->pc_state = PXUT_EXITED;
  c->pc_exit_status = status;
  c->pc_end_time = time(nullptr);
  ChildPriv *p = priv(c);
  if (p->watching) {
    // What the process wrote before it ended is in the pipe now.
    if (!pump(c))
      return 0;
    if (p->watching)
      return 0; // a descendant still holds the output open: it ends later
  }
  if (!p->first_called && !call_end(c, false))
    return 0;
  call_end(c, true);
  return 0;
}

void pxut_release_all(void) {
  // begin() is taken anew each time because each release erases its entry; end callbacks don't
  // run, free_fn does.
  while (!g_children.empty())
    pxut_release_child(g_children.begin()->second);
}

int pxut_child_count(void) {
  return static_cast<int>(g_children.size());
}

} // extern "C"
