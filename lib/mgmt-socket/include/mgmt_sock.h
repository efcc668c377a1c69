/*
 * Management sockets: the connection object every daemon and client uses, the
 * server that answers a daemon's commands on its event loop, the command
 * envelope and coded reply lines, and client connections.
 *
 * One object, mgmt_sock_t, serves every role: a peer accepted by a server, a
 * client connection, and the socket pair to a management daemon started with
 * mgmt_sock_vosd. Input is read line by line through a buffered reader, output
 * is queued on a non-blocking writer, so a server never blocks on a slow peer.
 * Everything runs in the caller's thread; the process-wide state below
 * (unsolicited_msp, mgmt_non_listener_socks, the rolling slots, the data
 * format of the last envelope) is unguarded and belongs to one thread.
 *
 * The command-table parser is in ms_parse.h, the client connections and
 * socket-address helpers in soc_connect.h; both are included here.
 */
#ifndef TAVIX_LIB_MGMT_SOCKET_MGMT_SOCK_H
#define TAVIX_LIB_MGMT_SOCKET_MGMT_SOCK_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>

#include "eventlib.h"
#include "fbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The connection ------------------------------------------------------ */

typedef struct mgmt_sock mgmt_sock_t;

/* State bits of ms_flags. The same word is ORed into the flags of every read
 * and write call, so the option bits (MSF_TIMEOUT, MSF_NO_UNSOLICITED) may be
 * given for one call or set for the whole connection. */
#define MSF_NONBLOCK 0x40000000u    /* the descriptor is non-blocking */
#define MSF_INPUT_READY 0x20000000u /* input pending: readable, or bytes buffered */
#define MSF_WRITE_READY 0x10000000u /* the last wait said writable */
#define MSF_OPENING 0x08000000u     /* only while mgmt_sock_fdopen builds it */
#define MSF_LISTENER_PEER                                                                          \
  0x04000000u                          /* accepted by a listener; counted in                       \
                                          mgmt_non_listener_socks (library-owned) */
#define MSF_TIMEOUT 0x00100000u        /* waits are limited by ms_timeout */
#define MSF_NO_UNSOLICITED 0x00080000u /* waits do not watch unsolicited_msp */

/* The low 11 bits of a call's flags are write options for the writer. */
#define MS_WRITE_OPTIONS 0x7ffu
#define MS_WRITE_NO_CRLF 0x400u /* text that gets no line end */
#define MS_WRITE_LINE 0x8u      /* ordinary output line */
#define MS_WRITE_REPLY 0x108u   /* the text after a reply code */
#define MS_WRITE_PUTS 0x80u     /* mgmt_sock_puts */

/* mgmt_sock_fdopen flag: the socket is a sequenced-packet socket. */
#define MS_FDOPEN_SEQPACKET 0x400u

/* mgmt_sock_close flags. */
#define MS_CLOSE_DRAIN 0x8u    /* queued output still goes out by later flushes */
#define MS_CLOSE_REFUSED 0x40u /* a peer refused at accept: drop the queue */

struct mgmt_sock {
  uint32_t ms_type;      /* 0: management-socket connection (always here) */
  uint32_t ms_reserved;  /* zero */
  int ms_fd;             /* the socket */
  uint32_t ms_flags;     /* MSF_* state bits */
  struct fbuf *ms_fbp;   /* line reader on ms_fd; never NULL while open */
  struct fwbuf *ms_fwbp; /* queued writer on ms_fd (owns the descriptor) */
  void *ms_private;      /* server peer record or mgmt_sock_vosd child record */
  void (*ms_close_method)(mgmt_sock_t *msp, void *priv); /* run on release */
  void (*ms_goodbye)(mgmt_sock_t *msp);                  /* run first on release */
  void (*ms_destroy)(mgmt_sock_t *msp);                  /* run last, after the descriptor closed */
  void *ms_drend_cookie;                                 /* the user's word */
  void *ms_drend_close_method;                           /* stored for the user, never called */
  struct timeval ms_timeout;                             /* wait limit under MSF_TIMEOUT */
};

/* A second connection that every wait also watches (the one on which the
 * management daemon may speak at any time); NULL when none. Set by the user. */
extern mgmt_sock_t *unsolicited_msp;

/* Connections accepted by a management-socket listener and not yet closed. */
extern int mgmt_non_listener_socks;

/* Field-name lists of the library's structured events, indexed by the
 * MOXET_EV_* values; entries 0 and 8 are empty lists. */
