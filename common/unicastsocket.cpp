#include "platform.h"
#include "unicastsocket.h"

#include "trace.h"
#include "winsockstart.h"

#include <cstdio>
#include <cstring>
#include <new>

CUniCastSocket::CUniCastSocket()
{
    ZeroMemory(&m_addrDest, sizeof(m_addrDest));
    StartWinsock(&m_wsaData);
}

CUniCastSocket::~CUniCastSocket()
{
    // The sockets must go before this object's use of Windows Sockets ends, because the last
    // user's EndWinsock runs WSACleanup.
    Close();
    EndWinsock();
}

BOOL CUniCastSocket::ListAdapterAddresses(std::vector<SOCKADDR_IN>& addresses)
{
    return ListEthernetAddresses(addresses, TRUE);
}

BOOL CUniCastSocket::OpenBroadcast(unsigned short localPort, unsigned short destPort, BOOL sendOnly)
{
    CLockGuard lockOpen(m_set.OpenCloseLock());
    if (m_set.HasPort())
        Close();

    if (!CreatePortAndThread(!sendOnly))
    {
        Close();
        return FALSE;
    }
    {
        // The send methods read m_addrDest under the same lock, so none sees a half-written
        // address. It is filled before OpenSockets so that no new socket sends to the previous
        // destination.
        CLockGuard lock(m_set.TableLock());
        ZeroMemory(&m_addrDest, sizeof(m_addrDest));
        m_addrDest.sin_family = AF_INET;
        m_addrDest.sin_port = htons(destPort);
        m_addrDest.sin_addr.s_addr = INADDR_BROADCAST;
    }
    if (!OpenSockets(localPort, TRUE, !sendOnly))
    {
        Close();
        return FALSE;
    }
    m_bBroadcastMode = TRUE;
    return TRUE;
}

BOOL CUniCastSocket::OpenTo(const char* destAddr, unsigned short destPort, unsigned short localPort)
{
    CLockGuard lockOpen(m_set.OpenCloseLock());
    if (m_set.HasPort())
        Close();

    if (!CreatePortAndThread(TRUE))
    {
        Close();
        return FALSE;
    }

    // A longer text is refused rather than cut to another address.
    char szRemoteAddress[128];
    char szRemotePort[8];
    // 127 characters pass and are copied with their terminator as 128 bytes; at 128 strnlen
    // reaches the buffer size and the open fails.
    size_t nLength = strnlen(destAddr, sizeof(szRemoteAddress));
    if (nLength >= sizeof(szRemoteAddress))
    {
        Close();
        return FALSE;
    }
    memcpy(szRemoteAddress, destAddr, nLength + 1);
    snprintf(szRemotePort, sizeof(szRemotePort), "%u", static_cast<unsigned>(destPort));

    ADDRINFOA hints;
    ZeroMemory(&hints, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    ADDRINFOA* pResult = nullptr;
    if (getaddrinfo(szRemoteAddress, szRemotePort, &hints, &pResult) != 0)
    {
        Close();
        return FALSE;
    }
    // AF_UNSPEC lets the result list hold IPv6 entries too; the sockets are AF_INET, so the first
    // IPv4 entry is taken.
    const ADDRINFOA* pIPv4 = pResult;
    while (pIPv4 && pIPv4->ai_family != AF_INET)
        pIPv4 = pIPv4->ai_next;
    if (pIPv4 == nullptr)
    {
        freeaddrinfo(pResult);
        Close();
        return FALSE;
    }
    {
        CLockGuard lock(m_set.TableLock());
        ZeroMemory(&m_addrDest, sizeof(m_addrDest));
        m_addrDest.sin_family = AF_INET;
        m_addrDest.sin_port = htons(destPort);
        m_addrDest.sin_addr = reinterpret_cast<const SOCKADDR_IN*>(pIPv4->ai_addr)->sin_addr;
    }
    freeaddrinfo(pResult);

    if (!OpenSockets(localPort, FALSE, TRUE))
    {
        Close();
        return FALSE;
    }
    return TRUE;
}

BOOL CUniCastSocket::CreatePortAndThread(BOOL bReceive)
{
    // A send-only set passes no thread function; otherwise CompletionThread gets this object back
    // as its argument.
    return m_set.Create(bReceive ? &CUniCastSocket::CompletionThread : nullptr, this);
}

BOOL CUniCastSocket::OpenSockets(unsigned short localPort, BOOL bBroadcast, BOOL bReceive)
{
    std::vector<SOCKADDR_IN> addresses;
    if (!ListAdapterAddresses(addresses))
        return FALSE;

    for (const SOCKADDR_IN& addrAdapter : addresses)
    {
        NV_TRACE("%s\n", inet_ntoa(addrAdapter.sin_addr));

        SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (s == INVALID_SOCKET)
            return FALSE;
        IOCTX* pCtx = new (std::nothrow) IOCTX();
        if (pCtx == nullptr)
        {
            closesocket(s);
            return FALSE;
        }
        pCtx->socket = s;
        m_set.AddSocket(pCtx);

        BOOL bOn = TRUE;
        if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&bOn), sizeof(bOn)) != 0)
            return FALSE;
        if (bBroadcast &&
            setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&bOn), sizeof(bOn)) != 0)
            return FALSE;
        if (bReceive)
            WidenReceiveBuffer(s);

        SOCKADDR_IN addrLocal = addrAdapter;
        addrLocal.sin_port = htons(localPort);
        if (bind(s, reinterpret_cast<const sockaddr*>(&addrLocal), sizeof(addrLocal)) != 0)
        {
            const IN_ADDR& a = addrAdapter.sin_addr;
            NV_TRACE("GetLastError() = %d, %d.%d.%d.%d\n", static_cast<int>(GetLastError()), a.S_un.S_un_b.s_b1,
                     a.S_un.S_un_b.s_b2, a.S_un.S_un_b.s_b3, a.S_un.S_un_b.s_b4);
            return FALSE;
        }

        if (bReceive && !m_set.StartReceiving(pCtx))
            return FALSE;
    }
    return TRUE;
}

