#include "platform.h"
#include "httprequest.h"
#include "base64.h"
#include "textutil.h"
#include "trace.h"

#include <climits>
#include <cstdio>
#include <cstring>

const char g_HttpMethods[4][12] = {"GET", "POST", "PUT", "DELETE"};

namespace {

const char kFormContentType[] = "Content-Type: application/x-www-form-urlencoded\r\n";
const unsigned kNoLength = 0xFFFFFFFFu;
const unsigned kAll = 0xFFFFFFFFu;
const int kTlsClosed = 0x00090317;
// Longest host and proxy host names (the resolver's 128-byte text), longest
// CONNECT target and Host value (260-byte texts), longest user:password
// (its Base64 form fills 256 characters).
const size_t kMaxResolverHost = 127;
const size_t kMaxHostText = 259;
const size_t kMaxCredentials = 192;
// Unparsed reply bytes beyond the body limit: a header block, a chunk size
// line or a trailer that never ends.
const unsigned kMaxPending = CHTTPRequest::kMaxBody + 64 * 1024;
// Room for decrypted data beyond the received bytes (data the TLS channel
// held from its handshake).
const unsigned kTlsSlack = 64 * 1024;

bool IsOws(char c)
{
    return c == ' ' || c == '\t';
}

bool IsLineEnd(char c)
{
    return c == '\r' || c == '\n' || c == '\0';
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(c | 0x20);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool EqualNoCase(const char* p, size_t n, const char* szWord)
{
    const size_t nWord = strlen(szWord);
    if (n != nWord)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (g_LowerCaseTable[static_cast<unsigned char>(p[i])] != g_LowerCaseTable[static_cast<unsigned char>(szWord[i])])
            return false;
    return true;
}

bool StartsNoCase(const char* p, const char* pEnd, const char* szWord)
{
    const size_t nWord = strlen(szWord);
    return static_cast<size_t>(pEnd - p) >= nWord && EqualNoCase(p, nWord, szWord);
}

// The value of a header line behind its name: optional blanks skipped, up
// to the line end with trailing blanks dropped.
void HeaderValue(const char* pLine, size_t nName, const char** ppValue, size_t* pnValue)
{
    const char* p = pLine + nName;
    while (IsOws(*p))
        ++p;
    const char* pEnd = p;
    while (!IsLineEnd(*pEnd))
        ++pEnd;
    while (pEnd > p && IsOws(pEnd[-1]))
        --pEnd;
    *ppValue = p;
    *pnValue = static_cast<size_t>(pEnd - p);
}

// A chunk size line read as strtoul reads base 16 (blanks, "+", "0x"), but
// in 64 bits, saturated, and without a sign that would wrap.
bool ParseChunkSize(const char* p, unsigned n, unsigned long long* pnSize)
{
    unsigned i = 0;
    while (i < n && (p[i] == ' ' || (p[i] >= '\t' && p[i] <= '\r')))
        ++i;
    if (i < n && p[i] == '+')
        ++i;
    if (i + 2 < n && p[i] == '0' && (p[i + 1] | 0x20) == 'x' && HexValue(p[i + 2]) >= 0)
        i += 2;
    const unsigned long long nCap = 1ull << 60;
    unsigned long long nSize = 0;
    unsigned nDigits = 0;
    for (; i < n; ++i, ++nDigits) {
        const int d = HexValue(p[i]);
        if (d < 0)
            break;
        nSize = nSize >= nCap ? nCap : nSize * 16 + static_cast<unsigned>(d);
    }
    *pnSize = nSize;
    return nDigits > 0;
}

// Offset of the first CR LF at or behind nFrom, or -1; *pnScanned gets the
// offset from which a later search has to look again.
long long FindCRLF(const char* p, unsigned n, unsigned nFrom, unsigned* pnScanned)
{
    unsigned i = nFrom;
    while (i < n) {
        const char* q = static_cast<const char*>(memchr(p + i, '\r', n - i));
        if (!q)
            break;
        const unsigned j = static_cast<unsigned>(q - p);
        if (j + 1 >= n) {
            *pnScanned = j;
            return -1;
        }
        if (p[j + 1] == '\n')
            return j;
        i = j + 1;
    }
    *pnScanned = n;
    return -1;
}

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
      m_bHeadersParsed(0),
      m_nContentLength(kNoLength),
      m_bClose(0),
      m_bChunked(0),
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
      m_bLengthSeen(0),
      m_bLastChunk(0),
      m_nScanned(0),
      m_qwDeadline(0),
      m_dwSocketTimeout(0),
      m_hWatchdog(nullptr),
      m_bExpired(0)
{
    WSAStartup(MAKEWORD(2, 2), &m_wsaData);
    m_header.Set(nullptr, 0);
    m_body.Set(nullptr, 0);

    SYSTEMTIME st;
    GetLocalTime(&st);
    FormatString(m_sBoundary, "------------------------%04d%02d%02d%02d%02d%02da", st.wYear, st.wMonth, st.wDay,
                 st.wHour, st.wMinute, st.wSecond);
}

CHTTPRequest::~CHTTPRequest()
{
    Close();
    WSACleanup();
}

// ---------------------------------------------------------------- requests

int CHTTPRequest::Request(const char* szHost, const char* szUrl, unsigned short nPort, const char* pBody,
                          unsigned nBodyLength, int nMethod, const char* szUser, const char* szPassword, int bSSL,
                          unsigned nTimeout)
{
    if (nTimeout)
        m_nTimeout = nTimeout;
    if (!szHost || !szUrl || nMethod < HTTP_GET || nMethod > HTTP_DELETE)
        return 0;
    if (!m_sCallerAuthorization.empty())
        m_sAuthorization = m_sCallerAuthorization;
    else if (!SetAuthorization(szUser, szPassword))
        return 0;
    if (!Connect(szHost, nPort, bSSL))
        return 0;
    m_nStatus = 0;

    int nResult = 0;
    std::string sHost;
    if (m_bIPv6 && strchr(szHost, ':'))
        sHost = std::string("[") + szHost + "]";
    else
        sHost = szHost;

    if (sHost.size() <= kMaxHostText) {
        std::string sHead;
        FormatString(sHead, "%s %s HTTP/1.1\r\nAccept: */*\r\nUser-Agent: %s\r\nHost: %s\r\n%sConnection: Keep-Alive\r\n%s",
                     g_HttpMethods[nMethod], szUrl, m_sUserAgent.c_str(), sHost.c_str(), m_sAuthorization.c_str(),
                     m_sExtraHeader.c_str());
        const bool bBody = pBody && nBodyLength > 0;
        if (bBody) {
            std::string sLength;
            FormatString(sLength, "Content-Length: %lu\r\n\r\n", static_cast<unsigned long>(nBodyLength));
            sHead += sLength;
        } else {
            sHead += "\r\n";
        }
        const unsigned long long nTotal = sHead.size() + (bBody ? static_cast<unsigned long long>(nBodyLength) : 0);
        m_nRequestLength = static_cast<unsigned>(sHead.size());
        m_sendBuf.Set(sHead.data(), m_nRequestLength);
        if (bBody && m_sendBuf.Data())
            m_sendBuf.Append(pBody, nBodyLength);
        if (m_sendBuf.Data() && m_sendBuf.Size() == nTotal && Send(m_sendBuf.Data(), m_sendBuf.Size()) == 0 &&
            ReceiveResponse() == 0)
            nResult = 1;
    }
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
    return Request(szHost ? sHost.c_str() : nullptr, szUrl ? sUrl.c_str() : nullptr, nPort, pBody, nBodyLength, nMethod,
                   szUser ? sUser.c_str() : nullptr, szPassword ? sPassword.c_str() : nullptr, bSSL, nTimeout);
}

void CHTTPRequest::SetProxy(const char* szHost, int nPort, const char* szUser, const char* szPassword)
{
    m_sProxyHost = szHost ? szHost : "";
    m_nProxyPort = nPort;
    m_bProxyRejected = !m_sProxyHost.empty() && (m_sProxyHost.size() > kMaxResolverHost || nPort < 0 || nPort > 65535);
    m_sProxyAuthorization.clear();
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
    m_sCallerAuthorization.clear();
    if (!szValue || !*szValue)
        return 1;
    if (!IsHeaderText(szValue))
        return 0;
    m_sCallerAuthorization = std::string("Authorization: ") + szValue + "\r\n";
    return 1;
}

void CHTTPRequest::Stop()
{
    Close();
    m_nStatus = 0;
    NV_TRACE("CHTTPRequest::Stop()\n");
}

// ---------------------------------------------------------------- connection

void CHTTPRequest::ArmDeadline(unsigned nTimeout)
{
    DisarmDeadline();
    m_bExpired = 0;
    m_dwSocketTimeout = 0;
    m_qwDeadline = GetTickCount64() + static_cast<ULONGLONG>(nTimeout) * kDeadlineFactor;
}

bool CHTTPRequest::DeadlinePassed() const
{
    return m_bExpired || GetTickCount64() >= m_qwDeadline;
}

void CHTTPRequest::StartWatchdog()
{
    const ULONGLONG qwNow = GetTickCount64();
    const ULONGLONG qwDue = qwNow < m_qwDeadline ? m_qwDeadline - qwNow : 0;
    // Without a watchdog every step still has its socket time-out.
    if (!CreateTimerQueueTimer(&m_hWatchdog, nullptr, &CHTTPRequest::OnDeadline, this,
                               qwDue > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(qwDue), 0, WT_EXECUTEONLYONCE))
        m_hWatchdog = nullptr;
}

// Runs on a pool thread. The socket stays open while the timer exists
// (Close deletes the timer first), so shutting it down here is safe.
VOID CALLBACK CHTTPRequest::OnDeadline(PVOID pParam, BOOLEAN)
{
    CHTTPRequest* pThis = static_cast<CHTTPRequest*>(pParam);
    pThis->m_bExpired = 1;
    shutdown(pThis->m_socket, SD_BOTH);
    // Wine does not end a blocking receive on shutdown; a cancel does.
    CancelIoEx(reinterpret_cast<HANDLE>(pThis->m_socket), nullptr);
}

void CHTTPRequest::DisarmDeadline()
{
    if (m_hWatchdog) {
        DeleteTimerQueueTimer(nullptr, m_hWatchdog, INVALID_HANDLE_VALUE);
        m_hWatchdog = nullptr;
    }
}

bool CHTTPRequest::LimitSocketTimeouts()
{
    const ULONGLONG qwNow = GetTickCount64();
    if (m_bExpired || qwNow >= m_qwDeadline)
        return false;
    const ULONGLONG qwLeft = m_qwDeadline - qwNow;
    const DWORD dwTimeout = qwLeft < m_nTimeout ? static_cast<DWORD>(qwLeft) : m_nTimeout;
    if (dwTimeout != m_dwSocketTimeout) {
        setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwTimeout), sizeof dwTimeout);
        setsockopt(m_socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&dwTimeout), sizeof dwTimeout);
        m_dwSocketTimeout = dwTimeout;
    }
    return true;
}