extern const char *const *const errmsg_moxet_tags[9];
#define MOXET_EV_GETHOSTBYADDR_FAILED 1     /* function-name, error-message */
#define MOXET_EV_GETPEERNAME_FAILED 2       /* function-name, error-message */
#define MOXET_EV_GETPEERNAME_LOCAL_FAILED 3 /* function-name, error-message */
#define MOXET_EV_GETSOCKOPT_RT_TBL_INDEX 4  /* error-message */
#define MOXET_EV_SOCKET_BUFF_ERROR 5        /* error-message */
#define MOXET_EV_SOCKET_FAILURE 6           /* operation, error-message */
#define MOXET_EV_SOCKET_FLUSH_TIMEOUT 7     /* error-message */

/* Builds a connection on an open socket (flag MS_FDOPEN_SEQPACKET for a
 * sequenced-packet socket) and makes the descriptor non-blocking. Returns the
 * connection (owned by the library until mgmt_sock_close), or NULL: with the
 * descriptor left open when the object cannot be allocated, with it closed
 * when the reader or writer cannot be made. */
mgmt_sock_t *mgmt_sock_fdopen(int fd, unsigned flags);

/* Releases a connection: goodbye, close method, reader, writer (flags &
 * 0x7ff; MS_CLOSE_DRAIN leaves queued output to later process-wide flushes)
 * or the descriptor, destroy callback, then the object. A connection accepted
 * by a listener is counted down (see mgmt_cleanup_rolling_buffers). NULL sets
 * errno EINVAL. */
void mgmt_sock_close(mgmt_sock_t *msp, unsigned flags);

/* The next input line (owned by the connection until the next read), waiting
 * for it: without limit, or up to ms_timeout when MSF_TIMEOUT is in flags or
 * ms_flags. NULL on time-out, wait error, end of input, a NULL connection, or
 * when unsolicited_msp has input (its MSF_INPUT_READY is then set). */
char *mgmt_sock_input(mgmt_sock_t *msp, unsigned flags);

/* Waits until the socket takes data (as mgmt_sock_input waits), then hands
 * the data to the writer, which writes what the socket takes and queues the
 * rest. Returns the writer's result (length, or -1 with errno), 0 when the
 * unsolicited connection has input (nothing written), the negative wait
 * result when the wait fails; -1 with errno EBADF for NULL. */
int mgmt_sock_write(mgmt_sock_t *msp, const void *buf, size_t len, unsigned flags);
int mgmt_sock_writev(mgmt_sock_t *msp, const struct iovec *iov, int count, unsigned flags);

/* Writes a string without its NUL and without a line end; "" writes one "\n",
 * NULL writes nothing and returns 0. Flags are ORed with MS_WRITE_PUTS. */
int mgmt_sock_puts(mgmt_sock_t *msp, const char *s, unsigned flags);

/* Waits until a connection of the read list has input or one of the write
 * list can take data, up to the time limit (NULL: none). Connections with
 * input already buffered count as ready and make the wait a poll. Sets
 * MSF_INPUT_READY / MSF_WRITE_READY on the ready ones. Returns the number of
 * ready descriptors (or of connections with buffered input), 0 on time-out
 * (after one flush of every queued writer when nothing was ready), -1 with
 * errno. Connections at end of input are skipped; any descriptor number works. */
int mgmt_sock_select(mgmt_sock_t **rd, int nrd, mgmt_sock_t **wr, int nwr, struct timeval *limit);

/* Adds the descriptors of a list to a select(2) set: bit is MSF_INPUT_READY
 * for a read list (connections with buffered input are counted in *ready and
 * get the bit) or MSF_WRITE_READY for a write list; the others are counted in
 * *waiting and get the bit cleared. Returns the highest descriptor added, or
 * -1; -1 with errno EINVAL when a descriptor does not fit an fd_set (1024 and
 * above), which is then never entered. */
int mgmt_sock_select_info(mgmt_sock_t **list, int count, unsigned bit, fd_set *set, int *ready,
                          int *waiting);

/* Sets (on != 0) or clears non-blocking mode. Returns the previous mode (0 or
 * 1), or -1 with errno (EBADF for NULL, or the fcntl error). */
int mgmt_sock_nblockio(mgmt_sock_t *msp, int on);

/* shutdown(2) after flushing queued output (SHUT_WR, SHUT_RDWR) and dropping
 * buffered input (SHUT_RD, SHUT_RDWR). -1 with errno EBADF for NULL. */
int mgmt_sock_shutdown(mgmt_sock_t *msp, int how);

/* Non-zero at end of input; 1 with errno EINVAL for NULL. */
int mgmt_sock_eof(mgmt_sock_t *msp);

