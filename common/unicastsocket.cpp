#include "platform.h"
#include "unicastsocket.h"

#include "trace.h"

#include <process.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

PFN_GET_ADAPTERS_ADDRESSES g_pfnGetAdaptersAddresses = &GetAdaptersAddresses;

} // namespace

CUniCastSocket::CUniCastSocket()
{
    ZeroMemory(&m_addrDest, sizeof(m_addrDest));
    WSAStartup(MAKEWORD(2, 2), &m_wsaData);
}

CUniCastSocket::~CUniCastSocket()
{
    Close();
    WSACleanup();
}

void CUniCastSocket::SetAdapterListSource(PFN_GET_ADAPTERS_ADDRESSES pfn)
{
    g_pfnGetAdaptersAddresses = pfn ? pfn : &GetAdaptersAddresses;
}

BOOL CUniCastSocket::ListAdapterAddresses(std::vector<SOCKADDR_IN>& addresses)
{
    addresses.clear();
    PFN_GET_ADAPTERS_ADDRESSES pfn = g_pfnGetAdaptersAddresses;

    ULONG ulSize = 0;
    ULONG ulResult = pfn(AF_INET, 0, nullptr, nullptr, &ulSize);
    if ((ulResult != NO_ERROR && ulResult != ERROR_BUFFER_OVERFLOW) || ulSize == 0)
        return FALSE;
    PIP_ADAPTER_ADDRESSES pList = static_cast<PIP_ADAPTER_ADDRESSES>(malloc(ulSize));
    if (pList == nullptr)
        return FALSE;
    ulResult = pfn(AF_INET, 0, nullptr, pList, &ulSize);
    if (ulResult != NO_ERROR)
    {
        free(pList);
        return FALSE;
    }

    for (PIP_ADAPTER_ADDRESSES pAdapter = pList; pAdapter; pAdapter = pAdapter->Next)
    {
        if (pAdapter->IfType != IF_TYPE_ETHERNET_CSMACD || pAdapter->OperStatus != IfOperStatusUp)
            continue;
        for (PIP_ADAPTER_UNICAST_ADDRESS pUnicast = pAdapter->FirstUnicastAddress; pUnicast;
             pUnicast = pUnicast->Next)
        {
            SOCKADDR_IN addr;
            ZeroMemory(&addr, sizeof(addr));
            addr.sin_family = AF_INET;
            addr.sin_addr = reinterpret_cast<const SOCKADDR_IN*>(pUnicast->Address.lpSockaddr)->sin_addr;
            addresses.push_back(addr);
        }
    }
    free(pList);
    return TRUE;
}

