// One UDP socket bound to a local port on every local address, sending to
// 255.255.255.255 on a remote port, with a receive thread of its own that
// hands each datagram to OnReceive.
#pragma once

#include "platform.h"
#include "lock.h"

class CBroadCastSocket
{
public:
    enum { BUFFER_SIZE = 8192, MAX_DATAGRAM = BUFFER_SIZE - 1 };

    CBroadCastSocket();
    // Not virtual: a derived driver is destroyed through its own virtual
    // destructor and closes the socket there.
    ~CBroadCastSocket();
    CBroadCastSocket(const CBroadCastSocket&) = delete;
    CBroadCastSocket& operator=(const CBroadCastSocket&) = delete;

    // Opens the socket on localPort (closing an open one first) and starts
    // its receive thread. 1 when open, 0 on failure (the socket is closed).
    int Create(unsigned short localPort, unsigned short remotePort);
    // Sends one datagram to 255.255.255.255:remotePort. 1 sent, 0 failed.
    int SendTo(const char* data, int length, BOOL overlapped);
    // Ends the receive thread, then closes the socket. Safe on a closed
    // socket and from two threads at once; never from OnReceive.
    void Close();

    // Called on the receive thread for each datagram of at most 8191 bytes;
    // data[length] may be written. The data is valid only during the call.
    // error is 0: failed receives do not reach the handler.
    virtual void OnReceive(char* data, DWORD length, int error);

    static unsigned __stdcall _RecvThread(void* pArg);

private:
    void RecvThread();
    static void CALLBACK SendCompletionRoutine(DWORD dwError, DWORD dwBytes, LPWSAOVERLAPPED pOverlapped,
                                               DWORD dwFlags);

    WSADATA m_wsaData;
    SOCKET m_socket = INVALID_SOCKET;
    SOCKADDR_IN m_addrLocal;
    SOCKADDR_IN m_addrDest;
    SOCKADDR_IN m_addrFrom;            // sender of the last datagram
    int m_nFromLength = 0;
    DWORD m_dwRecvFlags = 0;
    unsigned short m_nLocalPort = 0;
    unsigned short m_nRemotePort = 0;
    volatile LONG m_bRunning = FALSE;
    WSABUF m_wsaRecvBuf;
    WSAOVERLAPPED m_recvOverlapped;
    WSAEVENT m_hStopEvent = WSA_INVALID_EVENT;
    WSAEVENT m_hRecvEvent = WSA_INVALID_EVENT;
    HANDLE m_hRecvThread = nullptr;
    CCritSec m_csClose;                // one Close at a time
    char m_recvArea[BUFFER_SIZE];
};
