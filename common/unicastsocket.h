// One UDP socket per IPv4 address of every up Ethernet adapter, all sending to
// one destination, with one completion thread that receives on all of them.
#pragma once

#include "platform.h"
#include "lock.h"

#include <unordered_map>
#include <vector>

// Receive context of one socket. The OVERLAPPED record comes first: a
// completion's OVERLAPPED address is the context's address.
struct IOCTX
{
    enum { BUFFER_SIZE = 8192, MAX_DATAGRAM = BUFFER_SIZE - 1 };

    WSAOVERLAPPED overlapped;
    SOCKET socket;
    SOCKADDR_IN addrFrom;       // sender, written by the pending receive
    int nFromLength;            // written by the pending receive
    DWORD dwFlags;              // written by the pending receive
    WSABUF wsaBuf;              // MAX_DATAGRAM bytes of buffer
    char buffer[BUFFER_SIZE];   // one spare byte: a handler may write data[length] = 0
};

// GetAdaptersAddresses and its replacements in tests.
typedef ULONG(WINAPI* PFN_GET_ADAPTERS_ADDRESSES)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG);

class CUniCastSocket
{
public:
    CUniCastSocket();
    // A derived class closes the set in its own destructor, so that no
    // OnReceive call can come while it is destroyed.
    virtual ~CUniCastSocket();
    CUniCastSocket(const CUniCastSocket&) = delete;
    CUniCastSocket& operator=(const CUniCastSocket&) = delete;

    // Sockets on localPort sending to 255.255.255.255:destPort. A send-only set
    // never receives. 1 when open (also with no socket), 0 when the open failed
    // and the set is closed.
    BOOL OpenBroadcast(unsigned short localPort, unsigned short destPort, BOOL sendOnly);
    // Receiving sockets on localPort (0: one system-chosen port per socket)
    // sending to destAddr:destPort. destAddr is dotted IPv4 text of at most
    // 127 characters.
    BOOL OpenTo(const char* destAddr, unsigned short destPort, unsigned short localPort);
    // One blocking send per socket. 0 at the first socket whose send fails.
    BOOL SendToAll(const char* data, unsigned length);
    // Sends the datagram nTimes over the set while it is open, holding the
    // socket table across the test and the sends. SEND_SET_CLOSED when the
    // set is not open; otherwise -1 when a socket failed the last sending,
    // else the number of sockets that sent it (0 for a set without sockets).
    enum { SEND_SET_CLOSED = -2 };
    int SendToAllRepeated(const char* data, unsigned length, unsigned nTimes);
    // Ends the completion thread, closes the sockets, frees the contexts. Safe
    // on a closed set and from two threads at once; never from OnReceive.
    void Close();
    // Closes a socket with no pending receive and frees its context.
    void RemoveSocket(SOCKET socket);

    // Called on the completion thread for each datagram; data[length] may be
    // written. The data is valid only during the call. error is always 0.
    virtual void OnReceive(char* data, DWORD length, int error);

    static unsigned __stdcall CompletionThread(void* pArg);

    // The IPv4 addresses that an open takes, in adapter-list order: those of
    // the Ethernet adapters that are up. FALSE when the list cannot be read.
    static BOOL ListAdapterAddresses(std::vector<SOCKADDR_IN>& addresses);
    // Replaces the adapter-list source; nullptr restores GetAdaptersAddresses.
    static void SetAdapterListSource(PFN_GET_ADAPTERS_ADDRESSES pfn);

private:
    BOOL CreatePortAndThread(BOOL bReceive);
    BOOL OpenSockets(unsigned short localPort, BOOL bBroadcast, BOOL bReceive);
    BOOL PostReceive(IOCTX* pCtx);
    void RunCompletionLoop();

    HANDLE m_hCompletionPort = INVALID_HANDLE_VALUE;
    HANDLE m_hCompletionThread = nullptr;
    BOOL m_bBroadcastMode = FALSE;
    WSADATA m_wsaData;
    SOCKADDR_IN m_addrDest;
    std::unordered_map<SOCKET, IOCTX*> m_sockets;
    CCritSec m_csTable;               // the socket table, the destination, m_bClosing

    CCritSec m_csOpenClose;           // one open or close at a time
    volatile LONG m_bClosing = FALSE; // set by Close: completions are consumed, no receive posted
    volatile LONG m_nPending = 0;     // receives posted and not yet dequeued
};
