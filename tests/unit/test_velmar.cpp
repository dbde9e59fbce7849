// The Velmar driver's record handling, without the network: cleaning,
// classification, customer models, result texts and command records.
#include "deviceinfo.h"
#include "searchobject.h"
#include "tracecapture.h"
#include "velmarmodels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds a full reply record. Zeroing it first leaves the fields not set here, such as
// customer_model, as empty texts. The copies are unbounded, so each argument must fit its field
// with its terminator.
_VELMAR_DISCOVERY_MSG MakeReply(const char* szMac, const char* szIp, const char* szName = "cam",
                                const char* szFw = "2.1.0", const char* szModel = "VLC-9999")
{
    _VELMAR_DISCOVERY_MSG msg;
    memset(&msg, 0, sizeof(msg));
    msg.command = VELMAR_CMD_REPLY;
    strcpy(msg.name, szName);
    strcpy(msg.mac, szMac);
    strcpy(msg.ip, szIp);
    strcpy(msg.http_port, "80");
    strcpy(msg.rtsp_port, "554");
    strcpy(msg.fw, szFw);
    strcpy(msg.ssl, "0");
    strcpy(msg.https_port, "443");
    strcpy(msg.model, szModel);
    strcpy(msg.cam_name, "cam0");
    strcpy(msg.linklocal_ip, "169.254.1.2");
    return msg;
}

// One callback as it arrived. The record is held by value, so tests can read it after Feed has
// returned.
struct REPORT
{
    unsigned nStatus;
    unsigned nLength;
    _VELMAR_DISCOVERY_MSG msg;
};

// Feeds datagrams straight into the handler, as the completion thread would.
class CTestVelmar : public CVelmarDevice
{
public:
    std::vector<REPORT> reports;

    // Sets by hand the state the handler needs, so that no Start call, socket or thread is
    // involved. OnFound casts the context back to CTestVelmar, so it has to be this very pointer.
    CTestVelmar()
    {
        m_bRunning = TRUE;
        m_pfnFound = &CTestVelmar::OnFound;
        m_pContext = this;
    }
    // Runs before the base class destructor, which therefore finds a driver that is not running
    // and has no callback into this half-destroyed object.
    ~CTestVelmar() override
    {
        m_bRunning = FALSE;
        m_pfnFound = nullptr;
    }

    // The handler works on a writable copy, so the caller's record stays as it was and can be fed
    // again. nLength must not exceed the 8192 bytes of the buffer; the bytes after the datagram
    // are zero.
    void Feed(const void* pData, size_t nLength)
    {
        std::vector<char> buffer(8192, '\0');
        memcpy(buffer.data(), pData, nLength);
        OnReceive(buffer.data(), static_cast<DWORD>(nLength), 0);
    }
    void Feed(const _VELMAR_DISCOVERY_MSG& msg) { Feed(&msg, sizeof(msg)); }
    void SetRunning(BOOL b) { m_bRunning = b; }

    static void __stdcall OnFound(unsigned nType, const void* pRecord, unsigned nLength, unsigned nStatus, void* pCtx)
    {
        EXPECT_EQ(0u, nType);
        REPORT report;
        report.nStatus = nStatus;
        report.nLength = nLength;
        // Reads a whole record whatever nLength says, so the driver has to pass a full one even
        // for a short datagram.
        memcpy(&report.msg, pRecord, sizeof(report.msg));
        static_cast<CTestVelmar*>(pCtx)->reports.push_back(report);
    }
};

} // namespace

