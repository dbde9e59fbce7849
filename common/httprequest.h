// Blocking HTTP/1.1 client for one device at a time, on the caller's thread.
//
// Every request resolves the host, opens its own TCP connection (through an
// HTTP proxy's CONNECT tunnel when a proxy is set), starts TLS when asked,
// sends one request with optional Basic credentials, receives the whole reply
// and closes the connection again. Request answers 1 exactly when a complete
// reply arrived, whatever its status code; the getters then show that reply.
//
// Replies: the status comes from the status line; interim replies (1xx but
// 101) are skipped; 204 and 304 end with their header block; a body of known
// length is exactly Content-Length bytes (a length that is not decimal
// digits, or a list of them that differ, fails the request); chunk data end
// with CR LF or the request fails; any other body ends when the peer closes
// the connection, whatever its Connection header and HTTP version say.
//
// Limits: a stored reply body above kMaxBody bytes fails the request, and so
// do the header block, the interim replies and the trailer lines of one reply
// above kMaxBody plus 64 KiB together; a whole request (connect, tunnel,
// handshake, reply) ends within kDeadlineFactor times its time-out. Texts
// bound by the wire format (host names, ports, credentials) fail the request
// when they are too long. A body streamed to a callback and the body of an
// upload are bounded by each receive's or send's time-out instead: they may
// take as long as they keep moving.
//
// No lock: an object is used by one thread at a time; objects share nothing.
//
// The class spans three files: httprequest.cpp (the request, the connection
// with its deadlines, the receive loop, the getters), httpframing.cpp (the
// reply's framing) and httpupload.cpp (the multipart upload).
#pragma once

#include "platform.h"
#include "buffer.h"
#include "security.h"
#include "textscanner.h"

#include <atomic>
#include <string>
#include <vector>

// One fragment of a reply body handed to a receive callback.
struct _HTTP_RECV_DATA
{
    const char* pData;     // valid only during the callback
    unsigned nLength;
    void* pUserParam;
};

typedef void(__stdcall* PFN_HTTP_RECV_CALLBACK)(_HTTP_RECV_DATA* pData);

// Method names, indexed by the method argument of a request.
extern const char g_HttpMethods[4][12];

class CHTTPRequest
{
public:
    enum { HTTP_GET = 0, HTTP_POST = 1, HTTP_PUT = 2, HTTP_DELETE = 3 };
    enum { CHARSET_UTF8 = 0, CHARSET_UTF16 = 1, CHARSET_EUCKR = 2 };

    // Parser answers besides 0 (complete) and the errors below.
    static constexpr int MORE_DATA = 234;

    static constexpr unsigned kMaxBody = 16u * 1024 * 1024;
    // One receive takes up to this much; the time-outs bound the wait.
    static constexpr unsigned kReadSize = 64u * 1024;
    static constexpr unsigned kDeadlineFactor = 3;

    // Messages to the window of an upload; the second parameter of both is
    // the progress parameter (0).
    enum
    {
        WM_UPLOAD_PROGRESS = WM_USER + 30,   // first parameter: percent of the current file sent
        WM_UPLOAD_COMPLETE = WM_USER + 31,   // the reply to the upload has arrived
    };
    // Receive time-out while waiting for the reply to an upload.
    static constexpr unsigned kUploadReplyTimeout = 60000;
    // The longest upload body: peers read Content-Length as a signed 64-bit number.
    static constexpr unsigned long long kMaxUploadLength = 0x7FFFFFFFFFFFFFFFull;

    // One item of a multipart upload.
    struct _HTTP_UPLOAD_DATA
    {
        std::string sPartHeader;
        std::string sName;     // UTF-8
        std::string sValue;    // UTF-8: the field's value or the file's path
        int bIsField;
        unsigned long long nSize;   // a file's size when it was added
    };

    CHTTPRequest();
    virtual ~CHTTPRequest();
    CHTTPRequest(const CHTTPRequest&) = delete;
    CHTTPRequest& operator=(const CHTTPRequest&) = delete;

