// The HTTP client against peers on loopback that tests/e2e/test_http_client.py
// starts: scripted servers that echo the request bytes or play odd replies,
// nginx over HTTP and HTTPS, tinyproxy and squid as CONNECT proxies. Each test
// reads its peers' ports from the environment and fails without them.
#include "platform.h"
#include "base64.h"
#include "httprequest.h"

#include "tracecapture.h"
#include "trustedca.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Pages and credentials that the driver gives nginx.
const char kUser[] = "admin";
// The colon is deliberate: Basic credentials split at the first colon, so "admin:s3cret:x" still
// means user "admin" and password "s3cret:x".
const char kPassword[] = "s3cret:x";
// Compared byte for byte with the reply, and its strlen with the content length, so it has to
// equal the page nginx serves.
const char kConfigPage[] = "model=NV-1000\nmac=00:11:22:33:44:55\n";
// Different from the device credentials, so that a mix-up between proxy and device shows in the
// echoed bytes.
const char kProxyUser[] = "puser";
const char kProxyPassword[] = "pp4ss";

// An unset variable and one that is no number both give 0, which the callers take as "no peer".
unsigned short Port(const char* szName)
{
    const char* s = getenv(szName);
    return s ? static_cast<unsigned short>(atoi(s)) : 0;
}

// Declares the variable in the calling scope and leaves the function on failure. GTEST_FAIL
// returns without a value, so the macro fits only functions returning void, such as test bodies.
#define NEED_PORT(var, name)                                  \
    const unsigned short var = Port(name);                    \
    if (!var)                                                 \
        GTEST_FAIL() << name << " not set: no peer";

// Built from the length, not up to a terminating zero, so bodies that contain zero bytes compare
// in full.
std::string Body(CHTTPRequest& r)
{
    return std::string(r.GetBody(), r.GetBodyLength());
}

std::string Basic(const std::string& sUserPass)
{
    return Base64Encode(sUserPass.data(), sUserPass.size());
}

// The exact bytes expected from the client. The echo is compared as one string, so the order of
// the header lines counts too. An empty sAuthorization or sBody leaves out its line; a POST
// without a body therefore has no Content-Length.
std::string Head(const std::string& sMethod, const std::string& sUrl, const std::string& sHost,
                 const std::string& sAuthorization = "", const std::string& sBody = "")
{
    std::string s = sMethod + " " + sUrl + " HTTP/1.1\r\nAccept: */*\r\nUser-Agent: YOX-HTTP Client\r\nHost: " + sHost +
                    "\r\n";
    if (!sAuthorization.empty())
        s += "Authorization: Basic " + sAuthorization + "\r\n";
    s += "Connection: Keep-Alive\r\nContent-Type: application/x-www-form-urlencoded\r\n";
    if (!sBody.empty())
        s += "Content-Length: " + std::to_string(sBody.size()) + "\r\n";
    return s + "\r\n" + sBody;
}

// The bytes expected ahead of a tunnelled request. sTarget is address and port, while sHost goes
// into the Host line without a port.
std::string ConnectHead(const std::string& sTarget, const std::string& sHost, const std::string& sProxyAuth = "")
{
    std::string s = "CONNECT " + sTarget + " HTTP/1.0\r\nUser-Agent: YOX-HTTP Client\r\nProxy-Connection: Keep-Alive\r\n"
                    "Content-Length: 0\r\nHost: " + sHost + "\r\nPragma: no-cache\r\n";
    if (!sProxyAuth.empty())
        s += "Proxy-Authorization: Basic " + sProxyAuth + "\r\n";
    return s + "\r\n";
}

// Finds the first exact, case-sensitive match, so szName has to include the colon and the space.
// atoi stops at the line end; a missing header gives -1.
int HeaderInt(CHTTPRequest& r, const char* szName)
{
    const char* p = strstr(r.GetHeader(), szName);
    return p ? atoi(p + strlen(szName)) : -1;
}

// The tick count moves in steps of several milliseconds, so the lower bounds checked against it
// sit a little under the nominal time, such as 0.9 for a 1000 ms time-out.
class Stopwatch
{
public:
    Stopwatch() : m_qwStart(GetTickCount64()) {}
    double Seconds() const { return (GetTickCount64() - m_qwStart) / 1000.0; }

private:
    ULONGLONG m_qwStart;
};

void ExpectNoSecretIn(const CTraceCapture& traces, const std::vector<std::string>& secrets)
{
    const std::vector<std::string> lines = traces.Lines();
    // Without a single trace line the loop below would pass without having checked anything.
    EXPECT_FALSE(lines.empty());
    for (const std::string& line : lines)
        for (const std::string& secret : secrets)
            EXPECT_EQ(std::string::npos, line.find(secret)) << "trace line shows a credential: " << line;
}

// ---------------------------------------------------------------- request bytes

struct WireCase
{
    // One request and, through its fields, the bytes expected for it. For the credentials a null
    // pointer and an empty string are different cases.
    const char* szName;
    int nMethod;
    std::string sBody;      // sent with its length
    bool bBodyPointer;      // a body pointer with length 0 when sBody is empty
    const char* szUser;
    const char* szPassword;
};

