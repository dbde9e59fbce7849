#include "platform.h"
#include "httprequest.h"
#include "base64.h"
#include "textutil.h"
#include "trace.h"
#include "winsockstart.h"

#include <climits>
#include <cstdio>
#include <cstring>

const char g_HttpMethods[4][12] = {"GET", "POST", "PUT", "DELETE"};

namespace {

const char kFormContentType[] = "Content-Type: application/x-www-form-urlencoded\r\n";
const unsigned kNoLength = 0xFFFFFFFFu;
const unsigned kAll = 0xFFFFFFFFu;
// The scan position of a header block once a NUL has ended the reply text.
const unsigned kNulSeen = 0xFFFFFFFFu;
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
// Room behind a stored body for the NUL the buffer writes after its data.
const unsigned kBodySlack = 64;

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
// in 64 bits and without a sign that would wrap. 0: no hexadecimal digits;
// -1: a size beyond 63 bits; 1: read.
int ParseChunkSize(const char* p, unsigned n, unsigned long long* pnSize)
{
    unsigned i = 0;
    while (i < n && (p[i] == ' ' || (p[i] >= '\t' && p[i] <= '\r')))
        ++i;
    if (i < n && p[i] == '+')
        ++i;
    if (i + 2 < n && p[i] == '0' && (p[i + 1] | 0x20) == 'x' && HexValue(p[i + 2]) >= 0)
        i += 2;
    const unsigned long long nMax = 0x7FFFFFFFFFFFFFFFull;
    unsigned long long nSize = 0;
    unsigned nDigits = 0;
    bool bOverflow = false;
    for (; i < n; ++i, ++nDigits) {
        const int d = HexValue(p[i]);
        if (d < 0)
            break;
        if (nSize > (nMax - static_cast<unsigned>(d)) / 16)
            bOverflow = true;
        else
            nSize = nSize * 16 + static_cast<unsigned>(d);
    }
    *pnSize = nSize;
    return nDigits == 0 ? 0 : bOverflow ? -1 : 1;
}

// Whether a comma-separated header value holds the token (any case).
bool HasToken(const char* p, size_t n, const char* szToken)
{
    size_t i = 0;
    while (i < n) {
        size_t j = i;
        while (j < n && p[j] != ',')
            ++j;
        size_t a = i, b = j;
        while (a < b && IsOws(p[a]))
            ++a;
        while (b > a && IsOws(p[b - 1]))
            --b;
        if (EqualNoCase(p + a, b - a, szToken))
            return true;
        i = j + 1;
    }
    return false;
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

// How the body of an upload went out.
const int kUploadSent = 0;
const int kUploadCut = 1;          // a file changed or holds the boundary line: nothing to wait for
const int kUploadSendFailed = 2;   // the peer stopped taking it, maybe with a reply
const int kUploadRefused = 3;      // the peer answered 300 or above (or ended its reply) before the end

// A text that stands between quotes in a part header.
bool IsQuotable(const std::string& s)
{
    return s.find_first_of("\"\r\n") == std::string::npos;
}

// The last component of a path: the name a file's part gives it.
std::string FileNameOf(const std::string& sPath)
{
    const size_t n = sPath.find_last_of("\\/:");
    return n == std::string::npos ? sPath : sPath.substr(n + 1);
}

HANDLE OpenUploadFile(const std::string& sPath)
{
    return CreateFileW(Utf8ToWide(sPath.c_str()).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

// The files of one upload, open from the size check to the end of the body.
class CUploadFiles
{
public:
    CUploadFiles() = default;
    CUploadFiles(const CUploadFiles&) = delete;
    CUploadFiles& operator=(const CUploadFiles&) = delete;
    ~CUploadFiles()
    {
        for (HANDLE h : m_vFiles)
            if (h != INVALID_HANDLE_VALUE)
                CloseHandle(h);
    }
    // Opens the file; false when it cannot be opened or its size is no
    // longer nSize.
    bool Add(const std::string& sPath, unsigned long long nSize)
    {
        m_vFiles.push_back(OpenUploadFile(sPath));
        LARGE_INTEGER liSize;
        return m_vFiles.back() != INVALID_HANDLE_VALUE && GetFileSizeEx(m_vFiles.back(), &liSize) &&
               static_cast<unsigned long long>(liSize.QuadPart) == nSize;
    }
    // One entry per item, fields included (INVALID_HANDLE_VALUE).
    void AddField() { m_vFiles.push_back(INVALID_HANDLE_VALUE); }
    const std::vector<HANDLE>& Handles() const { return m_vFiles; }

private:
    std::vector<HANDLE> m_vFiles;
};

// Finds the boundary line in the bytes of one part, fed piece by piece: "--"
// and the boundary behind a CR or an LF, as a parser may match it after a
// bare line end. The part's bytes follow the LF that ends its header.
class CDelimiterScan
{
public:
    explicit CDelimiterScan(const std::string& sBoundary) : m_sDelimiter("--" + sBoundary), m_sCarry("\n") {}

    bool Found(const char* p, size_t n)
    {
        const size_t nKeep = m_sDelimiter.size();
        std::string sJoint = m_sCarry;
        sJoint.append(p, n < nKeep ? n : nKeep);
        if (Contains(sJoint.data(), sJoint.size()) || Contains(p, n))
            return true;
        if (n >= nKeep) {
            m_sCarry.assign(p + n - nKeep, nKeep);
        } else {
            m_sCarry.append(p, n);
            if (m_sCarry.size() > nKeep)
                m_sCarry.erase(0, m_sCarry.size() - nKeep);
        }
        return false;
    }

private:
    bool Contains(const char* p, size_t n) const
    {
        const size_t m = m_sDelimiter.size();
        const char* pEnd = p + n;
        const char* pCr = static_cast<const char*>(memchr(p, '\r', n));
        const char* pLf = static_cast<const char*>(memchr(p, '\n', n));
        while (pCr || pLf) {
            const char* q = !pLf || (pCr && pCr < pLf) ? pCr : pLf;
            if (static_cast<size_t>(pEnd - q) <= m)
                return false;
            if (memcmp(q + 1, m_sDelimiter.data(), m) == 0)
                return true;
            const size_t nRest = static_cast<size_t>(pEnd - q) - 1;
            if (q == pCr)
                pCr = static_cast<const char*>(memchr(q + 1, '\r', nRest));
            else
                pLf = static_cast<const char*>(memchr(q + 1, '\n', nRest));
        }
        return false;
    }

    const std::string m_sDelimiter;   // "--" and the boundary
    std::string m_sCarry;   // the last bytes seen, as many as the delimiter has
};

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
      m_nLength64(0),
      m_bWindowAnswers(0),
      m_bLastChunk(0),
      m_nChunkLeft(0),
      m_bChunkDataEnd(0),
      m_nScanned(0),
      m_nDropped(0),
      m_recvBuf(kReadSize + 1),
      m_tlsPlain(0),
      m_bReplyDone(0),
      m_nReplyResult(0),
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
    Close();
    EndWinsock();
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

// ---------------------------------------------------------------- streaming and upload

int CHTTPRequest::RequestToCallback(const char* szHost, const char* szUrl, PFN_HTTP_RECV_CALLBACK pfnCallback,
                                    unsigned short nPort, int bHeadersOnly, void* pUserParam, const char* szUser,
                                    const char* szPassword, int bSSL, unsigned nTimeout)
{
    m_pfnRecvCallback = pfnCallback;
    m_bHeadersOnly = bHeadersOnly;
    m_RecvData.pUserParam = pUserParam;
    const int nResult = Request(szHost, szUrl, nPort, nullptr, 0, HTTP_GET, szUser, szPassword, bSSL, nTimeout);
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

int CHTTPRequest::AddUploadItem(const wchar_t* szName, const wchar_t* szValue, int bIsField)
{
    if (!szName || !szValue)
        return 0;
    _HTTP_UPLOAD_DATA item;
    item.sName = WideToUtf8(szName);
    item.sValue = WideToUtf8(szValue);
    item.bIsField = bIsField;
    item.nSize = 0;
    // A quote or a line break would change the part headers; a field's value
    // travels in the part's body and may hold any byte.
    if (!IsQuotable(item.sName) || (!bIsField && !IsQuotable(FileNameOf(item.sValue))))
        return 0;
    if (!bIsField) {
        const HANDLE hFile = OpenUploadFile(item.sValue);
        if (hFile == INVALID_HANDLE_VALUE)
            return 0;
        LARGE_INTEGER liSize;
        const BOOL bSize = GetFileSizeEx(hFile, &liSize);
        CloseHandle(hFile);
        if (!bSize)
            return 0;
        item.nSize = static_cast<unsigned long long>(liSize.QuadPart);
        if (item.nSize > kMaxUploadLength - m_nUploadTotal)
            return 0;
    }
    m_vUploadItems.push_back(item);
    m_nUploadTotal += item.nSize;
    return 1;
}

void CHTTPRequest::ClearUploadItems()
{
    m_vUploadItems.clear();
    m_nUploadTotal = 0;
}

int CHTTPRequest::UploadMultipart(HWND hWnd, const wchar_t* szHost, const wchar_t* szUrl, unsigned short nPort,
                                  const wchar_t* szUser, const wchar_t* szPassword, int bSSL)
{
    // Whatever the outcome, no earlier connection stays.
    Close();
    if (!szHost || !szUrl)
        return 0;
    const std::string sHostName = WideToAnsi(szHost);
    const std::string sUrl = WideToAnsi(szUrl);
    const std::string sUser = WideToAnsi(szUser);
    const std::string sPassword = WideToAnsi(szPassword);
    if (!SetAuthorization(szUser ? sUser.c_str() : nullptr, szPassword ? sPassword.c_str() : nullptr))
        return 0;

    // The part headers, each file reopened at the size it was added with,
    // before anything goes out.
    CUploadFiles files;
    unsigned long long nLength = 0;
    for (_HTTP_UPLOAD_DATA& item : m_vUploadItems) {
        if (item.bIsField) {
            if (CDelimiterScan(m_sBoundary).Found(item.sValue.data(), item.sValue.size()))
                return 0;
            FormatString(item.sPartHeader, "--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s",
                         m_sBoundary.c_str(), item.sName.c_str(), item.sValue.c_str());
            files.AddField();
        } else {
            if (!files.Add(item.sValue, item.nSize))
                return 0;
            FormatString(item.sPartHeader,
                         "--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
                         "Content-Type: application/octet-stream\r\n\r\n",
                         m_sBoundary.c_str(), item.sName.c_str(), FileNameOf(item.sValue).c_str());
        }
        nLength += item.sPartHeader.size() + 2;
    }
    std::string sContFooter;
    FormatString(sContFooter, "--%s--\r\n", m_sBoundary.c_str());
    if (nLength > kMaxUploadLength - sContFooter.size() || m_nUploadTotal > kMaxUploadLength - sContFooter.size() - nLength)
        return 0;
    nLength += m_nUploadTotal + sContFooter.size();

    if (!Connect(sHostName.c_str(), nPort, bSSL))
        return 0;
    m_nStatus = 0;
    // The body may take as long as each send keeps within the time-out.
    EndDeadline();
    std::string sHost = sHostName;
    if (m_bIPv6 && strchr(sHostName.c_str(), ':'))
        sHost = "[" + sHost + "]";
    std::string sHead;
    FormatString(sHead,
                 "POST %s HTTP/1.1\r\nAccept: */*\r\nUser-Agent: %s\r\nHost: %s\r\n%sContent-Type: multipart/form-data; "
                 "boundary=%s\r\nContent-Length: %I64u\r\nConnection: Keep-Alive\r\n\r\n",
                 sUrl.c_str(), m_sUserAgent.c_str(), sHost.c_str(), m_sAuthorization.c_str(), m_sBoundary.c_str(),
                 nLength);
    m_sendBuf.Reserve(10240);
    m_sendBuf.Set(nullptr, 0);
    m_nRequestLength = static_cast<unsigned>(sHead.size());
    m_sendBuf.Set(sHead.data(), m_nRequestLength);
    m_bWindowAnswers = hWnd != nullptr;
    if (sHost.size() > kMaxHostText || !m_sendBuf.Data() || m_sendBuf.Size() != sHead.size()) {
        Close();
        return 0;
    }
    // The reply is read from the first byte of the body on: a peer may
    // answer before it has taken the whole body.
    BeginResponse();
    m_nUnchecked = 0;
    const int nSent = SendUploadPiece(m_sendBuf.Data(), m_sendBuf.Size()) == kUploadSent
                          ? SendUploadBody(hWnd, files.Handles(), sContFooter)
                          : kUploadSendFailed;
    if (nSent == kUploadCut) {
        Close();
        return 0;
    }

    // The reply may take a while: the device has the whole body to handle.
    // After a failed send or an early refusal, the rest of what the peer
    // answered is read for the getters, within the object's time-out.
    const unsigned nTimeout = m_nTimeout;
    if (nSent == kUploadSent)
        m_nTimeout = kUploadReplyTimeout;
    ArmDeadline(m_nTimeout);
    const int nReceived = m_bReplyDone ? m_nReplyResult : ReceiveRest();
    m_nTimeout = nTimeout;
    EndDeadline();
    if (nSent != kUploadSent || nReceived != 0 || DeadlinePassed()) {
        Close();
        return 0;
    }
    NotifyWindow(hWnd, WM_UPLOAD_COMPLETE, 0);
    return 1;
}

// Each item's part header, a file's bytes and CR LF, then the closing text.
int CHTTPRequest::SendUploadBody(HWND hWnd, const std::vector<HANDLE>& vFiles, const std::string& sFooter)
{
    for (size_t i = 0; i < m_vUploadItems.size(); ++i) {
        const _HTTP_UPLOAD_DATA& item = m_vUploadItems[i];
        int nResult = SendUploadPiece(item.sPartHeader.data(), static_cast<unsigned>(item.sPartHeader.size()));
        if (nResult == kUploadSent && !item.bIsField)
            nResult = SendUploadFile(hWnd, vFiles[i], item.nSize);
        if (nResult == kUploadSent)
            nResult = SendUploadPiece("\r\n", 2);
        if (nResult != kUploadSent)
            return nResult;
    }
    return SendUploadPiece(sFooter.data(), static_cast<unsigned>(sFooter.size()));
}

// One piece of the upload, after a look at what the peer has answered so
// far, once per kReadSize bytes sent: once the last piece is out, a reply is
// the upload's reply.
int CHTTPRequest::SendUploadPiece(const char* pData, unsigned nLength)
{
    if (m_nUnchecked >= kReadSize) {
        m_nUnchecked = 0;
        if (EarlyReplyStops())
            return kUploadRefused;
    }
    if (Send(pData, nLength) != 0)
        return kUploadSendFailed;
    m_nUnchecked += nLength;
    return kUploadSent;
}

bool CHTTPRequest::SocketReadable() const
{
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(m_socket, &readSet);
    timeval tv = {0, 0};
    return select(0, &readSet, nullptr, nullptr, &tv) > 0;
}

// A reply that is there is read at once: a peer that resets the connection
// after its answer may otherwise take the answer with it. A final reply
// below 300 lets the body go on; one of 300 or above, or a reply that ended
// in an error (the peer closed, a reset), stops it.
bool CHTTPRequest::EarlyReplyStops()
{
    if (!m_bReplyDone && SocketReadable()) {
        const int nResult = ReceiveStep();
        if (nResult != MORE_DATA) {
            m_bReplyDone = 1;
            m_nReplyResult = nResult;
        }
    }
    if (m_bReplyDone && m_nReplyResult != 0)
        return true;
    return m_bHeadersParsed && m_nStatus >= 300;
}

// The file's nSize bytes in pieces of the send buffer's capacity less one,
// each followed by its percent. A file that ends early, or whose bytes hold
// the boundary line, fails before the piece is sent.
int CHTTPRequest::SendUploadFile(HWND hWnd, HANDLE hFile, unsigned long long nSize)
{
    CDelimiterScan scan(m_sBoundary);
    unsigned long long nSent = 0;
    do {
        m_sendBuf.Set(nullptr, 0);
        char* pPiece = m_sendBuf.Data();
        if (!pPiece)
            return kUploadCut;
        const unsigned long long nLeft = nSize - nSent;
        const DWORD dwWant = static_cast<DWORD>(nLeft < m_sendBuf.Capacity() - 1 ? nLeft : m_sendBuf.Capacity() - 1);
        DWORD dwRead = 0;
        if (dwWant > 0) {
            if (!ReadFile(hFile, pPiece, dwWant, &dwRead, nullptr) || dwRead == 0 || scan.Found(pPiece, dwRead))
                return kUploadCut;
            const int nResult = SendUploadPiece(pPiece, dwRead);
            if (nResult != kUploadSent)
                return nResult;
        }
        nSent += dwRead;
        // An empty file is sent whole at once.
        const int nPercent = nSize ? static_cast<int>(static_cast<double>(nSent) * 100 / static_cast<double>(nSize)) : 100;
        NV_TRACE(">>> %d\n", nPercent);
        NotifyWindow(hWnd, WM_UPLOAD_PROGRESS, static_cast<WPARAM>(nPercent));
    } while (nSent < nSize);
    return kUploadSent;
}

// Waits at most the time-out for the window. One that did not answer in
// time gets no more progress messages from this upload; the completion is
// always tried.
void CHTTPRequest::NotifyWindow(HWND hWnd, UINT nMessage, WPARAM wParam)
{
    if (!hWnd || (!m_bWindowAnswers && nMessage != WM_UPLOAD_COMPLETE))
        return;
    DWORD_PTR dwResult = 0;
    if (!SendMessageTimeoutW(hWnd, nMessage, wParam, m_lProgressParam, SMTO_NORMAL, m_nTimeout, &dwResult))
        m_bWindowAnswers = 0;
}

// ---------------------------------------------------------------- connection

void CHTTPRequest::ArmDeadline(unsigned nTimeout)
{
    DisarmDeadline();
    m_bExpired = 0;
    m_dwSocketTimeout = 0;
    m_qwDeadline = GetTickCount64() + static_cast<ULONGLONG>(nTimeout) * kDeadlineFactor;
}

void CHTTPRequest::EndDeadline()
{
    DisarmDeadline();
    m_qwDeadline = ~0ull;
}

bool CHTTPRequest::DeadlinePassed() const
{
    return m_bExpired || GetTickCount64() >= m_qwDeadline;
}

void CHTTPRequest::StartWatchdog()
{
    const ULONGLONG qwNow = GetTickCount64();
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
    // A refused connection shows in the error set at once, an established
    // one in the write set. The socket stays non-blocking.
    if (select(0, &readSet, &writeSet, &errorSet, &tv) <= 0 || FD_ISSET(m_socket, &errorSet) ||
        !FD_ISSET(m_socket, &writeSet))
        return 0;
    return DeadlinePassed() ? 0 : 1;
}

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
    tv.tv_usec = static_cast<long>(dwWait % 1000) * 1000;
    return select(0, bWrite ? nullptr : &readySet, bWrite ? &readySet : nullptr, &errorSet, &tv) > 0;
}

bool CHTTPRequest::EnterBlockingMode()
{
    u_long nNonBlocking = 0;
    return ioctlsocket(m_socket, FIONBIO, &nNonBlocking) == 0 && LimitSocketTimeouts();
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
        // The handshake runs several receives under one time-out; every
        // other step bounds its own wait by what is left of the deadline.
        StartWatchdog();
        bOk = EnterBlockingMode() && m_security.Connect(m_socket, szHost) == 1;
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
    BeginResponse();
    return ReceiveRest();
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

unsigned CHTTPRequest::DirectBodyRoom() const
{
    if (!m_bHeadersParsed || m_bHeadersOnly || m_bChunked || !m_bLengthSeen || m_pfnRecvCallback ||
        m_reply.Size() > 0 || !m_body.Data() || m_body.Size() >= m_nLength64)
        return 0;
    const unsigned long long nLeft = m_nLength64 - m_body.Size();
    return m_body.Capacity() >= m_body.Size() + nLeft + kBodySlack ? static_cast<unsigned>(nLeft) : 0;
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
    m_nLength64 = 0;
    m_bLastChunk = 0;
    m_nChunkLeft = 0;
    m_bChunkDataEnd = 0;
    m_nScanned = 0;
    m_nDropped = 0;
    m_recvBuf.Set(nullptr, 0);
    m_bReplyDone = 0;
    m_nReplyResult = 0;
}

int CHTTPRequest::PutResponseData(const char* pData, unsigned nLength)
{
    if (nLength > 0) {
        const unsigned nBefore = m_reply.Size();
        if (m_nDropped + nBefore + nLength > kMaxPending)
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
    const unsigned long long nCollected = m_pfnRecvCallback ? m_nCallbackTotal : m_body.Size();
    if (!m_bHeadersOnly && m_bLengthSeen && nCollected < m_nLength64)
        return ERROR_HANDLE_EOF;
    return 0;
}

// The header block ends behind its first empty line (LF LF or LF CR LF).
// The reply text is read up to its first NUL: no block ends behind one.
// Each byte is looked at once, however many interim replies a piece holds.
bool CHTTPRequest::FindHeaderEnd(const char* pData, unsigned nLength, unsigned* pnEnd)
{
    if (m_nScanned == kNulSeen)
        return false;
    const unsigned nFrom = m_nScanned < nLength ? m_nScanned : nLength;
    unsigned i = nFrom;
    unsigned nEnd = 0;
    while (i < nLength) {
        const char* q = static_cast<const char*>(memchr(pData + i, '\n', nLength - i));
        if (!q) {
            i = nLength;
            break;
        }
        const unsigned j = static_cast<unsigned>(q - pData);
        if (j + 1 >= nLength) {
            i = j;
            break;
        }
        if (pData[j + 1] == '\n') {
            nEnd = j + 2;
            break;
        }
        if (pData[j + 1] == '\r') {
            if (j + 2 >= nLength) {
                i = j;
                break;
            }
            if (pData[j + 2] == '\n') {
                nEnd = j + 3;
                break;
            }
        }
        i = j + 1;
    }
    const unsigned nLooked = nEnd ? nEnd : i;
    if (memchr(pData + nFrom, 0, nLooked - nFrom)) {
        m_nScanned = kNulSeen;
        return false;
    }
    if (!nEnd) {
        m_nScanned = i;
        return false;
    }
    *pnEnd = nEnd;
    return true;
}

int CHTTPRequest::ParseResponse(const char* pData, unsigned nLength)
{
    if (m_bHeadersParsed)
        return m_bChunked ? ParseChunkedBody() : ParseBody();
    if (!pData)
        return MORE_DATA;

    // Interim replies (1xx but 101) go before the final one: each is dropped
    // whole, and the header block behind it is looked for. Together with the
    // final header block they are bounded like one.
    unsigned nEnd = 0;
    for (;;) {
        if (!m_reply.Data() || !FindHeaderEnd(m_reply.Data(), m_reply.Size(), &nEnd))
            return MORE_DATA;
        const int nStatus = StatusOf(m_reply.Data(), nEnd);
        if (nStatus < 100 || nStatus > 199 || nStatus == 101)
            break;
        m_reply.Remove(0, nEnd);
        m_nScanned = 0;
        m_nDropped += nEnd;
        if (m_nDropped + m_reply.Size() > kMaxPending)
            return ERROR_BUFFER_OVERFLOW;
    }
    const int nResult = ParseHeaderBlock(nEnd);
    if (nResult != 0)
        return nResult;
    if (m_bHeadersOnly)
        return 0;
    // These replies never have a body, whatever their header says.
    if (m_nStatus == 204 || m_nStatus == 304) {
        m_reply.Remove(0, kAll);
        return 0;
    }
    // A stream to a callback may take as long as it keeps moving.
    if (m_pfnRecvCallback)
        EndDeadline();
    if (m_bChunked)
        return ParseChunkedBody();
    // A stored body of known length gets its whole buffer at once.
    if (!m_pfnRecvCallback && m_bLengthSeen && m_nLength64 <= kMaxBody &&
        m_body.Capacity() < m_nLength64 + kBodySlack)
        m_body.Reserve(static_cast<unsigned>(m_nLength64) + kBodySlack);
    return ParseBody();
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
    bool bStatusLine = true;
    do {
        const char* pLine = m_scanner.GetPos();
        const char* pLineEnd = pLine;
        while (!IsLineEnd(*pLineEnd))
            ++pLineEnd;
        const char* pValue = nullptr;
        size_t nValue = 0;

        // The status comes from the status line alone.
        if (bStatusLine) {
            bStatusLine = false;
            if (m_scanner.StartsWith("HTTP")) {
                m_nStatus = StatusOf(pLine, static_cast<unsigned>(pLineEnd - pLine));
                continue;
            }
        }
        if (m_scanner.StartsWith("Content-Length:")) {
            HeaderValue(pLine, 15, &pValue, &nValue);
            // Decimal digits only, saturated, never wrapped. A list of them
            // (lines a proxy joined) and a second line must say the same.
            const unsigned long long nCap = 1ull << 60;
            size_t i = 0;
            for (;;) {
                while (i < nValue && IsOws(pValue[i]))
                    ++i;
                unsigned long long nLength = 0;
                size_t nDigits = 0;
                for (; i < nValue && g_DigitTable[static_cast<unsigned char>(pValue[i])]; ++i, ++nDigits)
                    nLength = nLength >= nCap ? nCap : nLength * 10 + static_cast<unsigned>(pValue[i] - '0');
                while (i < nValue && IsOws(pValue[i]))
                    ++i;
                if (nDigits == 0 || (i < nValue && pValue[i] != ',') || (m_bLengthSeen && nLength != m_nLength64))
                    return ERROR_INVALID_DATA;
                m_nLength64 = nLength;
                m_bLengthSeen = 1;
                if (i == nValue)
                    break;
                ++i;
            }
            m_nContentLength = m_nLength64 > UINT_MAX ? UINT_MAX : static_cast<unsigned>(m_nLength64);
        } else if (m_scanner.StartsWith("Connection:")) {
            HeaderValue(pLine, 11, &pValue, &nValue);
            m_bClose = HasToken(pValue, nValue, "close") ? 1 : 0;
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
    // Bytes handed to a callback are not held: only the piece at hand counts.
    const unsigned long long nHeld = m_pfnRecvCallback ? 0 : m_body.Size();
    return nHeld + nMore > kMaxBody;
}

// The status code of the status line at p (up to the first line end),
// or 0 without one: the number behind the protocol token.
int CHTTPRequest::StatusOf(const char* p, unsigned n)
{
    const char* pEnd = p;
    while (static_cast<unsigned>(pEnd - p) < n && !IsLineEnd(*pEnd))
        ++pEnd;
    if (!StartsNoCase(p, pEnd, "HTTP"))
        return 0;
    while (p < pEnd && !g_BlankTable[static_cast<unsigned char>(*p)])
        ++p;
    while (p < pEnd && !g_DigitTable[static_cast<unsigned char>(*p)])
        ++p;
    unsigned nStatus = 0;
    for (; p < pEnd && g_DigitTable[static_cast<unsigned char>(*p)] && nStatus < 100000; ++p)
        nStatus = nStatus * 10 + static_cast<unsigned>(*p - '0');
    return static_cast<int>(nStatus);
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

// A body of known length is exactly that long: bytes behind it belong to
// no reply and are dropped.
int CHTTPRequest::ParseBody()
{
    const bool bCallback = m_pfnRecvCallback != nullptr;
    if (!bCallback && m_bLengthSeen && m_nLength64 > kMaxBody)
        return ERROR_BUFFER_OVERFLOW;
    const unsigned long long nHave = bCallback ? m_nCallbackTotal : m_body.Size();
    unsigned nTake = m_reply.Size();
    if (m_bLengthSeen && nTake > m_nLength64 - nHave)
        nTake = static_cast<unsigned>(m_nLength64 - nHave);
    const int nHanded = HandOver(m_reply.Data(), nTake);
    if (nHanded != 0)
        return nHanded;
    m_reply.Remove(0, kAll);
    if (m_bLengthSeen)
        return nHave + nTake < m_nLength64 ? MORE_DATA : 0;
    // Without a length the body ends when the peer closes.
    return MORE_DATA;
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
        if (m_nChunkLeft > 0) {
            // The rest of a chunk beyond the body limit, handed on as it comes.
            const unsigned nTake = m_nChunkLeft < n ? static_cast<unsigned>(m_nChunkLeft) : n;
            const int nResult = HandOver(p, nTake);
            if (nResult != 0)
                return nResult;
            m_reply.Remove(0, nTake);
            m_nChunkLeft -= nTake;
            continue;
        }
        if (m_bChunkDataEnd) {
            // Chunk data end with CR LF.
            if (n < 2)
                return MORE_DATA;
            if (p[0] != '\r' || p[1] != '\n')
                return ERROR_INVALID_DATA;
            m_reply.Remove(0, 2);
            m_bChunkDataEnd = 0;
            continue;
        }
        const long long nLine = FindCRLF(p, n, m_nScanned, &m_nScanned);
        if (nLine < 0)
            return MORE_DATA;
        const unsigned nLineLength = static_cast<unsigned>(nLine);
        unsigned long long nSize = 0;
        const int nSizeRead = ParseChunkSize(p, nLineLength, &nSize);
        if (nSizeRead <= 0)
            return nSizeRead < 0 ? ERROR_BUFFER_OVERFLOW : ERROR_INVALID_DATA;
        if (nSize == 0) {
            m_reply.Remove(0, nLineLength + 2);
            m_nScanned = 0;
            m_bLastChunk = 1;
            continue;
        }
        if (nSize > kMaxBody && m_pfnRecvCallback) {
            // Too big to hold: a callback gets it in pieces.
            m_reply.Remove(0, nLineLength + 2);
            m_nScanned = 0;
            m_nChunkLeft = nSize;
            m_bChunkDataEnd = 1;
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
        const char* pData = p + nLineLength + 2;
        if (pData[nSize] != '\r' || pData[nSize + 1] != '\n')
            return ERROR_INVALID_DATA;
        const int nResult = HandOver(pData, static_cast<unsigned>(nSize));
        if (nResult != 0)
            return nResult;
        m_reply.Remove(0, static_cast<unsigned>(nNeed));
        m_nScanned = 0;
    }
}

// Trailer lines behind the last chunk, up to the empty line that ends the
// reply; bytes behind it are dropped. The lines are bounded like a header
// block.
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
        m_nDropped += static_cast<unsigned long long>(nLine) + 2;
        if (m_nDropped + m_reply.Size() > kMaxPending)
            return ERROR_BUFFER_OVERFLOW;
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
