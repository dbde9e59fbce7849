/*
 * Runs one overlapped UDP socket with a receive thread behind it. Create opens and binds the
 * socket, makes two events and starts the thread. The thread keeps one receive going at a time and
 * calls OnReceive before starting the next, so a single receive area is enough. SendTo works on
 * the caller's thread, either blocking or through a heap context that its completion routine
 * frees. Close undoes Create in a fixed order: flag, stop event, thread, events, socket.
 */
#include "broadcastsocket.h"

#include "socketset.h"

#include "trace.h"
#include "winsockstart.h"

#include <process.h>

#include <cstring>
#include <new>

namespace {

// How long an overlapped send waits for its completion routine.
const DWORD kOverlappedSendWait = 5000;

// An overlapped send: the record, the copy of the data and where the
// completion reports that it ran. The completion routine frees it.
struct SEND_CONTEXT
{
    // Must stay the first member: SendCompletionRoutine casts the WSAOVERLAPPED pointer it is
    // given straight back to the context.
    WSAOVERLAPPED overlapped;
    CBroadCastSocket* pOwner;
    WSABUF wsaBuf;
    // Points at a flag on SendTo's stack, or is null once SendTo has given up waiting.
    bool* pbCompleted;
};

// Steps of Create that can fail, thrown as int so that one catch block traces the step and closes
// everything.
enum
{
    OPEN_REUSEADDR = 1,
    OPEN_BROADCAST = 2,
    OPEN_BIND = 3,
    OPEN_THREAD = 4,
};

} // namespace

CBroadCastSocket::CBroadCastSocket()
{
    ZeroMemory(&m_addrLocal, sizeof(m_addrLocal));
    ZeroMemory(&m_addrDest, sizeof(m_addrDest));
    ZeroMemory(&m_addrFrom, sizeof(m_addrFrom));
    ZeroMemory(&m_recvOverlapped, sizeof(m_recvOverlapped));
    StartWinsock(&m_wsaData);
    // One byte less than the area, so a datagram of 8191 bytes still leaves m_recvArea[8191] for a
    // handler that terminates the text.
    m_wsaRecvBuf.len = MAX_DATAGRAM;
    m_wsaRecvBuf.buf = m_recvArea;
}

CBroadCastSocket::~CBroadCastSocket()
{
    // At this point a virtual call reaches this class's own OnReceive, so a derived class has to
    // end the thread before its own members go.
    Close();
    EndWinsock();
}

int CBroadCastSocket::Create(unsigned short localPort, unsigned short remotePort)
{
    // Close waits for the old thread, which would otherwise share the socket, events and receive
    // area with the new one.
    if (m_socket != INVALID_SOCKET || m_hRecvThread != nullptr)
        Close();

    SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s == INVALID_SOCKET)
        return 0;
    // Stored before the first step that can throw, because Close in the catch block releases only
    // what the members hold.
    m_socket = s;

    m_nLocalPort = localPort;
    m_nRemotePort = remotePort;
    ZeroMemory(&m_addrLocal, sizeof(m_addrLocal));
    m_addrLocal.sin_family = AF_INET;
    m_addrLocal.sin_port = htons(localPort);
    m_addrLocal.sin_addr.s_addr = htonl(INADDR_ANY);
    ZeroMemory(&m_addrDest, sizeof(m_addrDest));
    m_addrDest.sin_family = AF_INET;
    m_addrDest.sin_port = htons(remotePort);
    m_addrDest.sin_addr.s_addr = INADDR_BROADCAST;

    try
    {
        BOOL bOn = TRUE;
        // Address reuse affects only a bind that comes after it, so the options are set first.
        if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&bOn), sizeof(bOn)) != 0)
            throw static_cast<int>(OPEN_REUSEADDR);
        if (setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&bOn), sizeof(bOn)) != 0)
            throw static_cast<int>(OPEN_BROADCAST);
        WidenReceiveBuffer(s);
        if (bind(s, reinterpret_cast<const sockaddr*>(&m_addrLocal), sizeof(m_addrLocal)) != 0)
            throw static_cast<int>(OPEN_BIND);

        // The events exist before the thread does and outlive it (Close).
        m_hStopEvent = WSACreateEvent();
        m_hRecvEvent = WSACreateEvent();
        if (m_hStopEvent == WSA_INVALID_EVENT || m_hRecvEvent == WSA_INVALID_EVENT)
            throw static_cast<int>(OPEN_THREAD);
        // Set before the thread starts: RecvThread tests the flag at the head of its loop and
        // would end at once.
        InterlockedExchange(&m_bRunning, TRUE);
        // Returns 0 on failure. The handle stays open after the thread ends, so Close can wait on
        // it and must close it.
        uintptr_t hThread = _beginthreadex(nullptr, 0, &CBroadCastSocket::_RecvThread, this, 0, nullptr);
        if (hThread == 0)
            throw static_cast<int>(OPEN_THREAD);
        m_hRecvThread = reinterpret_cast<HANDLE>(hThread);
    }
    catch (int nCode)
    {
        switch (nCode)
        {
        case OPEN_REUSEADDR:
            NV_TRACE("Error:: setsockopt : SO_REUSEADDR\n");
            break;
        case OPEN_BROADCAST:
            NV_TRACE("Error:: setsockopt : SO_BROADCAST\n");
            break;
        case OPEN_BIND:
            NV_TRACE("Error:: bind\n");
            break;
        case OPEN_THREAD:
            NV_TRACE("Error:: Can not create _RecvThread thread\n");
            break;
        default:
            break;
        }
        // Works from any step, since Close tests each handle against its empty value.
        Close();
        return 0;
    }
    return 1;
}