TEST(ScriptedWire, RequestBytesAsSent)
{
    NEED_PORT(nPort, "NV_HTTP_SCRIPT_PORT");
    NEED_PORT(nTlsPort, "NV_HTTP_SCRIPT_TLS_PORT");
    // 29 + 1 + 30 = 60 with the colon, and likewise 95 + 1 + 96 = 192 below. Both are multiples of
    // 3, so their Base64 form has no padding.
    const std::string s60(29, 'u'), p60(30, 'p');           // "user:password" of 60 bytes
    const std::string s192(95, 'U'), p192(96, 'P');         // of 192 bytes, the longest
    const std::string big(40000, 'b');                      // several TLS records
    const WireCase cases[] = {
        {"GET without credentials", 0, "", false, nullptr, nullptr},
        {"POST with a body", 1, "app=get", false, nullptr, nullptr},
        {"body pointer with length 0", 1, "", true, nullptr, nullptr},
        {"PUT", 2, "x=1", false, nullptr, nullptr},
        {"DELETE", 3, "", false, nullptr, nullptr},
        {"empty user and password", 0, "", false, "", ""},
        {"empty password", 0, "", false, "admin", ""},
        {"password with a colon", 0, "", false, kUser, kPassword},
        {"only a user", 0, "", false, "admin", nullptr},
        {"only a password", 0, "", false, nullptr, "secret"},
        {"60-byte credentials", 0, "", false, s60.c_str(), p60.c_str()},
        {"192-byte credentials", 0, "", false, s192.c_str(), p192.c_str()},
        {"large body", 1, big, false, kUser, kPassword},
    };
    // Indexed by nMethod, so the order has to follow the client's method numbers 0 to 3.
    const char* kMethods[] = {"GET", "POST", "PUT", "DELETE"};
    for (int bTls = 0; bTls <= 1; ++bTls) {
        // One object sends all the cases in turn, so a body or credentials left over from an
        // earlier request would show up in the next echo.
        CHTTPRequest http;
        for (const WireCase& c : cases) {
            SCOPED_TRACE(testing::Message() << c.szName << (bTls ? " over TLS" : ""));
            // The "%20" has to arrive as written, neither decoded nor escaped a second time.
            const std::string sUrl = std::string("/echo/") + kMethods[c.nMethod] + "?a=1&b=%20";
            // Three inputs: null, a pointer with length 0, or real data. The word "unsent" must
            // not turn up in the echo, because the length decides and not the pointer.
            const char* pBody = c.sBody.empty() ? (c.bBodyPointer ? "unsent" : nullptr) : c.sBody.data();
            ASSERT_EQ(1, http.Request("127.0.0.1", sUrl.c_str(), bTls ? nTlsPort : nPort, pBody,
                                      static_cast<unsigned>(c.sBody.size()), c.nMethod, c.szUser, c.szPassword, bTls,
                                      5000));
            EXPECT_EQ(200, http.GetStatusCode());
            std::string sAuth;
            // Credentials go out only if both pointers are set. Two empty strings still yield a
            // header for ":", whereas a user alone or a password alone yields none.
            if (c.szUser && c.szPassword)
                sAuth = Basic(std::string(c.szUser) + ":" + c.szPassword);
            EXPECT_EQ(Head(kMethods[c.nMethod], sUrl, "127.0.0.1", sAuth, c.sBody), Body(http));
            if (c.szName == std::string("60-byte credentials")) {
                // Base64 turns 3 bytes into 4 characters: 60 / 3 * 4 = 80.
                EXPECT_EQ(80u, sAuth.size());
            }
            if (c.szName == std::string("192-byte credentials")) {
                // By the same rule 192 / 3 * 4 = 256.
                EXPECT_EQ(256u, sAuth.size());
            }
        }
    }
}

TEST(ScriptedWire, WideFormKeepsNullApartFromEmpty)
{
    NEED_PORT(nPort, "NV_HTTP_SCRIPT_PORT");
    CHTTPRequest http;
    // Null user and password: the echo must have no Authorization line.
    ASSERT_EQ(1, http.RequestW(L"127.0.0.1", L"/echo/w", nPort, nullptr, 0, 0, nullptr, nullptr, 0, 5000));
    EXPECT_EQ(Head("GET", "/echo/w", "127.0.0.1"), Body(http));
    ASSERT_EQ(1, http.RequestW(L"127.0.0.1", L"/echo/w", nPort, nullptr, 0, 0, L"", L"", 0, 5000));
    // Empty strings make the pair ":", a single byte 0x3A. Its bits 001110 10 give 'O' and 'g'
    // plus two padding signs, hence "Og==".
    EXPECT_EQ(Head("GET", "/echo/w", "127.0.0.1", "Og=="), Body(http));
    ASSERT_EQ(1, http.RequestW(L"127.0.0.1", L"/echo/w", nPort, "k=v", 3, 1, L"admin", L"s3cret:x", 0, 5000));
    EXPECT_EQ(Head("POST", "/echo/w", "127.0.0.1", Basic("admin:s3cret:x"), "k=v"), Body(http));
}

