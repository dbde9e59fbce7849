// CHTTPRequest: construction, the request, the connection (resolving,
// connect, proxy tunnel, TLS hand-over, send, deadlines), the receive loop
// and the reply getters. The reply's framing is in httpframing.cpp, the
// multipart upload in httpupload.cpp.
#include "platform.h"
#include "httprequest.h"
#include "base64.h"
#include "textutil.h"
#include "trace.h"
#include "winsockstart.h"

#include <climits>
#include <cstdio>
#include <cstring>

// Indexed by the request's nMethod, so the order has to match the values from HTTP_GET to
// HTTP_DELETE that Request lets through.
const char g_HttpMethods[4][12] = {"GET", "POST", "PUT", "DELETE"};

namespace {

const char kFormContentType[] = "Content-Type: application/x-www-form-urlencoded\r\n";
const int kTlsClosed = 0x00090317;
// Longest host and proxy host names (the resolver's 128-byte text), longest
// user:password (its Base64 form fills 256 characters).
const size_t kMaxResolverHost = 127;
const size_t kMaxCredentials = 192;
// Room for decrypted data beyond the received bytes (data the TLS channel
// held from its handshake).
const unsigned kTlsSlack = 64 * 1024;

} // namespace

CHTTPRequest::CHTTPRequest()
    : m_pfnSend(&CHTTPRequest::SocketSend),
      m_reply(8192),
      m_sendBuf(4096),
      m_tlsOut(512),
      m_header(512),
      m_body(512),
      m_nStatus(0),
      m_sUserAgent("YOX-HTTP Client"),
      m_sExtraHeader(kFormContentType),
      m_bIPv6(0),
      m_socket(INVALID_SOCKET),
      m_bTLS(0),
      m_nTimeout(30000),
      m_nRequestLength(0),
      m_nReplyState(REPLY_HEADER),
      m_nContentLength(kNoLength),
      m_nCharset(CHARSET_UTF8),
      m_bHeadersOnly(0),
      m_RecvData(),
      m_pfnRecvCallback(nullptr),
      m_nCallbackTotal(0),
      m_nUploadTotal(0),
      m_lProgressParam(0),
      m_nProxyPort(0),
      m_bProxyRejected(0),
      m_nUtf16Order(0),
      m_nLength64(0),
      m_bWindowAnswers(0),
      m_nChunkLeft(0),
      m_nScanned(0),
      m_nDropped(0),
      m_recvBuf(kReadSize + 1),
      m_tlsPlain(0),
      m_nReplyResult(MORE_DATA),
      m_nUnchecked(0),
      m_qwDeadline(0),
      m_dwSocketTimeout(0),
      m_hWatchdog(nullptr),
      m_bExpired(0)
{
    StartWinsock(&m_wsaData);
    m_header.Set(nullptr, 0);
    m_body.Set(nullptr, 0);

    SYSTEMTIME st;
    GetLocalTime(&st);
    FormatString(m_sBoundary, "------------------------%04d%02d%02d%02d%02d%02da", st.wYear, st.wMonth, st.wDay,
                 st.wHour, st.wMinute, st.wSecond);
}

CHTTPRequest::~CHTTPRequest()
{
    // The socket has to be closed while Winsock is still running, so Close comes before
    // EndWinsock.
    Close();
    EndWinsock();
}

// ---------------------------------------------------------------- requests