int CBroadCastSocket::SendTo(const char* data, int length, BOOL overlapped)
{
    SOCKET s = m_socket;
    // A length of 0 passes and sends an empty datagram.
    if (s == INVALID_SOCKET || data == nullptr || length < 0)
        return 0;

    if (!overlapped)
    {
        // Without an overlapped record the call is finished with the buffer when it returns, so
        // the caller's data needs no copy.
        WSABUF wsaBuf;
        wsaBuf.len = static_cast<ULONG>(length);
        wsaBuf.buf = const_cast<char*>(data);
        DWORD dwSent = 0;
        if (WSASendTo(s, &wsaBuf, 1, &dwSent, 0, reinterpret_cast<const sockaddr*>(&m_addrDest),
                      sizeof(m_addrDest), nullptr, nullptr) != 0)
            return 0;
        return 1;
    }

    // Context and copy live on the heap because a send that outlasts the wait still uses them
    // after this function has returned.
    SEND_CONTEXT* pContext = new (std::nothrow) SEND_CONTEXT;
    char* pCopy = new (std::nothrow) char[length > 0 ? length : 1];
    if (pContext == nullptr || pCopy == nullptr)
    {
        // One of the two may have been allocated; deleting the null one does nothing.
        delete pContext;
        delete[] pCopy;
        return 0;
    }
    memcpy(pCopy, data, length);
    ZeroMemory(pContext, sizeof(*pContext));
    pContext->wsaBuf.len = static_cast<ULONG>(length);
    pContext->wsaBuf.buf = pCopy;
    bool bCompleted = false;
    pContext->pbCompleted = &bCompleted;

    DWORD dwSent = 0;
    // The routine is queued both when the send finishes at once and when it is pending, so both
    // cases go on to the wait. After any other error it never runs, and the memory is freed here.
    if (WSASendTo(s, &pContext->wsaBuf, 1, &dwSent, 0, reinterpret_cast<const sockaddr*>(&m_addrDest),
                  sizeof(m_addrDest), &pContext->overlapped, &CBroadCastSocket::SendCompletionRoutine) != 0 &&
        WSAGetLastError() != WSA_IO_PENDING)
    {
        delete[] pCopy;
        delete pContext;
        return 0;
    }

    // The completion routine runs on this thread during an alertable wait.
    const DWORD dwStart = GetTickCount();
    for (;;)
    {
        // SleepEx also returns early for other completion routines, so the rest is worked out
        // anew: 1200 ms gone leaves 3800. The unsigned difference stays right when the tick count
        // wraps.
        const DWORD dwElapsed = GetTickCount() - dwStart;
        if (bCompleted || dwElapsed >= kOverlappedSendWait)
            break;
        SleepEx(kOverlappedSendWait - dwElapsed, TRUE);
    }
    if (!bCompleted)
    {
        // The routine still owns the context and frees it whenever this
        // thread next waits alertably; it must not report to this frame.
        pContext->pbCompleted = nullptr;
        return 0;
    }
    return 1;
}

void CALLBACK CBroadCastSocket::SendCompletionRoutine(DWORD /*dwError*/, DWORD /*dwBytes*/,
                                                     LPWSAOVERLAPPED pOverlapped, DWORD /*dwFlags*/)
{
    NV_TRACE("먼가 보낸게....\n");
    SEND_CONTEXT* pContext = reinterpret_cast<SEND_CONTEXT*>(pOverlapped);
    if (pContext == nullptr)
        return;
    if (pContext->pbCompleted)
        *pContext->pbCompleted = true;
    delete[] pContext->wsaBuf.buf;
    delete pContext;
}

