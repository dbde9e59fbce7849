// The ACTi driver's reply handling, without the network: length checks,
// cleaning, the binary port fields, classification and the result text.
#include "deviceinfo_acti.h"
#include "hostresult.h"
#include "searchobject.h"
#include "tracecapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds a reply whose unused bytes are zero and whose other fields are fixed. Two calls therefore
// differ in nothing but the arguments, which lets the classification test change one compared
// field at a time.
_ACTI_DISCOVERY_MSG MakeReply(const char* szMac, const char* szIp, int16_t nHttpPort = 80,
                              const char* szFw = "V1.2.03")
{
    _ACTI_DISCOVERY_MSG msg;
    memset(&msg, 0, sizeof(msg));
    strcpy(msg.text0, "ACTi");
    strcpy(msg.name, "lobby");
    strcpy(msg.model, "NVC-100");
    strcpy(msg.ip, szIp);
    strcpy(msg.text76, "255.255.255.0");
    strcpy(msg.mac, szMac);
    strcpy(msg.fw, szFw);
    msg.http_port = nHttpPort;
    msg.video_port = 6002;
    strcpy(msg.text192, "10.0.0.254");
    return msg;
}

// One call of the found callback. The record is held by value, so the checks can read it after the
// callback has returned.
struct REPORT
{
    unsigned nStatus;
    unsigned nLength;
    _ACTI_DISCOVERY_MSG msg;
};

// Feeds datagrams straight into the handler, as the receive thread would.
class CTestActi : public CActiDevice
{
public:
    std::vector<REPORT> reports;

    // Registers the object as its own callback context, so what OnReceive accepts comes back
    // through the static OnFound into reports.
    CTestActi()
    {
        m_pfnFound = &CTestActi::OnFound;
        m_pContext = this;
    }
    // Runs before reports is destroyed and before the base destructor, so the pointer to OnFound
    // is gone while the object is being taken apart.
    ~CTestActi() override { m_pfnFound = nullptr; }

    void Feed(const void* pData, size_t nLength, int nError = 0)
    {
        // The handler takes a writable buffer, so it gets a copy and a test can feed the same
        // message twice. nLength must not exceed 8192.
        std::vector<char> buffer(8192, '\0');
        memcpy(buffer.data(), pData, nLength);
        OnReceive(buffer.data(), static_cast<DWORD>(nLength), nError);
    }
    void Feed(const _ACTI_DISCOVERY_MSG& msg) { Feed(&msg, sizeof(msg)); }

    static void __stdcall OnFound(unsigned nType, const void* pRecord, unsigned nLength, unsigned nStatus, void* pCtx)
    {
        EXPECT_EQ(3u, nType);
        REPORT report;
        report.nStatus = nStatus;
        report.nLength = nLength;
        memcpy(&report.msg, pRecord, sizeof(report.msg));
        static_cast<CTestActi*>(pCtx)->reports.push_back(report);
    }
};

} // namespace

// The accepted length is exactly 268 bytes. The good record lies at the start of a 400-byte
// buffer, so the lengths 269 and 300 present a complete record that is merely too long.
TEST(ActiRecord, LengthsAndErrorsThatAreDropped)
{
    CTestActi driver;
    std::vector<char> data(400, '\0');
    _ACTI_DISCOVERY_MSG msg = MakeReply("02:4E:7C:00:00:01", "10.0.0.2");
    memcpy(data.data(), &msg, sizeof(msg));
    for (size_t n : {0u, 8u, 14u, 267u, 269u, 300u})
        driver.Feed(data.data(), n);
    // Length and content are right here; the nonzero error code alone makes the handler drop the
    // datagram.
    driver.Feed(&msg, sizeof(msg), 10054);
    driver.Feed("80503736", 8); // our own probe
    EXPECT_TRUE(driver.reports.empty());
    driver.Feed(msg);
    ASSERT_EQ(1u, driver.reports.size());
    EXPECT_EQ(268u, driver.reports[0].nLength);
}

