/*
 * Routing-socket filter compiler: turns a filter expression over routing-socket
 * messages into the postfix instruction buffer that the message filter
 * evaluates. Not re-entrant: the parser and scanner state is process-wide, so
 * one parse runs at a time.
 *
 * The buffer starts with a 16-byte header of which only the last 16-bit field
 * (bytes 14-15, host order) is written: the bytes the instructions occupy,
 * each counted raised to a multiple of 16. Instructions follow at multiples of
 * 16: a 16-byte header {skip, skip value, width (32-bit each), kind, length
 * (16-bit each)} and a payload. Diagnostics go to standard error as "%s \n".
 */
#ifndef TAVIX_DAEMONS_GATEKEEPER_RTSFILTER_RTS_FILTER_H
#define TAVIX_DAEMONS_GATEKEEPER_RTSFILTER_RTS_FILTER_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RTS_FILTER_OK 0
#define RTS_FILTER_ERRORS (-1)  /* errors were reported */
#define RTS_FILTER_NOSPACE (-2) /* the buffer was too small */
#define RTS_FILTER_NOINPUT (-3) /* the file could not be opened, or the text not fed */

#define RTS_FILTER_MAX_STRING 512 /* rts_filter_parse_string takes shorter texts only */

/* Compiles the filter read from `filename` (opened and closed here), or from
 * yyrtsin when filename is NULL (standard input unless the caller set it), into
 * buf[0..size). Returns RTS_FILTER_OK or one of the negative results above. */
int rts_filter_parse(const char *filename, void *buf, size_t size);

/* Compiles the filter text `expr` (NULL is the empty filter). A size of 0
 * returns RTS_FILTER_ERRORS at once; a text of 512 characters or more returns
 * RTS_FILTER_NOINPUT ("Filter too long"). */
int rts_filter_parse_string(const char *expr, void *buf, size_t size);

/* The scanner's input and echo streams (unmatched characters go to yyrtsout). */
extern FILE *yyrtsin;
extern FILE *yyrtsout;

#ifdef __cplusplus
}
#endif

#endif /* TAVIX_DAEMONS_GATEKEEPER_RTSFILTER_RTS_FILTER_H */
