// The ONVIF driver itself: its answers to start, stop and the device list,
// the order of its thread's end, and how it leaves COM on the threads that
// create and destroy it. Opens sockets on the bed's adapters.
#include "comstate.h"
#include "deviceinfo_onvif.h"
#include "tracecapture.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

void __stdcall IgnoreReply(unsigned, const void*, unsigned, unsigned, void*) {}

typedef CProbeCounting<COnvifDevice> CWatchedOnvif;

// The thread-end lines among the traces, in their order.
std::vector<std::string> EndLines(const CTraceCapture& traces)
{
    return traces.LinesWith("Thread 종료");
}

// Runs fn on a thread of its own and waits for it.
void OnNewThread(const std::function<void()>& fn)
{
    std::thread thread(fn);
    thread.join();
}

} // namespace

TEST(OnvifDriver, StartStopAndListAnswers)
{
    CTraceCapture traces;
    CWatchedOnvif driver;
    EXPECT_EQ(0, driver.Stop()) << "stop of a stopped driver";
    ASSERT_EQ(0, driver.Start(0, &IgnoreReply, nullptr));
    EXPECT_EQ(1056, driver.Start(0, &IgnoreReply, nullptr)) << "start of a running driver";
    ASSERT_TRUE(WaitFor([&] { return driver.nProbes >= 1; }));
    EXPECT_TRUE(driver.IsRunning());

    std::string sList = "untouched";
    EXPECT_EQ(120, driver.GetDeviceListXml(sList));
    EXPECT_EQ("untouched", sList);

    // The thread closes the socket set, then writes its end trace.
    traces.Clear();
    EXPECT_EQ(0, driver.Stop());
    EXPECT_EQ((std::vector<std::string>{"CUniCastSocket::CompletionThread 종료\n", "COnvifDevice::_DiscoveryThread 종료\n"}),
              EndLines(traces));
    EXPECT_FALSE(driver.IsRunning());
    EXPECT_EQ(0, driver.Stop());

    // A stopped driver starts again.
    ASSERT_EQ(0, driver.Start(0, &IgnoreReply, nullptr));
    EXPECT_EQ(0, driver.Stop());
}

TEST(OnvifDriver, ComOnTheCreatingAndTheDestroyingThread)
{
    // Created and destroyed on one fresh thread: COM is as it was before.
    HRESULT hrDuring = S_OK, hrAfter = S_OK;
    OnNewThread([&] {
        COnvifDevice* pDriver = new COnvifDevice;
        hrDuring = ComState();
        delete pDriver;
        hrAfter = ComState();
    });
    EXPECT_EQ(RPC_E_CHANGED_MODE, hrDuring) << "the constructor enters an apartment";
    EXPECT_EQ(S_OK, hrAfter) << "the destructor leaves it";

    // On a thread already in an apartment the constructor's call succeeds
    // too (S_FALSE) and is undone once: the host's own initialisation stays.
    OnNewThread([&] {
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
        delete new COnvifDevice;
        hrAfter = ComState();
        CoUninitialize();
        hrDuring = ComState();
    });
    EXPECT_EQ(RPC_E_CHANGED_MODE, hrAfter);
    EXPECT_EQ(S_OK, hrDuring) << "one host uninitialisation is enough";

    // On a multithreaded thread the constructor's call fails: the destructor
    // leaves the host's initialisation alone.
    OnNewThread([&] {
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        delete new COnvifDevice;
        hrAfter = ComState();
        CoUninitialize();
    });
    EXPECT_EQ(S_FALSE, hrAfter) << "the host's multithreaded initialisation is kept";

    // Created on one thread, destroyed on another that has COM of its own:
    // the destroying thread keeps its initialisation, the creating thread
    // keeps the driver's, which only that thread could undo.
    std::mutex mutex;
    std::condition_variable cv;
    COnvifDevice* pDriver = nullptr;
    bool bDestroyed = false;
    HRESULT hrCreator = S_OK, hrDestroyer = S_OK;
    std::thread creator([&] {
        COnvifDevice* p = new COnvifDevice;
        std::unique_lock<std::mutex> lock(mutex);
        pDriver = p;
        cv.notify_all();
        cv.wait(lock, [&] { return bDestroyed; });
        hrCreator = ComState();
        CoUninitialize();
    });
    OnNewThread([&] {
        HRESULT hrOwn = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        COnvifDevice* p;
        {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait(lock, [&] { return pDriver != nullptr; });
            p = pDriver;
        }
        delete p;
        hrDestroyer = ComState();
        if (SUCCEEDED(hrOwn))
            CoUninitialize();
        std::lock_guard<std::mutex> lock(mutex);
        bDestroyed = true;
        cv.notify_all();
    });
    creator.join();
    EXPECT_EQ(S_FALSE, hrDestroyer) << "the destroying thread's own initialisation is kept";
    EXPECT_EQ(RPC_E_CHANGED_MODE, hrCreator) << "the creating thread stays in the driver's apartment";
}