/* The XML layer's end-of-input method: the same test as mgmt_sock_eof, named
 * for the XML output helpers' method table and for hosts that bind it. */
int mgmt_sock_xml_eof(mgmt_sock_t *msp);

/* The XML layer's read methods: the next XML token (see fbuf_get_xml_namespace)
 * with or without a namespace. 0 with errno EINVAL for NULL. */
int mgmt_sock_get_xml_namespace(mgmt_sock_t *msp, int *type, const char *ns, char **text,
                                char **rest);
int mgmt_sock_get_xml(mgmt_sock_t *msp, int *type, char **text, char **rest);

/* The reader's buffered bytes not yet returned (fbuf_record_data); NULL with
 * errno EINVAL for NULL. */
const char *mgmt_sock_record_data(mgmt_sock_t *msp, size_t *len);

/* Traces input (read_opts non-zero) and output (write_opts non-zero) of the
 * connection under tag. errno EINVAL for NULL. */
void mgmt_sock_trace_tagged(mgmt_sock_t *msp, const char *tag, unsigned read_opts,
                            unsigned write_opts);

struct trace_file;
/* Forks. The child closes the trace file in *trace_cell (setting it NULL) and
 * gets 0; the parent gets the child's pid. -1 when msp or trace_cell is NULL,
 * or when fork fails (after err(errno) when err is given). */
pid_t mgmt_sock_fork_process(mgmt_sock_t *msp, struct trace_file **trace_cell, void (*err)(int));

/* Orderly exit of a daemon that answered on msp: closes it (MS_CLOSE_DRAIN)
 * and flushes queued output for up to 60 s, then exit(0). Never returns. */
void mgmt_sock_exit_process(mgmt_sock_t *msp) __attribute__((noreturn));

/* ms_type of the object; 2 for NULL. */
int get_mgmt_interface_type(const void *obj);

void mgmt_sock_set_drend_cookie(mgmt_sock_t *msp, void *cookie);
void *mgmt_sock_get_drend_cookie(mgmt_sock_t *msp);
void mgmt_sock_set_drend_close_method(mgmt_sock_t *msp, void *method);

/* Rolling buffer slots: 32 pointer slots handed out in turn (after the 31st
 * the first again). The caller stores heap memory in the slot; it is freed
 * when the last connection accepted by a listener closes.
 * mgmt_cleanup_rolling_buffers counts one accepted connection down and frees
 * the slots when the count was 1. */
void **mgmt_get_rolling_buffer(void);
void mgmt_cleanup_rolling_buffers(void);

/* ---- The server ---------------------------------------------------------- */

struct ms_parse_entry;

/* Hello: a negative result refuses the peer. peer is a copy of the peer's
 * address, or NULL. */
typedef int (*ms_hello_t)(mgmt_sock_t *msp, const struct sockaddr *peer);
/* Goodbye: run first when the peer is released. */
typedef void (*ms_goodbye_t)(mgmt_sock_t *msp);
/* Line handler: a negative result closes the peer once its replies are out.
 * line is NULL for msev_passthru (the handler reads the connection itself). */
typedef int (*ms_line_handler_t)(mgmt_sock_t *msp, char *line, void *arg);

/* One server: the root command table and the handlers' user argument. */
typedef struct ms_context {
  const struct ms_parse_entry *msc_table;
  void *msc_arg;
} ms_context_t;

/* One listener (never freed). */
typedef struct ms_listen {
  ms_hello_t msl_hello;
  ms_line_handler_t msl_handler;
  evFileFunc msl_read_callback; /* NULL: ms_peer_readable */
  void *msl_arg;
  ms_goodbye_t msl_goodbye;
} ms_listen_t;

/* Write state of an accepted peer; the writer's user pointer, freed when the
 * writer closes. */
typedef struct ms_ev_write {
  evContext mew_ctx;      /* set when a write watch is registered */
  evFileID mew_write_id;  /* the write watch; opaque NULL when none */
  struct fwbuf *mew_fwbp; /* the peer's writer */
  mgmt_sock_t *mew_msp;   /* the peer (the writer goes before the connection) */
} ms_ev_write_t;

/* Input states of an accepted peer (mep_state). While the peer is paused or
 * closing, its write watch is its own (it resumes input or closes the peer),
 * and flushes from elsewhere leave that watch alone. */
#define MEP_READING 0 /* read watch on; a plain write watch while output is queued */
#define MEP_PAUSED 1  /* output queue above MS_PEER_QUEUE_HIGH: input not read */
#define MEP_CLOSING 2 /* input stopped; closed once the queued output is written */