TEST(ScriptedWire, ConnectionPerRequestAndTimeoutCarriesOver)
{
    NEED_PORT(nPort, "NV_HTTP_SCRIPT_PORT");
    CHTTPRequest http;
    // Sets the 1000 ms that the later requests, passing a time-out of 0, go on using.
    ASSERT_EQ(1, http.Request("127.0.0.1", "/echo/1", nPort, nullptr, 0, 0, nullptr, nullptr, 0, 1000));
    const int nFirst = HeaderInt(http, "X-Connection: ");
    ASSERT_EQ(1, http.Request("127.0.0.1", "/echo/2", nPort, nullptr, 0, 0, nullptr, nullptr, 0, 0));
    // A different number means a new connection, although both requests ask for Keep-Alive. If the
    // peer left the header out, both values would be -1 and the check would fail.
    EXPECT_NE(nFirst, HeaderInt(http, "X-Connection: "));
    // The silent peer keeps the reply back: the 1000 ms of the first request
    // still apply (not the 30000 ms of a new object).
    Stopwatch sw;
    EXPECT_EQ(0, http.Request("127.0.0.1", "/reply/silent", nPort, nullptr, 0, 0, nullptr, nullptr, 0, 0));
    EXPECT_GE(sw.Seconds(), 0.9);
    EXPECT_LT(sw.Seconds(), 2.5);
    // The failed request left the object usable.
    ASSERT_EQ(1, http.Request("127.0.0.1", "/echo/3", nPort, nullptr, 0, 0, nullptr, nullptr, 0, 0));
    EXPECT_EQ(200, http.GetStatusCode());
}

TEST(ScriptedWire, IPv6LiteralIsBracketedInTheHostLine)
{
    NEED_PORT(nPort, "NV_HTTP_SCRIPT6_PORT");
    const char* szHost = getenv("NV_HTTP_SCRIPT6_HOST");
    ASSERT_NE(nullptr, szHost) << "NV_HTTP_SCRIPT6_HOST not set: no peer";
    CHTTPRequest http;
    // The address is passed without brackets; the client connects with it as it is and adds them
    // for the Host line only.
    ASSERT_EQ(1, http.Request(szHost, "/echo/v6", nPort, nullptr, 0, 0, nullptr, nullptr, 0, 5000));
    EXPECT_EQ(Head("GET", "/echo/v6", std::string("[") + szHost + "]"), Body(http));
}

// ---------------------------------------------------------------- scripted proxy

TEST(ScriptedProxy, ConnectBytesAndTheTunnelledRequest)
{
    NEED_PORT(nPort, "NV_HTTP_SCRIPT_PORT");
    NEED_PORT(nProxy, "NV_HTTP_SPROXY_PORT");
    // The form the CONNECT line has to carry; the second block expects the same target for
    // "localhost".
    const std::string sTarget = "127.0.0.1:" + std::to_string(nPort);
    {
        CHTTPRequest http;
        http.SetProxy("127.0.0.1", nProxy, nullptr, nullptr);
        ASSERT_EQ(1, http.Request("127.0.0.1", "/echo/t", nPort, nullptr, 0, 0, nullptr, nullptr, 0, 5000));
        // The echo returns everything that came over the connection, so the body has to be the
        // CONNECT head followed directly by the request inside the tunnel. Plain HTTP is tunnelled
        // as well.
        EXPECT_EQ(ConnectHead(sTarget, "127.0.0.1") + Head("GET", "/echo/t", "127.0.0.1"), Body(http));
        // Proxy credentials go to the proxy only, device credentials only to the device.
        http.SetProxy("127.0.0.1", nProxy, kProxyUser, kProxyPassword);
        ASSERT_EQ(1, http.Request("127.0.0.1", "/echo/t", nPort, "a=b", 3, 1, kUser, kPassword, 0, 5000));
        // Each head has its own credentials line: Proxy-Authorization for "puser" in the first,
        // Authorization for "admin" in the second.
        EXPECT_EQ(ConnectHead(sTarget, "127.0.0.1", Basic("puser:pp4ss")) +
                      Head("POST", "/echo/t", "127.0.0.1", Basic("admin:s3cret:x"), "a=b"),
                  Body(http));
        // Only both parts non-empty make a proxy credential.
        http.SetProxy("127.0.0.1", nProxy, kProxyUser, "");
        ASSERT_EQ(1, http.Request("127.0.0.1", "/echo/t", nPort, nullptr, 0, 0, nullptr, nullptr, 0, 5000));
        EXPECT_EQ(ConnectHead(sTarget, "127.0.0.1") + Head("GET", "/echo/t", "127.0.0.1"), Body(http));
    }
    {
        // The CONNECT line carries the address the local resolver gives, the
        // Host lines the name.
        CHTTPRequest http;
        http.SetProxyW(L"127.0.0.1", nProxy, nullptr, nullptr);
        ASSERT_EQ(1, http.Request("localhost", "/echo/n", nPort, nullptr, 0, 0, nullptr, nullptr, 0, 5000));
        EXPECT_EQ(ConnectHead(sTarget, "localhost") + Head("GET", "/echo/n", "localhost"), Body(http));
    }
}