TEST(VelmarRecord, ClassificationAndCleaning)
{
    CTraceCapture traces;
    CTestVelmar driver;

    driver.Feed(MakeReply("00:1C:63:00:00:01", "10.0.0.2", "front door"));
    driver.Feed(MakeReply("00:1C:63:00:00:01", "10.0.0.2", "renamed", "2.1.0", "VLC-8888"));
    driver.Feed(MakeReply("00:1c:63:00:00:01", "10.0.0.2")); // another device: case counts
    // Same MAC and IP as the first device, but RTSP port 8554 instead of 554. That makes it status
    // 2 (changed) once; fed again it is 3 (known), since the driver has stored the new port.
    _VELMAR_DISCOVERY_MSG moved = MakeReply("00:1C:63:00:00:01", "10.0.0.2");
    strcpy(moved.rtsp_port, "8554");
    driver.Feed(moved);
    driver.Feed(moved);

    ASSERT_EQ(5u, driver.reports.size());
    // 1 is a new device, 2 a changed one, 3 a known one. The second feed has a new name and model
    // yet yields 3: those two fields do not count as a change.
    const unsigned expected[] = {1, 3, 1, 2, 3};
    for (size_t i = 0; i < 5; ++i)
    {
        EXPECT_EQ(expected[i], driver.reports[i].nStatus) << i;
        EXPECT_EQ(576u, driver.reports[i].nLength);
    }
    EXPECT_STREQ("front", driver.reports[0].msg.name) << "a blank ends the name";
    EXPECT_STREQ("renamed", driver.reports[1].msg.name) << "the callback gets the new name";
    EXPECT_EQ(1u, traces.Count(">> 554 8554"));

    // Other commands, a driver that is not running, and an error are dropped.
    for (uint32_t nCommand : {1000u, 1004u, 1005u, 1007u, 1009u, 1011u, 1013u, 42u})
    {
        // The MAC is one the driver has not seen, so a message that got through would add a sixth
        // report.
        _VELMAR_DISCOVERY_MSG msg = MakeReply("00:1C:63:00:00:09", "10.0.0.9");
        msg.command = nCommand;
        driver.Feed(msg);
    }
    driver.SetRunning(FALSE);
    driver.Feed(MakeReply("00:1C:63:00:00:0A", "10.0.0.10"));
    driver.SetRunning(TRUE);
    EXPECT_EQ(5u, driver.reports.size());

    std::string sList;
    EXPECT_EQ(0, driver.GetDeviceListXml(sList));
    // Position 0 means the list begins with this text. It shows port 8554, so the list holds the
    // changed record and not the first one.
    EXPECT_EQ(0u, sList.find("<?xml version=\"1.0\" encoding=\"UTF-8\" ?><root><message cmd=\"discovery\" error=\"0\" "
                             "mac=\"00:1C:63:00:00:01\" ip=\"10.0.0.2\" rtsp_port=\"8554\""));
    EXPECT_NE(std::string::npos, sList.find("mac=\"00:1c:63:00:00:01\""));
    EXPECT_EQ(sList.size() - 7, sList.rfind("</root>"));
}

TEST(VelmarRecord, OddLengths)
{
    CTestVelmar driver;
    // 600 bytes: the first 576, whose last byte becomes NUL.
    std::vector<char> big(600, 'x');
    _VELMAR_DISCOVERY_MSG msg = MakeReply("00:1C:63:00:00:02", "10.0.0.3");
    // Fills the field to its last byte with no terminator, so the 31 characters expected below
    // show that one is put in.
    memset(msg.linklocal_ip, 'L', sizeof(msg.linklocal_ip));
    memcpy(big.data(), &msg, sizeof(msg));
    driver.Feed(big.data(), big.size());
    ASSERT_EQ(1u, driver.reports.size());
    EXPECT_EQ(std::string(31, 'L'), driver.reports[0].msg.linklocal_ip);

    // 100 bytes: byte 99 becomes NUL, the rest of the record is zero.
    std::vector<char> small(100, 'N');
    uint32_t nReply = VELMAR_CMD_REPLY;
    // The command has to be a valid reply or the datagram would be dropped. The name starts after
    // these 4 bytes and runs to byte 98, which gives 95 characters.
    memcpy(small.data(), &nReply, 4);
    driver.Feed(small.data(), small.size());
    ASSERT_EQ(2u, driver.reports.size());
    const _VELMAR_DISCOVERY_MSG& cut = driver.reports[1].msg;
    EXPECT_EQ(std::string(95, 'N'), cut.name);
    EXPECT_STREQ("", cut.mac);
    const char* p = reinterpret_cast<const char*>(&cut);
    for (size_t i = 99; i < sizeof(cut); ++i)
        ASSERT_EQ('\0', p[i]) << i;
}