int CHTTPRequest::Request(const char* szHost, const char* szUrl, unsigned short nPort, const char* pBody,
                          unsigned nBodyLength, int nMethod, const char* szUser, const char* szPassword, int bSSL,
                          unsigned nTimeout)
{
    // A nonzero time-out stays in force for later calls; 0 keeps the last one, 30000 ms in a new
    // object.
    if (nTimeout)
        m_nTimeout = nTimeout;
    if (!szHost || !szUrl || nMethod < HTTP_GET || nMethod > HTTP_DELETE)
        return 0;
    // A line set by SetAuthorizationLine wins; user and password are then not looked at, not even
    // for their length.
    if (!m_sCallerAuthorization.empty())
        m_sAuthorization = m_sCallerAuthorization;
    else if (!SetAuthorization(szUser, szPassword))
        return 0;
    if (!Connect(szHost, nPort, bSSL))
        return 0;
    // A CONNECT through the proxy has stored its own status by now. Cleared, so that it is not
    // taken for the status of this request when no reply comes.
    m_nStatus = 0;

    int nResult = 0;
    std::string sHost;
    // Only a host with a colon, an IPv6 literal, gets brackets: "::1" becomes "[::1]". A name that
    // merely resolved to IPv6 goes out as it is.
    if (m_bIPv6 && strchr(szHost, ':'))
        sHost = std::string("[") + szHost + "]";
    else
        sHost = szHost;

    // A Host value that is too long skips the exchange but still reaches Close below, so the
    // socket opened above is not left behind.
    if (sHost.size() <= kMaxHostText) {
        std::string sHead;
        // m_sAuthorization is empty or a complete line, and m_sExtraHeader is a complete line.
        // Both bring their own CR LF, so the format has none behind them.
        FormatString(sHead, "%s %s HTTP/1.1\r\nAccept: */*\r\nUser-Agent: %s\r\nHost: %s\r\n%sConnection: Keep-Alive\r\n%s",
                     g_HttpMethods[nMethod], szUrl, m_sUserAgent.c_str(), sHost.c_str(), m_sAuthorization.c_str(),
                     m_sExtraHeader.c_str());
        // A length without a pointer, or a pointer with length 0, counts as no body, and no
        // Content-Length line is sent.
        const bool bBody = pBody && nBodyLength > 0;
        if (bBody) {
            std::string sLength;
            FormatString(sLength, "Content-Length: %lu\r\n\r\n", static_cast<unsigned long>(nBodyLength));
            sHead += sLength;
        } else {
            sHead += "\r\n";
        }
        // Summed in 64 bits, so a body length near 4 GB cannot wrap. The total is compared with
        // the buffer's size before sending.
        const unsigned long long nTotal = sHead.size() + (bBody ? static_cast<unsigned long long>(nBodyLength) : 0);
        m_nRequestLength = static_cast<unsigned>(sHead.size());
        m_sendBuf.Set(sHead.data(), m_nRequestLength);
        if (bBody && m_sendBuf.Data())
            m_sendBuf.Append(pBody, nBodyLength);
        // Header and body go out in one Send, and only when the buffer holds all of them; a failed
        // Append would otherwise leave the body shorter than its Content-Length.
        if (m_sendBuf.Data() && m_sendBuf.Size() == nTotal && Send(m_sendBuf.Data(), m_sendBuf.Size()) == 0 &&
            ReceiveResponse() == 0)
            nResult = 1;
    }
    // Runs on success too, so the connection is not reused although the header offers Keep-Alive.
    // The parsed header and body stay for the getters.
    Close();
    return nResult;
}

int CHTTPRequest::RequestW(const wchar_t* szHost, const wchar_t* szUrl, unsigned short nPort, const char* pBody,
                           unsigned nBodyLength, int nMethod, const wchar_t* szUser, const wchar_t* szPassword,
                           int bSSL, unsigned nTimeout)
{
    const std::string sHost = WideToAnsi(szHost);
    const std::string sUrl = WideToAnsi(szUrl);
    const std::string sUser = WideToAnsi(szUser);
    const std::string sPassword = WideToAnsi(szPassword);
    // Null is passed on as null, not as converted text: Request fails on a null host or URL and
    // takes a null user or password as no login, while an empty string is a value.
    return Request(szHost ? sHost.c_str() : nullptr, szUrl ? sUrl.c_str() : nullptr, nPort, pBody, nBodyLength, nMethod,
                   szUser ? sUser.c_str() : nullptr, szPassword ? sPassword.c_str() : nullptr, bSSL, nTimeout);
}

void CHTTPRequest::SetProxy(const char* szHost, int nPort, const char* szUser, const char* szPassword)
{
    m_sProxyHost = szHost ? szHost : "";
    m_nProxyPort = nPort;
    // A bad host length or port is not reported here but kept as a flag, and Connect fails while
    // it is set. An empty host means no proxy, whatever the port is.
    m_bProxyRejected = !m_sProxyHost.empty() && (m_sProxyHost.size() > kMaxResolverHost || nPort < 0 || nPort > 65535);
    m_sProxyAuthorization.clear();
    // An empty user or password counts as none here, whereas SetAuthorization encodes an empty one
    // like any other.
    if (szUser && szPassword && *szUser && *szPassword) {
        if (strlen(szUser) + 1 + strlen(szPassword) > kMaxCredentials) {
            m_bProxyRejected = 1;
        } else {
            const std::string sAuth = std::string(szUser) + ":" + szPassword;
            m_sProxyAuthorization = "Proxy-Authorization: Basic " + Base64Encode(sAuth.data(), sAuth.size()) + "\r\n";
        }
    }
}