BOOL CUniCastSocket::SendToAll(const char* data, unsigned length)
{
    CLockGuard lock(m_set.TableLock());
    // A count of 0 is a success as well, so an open set without sockets answers 1.
    return m_set.SendFromEach(data, length, m_addrDest, TRUE) >= 0;
}

int CUniCastSocket::SendToAllRepeated(const char* data, unsigned length, unsigned nTimes)
{
    CLockGuard lock(m_set.TableLock());
    if (!m_set.IsOpen())
        return SEND_SET_CLOSED;
    int nResult = 0;
    // Each round overwrites the result: rounds giving -1, 2 and 2 return 2, and nTimes 0 returns
    // 0.
    for (unsigned i = 0; i < nTimes; ++i)
        nResult = m_set.SendFromEach(data, length, m_addrDest, TRUE);
    return nResult;
}

void CUniCastSocket::RemoveSocket(SOCKET socket)
{
    m_set.RemoveSocket(socket);
}

void CUniCastSocket::Close()
{
    m_set.Close();
}

void CUniCastSocket::OnReceive(char* /*data*/, DWORD /*length*/, int /*error*/)
{
}

unsigned __stdcall CUniCastSocket::CompletionThread(void* pArg)
{
    static_cast<CUniCastSocket*>(pArg)->m_set.RunCompletionLoop();
    NV_TRACE("CUniCastSocket::CompletionThread 종료\n");
    return 0;
}

void CUniCastSocket::CSockets::OnCompletion(SOCKET_RECEIVE* pCtx, DWORD dwBytes, BOOL bOk)
{
    if (!bOk || dwBytes == 0)
        NV_TRACE("hm...\n");
    if (dwBytes > 0)
        m_owner.OnReceive(pCtx->wsaBuf.buf, dwBytes, 0);
}

void CUniCastSocket::CSockets::OnSocketClosing(SOCKET_RECEIVE* pCtx)
{
    if (m_owner.m_bBroadcastMode)
    {
        BOOL bOff = FALSE;
        setsockopt(pCtx->socket, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&bOff), sizeof(bOff));
    }
}

void CUniCastSocket::CSockets::FreeContext(SOCKET_RECEIVE* pCtx)
{
    // OpenSockets allocates the contexts as IOCTX, so they are deleted through that type and not
    // through the base.
    delete static_cast<IOCTX*>(pCtx);
}