/* A peer's input is not read while more than MS_PEER_QUEUE_HIGH bytes of its
 * replies are queued, and is read again once the queue is down to
 * MS_PEER_QUEUE_LOW, so a peer that sends requests without reading the
 * replies cannot grow the queue without limit. One reply may still pass the
 * high mark, up to the writer's queue limit (FWBUF_MAX_QUEUE): a reply the
 * writer refuses is not sent on with a gap; the peer is closed (logged) once
 * what was queued before it has been written. */
#define MS_PEER_QUEUE_HIGH (1024u * 1024)
#define MS_PEER_QUEUE_LOW (256u * 1024)

/* ms_private of an accepted peer; freed by mgmt_sock_evClose. */
typedef struct ms_ev_peer {
  evContext mep_ctx;
  evFileID mep_read_id; /* the read watch; opaque NULL when none */
  ms_ev_write_t *mep_write;
  ms_line_handler_t mep_handler;
  void *mep_arg;
  int mep_state; /* MEP_* */
} ms_ev_peer_t;

/* The path of daemon name's management socket, through mgmt_sock_name_ptr.
 * The default rule formats path_veltrin_prefix(), "/var/run/", name and
 * "_mgmt" into one static buffer that the next call overwrites. */
const char *mgmt_sock_name(const char *name);
const char *mgmt_sock_name_default(const char *name);
extern const char *(*mgmt_sock_name_ptr)(const char *name);

/* Fills *sun with AF_UNIX and mgmt_sock_name(name) cut to 103 characters.
 * Returns sun, or NULL with errno EINVAL when sun is NULL. */
struct sockaddr_un *mgmt_sock_addr_by_name(const char *name, struct sockaddr_un *sun);
#define MGMT_SOCK_ADDR_LEN 106 /* address length used with bind and connect */

/* Starts daemon name's management-socket server on the event loop: every
 * line goes through the envelope and the command tables (table, arg). hello
 * and goodbye NULL select ms_hello and ms_goodbye. Returns the listener
 * result (0), or -1 with errno after logging "<function>: evListen: <error>". */
int ms_init(evContext ctx, const char *name, const struct ms_parse_entry *table, void *arg);
int ms_init_ex(evContext ctx, const char *name, const struct ms_parse_entry *table, void *arg,
               ms_hello_t hello, ms_goodbye_t goodbye);
/* The same on a socket the caller has already bound. */
int ms_add_socket(evContext ctx, int sock, const struct ms_parse_entry *table, void *arg);
int ms_add_socket_ex(evContext ctx, int sock, const struct ms_parse_entry *table, void *arg,
                     ms_hello_t hello, ms_goodbye_t goodbye);

/* Default hello: the server never waits on this peer (MSF_TIMEOUT, zero
 * ms_timeout); sends the sign-on line. Returns 0 (errno EINVAL for NULL). */
int ms_hello(mgmt_sock_t *msp, const struct sockaddr *peer);
/* Default goodbye: nothing. */
void ms_goodbye(mgmt_sock_t *msp);
/* The server's line handler: envelope, trailing white space, command tables.
 * arg is the ms_context_t. -1 when the command asked to close the peer. */
int ms_line_dispatch(mgmt_sock_t *msp, char *line, void *arg);

/* A bound AF_UNIX stream socket at mgmt_sock_name(name) (a stale socket file
 * is removed first), or -1 with errno. */
int mgmt_sock_bind(const char *name);
/* mgmt_sock_bind, then listen(64). -1 with errno. */
int mgmt_sock_listen(const char *name);
/* Accepts a peer (peer: at least 108 bytes, or NULL) and wraps it; NULL on
 * failure. */
mgmt_sock_t *mgmt_sock_accept(int sock, struct sockaddr *peer);

/* Listens for daemon name (mgmt_sock_bind) or on a bound socket, serving
 * each peer with handler (line by line through ms_peer_readable, or through
 * read_cb when given). Returns the evListen result, or -1 with errno EINVAL
 * (NULL handler, negative socket) or the bind/listen error. */
int mgmt_sock_evListen(evContext ctx, const char *name, ms_hello_t hello, ms_goodbye_t goodbye,
                       ms_line_handler_t handler, evFileFunc read_cb, void *arg);
int mgmt_sock_evListenOn(evContext ctx, int sock, ms_hello_t hello, ms_goodbye_t goodbye,
                         ms_line_handler_t handler, evFileFunc read_cb, void *arg);

