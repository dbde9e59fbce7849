// The HTTP client without a network: Base64, the reply parser fed from
// memory (framing, cut replies, limits, charsets, a randomized run) and the
// bounds that fail a request before it connects.
#include "platform.h"
#include "base64.h"
#include "httprequest.h"

#include "tracecapture.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// Feeds hand-written and generated HTTP replies to the parser from memory and checks status,
// header block, body and the exact fragment at which each reply ends. Each parser test follows the
// receive loop's order: BeginResponse, then PutResponseData until it returns something other than
// MORE_DATA, then EndResponse if the peer closes. Replies go down two roads, into the request's
// own body buffer or to a callback that collects the pieces, and the expected results differ
// between them. Further tests cover Base64, requests that must fail before name resolution, and a
// throughput benchmark.
const int kMore = CHTTPRequest::MORE_DATA;

// Opens the parser's callback and headers-only switches to the tests.
class CTestRequest : public CHTTPRequest
{
public:
    // Must be called before the reply is fed. From then on body bytes go to pfn and GetBodyLength
    // stays 0. The pUser pointer comes back in each call as pUserParam, so what it points to has
    // to outlive the feeding.
    void SetCallback(PFN_HTTP_RECV_CALLBACK pfn, void* pUser)
    {
        m_pfnRecvCallback = pfn;
        m_RecvData.pUserParam = pUser;
    }
    // Nonzero makes the reply complete at the blank line behind the header block, whatever length
    // the headers announce.
    void SetHeadersOnly(int b) { m_bHeadersOnly = b; }
};

// Keeps one string per callback call, so a test can compare where the parser cut the body as well
// as its bytes.
struct Fragments
{
    std::vector<std::string> seen;
};

// Builds the string from pointer and length, not up to a NUL, because body data may hold zero
// bytes. The calling convention has to match PFN_HTTP_RECV_CALLBACK.
void __stdcall Collect(_HTTP_RECV_DATA* p)
{
    static_cast<Fragments*>(p->pUserParam)->seen.emplace_back(p->pData, p->nLength);
}

// Tells both how a reply ended and when. The index is what separates a parser that stops by its
// own framing from one that merely waits for the close.
struct FeedResult
{
    // Feed hands the parser's code on unchanged; 0 means a complete reply.
    int nResult;     // 0, MORE_DATA or an error
    int nFragment;      // fragment whose parse ended the reply; fragments.size() for the close
};

// Feeds the fragments one by one as the receive loop does; with bClose the peer
// then closes the connection.
FeedResult Feed(CHTTPRequest& r, const std::vector<std::string>& fragments, bool bClose)
{
    // Starts a new reply on the object, so one request can be fed several times in a row, as the
    // tests for kept headers and charsets do.
    r.BeginResponse();
    for (size_t i = 0; i < fragments.size(); ++i) {
        const int n = r.PutResponseData(fragments[i].data(), static_cast<unsigned>(fragments[i].size()));
        // The first result other than MORE_DATA is final, success or error. Fragments behind it
        // are not fed, so a reply that ends too early shows up as an index that is too small.
        if (n != kMore)
            return {n, static_cast<int>(i)};
    }
    // The close counts as one more step behind the last fragment: with three fragments (0, 1, 2) a
    // reply ended by the close reports 3.
    if (bClose)
        return {r.EndResponse(), static_cast<int>(fragments.size())};
    // Still incomplete and no close: -1 matches no fragment index, so a test that expects
    // completion fails on both fields.
    return {kMore, -1};
}

// Takes the length from the parser, so a body with embedded NULs is compared in full.
std::string Body(CHTTPRequest& r)
{
    return std::string(r.GetBody(), r.GetBodyLength());
}

// ---------------------------------------------------------------- Base64

TEST(Base64, Rfc4648Vectors)
{
    // The inputs cover all three remainders modulo 3, and so two, one and no "=" at the end. The
    // last one by hand: ":" is 0x3A, bits 001110 10, padded to 001110 100000, which is 14 and 32,
    // "O" and "g", then "==".
    const char* cases[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {":", "Og=="}};
    for (auto& c : cases)
        EXPECT_EQ(c[1], Base64Encode(c[0], strlen(c[0]))) << c[0];
}

// Uses the Windows encoder as the reference for binary data, which the short text vectors do not
// reach.
TEST(Base64, MatchesCryptBinaryToString)
{
    // A fixed seed makes the data the same in each run, so a reported length is enough to
    // reproduce a failure.
    std::mt19937 rng(4648);
    // Tries each length from 1 to 16, then 29, 42 and so on up to 393. As 13 leaves 1 modulo 3,
    // the longer lengths still go through all three padding cases.
    for (unsigned n = 1; n <= 400; n += (n < 16 ? 1 : 13)) {
        std::string data(n, '\0');
        for (char& c : data)
            c = static_cast<char>(rng());
        DWORD cch = 0;
        // Without the NOCRLF flag the Windows function breaks its output into lines, and the
        // comparison would fail on line ends instead of on the encoding.
        const DWORD dwFlags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
        // With a null buffer the call only reports the size needed, and that count includes the
        // closing NUL.
        ASSERT_TRUE(CryptBinaryToStringA(reinterpret_cast<const BYTE*>(data.data()), n, dwFlags, nullptr, &cch));
        std::string ref(cch, '\0');
        ASSERT_TRUE(CryptBinaryToStringA(reinterpret_cast<const BYTE*>(data.data()), n, dwFlags, &ref[0], &cch));
        // The second call sets cch to the characters written without the NUL, so this cuts off the
        // extra character that would otherwise make ref one longer than mine.
        ref.resize(cch);
        const std::string mine = Base64Encode(data.data(), data.size());
        EXPECT_EQ(ref, mine) << "length " << n;
        // The length function must agree with the encoder, padding included: 16 bytes give 6
        // groups of 4, so 24 characters.
        EXPECT_EQ(Base64EncodedLength(n), mine.size());
        EXPECT_EQ(std::string::npos, mine.find_first_of("\r\n"));
    }
}

// ---------------------------------------------------------------- framing

struct FramingCase
{
    const char* szName;
    std::vector<std::string> fragments;
    // False for the replies that must end by their own framing; for those a parser that waits for
    // the close returns MORE_DATA and the case fails.
    bool bClose;          // the peer closes after the last fragment
    int nFragment;           // fragment that completes the reply (fragments.size(): the close)
    int nStatus;
    std::string sBody;
    // What GetContentLength reports, which is not always the body's size: 0 for chunked and
    // close-delimited replies, 120 for the 304 whose body is empty.
    unsigned nContentLength;
};