// Status 1 is a MAC not seen before, 3 a known device whose compared fields are unchanged, 2 a
// known device with a changed port, firmware or address. Each feed from the fourth to the sixth
// changes one of these against the feed before it, so each 2 has a single cause.
TEST(ActiRecord, ClassificationByMacAndTraces)
{
    CTraceCapture traces;
    CTestActi driver;
    _ACTI_DISCOVERY_MSG msg = MakeReply("02:4E:7C:00:00:01", "10.0.0.2");
    driver.Feed(msg);
    driver.Feed(msg);
    _ACTI_DISCOVERY_MSG video = msg;
    video.video_port = 7000; // not compared
    strcpy(video.name, "renamed");
    driver.Feed(video);
    driver.Feed(MakeReply("02:4E:7C:00:00:01", "10.0.0.2", 8080));
    driver.Feed(MakeReply("02:4E:7C:00:00:01", "10.0.0.2", 8080, "V1.2.04"));
    driver.Feed(MakeReply("02:4E:7C:00:00:01", "10.0.0.3", 8080, "V1.2.04"));
    driver.Feed(MakeReply("02:4e:7c:00:00:01", "10.0.0.3")); // letter case: another device

    const unsigned expected[] = {1, 3, 3, 2, 2, 2, 1};
    ASSERT_EQ(7u, driver.reports.size());
    for (size_t i = 0; i < 7; ++i)
        EXPECT_EQ(expected[i], driver.reports[i].nStatus) << i;
    // Status 3 does not mean that the stored record is handed out: the changed video port and name
    // still reach the callback.
    EXPECT_EQ(7000, driver.reports[2].msg.video_port) << "the callback gets the new record";
    EXPECT_STREQ("renamed", driver.reports[2].msg.name);

    EXPECT_EQ(1u, traces.Count(">> http_port 80 8080 \n"));
    EXPECT_EQ(1u, traces.Count(">> fw_ver V1.2.03 V1.2.04 \n"));
    EXPECT_EQ(1u, traces.Count(">> ip 10.0.0.2 10.0.0.3 \n"));
    // The three feeds with status 2 each trace the MAC pair once; the unchanged and the new ones
    // do not.
    EXPECT_EQ(3u, traces.Count(">> mac 02:4E:7C:00:00:01 02:4E:7C:00:00:01 \n"));

    // Even with devices known, the call returns 0 and leaves the caller's string as it was.
    std::string sList = "untouched";
    EXPECT_EQ(0, driver.GetDeviceListXml(sList));
    EXPECT_EQ("untouched", sList);
}

// Each case edits a good message before it is fed and checks the record that is reported. The
// lambdas capture nothing, which is what lets them convert to the plain function pointers of the
// table.
TEST(ActiRecord, TextFieldsAreCleanedAndPortBytesKept)
{
    CTestActi driver;
    struct
    {
        const char* szLabel;
        void (*pfnEdit)(_ACTI_DISCOVERY_MSG&);
        void (*pfnCheck)(const _ACTI_DISCOVERY_MSG&);
    } const cases[] = {
        {"24 non-blank name characters keep 23",
         [](_ACTI_DISCOVERY_MSG& m) { memset(m.name, 'N', sizeof(m.name)); },
         [](const _ACTI_DISCOVERY_MSG& m) { EXPECT_EQ(std::string(23, 'N'), m.name); }},
        {"a blank or a brace ends a text",
         [](_ACTI_DISCOVERY_MSG& m) {
             strcpy(m.name, "front door");
             strcpy(m.fw, "V1}x");
         },
         [](const _ACTI_DISCOVERY_MSG& m) {
             EXPECT_STREQ("front", m.name);
             EXPECT_STREQ("V1", m.fw);
         }},
        {"CR and LF end a text",
         [](_ACTI_DISCOVERY_MSG& m) {
             strcpy(m.name, "ab\r\ncd");
             strcpy(m.model, "K\n1");
         },
         [](const _ACTI_DISCOVERY_MSG& m) {
             EXPECT_STREQ("ab", m.name);
             EXPECT_STREQ("K", m.model);
         }},
        {"port bytes 0A 0A and 0D 0A are numbers, not line ends",
         [](_ACTI_DISCOVERY_MSG& m) {
             // 0x0A0A is 10 * 256 + 10 = 2570. In little-endian memory 0x0A0D is the byte 0D
             // followed by 0A, the same bytes as a CR LF pair in a text.
             m.http_port = 0x0A0A;
             m.video_port = 0x0A0D;
         },
         [](const _ACTI_DISCOVERY_MSG& m) {
             EXPECT_EQ(2570, m.http_port);
             EXPECT_EQ(0x0A0D, m.video_port);
         }},
        {"port bytes FF FF are -1, 0A 00 is 10",
         [](_ACTI_DISCOVERY_MSG& m) {
             m.http_port = 10;
             m.video_port = -1;
         },
         [](const _ACTI_DISCOVERY_MSG& m) {
             EXPECT_EQ(10, m.http_port);
             EXPECT_EQ(-1, m.video_port);
         }},
        {"every text field filled to its last byte",
         [](_ACTI_DISCOVERY_MSG& m) {
             // These fills leave no terminator. The last byte of the field is given up for one, so
             // the expected texts are one character shorter than their fields.
             memset(m.ip, '1', sizeof(m.ip));
             memset(m.fw, 'F', sizeof(m.fw));
             memset(m.model, 'M', sizeof(m.model));
             memset(m.text0, 'T', sizeof(m.text0));
             memset(m.text76, 'T', sizeof(m.text76));
             memset(m.text192, 'T', sizeof(m.text192));
         },
         [](const _ACTI_DISCOVERY_MSG& m) {
             EXPECT_EQ(std::string(15, '1'), m.ip);
             EXPECT_EQ(std::string(19, 'F'), m.fw);
             EXPECT_EQ(std::string(7, 'M'), m.model);
             EXPECT_EQ(std::string(7, 'T'), m.text0);
             EXPECT_EQ(std::string(15, 'T'), m.text76);
             EXPECT_EQ(std::string(19, 'T'), m.text192);
         }},
    };
    // A MAC of its own makes each case a new device, and the running number is also the count of
    // reports expected so far. The sixth case gets 02:4E:7C:00:01:06.
    int nMac = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.szLabel);
        char szMac[20];
        snprintf(szMac, sizeof(szMac), "02:4E:7C:00:01:%02X", ++nMac);
        _ACTI_DISCOVERY_MSG msg = MakeReply(szMac, "10.0.0.5");
        c.pfnEdit(msg);
        driver.Feed(msg);
        // Stops the test if the message was dropped, because back() below needs the report of this
        // case.
        ASSERT_EQ(static_cast<size_t>(nMac), driver.reports.size());
        EXPECT_STREQ(szMac, driver.reports.back().msg.mac);
        c.pfnCheck(driver.reports.back().msg);
    }
}