/* Close method of accepted peers: removes the read watch, frees the record. */
void mgmt_sock_evClose(mgmt_sock_t *msp, void *priv);

/* Pushes an accepted peer's queued output now and keeps a write watch while
 * some stays queued. 0 for connections that are no server peers. */
int ms_peer_flush(mgmt_sock_t *msp);
int mgmt_sock_ev_flush(evContext ctx, mgmt_sock_t *msp);

/* Read callbacks of accepted peers (uap: the connection): line by line, or
 * raw (the handler gets a NULL line and reads the connection itself; result
 * 0, 2 or -1 closes, 1 hands the connection over to the handler). */
void ms_peer_readable(evContext ctx, void *uap, int fd, int mask);
void msev_passthru(evContext ctx, void *uap, int fd, int mask);

/* ---- Command envelope and reply lines ------------------------------------ */

#define CMD_PASS_BUFSIZE 5120 /* the buffer cmd_pass_build rewrites */
#define CMD_PASS_ID_SIZE 80   /* session identifier and data-format buffers */

/* Fills buf (size bytes) with a session identifier. */
typedef void (*cmd_pass_session_id_fn)(char *buf, size_t size);
/* "vosd-<pid>-<seconds>". */
void cmd_pass_session_id_default(char *buf, size_t size);

/* Wraps the command in cmd (a buffer of CMD_PASS_BUFSIZE bytes) in place in
 * the command envelope: flags bit 0 selects key-value mode, json non-zero asks
 * for JSON data; gen NULL uses cmd_pass_session_id_default. Commands of 4096
 * characters or more are cut to 4095 (an insist is logged). */
void cmd_pass_build(char *cmd, cmd_pass_session_id_fn gen, unsigned flags, int json);

/* Unwraps an envelope in place: line becomes the command text, session_id
 * (CMD_PASS_ID_SIZE bytes) gets the session identifier, *keyval 1 for
 * key-value mode, data_format (CMD_PASS_ID_SIZE bytes, or NULL) the data
 * format, and vyo_cmd_data_format is set from it. Returns non-zero for an
 * envelope; 0, with line and the data format unchanged, when the line is no
 * complete envelope (outer elements, command and session elements) or line,
 * session_id or keyval is NULL. Only the first 5119 characters are searched. */
int cmd_pass_parse_ex(mgmt_sock_t *msp, char *line, char *session_id, int *keyval,
                      char *data_format);
/* cmd_pass_parse_ex without the key-value result. */
int cmd_pass_parse(void *ignored, char *line, char *session_id, char *data_format);

/* 1 when the last envelope asked for JSON, else 0. */
extern int vyo_cmd_data_format;
int get_vyo_format(void);

/* Sends one reply line "<code><mark><text>\r\n" (mark "-" when more is
 * non-zero, else " "), logging it at debug priority. Returns the write result;
 * 0 and nothing sent for a NULL connection or format. */
int ms_peer_send_reply(mgmt_sock_t *msp, int code, int more, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
/* One formatted line ended by CR LF, logged at debug priority. */
int ms_peer_send_line(mgmt_sock_t *msp, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int ms_peer_send_line_w_return(mgmt_sock_t *msp, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
/* "220 <what-string of the program's version record>". */
int ms_peer_signon(mgmt_sock_t *msp);
/* "215 Data follows, terminated by \".\"" and the "." line. */
int ms_reply_freeform_start(mgmt_sock_t *msp);
int ms_reply_freeform_end(mgmt_sock_t *msp);
/* Dot-stuffing of free-form data: the block ends at a line holding only ".",
 * so a writer sends every data line that begins with "." with one "." more,
 * and a reader removes it again; a data line "." travels as "..".
 * ms_freeform_stuff copies len bytes of text (starting at a line start, any
 * number of "\n"-ended lines) to out with that "." added; out must hold len
 * bytes plus one per line, at most 2 * len. Returns the bytes written. */
size_t ms_freeform_stuff(const char *text, size_t len, char *out);
/* A received data line (not the "." that ends the block) as it was before
 * stuffing: line + 1 when it begins with ".", else line. */
const char *ms_freeform_unstuff(const char *line);
/* Formatted output ended by CR LF (none under MS_WRITE_NO_CRLF); any length.
 * Returns the write result. */
int mgmt_sock_printf(mgmt_sock_t *msp, unsigned flags, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int mgmt_sock_vprintf(mgmt_sock_t *msp, unsigned flags, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

#ifdef __cplusplus
}
#endif

#include "ms_parse.h"
#include "soc_connect.h"

#endif