void CHTTPRequest::SetProxyW(const wchar_t* szHost, int nPort, const wchar_t* szUser, const wchar_t* szPassword)
{
    SetProxy(WideToAnsi(szHost).c_str(), nPort, WideToAnsi(szUser).c_str(), WideToAnsi(szPassword).c_str());
}

int CHTTPRequest::SetAuthorization(const char* szUser, const char* szPassword)
{
    // Cleared first, so a missing or refused login leaves no line of an earlier request behind.
    // Missing counts as success, too long as failure. The colon counts towards the limit: 100 + 1
    // + 91 = 192 passes, one byte more fails.
    m_sAuthorization.clear();
    if (!szUser || !szPassword)
        return 1;
    if (strlen(szUser) + 1 + strlen(szPassword) > kMaxCredentials)
        return 0;
    const std::string sAuth = std::string(szUser) + ":" + szPassword;
    m_sAuthorization = "Authorization: Basic " + Base64Encode(sAuth.data(), sAuth.size()) + "\r\n";
    return 1;
}

namespace {

// Refuses control characters except the tab. CR and LF are among them, so a value cannot end its
// line and start another header. The pointer is unsigned because bytes from 0x80 up are allowed;
// as negative chars they would compare below 0x20.
bool IsHeaderText(const char* sz)
{
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(sz); *p; ++p)
        if ((*p < 0x20 && *p != '\t') || *p == 0x7F)
            return false;
    return true;
}

} // namespace

int CHTTPRequest::SetContentType(const char* szType)
{
    // No type means back to the form type. A type refused below leaves the one set before in
    // force.
    if (!szType || !*szType) {
        m_sExtraHeader = kFormContentType;
        return 1;
    }
    if (!IsHeaderText(szType))
        return 0;
    m_sExtraHeader = std::string("Content-Type: ") + szType + "\r\n";
    return 1;
}

int CHTTPRequest::SetAuthorizationLine(const char* szValue)
{
    // Cleared before the check, so a refused value leaves no line at all, and Request goes back to
    // user and password.
    m_sCallerAuthorization.clear();
    if (!szValue || !*szValue)
        return 1;
    if (!IsHeaderText(szValue))
        return 0;
    m_sCallerAuthorization = std::string("Authorization: ") + szValue + "\r\n";
    return 1;
}

// Drops the connection and the status, but the header and body of the last reply stay readable.
void CHTTPRequest::Stop()
{
    Close();
    m_nStatus = 0;
    NV_TRACE("CHTTPRequest::Stop()\n");
}

// ---------------------------------------------------------------- streaming to a callback

int CHTTPRequest::RequestToCallback(const char* szHost, const char* szUrl, PFN_HTTP_RECV_CALLBACK pfnCallback,
                                    unsigned short nPort, int bHeadersOnly, void* pUserParam, const char* szUser,
                                    const char* szPassword, int bSSL, unsigned nTimeout)
{
    m_pfnRecvCallback = pfnCallback;
    // With this flag ParseResponse ends at the header, before any body byte is handed over, so the
    // callback is not called.
    m_bHeadersOnly = bHeadersOnly;
    m_RecvData.pUserParam = pUserParam;
    const int nResult = Request(szHost, szUrl, nPort, nullptr, 0, HTTP_GET, szUser, szPassword, bSSL, nTimeout);
    // Both members hold for this one call only. The parsers look at them on each fragment, so a
    // later plain Request would otherwise stream into the old callback or stop at the header.
    m_pfnRecvCallback = nullptr;
    m_bHeadersOnly = 0;
    return nResult;
}

int CHTTPRequest::RequestToCallbackW(const wchar_t* szHost, const wchar_t* szUrl, PFN_HTTP_RECV_CALLBACK pfnCallback,
                                     unsigned short nPort, int bHeadersOnly, void* pUserParam, const wchar_t* szUser,
                                     const wchar_t* szPassword, int bSSL, unsigned nTimeout)
{
    const std::string sHost = WideToAnsi(szHost);
    const std::string sUrl = WideToAnsi(szUrl);
    const std::string sUser = WideToAnsi(szUser);
    const std::string sPassword = WideToAnsi(szPassword);
    return RequestToCallback(szHost ? sHost.c_str() : nullptr, szUrl ? sUrl.c_str() : nullptr, pfnCallback, nPort,
                             bHeadersOnly, pUserParam, szUser ? sUser.c_str() : nullptr,
                             szPassword ? sPassword.c_str() : nullptr, bSSL, nTimeout);
}

// ---------------------------------------------------------------- connection