TEST(ScriptedProxy, RefusedTunnelFailsTheRequest)
{
    NEED_PORT(nPort, "NV_HTTP_SCRIPT_PORT");
    NEED_PORT(nRefuse, "NV_HTTP_SPROXY_REFUSE_PORT");
    CTraceCapture traces;
    CHTTPRequest http;
    http.SetProxy("127.0.0.1", nRefuse, nullptr, nullptr);
    // A refused tunnel gives 0, unlike a refusal by the device itself, which is a normal reply
    // with status 401 and gives 1.
    EXPECT_EQ(0, http.Request("127.0.0.1", "/echo/x", nPort, nullptr, 0, 0, nullptr, nullptr, 0, 5000));
    EXPECT_TRUE(traces.Contains("SendProxyConnect 에러"));
    // Back to direct connections.
    http.SetProxy(nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(1, http.Request("127.0.0.1", "/echo/x", nPort, nullptr, 0, 0, nullptr, nullptr, 0, 5000));
}

// ---------------------------------------------------------------- scripted replies

struct ReplyCase
{
    // The last part of the "/reply/" path; it selects what the peer plays.
    const char* szScript;
    // 1 means that a complete reply was read, whatever its status, so the 401 case expects 1. 0
    // means that the reply was cut short or could not be accepted.
    int nResult;
    int nStatus;          // checked when the request succeeds
    std::string sBody;
    // Well below the request's 5000 ms time-out. A client that notices the end of a reply only by
    // timing out fails here even if its result is right.
    double dMaxSeconds;
};

TEST(ScriptedReplies, OddRepliesEndAsTheyShould)
{
    NEED_PORT(nPort, "NV_HTTP_SCRIPT_PORT");
    const ReplyCase cases[] = {
        {"chunked-trailer", 1, 200, "hello", 2},
        {"chunked-fragments", 1, 200, "0123456789abcdefxyz", 2},
        {"chunked-case", 1, 200, "0123456789", 2},
        {"chunked-cut", 0, 0, "", 2},
        {"chunked-huge", 0, 0, "", 2},
        {"cut-length", 0, 0, "", 2},
        {"close-delimited", 1, 200, "first second third", 2},
        {"neither", 1, 200, "bodymore", 2},
        {"switching-protocols", 1, 101, "raw", 2},
        {"status-line-only", 1, 200, "ok", 2},
        {"length-list", 1, 200, "hello world", 2},
        {"interim-split", 1, 200, "ok", 2},
        {"no-blank-length", 1, 200, "hello world!", 2},
        {"http10-401", 1, 401, "", 2},
        {"bare-lf", 1, 200, "abc", 2},
        {"close-no-word", 0, 0, "", 2},
        {"trickle", 1, 200, "slow but complete", 4},
        {"big-length", 0, 0, "", 2},
        {"chunk-no-crlf", 0, 0, "", 2},
        {"length-negative", 0, 0, "", 2},
        {"length-text", 0, 0, "", 2},
        {"length-extra", 1, 200, "0123456789", 2},
        {"length-extra-apart", 1, 200, "0123456789", 2},
        {"chunk-crlf-one-wrong", 0, 0, "", 2},
    };
    // Shared by all the cases, so each reply that fails also checks that the next request starts
    // afresh.
    CHTTPRequest http;
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.szScript);
        Stopwatch sw;
        const std::string sUrl = std::string("/reply/") + c.szScript;
        EXPECT_EQ(c.nResult, http.Request("127.0.0.1", sUrl.c_str(), nPort, nullptr, 0, 0, nullptr, nullptr, 0, 5000));
        EXPECT_LT(sw.Seconds(), c.dMaxSeconds);
        // After a failure, status and body are not compared; the 0 and "" in those rows are only
        // fillers.
        if (c.nResult == 1) {
            EXPECT_EQ(c.nStatus, http.GetStatusCode());
            EXPECT_EQ(c.sBody, Body(http));
        }
    }
}

TEST(ScriptedReplies, CharsetsOfTheReplies)
{
    NEED_PORT(nPort, "NV_HTTP_SCRIPT_PORT");
    // Written as code points, so the expected text does not depend on the encoding in which this
    // source is read.
    const std::wstring sHello = L"\xC548\xB155\xD558\xC138\xC694";   // 안녕하세요
    const struct
    {
        const char* szScript;
        std::wstring sWide;
    } cases[] = {
        {"charset-utf8", sHello},   {"charset-euckr", sHello},   {"charset-utf16", sHello},
        {"charset-utf16be", sHello}, {"charset-utf16le", sHello},
    };
    for (auto& c : cases) {
        // A new object for each reply: the charset stays with the object, and a reply whose
        // charset was not recognised could otherwise pass with the one before.
        CHTTPRequest http;
        const std::string sUrl = std::string("/reply/") + c.szScript;
        ASSERT_EQ(1, http.Request("127.0.0.1", sUrl.c_str(), nPort, nullptr, 0, 0, nullptr, nullptr, 0, 5000));
        EXPECT_EQ(c.sWide, http.GetBodyW()) << c.szScript;
    }
    // A charset the client does not name keeps the one before: UTF-8 on a
    // new object.
    CHTTPRequest http;
    ASSERT_EQ(1, http.Request("127.0.0.1", "/reply/charset-latin1", nPort, nullptr, 0, 0, nullptr, nullptr, 0, 5000));
    // (The byte that is no UTF-8 becomes U+FFFD on Windows; Wine drops it.)
    const std::wstring sLatin = http.GetBodyW();
    // Only the ASCII start is the same everywhere. The fourth byte adds one character or none,
    // hence the limit of 4 below.
    EXPECT_EQ(L"caf", sLatin.substr(0, 3));
    EXPECT_LE(sLatin.size(), 4u);
}

// ---------------------------------------------------------------- time and size limits

