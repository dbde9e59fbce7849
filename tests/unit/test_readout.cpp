// The read-out exports over a driver of the tests' own, and the shared
// checks of the maintenance exports.
#include "fakedriver.h"
#include "deviceinfofactory.h"
#include "searchobject.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

// Records what the driver was asked and writes a fixed record.
class CRecordingDriver : public CFakeDriver
{
public:
    explicit CRecordingDriver(unsigned nType) : CFakeDriver(nType, 10000) {}

    // The inputs are copied into the members before the record is written, so a test can read them
    // after the export has returned. A null text is kept as "<null>", which lets a test tell it
    // from an empty one. The return value is nResult, 104 unless a test changes it, and the tests
    // expect the exports to hand it back unchanged.
    int GetDeviceInfo(_CONNECT_INFO* pConnect, int nFlags, _DEVICE_INFO_W* pInfo) override
    {
        auto text = [](const wchar_t* s) { return s ? std::wstring(s) : std::wstring(L"<null>"); };
        sAddress = text(pConnect->szAddress);
        sUser = text(pConnect->szUser);
        sPassword = text(pConnect->szPassword);
        sProxyHost = text(pConnect->szProxyHost);
        sProxyUser = text(pConnect->szProxyUser);
        nPort = pConnect->nPort;
        nProxyPort = pConnect->nProxyPort;
        nSsl = pConnect->nSsl;
        this->nFlags = nFlags;
        // The stream index is an input that travels inside the record: it is read here and not
        // written.
        nStreamIndexSeen = pInfo->nStreamIndex;
        // Only the fields below are written. szStreamPath and nHttpsPort are left alone, so the
        // tests can see what the export itself leaves in them.
        wcscpy(pInfo->szAddress, L"10.0.0.7");
        // wcscpy checks no length, so a test that lengthens sModel or sMac must stay within the
        // record's arrays; the longest used here are 63 and 31 characters.
        wcscpy(pInfo->szModel, sModel.c_str());
        wcscpy(pInfo->szMac, sMac.c_str());
        pInfo->nRtspPort = 554;
        pInfo->nHttpPort = 80;
        pInfo->nModelNumber = 0x20003;
        // These are the six bytes of the MAC text 001C63010203 and two zero bytes. The length is
        // given because the data starts with a zero, where a string copy would stop.
        memcpy(pInfo->abMac, "\x00\x1c\x63\x01\x02\x03\x00\x00", 8);
        return nResult;
    }

    std::wstring sAddress, sUser, sPassword, sProxyHost, sProxyUser;
    unsigned nPort = 0, nProxyPort = 0, nSsl = 0, nStreamIndexSeen = 0;
    int nFlags = 0;
    int nResult = 104;
    std::wstring sModel = L"VLC-1000";
    std::wstring sMac = L"001C63010203";
};

int g_nCreated = 0;
_IDeviceInfo* CreateRecording(unsigned nType)
{
    // A refused type returns before the counter is raised, so g_nCreated counts only drivers that
    // were really built.
    if (nType != DEVICE_TYPE_ACTI && nType != DEVICE_TYPE_SONY)
        return nullptr;
    ++g_nCreated;
    Sleep(20); // widen the window for two first read-outs at once
    return new CRecordingDriver(nType);
}
bool DestroyRecording(_IDeviceInfo* p)
{
    // The type check comes before the cast: CreateRecording builds only these two types, so
    // anything else is refused and left undeleted.
    if (p->m_nDeviceType != DEVICE_TYPE_ACTI && p->m_nDeviceType != DEVICE_TYPE_SONY)
        return false;
    delete static_cast<CRecordingDriver*>(p);
    return true;
}
const CDeviceInfoFactory::HOOKS g_hooks = {&CreateRecording, &DestroyRecording};

class ReadOut : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_nCreated = 0;
        // The hooks go in before the handle exists, so a driver the search object asks for comes
        // from CreateRecording.
        CDeviceInfoFactory::SetHooks(&g_hooks);
        hSearch = Nivora_Initialize();
    }
    void TearDown() override
    {
        // The handle is destroyed while the hooks are still set, so that drivers left in its slots
        // go back to DestroyRecording.
        Nivora_Destroy(hSearch);
        CDeviceInfoFactory::SetHooks(nullptr);
    }
    CRecordingDriver* Driver(unsigned nType)
    {
        // The handle is the CNivora object itself and the slot is indexed by device type. An empty
        // slot gives nullptr. The cast to CRecordingDriver holds only while the fixture's hooks
        // are installed.
        return static_cast<CRecordingDriver*>(static_cast<CNivora*>(hSearch)->GetSlot(nType)->m_pDevice);
    }
    NIVORA_HANDLE hSearch = nullptr;
};

} // namespace