void CHTTPRequest::ArmDeadline(unsigned nTimeout)
{
    DisarmDeadline();
    // The old timer has to be gone before this is cleared, or its callback could set the flag
    // again for the new exchange.
    m_bExpired = 0;
    // Makes the next LimitSocketTimeouts set the options even when the value is the same as on the
    // previous socket.
    m_dwSocketTimeout = 0;
    // The time-out bounds a single wait; the exchange as a whole gets kDeadlineFactor times as
    // long. The product is formed in 64 bits and cannot wrap.
    m_qwDeadline = GetTickCount64() + static_cast<ULONGLONG>(nTimeout) * kDeadlineFactor;
}

void CHTTPRequest::EndDeadline()
{
    DisarmDeadline();
    // A tick count that is not reached in practice, so from here on each wait is bounded by
    // m_nTimeout alone.
    m_qwDeadline = ~0ull;
}

bool CHTTPRequest::DeadlinePassed() const
{
    return m_bExpired || GetTickCount64() >= m_qwDeadline;
}

void CHTTPRequest::StartWatchdog()
{
    const ULONGLONG qwNow = GetTickCount64();
    // A deadline that has already passed gives 0, and the timer fires at once. The delay is capped
    // below at 0x7FFFFFFF ms, about 24 days, to fit the DWORD.
    const ULONGLONG qwDue = qwNow < m_qwDeadline ? m_qwDeadline - qwNow : 0;
    // Without a watchdog the handshake's receives still have their time-out.
    if (!CreateTimerQueueTimer(&m_hWatchdog, nullptr, &CHTTPRequest::OnDeadline, this,
                               qwDue > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(qwDue), 0, WT_EXECUTEONLYONCE))
        m_hWatchdog = nullptr;
}

// Runs on a pool thread. The socket stays open while the timer exists
// (Close deletes the timer first), so shutting it down here is safe.
VOID CALLBACK CHTTPRequest::OnDeadline(PVOID pParam, BOOLEAN)
{
    CHTTPRequest* pThis = static_cast<CHTTPRequest*>(pParam);
    // Set before the shutdown, so the receive it breaks off finds the flag and is reported as a
    // time-out rather than as a closed connection.
    pThis->m_bExpired = 1;
    shutdown(pThis->m_socket, SD_BOTH);
    // Wine does not end a blocking receive on shutdown; a cancel does.
    CancelIoEx(reinterpret_cast<HANDLE>(pThis->m_socket), nullptr);
}

void CHTTPRequest::DisarmDeadline()
{
    if (m_hWatchdog) {
        // INVALID_HANDLE_VALUE makes the call wait for a running callback to finish, so afterwards
        // no pool thread uses the socket or this object. For the same reason it must not be called
        // from OnDeadline, which would wait for itself.
        DeleteTimerQueueTimer(nullptr, m_hWatchdog, INVALID_HANDLE_VALUE);
        m_hWatchdog = nullptr;
    }
}

bool CHTTPRequest::LimitSocketTimeouts()
{
    const ULONGLONG qwNow = GetTickCount64();
    if (m_bExpired || qwNow >= m_qwDeadline)
        return false;
    // At least 1 at this point. That matters because 0 in these socket options would mean waiting
    // without limit.
    const ULONGLONG qwLeft = m_qwDeadline - qwNow;
    // The smaller of the two: with a time-out of 30000 ms and 12000 ms left until the deadline,
    // the next call gets 12000.
    const DWORD dwTimeout = qwLeft < m_nTimeout ? static_cast<DWORD>(qwLeft) : m_nTimeout;
    // The options are touched only when the value changes, which saves two calls per send or
    // receive while the deadline is far off.
    if (dwTimeout != m_dwSocketTimeout) {
        setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwTimeout), sizeof dwTimeout);
        setsockopt(m_socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&dwTimeout), sizeof dwTimeout);
        m_dwSocketTimeout = dwTimeout;
    }
    return true;
}

int CHTTPRequest::TimedConnect(const ADDRINFOA* pAddr)
{
    // Non-blocking, so connect returns at once and the select below does the waiting. The result
    // of connect is not looked at; the socket sets tell how it ended.
    u_long nNonBlocking = 1;
    ioctlsocket(m_socket, FIONBIO, &nNonBlocking);
    connect(m_socket, pAddr->ai_addr, static_cast<int>(pAddr->ai_addrlen));

    fd_set readSet, writeSet, errorSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_ZERO(&errorSet);
    FD_SET(m_socket, &readSet);
    FD_SET(m_socket, &writeSet);
    FD_SET(m_socket, &errorSet);
    const ULONGLONG qwNow = GetTickCount64();
    const ULONGLONG qwLeft = qwNow < m_qwDeadline ? m_qwDeadline - qwNow : 0;
    timeval tv;
    tv.tv_sec = static_cast<long>((qwLeft < m_nTimeout ? qwLeft : m_nTimeout) / 1000);
    tv.tv_usec = 0;
    // A refused connection shows in the error set at once, an established
    // one in the write set. The socket stays non-blocking.
    if (select(0, &readSet, &writeSet, &errorSet, &tv) <= 0 || FD_ISSET(m_socket, &errorSet) ||
        !FD_ISSET(m_socket, &writeSet))
        return 0;
    return DeadlinePassed() ? 0 : 1;
}

