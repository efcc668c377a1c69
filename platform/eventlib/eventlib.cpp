// Poll-based dispatch loop. Watches, timers and listeners are kept in maps
// keyed by ids that are never reused, so a callback may remove any of them
// (itself included) and the loop only ever calls entries that still exist:
// every dispatch step works on a snapshot of ids and looks each one up again.
//
// The watches of each descriptor are indexed by descriptor (ids in the order
// they were set), and the poll set is kept between iterations and rebuilt
// only after a watch was added or removed, so an iteration costs the poll
// and the ready descriptors, not a walk over every watch.
#include "eventlib.h"

#include "logging.h"
#include "tavix/base/annotated_mutex.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kMagic = 0x65764c62; // "evLb": a live context

struct FileWatch {
  int fd;
  int mask;
  evFileFunc func;
  void *uap;
};

struct Timer {
  int64_t due_ns;
  int64_t inter_ns;
  uint64_t seq;
  evTimerFunc func;
  void *uap;
};

// A listener's read watch is dropped while the process is out of descriptors
// (the pending connection would keep the socket readable and the loop would
// spin on a failing accept); a timer puts it back after kAcceptPauseNs.
struct Listener {
  int fd;
  evConnFunc func;
  void *uap;
  uint64_t watch;         // 0 while paused
  uint64_t resume_timer;  // 0 unless paused
  bool exhausted = false; // out of descriptors was logged; cleared by the next accept
};

constexpr int64_t kAcceptPauseNs = 100 * 1000 * 1000;

struct Context {
  uint32_t magic = kMagic;
  uint64_t next_id = 1; // ids are never reused; 0 names nothing
  uint64_t next_seq = 0;
  std::map<uint64_t, FileWatch> files;
  std::map<int, std::vector<uint64_t>> by_fd; // descriptor -> its watch ids, oldest first
  std::vector<struct pollfd> pfds;            // the poll set, valid unless pfds_dirty
  bool pfds_dirty = true;
  bool pfds_signals = false; // whether pfds starts with the signal pipe
  std::map<uint64_t, Timer> timers;
  std::map<std::pair<int64_t, uint64_t>, uint64_t> timer_queue; // (due, seq) -> id
  std::map<uint64_t, Listener> listeners;
  bool stop = false;
  int debug = 0;
  FILE *debug_out = nullptr;
};

Context *ctx_of(evContext c) {
  auto *p = static_cast<Context *>(c.opaque);
  return p != nullptr && p->magic == kMagic ? p : nullptr;
}

void *id_ptr(uint64_t id) {
  return reinterpret_cast<void *>(static_cast<uintptr_t>(id));
}
uint64_t id_of(void *p) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

int64_t to_ns(struct timespec t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}
struct timespec from_ns(int64_t ns) {
  struct timespec t;
  t.tv_sec = static_cast<time_t>(ns / 1000000000);
  t.tv_nsec = static_cast<long>(ns % 1000000000);
  return t;
}
int64_t now_ns() {
  return to_ns(evNowTime());
}

int sig_read_fd_value();

void add_watch(Context *c, uint64_t id, const FileWatch &w) {
  c->files[id] = w;
  c->by_fd[w.fd].push_back(id);
  c->pfds_dirty = true;
}

uint64_t add_timer(Context *c, int64_t due_ns, int64_t inter_ns, evTimerFunc func, void *uap) {
  uint64_t n = c->next_id++;
  Timer t{due_ns, inter_ns, c->next_seq++, func, uap};
  c->timers[n] = t;
  c->timer_queue[{t.due_ns, t.seq}] = n;
  return n;
}

// Removes a timer; false when it does not exist (a one-shot timer that fired).
bool remove_timer(Context *c, uint64_t id) {
  auto it = c->timers.find(id);
  if (it == c->timers.end())
    return false;
  c->timer_queue.erase({it->second.due_ns, it->second.seq});
  c->timers.erase(it);
  return true;
}

// Removes a watch; false when it does not exist.
bool remove_watch(Context *c, uint64_t id) {
  auto it = c->files.find(id);
  if (it == c->files.end())
    return false;
  auto fit = c->by_fd.find(it->second.fd);
  if (fit != c->by_fd.end()) {
    auto &ids = fit->second;
    for (auto i = ids.begin(); i != ids.end(); ++i)
      if (*i == id) {
        ids.erase(i);
        break;
      }
    if (ids.empty())
      c->by_fd.erase(fit);
  }
  c->files.erase(it);
  c->pfds_dirty = true;
  return true;
}