// A blank, a line end or a brace ends a text, so a MAC field that begins with one is empty after
// cleaning, even if a proper address follows the blank.
TEST(ActiRecord, ReplyWithoutMacTextIsDropped)
{
    CTestActi driver;
    for (const char* szMac : {"", " 02:4E:7C:00:00:01", "\r\n", "}"})
        driver.Feed(MakeReply(szMac, "10.0.0.2"));
    EXPECT_TRUE(driver.reports.empty());
}

TEST(ActiRecord, ResultText)
{
    _ACTI_DISCOVERY_MSG msg = MakeReply("02:4E:7C:00:00:01", "10.0.0.2", -1);
    char szText[8192];
    FormatActiResult(msg, szText, sizeof(szText));
    EXPECT_STREQ("<?xml version=\"1.0\" encoding=\"UTF-8\" ?><discovery ver=\"1.0\"><info mf=\"ACTi\" "
                 "ip=\"10.0.0.2\" mac=\"02:4E:7C:00:00:01\" name=\"lobby\" model=\"NVC-100\" video_port=\"6002\" "
                 "http_port=\"-1\" fw=\"V1.2.03\" /></discovery>",
                 szText);

    // Through the search object, with the family's vendor bit.
    CNivora search;
    // The search comes first because this call passes in OnHostResult, through which the text
    // below arrives.
    search.StartSearch(0, &OnHostResult, 0, 7);
    // The name holds the characters that would break an XML attribute: & must arrive as &amp;, <
    // as &lt;, > as &gt; and the quote as &quot;.
    strcpy(msg.name, "a&b<c>\"");
    CNivora::OnDeviceFound(DEVICE_TYPE_ACTI, &msg, sizeof(msg), 1, &search);
    EXPECT_EQ(VENDOR_ACTI, g_nVendor);
    EXPECT_NE(std::string::npos, g_sReceived.find(" name=\"a&amp;b&lt;c&gt;&quot;\" "));
    // A short record reads as zeros behind what was handed over.
    CNivora::OnDeviceFound(DEVICE_TYPE_ACTI, &msg, 44, 1, &search);
    // The first 44 bytes take in name and model and stop before ip, so the later texts read as
    // empty and both ports as 0.
    EXPECT_NE(std::string::npos, g_sReceived.find(" ip=\"\" mac=\"\" name=\"a&amp;b&lt;c&gt;&quot;\" model=\"NVC-100\" "
                                                  "video_port=\"0\" http_port=\"0\" fw=\"\" "));
}