    // nMethod 0..3 (GET, POST, PUT, DELETE). pBody may be null. A null user or
    // password sends no credentials. nTimeout in ms; 0 keeps the current one
    // (30000 on a new object). 1: complete reply received; 0: failure.
    int Request(const char* szHost, const char* szUrl, unsigned short nPort, const char* pBody,
                unsigned nBodyLength, int nMethod, const char* szUser, const char* szPassword, int bSSL,
                unsigned nTimeout);
    // Texts converted with the thread's ANSI code page; the body stays 8-bit.
    int RequestW(const wchar_t* szHost, const wchar_t* szUrl, unsigned short nPort, const char* pBody,
                 unsigned nBodyLength, int nMethod, const wchar_t* szUser, const wchar_t* szPassword, int bSSL,
                 unsigned nTimeout);

    // An empty or null host means direct connections. Credentials are used
    // when both are non-empty. A host above 127 characters, a port outside
    // 0..65535 or a user:password text above 192 bytes makes every request
    // fail until the next SetProxy.
    void SetProxy(const char* szHost, int nPort, const char* szUser, const char* szPassword);
    void SetProxyW(const wchar_t* szHost, int nPort, const wchar_t* szUser, const wchar_t* szPassword);

    // The Content-Type of the requests that follow; null or empty restores
    // the form type "application/x-www-form-urlencoded". 0 for a type with
    // a control character (the type is then left as it was).
    int SetContentType(const char* szType);
    // An Authorization value of the caller's making (e.g. "Digest ..."),
    // sent on the requests that follow instead of Basic credentials, which
    // Request then ignores; null or empty clears it. 0 for a value with a
    // control character (it is then cleared).
    int SetAuthorizationLine(const char* szValue);

    void Stop();

    // A GET whose body goes to pfnCallback instead of the body buffer, which
    // stays empty: once per receive (identity) or once per chunk, each piece
    // valid only during the call. With bHeadersOnly the request ends with the
    // header block and the callback is never called. A body with neither a
    // length nor chunking streams until the peer closes. Bytes handed over
    // are not held: a chunk beyond kMaxBody is handed on in pieces as it
    // arrives. Once the header block has arrived a receive waiting longer
    // than the time-out ends the stream, not the request deadline.
    // 1: complete reply; 0: failure.
    int RequestToCallback(const char* szHost, const char* szUrl, PFN_HTTP_RECV_CALLBACK pfnCallback,
                          unsigned short nPort, int bHeadersOnly, void* pUserParam, const char* szUser,
                          const char* szPassword, int bSSL, unsigned nTimeout);
    int RequestToCallbackW(const wchar_t* szHost, const wchar_t* szUrl, PFN_HTTP_RECV_CALLBACK pfnCallback,
                           unsigned short nPort, int bHeadersOnly, void* pUserParam, const wchar_t* szUser,
                           const wchar_t* szPassword, int bSSL, unsigned nTimeout);

    // Adds a form field (bIsField non-zero: szValue is the text) or a file
    // (szValue is its path) to the next upload. 0 and nothing added: a file
    // that cannot be opened, a file or total beyond kMaxUploadLength, or a
    // name or file name with a quote, CR or LF. A field's value may hold any
    // byte.
    int AddUploadItem(const wchar_t* szName, const wchar_t* szValue, int bIsField);
    void ClearUploadItems();
    // POSTs the items as multipart/form-data on a connection that stays open
    // afterwards (until the next connection, Close or destruction); a failed
    // upload closes it. Each file must still have the size it had when it was
    // added; only its last path component is sent as its name. A field value
    // or file containing the boundary line (behind a CR or an LF) fails the
    // upload. With hWnd, WM_UPLOAD_PROGRESS follows each piece of a file and
    // WM_UPLOAD_COMPLETE the reply, each waiting at most the time-out for the
    // window; a window that did not answer in time gets no more progress
    // messages, but the completion is always tried. 1: the whole body sent
    // and a reply received, whatever its status; 0: failure. A final reply
    // of 300 or above that arrives while the body is being sent stops the
    // upload, and a send that fails fails it: both answer 0 (without the
    // completion message) and close the connection, with the reply that came
    // early, if any, in the getters.
    int UploadMultipart(HWND hWnd, const wchar_t* szHost, const wchar_t* szUrl, unsigned short nPort,
                        const wchar_t* szUser, const wchar_t* szPassword, int bSSL);

