/*
 * Pins how SplitURL cuts a URL into address, port, page, query and the ssl and ipv6 flags, and how
 * FormatHostPort writes its host and port as one text. Outputs are given marker values first, so a
 * test can tell a written value from one left alone. Result 0 goes with a null URL or a missing
 * host or path, yet for a non-null URL the parts that were found are still filled in.
 */
#include "platform.h"
#include "urlutil.h"
#include "tracecapture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char kUntouched[] = "<untouched>";

struct SplitCase
{
    const char* url;
    int result;
    const char* addr;
    unsigned short port;
    const char* page;
    const char* query;   // kUntouched: no query in the URL
    int ssl;
    int ipv6;
};

TEST(SplitURL, Cases)
{
    const SplitCase cases[] = {
        {"http://192.168.0.10/onvif/device_service", 1, "192.168.0.10", 80, "/onvif/device_service", kUntouched, 0, 0},
        {"HTTPS://10.0.0.5:8443/a/b?x=1&y=2", 1, "10.0.0.5", 8443, "/a/b", "x=1&y=2", 1, 0},
        {"https://cam.local/x", 1, "cam.local", 443, "/x", kUntouched, 1, 0},
        {"http://[fe80::1]:8080/x", 1, "fe80::1", 8080, "/x", kUntouched, 0, 1},
        {"http://[fe80::1]/x", 1, "fe80::1", 80, "/x", kUntouched, 0, 1},
        {"http://[fe80::1", 0, "fe80::1", 80, "", kUntouched, 0, 1},
        {"rtsp://10.0.0.5/live", 1, "10.0.0.5", 554, "/live", kUntouched, 0, 0},
        {"RTSP://10.0.0.5:8554/live?a", 1, "10.0.0.5", 8554, "/live", "a", 0, 0},
        {"http://10.0.0.5", 0, "10.0.0.5", 80, "", kUntouched, 0, 0},
        {"10.0.0.5/x", 1, "10.0.0.5", 80, "/x", kUntouched, 0, 0},
        {"http://10.0.0.5:/x", 1, "10.0.0.5", 0, "/x", kUntouched, 0, 0},
        {"http://10.0.0.5:99999/x", 1, "10.0.0.5", 34463, "/x", kUntouched, 0, 0},
        {"http://10.0.0.5/a:b/c", 1, "10.0.0.5/a", 0, "/c", kUntouched, 0, 0},
        {"http://10.0.0.5/a?k=v:1", 0, "10.0.0.5/a?k=v", 1, "", kUntouched, 0, 0},
        {"http://10.0.0.5/?", 1, "10.0.0.5", 80, "/", "", 0, 0},
        {"", 0, "", 80, "", kUntouched, 0, 0},
        {"http:///x", 0, "", 80, "/x", kUntouched, 0, 0},
    };
    for (const SplitCase& c : cases) {
        std::string addr, page, query = kUntouched;
        // No row expects 1234 or 7, so an output that SplitURL fails to set shows up as a
        // mismatch.
        unsigned short port = 1234;
        int ssl = 7, ipv6 = 7;
        EXPECT_EQ(c.result, SplitURL(c.url, addr, port, page, query, ssl, ipv6)) << c.url;
        EXPECT_EQ(c.addr, addr) << c.url;
        EXPECT_EQ(c.port, port) << c.url;
        EXPECT_EQ(c.page, page) << c.url;
        EXPECT_EQ(c.query, query) << c.url;
        EXPECT_EQ(c.ssl, ssl) << c.url;
        EXPECT_EQ(c.ipv6, ipv6) << c.url;
    }
}

TEST(SplitURL, LongHostAndPathStayWhole)
{
    // Lengths of 3000, 12001 and 9000 characters would expose any smaller fixed buffer inside the
    // parser, as each part is compared whole.
    const std::string host(3000, 'h');
    const std::string path = "/" + std::string(12000, 'p');
    const std::string url = "http://" + host + ":81" + path + "?" + std::string(9000, 'q');
    std::string addr, page, query;
    unsigned short port = 0;
    int ssl = 0, ipv6 = 0;
    EXPECT_EQ(1, SplitURL(url.c_str(), addr, port, page, query, ssl, ipv6));
    EXPECT_EQ(host, addr);
    EXPECT_EQ(81, port);
    EXPECT_EQ(path, page);
    EXPECT_EQ(std::string(9000, 'q'), query);
}

