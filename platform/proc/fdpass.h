/*
 * Descriptor passing over a connected unix socket (SCM_RIGHTS): the sender
 * keeps its own copy of the descriptor, the receiver gets a new one that
 * refers to the same open file or socket.
 */
#ifndef TAVIX_PLATFORM_PROC_FDPASS_H
#define TAVIX_PLATFORM_PROC_FDPASS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Sends fd over the connected unix socket sock, with one data byte (a stream
 * socket carries no ancillary data without data). The caller still owns fd
 * and closes it when done. Returns 0, or -1 with errno (EBADF for a negative
 * descriptor, or the sendmsg error; EPIPE is returned, never raised). */
int fdpass_send_fd(int sock, int fd);

/* Receives one descriptor sent by fdpass_send_fd on sock (blocking as sock
 * is). Returns the new descriptor (close-on-exec), owned by the caller, or -1
 * with errno: the recvmsg error, ECONNRESET when the peer closed first, EBADMSG
 * when the message carried no descriptor (any descriptors beyond the first are
 * closed). */
int fdpass_recv_fd(int sock);

#ifdef __cplusplus
}
#endif

#endif
