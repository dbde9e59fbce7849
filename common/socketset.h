// What the completion-port socket sets share: the walk of the Ethernet
// adapters' IPv4 addresses, and a table of overlapped UDP sockets served by
// one completion port and one thread, closed so that no receive is pending on
// a context when it is freed.
#pragma once

#include "platform.h"
#include "lock.h"

#include <unordered_map>
#include <vector>

// GetAdaptersAddresses and its replacements in tests.
typedef ULONG(WINAPI* PFN_GET_ADAPTERS_ADDRESSES)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG);

// The IPv4 addresses of the Ethernet adapters, in adapter-list order; with
// bUpOnly only those of adapters that are up. FALSE when the list cannot be
// read.
BOOL ListEthernetAddresses(std::vector<SOCKADDR_IN>& addresses, BOOL bUpOnly);
// Replaces the adapter-list source; nullptr restores GetAdaptersAddresses.
void SetAdapterListSource(PFN_GET_ADAPTERS_ADDRESSES pfn);

// Asks for a receive buffer that holds thousands of discovery replies, the
// largest of the sizes tried that the system takes; a system that takes none
// keeps its default (Linux grants at most net.core.rmem_max, doubled).
// Answers the size that was taken, or 0.
int WidenReceiveBuffer(SOCKET s);

// Receive state of one socket. The OVERLAPPED record comes first: a
// completion's OVERLAPPED address is the context's address.
struct SOCKET_RECEIVE
{
    WSAOVERLAPPED overlapped;
    SOCKET socket;
    SOCKADDR_IN addrFrom;       // sender, written by the pending receive
    int nFromLength;            // written by the pending receive
    DWORD dwFlags;              // written by the pending receive
    WSABUF wsaBuf;              // the derived context's buffer, one byte short of it
};

// A context with its buffer: datagrams of up to nMaxDatagram bytes arrive
// whole, longer ones cut to that length; the spare byte lets a handler write
// data[length] = 0.
template <size_t nMaxDatagram>
struct SOCKET_RECEIVE_BUFFER : SOCKET_RECEIVE
{
    enum : size_t { MAX_DATAGRAM = nMaxDatagram };

    SOCKET_RECEIVE_BUFFER()
    {
        wsaBuf.len = static_cast<ULONG>(MAX_DATAGRAM);
        wsaBuf.buf = buffer;
    }

    char buffer[MAX_DATAGRAM + 1];
};

// The socket table, its completion port and its thread. A socket class holds
// one, derived with what differs between the classes.
class CCompletionSocketSet
{
public:
    CCompletionSocketSet() = default;
    // The owner closes the set first: the hooks are gone by now.
    virtual ~CCompletionSocketSet() = default;
    CCompletionSocketSet(const CCompletionSocketSet&) = delete;
    CCompletionSocketSet& operator=(const CCompletionSocketSet&) = delete;

    // Held across a whole open or close: one at a time.
    CCritSec& OpenCloseLock() { return m_csOpenClose; }
    // Guards the table (and what the owner sends with it).
    CCritSec& TableLock() { return m_csTable; }

    // A completion port exists: the set is open or being opened.
    BOOL HasPort() const { return m_hCompletionPort != INVALID_HANDLE_VALUE; }
    // Open and not being closed. Call under TableLock().
    BOOL IsOpen() const { return HasPort() && !m_bClosing; }

    // A port with a concurrency value of 1 and, when pfnThread is given, the
    // thread that serves it (it calls RunCompletionLoop).
    BOOL Create(unsigned(__stdcall* pfnThread)(void*), void* pArg);
    // Enters a context under its socket handle; the set owns it from now on.
    void AddSocket(SOCKET_RECEIVE* pCtx);
    // Ties the socket to the port and posts its first receive.
    BOOL StartReceiving(SOCKET_RECEIVE* pCtx);
    // Under the table lock: sends one datagram from every socket, in table
    // order. With bStopAtFailure the first failure ends the loop and answers
    // -1; otherwise the number of sockets that sent it.
    int SendFromEach(const char* data, ULONG length, const SOCKADDR_IN& dest, BOOL bStopAtFailure);
    // The socket leaves the set: closed (after OnSocketClosing), its context
    // freed. Only for a socket with no pending receive.
    void RemoveSocket(SOCKET socket);
    // Closes every socket and lets the thread consume the cancelled receives;
    // then frees the contexts and closes the port. Safe on a closed set and
    // from two threads at once; never from the thread itself.
    void Close();

    // The thread's body: hands every completed receive to OnCompletion and
    // posts the next one, until Close has drained the port.
    void RunCompletionLoop();

protected:
    // A receive completed: dwBytes may be 0, bOk FALSE for a cut datagram.
    // Called on the thread, without the table lock.
    virtual void OnCompletion(SOCKET_RECEIVE* pCtx, DWORD dwBytes, BOOL bOk) = 0;
    // Under the table lock, just before the socket is closed.
    virtual void OnSocketClosing(SOCKET_RECEIVE* pCtx) = 0;
    virtual void FreeContext(SOCKET_RECEIVE* pCtx) = 0;

private:
    BOOL PostReceive(SOCKET_RECEIVE* pCtx);

    HANDLE m_hCompletionPort = INVALID_HANDLE_VALUE;
    HANDLE m_hThread = nullptr;
    std::unordered_map<SOCKET, SOCKET_RECEIVE*> m_sockets;
    CCritSec m_csTable;               // the table, the port field, m_bClosing
    CCritSec m_csOpenClose;
    volatile LONG m_bClosing = FALSE; // set by Close: completions are consumed, no receive posted
    volatile LONG m_nPending = 0;     // receives posted and not yet dequeued
};