TEST(SplitURL, PortPathTracesHostPart)
{
    CTraceCapture traces;
    std::string addr, page, query;
    unsigned short port = 0;
    int ssl = 0, ipv6 = 0;
    SplitURL("HTTPS://10.0.0.5:8443/a/b?x=1&y=2", addr, port, page, query, ssl, ipv6);
    EXPECT_TRUE(traces.Contains("ipv4: 10.0.0.5"));
    // Without the clear, the line traced by the first URL would still match below. Only the URL
    // with an explicit port may trace its host.
    traces.Clear();
    SplitURL("http://10.0.0.6/a", addr, port, page, query, ssl, ipv6);
    EXPECT_FALSE(traces.Contains("ipv4:"));
}

TEST(SplitURL, NullTouchesNothing)
{
    std::string addr = "a", page = "p", query = "q";
    unsigned short port = 9;
    int ssl = 5, ipv6 = 6;
    EXPECT_EQ(0, SplitURL(nullptr, addr, port, page, query, ssl, ipv6));
    EXPECT_EQ("a", addr);
    EXPECT_EQ(9, port);
    EXPECT_EQ(5, ssl);
    EXPECT_EQ(6, ipv6);

    std::wstring waddr = L"a", wpage = L"p", wquery = L"q";
    EXPECT_EQ(0, SplitURLW(nullptr, waddr, port, wpage, wquery, ssl, ipv6));
    EXPECT_EQ(L"a", waddr);
    EXPECT_EQ(L"q", wquery);
}

TEST(SplitURLW, ReplacesTextsEvenWithoutPath)
{
    // The wide form differs from the narrow one here: with no query in the URL it empties the
    // caller's text instead of leaving it, even when the result is 0.
    std::wstring addr = L"old", page = L"old", query = L"old";
    unsigned short port = 0;
    int ssl = 9, ipv6 = 9;
    EXPECT_EQ(0, SplitURLW(L"http://10.0.0.5", addr, port, page, query, ssl, ipv6));
    EXPECT_EQ(L"10.0.0.5", addr);
    EXPECT_EQ(L"", page);
    EXPECT_EQ(L"", query);
    EXPECT_EQ(80, port);

    EXPECT_EQ(1, SplitURLW(L"https://[fe80::2]:444/p?q=1", addr, port, page, query, ssl, ipv6));
    EXPECT_EQ(L"fe80::2", addr);
    EXPECT_EQ(444, port);
    EXPECT_EQ(L"/p", page);
    EXPECT_EQ(L"q=1", query);
    EXPECT_EQ(1, ssl);
    EXPECT_EQ(1, ipv6);
}

TEST(FormatHostPort, Cases)
{
    // The default port is written out, an IPv6 host gets its brackets back, and on result 0 the
    // output keeps its old text.
    struct { const char* url; int result; const char* out; } cases[] = {
        {"http://[fe80::1]:8080/x", 1, "[fe80::1]:8080"},
        {"http://10.0.0.5/x", 1, "10.0.0.5:80"},
        {"https://10.0.0.5/x", 1, "10.0.0.5:443"},
        {"http://10.0.0.5:65535/x", 1, "10.0.0.5:65535"},
        {"http://10.0.0.5", 0, "unchanged"},
        {nullptr, 0, "unchanged"},
    };
    for (const auto& c : cases) {
        std::string out = "unchanged";
        EXPECT_EQ(c.result, FormatHostPort(c.url, out)) << (c.url ? c.url : "null");
        EXPECT_EQ(c.out, out) << (c.url ? c.url : "null");

        std::wstring wout = L"unchanged";
        // Widening character by character is enough for these ASCII texts.
        const std::wstring wurl = c.url ? std::wstring(c.url, c.url + strlen(c.url)) : L"";
        EXPECT_EQ(c.result, FormatHostPortW(c.url ? wurl.c_str() : nullptr, wout));
        EXPECT_EQ(std::wstring(c.out, c.out + strlen(c.out)), wout);
    }
}

} // namespace