// Bounds the waits of plain connections, whose socket stays non-blocking; under TLS
// LimitSocketTimeouts does this through the socket options. False means time-out, deadline or a
// failed select.
bool CHTTPRequest::WaitSocket(bool bWrite)
{
    const ULONGLONG qwNow = GetTickCount64();
    if (m_bExpired || qwNow >= m_qwDeadline)
        return false;
    const ULONGLONG qwLeft = m_qwDeadline - qwNow;
    const DWORD dwWait = qwLeft < m_nTimeout ? static_cast<DWORD>(qwLeft) : m_nTimeout;
    fd_set readySet, errorSet;
    FD_ZERO(&readySet);
    FD_ZERO(&errorSet);
    FD_SET(m_socket, &readySet);
    FD_SET(m_socket, &errorSet);
    timeval tv;
    tv.tv_sec = static_cast<long>(dwWait / 1000);
    // The rest below a second in microseconds: 1500 ms become 1 s and 500000.
    tv.tv_usec = static_cast<long>(dwWait % 1000) * 1000;
    // An error on the socket ends the wait with true as well; the send or recv that follows then
    // reports it.
    return select(0, bWrite ? nullptr : &readySet, bWrite ? &readySet : nullptr, &errorSet, &tv) > 0;
}

// TLS runs on a blocking socket, so the time-outs have to be in the socket options before the
// handshake starts.
bool CHTTPRequest::EnterBlockingMode()
{
    u_long nNonBlocking = 0;
    return ioctlsocket(m_socket, FIONBIO, &nNonBlocking) == 0 && LimitSocketTimeouts();
}

int CHTTPRequest::Connect(const char* szHost, unsigned short nPort, int bSSL)
{
    // Closing first keeps a repeated call from losing the old socket, and lets a failure further
    // down leave the object unconnected.
    Close();
    if (!szHost)
        return 0;
    const bool bProxy = !m_sProxyHost.empty();
    if (bProxy && m_bProxyRejected)
        return 0;

    char szRemoteAddress[128];
    char szRemotePort[8];
    // With a proxy the socket goes to the proxy, and szHost appears only in the CONNECT exchange
    // and in the TLS handshake.
    const char* szResolve = bProxy ? m_sProxyHost.c_str() : szHost;
    // 127 characters and the NUL fill szRemoteAddress exactly, so the strcpy below stays inside
    // it.
    if (strlen(szResolve) > kMaxResolverHost)
        return 0;
    strcpy(szRemoteAddress, szResolve);
    snprintf(szRemotePort, sizeof szRemotePort, "%u", bProxy ? static_cast<unsigned>(m_nProxyPort) : nPort);

    // Armed before the name lookup, so the time the lookup takes counts against the deadline,
    // although nothing here cuts the lookup short.
    ArmDeadline(m_nTimeout);
    ADDRINFOA hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOA* pResult = nullptr;
    if (getaddrinfo(szRemoteAddress, szRemotePort, &hints, &pResult) != 0 || !pResult) {
        NV_TRACE("getaddrinfo 에러 %d", WSAGetLastError());
        return 0;
    }

    // The first address of the result list is the one that is used, for the socket here and for
    // TimedConnect below.
    m_socket = WSASocketW(pResult->ai_family, pResult->ai_socktype, pResult->ai_protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED);
    if (m_socket == INVALID_SOCKET) {
        freeaddrinfo(pResult);
        return 0;
    }
    if (pResult->ai_family == AF_INET6)
        m_bIPv6 = 1;

    linger lg;
    // Linger switched on with 0 seconds makes closesocket reset the connection at once instead of
    // keeping it for unsent data.
    lg.l_onoff = 1;
    lg.l_linger = 0;
    setsockopt(m_socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);

    bool bOk = TimedConnect(pResult) != 0;
    // The tunnel has to stand before the handshake, because TLS runs through it to szHost. The
    // exchange with the proxy is in plain text, as m_bTLS is still 0 here. Without bSSL the proxy
    // is used as a tunnel too.
    if (bOk && bProxy && SendProxyConnect(szHost, nPort) == -1) {
        NV_TRACE("SendProxyConnect 에러\n");
        bOk = false;
    }
    freeaddrinfo(pResult);

    if (bOk && bSSL) {
        // The handshake runs several receives under one time-out; every
        // other step bounds its own wait by what is left of the deadline.
        StartWatchdog();
        bOk = EnterBlockingMode() && m_security.Connect(m_socket, szHost) == 1;
        // Set only after a successful handshake: from here on SocketSend encrypts, ReceiveResponse
        // decrypts and Close shuts the TLS channel down.
        if (bOk)
            m_bTLS = bSSL;
        bOk = bOk && !DeadlinePassed();
    } else {
        m_bTLS = 0;
    }
    if (!bOk) {
        Close();
        return 0;
    }
    return 1;
}