    // The last reply. GetHeader and GetBody point into the object and stay
    // valid until the next request; the wide getters until their next call.
    const char* GetHeader();
    const wchar_t* GetHeaderW();
    const char* GetBody();
    const wchar_t* GetBodyW();       // decoded by the reply's charset
    unsigned GetBodyLength();
    unsigned GetContentLength();     // 0xFFFFFFFF before a header block was parsed, or above 32 bits
    int GetStatusCode();

    // ---- building blocks

    int Connect(const char* szHost, unsigned short nPort, int bSSL);
    // 0 tunnel open, -1 failure.
    int SendProxyConnect(const char* szHost, int nPort);
    // Builds the Authorization line (both pointers non-null) or clears it.
    // 0 when user:password exceeds 192 bytes (the line is then cleared).
    int SetAuthorization(const char* szUser, const char* szPassword);
    // 0 all sent, -1 failure.
    int Send(const char* pData, unsigned nLength);
    int SocketSend(const char* pData, unsigned nLength);
    int NullSend(const char* pData, unsigned nLength);
    void Close();

    // 0: the reply is complete. Otherwise an error: the receive's system
    // error code, WSAETIMEDOUT when the deadline passed, -1 when decryption
    // failed, or one of the parser errors below.
    int ReceiveResponse();
    // The start of ReceiveResponse: BeginResponse and the receive buffer.
    void StartReceiving();
    // The receive loop of ReceiveResponse without its start: goes on with the
    // reply begun by StartReceiving.
    int ReceiveRest();
    // One receive and its parse: MORE_DATA while the reply is incomplete,
    // otherwise what ReceiveResponse answers.
    int ReceiveStep();

    // The parser, fed with plain reply bytes. BeginResponse resets the reply
    // state; PutResponseData appends one received fragment and answers 0
    // (complete), MORE_DATA or an error; EndResponse tells that the peer
    // closed and answers 0 when what arrived is a complete reply, else
    // ERROR_HANDLE_EOF. Parser errors: ERROR_NOT_ENOUGH_MEMORY (a buffer
    // could not grow), ERROR_BUFFER_OVERFLOW (body above kMaxBody, a chunk
    // size beyond 63 bits, or header block, interim replies and trailer lines
    // beyond their bound), ERROR_INVALID_DATA (a chunk size line without a
    // hexadecimal number, chunk data without CR LF behind them, a
    // Content-Length that is not decimal digits or two that differ).
    void BeginResponse();
    int PutResponseData(const char* pData, unsigned nLength);
    int EndResponse();
    // pData and nLength: the reply buffer's bytes.
    int ParseResponse(const char* pData, unsigned nLength);
    int ParseBody();
    int ParseChunkedBody();

protected:
    typedef int (CHTTPRequest::*PFN_SEND)(const char* pData, unsigned nLength);

    // The content length before a header block was parsed.
    static constexpr unsigned kNoLength = 0xFFFFFFFFu;
    // The longest CONNECT target and Host value (260-byte texts).
    static constexpr size_t kMaxHostText = 259;

    // Where the current reply stands: one state for its framing.
    enum ReplyState
    {
        REPLY_HEADER,         // before the final header block
        REPLY_LENGTH,         // a body of m_nLength64 bytes
        REPLY_TO_CLOSE,       // a body that ends when the peer closes
        REPLY_CHUNK_SIZE,     // a chunk size line next
        REPLY_CHUNK_PIECES,   // the rest of a chunk handed on as it comes (m_nChunkLeft bytes)
        REPLY_CHUNK_END,      // the CR LF behind those data
        REPLY_TRAILER,        // trailer lines behind the last chunk
        REPLY_COMPLETE,       // nothing more belongs to the reply
    };

    // The request deadline: kDeadlineFactor times the time-out from now.
    // Each step limits its socket time-outs to what is left of it; the
    // watchdog, started for the TLS handshake (several receives under one
    // time-out), ends the socket's blocking calls when the deadline passes.
    // Close stops it first.
    void ArmDeadline(unsigned nTimeout);
    void StartWatchdog();
    void DisarmDeadline();
    // From here on only each receive's and send's time-out bounds the request.
    void EndDeadline();
    bool DeadlinePassed() const;
    static VOID CALLBACK OnDeadline(PVOID pParam, BOOLEAN bTimerFired);
    // Receive and send time-outs of the socket: the time-out, or the time
    // left before the deadline when that is shorter. false once it passed.
    bool LimitSocketTimeouts();
    // A plain connection stays non-blocking: waits until the socket can be
    // read (or written) or an error shows, at most the time-out and never
    // past the deadline. false when nothing came in time.
    bool WaitSocket(bool bWrite);
    // A TLS connection blocks, with the socket's time-outs (the channel's
    // handshake receives on its own).
    bool EnterBlockingMode();

