// The lifecycle shared by the family drivers, over a driver of the tests' own.
#include "fakedriver.h"
#include "tracecapture.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace {

struct REPORT
{
    unsigned nType;
    unsigned nStatus;
    unsigned nLength;
    FAKE_RECORD record;
    void* pContext;
};

struct CRecorder : CReportList<REPORT>
{
    static void __stdcall OnFound(unsigned nType, const void* pRecord, unsigned nLength, unsigned nStatus,
                                  void* pContext)
    {
        REPORT report{nType, nStatus, nLength, *static_cast<const FAKE_RECORD*>(pRecord), pContext};
        static_cast<CRecorder*>(pContext)->Add(report);
    }
};

} // namespace

TEST(DriverLifecycle, StartStopAnswersAndThreadEnd)
{
    CTraceCapture traces;
    CRecorder first, second;
    CFakeDriver driver(3, 10000);

    EXPECT_EQ(1, driver.Stop()) << "stop of a stopped driver";
    ASSERT_EQ(0, driver.Start(0, &CRecorder::OnFound, &first));
    EXPECT_TRUE(driver.IsRunning());
    EXPECT_EQ(1, driver.Start(0, &CRecorder::OnFound, &second)) << "second start of a running driver";
    ASSERT_TRUE(WaitFor([&] { return driver.nProbes >= 1; }));

    // The callback of the first start is kept.
    CFakeScript script;
    driver.feed = [&](FAKE_RECORD& r) { return script.Next(r); };
    script.Push(MakeFakeRecord("00:11:22:33:44:55", "10.0.0.2", "1.0", "cam"));
    ASSERT_TRUE(WaitFor([&] { return first.Count() == 1; }));
    EXPECT_EQ(0u, second.Count());

    // A stop during the 10 s wait returns at once, after the socket and its
    // receive thread have ended.
    DWORD dwStart = GetTickCount();
    EXPECT_EQ(0, driver.Stop());
    EXPECT_LT(GetTickCount() - dwStart, 2000u);
    EXPECT_FALSE(driver.bSocketOpen);
    EXPECT_EQ(1, driver.nOpens);
    EXPECT_EQ(1, driver.nCloses);
    EXPECT_FALSE(driver.IsRunning());
    EXPECT_EQ(0u, driver.StoredCount()) << "a stop empties the device list";
    EXPECT_EQ(1u, traces.Count("CFakeDriver::_DiscoveryThread end"));
    EXPECT_EQ(1, driver.Stop());
}

TEST(DriverLifecycle, ProbesRepeatAtTheInterval)
{
    CRecorder recorder;
    CFakeDriver driver(3, 100);
    ASSERT_EQ(0, driver.Start(0, &CRecorder::OnFound, &recorder));
    ASSERT_TRUE(WaitFor([&] { return driver.nProbes >= 5; }));
    driver.Stop();
    int nProbes = driver.nProbes;
    DWORD dwSpan = driver.dwLastProbeTick - driver.dwFirstProbeTick;
    // n probes span n-1 intervals; allow for a slow scheduler, not for a
    // missing wait.
    EXPECT_GE(dwSpan, static_cast<DWORD>((nProbes - 1) * 100 - 30));
    Sleep(250);
    EXPECT_EQ(nProbes, driver.nProbes) << "no probe after the stop";
}