// One pollfd per watched descriptor (in descriptor order) with the union of
// its watches' events, after the signal pipe when the loop runs handlers.
void rebuild_poll_set(Context *c, bool signals) {
  c->pfds.clear();
  if (signals)
    c->pfds.push_back({sig_read_fd_value(), POLLIN, 0});
  for (auto &[fd, ids] : c->by_fd) {
    short e = 0;
    for (uint64_t id : ids) {
      auto it = c->files.find(id);
      int mask = it != c->files.end() ? it->second.mask : 0;
      if (mask & EV_READ)
        e |= POLLIN;
      if (mask & EV_WRITE)
        e |= POLLOUT;
      if (mask & EV_EXCEPT)
        e |= POLLPRI;
    }
    c->pfds.push_back({fd, e, 0});
  }
  c->pfds_dirty = false;
  c->pfds_signals = signals;
}

void debug(Context *c, const char *what, long a, long b) {
  if (c->debug > 0)
    fprintf(c->debug_out != nullptr ? c->debug_out : stderr, "ev: %s %ld %ld\n", what, a, b);
}

// ---- Signals through the self-pipe ---------------------------------------

std::atomic<int> sig_read_fd{-1};
std::atomic<int> sig_write_fd{-1};

int sig_read_fd_value() {
  return sig_read_fd.load();
}
volatile sig_atomic_t sig_pending[NSIG];
std::atomic<void (*)(int)> sig_handlers[NSIG];
// Serialises the one-time creation of the self-pipe. The descriptors are
// atomics that the signal handler and the loop read without it.
tavix::base::Mutex sig_mu;

void on_signal(int signo) {
  int saved = errno;
  if (signo > 0 && signo < NSIG)
    sig_pending[signo] = 1;
  int fd = sig_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    char b = 0;
    ssize_t r = write(fd, &b, 1); // full pipe: a wake-up is already pending
    (void)r;
  }
  errno = saved;
}

int ensure_sig_pipe() {
  tavix::base::LockGuard<tavix::base::Mutex> g(sig_mu);
  if (sig_read_fd.load() >= 0)
    return 0;
  int p[2];
  if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0)
    return -1;
  sig_read_fd.store(p[0]);
  sig_write_fd.store(p[1]);
  return 0;
}

void run_signal_handlers(Context *c) {
  int fd = sig_read_fd.load();
  char buf[64];
  while (fd >= 0 && read(fd, buf, sizeof buf) > 0) {
  }
  for (int s = 1; s < NSIG && !c->stop; ++s) {
    if (sig_pending[s] == 0)
      continue;
    sig_pending[s] = 0;
    void (*h)(int) = sig_handlers[s].load();
    debug(c, "signal", s, h != nullptr);
    if (h != nullptr)
      h(s);
  }
}

// ---- Dispatch -------------------------------------------------------------

void run_timers(Context *c) {
  int64_t now = now_ns();
  std::vector<uint64_t> due;
  for (auto &[key, id] : c->timer_queue) {
    if (key.first > now)
      break;
    due.push_back(id);
  }
  for (uint64_t id : due) {
    if (c->stop)
      return;
    auto it = c->timers.find(id);
    if (it == c->timers.end())
      continue;
    Timer t = it->second;
    c->timer_queue.erase({t.due_ns, t.seq});
    if (t.inter_ns > 0) {
      // Keep the period; skip whole periods the loop missed instead of bursting.
      int64_t next = t.due_ns + t.inter_ns;
      if (next <= now)
        next = now + t.inter_ns;
      it->second.due_ns = next;
      it->second.seq = c->next_seq++;
      c->timer_queue[{next, it->second.seq}] = id;
    } else {
      c->timers.erase(it);
    }
    debug(c, "timer", static_cast<long>(id), 0);
    t.func(evContext{c}, t.uap, from_ns(t.due_ns), from_ns(t.inter_ns));
  }
}