int CHTTPRequest::SendProxyConnect(const char* szHost, int nPort)
{
    if (!szHost || strlen(szHost) > kMaxHostText || nPort < 0 || nPort > 65535)
        return -1;
    char szTarget[260];
    char szPort[8];
    strcpy(szTarget, szHost);
    snprintf(szPort, sizeof szPort, "%d", nPort);

    ADDRINFOA hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOA* pResult = nullptr;
    if (getaddrinfo(szTarget, szPort, &hints, &pResult) != 0 || !pResult)
        return -1;
    char szAddress[260];
    DWORD dwLength = sizeof szAddress;
    const int nFamily = pResult->ai_family;
    // The text holds the address together with the port, with brackets for IPv6, which is the form
    // a CONNECT target has. The proxy thus gets the resolved address, and the name goes into the
    // Host line.
    const int nFormatted = WSAAddressToStringA(pResult->ai_addr, static_cast<DWORD>(pResult->ai_addrlen), nullptr,
                                               szAddress, &dwLength);
    freeaddrinfo(pResult);
    if (nFormatted != 0)
        return -1;
    std::string sHost = szHost;
    if (nFamily == AF_INET6 && strchr(szHost, ':'))
        sHost = "[" + sHost + "]";
    if (sHost.size() > kMaxHostText)
        return -1;

    std::string sText;
    FormatString(sText,
                 "CONNECT %s HTTP/1.0\r\nUser-Agent: %s\r\nProxy-Connection: Keep-Alive\r\nContent-Length: 0\r\n"
                 "Host: %s\r\nPragma: no-cache\r\n%s\r\n",
                 szAddress, m_sUserAgent.c_str(), sHost.c_str(), m_sProxyAuthorization.c_str());
    m_nRequestLength = static_cast<unsigned>(sText.size());
    m_sendBuf.Set(sText.data(), m_nRequestLength);
    if (!m_sendBuf.Data() || m_sendBuf.Size() != sText.size())
        return -1;
    if (Send(m_sendBuf.Data(), m_sendBuf.Size()) == -1)
        return -1;

    const int bHeadersOnly = m_bHeadersOnly;
    // The reply to CONNECT ends with its header, since what follows belongs to the tunnel. The
    // flag is borrowed for this one reply and put back, because the caller may have set it for the
    // request itself.
    m_bHeadersOnly = 1;
    const int nResult = ReceiveResponse();
    m_bHeadersOnly = bHeadersOnly;
    if (nResult != 0)
        return -1;
    return m_nStatus == 200 ? 0 : -1;
}

int CHTTPRequest::Send(const char* pData, unsigned nLength)
{
    // The constructor points m_pfnSend at SocketSend. Callers test for 0 or -1, so a send function
    // must return 0 only when it has taken all bytes.
    return (this->*m_pfnSend)(pData, nLength);
}

int CHTTPRequest::SocketSend(const char* pData, unsigned nLength)
{
    const char* p = pData;
    unsigned n = nLength;
    if (m_bTLS) {
        // The data is encrypted as a whole first; p and n then describe the TLS records in
        // m_tlsOut, no longer the caller's bytes.
        if (m_security.Encrypt(pData, nLength, &m_tlsOut) != 0 || !m_tlsOut.Data())
            return -1;
        p = m_tlsOut.Data();
        n = m_tlsOut.Size();
    }
    // send may take less than it is offered, so the loop advances by what it took. On a plain
    // socket WSAEWOULDBLOCK only means that the send buffer is full: wait for room and try again.
    // Under TLS the socket blocks, so a failed send there is final.
    while (n > 0) {
        if (m_bTLS && !LimitSocketTimeouts())
            return -1;
        const int nSent = send(m_socket, p, n > INT_MAX ? INT_MAX : static_cast<int>(n), 0);
        if (nSent > 0) {
            p += nSent;
            n -= static_cast<unsigned>(nSent);
        } else if (m_bTLS || nSent == 0 || WSAGetLastError() != WSAEWOULDBLOCK || !WaitSocket(true)) {
            return -1;
        }
    }
    return 0;
}