TEST(DriverLifecycle, ClassifiesByMacText)
{
    CTraceCapture traces;
    CRecorder recorder;
    CFakeScript script;
    CFakeDriver driver(3, 10000);
    driver.feed = [&](FAKE_RECORD& r) { return script.Next(r); };
    ASSERT_EQ(0, driver.Start(0, &CRecorder::OnFound, &recorder));

    const char* szMac = "00:11:22:33:44:55";
    struct
    {
        const char* szIp;
        const char* szFw;
        const char* szName;
        unsigned nStatus;
        const char* szStoredName;
    } const steps[] = {
        {"10.0.0.2", "1.0", "cam", 1, "cam"},     // new
        {"10.0.0.2", "1.0", "cam", 3, "cam"},     // identical
        {"10.0.0.2", "1.0", "renamed", 3, "cam"}, // a field that is not compared
        {"10.0.0.3", "1.0", "renamed", 2, "renamed"},
        {"10.0.0.3", "1.0", "renamed", 3, "renamed"},
        {"10.0.0.3", "2.0", "renamed", 2, "renamed"},
    };
    for (const auto& step : steps)
        script.Push(MakeFakeRecord(szMac, step.szIp, step.szFw, step.szName));
    script.Push(MakeFakeRecord("66:77:88:99:aa:bb", "10.0.0.9", "1.0", "other"));
    ASSERT_TRUE(WaitFor([&] { return recorder.Count() == 7; }));

    std::vector<REPORT> reports = recorder.Take();
    for (size_t i = 0; i < 6; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(3u, reports[i].nType);
        EXPECT_EQ(steps[i].nStatus, reports[i].nStatus);
        EXPECT_EQ(sizeof(FAKE_RECORD), reports[i].nLength);
        EXPECT_STREQ(steps[i].szName, reports[i].record.name) << "the callback gets the newest record";
        EXPECT_EQ(&recorder, reports[i].pContext);
    }
    EXPECT_EQ(1u, reports[6].nStatus);
    EXPECT_STREQ("renamed", driver.Stored(szMac).name);
    EXPECT_STREQ("2.0", driver.Stored(szMac).fw);
    EXPECT_EQ(1u, traces.Count(">> ip 10.0.0.2 10.0.0.3"));
    EXPECT_EQ(1u, traces.Count(">> fw 1.0 2.0"));

    // After a stop and a new start every device is new again.
    driver.Stop();
    script.Push(MakeFakeRecord(szMac, "10.0.0.3", "2.0", "renamed"));
    ASSERT_EQ(0, driver.Start(0, &CRecorder::OnFound, &recorder));
    ASSERT_TRUE(WaitFor([&] { return recorder.Count() == 1; }));
    EXPECT_EQ(1u, recorder.Take()[0].nStatus);
}

TEST(DriverLifecycle, NullCallbackReportsNothing)
{
    // Two drivers fed the same replies, one with a callback and one without.
    // A receive turn after the last record shows that the record was handled.
    struct CFeed
    {
        CFakeScript script;
        std::atomic<int> nTurns{0};
        bool Next(FAKE_RECORD& r)
        {
            ++nTurns;
            return script.Next(r);
        }
    } withCallback, withoutCallback;
    CRecorder recorder;
    CFakeDriver control(3, 10000);
    CFakeDriver silent(3, 10000);
    control.feed = [&](FAKE_RECORD& r) { return withCallback.Next(r); };
    silent.feed = [&](FAKE_RECORD& r) { return withoutCallback.Next(r); };
    ASSERT_EQ(0, control.Start(0, &CRecorder::OnFound, &recorder));
    ASSERT_EQ(0, silent.Start(0, nullptr, nullptr));
    ASSERT_TRUE(WaitFor([&] { return control.bSocketOpen && silent.bSocketOpen; }));

    const char* macs[] = {"00:11:22:33:44:55", "00:11:22:33:44:66", "00:11:22:33:44:55"};
    for (CFeed* pFeed : {&withCallback, &withoutCallback})
        for (const char* szMac : macs)
            pFeed->script.Push(MakeFakeRecord(szMac, "10.0.0.2", "1.0", "cam"));
    const int nBase = withoutCallback.nTurns;
    ASSERT_TRUE(WaitFor([&] { return recorder.Count() == 3 && withoutCallback.nTurns > nBase + 3; }));

    EXPECT_EQ(2u, control.StoredCount());
    EXPECT_EQ(0u, silent.StoredCount()) << "no callback: the reply is neither stored nor reported";
    std::vector<REPORT> reports = recorder.Take();
    ASSERT_EQ(3u, reports.size());
    EXPECT_EQ(1u, reports[0].nStatus);
    EXPECT_EQ(1u, reports[1].nStatus);
    EXPECT_EQ(3u, reports[2].nStatus);
    control.Stop();
    silent.Stop();
}