// Checks for each framing that the reply ends at the expected fragment, neither earlier nor later.
// In "length over two fragments", "hello" is 5 of 10 bytes, so fragment 0 gives MORE_DATA and
// "world" in fragment 1 completes it.
TEST(ReplyParser, CompletesWhereTheFramingSays)
{
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    // Ends with the blank line, so a case appends its first size line directly behind it.
    const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    const FramingCase cases[] = {
        {"length in one fragment", {ok + "Content-Length: 5\r\n\r\nhello"}, false, 0, 200, "hello", 5},
        {"length over two fragments", {ok + "Content-Length: 10\r\n\r\nhello", "world"}, false, 1, 200, "helloworld", 10},
        {"header block alone first", {ok + "Content-Length: 3\r\n\r\n", "abc"}, false, 1, 200, "abc", 3},
        {"bytes beyond the length are dropped", {ok + "Content-Length: 5\r\n\r\nhello!!"}, false, 0, 200, "hello", 5},
        {"bytes beyond the length in a later fragment", {ok + "Content-Length: 10\r\n\r\nhello", "world12345"}, false,
         1, 200, "helloworld", 10},
        {"length without a blank", {ok + "Content-Length:12\r\n\r\nhello world!"}, false, 0, 200, "hello world!", 12},
        {"length with tabs and case", {ok + "content-length:\t 4 \r\n\r\nabcd"}, false, 0, 200, "abcd", 4},
        {"length and close: exact", {ok + "Connection: close\r\nContent-Length: 3\r\n\r\nabc"}, false, 0, 200, "abc", 3},
        {"length and close: bytes beyond the length are dropped",
         {ok + "Connection: close\r\nContent-Length: 3\r\n\r\nabcde"}, false, 0, 200, "abc", 3},
        {"the same length twice", {ok + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc"}, false, 0, 200, "abc", 3},
        {"close without length", {ok + "Connection: close\r\n\r\n", "abc", "def"}, true, 3, 200, "abcdef", 0},
        {"close without a blank", {ok + "Connection:close\r\n\r\nab", "cd"}, true, 2, 200, "abcd", 0},
        // Neither a length nor chunked: until the close, whatever the
        // Connection header and the version say.
        {"neither length nor close", {ok + "Server: x\r\n\r\n", "body", "more"}, true, 3, 200, "bodymore", 0},
        {"keep-alive without a length", {ok + "Connection: keep-alive\r\n\r\nab", "cd"}, true, 2, 200, "abcd", 0},
        {"close in a token list", {ok + "Connection: TE, close\r\n\r\nab", "cd"}, true, 2, 200, "abcd", 0},
        {"HTTP/1.0 page line by line", {"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n", "line 1\n", "line 2\n"},
         true, 3, 200, "line 1\nline 2\n", 0},
        // A list of one length is that length.
        {"a list of the same length", {ok + "Content-Length: 11, 11\r\n\r\nhello world"}, false, 0, 200, "hello world", 11},
        {"a list and a line", {ok + "Content-Length: 3,3 ,\t3\r\nContent-Length: 3\r\n\r\nabc"}, false, 0, 200, "abc", 3},
        // The status comes from the status line, not from a header named like it.
        {"header lines that start with HTTP",
         {ok + "Http2-Settings: 404\r\nHTTP-Version-Note: 2\r\nContent-Length: 2\r\n\r\nok"}, false, 0, 200, "ok", 2},
        // A 101 is the final reply; what follows it runs until the close.
        {"101 is final", {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", "raw"}, true, 2, 101, "raw", 0},
        {"length 0", {ok + "Content-Length: 0\r\n\r\n"}, false, 0, 200, "", 0},
        {"length 0 and close", {ok + "Content-Length: 0\r\nConnection: close\r\n\r\n", "x"}, false, 0, 200, "", 0},
        // Interim replies before the final one, however they are cut.
        {"100 and the reply in one fragment", {"HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 5\r\n\r\nhello"},
         false, 0, 200, "hello", 5},
        {"several interim replies over fragments",
         {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\n"
          "Link: </style.css>; rel=preload\r\nContent-Length: 7\r\n",
          "\r\n", ok + "Content-Length: 2\r\n\r\nok"},
         false, 2, 200, "ok", 2},
        {"interim reply alone, then a chunked one",
         {"HTTP/1.1 103 Early Hints\r\nLink: <a>\r\n\r\n", chunked + "2\r\nhi\r\n0\r\n\r\n"}, false, 1, 200, "hi", 0},
        {"interim reply with bare LF", {"HTTP/1.1 100 Continue\n\nHTTP/1.1 404 Not Found\nContent-Length: 1\n\nx"}, false, 0,
         404, "x", 1},
        // No body, whatever the header says.
        {"204 without a length", {"HTTP/1.1 204 No Content\r\nServer: x\r\n\r\n"}, false, 0, 204, "", 0},
        {"304 with a length", {"HTTP/1.1 304 Not Modified\r\nContent-Length: 120\r\n\r\n"}, false, 0, 304, "", 120},
        {"204 with chunked and bytes behind", {"HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"},
         false, 0, 204, "", 0},
        {"status 401 over HTTP/1.0", {"HTTP/1.0 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"}, false, 0, 401, "", 0},
        {"bare LF line ends", {"HTTP/1.1 200 OK\nContent-Length: 3\n\nabc"}, false, 0, 200, "abc", 3},
        {"header end split over fragments", {ok + "Content-Length: 2\r\n\r", "\nok"}, false, 1, 200, "ok", 2},
        {"chunked in one fragment", {chunked + "5\r\nhello\r\n0\r\n\r\n"}, false, 0, 200, "hello", 0},
        {"chunk data in two fragments", {chunked + "5\r\nhel", "lo\r\n0\r\n\r\n"}, false, 1, 200, "hello", 0},
        {"size line in two fragments", {chunked + "1", "0\r\n0123456789abcdef\r\n0\r\n\r\n"}, false, 1, 200,
         "0123456789abcdef", 0},
        {"several chunks, extension, upper-case hex",
         {chunked + "3;name=\"v\"\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n"}, false, 0, 200, "abc0123456789", 0},
        {"trailer lines", {chunked + "5\r\nhello\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n"}, false, 0, 200, "hello", 0},
        {"trailer split", {chunked + "2\r\nhi\r\n0\r\nX-Sum", ": 1\r\n", "\r\n"}, false, 2, 200, "hi", 0},
        {"longer zero size line", {chunked + "2\r\nhi\r\n000;end\r\n\r\n"}, false, 0, 200, "hi", 0},
        {"bytes behind the last chunk", {chunked + "2\r\nhi\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n"}, false, 0, 200, "hi", 0},
        {"chunked in any case", {ok + "Transfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}, false, 0, 200,
         "hello", 0},
        {"chunked header name in capitals", {ok + "TRANSFER-ENCODING:CHUNKED\r\n\r\n1\r\nx\r\n0\r\n\r\n"}, false, 0,
         200, "x", 0},
        {"chunk data with NUL and CR LF", {chunked + std::string("6\r\na\0\r\nb\n\r\n0\r\n\r\n", 16)}, false, 0, 200,
         std::string("a\0\r\nb\n", 6), 0},
    };
    for (const FramingCase& c : cases) {
        SCOPED_TRACE(c.szName);
        // A new object for each case, since a request carries state such as its charset and header
        // block from one reply to the next.
        CHTTPRequest r;
        const FeedResult res = Feed(r, c.fragments, c.bClose);
        EXPECT_EQ(0, res.nResult);
        EXPECT_EQ(c.nFragment, res.nFragment);
        EXPECT_EQ(c.nStatus, r.GetStatusCode());
        EXPECT_EQ(c.sBody, Body(r));
        EXPECT_EQ(c.sBody.size(), r.GetBodyLength());
        // Callers may read the body as a C string: a NUL stands right behind the last byte, and
        // this holds for an empty body too. It is not part of GetBodyLength.
        EXPECT_EQ('\0', r.GetBody()[r.GetBodyLength()]);
        EXPECT_EQ(c.nContentLength, r.GetContentLength());
    }
}

TEST(ReplyParser, HeaderBlockAndStatus)
{
    CHTTPRequest r;
    // Before any reply the length reads as 0xFFFFFFFF, which is different from the 0 of a reply
    // without a length. The text getters give empty strings, never null.
    EXPECT_EQ(0xFFFFFFFFu, r.GetContentLength());
    EXPECT_STREQ("", r.GetHeader());
    EXPECT_STREQ("", r.GetBody());
    const std::string head = "HTTP/1.1 404 Not Found\r\nServer: dev\r\nContent-Length: 4\r\n\r\n";
    // Puts an interim reply with a header of its own in front, in the same fragment, so the parser
    // has to drop that block before it stores the final one.
    ASSERT_EQ(0, Feed(r, {"HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n" + head + "gone"}, false).nResult);
    EXPECT_EQ(head, r.GetHeader()) << "the final reply's header block, not the interim one's";
    EXPECT_EQ(404, r.GetStatusCode());
    // The header text is plain ASCII here, so widening it character by character gives the
    // expected wide string.
    EXPECT_EQ(std::wstring(head.begin(), head.end()), r.GetHeaderW());

    // The next reply replaces body and state; a failed one keeps the header
    // block of the last one that arrived.
    ASSERT_EQ(0, Feed(r, {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, false).nResult);
    EXPECT_EQ("ok", Body(r));
    // The status line is cut before its line end and the peer closes, so no header block of this
    // reply ever becomes complete.
    EXPECT_NE(0, Feed(r, {"HTTP/1.1 500 Err"}, true).nResult);
    EXPECT_STREQ("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", r.GetHeader());
    // The body does not follow the header's rule: "ok" from the earlier reply is gone although its
    // header block is still readable.
    EXPECT_EQ(0u, r.GetBodyLength());
}

// Covers the kind of reply a proxy gives to a tunnel request. The announced 99 bytes are not
// waited for and the bytes behind the blank line do not count as body; otherwise the start of the
// tunnelled data would be taken for page content.
TEST(ReplyParser, HeadersOnlyEndsWithTheHeaderBlock)
{
    CTestRequest r;
    r.SetHeadersOnly(1);
    const FeedResult res = Feed(r, {"HTTP/1.0 200 Connection established\r\nContent-Length: 99\r\n\r\nTLS bytes"}, false);
    EXPECT_EQ(0, res.nResult);
    EXPECT_EQ(200, r.GetStatusCode());
    EXPECT_EQ(0u, r.GetBodyLength());
}

// A reply that has not ended by its own framing must not pass as complete when the peer closes.
// Half of a page would otherwise look like a whole one to the caller.
TEST(ReplyParser, ReplyCutByTheCloseFails)
{
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    const std::vector<std::vector<std::string>> cases = {
        {},                                                  // closed without a word
        {"HTTP/1.1 200 OK\r\nContent-Le"},                   // inside the header block
        {ok + "Content-Length: 100\r\n\r\n", std::string(50, 'x')},
        {chunked + "10\r\n01234"},                           // inside a chunk
        {chunked + "5\r\nhello\r\n"},                        // no last chunk
        {chunked + "5\r\nhello\r\n0\r\nX-Sum: 1\r\n"},       // trailer not ended
        {"HTTP/1.1 200 OK\r\nX: a\0\r\n\r\nbody"},            // a NUL hides the header end
        {"HTTP/1.1 100 Continue\r\n\r\n"},                    // only an interim reply
        {"HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 200 OK\r\n"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        CHTTPRequest r;
        const FeedResult res = Feed(r, cases[i], true);
        // One error code covers each way of being cut short, whether in the header block, the
        // body, a chunk or the trailer.
        EXPECT_EQ(ERROR_HANDLE_EOF, res.nResult) << "case " << i;
        // The index of the close proves that no fragment ended the reply early. With no fragments
        // at all, both sides are 0.
        EXPECT_EQ(static_cast<int>(cases[i].size()), res.nFragment) << "case " << i;
    }
}

// Runs each reply down both roads. Malformed framing fails on both, while a size that is only too
// large for the body buffer fails there and is acceptable to a callback, which stores nothing.
TEST(ReplyParser, LimitsAndMalformedSizesOnBothRoads)
{
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const int kCut = ERROR_HANDLE_EOF;   // streamed on until the close cuts it short
    struct
    {
        std::string sReply;
        // A length or chunk size over 16 MiB is refused as soon as it is read, before any of its
        // data is stored.
        int nStored;     // into the body buffer
        // kCut here means that the size was accepted: the parser passed on what came and then
        // still waited for the rest when the peer closed.
        int nStreamed;   // to a callback, which holds nothing
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\nabc", ERROR_BUFFER_OVERFLOW, kCut},
        {"HTTP/1.1 200 OK\r\nContent-Length: 4294967301\r\n\r\nabcde", ERROR_BUFFER_OVERFLOW, kCut},   // 2^32 + 5
        {chunked + "1000001\r\nabc", ERROR_BUFFER_OVERFLOW, kCut},                                  // 16 MiB + 1
        {chunked + "FFFFFFFE\r\nabc\r\n0\r\n\r\n", ERROR_BUFFER_OVERFLOW, kCut},                    // wraps in 32 bits
        {chunked + "100000005\r\nhello\r\n0\r\n\r\n", ERROR_BUFFER_OVERFLOW, kCut},                 // 2^32 + 5
        {chunked + "7FFFFFFFFFFFFFFF\r\nhello\r\n0\r\n\r\n", ERROR_BUFFER_OVERFLOW, kCut},          // 2^63 - 1
        // Sizes beyond 63 bits fail at once: nothing behind them is data.
        {chunked + "8000000000000000\r\nhello\r\n0\r\n\r\n", ERROR_BUFFER_OVERFLOW, ERROR_BUFFER_OVERFLOW},
        {chunked + "10000000000000005\r\nhello\r\n0\r\n\r\n", ERROR_BUFFER_OVERFLOW, ERROR_BUFFER_OVERFLOW},
        {chunked + "FFFFFFFFFFFFFFFFFFFFFFFF\r\nabc\r\n", ERROR_BUFFER_OVERFLOW, ERROR_BUFFER_OVERFLOW},
        {chunked + "xyz\r\nhello\r\n0\r\n\r\n", ERROR_INVALID_DATA, ERROR_INVALID_DATA},
        {chunked + "-1\r\nhello\r\n0\r\n\r\n", ERROR_INVALID_DATA, ERROR_INVALID_DATA},
        {chunked + "\r\nhello\r\n", ERROR_INVALID_DATA, ERROR_INVALID_DATA},
        // Chunk data end with CR LF: both bytes.
        {chunked + "3\r\nabcXY5\r\nhello\r\n0\r\n\r\n", ERROR_INVALID_DATA, ERROR_INVALID_DATA},
        {chunked + "3\r\nabc\n0\r\n\r\n", ERROR_INVALID_DATA, ERROR_INVALID_DATA},
        {chunked + "3\r\nabc\r0\r\n\r\n", ERROR_INVALID_DATA, ERROR_INVALID_DATA},
        {chunked + "3\r\nabcd\n0\r\n\r\n", ERROR_INVALID_DATA, ERROR_INVALID_DATA},
        // A length is decimal digits, or a list of the same ones.
        {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello", ERROR_INVALID_DATA, ERROR_INVALID_DATA},
        {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nhello", ERROR_INVALID_DATA, ERROR_INVALID_DATA},
        {"HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello", ERROR_INVALID_DATA, ERROR_INVALID_DATA},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5 5\r\n\r\nhello", ERROR_INVALID_DATA, ERROR_INVALID_DATA},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\nhello!", ERROR_INVALID_DATA, ERROR_INVALID_DATA},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5,\r\n\r\nhello", ERROR_INVALID_DATA, ERROR_INVALID_DATA},
        {"HTTP/1.1 200 OK\r\nContent-Length: ,5\r\n\r\nhello", ERROR_INVALID_DATA, ERROR_INVALID_DATA},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5,,5\r\n\r\nhello", ERROR_INVALID_DATA, ERROR_INVALID_DATA},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5, x\r\n\r\nhello", ERROR_INVALID_DATA, ERROR_INVALID_DATA},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5, 5 5\r\n\r\nhello", ERROR_INVALID_DATA, ERROR_INVALID_DATA},
        {"HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\nhello", ERROR_INVALID_DATA, ERROR_INVALID_DATA},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", ERROR_INVALID_DATA,
         ERROR_INVALID_DATA},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5, 6\r\n\r\nhello!", ERROR_INVALID_DATA,
         ERROR_INVALID_DATA},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.sReply);
        {
            CHTTPRequest r;
            const FeedResult res = Feed(r, {c.sReply}, true);
            EXPECT_EQ(c.nStored, res.nResult);
            // Index 0 is the fragment itself and 1 would be the close, so the parser has to reject
            // the text without waiting for the connection to end.
            EXPECT_EQ(0, res.nFragment) << "fails at once";
        }
        CTestRequest r;
        Fragments got;
        r.SetCallback(&Collect, &got);
        const FeedResult res = Feed(r, {c.sReply}, true);
        EXPECT_EQ(c.nStreamed, res.nResult);
        // For kCut the close ends the reply and the callback has rightly received data, so neither
        // check below applies.
        if (c.nStreamed != kCut) {
            EXPECT_EQ(0, res.nFragment) << "fails at once";
            // Also shows that a chunk is held back until the two bytes behind it are checked: for
            // "3", "abcXY" the callback must not even see "abc".
            EXPECT_TRUE(got.seen.empty()) << "no framing byte reaches the callback";
        }
    }
}

// Finds the limit exactly: a body of kMaxBody bytes is accepted and one byte more is refused, in
// all three framings. The parser is driven by hand because the chunked and close-delimited kinds
// need different endings.
TEST(ReplyParser, BodyUpToTheLimitAndOneByteBeyond)
{
    const unsigned kMax = CHTTPRequest::kMaxBody;
    const std::string mib(1024 * 1024, 'm');
    for (int nExtra = 0; nExtra <= 1; ++nExtra) {
        // Length-framed, chunked and close-delimited bodies of kMax + nExtra bytes.
        for (int nKind = 0; nKind < 3; ++nKind) {
            SCOPED_TRACE(testing::Message() << "kind " << nKind << " extra " << nExtra);
            CHTTPRequest r;
            r.BeginResponse();
            std::string head = "HTTP/1.1 200 OK\r\n";
            if (nKind == 0)
                head += "Content-Length: " + std::to_string(kMax + nExtra) + "\r\n\r\n";
            else if (nKind == 1)
                head += "Transfer-Encoding: chunked\r\n\r\n";
            else
                head += "Connection: close\r\n\r\n";
            int n = r.PutResponseData(head.data(), static_cast<unsigned>(head.size()));
            // The header alone gives the size away here, so the refusal comes before any body byte
            // is sent.
            if (nKind == 0 && nExtra) {
                EXPECT_EQ(ERROR_BUFFER_OVERFLOW, n);
                continue;
            }
            ASSERT_EQ(kMore, n);
            unsigned nSent = 0;
            const unsigned nTotal = kMax + nExtra;
            while (n == kMore && nSent < nTotal) {
                // Sends whole MiB and then the remainder: for one extra byte the last fragment
                // carries just that byte, so the overflow comes from it and not from a large
                // piece.
                const unsigned nFragment = nTotal - nSent < mib.size() ? nTotal - nSent : static_cast<unsigned>(mib.size());
                std::string fragment = mib.substr(0, nFragment);
                if (nKind == 1) {
                    char szSize[16];
                    // Each fragment becomes a complete chunk of its own; 1 MiB is written as
                    // "100000".
                    snprintf(szSize, sizeof szSize, "%x\r\n", nFragment);
                    fragment = szSize + fragment + "\r\n";
                }
                n = r.PutResponseData(fragment.data(), static_cast<unsigned>(fragment.size()));
                // Counts body bytes only. Adding the size lines would end the loop before the body
                // reached the limit.
                nSent += nFragment;
            }
            // The loop has already stopped at the error, and a failed reply needs no closing step.
            if (nExtra) {
                EXPECT_EQ(ERROR_BUFFER_OVERFLOW, n);
                continue;
            }
            // The length-framed body is complete with its last byte. A chunked one still needs its
            // zero chunk and a close-delimited one the close, so n is MORE_DATA until then.
            if (nKind == 1)
                n = r.PutResponseData("0\r\n\r\n", 5);
            else if (nKind == 2)
                n = r.EndResponse();
            EXPECT_EQ(0, n);
            EXPECT_EQ(kMax, r.GetBodyLength());
        }
    }
}

// Bytes that never become body have to be limited as well, or a peer could keep the parser busy
// for good without sending any content. The callback road is included because the lack of a body
// limit there must not lift this one.
TEST(ReplyParser, EndlessHeadersInterimRepliesAndTrailersAreBounded)
{
    // One line is 10 + 4086 + 2 = 4098 bytes, so the block grows quickly while each line stays
    // moderate.
    const std::string filler = "X-Filler: " + std::string(4086, 'f') + "\r\n";
    const struct
    {
        const char* szName;
        std::string sStart;
        // Repeating this text never completes the reply, so only a limit can end the loop.
        std::string sRepeated;   // fed until the parser gives up
    } cases[] = {
        {"header lines", "HTTP/1.1 200 OK\r\n", filler},
        {"interim replies", "", "HTTP/1.1 100 Continue\r\n\r\n"},
        {"interim replies with headers", "", "HTTP/1.1 103 Early Hints\r\n" + filler + "\r\n"},
        {"trailer lines", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n", "X-Sum: 1\r\n"},
    };
    for (auto& c : cases) {
        for (int bCallback = 0; bCallback <= 1; ++bCallback) {
            SCOPED_TRACE(testing::Message() << c.szName << (bCallback ? " to a callback" : ""));
            CTestRequest r;
            Fragments got;
            if (bCallback)
                r.SetCallback(&Collect, &got);
            r.BeginResponse();
            // As a receive loop gets them: many at a time.
            std::string piece;
            // Only whole repetitions are joined, which keeps the text well formed across pieces:
            // 15 filler lines make 61470 bytes.
            while (piece.size() < 60000)
                piece += c.sRepeated;
            // The interim cases have no start text; n is then set as if a first fragment had been
            // taken, so the loop below runs.
            int n = c.sStart.empty() ? kMore : r.PutResponseData(c.sStart.data(), static_cast<unsigned>(c.sStart.size()));
            unsigned long long nFed = c.sStart.size();
            // The cap of twice the limit ends the test with a failure instead of an endless loop
            // if the parser never gives up.
            while (n == kMore && nFed < 2ull * CHTTPRequest::kMaxBody) {
                n = r.PutResponseData(piece.data(), static_cast<unsigned>(piece.size()));
                nFed += piece.size();
            }
            EXPECT_EQ(ERROR_BUFFER_OVERFLOW, n);
            // The parser sees the excess only once it is given a piece, so the allowance of 128
            // KiB leaves room for the piece that crosses the limit, a little over 60000 bytes.
            EXPECT_LT(nFed, CHTTPRequest::kMaxBody + 128 * 1024);
        }
    }
}

// Every cut of interim replies and the final reply into two fragments.
TEST(ReplyParser, InterimRepliesSplitAnywhereOnBothRoads)
{
    // Kept apart from the wire text because GetHeader must return exactly this block and nothing
    // of the two interim replies.
    const std::string final = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
    const std::string wire =
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: <a>\r\n\r\n" + final + "ok";
    // Runs from 1 to size - 1, so neither fragment is empty. The cuts fall inside line ends,
    // status lines, blank lines and between the two body bytes.
    for (size_t nCut = 1; nCut < wire.size(); ++nCut) {
        SCOPED_TRACE(testing::Message() << "cut at " << nCut);
        const std::vector<std::string> fragments = {wire.substr(0, nCut), wire.substr(nCut)};
        {
            CHTTPRequest r;
            const FeedResult res = Feed(r, fragments, false);
            EXPECT_EQ(0, res.nResult);
            // Even the last cut leaves the "k" for the second fragment, so completing at index 0
            // would always be wrong.
            EXPECT_EQ(1, res.nFragment);
            EXPECT_EQ(200, r.GetStatusCode());
            EXPECT_EQ(final, r.GetHeader());
            EXPECT_EQ("ok", Body(r));
        }
        CTestRequest r;
        Fragments got;
        r.SetCallback(&Collect, &got);
        const FeedResult res = Feed(r, fragments, false);
        EXPECT_EQ(0, res.nResult);
        EXPECT_EQ(1, res.nFragment);
        EXPECT_EQ(200, r.GetStatusCode());
        // The pieces are joined before comparing, since a cut between "o" and "k" hands the body
        // over in two calls.
        std::string sAll;
        for (const std::string& piece : got.seen)
            sAll += piece;
        EXPECT_EQ("ok", sAll);
    }
}

// ---------------------------------------------------------------- callback fragments

TEST(ReplyParser, CallbackGetsEachFragmentAndTheBodyStaysEmpty)
{
    {
        CTestRequest r;
        Fragments got;
        r.SetCallback(&Collect, &got);
        const FeedResult res = Feed(r, {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", std::string(60, 'a'),
                                        std::string(40, 'b')}, false);
        EXPECT_EQ(0, res.nResult);
        EXPECT_EQ(2, res.nFragment);
        // The fragment with only the header block causes no call, and each of the two body
        // fragments causes exactly one.
        ASSERT_EQ(2u, got.seen.size());
        EXPECT_EQ(std::string(60, 'a'), got.seen[0]);
        EXPECT_EQ(std::string(40, 'b'), got.seen[1]);
        EXPECT_EQ(0u, r.GetBodyLength());
    }
    {
        CTestRequest r;
        Fragments got;
        r.SetCallback(&Collect, &got);
        const FeedResult res =
            Feed(r, {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"}, false);
        EXPECT_EQ(0, res.nResult);
        // For chunked data the pieces follow the chunks and not the fragments: one fragment gives
        // two calls, and the last chunk of size 0 gives none.
        EXPECT_EQ((std::vector<std::string>{"abc", "de"}), got.seen);
    }
    // The length ends a streamed body too, "close" or not; without one the
    // close does; interim replies never reach the callback.
    const struct
    {
        const char* szName;
        std::vector<std::string> fragments;
        bool bClose;
        int nFragment;
        // The expected calls in order, with the bytes of each. Empty for the 204, whose stray
        // bytes must not be handed over.
        std::vector<std::string> seen;
        int nStatus;
    } cases[] = {
        {"length and close", {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc"}, false, 0, {"abc"},
         200},
        {"bytes beyond the length", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456", "789abcde"}, false, 1,
         {"0123456", "789"}, 200},
        {"a list of the same length", {"HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\n\r\nabcdef"}, false, 0, {"abc"}, 200},
        {"interim replies",
         {"HTTP/1.1 103 Early Hints\r\nLink: <a>\r\n\r\n", "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\n"
                                                              "Content-Length: 5\r\n\r\nhello"},
         false, 1, {"hello"}, 200},
        {"204 with bytes behind", {"HTTP/1.1 204 No Content\r\n\r\nstray"}, false, 0, {}, 204},
        {"neither length nor close", {"HTTP/1.0 200 OK\r\n\r\nfirst", "second"}, true, 2, {"first", "second"}, 200},
        {"keep-alive without a length", {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n", "ab", "cd"}, true, 3,
         {"ab", "cd"}, 200},
        {"header lines that start with HTTP",
         {"HTTP/1.1 200 OK\r\nHttp2-Settings: 404\r\nHTTP-Version-Note: 2\r\nContent-Length: 2\r\n\r\nok"}, false, 0,
         {"ok"}, 200},
        {"101 is final", {"HTTP/1.1 101 Switching Protocols\r\n\r\n", "raw"}, true, 2, {"raw"}, 101},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.szName);
        CTestRequest r;
        Fragments got;
        r.SetCallback(&Collect, &got);
        const FeedResult res = Feed(r, c.fragments, c.bClose);
        EXPECT_EQ(0, res.nResult);
        EXPECT_EQ(c.nFragment, res.nFragment);
        // Compares the list and not the joined text, so merged, split or empty calls fail too.
        EXPECT_EQ(c.seen, got.seen);
        EXPECT_EQ(c.nStatus, r.GetStatusCode());
        EXPECT_EQ(0u, r.GetBodyLength());
    }
}

// Fixes the point where the callback road changes its ways. Up to the limit a chunk is checked
// before the callback sees it; beyond the limit its data goes out first and damage behind it is
// noticed only afterwards.
TEST(ReplyParser, ChunkBeyondTheLimitGoesToACallbackInPieces)
{
    const unsigned kMax = CHTTPRequest::kMaxBody;
    const std::string mib(1024 * 1024, 'm');
    // A chunk of the limit is held and handed on whole; one byte more goes
    // on in pieces as it comes. Either way its data end with CR LF.
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (unsigned nSize : {kMax, kMax + 1, kMax + 5}) {
        char szSize[16];
        snprintf(szSize, sizeof szSize, "%x\r\n", nSize);
        // One correct ending and two damaged ones, with the first or the second byte wrong, so a
        // check of only one of the two bytes would be caught.
        for (const char* szEnd : {"\r\n", "X\n", "\rX"}) {
            const bool bPieces = nSize > kMax;
            const bool bDamaged = szEnd[0] != '\r' || szEnd[1] != '\n';
            SCOPED_TRACE(testing::Message() << "chunk of " << nSize << (bDamaged ? ", no CR LF behind the data" : ""));
            // The small chunk in front shows that a finished chunk is delivered at once, even
            // while the large one behind it is still being held.
            const std::string head = chunked + "3\r\nabc\r\n" + szSize;
            CTestRequest r;
            Fragments got;
            r.SetCallback(&Collect, &got);
            r.BeginResponse();
            ASSERT_EQ(kMore, r.PutResponseData(head.data(), static_cast<unsigned>(head.size())));
            unsigned nSent = 0;
            // Feeds only whole MiB that fit, 16 of them for each of the three sizes. What is left
            // for the tail is 0, 1 or 5 bytes.
            while (nSent + mib.size() <= nSize) {
                ASSERT_EQ(kMore, r.PutResponseData(mib.data(), static_cast<unsigned>(mib.size())));
                nSent += static_cast<unsigned>(mib.size());
                // After the third MiB, for example, a chunk in pieces has caused 1 + 3 = 4 calls,
                // while a held one still shows only the call for "abc".
                ASSERT_EQ(got.seen.size(), bPieces ? 1 + nSent / mib.size() : 1);
                ASSERT_EQ(bPieces ? mib.size() : 3u, got.seen.back().size());
            }
            // Carries the rest of the chunk, its ending and a further chunk, so a correct reply
            // has to find its way back to the framing after the large chunk.
            const std::string tail = std::string(nSize - nSent, 't') + szEnd + "4\r\nlast\r\n0\r\n\r\n";
            EXPECT_EQ(bDamaged ? ERROR_INVALID_DATA : 0,
                      r.PutResponseData(tail.data(), static_cast<unsigned>(tail.size())));
            unsigned long long nTotal = 0;
            for (const std::string& piece : got.seen)
                nTotal += piece.size();
            EXPECT_EQ("abc", got.seen.front());
            if (!bDamaged) {
                EXPECT_EQ("last", got.seen.back());
                // 3 bytes of "abc", the large chunk and 4 of "last": nothing lost and nothing sent
                // twice, for 16777223 bytes at the limit itself.
                EXPECT_EQ(3ull + nSize + 4, nTotal);
                if (!bPieces) {
                    // Exactly "abc", the held chunk in one call and "last".
                    ASSERT_EQ(3u, got.seen.size());
                    EXPECT_EQ(nSize, got.seen[1].size());
                }
            } else {
                // A held chunk with a bad ending is dropped whole, so only "abc" arrived. In
                // pieces, all nSize bytes were out before the ending was read; the error code is
                // then the receiver's only sign of the damage.
                EXPECT_EQ(3ull + (bPieces ? nSize : 0), nTotal);
            }
        }
        // Into the body buffer the limit stands.
        const std::string head = chunked + szSize;
        CHTTPRequest r;
        r.BeginResponse();
        // The size line alone decides; no chunk data has been fed yet.
        EXPECT_EQ(nSize > kMax ? ERROR_BUFFER_OVERFLOW : kMore,
                  r.PutResponseData(head.data(), static_cast<unsigned>(head.size())));
    }
}

// Guards against a length cut to 32 bits, where 4294967306 would become 10 and the ten bytes fed
// here would look like a complete body.
TEST(ReplyParser, CallbackLengthsBeyond32Bits)
{
    // 2^32 + 10: ten bytes do not complete it, and the close cuts it short.
    CTestRequest r;
    Fragments got;
    r.SetCallback(&Collect, &got);
    const FeedResult res = Feed(r, {"HTTP/1.1 200 OK\r\nContent-Length: 4294967306\r\n\r\n", "0123456789"}, true);
    EXPECT_EQ(ERROR_HANDLE_EOF, res.nResult);
    EXPECT_EQ((std::vector<std::string>{"0123456789"}), got.seen);
    // The getter is 32 bits wide and gives its largest value for a length that does not fit, the
    // same value as before any reply. It cannot be used to tell the two apart.
    EXPECT_EQ(0xFFFFFFFFu, r.GetContentLength());
}

// ---------------------------------------------------------------- charsets

// Korean "안녕" in each encoding.
const std::string kUtf8Hello = "\xEC\x95\x88\xEB\x85\x95";
// The same two characters as above in two bytes each, where UTF-8 takes three. A wrong choice of
// charset therefore cannot produce the expected text by chance.
const std::string kEucKrHello = "\xBE\xC8\xB3\xE7";
const std::wstring kWideHello = L"\xC548\xB155";

// Leaves the Content-Type line out altogether for an empty type. The length counts bytes of the
// encoded body and not characters, as the framing requires.
std::string Reply(const std::string& sContentType, const std::string& sBody)
{
    std::string s = "HTTP/1.1 200 OK\r\n";
    if (!sContentType.empty())
        s += "Content-Type: " + sContentType + "\r\n";
    return s + "Content-Length: " + std::to_string(sBody.size()) + "\r\n\r\n" + sBody;
}

// GetBodyW picks the decoder from the charset parameter, in any letter case, and a new object
// without one reads UTF-8. Plain "utf-16" follows the byte order mark, which is not part of the
// text, and is big-endian without a mark. A lone last byte becomes U+FFFD: 41 00 42 gives "A" and
// the replacement character.
TEST(ReplyParser, BodyDecodedByItsCharset)
{
    struct
    {
        const char* szContentType;
        std::string sBody;
        std::wstring sWide;
    } cases[] = {
        {"text/plain", kUtf8Hello, kWideHello},
        {"text/plain; charset=utf-8", kUtf8Hello, kWideHello},
        {"text/html; Charset=EUC-KR", kEucKrHello, kWideHello},
        {"text/plain; CHARSET=euc-kr", kEucKrHello + "ok", kWideHello + L"ok"},
        {"text/plain; charset=utf-16", std::string("\xFF\xFE\x48\xC5\x55\xB1", 6), kWideHello},
        {"text/plain; charset=utf-16", std::string("\xFE\xFF\xC5\x48\xB1\x55", 6), kWideHello},
        {"text/plain; charset=utf-16", std::string("\xC5\x48\xB1\x55", 4), kWideHello},
        {"text/plain;charset=UTF-16LE", std::string("\x48\xC5\x55\xB1", 4), kWideHello},
        {"text/plain; charset=utf-16be", std::string("\xC5\x48\xB1\x55", 4), kWideHello},
        {"text/plain; charset=utf-16le", std::string("\x41\x00\x42", 3), L"A\xFFFD"},
    };
    for (auto& c : cases) {
        CHTTPRequest r;
        ASSERT_EQ(0, Feed(r, {Reply(c.szContentType, c.sBody)}, false).nResult);
        EXPECT_EQ(c.sWide, r.GetBodyW()) << c.szContentType;
        // Decoding must not touch the stored bytes, because callers can read both forms of the
        // same body.
        EXPECT_EQ(c.sBody, Body(r)) << "the bytes stay as they came";
    }
}

// The charset belongs to the request object and not to a single reply: only a charset the client
// knows replaces it. The order of the replies here is therefore part of the test.
TEST(ReplyParser, CharsetStaysForLaterRepliesOfTheObject)
{
    CHTTPRequest r;
    ASSERT_EQ(0, Feed(r, {Reply("text/html; charset=euc-kr", kEucKrHello)}, false).nResult);
    EXPECT_EQ(kWideHello, r.GetBodyW());
    // A charset the client does not know, then none at all: still EUC-KR.
    ASSERT_EQ(0, Feed(r, {Reply("text/html; charset=ISO-8859-1", kEucKrHello)}, false).nResult);
    // Decoding these bytes as Latin-1 or UTF-8 would give other characters, so the earlier charset
    // must still be in use.
    EXPECT_EQ(kWideHello, r.GetBodyW());
    ASSERT_EQ(0, Feed(r, {Reply("", kEucKrHello)}, false).nResult);
    EXPECT_EQ(kWideHello, r.GetBodyW());
    // A known charset does take over from the remembered one.
    ASSERT_EQ(0, Feed(r, {Reply("text/plain; charset=utf-8", kUtf8Hello)}, false).nResult);
    EXPECT_EQ(kWideHello, r.GetBodyW());
    ASSERT_EQ(0, Feed(r, {Reply("text/plain", "")}, false).nResult);
    // An empty body gives an empty wide string and not the text of the reply before it.
    EXPECT_EQ(L"", std::wstring(r.GetBodyW()));
}

// ---------------------------------------------------------------- randomized

struct Generated
{
    // The complete byte stream: sInterim, then sHeader, then the body with its framing. The other
    // members are the parts the parser is expected to give back.
    std::string sWire;
    std::string sInterim;   // interim replies before the final one
    // Includes the blank line at its end, so it can be compared with GetHeader directly and its
    // size marks where the body starts.
    std::string sHeader;
    std::string sBody;
    int nStatus;
    bool bCloseDelimited;
};

// Two thirds are arbitrary bytes and one third comes from characters that matter to the framing,
// so bodies often hold line ends, digits and semicolons that a parser could mistake for it.
std::string RandomBytes(std::mt19937& rng, size_t n)
{
    static const char kAlphabet[] = "abc \r\n\0\x80\xFF:;0123456789ABCDEF";
    std::string s(n, '\0');
    // The alphabet contains a NUL, so its size comes from sizeof less the closing NUL; strlen
    // would stop in the middle.
    for (char& c : s)
        c = (rng() % 3) ? static_cast<char>(rng()) : kAlphabet[rng() % (sizeof kAlphabet - 1)];
    return s;
}

// Header names and the tokens used here are matched without regard to case. Taking 32 off turns an
// ASCII small letter into its capital, 97 "a" into 65 "A"; other characters stay.
std::string RandomCase(std::mt19937& rng, std::string s)
{
    for (char& c : s)
        if (rng() % 2 && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    return s;
}

// Writes a valid reply and records what a parser must read from it. All choices come from rng, so
// the seed fixes the whole series; an extra draw anywhere changes each case after it.
Generated Generate(std::mt19937& rng)
{
    Generated g;
    // A final status whose reply has a body (no 1xx, 204 or 304).
    g.nStatus = 200 + static_cast<int>(rng() % 400);
    // These two never have a body, so the generated one could not be expected back.
    if (g.nStatus == 204 || g.nStatus == 304)
        g.nStatus = 200;
    const int nKind = static_cast<int>(rng() % 3);   // 0 length, 1 chunked, 2 close-delimited
    g.bCloseDelimited = nKind == 2;
    // Chunked replies keep CR LF throughout, as their size lines and chunk ends below are written
    // with it.
    const bool bBareLF = nKind != 1 && rng() % 4 == 0;
    const char* szEol = bBareLF ? "\n" : "\r\n";
    // Mostly bodies under 300 bytes, and in a quarter of the draws up to 69999, enough for many
    // chunks. A size of 0 can come up and is valid.
    const size_t nBody = rng() % 4 == 0 ? rng() % 70000 : rng() % 300;
    g.sBody = RandomBytes(rng, nBody);

    std::vector<std::string> lines;
    lines.push_back("HTTP/1." + std::to_string(rng() % 2) + " " + std::to_string(g.nStatus) + " Reason text");
    static const char* kNames[] = {"Server", "Date", "X-Custom", "Cache-Control", "Content-Type", "Set-Cookie"};
    const int nHeaders = static_cast<int>(rng() % 6);
    for (int i = 0; i < nHeaders; ++i) {
        std::string sValue;
        // Yields the printable characters from 32 to 126, so a value can never end its own line.
        for (size_t n = rng() % 40; n > 0; --n)
            sValue += static_cast<char>(' ' + rng() % 95);
        lines.push_back(std::string(kNames[rng() % 6]) + ": " + sValue);
    }
    // One line settles the framing. The close-delimited kind gets a line that says close, says
    // keep-alive or says nothing about it, as all three must read until the close.
    if (nKind == 0)
        lines.push_back(RandomCase(rng, "content-length:") + (rng() % 2 ? " " : "") + std::to_string(nBody));
    else if (nKind == 1)
        lines.push_back(RandomCase(rng, "transfer-encoding: ") + RandomCase(rng, "chunked"));
    else if (rng() % 3 == 0)
        lines.push_back(RandomCase(rng, "connection: ") + RandomCase(rng, "close"));
    else
        lines.push_back(rng() % 2 ? "Connection: keep-alive" : "X-Framing: none");
    // Moves the framing line to a random place among the headers. Index 0 is left out because the
    // status line has to stay first; the framing line guarantees at least two lines, so the
    // modulus is never 0.
    std::swap(lines[1 + rng() % (lines.size() - 1)], lines.back());
    for (const std::string& l : lines)
        g.sHeader += l + szEol;
    g.sHeader += szEol;

    static const char* kInterim[] = {"100 Continue", "102 Processing", "103 Early Hints"};
    // One reply in three has one to three interim replies in front, each with or without a header
    // line.
    for (int n = rng() % 3 == 0 ? 1 + static_cast<int>(rng() % 3) : 0; n > 0; --n) {
        g.sInterim += "HTTP/1.1 " + std::string(kInterim[rng() % 3]) + szEol;
        if (rng() % 2)
            g.sInterim += "Link: </style.css>; rel=preload" + std::string(szEol);
        g.sInterim += szEol;
    }
    g.sWire = g.sInterim + g.sHeader;
    // Here the body goes on the wire as it is; the length or the close marks its end.
    if (nKind != 1) {
        g.sWire += g.sBody;
        return g;
    }
    size_t nAt = 0;
    // An empty body skips the loop and consists of the last chunk alone.
    while (nAt < nBody) {
        const size_t nChunk = std::min(nBody - nAt, static_cast<size_t>(1 + rng() % 9000));
        char szSize[32];
        snprintf(szSize, sizeof szSize, rng() % 2 ? "%zx" : "%zX", nChunk);
        // Varies how the same size is written: 255 may appear as "ff", "FF", "00ff" or
        // "00FF;ext=1".
        g.sWire += std::string(rng() % 3 == 0 ? "00" : "") + szSize + (rng() % 4 == 0 ? ";ext=1" : "") + "\r\n";
        g.sWire += g.sBody.substr(nAt, nChunk) + "\r\n";
        nAt += nChunk;
    }
    g.sWire += rng() % 3 == 0 ? "0\r\nX-Trailer: t\r\n\r\n" : "0\r\n\r\n";
    return g;
}

// Cuts s into consecutive pieces that are never empty and together give s again; an empty s gives
// no pieces. One mode is drawn per call: 1 to 3 bytes, up to 200 or up to 20000, so some replies
// arrive almost byte by byte and others nearly whole.
std::vector<std::string> Split(std::mt19937& rng, const std::string& s)
{
    std::vector<std::string> fragments;
    size_t nAt = 0;
    const int nMode = static_cast<int>(rng() % 3);
    while (nAt < s.size()) {
        size_t n = nMode == 0 ? 1 + rng() % 3 : nMode == 1 ? 1 + rng() % 200 : 1 + rng() % 20000;
        n = std::min(n, s.size() - nAt);
        fragments.push_back(s.substr(nAt, n));
        nAt += n;
    }
    return fragments;
}

// Puts each generated reply through three trials: complete, cut short and damaged. The first two
// have exact expected results, the third only has to end without breaking memory or inventing
// data.
TEST(ReplyParser, RandomizedRepliesSplitAnywhere)
{
    // One generator runs through all cases, so a single case cannot be repeated alone; a failure
    // is reproduced by running the series up to its number.
    std::mt19937 rng(20240611);
    for (int nCase = 0; nCase < 3000; ++nCase) {
        SCOPED_TRACE(testing::Message() << "case " << nCase);
        const Generated g = Generate(rng);
        const std::vector<std::string> fragments = Split(rng, g.sWire);

        // Whole: complete exactly with the last fragment (or with the close).
        {
            CHTTPRequest r;
            const FeedResult res = Feed(r, fragments, g.bCloseDelimited);
            ASSERT_EQ(0, res.nResult);
            // With 7 fragments a framed reply must end at index 6, its last piece, and a
            // close-delimited one at 7, the close.
            ASSERT_EQ(static_cast<int>(fragments.size()) - (g.bCloseDelimited ? 0 : 1), res.nFragment);
            ASSERT_EQ(g.nStatus, r.GetStatusCode());
            ASSERT_EQ(g.sHeader, r.GetHeader());
            ASSERT_EQ(g.sBody.size(), r.GetBodyLength());
            // Written as a truth check so that a failure does not print two bodies of up to 69999
            // random bytes.
            ASSERT_TRUE(g.sBody == Body(r));
        }
        // Cut anywhere and closed: never complete, except a close-delimited
        // body, which is whatever came.
        {
            // Smaller than the size in each case, so at least the last byte is missing; 0 stands
            // for a peer that closes without sending anything.
            const size_t nCut = rng() % g.sWire.size();
            std::vector<std::string> cutFragments = Split(rng, g.sWire.substr(0, nCut));
            CHTTPRequest r;
            const FeedResult res = Feed(r, cutFragments, true);
            const size_t nBodyAt = g.sInterim.size() + g.sHeader.size();
            // Once the header block is complete, a cut cannot be told from a normal end in this
            // framing. A cut exactly at nBodyAt is a success with an empty body.
            if (g.bCloseDelimited && nCut >= nBodyAt) {
                ASSERT_EQ(0, res.nResult);
                ASSERT_TRUE(g.sBody.substr(0, nCut - nBodyAt) == Body(r));
            } else {
                ASSERT_NE(0, res.nResult);
                ASSERT_EQ(static_cast<int>(cutFragments.size()), res.nFragment);
            }
        }
        // Damaged: bytes flipped, dropped or inserted, then random fragments.
        {
            std::string s = g.sWire;
            // One to eight damages. The check for an empty text matters because an erase can
            // remove the last bytes, and the modulus below would then be 0.
            for (int n = 1 + static_cast<int>(rng() % 8); n > 0 && !s.empty(); --n) {
                const size_t i = rng() % s.size();
                switch (rng() % 3) {
                case 0: s[i] = static_cast<char>(rng()); break;
                case 1: s.erase(i, 1 + rng() % 16); break;
                default: s.insert(i, RandomBytes(rng, 1 + rng() % 16)); break;
                }
            }
            if (rng() % 4 == 0)
                s = RandomBytes(rng, rng() % 3000);
            CHTTPRequest r;
            const FeedResult res = Feed(r, Split(rng, s), rng() % 2 == 0);
            // Damaged text may still be a valid reply, so success and failure are both accepted.
            // Framing only takes bytes away, so a body longer than the input would mean data from
            // somewhere else.
            if (res.nResult == 0) {
                ASSERT_LE(r.GetBodyLength(), s.size());
            }
        }
        // Walks the C runtime's heap and finds damage done by writes outside a block. Checking
        // every 250 cases narrows down where it happened without a walk for each reply.
        if (nCase % 250 == 0) {
            ASSERT_EQ(_HEAPOK, _heapchk());
        }
    }
    ASSERT_EQ(_HEAPOK, _heapchk());
}

// ---------------------------------------------------------------- bounds before connecting

TEST(RequestBounds, TextsBeyondTheirFieldsFailWithoutConnecting)
{
    // Has to exist before the first request, since the check at the end covers the traces of both
    // groups of requests.
    CTraceCapture traces;
    const std::string longHost(128, 'h');
    const std::string user(96, 'u');
    // With the colon the pair is 96 + 1 + 96 = 193 bytes.
    const std::string password(96, 'p');   // user:password is 193 bytes
    {
        // Each call has one bad argument and is otherwise usable: host too long, credentials too
        // long, the sixth argument above and below its range, then a null host and a null path. A
        // 0 can thus be put down to that argument.
        CHTTPRequest http;
        EXPECT_EQ(0, http.Request(longHost.c_str(), "/", 80, nullptr, 0, 0, nullptr, nullptr, 0, 1000));
        EXPECT_EQ(0, http.Request("127.0.0.1", "/", 80, nullptr, 0, 0, user.c_str(), password.c_str(), 0, 1000));
        EXPECT_EQ(0, http.Request("127.0.0.1", "/", 80, nullptr, 0, 4, nullptr, nullptr, 0, 1000));
        EXPECT_EQ(0, http.Request("127.0.0.1", "/", 80, nullptr, 0, -1, nullptr, nullptr, 0, 1000));
        EXPECT_EQ(0, http.Request(nullptr, "/", 80, nullptr, 0, 0, nullptr, nullptr, 0, 1000));
        EXPECT_EQ(0, http.Request("127.0.0.1", nullptr, 80, nullptr, 0, 0, nullptr, nullptr, 0, 1000));
    }
    const struct
    {
        std::string sHost;
        // Both bad ports lie just outside 0 to 65535. Cut to 16 bits they would turn into 0 and
        // 65535 and pass as ports.
        int nPort;
        const char* szUser;
        const char* szPassword;
    } proxies[] = {
        {longHost, 3128, nullptr, nullptr},
        {"127.0.0.1", 65536, nullptr, nullptr},
        {"127.0.0.1", -1, nullptr, nullptr},
        {"127.0.0.1", 3128, user.c_str(), password.c_str()},
    };
    for (auto& p : proxies) {
        CHTTPRequest http;
        // The proxy's values are judged by the Request call that follows; its own arguments are
        // valid, so only the proxy can make it fail.
        http.SetProxy(p.sHost.c_str(), p.nPort, p.szUser, p.szPassword);
        EXPECT_EQ(0, http.Request("127.0.0.1", "/", 80, nullptr, 0, 0, nullptr, nullptr, 0, 1000)) << p.nPort;
    }
    // Nothing reached the resolver.
    EXPECT_EQ(0u, traces.Count("getaddrinfo"));
}

} // namespace

// ---------------------------------------------------------------- benchmark (scripts/bench-http.sh)

TEST(Bench, DISABLED_ChunkedParserThroughput)
{
    // A 16 MiB body in chunks of 4 KiB, fed in the receive loop's 8191-byte fragments.
    std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Hexadecimal 1000 is 4096, and with its size line and line end a chunk takes 4104 bytes on
    // the wire.
    const std::string chunk = "1000\r\n" + std::string(4096, 'c') + "\r\n";
    // Fills the body exactly to the limit; one chunk more would end in an overflow error instead
    // of a measurement.
    for (unsigned n = 0; n < CHTTPRequest::kMaxBody / 4096; ++n)
        wire += chunk;
    wire += "0\r\n\r\n";
    // The DISABLED_ prefix keeps Google Test from running this unless disabled tests are asked
    // for.
    std::vector<double> times;
    for (int nRun = 0; nRun < 7; ++nRun) {
        CHTTPRequest r;
        LARGE_INTEGER f, t0, t1;
        QueryPerformanceFrequency(&f);
        QueryPerformanceCounter(&t0);
        // The text is built and the object constructed before this point, so the timed part is the
        // parsing itself, including the growth of the body buffer.
        r.BeginResponse();
        int n = kMore;
        // 8191 is 17 less than two chunks, so the fragment ends move through the chunks and also
        // fall inside size lines and line ends.
        for (size_t i = 0; i < wire.size() && n == kMore; i += 8191)
            n = r.PutResponseData(wire.data() + i, static_cast<unsigned>(std::min<size_t>(8191, wire.size() - i)));
        QueryPerformanceCounter(&t1);
        // A run that stopped early would look fast, so the result and the full body length are
        // checked before its time counts.
        ASSERT_EQ(0, n);
        ASSERT_EQ(CHTTPRequest::kMaxBody, r.GetBodyLength());
        // Ticks divided by ticks per second give seconds; the cast makes this a floating-point
        // division, as an integer one would give 0 for runs under a second.
        times.push_back(static_cast<double>(t1.QuadPart - t0.QuadPart) / f.QuadPart);
    }
    std::sort(times.begin(), times.end());
    // Index 3 of the seven sorted times is the median, which a single slow run does not shift. A
    // median of 0.02 s prints as 20.0 ms and 800 MiB/s.
    printf("BENCH parser chunked 16 MiB in 4 KiB chunks: median %.1f ms, %.0f MiB/s\n", times[3] * 1000,
           16 / times[3]);
}