BOOL CUniCastSocket::OpenBroadcast(unsigned short localPort, unsigned short destPort, BOOL sendOnly)
{
    CLockGuard lockOpen(m_csOpenClose);
    if (m_hCompletionPort != INVALID_HANDLE_VALUE)
        Close();

    if (!CreatePortAndThread(!sendOnly))
    {
        Close();
        return FALSE;
    }
    {
        CLockGuard lock(m_csTable);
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
    CLockGuard lockOpen(m_csOpenClose);
    if (m_hCompletionPort != INVALID_HANDLE_VALUE)
        Close();

    if (!CreatePortAndThread(TRUE))
    {
        Close();
        return FALSE;
    }

    // A longer text is refused rather than cut to another address.
    char szRemoteAddress[128];
    char szRemotePort[8];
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
        CLockGuard lock(m_csTable);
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
    HANDLE hPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    if (hPort == nullptr)
        return FALSE;
    {
        // SendToAllRepeated tests the port under the table lock.
        CLockGuard lock(m_csTable);
        m_hCompletionPort = hPort;
    }
    if (bReceive)
    {
        uintptr_t hThread = _beginthreadex(nullptr, 0, &CUniCastSocket::CompletionThread, this, 0, nullptr);
        if (hThread == 0)
            return FALSE;
        m_hCompletionThread = reinterpret_cast<HANDLE>(hThread);
    }
    return TRUE;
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
        pCtx->wsaBuf.len = IOCTX::MAX_DATAGRAM;
        pCtx->wsaBuf.buf = pCtx->buffer;
        {
            CLockGuard lock(m_csTable);
            IOCTX*& pEntry = m_sockets[s];
            delete pEntry;
            pEntry = pCtx;
        }

        BOOL bOn = TRUE;
        if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&bOn), sizeof(bOn)) != 0)
            return FALSE;
        if (bBroadcast &&
            setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&bOn), sizeof(bOn)) != 0)
            return FALSE;

        SOCKADDR_IN addrLocal = addrAdapter;
        addrLocal.sin_port = htons(localPort);
        if (bind(s, reinterpret_cast<const sockaddr*>(&addrLocal), sizeof(addrLocal)) != 0)
        {
            const IN_ADDR& a = addrAdapter.sin_addr;
            NV_TRACE("GetLastError() = %d, %d.%d.%d.%d\n", static_cast<int>(GetLastError()), a.S_un.S_un_b.s_b1,
                     a.S_un.S_un_b.s_b2, a.S_un.S_un_b.s_b3, a.S_un.S_un_b.s_b4);
            return FALSE;
        }

        if (bReceive)
        {
            CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), m_hCompletionPort, static_cast<ULONG_PTR>(s), 0);
            if (!PostReceive(pCtx))
                return FALSE;
        }
    }
    return TRUE;
}

BOOL CUniCastSocket::PostReceive(IOCTX* pCtx)
{
    ZeroMemory(&pCtx->overlapped, sizeof(pCtx->overlapped));
    pCtx->dwFlags = 0;
    pCtx->nFromLength = sizeof(pCtx->addrFrom);
    DWORD dwReceived = 0;
    InterlockedIncrement(&m_nPending);
    if (WSARecvFrom(pCtx->socket, &pCtx->wsaBuf, 1, &dwReceived, &pCtx->dwFlags,
                    reinterpret_cast<sockaddr*>(&pCtx->addrFrom), &pCtx->nFromLength, &pCtx->overlapped,
                    nullptr) != 0)
    {
        // A datagram longer than the buffer that is already waiting fails the
        // call at once, yet its cut completion is still queued to the port:
        // the receive counts as posted.
        int nError = WSAGetLastError();
        if (nError != WSA_IO_PENDING && nError != WSAEMSGSIZE)
        {
            InterlockedDecrement(&m_nPending);
            return FALSE;
        }
    }
    return TRUE;
}

BOOL CUniCastSocket::SendToAll(const char* data, unsigned length)
{
    CLockGuard lock(m_csTable);
    WSABUF wsaBuf;
    wsaBuf.len = length;
    wsaBuf.buf = const_cast<char*>(data);
    for (const auto& entry : m_sockets)
    {
        DWORD dwSent = 0;
        if (WSASendTo(entry.first, &wsaBuf, 1, &dwSent, 0, reinterpret_cast<const sockaddr*>(&m_addrDest),
                      sizeof(m_addrDest), nullptr, nullptr) != 0)
            return FALSE;
    }
    return TRUE;
}

int CUniCastSocket::SendToAllRepeated(const char* data, unsigned length, unsigned nTimes)
{
    CLockGuard lock(m_csTable);
    if (m_hCompletionPort == INVALID_HANDLE_VALUE || m_bClosing)
        return SEND_SET_CLOSED;
    WSABUF wsaBuf;
    wsaBuf.len = length;
    wsaBuf.buf = const_cast<char*>(data);
    int nResult = 0;
    for (unsigned i = 0; i < nTimes; ++i)
    {
        nResult = 0;
        for (const auto& entry : m_sockets)
        {
            DWORD dwSent = 0;
            if (WSASendTo(entry.first, &wsaBuf, 1, &dwSent, 0, reinterpret_cast<const sockaddr*>(&m_addrDest),
                          sizeof(m_addrDest), nullptr, nullptr) != 0)
            {
                nResult = -1;
                break;
            }
            ++nResult;
        }
    }
    return nResult;
}