TEST_F(ReadOut, HandleAndTypeChecks)
{
    _DEVICE_INFO_W info;
    // With every byte 0x5A an untouched port reads 0x5A5A, so a write by a refused call would
    // show.
    memset(&info, 0x5A, sizeof(info));
    EXPECT_EQ(100, Nivora_GetDeviceInfoW(nullptr, DEVICE_TYPE_ACTI, L"x", 80, L"u", L"p", 0, 0, &info));
    // Type 1 and the null record would be wrong too, yet the answer is 100: the handle is checked
    // first.
    EXPECT_EQ(100, Nivora_GetDeviceInfoA(nullptr, 1, nullptr, 0, nullptr, nullptr, 0, 0, nullptr));
    EXPECT_EQ(0x5A5A, info.nRtspPort) << "a null handle touches no record";
    for (unsigned nType : {1u, 6u, 7u, 0xFFFFFFFFu})
    {
        // A bad type gives 101 with a usable record here and with a null one in the proxy form
        // below, so the type is judged without needing the record.
        EXPECT_EQ(101, Nivora_GetDeviceInfoW(hSearch, nType, L"x", 80, L"u", L"p", 0, 0, &info)) << nType;
        EXPECT_EQ(101, Nivora_GetDeviceInfoProxyA(hSearch, nType, "x", 80, "u", "p", 0, 0, nullptr, nullptr, 0,
                                                  nullptr, nullptr))
            << nType;
    }
    EXPECT_EQ(nullptr, static_cast<CNivora*>(hSearch)->GetSlot(1)->m_pDevice);
    EXPECT_EQ(0x5A5A, info.nRtspPort);
}

TEST_F(ReadOut, WideReadOutCreatesTheSlotDriver)
{
    _DEVICE_INFO_W info;
    memset(&info, 0, sizeof(info));
    wcscpy(info.szStreamPath, L"/caller");
    EXPECT_EQ(104, Nivora_GetDeviceInfoProxyW(hSearch, DEVICE_TYPE_ACTI, L"10.0.0.7", 8080, nullptr, nullptr, 1, 3,
                                              &info, L"proxy", 3128, L"pu", L"pp"));
    CRecordingDriver* pDriver = Driver(DEVICE_TYPE_ACTI);
    ASSERT_NE(nullptr, pDriver);
    EXPECT_EQ(L"10.0.0.7", pDriver->sAddress);
    EXPECT_EQ(L"<null>", pDriver->sUser) << "the wide form hands null texts on";
    EXPECT_EQ(L"<null>", pDriver->sPassword);
    EXPECT_EQ(L"proxy", pDriver->sProxyHost);
    EXPECT_EQ(8080u, pDriver->nPort);
    EXPECT_EQ(3128u, pDriver->nProxyPort);
    EXPECT_EQ(1u, pDriver->nSsl);
    EXPECT_EQ(3, pDriver->nFlags);
    EXPECT_STREQ(L"/caller", info.szStreamPath) << "fields the driver does not write stay";

    // The plain form has no proxy; the same driver serves it.
    EXPECT_EQ(104, Nivora_GetDeviceInfoW(hSearch, DEVICE_TYPE_ACTI, L"10.0.0.7", 80, L"u", L"p", 0, 0, &info));
    // The slot keeps its driver between read-outs: the pointer is the same and the hook ran once.
    // The null proxy host replaces the "proxy" recorded by the call before.
    EXPECT_EQ(pDriver, Driver(DEVICE_TYPE_ACTI));
    EXPECT_EQ(L"<null>", pDriver->sProxyHost);
    EXPECT_EQ(1, g_nCreated);

    // A later start starts that same driver, and a stop destroys it.
    EXPECT_EQ(0, Nivora_Start(hSearch, VENDOR_ACTI, nullptr, 0, 0));
    EXPECT_EQ(pDriver, Driver(DEVICE_TYPE_ACTI));
    EXPECT_TRUE(pDriver->IsRunning());
    // From here pDriver points to a destroyed object, so only the slot is looked at.
    EXPECT_EQ(0, Nivora_Stop(hSearch));
    EXPECT_EQ(nullptr, Driver(DEVICE_TYPE_ACTI));
}

TEST_F(ReadOut, AnsiReadOutConverts)
{
    _DEVICE_INFO_A info;
    // The filler is neither zero nor a terminator, so an empty szStreamPath and a zero nHttpsPort
    // prove that the export wrote those fields.
    memset(&info, 0x7E, sizeof(info));
    info.nStreamIndex = 2;
    EXPECT_EQ(104, Nivora_GetDeviceInfoA(hSearch, DEVICE_TYPE_SONY, "10.0.0.7", 80, nullptr, nullptr, 0, 0, &info));
    CRecordingDriver* pDriver = Driver(DEVICE_TYPE_SONY);
    ASSERT_NE(nullptr, pDriver);
    EXPECT_EQ(L"", pDriver->sUser) << "the ANSI form hands empty texts on";
    EXPECT_EQ(L"", pDriver->sProxyHost);
    EXPECT_EQ(2u, pDriver->nStreamIndexSeen);
    EXPECT_EQ(2u, info.nStreamIndex);
    EXPECT_STREQ("10.0.0.7", info.szAddress);
    EXPECT_STREQ("", info.szStreamPath) << "not written by the driver: from the zeroed wide record";
    EXPECT_STREQ("VLC-1000", info.szModel);
    EXPECT_STREQ("001C63010203", info.szMac);
    EXPECT_EQ(554, info.nRtspPort);
    EXPECT_EQ(0, info.nHttpsPort);
    EXPECT_EQ(0x20003u, info.nModelNumber);
    EXPECT_EQ(0, memcmp(info.abMac, "\x00\x1c\x63\x01\x02\x03\x00\x00", 8));

    // Over-long texts are cut to 62 bytes (MAC text 30).
    pDriver->sModel = std::wstring(63, L'M');
    // Both texts are one character over their limit: 63 becomes 62 and 31 becomes 30.
    pDriver->sMac = std::wstring(31, L'A');
    Nivora_GetDeviceInfoA(hSearch, DEVICE_TYPE_SONY, "10.0.0.7", 80, "u", "p", 0, 0, &info);
    EXPECT_EQ(std::string(62, 'M'), info.szModel);
    EXPECT_EQ(std::string(30, 'A'), info.szMac);
    EXPECT_EQ(L"u", pDriver->sUser);
}