TEST(VelmarRecord, CustomerModel)
{
    CTestVelmar driver;
    int nRowA = -1, nRowB = -1;
    // Looks for the first row where the customer's name differs from the built-in one; with equal
    // names the test could not tell which table was used. The asserts below stop an index of -1
    // from reaching the tables.
    for (int i = 0; i < VELMAR_MODEL_COUNT; ++i)
    {
        if (nRowA < 0 && strcmp(g_szVelmarModelNames[i], g_szVelmarCustomerModelsA[i]) != 0)
            nRowA = i;
        if (nRowB < 0 && strcmp(g_szVelmarModelNames[i], g_szVelmarCustomerModelsB[i]) != 0)
            nRowB = i;
    }
    ASSERT_GE(nRowA, 0);
    ASSERT_GE(nRowB, 0);
    // The tag in the firmware text picks the table: tag 0 uses A, tag 1 uses B. Tag 2, no tag or
    // an unknown model leaves the field as sent.
    std::string sFwA = std::string("2.0") + g_szVelmarFirmwareTags[0];
    std::string sFwB = std::string("2.0") + g_szVelmarFirmwareTags[1];
    std::string sFwC = std::string("2.0") + g_szVelmarFirmwareTags[2];

    struct
    {
        std::string sFw;
        const char* szModel;
        const char* szCustomer; // null: as the device sent it
    } const cases[] = {
        {sFwA, g_szVelmarModelNames[nRowA], g_szVelmarCustomerModelsA[nRowA]},
        {sFwB, g_szVelmarModelNames[nRowB], g_szVelmarCustomerModelsB[nRowB]},
        {sFwC, g_szVelmarModelNames[nRowA], nullptr},
        {sFwA, "NOT-A-MODEL", nullptr},
        {"2.0", g_szVelmarModelNames[nRowA], nullptr},
    };
    int nMac = 0;
    for (const auto& c : cases)
    {
        char szMac[20];
        // A fresh MAC per case makes each one a new device, and nMac doubles as the number of
        // reports expected so far.
        snprintf(szMac, sizeof(szMac), "00:1C:63:00:01:%02X", ++nMac);
        _VELMAR_DISCOVERY_MSG msg = MakeReply(szMac, "10.0.0.5", "cam", c.sFw.c_str(), c.szModel);
        strcpy(msg.customer_model, "asSent");
        driver.Feed(msg);
        ASSERT_EQ(static_cast<size_t>(nMac), driver.reports.size());
        EXPECT_STREQ(c.szCustomer ? c.szCustomer : "asSent", driver.reports.back().msg.customer_model) << c.sFw;
    }
}

