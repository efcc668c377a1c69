/*
 * Character devices as FreeBSD has them (make_dev(9), struct cdevsw) and,
 * for tests and the boot program, the system calls that reach them:
 * kern_dev_open checks the device's mode bits against the calling thread's
 * user (root passes) and keeps FREAD/FWRITE on the descriptor;
 * kern_dev_ioctl copies an _IOWR request in and out.
 *
 * Leaves out: read, write, poll, mmap and kqueue entry points, clones,
 * device aliases and the devfs rule sets.
 */
#ifndef TAVIX_KERN_CONF_H
#define TAVIX_KERN_CONF_H

#include <kern/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FREAD 0x0001
#define FWRITE 0x0002

#define IOCPARM_SHIFT 13
#define IOCPARM_MASK ((1 << IOCPARM_SHIFT) - 1)
#define IOCPARM_LEN(x) (((x) >> 16) & IOCPARM_MASK)
#define IOC_OUT 0x40000000ul
#define IOC_IN 0x80000000ul
#define IOC_INOUT (IOC_IN | IOC_OUT)
#define _IOC(inout, group, num, len)                                                               \
  ((unsigned long)((inout) | (((len)&IOCPARM_MASK) << 16) | ((group) << 8) | (num)))
#define _IOWR(g, n, t) _IOC(IOC_INOUT, (g), (n), sizeof(t))

struct cdev;
struct thread;
typedef int d_open_t(struct cdev *dev, int oflags, int devtype, struct thread *td);
typedef int d_close_t(struct cdev *dev, int fflag, int devtype, struct thread *td);
typedef int d_ioctl_t(struct cdev *dev, unsigned long cmd, char *data, int fflag,
                      struct thread *td);

#define D_VERSION 0x17122009
struct cdevsw {
  int d_version;
  const char *d_name;
  d_open_t *d_open;
  d_close_t *d_close;
  d_ioctl_t *d_ioctl;
};

struct cdev {
  struct cdevsw *si_devsw;
  char si_name[64];
  uid_t si_owner;
  gid_t si_group;
  int si_perms;
  int si_refs; /* open descriptors */
  int si_gone; /* destroyed while open */
};

/* Creates /dev/<name>; NULL when the name is taken or without memory. */
struct cdev *make_dev(struct cdevsw *devsw, int unit, uid_t uid, gid_t gid, int perms,
                      const char *fmt, ...) __attribute__((format(__printf__, 6, 7)));
/* Removes the entry; open descriptors keep working until closed. */
void destroy_dev(struct cdev *dev);

/* ---- the system calls, for tests ---- */
/* Opens /dev/<name> with FREAD/FWRITE in flags: a descriptor (>= 0), or
 * -ENOENT, -EACCES, or the device's d_open error negated. */
int kern_dev_open(const char *name, int flags);
/* Runs d_ioctl on a copy of the IOCPARM_LEN(cmd) bytes at data, copied back
 * when the command is IOC_OUT; EBADF for an unknown descriptor. */
int kern_dev_ioctl(int fd, unsigned long cmd, void *data);
/* d_close, then the descriptor is gone; EBADF for an unknown descriptor. */
int kern_dev_close(int fd);
/* Whether a character device of that name exists. */
int kern_cdev_exists(const char *name);

#ifdef __cplusplus
}
#endif

#endif
