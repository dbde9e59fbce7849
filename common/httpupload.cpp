// CHTTPRequest: the multipart upload. Its items, their part headers, the
// body in pieces with progress messages to a window, and the reply, which is
// read while the body goes out: a peer may answer before it has all of it.
#include "platform.h"
#include "httprequest.h"
#include "textutil.h"
#include "trace.h"

#include <cstring>

namespace {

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
    StartReceiving();
    m_nReplyResult = MORE_DATA;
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
    const int nReceived = m_nReplyResult == MORE_DATA ? ReceiveRest() : m_nReplyResult;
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
    if (m_nReplyResult == MORE_DATA && SocketReadable())
        m_nReplyResult = ReceiveStep();
    if (m_nReplyResult != MORE_DATA && m_nReplyResult != 0)
        return true;
    return m_nReplyState != REPLY_HEADER && m_nStatus >= 300;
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