TEST_F(ReadOut, AnsiReadOutInTheThreadCodePage)
{
    // A Korean thread converts in code page 949 both ways.
    std::thread worker([&] {
        // The locale is set for this worker only, and CP_THREAD_ACP follows it, so the other tests
        // keep their code page.
        SetThreadLocale(MAKELCID(0x412, SORT_DEFAULT));
        ASSERT_EQ(949u, [] {
            CPINFOEXW info;
            GetCPInfoExW(CP_THREAD_ACP, 0, &info);
            return info.CodePage;
        }());
        _DEVICE_INFO_A info;
        memset(&info, 0, sizeof(info));
        // The two bytes B0 A1 are one character in code page 949, U+AC00, which the driver must
        // receive as a single wide character.
        Nivora_GetDeviceInfoA(hSearch, DEVICE_TYPE_SONY, "10.0.0.7", 80, "\xB0\xA1", "p", 0, 0, &info);
        CRecordingDriver* pDriver = Driver(DEVICE_TYPE_SONY);
        EXPECT_EQ(L"\xAC00", pDriver->sUser);
        // 62 bytes of Korean: a cut never leaves half a character.
        pDriver->sModel = std::wstring(40, L'\xAC00');
        // Forty characters of two bytes make 80 bytes; the 62 that fit are exactly 31 characters.
        Nivora_GetDeviceInfoA(hSearch, DEVICE_TYPE_SONY, "10.0.0.7", 80, "u", "p", 0, 0, &info);
        EXPECT_EQ(62u, strlen(info.szModel));
        // The leading "a" shifts the pairs: 1 + 30 * 2 = 61 bytes fit, and the next character
        // would need bytes 62 and 63, so it is dropped whole.
        pDriver->sModel = L"a" + std::wstring(40, L'\xAC00');
        Nivora_GetDeviceInfoA(hSearch, DEVICE_TYPE_SONY, "10.0.0.7", 80, "u", "p", 0, 0, &info);
        EXPECT_EQ(61u, strlen(info.szModel));
    });
    worker.join();
}

TEST_F(ReadOut, TwoFirstReadOutsMakeOneDriver)
{
    auto readOut = [&] {
        _DEVICE_INFO_W info;
        memset(&info, 0, sizeof(info));
        Nivora_GetDeviceInfoW(hSearch, DEVICE_TYPE_ACTI, L"10.0.0.7", 80, L"u", L"p", 0, 0, &info);
    };
    // Both threads may find the slot empty; the Sleep in CreateRecording holds the first creation
    // open long enough for the second to arrive.
    std::thread a(readOut), b(readOut);
    a.join();
    b.join();
    EXPECT_EQ(1, g_nCreated);
}

TEST_F(ReadOut, MaintenanceChecks)
{
    EXPECT_EQ(6, Nivora_SetAssignIP(nullptr, VENDOR_VELMAR, "001A2B3C4D5E", "10.0.0.9", "x"));
    // VENDOR_ONVIF alone answers 50 below, so the 6 here shows that the handle is checked before
    // the family.
    EXPECT_EQ(6, Nivora_SetMaintenanceCmd(nullptr, VENDOR_ONVIF, 1006, "001A2B3C4D5E", "10.0.0.9"));
    // The refused masks are no family, a single family these exports do not serve, and two
    // families at once, even though VENDOR_VELMAR is one of them.
    for (unsigned nFamily : {0u, VENDOR_ONVIF, VENDOR_VELMAR | VENDOR_AXIS, VENDOR_ACTI})
    {
        EXPECT_EQ(50, Nivora_SetAssignIP(hSearch, nFamily, "001A2B3C4D5E", "10.0.0.9", "x")) << nFamily;
        EXPECT_EQ(50, Nivora_SetMaintenanceCmd(hSearch, nFamily, 1006, "001A2B3C4D5E", "10.0.0.9")) << nFamily;
    }
    EXPECT_EQ(nullptr, static_cast<CNivora*>(hSearch)->GetSlot(0)->m_pDevice) << "no slot driver is created";
}