int CHTTPRequest::NullSend(const char*, unsigned)
{
    return 0;
}

void CHTTPRequest::Close()
{
    // TLS is shut down while the socket still exists, then the timer goes because OnDeadline uses
    // m_socket, and the socket comes last. Each step is skipped when there is nothing to undo, so
    // repeated calls do no harm.
    if (m_bTLS) {
        m_security.Disconnect();
        m_bTLS = 0;
    }
    DisarmDeadline();
    if (m_socket != INVALID_SOCKET) {
        closesocket(m_socket);
        m_socket = INVALID_SOCKET;
    }
}

// ---------------------------------------------------------------- receiving

int CHTTPRequest::ReceiveResponse()
{
    StartReceiving();
    return ReceiveRest();
}

void CHTTPRequest::StartReceiving()
{
    BeginResponse();
    m_recvBuf.Set(nullptr, 0);
}

int CHTTPRequest::ReceiveRest()
{
    int nResult;
    do
        nResult = ReceiveStep();
    while (nResult == MORE_DATA);
    return nResult;
}

int CHTTPRequest::ReceiveStep()
{
    if (!m_recvBuf.Data() || !m_reply.Data() || !m_body.Data())
        return ERROR_NOT_ENOUGH_MEMORY;
    // Every receive within the deadline, however fast the peer sends.
    if (m_bTLS ? !LimitSocketTimeouts() : DeadlinePassed())
        return WSAETIMEDOUT;
    // The rest of a stored body of known length goes straight into the body
    // buffer.
    const unsigned nDirect = m_bTLS ? 0 : DirectBodyRoom();
    const unsigned nHeld = m_recvBuf.Size();
    char* pInto = nDirect ? m_body.Data() + m_body.Size() : m_recvBuf.Data() + nHeld;
    const unsigned nRoom = nDirect ? nDirect : m_recvBuf.Capacity() - nHeld - 1;
    const int nReceived = recv(m_socket, pInto, nRoom > INT_MAX ? INT_MAX : static_cast<int>(nRoom), 0);
    if (nReceived == SOCKET_ERROR) {
        const int nError = WSAGetLastError();
        // A plain connection waits for the socket, within the time-out and
        // the deadline.
        if (!m_bTLS && nError == WSAEWOULDBLOCK)
            return WaitSocket(false) ? MORE_DATA : WSAETIMEDOUT;
        return m_bExpired ? WSAETIMEDOUT : nError;
    }
    if (nReceived == 0)
        return m_bExpired ? WSAETIMEDOUT : EndResponse();
    if (nDirect) {
        m_body.SetSize(m_body.Size() + static_cast<unsigned>(nReceived));
        return ParseBody();
    }
    m_recvBuf.SetSize(nHeld + static_cast<unsigned>(nReceived));

    if (!m_bTLS) {
        const int nResult = PutResponseData(m_recvBuf.Data(), m_recvBuf.Size());
        m_recvBuf.SetSize(0);
        return nResult;
    }

    const unsigned nSize = m_recvBuf.Size();
    if (m_tlsPlain.Reserve(nSize + kTlsSlack) < nSize + kTlsSlack)
        return ERROR_NOT_ENOUGH_MEMORY;
    m_tlsPlain.SetSize(0);
    unsigned nUsed = 0;
    const int nStatus = m_security.Decrypt(m_recvBuf.Data(), nSize, &m_tlsPlain, &nUsed);
    if (!m_tlsPlain.Data())
        return ERROR_NOT_ENOUGH_MEMORY;
    if (nStatus != 0 && nStatus != MORE_DATA && nStatus != kTlsClosed)
        return -1;
    if (nStatus != MORE_DATA || m_tlsPlain.Size() > 0) {
        const int nResult = PutResponseData(m_tlsPlain.Data(), m_tlsPlain.Size());
        if (nResult != MORE_DATA)
            return nResult;
    }
    if (nStatus == kTlsClosed)
        return EndResponse();
    if (nStatus == MORE_DATA) {
        // Keep the incomplete record and receive the rest behind it.
        if (nUsed > nSize)
            nUsed = nSize;
        memmove(m_recvBuf.Data(), m_recvBuf.Data() + nUsed, nSize - nUsed);
        m_recvBuf.SetSize(nSize - nUsed);
        if (m_recvBuf.Capacity() < 2ull * m_recvBuf.Size() + 1)
            m_recvBuf.Reserve(2 * m_recvBuf.Size() + 1);
        if (m_recvBuf.Capacity() <= m_recvBuf.Size() + 1)
            return ERROR_NOT_ENOUGH_MEMORY;
        return MORE_DATA;
    }
    m_recvBuf.SetSize(0);
    return MORE_DATA;
}

