// Kernel processes and threads of the shim: each is a host thread that
// carries its own kernel identity (its name, root) and counts as runnable
// until it sleeps or ends, so kern_kthreads_settle() can wait for a step to
// finish. Records are kept for the life of the process.
#include <kern/kthread.h>
#include <kern/malloc.h>
#include <kern/shim.h>
#include <kern/systm.h>

#include <pthread.h>

#include "shim_internal.h"

namespace {

struct kthread_rec {
  void (*func)(void *);
  void *arg;
  char name[20];
  struct proc proc;
  struct ucred cred;
  struct thread td;
  kthread_rec *next;
};

// Every record stays listed: the proc and thread records handed out remain
// valid after the thread ends, as the kernel's zombie records would.
pthread_mutex_t list_lock = PTHREAD_MUTEX_INITIALIZER;
kthread_rec *all_kthreads;

void *kthread_main(void *p) {
  auto *k = static_cast<kthread_rec *>(p);
  tavix::kernel::mark_kthread();
  kern_set_thread_identity(k->name, 0);
  k->func(k->arg);
  kthread_exit();
}

int start(void (*func)(void *), void *arg, struct proc **newpp, struct thread **newtdp,
          const char *fmt, va_list ap) {
  auto *k = static_cast<kthread_rec *>(malloc(sizeof(kthread_rec), M_DEVBUF, M_WAITOK | M_ZERO));
  k->func = func;
  k->arg = arg;
  vsnprintf(k->name, sizeof(k->name), fmt, ap);
  strlcpy(k->proc.p_comm, k->name, sizeof(k->proc.p_comm));
  k->proc.p_ucred = &k->cred;
  k->td.td_proc = &k->proc;
  k->td.td_ucred = &k->cred;
  strlcpy(k->td.td_name, k->name, sizeof(k->td.td_name));
  pthread_mutex_lock(&list_lock);
  k->next = all_kthreads;
  all_kthreads = k;
  pthread_mutex_unlock(&list_lock);
  tavix::kernel::kthread_started();
  pthread_t t;
  if (pthread_create(&t, nullptr, kthread_main, k) != 0) {
    tavix::kernel::kthread_ended();
    return ENOMEM;
  }
  pthread_detach(t);
  if (newpp != nullptr) {
    *newpp = &k->proc;
  }
  if (newtdp != nullptr) {
    *newtdp = &k->td;
  }
  return 0;
}

} // namespace

extern "C" {

int kproc_create(void (*func)(void *), void *arg, struct proc **newpp, int flags, int pages,
                 const char *fmt, ...) {
  (void)flags;
  (void)pages;
  va_list ap;
  va_start(ap, fmt);
  int error = start(func, arg, newpp, nullptr, fmt, ap);
  va_end(ap);
  return error;
}

int kthread_add(void (*func)(void *), void *arg, struct proc *p, struct thread **newtdp, int flags,
                int pages, const char *fmt, ...) {
  (void)p;
  (void)flags;
  (void)pages;
  va_list ap;
  va_start(ap, fmt);
  int error = start(func, arg, nullptr, newtdp, fmt, ap);
  va_end(ap);
  return error;
}

void kthread_exit(void) {
  tavix::kernel::kthread_ended();
  pthread_exit(nullptr);
}

void kproc_exit(int ecode) {
  (void)ecode;
  kthread_exit();
}

} // extern "C"
