// Character devices (kern/conf.h): a table of device entries and one of
// open descriptors, both under one lock; entry points run without it.
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <vector>

#include <kern/conf.h>
#include <kern/errno.h>
#include <kern/systm.h>

namespace {

// Each descriptor keeps its device and only the FREAD and FWRITE bits it was opened with. The
// device holds one reference for the descriptor, taken in kern_dev_open and dropped in
// kern_dev_close.
struct open_file {
  struct cdev *dev;
  int flags;
};

// dev_lock guards devs, files, next_fd, and each entry's si_refs and si_gone.
pthread_mutex_t dev_lock = PTHREAD_MUTEX_INITIALIZER;
std::vector<struct cdev *> *devs; // live entries
std::map<int, open_file> *files;  // descriptor -> open device
// Descriptors start at 3 and only grow, so a closed number is never handed out again.
int next_fd = 3;

// Call with dev_lock held. It searches the live entries by exact name and returns nullptr when
// none matches or no device was ever made.
struct cdev *find_locked(const char *name) {
  if (devs != nullptr) {
    for (struct cdev *d : *devs) {
      if (strcmp(d->si_name, name) == 0) {
        return d;
      }
    }
  }
  return nullptr;
}

// Mode bits of the class the user falls in; root passes.
bool mode_allows(const struct cdev *d, uid_t uid, int flags) {
  if (uid == 0) {
    return true;
  }
  // Only the owner bits (shift 6) and the other bits (shift 0) are checked; group bits are never
  // read. With perms 0640 and FREAD|FWRITE, need is 6: the owner gets (0640>>6)&6 = 6 and is
  // allowed, while any other non-root uid gets 0640&6 = 0 and is refused.
  int shift = uid == d->si_owner ? 6 : 0;
  int need = ((flags & FREAD) ? 4 : 0) | ((flags & FWRITE) ? 2 : 0);
  return ((d->si_perms >> shift) & need) == need;
}

// Call with dev_lock held. The entry is deleted only when it has been destroyed and its last
// holder leaves; a live device at zero references stays.
void release_locked(struct cdev *d) {
  if (--d->si_refs == 0 && d->si_gone) {
    delete d;
  }
}

// The open file of a descriptor, taken out of the table when closing.
bool lookup_file(int fd, bool remove, open_file *out) {
  // The entry is copied out so the caller can use it after the lock drops. Removing it on close
  // makes a second close of the same descriptor return EBADF.
  pthread_mutex_lock(&dev_lock);
  bool found = false;
  if (files != nullptr) {
    auto it = files->find(fd);
    if (it != files->end()) {
      *out = it->second;
      found = true;
      if (remove) {
        files->erase(it);
      }
    }
  }
  pthread_mutex_unlock(&dev_lock);
  return found;
}

} // namespace

extern "C" {

struct cdev *make_dev(struct cdevsw *devsw, int unit, uid_t uid, gid_t gid, int perms,
                      const char *fmt, ...) {
  (void)unit;
  auto *d = new struct cdev();
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(d->si_name, sizeof(d->si_name), fmt, ap);
  va_end(ap);
  d->si_devsw = devsw;
  d->si_owner = uid;
  d->si_group = gid;
  d->si_perms = perms;
  pthread_mutex_lock(&dev_lock);
  // The check and the insert run under one lock, so two callers with the same name cannot both add
  // an entry. A name cut short by si_name's size can collide here.
  if (find_locked(d->si_name) != nullptr) {
    pthread_mutex_unlock(&dev_lock);
    delete d;
    return nullptr;
  }
  if (devs == nullptr) {
    devs = new std::vector<struct cdev *>;
  }
  devs->push_back(d);
  pthread_mutex_unlock(&dev_lock);
  return d;
}

void destroy_dev(struct cdev *dev) {
  if (dev == nullptr) {
    return;
  }
  pthread_mutex_lock(&dev_lock);
  for (auto it = devs->begin(); it != devs->end(); ++it) {
    if (*it == dev) {
      devs->erase(it);
      break;
    }
  }
  // The entry is marked gone, then a reference is taken and dropped so that release_locked
  // decides. It is deleted now if no descriptor holds it, otherwise at the last close.
  dev->si_gone = 1;
  dev->si_refs++;
  release_locked(dev);
  pthread_mutex_unlock(&dev_lock);
}

int kern_cdev_exists(const char *name) {
  pthread_mutex_lock(&dev_lock);
  int found = find_locked(name) != nullptr;
  pthread_mutex_unlock(&dev_lock);
  return found;
}

int kern_dev_open(const char *name, int flags) {
  struct thread *td = curthread;
  pthread_mutex_lock(&dev_lock);
  struct cdev *d = find_locked(name);
  if (d == nullptr) {
    pthread_mutex_unlock(&dev_lock);
    return -ENOENT;
  }
  // Permission uses the calling thread's effective uid. Errors come back negated, so any
  // non-negative result is a descriptor.
  if (!mode_allows(d, td->td_ucred->cr_uid, flags)) {
    pthread_mutex_unlock(&dev_lock);
    return -EACCES;
  }
  // The reference is taken before unlocking, so a destroy_dev that races with d_open cannot delete
  // the entry. d_open runs without the lock, so it may call back into this table.
  d->si_refs++;
  pthread_mutex_unlock(&dev_lock);
  int err = d->si_devsw->d_open != nullptr ? d->si_devsw->d_open(d, flags, 0, td) : 0;
  pthread_mutex_lock(&dev_lock);
  if (err != 0) {
    // When d_open fails, its reference is dropped and no descriptor is made.
    release_locked(d);
    pthread_mutex_unlock(&dev_lock);
    return -err;
  }
  if (files == nullptr) {
    files = new std::map<int, open_file>;
  }
  int fd = next_fd++;
  (*files)[fd] = open_file{d, flags & (FREAD | FWRITE)};
  pthread_mutex_unlock(&dev_lock);
  return fd;
}

int kern_dev_ioctl(int fd, unsigned long cmd, void *data) {
  open_file f;
  if (!lookup_file(fd, false, &f)) {
    // Unlike open, ioctl and close return positive error numbers.
    return EBADF;
  }
  if (f.dev->si_devsw->d_ioctl == nullptr) {
    return ENOTTY;
  }
  size_t len = IOCPARM_LEN(cmd);
  // The driver sees a zeroed private buffer one byte longer than the encoded length. Caller data
  // is copied in only for IOC_IN and copied back only for IOC_OUT when d_ioctl returns 0.
  std::vector<char> copy(len + 1, 0);
  if ((cmd & IOC_IN) != 0 && len > 0) {
    memcpy(copy.data(), data, len);
  }
  int err = f.dev->si_devsw->d_ioctl(f.dev, cmd, copy.data(), f.flags, curthread);
  if (err == 0 && (cmd & IOC_OUT) != 0 && len > 0) {
    memcpy(data, copy.data(), len);
  }
  return err;
}

int kern_dev_close(int fd) {
  open_file f;
  // The descriptor leaves the table before d_close runs. The device's reference is dropped
  // afterwards, so the entry outlives the close call.
  if (!lookup_file(fd, true, &f)) {
    return EBADF;
  }
  int err = f.dev->si_devsw->d_close != nullptr
                ? f.dev->si_devsw->d_close(f.dev, f.flags, 0, curthread)
                : 0;
  pthread_mutex_lock(&dev_lock);
  release_locked(f.dev);
  pthread_mutex_unlock(&dev_lock);
  return err;
}

} // extern "C"