// ---------------------------------------------------------------- getters

const char* CHTTPRequest::GetHeader()
{
    return m_header.Data() ? m_header.Data() : "";
}

const wchar_t* CHTTPRequest::GetHeaderW()
{
    // Converted anew on each call; the pointer returned before is no longer valid after that.
    m_sHeaderW.clear();
    if (m_header.Size() > 0 && m_header.Data())
        m_sHeaderW = AnsiToWide(m_header.Data());
    return m_sHeaderW.c_str();
}

const char* CHTTPRequest::GetBody()
{
    // Points into m_body, which the next reply clears. A body that may contain NUL bytes has to be
    // read with GetBodyLength.
    return m_body.Data() ? m_body.Data() : "";
}

std::wstring CHTTPRequest::DecodeUtf16(const char* pData, unsigned nLength) const
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pData);
    unsigned i = 0;
    int nOrder = m_nUtf16Order;
    const bool bLittleMark = nLength >= 2 && p[0] == 0xFF && p[1] == 0xFE;
    const bool bBigMark = nLength >= 2 && p[0] == 0xFE && p[1] == 0xFF;
    if (nOrder == 0) {
        // The byte order mark decides; without one the text is big-endian.
        nOrder = bLittleMark ? 1 : 2;
        if (bLittleMark || bBigMark)
            i = 2;
    } else if ((nOrder == 1 && bLittleMark) || (nOrder == 2 && bBigMark)) {
        // A mark that agrees with the stated order is skipped. One of the other order stays in the
        // text as a character, as the header has precedence.
        i = 2;
    }
    std::wstring sOut;
    // One unit more than the full pairs, for an odd last byte: 7 bytes with a mark give (7 - 2) /
    // 2 + 1 = 3 units, two from pairs and one U+FFFD.
    sOut.reserve((nLength - i) / 2 + 1);
    for (; i + 1 < nLength; i += 2)
        sOut += static_cast<wchar_t>(nOrder == 1 ? p[i] | (p[i + 1] << 8) : (p[i] << 8) | p[i + 1]);
    if (i < nLength)
        sOut += L'\xFFFD';
    return sOut;
}

const wchar_t* CHTTPRequest::GetBodyW()
{
    m_sBodyW.clear();
    const char* pBody = m_body.Data();
    const unsigned nLength = m_body.Size();
    if (nLength == 0 || !pBody)
        return m_sBodyW.c_str();
    switch (m_nCharset) {
    // UTF-16 text contains zero bytes, so it is decoded by its length; the other charsets are read
    // up to the first NUL.
    case CHARSET_UTF16:
        m_sBodyW = DecodeUtf16(pBody, nLength);
        break;
    case CHARSET_EUCKR: {
        // Code page 949 is a superset of EUC-KR.
        const int n = MultiByteToWideChar(949, 0, pBody, -1, nullptr, 0);
        // With a source length of -1 the count includes the final NUL, so 1 means empty text and 0
        // a failure; both take the other branch. The string is sized for the NUL during the
        // conversion and cut afterwards: n = 4 leaves 3 characters.
        if (n > 1) {
            m_sBodyW.resize(static_cast<size_t>(n));
            MultiByteToWideChar(949, 0, pBody, -1, &m_sBodyW[0], n);
            m_sBodyW.resize(static_cast<size_t>(n - 1));
        } else {
            m_sBodyW = AnsiToWide(pBody);
        }
        break;
    }
    default:
        m_sBodyW = Utf8ToWide(pBody);
        break;
    }
    return m_sBodyW.c_str();
}

unsigned CHTTPRequest::GetBodyLength()
{
    return m_body.Size();
}

unsigned CHTTPRequest::GetContentLength()
{
    return m_nContentLength;
}

int CHTTPRequest::GetStatusCode()
{
    // After a refused CONNECT this is the proxy's status, for example 407, because Request clears
    // it only once Connect has succeeded.
    return m_nStatus;
}
