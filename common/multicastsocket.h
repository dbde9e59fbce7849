// One UDP socket per IPv4 address of every Ethernet adapter, each bound to the
// group's port and joined to an IPv4 multicast group on its own adapter, all
// sending to the group, with one worker thread that receives on all of them.
#pragma once

#include "platform.h"
#include "socketset.h"

#include <vector>

// Receive context of one socket, with the membership it joined. A multicast
// DNS message may be 9000 bytes long (RFC 6762 section 17).
struct RECV_CONTEXT : SOCKET_RECEIVE_BUFFER<9000>
{
    ip_mreq membership; // the group and the address of the adapter it was joined on
};

class CMultiCastSocket
{
public:
    CMultiCastSocket();
    // A derived class closes the set in its own destructor, so that no
    // OnReceive call can come while it is destroyed.
    virtual ~CMultiCastSocket();
    CMultiCastSocket(const CMultiCastSocket&) = delete;
    CMultiCastSocket& operator=(const CMultiCastSocket&) = delete;

    // Joins group (dotted IPv4 multicast text) on every Ethernet adapter
    // address, each socket bound to that address and port. An address whose
    // socket cannot be created, bound or joined is skipped. 1 when open: with
    // at least one socket, or with none when no adapter has an address; 0 when
    // the open failed and the set is closed.
    BOOL Open(const char* group, unsigned short port);
    // One blocking send to the group per socket; the sends' results are not
    // looked at. Always 1.
    int SendTo(const char* data, int length);
    // Ends the worker thread, leaves the group and closes every socket, frees
    // the contexts. Safe on a closed set and from two threads at once; never
    // from OnReceive.
    void Close();
    // A socket with no pending receive leaves the set: membership dropped,
    // socket closed, context freed.
    void RemoveSocket(SOCKET socket);

    // Called on the worker thread for each datagram, one of more than 9000
    // bytes cut to that length; data[length] may be written. The data is
    // valid only during the call. error is always 0.
    virtual void OnReceive(char* data, DWORD length, int error);

    static unsigned __stdcall WorkerThread(void* pArg);

    // The IPv4 addresses that an open takes, in adapter-list order: those of
    // every Ethernet adapter, up or not. FALSE when the list cannot be read.
    static BOOL ListAdapterAddresses(std::vector<SOCKADDR_IN>& addresses);

private:
    // The socket table with what this class does on a completion and before
    // a socket is closed.
    class CSockets : public CCompletionSocketSet
    {
    public:
        explicit CSockets(CMultiCastSocket& owner) : m_owner(owner) {}

    protected:
        void OnCompletion(SOCKET_RECEIVE* pCtx, DWORD dwBytes, BOOL bOk) override;
        void OnSocketClosing(SOCKET_RECEIVE* pCtx) override;
        void FreeContext(SOCKET_RECEIVE* pCtx) override;

    private:
        CMultiCastSocket& m_owner;
    };

    enum MEMBER_RESULT { MEMBER_JOINED, MEMBER_SKIPPED, MEMBER_FAILED };
    MEMBER_RESULT OpenMember(const SOCKADDR_IN& addrAdapter);

    WSADATA m_wsaData;
    SOCKADDR_IN m_addrGroup; // guarded by the table lock
    CSockets m_set{*this};
};
