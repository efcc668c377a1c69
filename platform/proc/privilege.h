/*
 * Privilege helpers: a process started with more privilege than it runs
 * with (a set-user-id program, or one that lowered itself) raises it around
 * the few steps that need it and lowers it again. The effective user id
 * moves between the real user id (lowered) and the saved set-user-id
 * (raised); the real and saved ids never change, so the pair can be repeated.
 * A process whose real, effective and saved ids are equal (root started by
 * root, or an ordinary user) changes nothing and succeeds.
 * Not modelled: group ids, capabilities, per-thread credentials.
 */
#ifndef TAVIX_PLATFORM_PROC_PRIVILEGE_H
#define TAVIX_PLATFORM_PROC_PRIVILEGE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the effective user id to the saved set-user-id. Returns 0, or -1 with
 * errno from seteuid. */
int priv_raise(void);
/* Sets the effective user id to the real user id. Returns 0, or -1 with
 * errno from seteuid. */
int priv_lower(void);

#ifdef __cplusplus
}
#endif

#endif
