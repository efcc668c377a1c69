/*
 * FIPS mode, crypto support and the kernel call gate of libpelsa.
 *
 * The kernel holds the system's FIPS level behind the vendor call gate
 * `qvtrsys`. A level above 0 is FIPS mode, 0 is not FIPS, below 0 means no
 * level could be obtained. The cached readers ask the kernel once per process.
 */
#ifndef TAVIX_PELSA_FIPS_MODE_H
#define TAVIX_PELSA_FIPS_MODE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FIPS_LEVEL_UNKNOWN (-666) /* cache value before the first query */

/* Gate operations. */
#define QVTRSYS_OP_FIPS_ERROR 6
#define QVTRSYS_OP_CPUSET_ADD 14
#define QVTRSYS_OP_CPUSET_DELETE 15
#define QVTRSYS_OP_FIPS_SET 16
#define QVTRSYS_OP_FIPS_GET 17

/* Argument of QVTRSYS_OP_FIPS_ERROR. */
typedef struct qvtrsys_fips_error {
  uint32_t fe_code;       /* the caller's error code */
  uint32_t fe_length;     /* message length, at most 255 */
  const char *fe_message; /* message text */
} qvtrsys_fips_error_t;

/* Size of one process record of tavix_kinfo_getallproc, and the offset of its
 * process-id word. */
#define TAVIX_KINFO_PROC_SIZE 1088
#define TAVIX_KINFO_PROC_PID_OFFSET 72

/* The gate: runs operation op with arg in the vendor system-call module.
 * Returns the operation's result, or -1 when the module is not loaded. */
int qvtrsys(int op, void *arg);

/* Reports a failed crypto self-test to the kernel (the message is cut to 255
 * characters) and aborts the process. Never returns. */
void fips_error(int code, const char *fmt, ...) __attribute__((noreturn, format(printf, 2, 3)));

/* The cached FIPS level; -3 when the kernel could not be asked (cached too). */
int fips_level(void);
/* The FIPS level asked of the kernel now; -3 on failure. */
int sys_fips_level(void);
/* Sets the kernel's level. Returns 0 (the cache then takes the kernel's
 * answer, FIPS_LEVEL_UNKNOWN when negative) or the gate's non-zero result
 * (the cache is left alone). fips_level_set is the same function. */
int sys_fips_level_set(int level);
int fips_level_set(int level);
/* Sets the process's cache only (negative: FIPS_LEVEL_UNKNOWN). */
void setMyFipsLevel(int level);

/* Crypto mode from the cached level: 2 FIPS, 3 not FIPS, 0 unknown.
 * qeks_support_is and __qeks_support_is are the same function. */
int qeks_crypto_mode(void);
int qeks_support_is(void);
int __qeks_support_is(void);

/* 1 when the image's FIPS marker "/etc/rc.fips" (resp. the crypto-test marker
 * "/opt/etc/rc.fips-optest") passes the verified open, else 0; cached. */
int is_fips_lc_fips(void);
int is_fips_optest(void);

/* Creates a cpuset; stores the new id (or -1 when the gate fails) in *id and
 * returns 0; -1 for a NULL pointer. */
int cpuset_add(int *id);
/* Deletes a cpuset: 22 (EINVAL) for id 0, else the gate's result. */
int cpuset_delete(int id);

/* A snapshot of every process: an array of *count records of
 * TAVIX_KINFO_PROC_SIZE bytes sorted by process id, which the caller frees;
 * NULL on failure (*count is 0, except when the size query itself failed,
 * which leaves it untouched). */
void *tavix_kinfo_getallproc(int *count);

/* The vendor enterprise number that starts the process-record MIB. */
#define TAVIX_VENDOR_MIB 2048

#ifdef __cplusplus
}
#endif

#endif
