// One UDP socket per IPv4 address of every up Ethernet adapter, all sending to
// one destination, with one completion thread that receives on all of them.
#pragma once

#include "platform.h"
#include "socketset.h"

#include <vector>

// Receive context of one socket.
struct IOCTX : SOCKET_RECEIVE_BUFFER<8191>
{
};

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

private:
    // The socket table with what this class does on a completion and before
    // a socket is closed.
    class CSockets : public CCompletionSocketSet
    {
    public:
        explicit CSockets(CUniCastSocket& owner) : m_owner(owner) {}

    protected:
        void OnCompletion(SOCKET_RECEIVE* pCtx, DWORD dwBytes, BOOL bOk) override;
        void OnSocketClosing(SOCKET_RECEIVE* pCtx) override;
        void FreeContext(SOCKET_RECEIVE* pCtx) override;

    private:
        CUniCastSocket& m_owner;
    };

    BOOL CreatePortAndThread(BOOL bReceive);
    BOOL OpenSockets(unsigned short localPort, BOOL bBroadcast, BOOL bReceive);

    BOOL m_bBroadcastMode = FALSE;
    WSADATA m_wsaData;
    SOCKADDR_IN m_addrDest;           // guarded by the table lock
    CSockets m_set{*this};
};
