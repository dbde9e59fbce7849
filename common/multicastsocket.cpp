#include "platform.h"
#include "multicastsocket.h"

#include "trace.h"
#include "winsockstart.h"

#include <cstring>
#include <new>

namespace {

// Dotted-decimal IPv4 text of a multicast group (224.0.0.0 to 239.255.255.255):
// four parts of one to three digits, none with a leading zero, each at most 255.
BOOL ParseMulticastGroup(const char* szGroup, IN_ADDR& addr)
{
    if (szGroup == nullptr)
        return FALSE;
    // One pass per part reads the dot before it (not before the first), then its digits. Nothing
    // is written to addr until the whole text has passed.
    const char* p = szGroup;
    BYTE octets[4];
    for (int i = 0; i < 4; ++i)
    {
        if (i > 0 && *p++ != '.')
            return FALSE;
        const char* pPart = p;
        unsigned nValue = 0;
        // The limit of three digits keeps nValue at 999 or less. A fourth digit is left in place
        // and fails the next test: in "2240.", 224 is read and the 0 is not a dot.
        while (*p >= '0' && *p <= '9' && p - pPart < 3)
            nValue = nValue * 10 + static_cast<unsigned>(*p++ - '0');
        size_t nDigits = static_cast<size_t>(p - pPart);
        if (nDigits == 0 || (nDigits > 1 && *pPart == '0') || nValue > 255)
            return FALSE;
        octets[i] = static_cast<BYTE>(nValue);
    }
    if (*p != '\0' || octets[0] < 224 || octets[0] > 239)
        return FALSE;
    // The parts are stored in text order, which is already network byte order, so no htonl is
    // needed.
    memcpy(&addr, octets, sizeof(octets));
    return TRUE;
}

// nError is passed in because the caller has to take WSAGetLastError before another call can
// change it.
void TraceSkipped(const SOCKADDR_IN& addrAdapter, const char* szStep, int nError)
{
    NV_TRACE("CMultiCastSocket::Open %s skipped: %s error %d\n", inet_ntoa(addrAdapter.sin_addr), szStep, nError);
}

} // namespace

CMultiCastSocket::CMultiCastSocket()
{
    ZeroMemory(&m_addrGroup, sizeof(m_addrGroup));
    StartWinsock(&m_wsaData);
}

// Closing comes before EndWinsock, since dropping memberships and closing sockets still need
// Winsock.
CMultiCastSocket::~CMultiCastSocket()
{
    Close();
    EndWinsock();
}

BOOL CMultiCastSocket::ListAdapterAddresses(std::vector<SOCKADDR_IN>& addresses)
{
    return ListEthernetAddresses(addresses, FALSE);
}

BOOL CMultiCastSocket::Open(const char* group, unsigned short port)
{
    // A second open replaces the first. The old set is closed before the group text is parsed, so
    // a bad group also leaves the object closed.
    CLockGuard lockOpen(m_set.OpenCloseLock());
    if (m_set.HasPort())
        Close();

    IN_ADDR addrGroup;
    if (!ParseMulticastGroup(group, addrGroup))
        return FALSE;
    if (!m_set.Create(&CMultiCastSocket::WorkerThread, this))
    {
        Close();
        return FALSE;
    }
    {
        // OpenMember reads the group and port from m_addrGroup, so they are stored before the
        // first socket is made.
        CLockGuard lock(m_set.TableLock());
        ZeroMemory(&m_addrGroup, sizeof(m_addrGroup));
        m_addrGroup.sin_family = AF_INET;
        m_addrGroup.sin_port = htons(port);
        m_addrGroup.sin_addr = addrGroup;
    }

    std::vector<SOCKADDR_IN> addresses;
    if (!ListAdapterAddresses(addresses))
    {
        Close();
        return FALSE;
    }
    size_t nJoined = 0;
    // With three addresses of which one fails to bind, two are joined and the open succeeds.
    // MEMBER_FAILED ends the open and closes the sockets joined in earlier passes too.
    for (const SOCKADDR_IN& addrAdapter : addresses)
    {
        MEMBER_RESULT result = OpenMember(addrAdapter);
        if (result == MEMBER_FAILED)
        {
            Close();
            return FALSE;
        }
        if (result == MEMBER_JOINED)
            ++nJoined;
    }
    // Addresses there were, yet none of them could take part.
    if (nJoined == 0 && !addresses.empty())
    {
        Close();
        return FALSE;
    }
    return TRUE;
}