void CBroadCastSocket::Close()
{
    // Held through the wait for the thread, so a second caller returns only after the teardown and
    // then finds every handle empty.
    CLockGuard lock(m_csClose);
    InterlockedExchange(&m_bRunning, FALSE);

    // The thread ends before the socket goes, so it never uses a socket
    // number that the system may already have handed out again.
    if (m_hRecvThread != nullptr)
    {
        // The flag alone cannot wake a thread that is blocked on a pending receive; this event
        // does.
        WSASetEvent(m_hStopEvent);
        WaitForSingleObject(m_hRecvThread, INFINITE);
        CloseHandle(m_hRecvThread);
        m_hRecvThread = nullptr;
    }
    if (m_hStopEvent != WSA_INVALID_EVENT)
    {
        WSACloseEvent(m_hStopEvent);
        m_hStopEvent = WSA_INVALID_EVENT;
    }
    if (m_hRecvEvent != WSA_INVALID_EVENT)
    {
        WSACloseEvent(m_hRecvEvent);
        m_hRecvEvent = WSA_INVALID_EVENT;
    }
    if (m_socket != INVALID_SOCKET)
    {
        BOOL bOff = FALSE;
        setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&bOff), sizeof(bOff));
        setsockopt(m_socket, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&bOff), sizeof(bOff));
        closesocket(m_socket);
        m_socket = INVALID_SOCKET;
    }
}

// Default handler, which only traces; derived classes override it to use the data.
void CBroadCastSocket::OnReceive(char* data, DWORD length, int error)
{
    NV_TRACE("먼가 받는다::: %d\n", static_cast<int>(length));
}

// Static because _beginthreadex takes a plain function; pArg is the object that Create passed.
unsigned __stdcall CBroadCastSocket::_RecvThread(void* pArg)
{
    static_cast<CBroadCastSocket*>(pArg)->RecvThread();
    return 0;
}

void CBroadCastSocket::RecvThread()
{
    // One overlapped receive at a time, waited for together with the stop
    // event: the stop ends the thread without closing the socket under it.
    WSAEVENT events[2] = {m_hStopEvent, m_hRecvEvent};
    while (m_bRunning)
    {
        ZeroMemory(&m_recvOverlapped, sizeof(m_recvOverlapped));
        // WSACreateEvent makes manual-reset events, so the signal of the previous receive has to
        // be cleared.
        WSAResetEvent(m_hRecvEvent);
        m_recvOverlapped.hEvent = m_hRecvEvent;
        m_dwRecvFlags = 0;
        // The receive overwrites this with the sender's address length, so it is set to the full
        // size each time.
        m_nFromLength = sizeof(m_addrFrom);
        DWORD dwBytes = 0;
        int nError = 0;
        // A receive that finishes at once returns 0 with dwBytes filled in, skips the wait and
        // goes on to OnReceive.
        if (WSARecvFrom(m_socket, &m_wsaRecvBuf, 1, &dwBytes, &m_dwRecvFlags, reinterpret_cast<sockaddr*>(&m_addrFrom),
                        &m_nFromLength, &m_recvOverlapped, nullptr) != 0)
            nError = WSAGetLastError();

        if (nError == WSA_IO_PENDING)
        {
            // With both events signalled the lower index is reported, so a stop wins over a
            // datagram that has just arrived.
            DWORD dwWait = WSAWaitForMultipleEvents(2, events, FALSE, WSA_INFINITE, FALSE);
            if (dwWait != WSA_WAIT_EVENT_0 + 1)
            {
                // Stopped: take the pending receive back before leaving, so
                // that nothing writes into the receive area afterwards.
                CancelIo(reinterpret_cast<HANDLE>(m_socket));
                // Waits for the cancelled receive to finish, since CancelIo only asks for it.
                WSAGetOverlappedResult(m_socket, &m_recvOverlapped, &dwBytes, TRUE, &m_dwRecvFlags);
                break;
            }
            nError = WSAGetOverlappedResult(m_socket, &m_recvOverlapped, &dwBytes, FALSE, &m_dwRecvFlags)
                         ? 0
                         : WSAGetLastError();
        }

        // A datagram longer than the buffer or a reset report from an earlier
        // send costs only that datagram.
        if (nError == WSAEMSGSIZE || nError == WSAECONNRESET)
            continue;
        // Any other error ends the thread; the socket stays open until Close.
        if (nError != 0)
        {
            NV_TRACE("WSARecvFrom Error %d %d\n", WSA_IO_PENDING, nError);
            break;
        }

        OnReceive(m_recvArea, dwBytes, 0);

        // A poll without waiting. Receives that finish at once never reach the wait above, so the
        // stop event is tested here too. Being alertable, it lets completion routines of sends
        // made in OnReceive run; that result is not the stop signal and the loop goes on.
        if (WSAWaitForMultipleEvents(1, &m_hStopEvent, TRUE, 0, TRUE) == WSA_WAIT_EVENT_0)
            break;
    }
    NV_TRACE("CBroadCastSocket::RecvThread 정상 종료\n");
}