int poll_timeout_ms(Context *c) {
  if (c->timer_queue.empty())
    return -1;
  int64_t wait = c->timer_queue.begin()->first.first - now_ns();
  if (wait <= 0)
    return 0;
  int64_t ms = (wait + 999999) / 1000000;
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

int run_loop(Context *c, bool signals) {
  if (signals && ensure_sig_pipe() != 0)
    return -1;
  c->stop = false;
  std::vector<uint64_t> ids; // the watches of one ready descriptor
  while (!c->stop) {
    if (c->pfds_dirty || c->pfds_signals != signals)
      rebuild_poll_set(c, signals);
    int n = poll(c->pfds.data(), c->pfds.size(), poll_timeout_ms(c));
    if (n < 0 && errno != EINTR) {
      int e = errno;
      logging(LOG_ERR, "evMainLoop: poll: %s", strerror(e));
      errno = e;
      return -1;
    }
    if (signals)
      run_signal_handlers(c);
    if (c->stop)
      break;
    run_timers(c);
    if (n <= 0)
      continue;
    // Callbacks may add or remove watches, which only marks the set for
    // rebuilding: the array stays as poll filled it until the next iteration.
    int seen = 0;
    for (size_t i = 0; i < c->pfds.size() && seen < n; ++i) {
      if (c->stop)
        break;
      const struct pollfd p = c->pfds[i];
      if (p.revents == 0)
        continue;
      ++seen;
      if (signals && p.fd == sig_read_fd.load())
        continue;
      ids.clear();
      auto fit = c->by_fd.find(p.fd);
      if (fit != c->by_fd.end())
        ids = fit->second;
      if (p.revents & POLLNVAL) {
        // The descriptor was closed under its watches: drop them, or the loop spins.
        logging(LOG_ERR, "evMainLoop: descriptor %d closed while watched; %zu watch(es) removed",
                p.fd, ids.size());
        for (uint64_t id : ids)
          remove_watch(c, id);
        continue;
      }
      for (uint64_t id : ids) {
        if (c->stop)
          break;
        auto it = c->files.find(id);
        if (it == c->files.end())
          continue;
        FileWatch w = it->second;
        int ready = 0;
        if ((w.mask & EV_READ) && (p.revents & (POLLIN | POLLHUP | POLLERR)))
          ready |= EV_READ;
        if ((w.mask & EV_WRITE) && (p.revents & (POLLOUT | POLLHUP | POLLERR)))
          ready |= EV_WRITE;
        if ((w.mask & EV_EXCEPT) && (p.revents & POLLPRI))
          ready |= EV_EXCEPT;
        if (ready == 0)
          continue;
        debug(c, "fd", w.fd, ready);
        w.func(evContext{c}, w.uap, w.fd, ready);
      }
    }
  }
  return 0;
}

void accept_ready(evContext ctx, void *uap, int fd, int);

void resume_accept(evContext ctx, void *uap, struct timespec, struct timespec) {
  Context *c = ctx_of(ctx);
  auto it = c->listeners.find(id_of(uap));
  if (it == c->listeners.end())
    return;
  it->second.resume_timer = 0;
  uint64_t n = c->next_id++;
  add_watch(c, n, FileWatch{it->second.fd, EV_READ, accept_ready, uap});
  it->second.watch = n;
}

// Out of descriptors: stop watching the listener for a short while (logged
// once until an accept succeeds again), so the loop sleeps instead of spinning.
// Pending peers wait in the backlog and are taken once descriptors are free.
void pause_accept(Context *c, uint64_t id, Listener &l, int err) {
  if (!l.exhausted)
    logging(LOG_ERR,
            "evListen: descriptor %d: accept: %s; new connections wait until "
            "descriptors are free",
            l.fd, strerror(err));
  l.exhausted = true;
  remove_watch(c, l.watch);
  l.watch = 0;
  l.resume_timer = add_timer(c, now_ns() + kAcceptPauseNs, 0, resume_accept, id_ptr(id));
}

void accept_ready(evContext ctx, void *uap, int fd, int) {
  Context *c = ctx_of(ctx);
  auto it = c->listeners.find(id_of(uap));
  if (it == c->listeners.end())
    return;
  Listener l = it->second;
  struct sockaddr_storage ra, la;
  socklen_t ralen = sizeof ra, lalen = sizeof la;
  int nfd = accept4(fd, reinterpret_cast<struct sockaddr *>(&ra), &ralen, SOCK_CLOEXEC);
  if (nfd < 0) {
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED)
      return;
    if (e == EMFILE || e == ENFILE)
      pause_accept(c, id_of(uap), it->second, e);
    errno = e;
    l.func(ctx, l.uap, -1, nullptr, 0, nullptr, 0);
    return;
  }
  if (it->second.exhausted) {
    it->second.exhausted = false;
    logging(LOG_NOTICE, "evListen: descriptor %d: accepting connections again", fd);
  }
  if (getsockname(nfd, reinterpret_cast<struct sockaddr *>(&la), &lalen) != 0)
    lalen = 0;
  l.func(ctx, l.uap, nfd, &la, static_cast<int>(lalen), &ra, static_cast<int>(ralen));
}

} // namespace

extern "C" {

struct timespec evConsTime(time_t sec, long nsec) {
  struct timespec t;
  t.tv_sec = sec;
  t.tv_nsec = nsec;
  return t;
}

struct timespec evAddTime(struct timespec a, struct timespec b) {
  struct timespec t;
  t.tv_sec = a.tv_sec + b.tv_sec;
  t.tv_nsec = a.tv_nsec + b.tv_nsec;
  if (t.tv_nsec >= 1000000000) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000;
  }
  return t;
}