    int TimedConnect(const ADDRINFOA* pAddr);
    int BodyLimitExceeded(unsigned long long nMore) const;
    int HandOver(const char* pData, unsigned nLength);
    int ParseHeaderBlock(unsigned nHeaderLength);
    static int StatusOf(const char* pData, unsigned nLength);
    unsigned DirectBodyRoom() const;
    int ParseTrailer();
    bool FindHeaderEnd(const char* pData, unsigned nLength, unsigned* pnEnd);
    std::wstring DecodeUtf16(const char* pData, unsigned nLength) const;

    int SendUploadBody(HWND hWnd, const std::vector<HANDLE>& vFiles, const std::string& sFooter);
    int SendUploadFile(HWND hWnd, HANDLE hFile, unsigned long long nSize);
    int SendUploadPiece(const char* pData, unsigned nLength);
    // Reads what the peer has already answered while the body goes out.
    // true: the upload stops (a final reply of 300 or above has begun, or
    // the reply ended in an error).
    bool EarlyReplyStops();
    bool SocketReadable() const;
    void NotifyWindow(HWND hWnd, UINT nMessage, WPARAM wParam);

    PFN_SEND m_pfnSend;
    CBuffer m_reply;        // received (decrypted) bytes not yet parsed
    CBuffer m_sendBuf;      // the request text
    CBuffer m_tlsOut;       // its encrypted form
    CBuffer m_header;       // header block of the last reply
    CBuffer m_body;         // body of the last reply
    std::wstring m_sHeaderW;
    std::wstring m_sBodyW;
    int m_nStatus;
    CTextScanner m_scanner;
    std::string m_sAuthorization;   // whole Authorization line with CR LF, or empty
    std::string m_sCallerAuthorization;   // the same, of the caller's making
    std::string m_sUserAgent;
    std::string m_sExtraHeader;
    int m_bIPv6;
    SOCKET m_socket;
    WSADATA m_wsaData;
    int m_bTLS;
    unsigned m_nTimeout;
    unsigned m_nRequestLength;
    ReplyState m_nReplyState;
    unsigned m_nContentLength;
    int m_nCharset;
    CSecurity m_security;
    int m_bHeadersOnly;
    _HTTP_RECV_DATA m_RecvData;
    PFN_HTTP_RECV_CALLBACK m_pfnRecvCallback;
    unsigned long long m_nCallbackTotal;
    std::string m_sBoundary;
    unsigned long long m_nUploadTotal;
    LPARAM m_lProgressParam;
    std::vector<_HTTP_UPLOAD_DATA> m_vUploadItems;
    std::string m_sProxyHost;
    int m_nProxyPort;
    std::string m_sProxyAuthorization;   // whole Proxy-Authorization line with CR LF, or empty

    // Beyond the fields above: state that the limits and the stricter
    // framing need.
    int m_bProxyRejected;        // SetProxy was given texts beyond their bounds
    int m_nUtf16Order;           // 0 by byte order mark (else big-endian), 1 little, 2 big
    unsigned long long m_nLength64;   // the Content-Length in 64 bits (m_nContentLength is the getter's)
    int m_bWindowAnswers;        // the upload's window took every progress message in time
    unsigned long long m_nChunkLeft;   // bytes still to come of a chunk handed on in pieces
    unsigned m_nScanned;         // reply bytes already searched for a line end
    unsigned long long m_nDropped;   // bytes of interim replies and trailer lines dropped
    CBuffer m_recvBuf;           // received bytes: a TLS record not yet complete
    CBuffer m_tlsPlain;          // what one decryption gave
    int m_nReplyResult;          // how an upload's reply ended while its body went out; MORE_DATA until then
    unsigned long long m_nUnchecked;   // upload bytes sent since the last look for a reply
    ULONGLONG m_qwDeadline;      // tick count at which the request gives up
    DWORD m_dwSocketTimeout;     // receive and send time-outs set on the socket
    HANDLE m_hWatchdog;
    std::atomic<int> m_bExpired;
};
