// The Sony driver's reply handling, without the network: the field parse
// (bounded by the datagram), required keys, the record and its result text.
#include "deviceinfo_sony.h"
#include "hostresult.h"
#include "searchobject.h"
#include "tracecapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

const char kEmptyTrace[] = "SONY Search  정보가 없네 ~~~ >.< \n\n";
const char kMissingTrace[] = "(OnReceive #) SONY !, 1111  필요한 search 정보가 없네 ~~~ >.< \n\n";

// STX, "KEY:VALUE" fields each followed by 0xFF, ETX.
std::string Reply(const std::vector<std::string>& fields, bool bEtx = true)
{
    std::string s = "\x02";
    for (const std::string& f : fields)
        s += f + "\xFF";
    if (bEtx)
        s += "\x03";
    return s;
}

// Tests replace or leave out entries by index (0 is MAC, 4 is WEBPORT), so the order here must
// stay.
const std::vector<std::string> kExample = {"MAC:00-11-22-aa-bb-cc", "MODEL:M1", "SERIAL:1",
                                           "IPADR:10.0.0.5", "WEBPORT:80", "SOFTVERSION:1.0"};

// Bytes placed so that the byte after them cannot be read.
class CGuardedBytes
{
public:
    explicit CGuardedBytes(const std::string& s)
    {
        SYSTEM_INFO si;
        GetSystemInfo(&si);
        m_nPage = si.dwPageSize;
        // Data size rounded up to whole pages, plus one guard page. With 4096-byte pages, 10 bytes
        // take 2 pages and the data starts at offset 4086. An empty string gets the guard page
        // alone, so reading even its first byte faults.
        const size_t nPages = (s.size() + m_nPage - 1) / m_nPage + 1;
        m_pBase = static_cast<char*>(VirtualAlloc(nullptr, nPages * m_nPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        DWORD dwOld;
        VirtualProtect(m_pBase + (nPages - 1) * m_nPage, m_nPage, PAGE_NOACCESS, &dwOld);
        m_pData = m_pBase + (nPages - 1) * m_nPage - s.size();
        memcpy(m_pData, s.data(), s.size());
    }
    // MEM_RELEASE needs size 0 and the address VirtualAlloc returned, so m_pBase is kept apart
    // from m_pData.
    ~CGuardedBytes() { VirtualFree(m_pBase, 0, MEM_RELEASE); }
    char* Data() { return m_pData; }

private:
    size_t m_nPage;
    char* m_pBase;
    char* m_pData;
};

// One callback's status with its own copy of the record, so that a test can look at earlier
// results after later replies.
struct REPORT
{
    unsigned nStatus;
    _SONY_DISCOVERY_MSG msg;
};

// Runs the driver's receive path synchronously: Feed passes bytes to OnReceive, and the found
// callback comes back through OnFound, which appends to reports. A reply that is dropped leaves
// reports as it was.
class CTestSony : public CSonyDevice
{
public:
    std::vector<REPORT> reports;

    CTestSony()
    {
        m_pfnFound = &CTestSony::OnFound;
        // OnFound is static, so the object has to travel as the context pointer.
        m_pContext = this;
    }
    // The base destructor runs after reports is destroyed. Clearing the callback first keeps it
    // from reaching the dead vector.
    ~CTestSony() override { m_pfnFound = nullptr; }

    // The datagram ends where the readable memory ends.
    void Feed(const std::string& s, int nError = 0)
    {
        // Released when Feed returns, so whatever the driver still needs afterwards must have been
        // copied by then.
        CGuardedBytes bytes(s);
        OnReceive(bytes.Data(), static_cast<DWORD>(s.size()), nError);
    }
    std::map<std::string, std::string> Params()
    {
        // GetConfigValue returns a bare pointer, so the strings are copied while the lock is held.
        // Keys without a value are left out of the copy.
        CLockGuard lock(m_cs);
        std::map<std::string, std::string> copy;
        for (const char* szKey : {"MAC", "MODEL", "SERIAL", "IPADR", "WEBPORT", "SOFTVERSION", "EXTRA"})
            if (const char* szValue = GetConfigValue(szKey))
                copy[szKey] = szValue;
        return copy;
    }

    static void __stdcall OnFound(unsigned nType, const void* pRecord, unsigned nLength, unsigned nStatus, void* pCtx)
    {
        EXPECT_EQ(4u, nType);
        // Pins the size of the record handed to callbacks: adding or resizing a field of
        // _SONY_DISCOVERY_MSG fails here.
        EXPECT_EQ(348u, nLength);
        REPORT report;
        report.nStatus = nStatus;
        memcpy(&report.msg, pRecord, sizeof(report.msg));
        static_cast<CTestSony*>(pCtx)->reports.push_back(report);
    }
};

} // namespace

TEST(SonyReply, FieldParse)
{
    typedef std::map<std::string, std::string> PAIRS;
    // "L:" plus 300 bytes makes 302. The cut takes 259, one byte is stepped over, and the
    // remaining 42 hold no colon, so the parse stops before "B:2".
    const std::string sLong(300, 'v');
    struct
    {
        const char* szLabel;
        // Literals are split after \x02 because a hex escape swallows every hex digit that
        // follows: "\x02A" would be the single byte 0x2A. Replies holding a NUL need the explicit
        // length, or the string would end there. In the 259-byte case, "L:" and 257 v's fill the
        // cut, X is the byte stepped over, and "K:1" parses as a new field.
        std::string sReply;
        PAIRS expected;
    } const cases[] = {
        {"plain fields", Reply({"A:1", "B:two words", "C:"}), {{"A", "1"}, {"B", "two words"}, {"C", ""}}},
        {"the first occurrence of a key wins", Reply({"A:1", "A:2"}), {{"A", "1"}}},
        {"a CR before the colon leaves the key", Reply({"A\r:1", "B:x\r\ny"}), {{"A", "1"}, {"B", "x\r\ny"}}},
        {"a value holds further colons", Reply({"A:1:2"}), {{"A", "1:2"}}},
        {"a field without a colon ends the parse", Reply({"A:1", "junk", "B:2"}), {{"A", "1"}}},
        {"an empty field ends the parse", Reply({"A:1", "", "B:2"}), {{"A", "1"}}},
        {"an ETX byte is stepped over", std::string("\x02" "A:1\xFF\x03" "B:2\xFF\x03", 11), {{"A", "1"}, {"B", "2"}}},
        {"a NUL ends the parse", std::string("\x02" "A:1\xFF" "B:2\0C:3\xFF", 13), {{"A", "1"}, {"B", "2"}}},
        {"the datagram's end ends the last field", std::string("\x02" "A:1\xFF" "B:2", 8), {{"A", "1"}, {"B", "2"}}},
        {"a field is cut at 259 bytes, the parse goes on one byte later",
         Reply({"L:" + std::string(257, 'v') + "XK:1", "B:2"}),
         {{"L", std::string(257, 'v')}, {"K", "1"}, {"B", "2"}}},
        {"the rest of a cut field without a colon ends the parse", Reply({"L:" + sLong, "B:2"}),
         {{"L", std::string(257, 'v')}}},
        {"only the leading byte", "\x02", {}},
    };
    for (const auto& c : cases)
    {
        CGuardedBytes bytes(c.sReply);
        // The stale pair must be gone afterwards: ParseReply replaces the map's contents rather
        // than adding to them.
        PAIRS params = {{"stale", "x"}};
        CSonyDevice::ParseReply(bytes.Data(), c.sReply.size(), params);
        EXPECT_EQ(c.expected, params) << c.szLabel;
    }
    // A cut field whose 259 bytes end the datagram: nothing beyond is read.
    std::string sCut = "\x02" "L:" + std::string(257, 'v');
    // The one-byte step after a cut would land just past the end here, on the guard page, so the
    // length has to be checked before another byte is read.
    CGuardedBytes cut(sCut);
    PAIRS params;
    CSonyDevice::ParseReply(cut.Data(), sCut.size(), params);
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ((PAIRS{{"L", std::string(257, 'v')}}), params);
}

TEST(SonyReply, RecordFromTheRequiredKeys)
{
    CTraceCapture traces;
    CTestSony driver;
    driver.Feed(Reply(kExample));
    ASSERT_EQ(1u, driver.reports.size());
    // Refers into the vector, so it must not be used after the next Feed, whose push_back may move
    // the records.
    const _SONY_DISCOVERY_MSG& msg = driver.reports[0].msg;
    EXPECT_EQ(1u, driver.reports[0].nStatus);
    // Dashes become colons and letters upper case, which is why the upper-case reply below counts
    // as the same device.
    EXPECT_STREQ("00:11:22:AA:BB:CC", msg.mac);
    EXPECT_STREQ("M1", msg.name);
    EXPECT_STREQ("M1", msg.model);
    EXPECT_STREQ("1", msg.serial);
    EXPECT_STREQ("10.0.0.5", msg.ip);
    EXPECT_STREQ("1.0", msg.fw);
    EXPECT_EQ(80, msg.http_port);
    EXPECT_EQ(0, msg.zero[0] | msg.zero[1]);

    // The same device written in upper case: unchanged.
    std::vector<std::string> upper = kExample;
    upper[0] = "MAC:00-11-22-AA-BB-CC";
    driver.Feed(Reply(upper));
    // Port, address and firmware are compared; the name is not.
    std::vector<std::string> changed = kExample;
    changed[4] = "WEBPORT:65616"; // low 16 bits: 80
    changed[1] = "MODEL:M2";
    driver.Feed(Reply(changed));
    changed[4] = "WEBPORT:8080";
    driver.Feed(Reply(changed));
    // 1 is a new device, 3 an unchanged one, 2 a changed one. The third reply stays at 3 because
    // 65616 - 65536 = 80 is the stored port and a new model alone does not count.
    const unsigned expected[] = {1, 3, 3, 2};
    ASSERT_EQ(4u, driver.reports.size());
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(expected[i], driver.reports[i].nStatus) << i;
    // Even with status 3 the record carries the new name.
    EXPECT_STREQ("M2", driver.reports[2].msg.name);
    EXPECT_EQ(1u, traces.Count(">> http_port 80 8080 \n"));
    EXPECT_EQ(1u, traces.Count(">> mac 00:11:22:AA:BB:CC 00:11:22:AA:BB:CC \n"));

    // Long values are cut to their fields.
    std::vector<std::string> longer = kExample;
    longer[0] = "MAC:00-11-22-33-44-55-66-77";
    // 206 bytes with the key, below the parser's limit of 259, so the cut to 127 comes from the
    // record's field and not from the parse.
    longer[1] = "MODEL:" + std::string(200, 'm');
    longer[2] = "SERIAL:" + std::string(40, 's');
    longer[3] = "IPADR:" + std::string(20, '9');
    longer[5] = "SOFTVERSION:" + std::string(30, 'f');
    longer.push_back("EXTRA:kept");
    driver.Feed(Reply(longer));
    ASSERT_EQ(5u, driver.reports.size());
    const _SONY_DISCOVERY_MSG& cut = driver.reports[4].msg;
    EXPECT_EQ(std::string(127, 'm'), cut.name);
    EXPECT_EQ(std::string(127, 'm'), cut.model);
    EXPECT_EQ(std::string(27, 's'), cut.serial);
    EXPECT_EQ(std::string(15, '9'), cut.ip);
    EXPECT_STREQ("00:11:22:33:44:55:6", cut.mac);
    EXPECT_EQ(std::string(23, 'f'), cut.fw);
    EXPECT_EQ("kept", driver.Params()["EXTRA"]) << "other keys stay in the params map";
}

TEST(SonyReply, RepliesThatAreDropped)
{
    CTraceCapture traces;
    CTestSony driver;
    // Each round leaves out one key. Every one of them is required, so each round must give one
    // missing-key trace and no report.
    for (size_t nSkip = 0; nSkip < kExample.size(); ++nSkip)
    {
        std::vector<std::string> fields;
        for (size_t i = 0; i < kExample.size(); ++i)
            if (i != nSkip)
                fields.push_back(kExample[i]);
        driver.Feed(Reply(fields));
    }
    EXPECT_EQ(kExample.size(), traces.Count(kMissingTrace));
    // The last round lacked only SOFTVERSION. Its pairs were stored although the reply was
    // dropped.
    EXPECT_EQ("1", driver.Params()["SERIAL"]) << "the map keeps the pairs of the last reply";

    // Three replies that yield no pairs: the leading byte alone, a NUL right after it, and no
    // bytes at all.
    driver.Feed("\x02");
    driver.Feed(std::string("\x02\0MAC:1", 7));
    driver.Feed("");
    EXPECT_EQ(3u, traces.Count(kEmptyTrace));

    std::string sProbe("\x02" "ENQ:allinfo\xFF\x03", 14);
    driver.Feed(sProbe);
    // A complete reply, dropped only because the error code is not zero.
    driver.Feed(Reply(kExample), 10040);
    std::vector<std::string> noMac = kExample;
    // The key is present but empty: no missing-key trace is added, yet nothing is reported.
    noMac[0] = "MAC:";
    driver.Feed(Reply(noMac));
    EXPECT_TRUE(driver.reports.empty());
    EXPECT_EQ(kExample.size(), traces.Count(kMissingTrace));
}

TEST(SonyReply, ResultText)
{
    _SONY_DISCOVERY_MSG msg;
    memset(&msg, 0, sizeof(msg));
    strcpy(msg.name, "SNC\"1");
    strcpy(msg.model, "SNC\"1");
    strcpy(msg.ip, "10.0.0.5");
    strcpy(msg.mac, "00:11:22:AA:BB:CC");
    strcpy(msg.fw, "1.0");
    // The largest 16-bit port; printed as a signed 16-bit number it would come out as -1.
    msg.http_port = 65535;
    char szText[8192];
    FormatSonyResult(msg, szText, sizeof(szText));
    EXPECT_STREQ("<?xml version=\"1.0\" encoding=\"UTF-8\" ?><discovery ver=\"1.0\"><info mf=\"Sony\" "
                 "ip=\"10.0.0.5\" mac=\"00:11:22:AA:BB:CC\" name=\"SNC&quot;1\" model=\"SNC&quot;1\" "
                 "http_port=\"65535\" fw=\"1.0\" /></discovery>",
                 szText);

    // The same record sent through the search object must reach the host callback as exactly the
    // text formatted above.
    CNivora search;
    search.StartSearch(0, &OnHostResult, 0, 7);
    CNivora::OnDeviceFound(DEVICE_TYPE_SONY, &msg, sizeof(msg), 1, &search);
    EXPECT_EQ(VENDOR_SONY, g_nVendor);
    EXPECT_EQ(szText, g_sReceived);
}
