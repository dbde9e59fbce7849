/*
 * Lists the IPv4 addresses of Ethernet adapters and receives datagrams on a set of sockets through
 * one I/O completion port. Create makes the port, AddSocket puts a context in the table, and
 * StartReceiving binds its socket to the port and posts the first receive. RunCompletionLoop then
 * hands completions to OnCompletion and reposts the same context. The table is used under
 * m_csTable, while m_nPending counts outstanding receives, so that Close can tell the loop to stop
 * and free contexts afterwards.
 */
#include "platform.h"
#include "socketset.h"

#include <process.h>

#include <cstdlib>

namespace {

PFN_GET_ADAPTERS_ADDRESSES g_pfnGetAdaptersAddresses = &GetAdaptersAddresses;

} // namespace

// Passing null restores the system function.
void SetAdapterListSource(PFN_GET_ADAPTERS_ADDRESSES pfn)
{
    g_pfnGetAdaptersAddresses = pfn ? pfn : &GetAdaptersAddresses;
}

BOOL ListEthernetAddresses(std::vector<SOCKADDR_IN>& addresses, BOOL bUpOnly)
{
    addresses.clear();
    // One copy serves both calls below, so the size and the list come from the same source.
    PFN_GET_ADAPTERS_ADDRESSES pfn = g_pfnGetAdaptersAddresses;

    ULONG ulSize = 0;
    // With no buffer the call only reports the bytes needed, normally through
    // ERROR_BUFFER_OVERFLOW.
    ULONG ulResult = pfn(AF_INET, 0, nullptr, nullptr, &ulSize);
    if ((ulResult != NO_ERROR && ulResult != ERROR_BUFFER_OVERFLOW) || ulSize == 0)
        return FALSE;
    PIP_ADAPTER_ADDRESSES pList = static_cast<PIP_ADAPTER_ADDRESSES>(malloc(ulSize));
    if (pList == nullptr)
        return FALSE;
    // The list may have grown since the size query; the call then fails and the caller gets FALSE
    // with an empty vector.
    ulResult = pfn(AF_INET, 0, nullptr, pList, &ulSize);
    if (ulResult != NO_ERROR)
    {
        free(pList);
        return FALSE;
    }

    for (PIP_ADAPTER_ADDRESSES pAdapter = pList; pAdapter; pAdapter = pAdapter->Next)
    {
        if (pAdapter->IfType != IF_TYPE_ETHERNET_CSMACD)
            continue;
        if (bUpOnly && pAdapter->OperStatus != IfOperStatusUp)
            continue;
        for (PIP_ADAPTER_UNICAST_ADDRESS pUnicast = pAdapter->FirstUnicastAddress; pUnicast;
             pUnicast = pUnicast->Next)
        {
            SOCKADDR_IN addr;
            ZeroMemory(&addr, sizeof(addr));
            addr.sin_family = AF_INET;
            // The cast holds because only AF_INET addresses were requested. The port stays 0 from
            // the ZeroMemory.
            addr.sin_addr = reinterpret_cast<const SOCKADDR_IN*>(pUnicast->Address.lpSockaddr)->sin_addr;
            addresses.push_back(addr);
        }
    }
    free(pList);
    return TRUE;
}

BOOL CCompletionSocketSet::Create(unsigned(__stdcall* pfnThread)(void*), void* pArg)
{
    HANDLE hPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    if (hPort == nullptr)
        return FALSE;
    {
        CLockGuard lock(m_csTable);
        m_hCompletionPort = hPort;
    }
    // Without a thread function only the port is created, and Close then has no thread to wait
    // for.
    if (pfnThread)
    {
        uintptr_t hThread = _beginthreadex(nullptr, 0, pfnThread, pArg, 0, nullptr);
        if (hThread == 0)
            return FALSE;
        m_hThread = reinterpret_cast<HANDLE>(hThread);
    }
    return TRUE;
}

// The table takes ownership of pCtx. A different context already stored for the same socket is
// freed and replaced.
void CCompletionSocketSet::AddSocket(SOCKET_RECEIVE* pCtx)
{
    CLockGuard lock(m_csTable);
    SOCKET_RECEIVE*& pEntry = m_sockets[pCtx->socket];
    if (pEntry)
        FreeContext(pEntry);
    pEntry = pCtx;
}

BOOL CCompletionSocketSet::StartReceiving(SOCKET_RECEIVE* pCtx)
{
    CreateIoCompletionPort(reinterpret_cast<HANDLE>(pCtx->socket), m_hCompletionPort,
                           static_cast<ULONG_PTR>(pCtx->socket), 0);
    return PostReceive(pCtx);
}