TEST(DriverLifecycle, NoCallbackAfterStopReturns)
{
    // A device answering without pause while the driver is stopped again and
    // again: the stop returns only when no callback runs or can come.
    struct CGate
    {
        std::atomic<bool> bStopped{false};
        std::atomic<int> nLate{0};
        std::atomic<int> nCalls{0};
        static void __stdcall OnFound(unsigned, const void*, unsigned, unsigned, void* pContext)
        {
            CGate* pThis = static_cast<CGate*>(pContext);
            ++pThis->nCalls;
            Sleep(0);
            if (pThis->bStopped)
                ++pThis->nLate;
        }
    } gate;
    CFakeDriver driver(3, 5);
    driver.nPauseMs = 0;
    driver.feed = [](FAKE_RECORD& r) {
        r = MakeFakeRecord("00:11:22:33:44:55", "10.0.0.2", "1.0", "cam");
        return true;
    };
    for (int i = 0; i < 50; ++i)
    {
        gate.bStopped = false;
        ASSERT_EQ(0, driver.Start(0, &CGate::OnFound, &gate));
        Sleep(i % 5);
        driver.Stop();
        gate.bStopped = true;
        Sleep(1);
    }
    EXPECT_GT(gate.nCalls, 0);
    EXPECT_EQ(0, gate.nLate);
}

TEST(DriverLifecycle, SendFailuresAndFaults)
{
    CTraceCapture traces;
    CRecorder recorder;

    // A failed resend ends the loop; the driver stays running until stopped,
    // and its socket set is closed.
    {
        CFakeDriver driver(3, 20);
        driver.probeResult = [](int n) { return n < 3; };
        ASSERT_EQ(0, driver.Start(0, &CRecorder::OnFound, &recorder));
        ASSERT_TRUE(WaitFor([&] { return driver.nCloses == 1; }));
        Sleep(100);
        EXPECT_EQ(3, driver.nProbes);
        EXPECT_TRUE(driver.IsRunning());
        EXPECT_EQ(0, driver.Stop());
    }
    // A failed first probe does not end the common loop.
    {
        CFakeDriver driver(3, 20);
        driver.probeResult = [](int n) { return n != 1; };
        ASSERT_EQ(0, driver.Start(0, &CRecorder::OnFound, &recorder));
        ASSERT_TRUE(WaitFor([&] { return driver.nProbes >= 3; }));
        EXPECT_EQ(0, driver.nCloses);
        driver.Stop();
    }
    // A fault in the thread body: error trace, socket set closed, no end
    // trace; the driver can be stopped and started again.
    {
        traces.Clear();
        CFakeDriver driver(3, 20);
        driver.nFaultAtProbe = 2;
        ASSERT_EQ(0, driver.Start(0, &CRecorder::OnFound, &recorder));
        ASSERT_TRUE(WaitFor([&] { return driver.nCloses == 1; }));
        EXPECT_EQ(1u, traces.Count("CFakeDriver::_DiscoveryThread fault"));
        EXPECT_EQ(0u, traces.Count("CFakeDriver::_DiscoveryThread end"));
        EXPECT_FALSE(driver.bSocketOpen);
        EXPECT_EQ(0, driver.Stop());
        driver.nFaultAtProbe = 0;
        ASSERT_EQ(0, driver.Start(0, &CRecorder::OnFound, &recorder));
        ASSERT_TRUE(WaitFor([&] { return driver.nProbes >= 3; }));
        EXPECT_EQ(0, driver.Stop());
    }
}

TEST(DriverLifecycle, UnlistedRoad)
{
    CTraceCapture traces;
    CRecorder recorder;
    CFakeScript script;
    CFakeDriver driver(5, 10000, CFakeDriver::kUnlisted);
    driver.feed = [&](FAKE_RECORD& r) { return script.Next(r); };
    EXPECT_EQ(0, driver.Stop());
    ASSERT_EQ(0, driver.Start(0, &CRecorder::OnFound, &recorder));
    EXPECT_EQ(1056, driver.Start(0, &CRecorder::OnFound, &recorder));
    for (int i = 0; i < 3; ++i)
        script.Push(MakeFakeRecord("00:11:22:33:44:55", "10.0.0.2", "1.0", "cam"));
    ASSERT_TRUE(WaitFor([&] { return recorder.Count() == 3; }));
    for (const REPORT& report : recorder.Take())
        EXPECT_EQ(1u, report.nStatus) << "no list: every reply is new";
    EXPECT_EQ(0, driver.Stop());
    EXPECT_EQ(0, driver.Stop());

    // A failed first probe ends the thread and closes the socket set.
    driver.probeResult = [](int) { return false; };
    ASSERT_EQ(0, driver.Start(0, &CRecorder::OnFound, &recorder));
    ASSERT_TRUE(WaitFor([&] { return driver.nCloses == 2; }));
    EXPECT_EQ(2, driver.nProbes) << "one probe per start";
    EXPECT_EQ(0, driver.Stop());
}
