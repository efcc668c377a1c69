/*
 * Per-process session files: small files a process leaves for its login
 * session, found by its descendants by walking up the parent chain.
 *
 *   kind 0, permissions: "/var/run/<pid>.perm"
 *   kind 1, environment: "/var/run/<pid>.env"
 *   kind 2, class:       "/tmp/<pid>.class"
 *
 * Returned paths point into process-wide 1024-byte buffers that the next call
 * of the same family overwrites; lookups that find nothing return "", never
 * NULL. Single-threaded use only. Paths resolve under $TAVIX_ROOT, except in
 * a set-user-id or set-group-id process, where the caller sets it.
 */
#ifndef TAVIX_PELSA_SESSION_FILES_H
#define TAVIX_PELSA_SESSION_FILES_H

#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The suffixes of kinds 0 and 1. */
extern const char *file_suffix[2];

/* The parent of pid, or 0 when it cannot be read. */
pid_t get_ppid(pid_t pid);

/* The nearest permissions / environment / class file from pid (0: this
 * process) up the parent chain; a file owned by this process is adopted and
 * removed at exit. "" when none exists. get_file takes the kind 0 or 1.
 * A class file counts only when it is a regular file (not a symbolic link)
 * owned by root or by the real user; in a set-user-id or set-group-id
 * process only one owned by root and writable by nobody else. */
char *get_perm_file(pid_t pid);
char *get_env_file(pid_t pid);
char *get_file(pid_t pid, int kind);
char *get_class_file_pname(pid_t pid);

/* The nearest class file from pid (0: this process), found and checked as
 * get_class_file_pname does, opened for reading: the caller reads and closes
 * the very descriptor that was checked, so nobody can swap the file between
 * the check and the read. Its path is left where get_class_file_pname puts
 * it. -1 with errno ENOENT when there is none. Nothing is removed at exit. */
int open_class_file(pid_t pid);

/* Name this process's (or the given pid's) file of a kind and register its
 * removal at exit; the caller creates the file. Return the path. */
char *create_perm_file(void);
char *create_perm_file_pid(pid_t pid);
char *create_env_file(void);
char *create_env_file_pid(pid_t pid);
char *rad_class_file_pname(pid_t pid);

/* Remove this process's file of a kind; unlink's result. delete_file takes
 * the kind 0, 1 or 2 and deletes nothing (returning -1) for others. */
int delete_perm_file(void);
int delete_env_file(void);
int delete_class_file(void);
int delete_file(int kind);

/* Remove another process's file; failures other than a missing file are
 * logged at LOG_INFO. */
void delete_perm_file_by_pid(pid_t pid);
void delete_env_file_by_pid(pid_t pid);
void delete_class_file_by_pid(pid_t pid);

/* fprintf(stream, fmt, value, string without its double quotes); string must
 * not be NULL. */
int write_to_perm_file(FILE *stream, const char *fmt, const char *value, const char *string);
/* fprintf(stream, fmt, first, second). */
int write_to_env_file(FILE *stream, const char *fmt, const char *first, const char *second);

#ifdef __cplusplus
}
#endif

#endif