// One receiving socket on addrAdapter and the group's port, joined to the group
// there. An address that cannot be used is skipped; what no address could
// survive fails the open.
CMultiCastSocket::MEMBER_RESULT CMultiCastSocket::OpenMember(const SOCKADDR_IN& addrAdapter)
{
    SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s == INVALID_SOCKET)
    {
        TraceSkipped(addrAdapter, "socket", WSAGetLastError());
        return MEMBER_SKIPPED;
    }
    RECV_CONTEXT* pCtx = new (std::nothrow) RECV_CONTEXT();
    if (pCtx == nullptr)
    {
        closesocket(s);
        return MEMBER_FAILED;
    }
    pCtx->socket = s;

    // m_addrGroup is written only by the open that runs this.
    pCtx->membership.imr_multiaddr = m_addrGroup.sin_addr;
    pCtx->membership.imr_interface = addrAdapter.sin_addr;
    SOCKADDR_IN addrLocal = addrAdapter;
    addrLocal.sin_port = m_addrGroup.sin_port;

    WidenReceiveBuffer(s);
    MEMBER_RESULT result;
    BOOL bOn = TRUE;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&bOn), sizeof(bOn)) != 0)
    {
        result = MEMBER_FAILED;
    }
    else if (bind(s, reinterpret_cast<const sockaddr*>(&addrLocal), sizeof(addrLocal)) != 0)
    {
        TraceSkipped(addrAdapter, "bind", WSAGetLastError());
        result = MEMBER_SKIPPED;
    }
    else if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&pCtx->membership),
                        sizeof(pCtx->membership)) != 0)
    {
        TraceSkipped(addrAdapter, "join", WSAGetLastError());
        result = MEMBER_SKIPPED;
    }
    else
    {
        // From here on the set closes the socket, whatever happens.
        m_set.AddSocket(pCtx);
        return m_set.StartReceiving(pCtx) ? MEMBER_JOINED : MEMBER_FAILED;
    }
    closesocket(s);
    delete pCtx;
    return result;
}

int CMultiCastSocket::SendTo(const char* data, int length)
{
    // A negative length would become a huge ULONG in the cast below.
    if (length < 0)
        return 1;
    CLockGuard lock(m_set.TableLock());
    m_set.SendFromEach(data, static_cast<ULONG>(length), m_addrGroup, FALSE);
    return 1;
}

void CMultiCastSocket::RemoveSocket(SOCKET socket)
{
    m_set.RemoveSocket(socket);
}

void CMultiCastSocket::Close()
{
    m_set.Close();
}

void CMultiCastSocket::OnReceive(char* /*data*/, DWORD /*length*/, int /*error*/)
{
}

unsigned __stdcall CMultiCastSocket::WorkerThread(void* pArg)
{
    static_cast<CMultiCastSocket*>(pArg)->m_set.RunCompletionLoop();
    return 0;
}

void CMultiCastSocket::CSockets::OnCompletion(SOCKET_RECEIVE* pCtx, DWORD dwBytes, BOOL /*bOk*/)
{
    // A datagram longer than the buffer completes as a failure with its first
    // 9000 bytes.
    if (dwBytes > 0)
        m_owner.OnReceive(pCtx->wsaBuf.buf, dwBytes, 0);
}

// Runs while the socket is still open. The cast holds because OpenMember adds only RECV_CONTEXT
// objects.
void CMultiCastSocket::CSockets::OnSocketClosing(SOCKET_RECEIVE* pCtx)
{
    const ip_mreq& membership = static_cast<RECV_CONTEXT*>(pCtx)->membership;
    setsockopt(pCtx->socket, IPPROTO_IP, IP_DROP_MEMBERSHIP, reinterpret_cast<const char*>(&membership),
               sizeof(membership));
}

void CMultiCastSocket::CSockets::FreeContext(SOCKET_RECEIVE* pCtx)
{
    delete static_cast<RECV_CONTEXT*>(pCtx);
}