BOOL CCompletionSocketSet::PostReceive(SOCKET_RECEIVE* pCtx)
{
    // The OVERLAPPED is reused for each receive, so the previous one must have completed before
    // this call.
    ZeroMemory(&pCtx->overlapped, sizeof(pCtx->overlapped));
    pCtx->dwFlags = 0;
    pCtx->nFromLength = sizeof(pCtx->addrFrom);
    DWORD dwReceived = 0;
    // Counted before the call, because the loop thread may dequeue the completion before
    // WSARecvFrom returns.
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
            // No completion will be queued for this failure, so the count is taken back; otherwise
            // the loop would never see 0 at shutdown.
            InterlockedDecrement(&m_nPending);
            return FALSE;
        }
    }
    return TRUE;
}

// Returns the number of sockets that sent. If the second of three fails, the result is 2, or -1
// with bStopAtFailure, although the first has already sent.
int CCompletionSocketSet::SendFromEach(const char* data, ULONG length, const SOCKADDR_IN& dest,
                                       BOOL bStopAtFailure)
{
    CLockGuard lock(m_csTable);
    WSABUF wsaBuf;
    wsaBuf.len = length;
    wsaBuf.buf = const_cast<char*>(data);
    int nSent = 0;
    for (const auto& entry : m_sockets)
    {
        DWORD dwSent = 0;
        if (WSASendTo(entry.first, &wsaBuf, 1, &dwSent, 0, reinterpret_cast<const sockaddr*>(&dest), sizeof(dest),
                      nullptr, nullptr) == 0)
            ++nSent;
        else if (bStopAtFailure)
            return -1;
    }
    return nSent;
}

void CCompletionSocketSet::RemoveSocket(SOCKET socket)
{
    CLockGuard lock(m_csTable);
    auto it = m_sockets.find(socket);
    if (it != m_sockets.end())
    {
        // The hook runs while the socket is still open.
        OnSocketClosing(it->second);
        closesocket(socket);
        FreeContext(it->second);
        m_sockets.erase(it);
    }
}

// The sockets are closed first; the thread consumes their cancelled receives
// and then the wake-up packet, and ends once no receive is pending. Only then
// are the contexts freed and the port closed.
void CCompletionSocketSet::Close()
{
    CLockGuard lockClose(m_csOpenClose);

    std::vector<SOCKET_RECEIVE*> contexts;
    {
        CLockGuard lock(m_csTable);
        InterlockedExchange(&m_bClosing, TRUE);
        for (const auto& entry : m_sockets)
        {
            if (entry.first != INVALID_SOCKET)
            {
                OnSocketClosing(entry.second);
                closesocket(entry.first);
            }
            // Contexts outlive their table entries here, since cancelled receives still refer to
            // the OVERLAPPED inside them.
            contexts.push_back(entry.second);
        }
        m_sockets.clear();
    }

    if (m_hThread)
    {
        PostQueuedCompletionStatus(m_hCompletionPort, 1, 0, nullptr);
        // Waits without m_csTable, which the loop needs to finish its current pass. Calling Close
        // from the loop thread itself would wait forever.
        WaitForSingleObject(m_hThread, INFINITE);
        CloseHandle(m_hThread);
        m_hThread = nullptr;
    }
    for (SOCKET_RECEIVE* pCtx : contexts)
        FreeContext(pCtx);
    if (m_hCompletionPort != INVALID_HANDLE_VALUE)
    {
        CLockGuard lock(m_csTable);
        CloseHandle(m_hCompletionPort);
        m_hCompletionPort = INVALID_HANDLE_VALUE;
    }
    m_nPending = 0;
    InterlockedExchange(&m_bClosing, FALSE);
}

void CCompletionSocketSet::RunCompletionLoop()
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
        // Socket completions carry an OVERLAPPED, so null means either a failed wait or the packet
        // posted by Close.
        if (pOverlapped == nullptr)
        {
            if (!bOk)
                break; // the wait itself failed
            bWoken = TRUE; // the wake-up packet of Close (key 0)
        }
        else
        {
            SOCKET_RECEIVE* pCtx = CONTAINING_RECORD(pOverlapped, SOCKET_RECEIVE, overlapped);
            InterlockedDecrement(&m_nPending);
            if (!m_bClosing)
            {
                // Failed receives are passed on too, with bOk FALSE.
                OnCompletion(pCtx, dwBytes, bOk);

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
        // Both conditions are needed, in whichever order they come true. With two receives pending
        // when the wake-up arrives, the loop runs on until both completions have brought the count
        // to 0.
        if (bWoken && m_nPending == 0)
            break;
    }
}