void CUniCastSocket::RemoveSocket(SOCKET socket)
{
    CLockGuard lock(m_csTable);
    auto it = m_sockets.find(socket);
    if (it != m_sockets.end())
    {
        closesocket(socket);
        delete it->second;
        m_sockets.erase(it);
    }
}

// The sockets are closed first; the completion thread consumes their cancelled
// receives and then the wake-up packet, and ends once no receive is pending.
// Only then are the contexts freed and the port closed.
void CUniCastSocket::Close()
{
    CLockGuard lockClose(m_csOpenClose);

    std::vector<IOCTX*> contexts;
    {
        CLockGuard lock(m_csTable);
        InterlockedExchange(&m_bClosing, TRUE);
        for (const auto& entry : m_sockets)
        {
            if (entry.first != INVALID_SOCKET)
            {
                if (m_bBroadcastMode)
                {
                    BOOL bOff = FALSE;
                    setsockopt(entry.first, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&bOff),
                               sizeof(bOff));
                }
                closesocket(entry.first);
            }
            contexts.push_back(entry.second);
        }
        m_sockets.clear();
    }

    if (m_hCompletionThread)
    {
        PostQueuedCompletionStatus(m_hCompletionPort, 1, 0, nullptr);
        WaitForSingleObject(m_hCompletionThread, INFINITE);
        CloseHandle(m_hCompletionThread);
        m_hCompletionThread = nullptr;
    }
    for (IOCTX* pCtx : contexts)
        delete pCtx;
    if (m_hCompletionPort != INVALID_HANDLE_VALUE)
    {
        CLockGuard lock(m_csTable);
        CloseHandle(m_hCompletionPort);
        m_hCompletionPort = INVALID_HANDLE_VALUE;
    }
    m_nPending = 0;
    InterlockedExchange(&m_bClosing, FALSE);
}

void CUniCastSocket::OnReceive(char* /*data*/, DWORD /*length*/, int /*error*/)
{
}

unsigned __stdcall CUniCastSocket::CompletionThread(void* pArg)
{
    static_cast<CUniCastSocket*>(pArg)->RunCompletionLoop();
    NV_TRACE("CUniCastSocket::CompletionThread 종료\n");
    return 0;
}

void CUniCastSocket::RunCompletionLoop()
{
    // The port stays open until this thread has ended.
    HANDLE hPort = m_hCompletionPort;
    BOOL bWoken = FALSE;
    for (;;)
    {
        DWORD dwBytes = 0;
        ULONG_PTR key = 0;
        LPOVERLAPPED pOverlapped = nullptr;
        BOOL bOk = GetQueuedCompletionStatus(hPort, &dwBytes, &key, &pOverlapped, INFINITE);
        if (pOverlapped == nullptr)
        {
            if (!bOk)
                break; // the wait itself failed
            bWoken = TRUE; // the wake-up packet of Close (key 0)
        }
        else
        {
            IOCTX* pCtx = CONTAINING_RECORD(pOverlapped, IOCTX, overlapped);
            InterlockedDecrement(&m_nPending);
            if (!m_bClosing)
            {
                if (!bOk || dwBytes == 0)
                    NV_TRACE("hm...\n");
                if (dwBytes > 0)
                    OnReceive(pCtx->buffer, dwBytes, 0);

                // Under the lock, so that Close cannot close the socket (and
                // its handle be reused) between the test and the post.
                CLockGuard lock(m_csTable);
                if (!m_bClosing)
                {
                    SOCKET s = pCtx->socket;
                    if (!PostReceive(pCtx))
                        RemoveSocket(s);
                    continue;
                }
            }
        }
        if (bWoken && m_nPending == 0)
            break;
    }
}
