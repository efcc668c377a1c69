/*
 * The process's client record, tavs_client_data: the settings the
 * configuration library reads from the loading process, and the current
 * client of the management daemon as libdovar reads it. One record with one
 * name, so that a process that loads both libraries has one definition of
 * it; types only here (libdovar binds the record by name and links neither
 * the configuration library nor its hooks).
 */
#ifndef TAVIX_PLATFORM_SCHEMA_CLIENT_TAVS_CLIENT_H
#define TAVIX_PLATFORM_SCHEMA_CLIENT_TAVS_CLIENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The current local client of the management daemon. */
typedef struct tavs_client {
  const char *tc_user;  /* the user's name, or NULL */
  const char *tc_login; /* the login name, or NULL */
  const char *tc_cwd;   /* the client's current directory, or NULL */
  int tc_abort;         /* set when the user aborted the operation */
  int tc_no_sat_export; /* suppresses satellite exports after a load */
} tavs_client_t;

/* The record: settings the configuration library reads from the loading
 * process, then the current client. */
typedef struct tavs_client_data {
  uint16_t tcd_lib_fallback;    /* non-zero: look unresolved actions up by symbol */
  uint16_t tcd_lenient_mode;    /* 1 or 2 with tcd_lenient_word set: lenient mode */
  uint32_t tcd_lenient_word;    /* see tcd_lenient_mode */
  uint16_t tcd_eval_request;    /* 1: evaluation actions wanted */
  uint16_t tcd_diff_tracking;   /* non-zero: record diffs while editing */
  uint32_t tcd_versioned_db;    /* set by every open: the database is versioned */
  const char *tcd_lsys_name;    /* logical-system name, or NULL */
  const char *tcd_eph_instance; /* ephemeral instance name, or NULL */
  uint8_t tcd_eph_flags;        /* 0x8: instance files live in the ephemeral dir */
  tavs_client_t tcd_client;     /* the current client (zero: none known) */
} tavs_client_data_t;

#ifdef __cplusplus
}
#endif

#endif
