/*
 * Named platform hooks: a program, or a test, registers a function under a
 * hook name ("phook_tpm_decode_data_with_mek", "re_address", ...); library
 * code calls the name with named arguments and learns whether anyone handled
 * the call and what it answered. A name with nothing registered is simply not
 * handled.
 *
 * Arguments are pairs of a name and a pointer, ended by a NULL name:
 *   int res;
 *   platform_hook_call("phook_tpm_decode_data_with_mek", &res,
 *                      "enc_str", line, "dec_str", out, "dec_str_len", &out_len,
 *                      "use_old_mek", &zero, (const char *)NULL);
 * Every value is passed as a pointer (integers by address), so the hook knows
 * each argument's type from its name. At most PLATFORM_HOOK_MAX_ARGS pairs.
 * The registry is locked; a hook runs without the lock held, so it may call or
 * register hooks itself.
 */
#ifndef TAVIX_PLATFORM_HOOKS_H
#define TAVIX_PLATFORM_HOOKS_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PLATFORM_HOOK_MAX_ARGS 16

/* Results of platform_hook_call and of a hook function. */
#define PLATFORM_HOOK_FAILED (-1) /* the call failed (bad arguments, or the hook failed) */
#define PLATFORM_HOOK_UNHANDLED 0 /* nothing registered, or the hook declined */
#define PLATFORM_HOOK_HANDLED 1   /* handled; *result holds the hook's answer */

typedef struct platform_hook_arg {
  const char *pha_name; /* argument name */
  void *pha_value;      /* pointer to the value */
} platform_hook_arg_t;

/* A hook: its name, the cookie given at registration, the arguments and their
 * count, and where to put its answer. Returns a PLATFORM_HOOK_* result. */
typedef int (*platform_hook_fn)(const char *name, void *cookie, const platform_hook_arg_t *args,
                                size_t nargs, int *result);

/* Registers fn under name, replacing an earlier registration. Returns 0, or -1
 * with errno EINVAL (NULL or empty name, NULL fn) or ENOMEM. */
int platform_hook_register(const char *name, platform_hook_fn fn, void *cookie);
/* Removes the hook of that name. Returns 0, or -1 with errno ENOENT. */
int platform_hook_unregister(const char *name);
/* Calls the hook name with the NULL-terminated name/pointer pairs that follow;
 * result (may be NULL) gets the hook's answer when handled, else 0. Returns a
 * PLATFORM_HOOK_* result; -1 with errno EINVAL for a NULL name or more than
 * PLATFORM_HOOK_MAX_ARGS pairs. */
int platform_hook_call(const char *name, int *result, ...);
/* As platform_hook_call with an argument list. */
int platform_hook_vcall(const char *name, int *result, va_list ap);
/* For hook functions: the value of the named argument, or NULL if absent. */
void *platform_hook_arg(const platform_hook_arg_t *args, size_t nargs, const char *name);

#ifdef __cplusplus
}
#endif

#endif