TEST(ScriptedLimits, SlowEndlessAndHugeRepliesEndInTime)
{
    NEED_PORT(nPort, "NV_HTTP_SCRIPT_PORT");
    NEED_PORT(nTlsTrickle, "NV_HTTP_TLS_TRICKLE_PORT");
    NEED_PORT(nClosed, "NV_HTTP_CLOSED_PORT");
    struct LimitCase
    {
        const char* szUrl;
        unsigned short nPort;
        int bSSL;
        // In milliseconds, while dMin, dMax and dSeconds are in seconds.
        unsigned nTimeout;
        double dMin, dMax;
        // The last two fields are results. The rows leave them out, so they start at zero and the
        // case's own thread fills them in.
        int nResult;
        double dSeconds;
    };
    // The bounds follow from the time-out of 1000 ms: about 1 s where a single receive waits in
    // vain, and 3 * 1 s = 3 s, checked as 2.8 to 4.5, where the deadline has to step in. A minimum
    // of 0 leaves open how early the request ends.
    LimitCase cases[] = {
        // The receive time-out.
        {"/reply/silent", nPort, 0, 1000, 0.9, 2.0},
        // A byte every 100 ms never lets a receive time out: the deadline of
        // three time-outs ends it, in the body, in the header block and in
        // the TLS handshake.
        {"/reply/trickle-forever", nPort, 0, 1000, 2.8, 4.5},
        {"/reply/trickle-header", nPort, 0, 1000, 2.8, 4.5},
        {"/", nTlsTrickle, 1, 1000, 2.8, 4.5},
        // Neither a length nor chunked, and the peer keeps the connection:
        // the body never ends.
        {"/reply/neither-held", nPort, 0, 1000, 0.9, 2.0},
        // Endless interim replies, trailer lines and chunks: every receive
        // is within the deadline, however fast the peer sends.
        {"/reply/endless-interim", nPort, 0, 1000, 0, 4.5},
        {"/reply/endless-trailer", nPort, 0, 1000, 0, 4.5},
        {"/reply/endless-extensions", nPort, 0, 1000, 0, 4.5},
        // Fast endless replies end at the size limit, long before the deadline.
        {"/reply/endless", nPort, 0, 30000, 0, 30},
        {"/reply/endless-chunks", nPort, 0, 30000, 0, 30},
        {"/reply/endless-header", nPort, 0, 30000, 0, 30},
        // A refused connection does not wait for the connect time-out.
        {"/", nClosed, 0, 5000, 0, 2},
    };
    // One object per thread, all at once: they share nothing.
    std::vector<std::thread> threads;
    // Each thread writes to its own array element only, so no lock is needed. The array has to
    // outlive the threads, which the joins below ensure.
    for (LimitCase& c : cases)
        threads.emplace_back([&c] {
            CHTTPRequest http;
            Stopwatch sw;
            c.nResult = http.Request("127.0.0.1", c.szUrl, c.nPort, nullptr, 0, 0, nullptr, nullptr, c.bSSL, c.nTimeout);
            c.dSeconds = sw.Seconds();
        });
    // Joining first makes the results visible to this thread and keeps the checks and their
    // SCOPED_TRACE on the main thread.
    for (std::thread& t : threads)
        t.join();
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.szUrl << " port " << c.nPort);
        EXPECT_EQ(0, c.nResult);
        EXPECT_GE(c.dSeconds, c.dMin);
        EXPECT_LT(c.dSeconds, c.dMax);
    }
}

// ---------------------------------------------------------------- node's server and Python's CGI server

struct CPieces
{
    // Collects a streamed body. nCalls is kept apart from the text, so that a callback with no
    // data would still be noticed.
    std::string sAll;
    size_t nCalls = 0;
};

// p->pUserParam is the pointer that was handed to RequestToCallback, here a CPieces. The piece is
// appended by its length, since the patterns contain zero bytes.
void __stdcall Gather(_HTTP_RECV_DATA* p)
{
    CPieces* pPieces = static_cast<CPieces*>(p->pUserParam);
    ++pPieces->nCalls;
    pPieces->sAll.append(p->pData, p->nLength);
}

// Has to use the formula of the node server. With factor 7 and addend 3 the bytes run 3, 10, 17
// and so on, reach 255 at index 36 and wrap to 6 at index 37. An odd factor goes through all 256
// values before it repeats, so lost or swapped pieces show.
std::string NodePattern(size_t n, unsigned nFactor, unsigned nAdd)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * nFactor + nAdd) & 0xFF);
    return s;
}

// What the CGI page writes, line by line.
std::string CgiPage()
{
    std::string s;
    char sz[64];
    for (int i = 0; i < 70; ++i) {
        // Each line is 44 characters with its newline, which fits sz; 70 of them make a page of
        // 3080 bytes.
        snprintf(sz, sizeof sz, "line %02d of a page that a CGI script writes.\n", i);
        s += sz;
    }
    return s;
}