TEST(VelmarRecord, ResultText)
{
    _VELMAR_DISCOVERY_MSG msg = MakeReply("00:1C:63:00:00:01", "10.0.0.2", "cam");
    char szText[8192];
    FormatVelmarResult(msg, szText, sizeof(szText));
    EXPECT_STREQ("<?xml version=\"1.0\" encoding=\"UTF-8\" ?><discovery ver=\"1.0\"><info mf=\"VeLMAR\" "
                 "ip=\"10.0.0.2\" mac=\"00:1C:63:00:00:01\" name=\"cam\" model=\"VLC-9999\" customer_model=\"\" "
                 "video_port=\"554\" http_port=\"80\" https_port=\"443\" ssl=\"0\" fw=\"2.1.0\" "
                 "linklocal_ip=\"169.254.1.2\" cam_name=\"cam0\" /></discovery>",
                 szText);

    strcpy(msg.name, "a\"b&c<d>");
    FormatVelmarResult(msg, szText, sizeof(szText));
    EXPECT_NE(nullptr, strstr(szText, " name=\"a&quot;b&amp;c&lt;d&gt;\" "));

    // Through the search object: a 100-byte record leaves the later fields empty.
    // The user value is a 32-bit long on x64 too: it cannot carry a pointer.
    static std::string sReceived;
    // A local struct cannot use the function's automatic variables, which is why sReceived is
    // static.
    struct CHost
    {
        static void __stdcall OnResult(unsigned nVendor, char* szXml, long lUser)
        {
            EXPECT_EQ(VENDOR_VELMAR, nVendor);
            EXPECT_EQ(77, lUser);
            sReceived.assign(szXml);
        }
    };
    CNivora search;
    search.StartSearch(0, &CHost::OnResult, 0, 77);
    msg = MakeReply("00:1C:63:00:00:01", "10.0.0.2");
    // The record has its ip, mac and model set, so their empty texts prove that nothing past the
    // given 100 bytes is read.
    CNivora::OnDeviceFound(DEVICE_TYPE_VELMAR, &msg, 100, 1, &search);
    EXPECT_NE(std::string::npos, sReceived.find("ip=\"\" mac=\"\" name=\"cam\" model=\"\""));
}

TEST(VelmarRecord, CommandRecords)
{
    // Left uninitialised: BuildCommandRecord has to write every byte itself, which the non-zero
    // count below checks.
    _VELMAR_DISCOVERY_MSG msg;
    // Exactly 12 digits get colons; other lengths are copied as they are and cut to 19 characters
    // plus the terminator.
    struct
    {
        const char* szMac;
        const char* szWritten;
    } const macs[] = {
        {"001A2B3C4D5E", "00:1A:2B:3C:4D:5E"},
        {"00:1A:2B:3C:4D:5E", "00:1A:2B:3C:4D:5E"},
        {"001A2B3C4D5", "001A2B3C4D5"},
        {"00-1a-2b-3c-4d-5e-6f-70-81", "00-1a-2b-3c-4d-5e-6"},
        {nullptr, ""},
    };
    for (const auto& m : macs)
    {
        CVelmarDevice::BuildCommandRecord(msg, VELMAR_CMD_ASSIGN_IP, m.szMac, "192.168.1.50", "assign");
        EXPECT_STREQ(m.szWritten, msg.mac);
    }
    CVelmarDevice::BuildCommandRecord(msg, VELMAR_CMD_ASSIGN_IP, "001A2B3C4D5E", "192.168.1.50", "assign-text");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&msg);
    // 0x03EC is 1004, stored low byte first.
    EXPECT_EQ(0, memcmp(p, "\xEC\x03\x00\x00", 4));
    EXPECT_STREQ("192.168.1.50", msg.ip);
    EXPECT_STREQ("assign-text", msg.assign_ip);
    size_t nNonZero = 0;
    for (size_t i = 0; i < sizeof(msg); ++i)
        nNonZero += p[i] != 0;
    // Two command bytes, 17 for the MAC with colons, 12 for the IP and 11 for "assign-text": 42 in
    // all.
    EXPECT_EQ(2 + 17 + 12 + 11u, nNonZero) << "every other byte is zero";

    // The IP is cut from 40 to 31 characters, and a null text must clear the "assign-text" left by
    // the call before.
    CVelmarDevice::BuildCommandRecord(msg, 1006, "001A2B3C4D5E", std::string(40, '9').c_str(), nullptr);
    EXPECT_EQ(1006u, msg.command);
    EXPECT_EQ(std::string(31, '9'), msg.ip);
    EXPECT_EQ(0, memcmp(msg.assign_ip, std::string(32, '\0').data(), 32));
}
