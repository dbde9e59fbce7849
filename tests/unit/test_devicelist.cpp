// The bound on a driver's device list: the shared classification over the
// tests' own driver with a small limit, and the Velmar driver at its default
// limit with the memory its list holds.
#include "platform.h"
#include "deviceinfo.h"
#include "fakedriver.h"
#include "heapbytes.h"
#include "tracecapture.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Both tests count this fragment rather than the whole line, because the whole line also names the
// driver and its limit.
const char kListFull[] = "device list full";

// The second using declaration makes the limit setter callable from a test, so the bound can be
// reached with three devices instead of 65536.
class CBoundedFake : public CFakeDriver
{
public:
    using CFakeDriver::CFakeDriver;
    using CDiscoveryDriver::SetDeviceListLimit;
};

struct CRecorder : CReportList<std::pair<std::string, unsigned>> // MAC, status
{
    // The context must be the recorder that was handed to Start, since it is cast back without a
    // check.
    static void __stdcall OnFound(unsigned, const void* pRecord, unsigned, unsigned nStatus, void* pContext)
    {
        // The MAC is copied into a std::string, so a report stays valid after the driver reuses
        // its record.
        static_cast<CRecorder*>(pContext)->Add({static_cast<const FAKE_RECORD*>(pRecord)->mac, nStatus});
    }
};

// Records fed one per receive turn.
struct CScript : CFakeScript
{
    // Firmware and name are fixed here, so a changed status can only come from the IP text.
    void Push(const char* szMac, const char* szIp) { CFakeScript::Push(MakeFakeRecord(szMac, szIp, "1.0", "cam")); }
};

} // namespace

TEST(DeviceList, DefaultLimit)
{
    EXPECT_EQ(65536u, CDiscoveryDriver::DEVICE_LIST_LIMIT);
}

TEST(DeviceList, NewDevicesBeyondTheLimitAreDropped)
{
    CTraceCapture traces;
    CRecorder recorder;
    CScript script;
    CBoundedFake driver(3, 10000);
    // The limit is set before Start, so the first record already meets it.
    driver.SetDeviceListLimit(3);
    // The lambda holds the script by reference; the script is declared before the driver and
    // therefore outlives it.
    driver.feed = [&](FAKE_RECORD& r) { return script.Next(r); };
    ASSERT_EQ(0, driver.Start(0, &CRecorder::OnFound, &recorder));

    struct
    {
        const char* szMac;
        const char* szIp;
        // Otherwise 1 is a new device, 2 a listed one with a changed address and 3 a listed one
        // unchanged.
        unsigned nStatus; // 0: dropped
    } const steps[] = {
        {"00:00:00:00:00:01", "10.0.0.1", 1},
        {"00:00:00:00:00:02", "10.0.0.2", 1},
        {"00:00:00:00:00:03", "10.0.0.3", 1},
        {"00:00:00:00:00:04", "10.0.0.4", 0}, // the list is full
        {"00:00:00:00:00:01", "10.0.0.1", 3}, // listed devices go on being classified
        {"00:00:00:00:00:02", "10.0.0.9", 2},
        {"00:00:00:00:00:05", "10.0.0.5", 0},
        {"00:00:00:00:00:04", "10.0.0.4", 0},
        {"00:00:00:00:00:02", "10.0.0.9", 3},
        {"00:00:00:00:00:03", "10.0.0.3", 3},
    };
    // Dropped steps reach no callback, so the wait below is for 7 reports out of 10 steps.
    size_t nReported = 0;
    for (const auto& step : steps)
    {
        script.Push(step.szMac, step.szIp);
        nReported += step.nStatus != 0;
    }
    // The last step is reported, so every earlier one has been handled.
    ASSERT_TRUE(WaitFor([&] { return recorder.Count() == nReported; }));
    std::vector<std::pair<std::string, unsigned>> reports = recorder.Take();
    // Indexes the reports, not the steps, so it stands still on a dropped step: the fifth step is
    // checked against reports[3].
    size_t n = 0;
    for (const auto& step : steps)
    {
        if (step.nStatus == 0)
            continue;
        SCOPED_TRACE(n);
        EXPECT_EQ(step.szMac, reports[n].first);
        EXPECT_EQ(step.nStatus, reports[n].second);
        ++n;
    }
    EXPECT_EQ(3u, driver.StoredCount());
    // Asking for a MAC that is not listed gives a record with empty text.
    EXPECT_STREQ("", driver.Stored("00:00:00:00:00:04").mac);
    // Three records were dropped by now (04, 05 and 04 again).
    EXPECT_EQ(1u, traces.Count(kListFull)) << "one trace per search";
    EXPECT_EQ(1u, traces.Count("CDiscoveryDriver(3): device list full (3), new devices dropped until the next start"));

    // A new search starts with an empty list and traces again once.
    driver.Stop();
    // Queued while the driver is stopped. 04, 05 and 06 fill the list, 07 and 08 are dropped, and
    // the second 04 is known, which makes four reports.
    for (const char* szMac : {"00:00:00:00:00:04", "00:00:00:00:00:05", "00:00:00:00:00:06", "00:00:00:00:00:07",
                              "00:00:00:00:00:08", "00:00:00:00:00:04"})
        script.Push(szMac, "10.0.1.1");
    ASSERT_EQ(0, driver.Start(0, &CRecorder::OnFound, &recorder));
    ASSERT_TRUE(WaitFor([&] { return recorder.Count() == 4; }));
    reports = recorder.Take();
    EXPECT_EQ("00:00:00:00:00:04", reports[0].first);
    EXPECT_EQ(1u, reports[0].second);
    EXPECT_EQ("00:00:00:00:00:06", reports[2].first);
    EXPECT_EQ("00:00:00:00:00:04", reports[3].first);
    EXPECT_EQ(3u, reports[3].second);
    // The capture spans both searches, so this is one trace from each.
    EXPECT_EQ(2u, traces.Count(kListFull));
    driver.Stop();
}