struct timespec evNowTime(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

int evCmpTime(struct timespec a, struct timespec b) {
  if (a.tv_sec != b.tv_sec)
    return a.tv_sec < b.tv_sec ? -1 : 1;
  if (a.tv_nsec != b.tv_nsec)
    return a.tv_nsec < b.tv_nsec ? -1 : 1;
  return 0;
}

int evCreate(evContext *ctx) {
  if (ctx == nullptr) {
    errno = EINVAL;
    return -1;
  }
  auto *c = new (std::nothrow) Context;
  if (c == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  ctx->opaque = c;
  return 0;
}

int evDestroy(evContext ctx) {
  Context *c = ctx_of(ctx);
  if (c == nullptr) {
    errno = EINVAL;
    return -1;
  }
  c->magic = 0;
  delete c;
  return 0;
}

void evSetDebug(evContext ctx, int level, FILE *output) {
  if (Context *c = ctx_of(ctx)) {
    c->debug = level;
    c->debug_out = output;
  }
}

int evSelectFD(evContext ctx, int fd, int mask, evFileFunc func, void *uap, evFileID *id) {
  Context *c = ctx_of(ctx);
  if (c == nullptr || fd < 0 || func == nullptr || mask == 0 ||
      (mask & ~(EV_READ | EV_WRITE | EV_EXCEPT)) != 0) {
    errno = EINVAL;
    return -1;
  }
  uint64_t n = c->next_id++;
  add_watch(c, n, FileWatch{fd, mask, func, uap});
  if (id != nullptr)
    id->opaque = id_ptr(n);
  return 0;
}

int evDeselectFD(evContext ctx, evFileID id) {
  Context *c = ctx_of(ctx);
  if (c == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (!remove_watch(c, id_of(id.opaque))) {
    errno = ENOENT;
    return -1;
  }
  return 0;
}

int evSetTimer(evContext ctx, evTimerFunc func, void *uap, struct timespec due,
               struct timespec inter, evTimerID *id) {
  Context *c = ctx_of(ctx);
  if (c == nullptr || func == nullptr || due.tv_nsec < 0 || due.tv_nsec >= 1000000000 ||
      inter.tv_nsec < 0 || inter.tv_nsec >= 1000000000 || inter.tv_sec < 0 || due.tv_sec < 0) {
    errno = EINVAL;
    return -1;
  }
  int64_t d = to_ns(due);
  if (d == 0)
    d = now_ns();
  uint64_t n = add_timer(c, d, to_ns(inter), func, uap);
  if (id != nullptr)
    id->opaque = id_ptr(n);
  return 0;
}

int evClearTimer(evContext ctx, evTimerID id) {
  Context *c = ctx_of(ctx);
  if (c == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (!remove_timer(c, id_of(id.opaque))) {
    errno = ENOENT;
    return -1;
  }
  return 0;
}

int evListen(evContext ctx, int fd, int maxconn, evConnFunc func, void *uap, evConnID *id) {
  Context *c = ctx_of(ctx);
  if (c == nullptr || fd < 0 || func == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (listen(fd, maxconn > 0 ? maxconn : SOMAXCONN) != 0)
    return -1;
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0)
    return -1;
  uint64_t n = c->next_id++;
  evFileID w;
  if (evSelectFD(ctx, fd, EV_READ, accept_ready, id_ptr(n), &w) != 0)
    return -1;
  c->listeners[n] = Listener{fd, func, uap, id_of(w.opaque), 0};
  if (id != nullptr)
    id->opaque = id_ptr(n);
  return 0;
}

int evCancelConn(evContext ctx, evConnID id) {
  Context *c = ctx_of(ctx);
  if (c == nullptr) {
    errno = EINVAL;
    return -1;
  }
  auto it = c->listeners.find(id_of(id.opaque));
  if (it == c->listeners.end()) {
    errno = ENOENT;
    return -1;
  }
  remove_watch(c, it->second.watch);
  if (it->second.resume_timer != 0)
    remove_timer(c, it->second.resume_timer);
  close(it->second.fd);
  c->listeners.erase(it);
  return 0;
}

int evMainLoopSync(evContext ctx) {
  Context *c = ctx_of(ctx);
  if (c == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return run_loop(c, false);
}

int evMainLoopSyncSighdl(evContext ctx) {
  Context *c = ctx_of(ctx);
  if (c == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return run_loop(c, true);
}

void evStop(evContext ctx) {
  if (Context *c = ctx_of(ctx))
    c->stop = true;
}

int reg_sig(int signo, void (*handler)(int)) {
  if (signo <= 0 || signo >= NSIG || signo == SIGKILL || signo == SIGSTOP) {
    errno = EINVAL;
    return -1;
  }
  if (ensure_sig_pipe() != 0)
    return -1;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  if (handler == nullptr) {
    sa.sa_handler = SIG_DFL;
    sig_handlers[signo].store(nullptr);
    sig_pending[signo] = 0;
  } else {
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_RESTART;
    sig_handlers[signo].store(handler);
  }
  return sigaction(signo, &sa, nullptr);
}

} // extern "C"