TEST(RealServers, InterimBodilessAndCloseDelimitedRepliesOnBothRoads)
{
    NEED_PORT(nNode, "NV_HTTP_NODE_PORT");
    NEED_PORT(nCgi, "NV_HTTP_CGI_PORT");
    const std::string sPage = NodePattern(5125, 7, 3);
    const std::string sHuge = NodePattern(20 * 1024 * 1024, 13, 5);
    const struct
    {
        const char* szUrl;
        unsigned short nPort;
        // The result expected when the whole body is stored. It differs from nStreamed only for
        // the huge chunk, which is too large to store but can still be streamed.
        int nStored;     // Request into the body buffer
        int nStreamed;   // RequestToCallback
        int nStatus;
        std::string sBody;
    } cases[] = {
        {"/early-hints", nNode, 1, 1, 200, sPage},
        {"/interim-together", nNode, 1, 1, 200, "together"},
        {"/interim-apart", nNode, 1, 1, 200, "apart chunked"},
        // The connection stays open: only the status says there is no body.
        {"/no-content", nNode, 1, 1, 204, ""},
        {"/not-modified", nNode, 1, 1, 304, ""},
        // One chunk of 20 MiB: beyond what a body buffer holds, in pieces to a callback.
        {"/huge-chunk", nNode, 0, 1, 200, sHuge},
        // HTTP/1.0 without a length or "close", in pieces: the close ends it.
        {"/cgi-bin/page.cgi", nCgi, 1, 1, 200, CgiPage()},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.szUrl);
        const unsigned short nPort = c.nPort;
        {
            CHTTPRequest http;
            Stopwatch sw;
            EXPECT_EQ(c.nStored, http.Request("127.0.0.1", c.szUrl, nPort, nullptr, 0, 0, nullptr, nullptr, 0, 5000));
            // Below the 5000 ms time-out on purpose: waiting for a body after a 204 or 304 on an
            // open connection would exceed it.
            EXPECT_LT(sw.Seconds(), 3);
            if (c.nStored) {
                EXPECT_EQ(c.nStatus, http.GetStatusCode());
                EXPECT_TRUE(c.sBody == Body(http)) << "body of " << http.GetBodyLength() << " bytes";
                const std::string sStatus = " " + std::to_string(c.nStatus) + " ";
                EXPECT_EQ(0, strncmp(http.GetHeader(), "HTTP/1.", 7)) << http.GetHeader();
                // "HTTP/1.1" takes indexes 0 to 7, so the five characters from index 8 are the
                // status between its spaces, as in " 200 ". This shows that the header kept is the
                // final reply's and not an interim one's.
                EXPECT_EQ(sStatus, std::string(http.GetHeader()).substr(8, 5)) << http.GetHeader();
            }
        }
        {
            CHTTPRequest http;
            CPieces pieces;
            Stopwatch sw;
            EXPECT_EQ(c.nStreamed, http.RequestToCallback("127.0.0.1", c.szUrl, &Gather, nPort, 0, &pieces, nullptr,
                                                          nullptr, 0, 5000));
            EXPECT_LT(sw.Seconds(), 3);
            // The status is checked here even for the huge chunk, which only this road can
            // deliver.
            EXPECT_EQ(c.nStatus, http.GetStatusCode());
            EXPECT_EQ(c.sBody.size(), pieces.sAll.size());
            // Compared inside EXPECT_TRUE, so that a mismatch does not print 20 MiB of bytes; the
            // size check before it tells how much arrived.
            EXPECT_TRUE(c.sBody == pieces.sAll);
            // A reply without a body must not call the callback at all, and one with a body must
            // call it at least once.
            EXPECT_EQ(c.sBody.empty(), pieces.nCalls == 0);
            // Streamed data goes to the callback only; the object's own body stays empty.
            EXPECT_EQ(0u, http.GetBodyLength());
        }
    }
}

// ---------------------------------------------------------------- nginx


TEST(Nginx, BasicCredentialsOverHttp)
{
    NEED_PORT(nPort, "NV_HTTP_NGINX_PORT");
    CHTTPRequest http;
    ASSERT_EQ(1, http.Request("127.0.0.1", "/config.txt", nPort, nullptr, 0, 0, kUser, kPassword, 0, 7000));
    EXPECT_EQ(200, http.GetStatusCode());
    EXPECT_EQ(kConfigPage, Body(http));
    // Checks the announced length apart from the bytes that were actually stored.
    EXPECT_EQ(strlen(kConfigPage), http.GetContentLength());
    // Refused credentials are a reply like any other.
    ASSERT_EQ(1, http.Request("127.0.0.1", "/config.txt", nPort, nullptr, 0, 0, kUser, "wrong", 0, 7000));
    EXPECT_EQ(401, http.GetStatusCode());
    ASSERT_EQ(1, http.Request("127.0.0.1", "/config.txt", nPort, nullptr, 0, 0, nullptr, nullptr, 0, 7000));
    EXPECT_EQ(401, http.GetStatusCode());
    // nginx sends a page through sub_filter chunked.
    ASSERT_EQ(1, http.Request("127.0.0.1", "/chunked.txt", nPort, nullptr, 0, 0, kUser, kPassword, 0, 7000));
    EXPECT_EQ(200, http.GetStatusCode());
    // Makes sure that the reply really was chunked; otherwise the comparison below would prove
    // nothing about joining chunks.
    EXPECT_NE(nullptr, strstr(http.GetHeader(), "Transfer-Encoding: chunked"));
    std::string sExpected;
    // Has to match the page the peer serves: 2000 lines, from "line at 0" to "line at 1999".
    for (int i = 0; i < 2000; ++i)
        sExpected += "line at " + std::to_string(i) + "\n";
    EXPECT_EQ(sExpected, Body(http));
}

