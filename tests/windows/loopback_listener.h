/* A listening socket on 127.0.0.1, for the C hosts' own servers. */
#ifndef BGFETCH_TEST_LOOPBACK_LISTENER_H
#define BGFETCH_TEST_LOOPBACK_LISTENER_H

#include <string.h>
#include <winsock2.h>

/* Listens on a port the system picks, stored into *port; INVALID_SOCKET on failure. */
static SOCKET ListenOnLoopback(int backlog, unsigned short* port)
{
    struct sockaddr_in address;
    int length = sizeof address;
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener == INVALID_SOCKET ||
        bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
        listen(listener, backlog) != 0 ||
        getsockname(listener, (struct sockaddr*)&address, &length) != 0) {
        if (listener != INVALID_SOCKET) closesocket(listener);
        return INVALID_SOCKET;
    }
    *port = ntohs(address.sin_port);
    return listener;
}

#endif
