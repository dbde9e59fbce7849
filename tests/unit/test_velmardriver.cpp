// The Velmar driver itself: its answers to start and stop and the order in
// which its stop ends the socket set and the discovery thread. Opens sockets
// on the bed's adapters.
#include "deviceinfo.h"
#include "tracecapture.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace {

void __stdcall IgnoreReply(unsigned, const void*, unsigned, unsigned, void*) {}

typedef CProbeCounting<CVelmarDevice> CWatchedVelmar;

// The thread-end lines among the traces, in their order.
std::vector<std::string> EndLines(const CTraceCapture& traces)
{
    return traces.LinesWith("Thread 종료");
}

} // namespace

TEST(VelmarDriver, StartStopAnswersAndCloseBeforeStop)
{
    CTraceCapture traces;
    CWatchedVelmar driver;
    EXPECT_EQ(1, driver.Stop()) << "stop of a stopped driver";
    ASSERT_EQ(0, driver.Start(0, &IgnoreReply, nullptr));
    EXPECT_EQ(1, driver.Start(0, &IgnoreReply, nullptr)) << "start of a running driver";
    ASSERT_TRUE(WaitFor([&] { return driver.nProbes >= 1; }));
    EXPECT_TRUE(driver.IsRunning());

    // The stop closes the socket set (its completion thread ends) before the
    // discovery thread writes its end trace, whose own close then finds the
    // set closed.
    traces.Clear();
    EXPECT_EQ(0, driver.Stop());
    EXPECT_EQ((std::vector<std::string>{"CUniCastSocket::CompletionThread 종료\n",
                                        "\n\nCVelmarDevice::_DiscoveryThread 종료\n"}),
              EndLines(traces));
    EXPECT_FALSE(driver.IsRunning());
    EXPECT_EQ(1, driver.Stop());

    // A stopped driver starts again.
    ASSERT_EQ(0, driver.Start(0, &IgnoreReply, nullptr));
    ASSERT_TRUE(WaitFor([&] { return driver.nProbes >= 2; }));
    EXPECT_EQ(0, driver.Stop());
}
