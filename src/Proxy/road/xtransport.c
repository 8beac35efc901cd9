// Proxy/road/xtransport.c - the X transport library compiled in, server side
// only, and the few calls the proxy makes of it. Two of the library's habits
// are undone here: a Unix accept leaves the peer's address length on the
// listener, and a failed reset leaves the umask at 0.
//
// Every accepted connection is to be non-blocking and closed on exec: the
// library's accept is made to say so itself (three fcntl calls less per
// connection). The declaration of accept is read before the macro exists.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <sys/socket.h>
#define accept(fd, address, length) accept4((fd), (address), (length), SOCK_NONBLOCK | SOCK_CLOEXEC)
// The library comes as this source, meant to be included.
#include <X11/Xtrans/transport.c> // NOLINT(bugprone-suspicious-include)
#undef accept

#include "Proxy/road/xtransport.h"

#include <sys/stat.h>

static void setProxyOptions(XtransConnInfo connection)
{
    TRANS(SetOption)(connection, TRANS_NONBLOCKING, 1);
    TRANS(SetOption)(connection, TRANS_CLOSEONEXEC, 1);
}

int xtransListenAll(const char *port, XtransConnection ***made, int *count)
{
    int partial = 0;
    *made = NULL;
    *count = 0;
    if (TRANS(MakeAllCOTSServerListeners)(port, &partial, count, made) < 0) {
        *made = NULL;
        *count = 0;
        return -1;
    }
    for (int i = 0; i < *count; i++)
        setProxyOptions((*made)[i]);
    return 0;
}

int xtransConnectionNumber(const XtransConnection *connection)
{
    return connection->fd;
}

int xtransFamily(const XtransConnection *connection)
{
    return connection->family;
}

int xtransIsLocal(XtransConnection *connection)
{
    return TRANS(IsLocal)(connection);
}

int xtransResetListener(XtransConnection **connection)
{
    mode_t mask = umask(0);
    umask(mask);
    int status = TRANS(ResetListener)(*connection);
    umask(mask);
    if (status == TRANS_RESET_FAILURE) {
        *connection = NULL;
        return 0;
    }
    if (status == TRANS_RESET_NEW_FD)
        setProxyOptions(*connection);
    return 1;
}

XtransConnection *xtransAccept(XtransConnection *listener)
{
    // Without this a reset after an accept would bind the remade socket
    // file with the peer's address length and land in the abstract
    // namespace under a random name.
    int listenerAddressLength = listener->addrlen;
    int status = 0;
    XtransConnInfo accepted = TRANS(Accept)(listener, &status);
    listener->addrlen = listenerAddressLength;
    if (accepted && status != 0) {
        TRANS(Close)(accepted);
        accepted = NULL;
    }
    return accepted;
}

int xtransPeerAddress(XtransConnection *connection, struct sockaddr_storage *address,
                      socklen_t *length)
{
    int family = 0, addressLength = 0;
    Xtransaddr *peer = NULL;
    if (TRANS(GetPeerAddr)(connection, &family, &addressLength, &peer) < 0)
        return 0;
    size_t copied = addressLength < 0 ? 0 : (size_t)addressLength;
    if (copied > sizeof *address)
        copied = sizeof *address;
    memset(address, 0, sizeof *address);
    memcpy(address, peer, copied);
    *length = (socklen_t)copied;
    free(peer);
    return 1;
}

int xtransConvertedPeer(XtransConnection *connection, unsigned char bytes[4])
{
    int family = 0, length = 0;
    Xtransaddr *address = NULL;
    if (TRANS(GetPeerAddr)(connection, &family, &length, &address) < 0)
        return 0;
    int converted = TRANS(ConvertAddress)(&family, &length, &address) >= 0 && address &&
                    (family == FamilyInternet || family == FamilyInternet6) && length >= 4;
    if (converted)
        memcpy(bytes, address, 4);
    free(address);
    return converted;
}

void xtransDisconnect(XtransConnection *connection)
{
    if (!connection)
        return;
    TRANS(Disconnect)(connection);
    TRANS(Close)(connection);
}

void xtransClose(XtransConnection *connection)
{
    if (connection)
        TRANS(Close)(connection);
}