int CHTTPRequest::TimedConnect(const ADDRINFOA* pAddr)
{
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
    // A refused connection shows in the error set at once.
    if (select(0, &readSet, &writeSet, &errorSet, &tv) <= 0 || FD_ISSET(m_socket, &errorSet))
        return 0;
    int nError = 0;
    int nLength = sizeof nError;
    if (getsockopt(m_socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&nError), &nLength) != 0 || nError != 0)
        return 0;
    nNonBlocking = 0;
    ioctlsocket(m_socket, FIONBIO, &nNonBlocking);
    return LimitSocketTimeouts() ? 1 : 0;
}

int CHTTPRequest::Connect(const char* szHost, unsigned short nPort, int bSSL)
{
    Close();
    if (!szHost)
        return 0;
    const bool bProxy = !m_sProxyHost.empty();
    if (bProxy && m_bProxyRejected)
        return 0;

    char szRemoteAddress[128];
    char szRemotePort[8];
    const char* szResolve = bProxy ? m_sProxyHost.c_str() : szHost;
    if (strlen(szResolve) > kMaxResolverHost)
        return 0;
    strcpy(szRemoteAddress, szResolve);
    snprintf(szRemotePort, sizeof szRemotePort, "%u", bProxy ? static_cast<unsigned>(m_nProxyPort) : nPort);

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

    m_socket = WSASocketW(pResult->ai_family, pResult->ai_socktype, pResult->ai_protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED);
    if (m_socket == INVALID_SOCKET) {
        freeaddrinfo(pResult);
        return 0;
    }
    if (pResult->ai_family == AF_INET6)
        m_bIPv6 = 1;

    StartWatchdog();

    linger lg;
    lg.l_onoff = 1;
    lg.l_linger = 0;
    setsockopt(m_socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);

    bool bOk = TimedConnect(pResult) != 0;
    if (bOk && bProxy && SendProxyConnect(szHost, nPort) == -1) {
        NV_TRACE("SendProxyConnect 에러\n");
        bOk = false;
    }
    freeaddrinfo(pResult);

    if (bOk && bSSL) {
        bOk = LimitSocketTimeouts() && m_security.Connect(m_socket, szHost) == 1;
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
    m_bHeadersOnly = 1;
    const int nResult = ReceiveResponse();
    m_bHeadersOnly = bHeadersOnly;
    if (nResult != 0)
        return -1;
    return m_nStatus == 200 ? 0 : -1;
}

int CHTTPRequest::Send(const char* pData, unsigned nLength)
{
    return (this->*m_pfnSend)(pData, nLength);
}

int CHTTPRequest::SocketSend(const char* pData, unsigned nLength)
{
    const char* p = pData;
    unsigned n = nLength;
    if (m_bTLS) {
        if (m_security.Encrypt(pData, nLength, &m_tlsOut) != 0 || !m_tlsOut.Data())
            return -1;
        p = m_tlsOut.Data();
        n = m_tlsOut.Size();
    }
    while (n > 0) {
        if (!LimitSocketTimeouts())
            return -1;
        const int nSent = send(m_socket, p, n > INT_MAX ? INT_MAX : static_cast<int>(n), 0);
        if (nSent <= 0)
            return -1;
        p += nSent;
        n -= static_cast<unsigned>(nSent);
    }
    return 0;
}

int CHTTPRequest::NullSend(const char*, unsigned)
{
    return 0;
}

void CHTTPRequest::Close()
{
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
    CBuffer recvBuf(8192);
    CBuffer plain(m_bTLS ? 8192 : 0);
    BeginResponse();
    if (!recvBuf.Data() || !plain.Data() || !m_reply.Data() || !m_body.Data())
        return ERROR_NOT_ENOUGH_MEMORY;

    for (;;) {
        if (!LimitSocketTimeouts())
            return WSAETIMEDOUT;
        const unsigned nHeld = recvBuf.Size();
        const unsigned nRoom = recvBuf.Capacity() - nHeld - 1;
        const int nReceived = recv(m_socket, recvBuf.Data() + nHeld, nRoom > INT_MAX ? INT_MAX : static_cast<int>(nRoom), 0);
        if (nReceived == SOCKET_ERROR) {
            const int nError = WSAGetLastError();
            return m_bExpired ? WSAETIMEDOUT : nError;
        }
        if (nReceived == 0)
            return m_bExpired ? WSAETIMEDOUT : EndResponse();
        recvBuf.SetSize(nHeld + static_cast<unsigned>(nReceived));

        if (!m_bTLS) {
            const int nResult = PutResponseData(recvBuf.Data(), recvBuf.Size());
            recvBuf.SetSize(0);
            if (nResult != MORE_DATA)
                return nResult;
            Sleep(2);
            continue;
        }

        const unsigned nSize = recvBuf.Size();
        if (plain.Reserve(nSize + kTlsSlack) < nSize + kTlsSlack)
            return ERROR_NOT_ENOUGH_MEMORY;
        plain.SetSize(0);
        unsigned nUsed = 0;
        const int nStatus = m_security.Decrypt(recvBuf.Data(), nSize, &plain, &nUsed);
        if (!plain.Data())
            return ERROR_NOT_ENOUGH_MEMORY;
        if (nStatus != 0 && nStatus != MORE_DATA && nStatus != kTlsClosed)
            return -1;
        if (nStatus != MORE_DATA || plain.Size() > 0) {
            const int nResult = PutResponseData(plain.Data(), plain.Size());
            if (nResult != MORE_DATA)
                return nResult;
        }
        if (nStatus == kTlsClosed)
            return EndResponse();
        if (nStatus == MORE_DATA) {
            // Keep the incomplete record and receive the rest behind it.
            if (nUsed > nSize)
                nUsed = nSize;
            memmove(recvBuf.Data(), recvBuf.Data() + nUsed, nSize - nUsed);
            recvBuf.SetSize(nSize - nUsed);
            if (recvBuf.Capacity() < 2ull * recvBuf.Size() + 1)
                recvBuf.Reserve(2 * recvBuf.Size() + 1);
            if (recvBuf.Capacity() <= recvBuf.Size() + 1)
                return ERROR_NOT_ENOUGH_MEMORY;
            continue;
        }
        recvBuf.SetSize(0);
        Sleep(2);
    }
}

void CHTTPRequest::BeginResponse()
{
    m_reply.Set(nullptr, 0);
    m_body.Set(nullptr, 0);
    m_bChunked = 0;
    m_bHeadersParsed = 0;
    m_bClose = 0;
    m_nCallbackTotal = 0;
    m_nContentLength = kNoLength;
    m_bLengthSeen = 0;
    m_bLastChunk = 0;
    m_nScanned = 0;
}

int CHTTPRequest::PutResponseData(const char* pData, unsigned nLength)
{
    if (nLength > 0) {
        const unsigned nBefore = m_reply.Size();
        if (static_cast<unsigned long long>(nBefore) + nLength > kMaxPending)
            return ERROR_BUFFER_OVERFLOW;
        m_reply.Append(pData, nLength);
        if (!m_reply.Data() || m_reply.Size() != nBefore + nLength)
            return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (!m_reply.Data())
        return ERROR_NOT_ENOUGH_MEMORY;
    return ParseResponse(m_reply.Data(), m_reply.Size());
}

int CHTTPRequest::EndResponse()
{
    // What arrived counts as a reply only when nothing it announced is missing.
    if (!m_bHeadersParsed || m_bChunked)
        return ERROR_HANDLE_EOF;
    const unsigned nCollected = m_pfnRecvCallback ? m_nCallbackTotal : m_body.Size();
    if (!m_bHeadersOnly && m_bLengthSeen && nCollected < m_nContentLength)
        return ERROR_HANDLE_EOF;
    return 0;
}

// The header block ends behind its first empty line (LF LF or LF CR LF).
// The reply text is read up to its first NUL.
bool CHTTPRequest::FindHeaderEnd(const char* pData, unsigned nLength, unsigned* pnEnd)
{
    unsigned i = m_nScanned < nLength ? m_nScanned : nLength;
    const void* pNul = memchr(pData + i, 0, nLength - i);
    const unsigned n = pNul ? static_cast<unsigned>(static_cast<const char*>(pNul) - pData) : nLength;
    while (i < n) {
        const char* q = static_cast<const char*>(memchr(pData + i, '\n', n - i));
        if (!q) {
            i = n;
            break;
        }
        const unsigned j = static_cast<unsigned>(q - pData);
        if (j + 1 >= n) {
            i = j;
            break;
        }
        if (pData[j + 1] == '\n') {
            *pnEnd = j + 2;
            return true;
        }
        if (pData[j + 1] == '\r') {
            if (j + 2 >= n) {
                i = j;
                break;
            }
            if (pData[j + 2] == '\n') {
                *pnEnd = j + 3;
                return true;
            }
        }
        i = j + 1;
    }
    m_nScanned = i;
    return false;
}

int CHTTPRequest::ParseResponse(const char* pData, unsigned nLength)
{
    if (m_bHeadersParsed)
        return m_bChunked ? ParseChunkedBody() : ParseBody();

    unsigned nEnd = 0;
    if (!pData || !FindHeaderEnd(pData, nLength, &nEnd))
        return MORE_DATA;
    const int nResult = ParseHeaderBlock(nEnd);
    if (nResult != 0)
        return nResult;
    if (m_bHeadersOnly)
        return 0;
    if (m_bChunked)
        return ParseChunkedBody();
    const int nBody = ParseBody();
    // Without a length or "close" the reply ends with the next fragment.
    if (nBody == 0 && !m_bClose && !m_bLengthSeen)
        return MORE_DATA;
    return nBody;
}

int CHTTPRequest::ParseHeaderBlock(unsigned nHeaderLength)
{
    m_nContentLength = 0;
    m_bHeadersParsed = 1;
    m_header.Set(m_reply.Data(), nHeaderLength);
    if (!m_header.Data() || m_header.Size() != nHeaderLength)
        return ERROR_NOT_ENOUGH_MEMORY;
    m_reply.Remove(0, nHeaderLength);
    m_nScanned = 0;

    m_scanner.SetText(m_header.Data());
    do {
        const char* pLine = m_scanner.GetPos();
        const char* pLineEnd = pLine;
        while (!IsLineEnd(*pLineEnd))
            ++pLineEnd;
        const char* pValue = nullptr;
        size_t nValue = 0;

        if (m_scanner.StartsWith("HTTP")) {
            m_scanner.ReadUntilAnyOf(g_BlankTable);
            const char* p = m_scanner.GetPos();
            while (p < pLineEnd && !g_DigitTable[static_cast<unsigned char>(*p)])
                ++p;
            unsigned nStatus = 0;
            for (; p < pLineEnd && g_DigitTable[static_cast<unsigned char>(*p)]; ++p)
                nStatus = nStatus * 10 + static_cast<unsigned>(*p - '0');
            m_nStatus = static_cast<int>(nStatus);
        } else if (m_scanner.StartsWith("Content-Length:")) {
            HeaderValue(pLine, 15, &pValue, &nValue);
            unsigned long long nLength = 0;
            for (size_t i = 0; i < nValue && g_DigitTable[static_cast<unsigned char>(pValue[i])]; ++i)
                nLength = nLength > kMaxBody ? nLength : nLength * 10 + static_cast<unsigned>(pValue[i] - '0');
            // Lengths beyond the body limit are kept above it, never wrapped.
            m_nContentLength = nLength > kMaxBody ? kMaxBody + 1 : static_cast<unsigned>(nLength);
            m_bLengthSeen = 1;
        } else if (m_scanner.StartsWith("Connection:")) {
            HeaderValue(pLine, 11, &pValue, &nValue);
            m_bClose = EqualNoCase(pValue, nValue, "close") ? 1 : 0;
        } else if (m_scanner.StartsWith("Content-Type:")) {
            const int nAt = BMHSearchNoCase(pLine, static_cast<int>(pLineEnd - pLine), "charset=", 8);
            if (nAt >= 0) {
                const char* p = pLine + nAt + 8;
                if (StartsNoCase(p, pLineEnd, "utf-8")) {
                    m_nCharset = CHARSET_UTF8;
                } else if (StartsNoCase(p, pLineEnd, "utf-16")) {
                    m_nCharset = CHARSET_UTF16;
                    m_nUtf16Order = StartsNoCase(p + 6, pLineEnd, "le") ? 1 : StartsNoCase(p + 6, pLineEnd, "be") ? 2 : 0;
                } else if (StartsNoCase(p, pLineEnd, "euc-kr")) {
                    m_nCharset = CHARSET_EUCKR;
                }
            }
        } else if (m_scanner.StartsWith("Transfer-Encoding:")) {
            HeaderValue(pLine, 18, &pValue, &nValue);
            size_t nToken = 0;
            while (nToken < nValue && !g_BlankTable[static_cast<unsigned char>(pValue[nToken])])
                ++nToken;
            if (EqualNoCase(pValue, nToken, "chunked"))
                m_bChunked = 1;
        }
    } while (m_scanner.NextLine());
    return 0;
}

int CHTTPRequest::BodyLimitExceeded(unsigned long long nMore) const
{
    const unsigned long long nCollected = m_pfnRecvCallback ? m_nCallbackTotal : m_body.Size();
    return nCollected + nMore > kMaxBody;
}

// Body bytes go to the body buffer, or to the callback when one is set.
int CHTTPRequest::HandOver(const char* pData, unsigned nLength)
{
    if (BodyLimitExceeded(nLength))
        return ERROR_BUFFER_OVERFLOW;
    if (m_pfnRecvCallback) {
        m_nCallbackTotal += nLength;
        if (nLength > 0) {
            m_RecvData.pData = pData;
            m_RecvData.nLength = nLength;
            m_pfnRecvCallback(&m_RecvData);
        }
        return 0;
    }
    if (nLength == 0)
        return 0;
    const unsigned nBefore = m_body.Size();
    m_body.Append(pData, nLength);
    if (!m_body.Data() || m_body.Size() != nBefore + nLength)
        return ERROR_NOT_ENOUGH_MEMORY;
    return 0;
}

int CHTTPRequest::ParseBody()
{
    if (m_bLengthSeen && m_nContentLength > kMaxBody)
        return ERROR_BUFFER_OVERFLOW;
    int nResult = m_bClose ? MORE_DATA : 0;
    const unsigned nPending = m_reply.Size();
    const unsigned long long nTotal =
        static_cast<unsigned long long>(nPending) + (m_pfnRecvCallback ? m_nCallbackTotal : m_body.Size());
    const int nHanded = HandOver(m_reply.Data(), nPending);
    if (nHanded != 0)
        return nHanded;
    m_reply.Remove(0, kAll);
    // A callback reply with "close" ends only when the peer closes.
    if (m_nContentLength > nTotal)
        nResult = MORE_DATA;
    else if (!m_pfnRecvCallback && m_nContentLength > 0 && m_nContentLength == nTotal)
        nResult = 0;
    return nResult;
}

int CHTTPRequest::ParseChunkedBody()
{
    for (;;) {
        if (m_bLastChunk)
            return ParseTrailer();
        const unsigned n = m_reply.Size();
        const char* p = m_reply.Data();
        if (n == 0 || !p)
            return MORE_DATA;
        const long long nLine = FindCRLF(p, n, m_nScanned, &m_nScanned);
        if (nLine < 0)
            return MORE_DATA;
        const unsigned nLineLength = static_cast<unsigned>(nLine);
        unsigned long long nSize = 0;
        if (!ParseChunkSize(p, nLineLength, &nSize))
            return ERROR_INVALID_DATA;
        if (nSize == 0) {
            m_reply.Remove(0, nLineLength + 2);
            m_nScanned = 0;
            m_bLastChunk = 1;
            continue;
        }
        if (BodyLimitExceeded(nSize))
            return ERROR_BUFFER_OVERFLOW;
        // Size line, CR LF, data and the CR LF behind them.
        const unsigned long long nNeed = nLineLength + 2ull + nSize + 2;
        if (n < nNeed) {
            m_nScanned = 0;
            return MORE_DATA;
        }
        const int nResult = HandOver(p + nLineLength + 2, static_cast<unsigned>(nSize));
        if (nResult != 0)
            return nResult;
        m_reply.Remove(0, static_cast<unsigned>(nNeed));
        m_nScanned = 0;
    }
}

// Trailer lines behind the last chunk, up to the empty line that ends the
// reply; bytes behind it are dropped.
int CHTTPRequest::ParseTrailer()
{
    for (;;) {
        const unsigned n = m_reply.Size();
        const char* p = m_reply.Data();
        if (n == 0 || !p)
            return MORE_DATA;
        const long long nLine = FindCRLF(p, n, m_nScanned, &m_nScanned);
        if (nLine < 0)
            return MORE_DATA;
        if (nLine == 0) {
            m_reply.Remove(0, kAll);
            m_nScanned = 0;
            return 0;
        }
        m_reply.Remove(0, static_cast<unsigned>(nLine) + 2);
        m_nScanned = 0;
    }
}

// ---------------------------------------------------------------- getters

const char* CHTTPRequest::GetHeader()
{
    return m_header.Data() ? m_header.Data() : "";
}

const wchar_t* CHTTPRequest::GetHeaderW()
{
    m_sHeaderW.clear();
    if (m_header.Size() > 0 && m_header.Data())
        m_sHeaderW = AnsiToWide(m_header.Data());
    return m_sHeaderW.c_str();
}

const char* CHTTPRequest::GetBody()
{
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
        i = 2;
    }
    std::wstring sOut;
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
    case CHARSET_UTF16:
        m_sBodyW = DecodeUtf16(pBody, nLength);
        break;
    case CHARSET_EUCKR: {
        // Code page 949 is a superset of EUC-KR.
        const int n = MultiByteToWideChar(949, 0, pBody, -1, nullptr, 0);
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
    return m_nStatus;
}