TEST(Nginx, HttpsWithEachKindOfCertificate)
{
    NEED_PORT(nSelf, "NV_HTTP_NGINX_TLS_SELF_PORT");
    NEED_PORT(nCa, "NV_HTTP_NGINX_TLS_CA_PORT");
    NEED_PORT(nOther, "NV_HTTP_NGINX_TLS_OTHER_PORT");
    const char* szCa = getenv("NV_HTTP_TEST_CA");
    ASSERT_NE(nullptr, szCa);
    // Has to be in place before the requests, and stays in scope for the whole test: the
    // certificate "from the test CA" is expected to pass the check without an error.
    CTrustedCa root(szCa, L"Nivora HTTP Test CA");
    ASSERT_TRUE(root.Added());
    const struct
    {
        const char* szName;
        unsigned short nPort;
        // Null means that the check must trace no error at all.
        const char* szPolicyError;   // traced by the certificate check, which lets the request go on
    } cases[] = {
        {"self-signed", nSelf, "0x800b0109"},
        {"another name", nOther, "0x800b010f"},
        {"from the test CA", nCa, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.szName);
        // A capture for each case, so that the counts of 2 below belong to this certificate's two
        // requests.
        CTraceCapture traces;
        CHTTPRequest http;
        // Two requests in a row: a handshake each.
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(1, http.Request("localhost", "/config.txt", c.nPort, nullptr, 0, 0, kUser, kPassword, 1, 7000));
            EXPECT_EQ(200, http.GetStatusCode());
            EXPECT_EQ(kConfigPage, Body(http));
        }
        // Checked before the third request, which makes a handshake of its own and would raise the
        // count. A resumed or reused connection would have to trace the line as well to reach 2.
        EXPECT_EQ(2u, traces.Count("Handshake was successful"));
        const std::string sRejected = " authenticating server credentials";
        if (c.szPolicyError) {
            EXPECT_EQ(2u, traces.Count(c.szPolicyError + sRejected));
        } else {
            EXPECT_EQ(0u, traces.Count(sRejected));
        }
        ASSERT_EQ(1, http.Request("localhost", "/config.txt", c.nPort, nullptr, 0, 0, kUser, "wrong", 1, 7000));
        EXPECT_EQ(401, http.GetStatusCode());
        // Comes after the refused request, so its credentials are covered too. The password is
        // looked for in clear and within the Base64 pairs, because a traced Authorization line
        // would show only the latter.
        ExpectNoSecretIn(traces, {kPassword, Basic("admin:s3cret:x"), Basic("admin:wrong")});
    }
}

// ---------------------------------------------------------------- real proxies

TEST(Proxies, TunnelsThroughTinyproxyAndSquid)
{
    NEED_PORT(nPlain, "NV_HTTP_NGINX_PORT");
    NEED_PORT(nTls, "NV_HTTP_NGINX_TLS_SELF_PORT");
    // Each row is one proxy program: first its port without a login, then the one that asks for
    // credentials.
    const char* kProxies[][2] = {{"NV_HTTP_TINYPROXY_PORT", "NV_HTTP_TINYPROXY_AUTH_PORT"},
                                 {"NV_HTTP_SQUID_PORT", "NV_HTTP_SQUID_AUTH_PORT"}};
    for (auto& names : kProxies) {
        const unsigned short nOpen = Port(names[0]);
        const unsigned short nAuth = Port(names[1]);
        if (!nOpen || !nAuth)
            GTEST_FAIL() << names[0] << " not set: no proxy";
        SCOPED_TRACE(names[0]);
        CTraceCapture traces;
        const struct
        {
            unsigned short nProxy;
            const char* szUser;
            const char* szPassword;
            // 1 when the tunnel is granted. The device credentials are right in all four rows, so
            // only the proxy can cause a 0.
            int nResult;
        } cases[] = {
            {nOpen, nullptr, nullptr, 1},
            {nAuth, kProxyUser, kProxyPassword, 1},
            {nAuth, nullptr, nullptr, 0},          // 407
            {nAuth, kProxyUser, "wrong", 0},       // 401 or 407
        };
        for (auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "proxy " << c.nProxy << " user " << (c.szUser ? c.szUser : "-"));
            CHTTPRequest http;
            http.SetProxy("127.0.0.1", c.nProxy, c.szUser, c.szPassword);
            // The same proxy object serves both targets; a plain request needs the tunnel as much
            // as a TLS one.
            for (int bTls = 0; bTls <= 1; ++bTls) {
                // Clearing keeps the error line of an earlier refusal from satisfying the check
                // for this request.
                traces.Clear();
                EXPECT_EQ(c.nResult, http.Request("localhost", "/config.txt", bTls ? nTls : nPlain, nullptr, 0, 0, kUser,
                                                  kPassword, bTls, 7000));
                if (c.nResult) {
                    EXPECT_EQ(200, http.GetStatusCode());
                    EXPECT_EQ(kConfigPage, Body(http));
                } else {
                    EXPECT_TRUE(traces.Contains("SendProxyConnect 에러"));
                }
            }
        }
        ExpectNoSecretIn(traces, {kPassword, kProxyPassword, Basic("puser:pp4ss"), Basic("puser:wrong"),
                                  Basic("admin:s3cret:x")});
    }
}

} // namespace

// ---------------------------------------------------------------- benchmark (scripts/bench-http.sh)

