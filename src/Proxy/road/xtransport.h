// Proxy/road/xtransport.h - the server side of the X transport library (xtrans),
// compiled into the program with the server's symbol prefix. The library's
// headers are C written for one translation unit; the rest of the proxy sees
// only these calls and an opaque connection.
//
// Ownership: every XtransConnection returned here belongs to the caller and
// ends with xtransClose (which frees it). Main thread only: listening and
// resetting change the process's umask for a moment.
#pragma once
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _XtransConnInfo XtransConnection;

// Every connection-oriented listener the library offers for port (the
// display number in decimal), non-blocking and closed on exec. 0 with a
// malloc'ed array (NULL when none could be made); -1 when another server
// holds the number or the array could not be allocated.
int xtransListenAll(const char *port, XtransConnection ***made, int *count);
int xtransConnectionNumber(const XtransConnection *connection);
// AF_UNIX, AF_INET or AF_INET6.
int xtransFamily(const XtransConnection *connection);
int xtransIsLocal(XtransConnection *connection);
// Makes a vanished socket file again. 0 on failure: the library has then
// closed and freed the connection and *connection is NULL.
int xtransResetListener(XtransConnection **connection);
// NULL when the accept fails or reports a status; else non-blocking and
// closed on exec.
XtransConnection *xtransAccept(XtransConnection *listener);
// The raw peer address, cut to *length bytes; 0 when it cannot be read.
int xtransPeerAddress(XtransConnection *connection, struct sockaddr_storage *address,
                      socklen_t *length);
// The first four bytes of the peer's address as the library converts it for
// host lists; 0 when the conversion fails or names no internet address (a
// local peer, the loopback included).
int xtransConvertedPeer(XtransConnection *connection, unsigned char bytes[4]);
// Disconnects an accepted connection, then closes it.
void xtransDisconnect(XtransConnection *connection);
// Closes and frees; a listener's socket file is removed. NULL is fine.
void xtransClose(XtransConnection *connection);

#ifdef __cplusplus
}
#endif
