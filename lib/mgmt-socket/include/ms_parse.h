/*
 * Command tables of a management-socket server. A daemon describes the
 * commands it answers as a tree of static tables; the parser strips global
 * prefix words ("help", "scc-context", "lcc-context") from a line, walks the
 * tables word by word (whole words, without regard to case), and calls the
 * matched entry's handler, lists help text, calls a table's default handler,
 * or answers "500 Unrecognized command". Commands in key-value form carry
 * arguments written key="value", which handlers read with the getters below.
 */
#ifndef TAVIX_LIB_MGMT_SOCKET_MS_PARSE_H
#define TAVIX_LIB_MGMT_SOCKET_MS_PARSE_H

#include "mgmt_sock.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ms_parse_state ms_parse_state_t;

/* A command handler: the connection, the parse state, and the rest of the
 * line after the keyword (NULL when nothing follows). A non-zero result makes
 * the server close the peer once its replies are out. */
typedef int (*ms_handler_t)(mgmt_sock_t *msp, ms_parse_state_t *mps, char *rest);

/* One entry of a command table. A table ends with an entry whose name is
 * NULL; that end entry carries the table's default code and handler (a word
 * that matches nothing, or a line that ends inside the table, goes to it).
 * Every other entry has a sub-table, a handler, or both (the handler then
 * runs when the line ends after the keyword). */
typedef struct ms_parse_entry {
  const char *mpe_name;                      /* keyword */
  const char *mpe_help;                      /* help text; NULL: not listed */
  uint32_t mpe_code;                         /* stored in mps_subcode on a match */
  const struct ms_parse_entry *mpe_subtable; /* next level, or NULL for a leaf */
  ms_handler_t mpe_handler;
} ms_parse_entry_t;

#define MS_PARSE_HELP 0x1u        /* prefix "help" */
#define MS_PARSE_SCC_CONTEXT 0x4u /* prefix "scc-context" */
#define MS_PARSE_LCC_CONTEXT 0x8u /* prefix "lcc-context" */
#define MS_PARSE_MAX_DEPTH 10

struct name_tree;

/* Made fresh for every line. */
struct ms_parse_state {
  uint32_t mps_subcode;                  /* code of the last matched (or default) entry */
  uint32_t mps_prefix_flags;             /* MS_PARSE_* prefix bits */
  int mps_depth;                         /* codes in mps_path */
  uint32_t mps_path[MS_PARSE_MAX_DEPTH]; /* codes of matched entries with a sub-table */
  void *mps_arg;                         /* the server's user argument */
  int mps_keyval;                        /* 1: the command came in key-value form */
  struct name_tree *mps_args;            /* key-value arguments, or NULL; freed by
                                            the parser when the handler returns */
  char mps_session_id[80];               /* session identifier, at most 79 characters */
};

/* Parses and executes one line (modified in place). session_id may be NULL
 * (taken as ""). Returns the handler's result, or 0 when the parser answered
 * itself (help, 500). */
int ms_parse_line_ex(mgmt_sock_t *msp, char *line, const ms_parse_entry_t *table, void *arg,
                     const char *session_id, int keyval);
int ms_parse_line(mgmt_sock_t *msp, char *line, const ms_parse_entry_t *table, void *arg,
                  const char *session_id);
/* The table walk alone, on a state the caller prepared. */
int ms_parse_substring(mgmt_sock_t *msp, ms_parse_state_t *mps, char *line,
                       const ms_parse_entry_t *table);

/* A hook run before every walk with the line after the prefixes (NULL when
 * none is left); NULL removes it. Returns hook. */
typedef int (*ms_pre_parse_handler_t)(mgmt_sock_t *msp, ms_parse_state_t *mps, char *line);
ms_pre_parse_handler_t ms_register_pre_parse_handler(ms_pre_parse_handler_t hook);

uint32_t ms_parse_get_subcode(const ms_parse_state_t *mps);
/* The value of a key-value argument (owned by the state, valid while the
 * handler runs), or NULL when absent. */
const char *ms_parse_get_arg_str(const ms_parse_state_t *mps, const char *key);
/* 1 when the key is present, else 0. */
int ms_parse_has_arg(const ms_parse_state_t *mps, const char *key);
/* strtol / strtoul (base 10) of the value; 0 when absent. */
long ms_parse_get_arg_int(const ms_parse_state_t *mps, const char *key);
unsigned long ms_parse_get_arg_uint(const ms_parse_state_t *mps, const char *key);

/* Collects key="value" arguments from text (at most 1023 characters) into a
 * new name tree whose data words hold heap copies of the unescaped values.
 * Returns the tree, or NULL when the text is malformed (or memory is short).
 * Free it with ms_parse_free_args. */
struct name_tree *ms_parse_keyval_args(const char *text);
/* Frees a tree made by ms_parse_keyval_args; NULL does nothing. */
void ms_parse_free_args(struct name_tree *args);

#ifdef __cplusplus
}
#endif

#endif