TEST(Bench, DISABLED_RequestTimes)
{
    // The DISABLED_ prefix makes googletest skip this test unless disabled tests are asked for.
    NEED_PORT(nPlain, "NV_HTTP_NGINX_PORT");
    NEED_PORT(nTls, "NV_HTTP_NGINX_TLS_SELF_PORT");
    NEED_PORT(nProxy, "NV_HTTP_TINYPROXY_PORT");
    const char* szPath = getenv("NV_HTTP_BENCH_PATH");
    const int nRuns = getenv("NV_HTTP_BENCH_RUNS") ? atoi(getenv("NV_HTTP_BENCH_RUNS")) : 50;
    ASSERT_NE(nullptr, szPath);
    const struct
    {
        const char* szName;
        unsigned short nPort;
        int bSSL;
        bool bProxy;
    } modes[] = {{"plain direct", nPlain, 0, false}, {"tls direct", nTls, 1, false},
                 {"plain proxy", nPlain, 0, true},   {"tls proxy", nTls, 1, true}};
    for (auto& m : modes) {
        std::vector<double> times;
        unsigned nBytes = 0;
        for (int i = 0; i < nRuns; ++i) {
            // A new object for each run, created and given its proxy before the clock starts. The
            // time measured is that of the request alone: connection, tunnel, handshake and reply.
            CHTTPRequest http;
            if (m.bProxy)
                http.SetProxy("127.0.0.1", nProxy, nullptr, nullptr);
            LARGE_INTEGER f, t0, t1;
            QueryPerformanceFrequency(&f);
            QueryPerformanceCounter(&t0);
            ASSERT_EQ(1, http.Request("127.0.0.1", szPath, m.nPort, nullptr, 0, 0, nullptr, nullptr, m.bSSL, 7000));
            QueryPerformanceCounter(&t1);
            ASSERT_EQ(200, http.GetStatusCode());
            nBytes = http.GetBodyLength();
            // Ticks * 1000 / ticks per second gives milliseconds: 25000 ticks at 10000000 per
            // second are 2.5 ms.
            times.push_back(static_cast<double>(t1.QuadPart - t0.QuadPart) * 1000 / f.QuadPart);
        }
        std::sort(times.begin(), times.end());
        // The times are sorted, so front and back are the extremes. With an even number of runs
        // the upper of the two middle values is taken: index 25 for 50 runs.
        printf("BENCH %s %u bytes: median %.2f ms (min %.2f, max %.2f, %d runs)\n", m.szName, nBytes,
               times[times.size() / 2], times.front(), times.back(), nRuns);
    }
}

namespace {

// Adds up lengths and keeps no data, so the timing is not burdened with copying. The user
// parameter has to point to an unsigned long long, as &nBytes does in the test below.
void __stdcall CountBody(_HTTP_RECV_DATA* pData)
{
    *static_cast<unsigned long long*>(pData->pUserParam) += pData->nLength;
}

} // namespace

// Large bodies, plain and TLS: paths below NV_HTTP_BENCH_BODIES (space
// separated) up to 16 MiB into the body buffer, larger ones to a callback.
TEST(Bench, DISABLED_BodyTimes)
{
    NEED_PORT(nPlain, "NV_HTTP_NGINX_PORT");
    NEED_PORT(nTls, "NV_HTTP_NGINX_TLS_SELF_PORT");
    const char* szBodies = getenv("NV_HTTP_BENCH_BODIES");
    ASSERT_NE(nullptr, szBodies);
    const int nRuns = getenv("NV_HTTP_BENCH_BODY_RUNS") ? atoi(getenv("NV_HTTP_BENCH_BODY_RUNS")) : 5;
    std::vector<std::string> paths;
    // Cuts the list at the spaces. "/a /bc" gives "/a" with q at index 2, then p moves to 3 and,
    // with no further space, the rest "/bc" is taken and p stops at the terminating zero.
    for (const char* p = szBodies; *p;) {
        const char* q = strchr(p, ' ');
        paths.emplace_back(p, q ? q : p + strlen(p));
        p = q ? q + 1 : p + strlen(p);
    }
    for (const std::string& sPath : paths) {
        for (int bSSL = 0; bSSL <= 1; ++bSSL) {
            std::vector<double> times;
            unsigned long long nBytes = 0;
            // Kept across the runs for one path and scheme: once storing the body has failed, the
            // remaining runs go straight to the callback.
            bool bStreamed = false;
            for (int i = 0; i < nRuns; ++i) {
                CHTTPRequest http;
                LARGE_INTEGER f, t0, t1;
                QueryPerformanceFrequency(&f);
                QueryPerformanceCounter(&t0);
                // CountBody only adds, so without this reset each streamed run would include the
                // bytes of the runs before.
                nBytes = 0;
                // With bStreamed set, the 0 skips the stored request and leads to the callback
                // branch below.
                int nOk = bStreamed ? 0
                                    : http.Request("127.0.0.1", sPath.c_str(), bSSL ? nTls : nPlain, nullptr, 0, 0,
                                                   nullptr, nullptr, bSSL, 30000);
                if (nOk) {
                    nBytes = http.GetBodyLength();
                } else {
                    // Above the body buffer's limit: this GET and the next ones to a callback.
                    bStreamed = true;
                    // Restarts the clock, so that the failed attempt to store the body is not part
                    // of the time.
                    QueryPerformanceCounter(&t0);
                    nOk = http.RequestToCallback("127.0.0.1", sPath.c_str(), &CountBody, bSSL ? nTls : nPlain, 0,
                                                 &nBytes, nullptr, nullptr, bSSL, 30000);
                }
                QueryPerformanceCounter(&t1);
                // A first failure for some other reason is not hidden: the streamed request then
                // has to succeed, and with status 200.
                ASSERT_EQ(1, nOk) << sPath;
                ASSERT_EQ(200, http.GetStatusCode());
                times.push_back(static_cast<double>(t1.QuadPart - t0.QuadPart) * 1000 / f.QuadPart);
            }
            std::sort(times.begin(), times.end());
            const double dMedian = times[times.size() / 2];
            // Bytes / 1048576 are MiB and the median / 1000 is seconds: 16 MiB in 200 ms give 16 /
            // 0.2 = 80 MiB/s.
            printf("BENCH %s body%s %llu bytes: median %.2f ms, %.1f MiB/s (min %.2f, max %.2f, %d runs)\n",
                   bSSL ? "tls" : "plain", bStreamed ? " to a callback" : "", nBytes, dMedian,
                   nBytes / 1048576.0 / (dMedian / 1000), times.front(), times.back(), nRuns);
        }
    }
}