namespace {

// The Velmar driver, fed datagrams straight into its handler.
class CFedVelmar : public CVelmarDevice
{
public:
    size_t nNew = 0, nKnown = 0;

    // Sets by hand the state that the handler works with, so no socket or thread is opened and the
    // test controls each datagram.
    CFedVelmar()
    {
        m_bRunning = TRUE;
        m_pfnFound = &CFedVelmar::OnFound;
        m_pContext = this;
    }
    // Runs before the base destructors, which then see a stopped driver without a callback into
    // this half-destroyed object.
    ~CFedVelmar() override
    {
        m_bRunning = FALSE;
        m_pfnFound = nullptr;
    }
    // The device number is spread over the MAC and IP bytes, so different numbers give different
    // devices: 256 becomes 00:1C:00:00:01:00 at 10.0.1.0. The handler calls OnFound before it
    // returns, so the counters can be read without a wait.
    void Feed(unsigned nDevice)
    {
        _VELMAR_DISCOVERY_MSG msg;
        memset(&msg, 0, sizeof(msg));
        msg.command = VELMAR_CMD_REPLY;
        snprintf(msg.mac, sizeof(msg.mac), "00:1C:%02X:%02X:%02X:%02X", (nDevice >> 24) & 0xff,
                 (nDevice >> 16) & 0xff, (nDevice >> 8) & 0xff, nDevice & 0xff);
        snprintf(msg.ip, sizeof(msg.ip), "10.%u.%u.%u", (nDevice >> 16) & 0xff, (nDevice >> 8) & 0xff,
                 nDevice & 0xff);
        snprintf(msg.name, sizeof(msg.name), "NVR-CAM-%u", nDevice);
        strcpy(msg.fw, "2.1.0");
        strcpy(msg.model, "VLC-2100");
        OnReceive(reinterpret_cast<char*>(&msg), sizeof(msg), 0);
    }
    size_t Listed()
    {
        std::string sXml;
        GetDeviceListXml(sXml);
        size_t n = 0;
        // Searching on from nPos + 1 steps past the match just counted.
        for (size_t nPos = sXml.find("<message "); nPos != std::string::npos; nPos = sXml.find("<message ", nPos + 1))
            ++n;
        return n;
    }

    static void __stdcall OnFound(unsigned, const void*, unsigned, unsigned nStatus, void* pContext)
    {
        CFedVelmar* pThis = static_cast<CFedVelmar*>(pContext);
        ++(nStatus == DEVICE_STATUS_NEW ? pThis->nNew : pThis->nKnown);
    }
};

} // namespace

TEST(DeviceList, VelmarListHasACeilingAndIsReleased)
{
    const unsigned nLimit = static_cast<unsigned>(CDiscoveryDriver::DEVICE_LIST_LIMIT);
    CTraceCapture traces;
    // Read before the driver exists, so that the last check can compare against a heap without it.
    const size_t nHeapBefore = HeapBytesInUse();
    {
        CFedVelmar driver;
        for (unsigned i = 0; i < nLimit + 1000; ++i)
            driver.Feed(i);
        EXPECT_EQ(nLimit, driver.nNew);
        EXPECT_EQ(0u, driver.nKnown);
        // The numbers run 0, 700, up to 69300. Those for i up to 93 (65100) are listed; 94 to 99
        // start at 65800, beyond the limit, and are dropped without a callback.
        for (unsigned i = 0; i < 100; ++i)
            driver.Feed(i * 700);
        EXPECT_EQ(94u, driver.nKnown) << "listed devices are still reported";
        EXPECT_EQ(nLimit, driver.nNew);
        EXPECT_EQ(nLimit, driver.Listed());
        EXPECT_EQ(1u, traces.Count(kListFull));

        const size_t nHeapFull = HeapBytesInUse();
        printf("heap in use with %u Velmar devices listed: %zu KiB\n", nLimit, (nHeapFull - nHeapBefore) / 1024);
        // About 700 bytes a device (the 576-byte record, its MAC key and the
        // map node): the ceiling is some 45 MiB.
        EXPECT_GT(nHeapFull - nHeapBefore, size_t(nLimit) * 600);
        // For 65536 devices the two bounds are 37.5 MiB and 50 MiB.
        EXPECT_LT(nHeapFull - nHeapBefore, size_t(nLimit) * 800);
    }
    // The 512 KiB allow for small allocations that outlive the driver; a list left behind would
    // exceed them many times over.
    const size_t nHeapAfter = HeapBytesInUse();
    EXPECT_LT(nHeapAfter, nHeapBefore + 512 * 1024) << "the driver releases its list";
}
