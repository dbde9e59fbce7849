#include "platform.h"
#include "multicastsocket.h"

#include "fakeadapters.h"
#include "sockettest.h"
#include "winsockstart.h"
#include "tracecapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// An address of the 224.0.0.x block, which routers do not forward, so the traffic stays on the
// local network.
const char kGroup[] = "224.0.0.251";

// Google Test calls SetUp once before the first test and TearDown once after the last, so Winsock
// stays started for the whole run.
class CWinsockEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        WSADATA data;
        StartWinsock(&data);
        ASSERT_EQ(MAKEWORD(2, 2), data.wVersion);
        // The first sockets start the platform's own helper threads, and the
        // first SCOPED_TRACE one of the test library's: start them here, so
        // that the tests count only the set's.
        {
            SCOPED_TRACE("warm-up");
        }
        CMultiCastSocket set;
        // The answers are not checked: this set only has to make the platform start its threads,
        // and the tests below do the checking.
        set.Open("224.0.0.251", FreePort());
        set.SendTo("warm-up", 7);
        // Gives the helper threads time to start before the first test takes its baseline.
        Sleep(100);
        set.Close();
        ThreadsOfThisProcess();
    }
    void TearDown() override { EndWinsock(); }
};
::testing::Environment* const g_pWinsock = ::testing::AddGlobalTestEnvironment(new CWinsockEnvironment);

using CRecordingSet = CRecording<CMultiCastSocket>;

// The addresses named by the skip traces, "CMultiCastSocket::Open ADDRESS
// skipped: STEP error CODE\n"; other lines as they are. The step and the code
// are the platform's: a bind of an address that the machine does not have
// succeeds under Wine (and the join fails), and fails on Windows.
std::vector<std::string> SkippedAddresses(const std::vector<std::string>& lines)
{
    const std::string sPrefix = "CMultiCastSocket::Open ";
    std::vector<std::string> out;
    for (const std::string& s : lines)
    {
        size_t nAddress = s.find(' ', sPrefix.size());
        size_t nError = s.rfind(" error ");
        bool bSkip = s.compare(0, sPrefix.size(), sPrefix) == 0 && nAddress != std::string::npos &&
                     nError != std::string::npos && s.size() > nError + 8 && s.back() == '\n' &&
                     s.find_first_not_of("0123456789", nError + 7) == s.size() - 1;
        if (bSkip)
        {
            // The step is cut out with its leading blank, here " skipped: bind". Cutting is done
            // only after the positions were found valid.
            std::string sStep = s.substr(nAddress, nError - nAddress);
            bSkip = sStep == " skipped: socket" || sStep == " skipped: bind" || sStep == " skipped: join";
        }
        // A line that does not match is kept whole, so an unexpected trace makes the caller's
        // comparison fail and is shown in it.
        out.push_back(bSkip ? s.substr(sPrefix.size(), nAddress - sPrefix.size()) : s);
    }
    return out;
}

// The first address of an up Ethernet adapter of the bed. The loopback
// adapter carries no multicast, so datagrams to the group are sent from here
// and come back through the multicast loopback.
std::string UpAddress()
{
    // ASSERT cannot be used in a function that returns a value, so the checks go on after a
    // failure and the last line must cope with an empty list.
    std::vector<SOCKADDR_IN> addresses;
    EXPECT_TRUE(ListEthernetAddresses(addresses, TRUE));
    EXPECT_FALSE(addresses.empty()) << "no up Ethernet adapter";
    return addresses.empty() ? "0.0.0.0" : inet_ntoa(addresses[0].sin_addr);
}

// Sends to the group from the up adapter: the set's socket there receives it.
class CGroupSender
{
public:
    explicit CGroupSender(const std::string& sAddress)
    {
        // Port 0 lets the system choose the sender's port, so it does not occupy the one under
        // test. The multicast interface is set as well because otherwise the routing table could
        // send the group's datagrams out through another adapter.
        EXPECT_TRUE(m_socket.Bind(Addr(sAddress.c_str()), 0));
        EXPECT_TRUE(m_socket.SetMulticastInterface(Addr(sAddress.c_str())));
    }
    bool Send(unsigned short port, const std::string& data) { return m_socket.SendTo(Addr(kGroup), port, data); }

private:
    CPlainSocket m_socket;
};

} // namespace

// ---------------------------------------------------------------- adapter walk

TEST(MultiCastSocketAdapters, EveryEthernetAdapterIsTakenUpOrNot)
{
    // 192.0.2.x is no address of the machine: each one that the open takes
    // is skipped with a trace, in list order.
    FAKE_LIST list;
    // Only the adapter type decides: down, lower-layer-down and dormant Ethernet adapters are
    // taken, while wireless, loopback, tunnel and other ones are left out even when up. The first
    // adapter shows that each of its addresses counts, and the one without addresses adds nothing.
    list.adapters = {
        {IF_TYPE_ETHERNET_CSMACD, IfOperStatusDown, {"127.0.0.1", "192.0.2.1"}},
        {IF_TYPE_IEEE80211, IfOperStatusUp, {"192.0.2.2"}},
        {IF_TYPE_SOFTWARE_LOOPBACK, IfOperStatusUp, {"192.0.2.3"}},
        {IF_TYPE_TUNNEL, IfOperStatusUp, {"192.0.2.4"}},
        {IF_TYPE_OTHER, IfOperStatusUp, {"192.0.2.5"}},
        {IF_TYPE_ETHERNET_CSMACD, IfOperStatusLowerLayerDown, {"192.0.2.6"}},
        {IF_TYPE_ETHERNET_CSMACD, IfOperStatusDormant, {"192.0.2.7"}},
        {IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp, {}},
        {IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp, {"192.0.2.8"}},
    };
    CFakeAdapters fake(list);

    std::vector<SOCKADDR_IN> addresses;
    ASSERT_TRUE(CMultiCastSocket::ListAdapterAddresses(addresses));
    std::vector<std::string> listed;
    for (const SOCKADDR_IN& a : addresses)
    {
        EXPECT_EQ(AF_INET, a.sin_family);
        EXPECT_EQ(0, a.sin_port);
        listed.push_back(inet_ntoa(a.sin_addr));
    }
    // The comparison includes the order, which is that of the adapters and of the addresses within
    // each.
    EXPECT_EQ((std::vector<std::string>{"127.0.0.1", "192.0.2.1", "192.0.2.6", "192.0.2.7", "192.0.2.8"}), listed);

    CTraceCapture traces;
    CMultiCastSocket set;
    ASSERT_TRUE(set.Open(kGroup, FreePort()));
    EXPECT_EQ((std::vector<std::string>{"192.0.2.1", "192.0.2.6", "192.0.2.7", "192.0.2.8"}),
              SkippedAddresses(traces.Lines()));
}

TEST(MultiCastSocketAdapters, UnreadableListFailsTheOpen)
{
    // The adapter list is read in two steps: a query for the size, which normally answers with an
    // overflow and the size needed, and a second one that fills the buffer. A size of 0 fails
    // whatever the first answer was, and success with a real size goes on to the second query.
    struct CASE
    {
        const char* szName;
        ULONG ulSizeResult;
        bool bZeroSize;
        ULONG ulFillResult;
        bool bOpens;
    } cases[] = {
        {"size query refused", ERROR_NOT_SUPPORTED, false, NO_ERROR, false},
        {"size 0 with overflow", ERROR_BUFFER_OVERFLOW, true, NO_ERROR, false},
        {"size 0 with success", NO_ERROR, true, NO_ERROR, false},
        {"list grew between the queries", ERROR_BUFFER_OVERFLOW, false, ERROR_BUFFER_OVERFLOW, false},
        {"second query fails", ERROR_BUFFER_OVERFLOW, false, ERROR_NOT_ENOUGH_MEMORY, false},
        {"size query answers success", NO_ERROR, false, NO_ERROR, true},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.szName);
        // Taken anew for each case, before the set exists, so that a thread left by one case is
        // not blamed on the next.
        const int nThreads = ThreadsOfThisProcess();
        FAKE_LIST list;
        list.adapters = {{IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp, {"127.0.0.1"}}};
        list.ulSizeResult = c.ulSizeResult;
        list.bZeroSize = c.bZeroSize;
        list.ulFillResult = c.ulFillResult;
        CFakeAdapters fake(list);
        unsigned short port = FreePort();

        CMultiCastSocket set;
        // The double negation reduces the answer to true or false, so that it can be compared with
        // the flag of the case.
        EXPECT_EQ(c.bOpens, !!set.Open(kGroup, port));
        // A failed open has ended its worker and freed the port.
        EXPECT_EQ(nThreads + (c.bOpens ? 1 : 0), ThreadsOfThisProcess());
        EXPECT_EQ(!c.bOpens, PortIsFree(Addr("127.0.0.1"), port));
        // Runs after failed opens too, where it must change nothing; the checks below hold for
        // both outcomes.
        set.Close();
        EXPECT_EQ(nThreads, ThreadsOfThisProcess());
        EXPECT_TRUE(PortIsFree(Addr("127.0.0.1"), port));
    }
}

// Having no Ethernet address at all is a success with an empty set, while having addresses of
// which none can join is a failure, as the next test shows.
TEST(MultiCastSocketAdapters, NoEthernetAddressOpensAnEmptySet)
{
    CGroupSender sender(UpAddress());
    FAKE_LIST list;
    list.adapters = {
        {IF_TYPE_IEEE80211, IfOperStatusUp, {"127.0.0.1"}},
        {IF_TYPE_SOFTWARE_LOOPBACK, IfOperStatusUp, {"127.0.0.1"}},
        {IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp, {}},
    };
    CFakeAdapters fake(list);
    CTraceCapture traces;
    const int nThreads = ThreadsOfThisProcess();
    unsigned short port = FreePort();

    CRecordingSet set;
    ASSERT_TRUE(set.Open(kGroup, port));
    // The worker runs even though there is no socket for it to serve.
    EXPECT_EQ(nThreads + 1, ThreadsOfThisProcess());
    EXPECT_EQ(1, set.SendTo("x", 1));
    ASSERT_TRUE(sender.Send(port, "nobody listens"));
    // Here the wait is meant to run out: the datagram was sent, but no socket of the set exists to
    // receive it.
    EXPECT_FALSE(set.WaitFor(1, 300));
    set.Close();
    EXPECT_EQ(nThreads, ThreadsOfThisProcess());
    // Adapters of other types are passed over silently; only an address that was tried and failed
    // writes a trace.
    EXPECT_TRUE(traces.Lines().empty());
}

TEST(MultiCastSocketAdapters, AnAddressThatCannotJoinIsSkipped)
{
    const int nThreads = ThreadsOfThisProcess();
    {
        // The others go on: the set is open and receives.
        const std::string sUp = UpAddress();
        // The good address stands between two bad ones, so the walk has to go on both after a
        // failure and after a success.
        CFakeAdapters fake({"192.0.2.1", sUp.c_str(), "192.0.2.2"});
        CTraceCapture traces;
        unsigned short port = FreePort();
        CRecordingSet set;
        ASSERT_TRUE(set.Open(kGroup, port));
        EXPECT_EQ((std::vector<std::string>{"192.0.2.1", "192.0.2.2"}), SkippedAddresses(traces.Lines()));
        CGroupSender sender(sUp);
        ASSERT_TRUE(sender.Send(port, "joined"));
        ASSERT_TRUE(set.WaitFor(1));
        EXPECT_EQ((std::vector<std::string>{"joined"}), set.Received());
    }
    {
        // With no address left the open fails and leaves nothing behind.
        CFakeAdapters fake({"192.0.2.1", "192.0.2.2"});
        CTraceCapture traces;
        CMultiCastSocket set;
        EXPECT_FALSE(set.Open(kGroup, FreePort()));
        EXPECT_EQ((std::vector<std::string>{"192.0.2.1", "192.0.2.2"}), SkippedAddresses(traces.Lines()));
        EXPECT_EQ(nThreads, ThreadsOfThisProcess());
        // Sending on a set that is not open also answers 1, so the return value never tells
        // whether anything was sent in these tests.
        EXPECT_EQ(1, set.SendTo("x", 1));
    }
}

// ---------------------------------------------------------------- open and close

TEST(MultiCastSocket, GroupTextThatIsNotADottedMulticastAddressFailsTheOpen)
{
    CFakeAdapters fake({"127.0.0.1"});
    const int nThreads = ThreadsOfThisProcess();
    const char* bad[] = {
        nullptr, "", "224.0.0", "224.0.0.251.1", "224.0.0.251 ", " 224.0.0.251", "224.0.0.256", "224..0.251",
        "224.0.0.", "0224.0.0.251", "224.00.0.251", "224.0.0.0x1", "+224.0.0.1", "224.0.0.-1", "1224.0.0.1",
        "3758096635", "0xE00000FB", "localhost", "::1", "ff02::fb",
        "10.77.1.254", "127.0.0.1", "0.0.0.0", "223.255.255.255", "240.0.0.1", "255.255.255.255",
    };
    for (const char* szGroup : bad)
    {
        SCOPED_TRACE(szGroup ? szGroup : "(null)");
        unsigned short port = FreePort();
        CTraceCapture traces;
        CMultiCastSocket set;
        EXPECT_FALSE(set.Open(szGroup, port));
        // Refused as text, before any socket: not by a join that fails.
        EXPECT_TRUE(traces.Lines().empty());
        EXPECT_EQ(nThreads, ThreadsOfThisProcess());
        EXPECT_TRUE(PortIsFree(Addr("127.0.0.1"), port));
    }
    const char* good[] = {"224.0.0.0", "224.0.0.251", "239.255.255.250", "239.255.255.255"};
    for (const char* szGroup : good)
    {
        SCOPED_TRACE(szGroup);
        CMultiCastSocket set;
        EXPECT_TRUE(set.Open(szGroup, FreePort()));
    }

    // A bad text closes an open set all the same.
    unsigned short port = FreePort();
    CMultiCastSocket set;
    ASSERT_TRUE(set.Open(kGroup, port));
    EXPECT_FALSE(PortIsFree(Addr("127.0.0.1"), port));
    EXPECT_FALSE(set.Open("224.0.0.251x", port));
    EXPECT_TRUE(PortIsFree(Addr("127.0.0.1"), port));
    EXPECT_EQ(nThreads, ThreadsOfThisProcess());
}

TEST(MultiCastSocket, OneWorkerForTheSetAndCloseEndsIt)
{
    const std::string sUp = UpAddress();
    // The same address three times gives the set three entries, so a thread for each would show as
    // nThreads + 3 and not + 1.
    CFakeAdapters fake({sUp.c_str(), sUp.c_str(), sUp.c_str()});
    const IN_ADDR up = Addr(sUp.c_str());
    CTraceCapture traces;
    const int nThreads = ThreadsOfThisProcess();
    unsigned short port1 = FreePort(), port2 = FreePort();
    {
        // Close and SendTo must also work on a set that was never opened.
        CMultiCastSocket never;
        never.Close();
        never.Close();
        EXPECT_EQ(1, never.SendTo("x", 1));
    }
    {
        CRecordingSet set;
        ASSERT_TRUE(set.Open(kGroup, port1));
        EXPECT_EQ(nThreads + 1, ThreadsOfThisProcess());
        EXPECT_FALSE(PortIsFree(up, port1));

        // An open of an open set closes it first.
        ASSERT_TRUE(set.Open(kGroup, port2));
        // Still one thread more than the baseline: the second open ended the first worker before
        // starting its own.
        EXPECT_EQ(nThreads + 1, ThreadsOfThisProcess());
        EXPECT_TRUE(PortIsFree(up, port1));
        CGroupSender sender(sUp);
        ASSERT_TRUE(sender.Send(port2, "second"));
        ASSERT_TRUE(set.WaitFor(1));

        set.Close();
        set.Close();
        EXPECT_EQ(nThreads, ThreadsOfThisProcess());
        EXPECT_TRUE(PortIsFree(up, port2));
        EXPECT_EQ(1, set.SendTo("x", 1));

        // Destruction closes an open set.
        ASSERT_TRUE(set.Open(kGroup, port1));
    }
    // Checked outside the block, after the destructor has run without a call of Close.
    EXPECT_EQ(nThreads, ThreadsOfThisProcess());
    EXPECT_TRUE(PortIsFree(up, port1));
    // The worker writes no trace.
    EXPECT_TRUE(traces.Lines().empty());
}

// ---------------------------------------------------------------- sending and receiving

TEST(MultiCastSocket, OwnSendsComeBackAndSendAlwaysAnswersOne)
{
    const std::string sUp = UpAddress();
    CFakeAdapters fake({sUp.c_str()});
    unsigned short port = FreePort();
    CRecordingSet set;
    ASSERT_TRUE(set.Open(kGroup, port));
    EXPECT_EQ(1, set.SendTo("query", 5));
    ASSERT_TRUE(set.WaitFor(1));
    EXPECT_EQ((std::vector<std::string>{"query"}), set.Received());

    // Every send fails: still 1, and the set goes on.
    std::string tooLong(70000, 'x');
    // The largest UDP payload over IPv4 is 65507 bytes, so 70000 cannot be sent, and neither can a
    // length of -1.
    EXPECT_EQ(1, set.SendTo(tooLong.data(), static_cast<int>(tooLong.size())));
    EXPECT_EQ(1, set.SendTo("x", -1));
    EXPECT_EQ(1, set.SendTo("again", 5));
    ASSERT_TRUE(set.WaitFor(2));
    // "again" directly follows "query", which proves that the two failed sends delivered nothing.
    EXPECT_EQ((std::vector<std::string>{"query", "again"}), set.Received());
    EXPECT_EQ(std::vector<int>(2, 0), set.Errors());
}

// A multicast DNS message may be 9000 bytes long (RFC 6762 section 17).
TEST(MultiCastSocket, DatagramsAreCutAt9000AndEmptyOnesAreNotDelivered)
{
    const std::string sUp = UpAddress();
    CFakeAdapters fake({sUp.c_str()});
    unsigned short port = FreePort();
    CTraceCapture traces;
    CRecordingSet set;
    ASSERT_TRUE(set.Open(kGroup, port));

    const size_t sizes[] = {1, 0, 8191, 8192, 0, 8999, 9000, 9001, 1, 12000, 9000};
    CGroupSender sender(sUp);
    std::vector<size_t> expected;
    for (size_t n : sizes)
    {
        ASSERT_TRUE(sender.Send(port, Pattern(n)));
        if (n == 0)
            continue;
        expected.push_back(n);
        ASSERT_TRUE(set.WaitFor(expected.size())) << n;
    }
    std::vector<std::string> received = set.Received();
    ASSERT_EQ(expected.size(), received.size());
    for (size_t i = 0; i < received.size(); ++i)
    {
        EXPECT_EQ(std::min<size_t>(expected[i], 9000), received[i].size()) << expected[i];
        EXPECT_TRUE(Pattern(received[i].size()) == received[i]) << expected[i];
    }
    EXPECT_EQ(std::vector<int>(received.size(), 0), set.Errors());
    EXPECT_TRUE(traces.Lines().empty());
}

TEST(MultiCastSocket, TwoSetsOnOnePortBothReceive)
{
    const std::string sUp = UpAddress();
    CFakeAdapters fake({sUp.c_str()});
    unsigned short port = FreePort();
    CRecordingSet first, second;
    ASSERT_TRUE(first.Open(kGroup, port));
    // The second set binds the same address and port while the first holds them, so the sockets
    // must allow sharing; each member socket then gets its own copy of a group datagram.
    ASSERT_TRUE(second.Open(kGroup, port));
    CGroupSender sender(sUp);
    ASSERT_TRUE(sender.Send(port, "both"));
    ASSERT_TRUE(first.WaitFor(1));
    ASSERT_TRUE(second.WaitFor(1));
    EXPECT_EQ((std::vector<std::string>{"both"}), first.Received());
    EXPECT_EQ((std::vector<std::string>{"both"}), second.Received());
}

// ---------------------------------------------------------------- concurrency

TEST(MultiCastSocket, TwoClosersDuringTrafficEachReturnOnAClosedSet)
{
    // A Close that never returns ends the program instead of hanging it.
    HANDLE hDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Ends the process outright, because a thread stuck in Close could never be joined.
    std::thread watchdog([hDone] {
        if (WaitForSingleObject(hDone, 60000) == WAIT_TIMEOUT)
        {
            fprintf(stderr, "TwoClosersDuringTrafficEachReturnOnAClosedSet: no end after 60 s\n");
            fflush(stderr);
            TerminateProcess(GetCurrentProcess(), 3);
        }
    });
    // The event is set before the join, or the watchdog would sleep out its minute, and it is
    // closed only after the thread has stopped waiting on it. Being declared before the sets, it
    // is destroyed after them, so a hang in their destructors is timed as well.
    struct CEndWatch
    {
        HANDLE h;
        std::thread& t;
        ~CEndWatch()
        {
            SetEvent(h);
            t.join();
            CloseHandle(h);
        }
    } endWatch{hDone, watchdog};

    const std::string sUp = UpAddress();
    CFakeAdapters fake({sUp.c_str(), sUp.c_str()});
    // The watchdog already runs and is part of this baseline; the churn thread starts later and is
    // not.
    const int nThreads = ThreadsOfThisProcess();

    // A handle released twice would close whatever handle took its number
    // meanwhile: this thread keeps taking fresh handles and checks them.
    std::atomic<bool> bChurn{true};
    std::atomic<int> nLostHandles{0};
    std::thread churn([&] {
        while (bChurn)
        {
            HANDLE hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            // SetEvent fails once the handle has been closed elsewhere. Using each handle 50 times
            // before its release widens the time in which that would show.
            for (int i = 0; i < 50; ++i)
                if (!SetEvent(hEvent))
                {
                    ++nLostHandles;
                    break;
                }
            CloseHandle(hEvent);
        }
    });

    // Whether the closers collide depends on timing, so the scene is repeated with a new set and
    // port each round.
    for (int nRound = 1; nRound <= 25; ++nRound)
    {
        SCOPED_TRACE(nRound);
        unsigned short port = FreePort();
        CRecordingSet set;
        ASSERT_TRUE(set.Open(kGroup, port));

        // Datagrams arrive and the set sends while it is closed.
        std::atomic<bool> bStop{false};
        std::thread flood([&] {
            CGroupSender sender(sUp);
            while (!bStop)
                sender.Send(port, "datagram");
        });
        std::thread sending([&] {
            while (!bStop)
                set.SendTo("x", 1);
        });
        // Traffic must be seen to flow before the set is closed, or the round would test a quiet
        // one.
        EXPECT_TRUE(set.WaitFor(2)); // no ASSERT: the threads must be joined

        std::atomic<int> nReady{0};
        auto closer = [&] {
            // Each closer reports itself and spins until both have done so, which lets the two
            // Close calls start at nearly the same moment.
            ++nReady;
            while (nReady < 2)
                ;
            set.Close();
        };
        std::thread first(closer), second(closer);
        first.join();
        second.join();
        // The worker has ended: the threads left are this test's (flood,
        // sending, churn besides those counted before).
        EXPECT_EQ(nThreads + 3, ThreadsOfThisProcess());

        // No datagram is delivered once Close has returned.
        size_t nDelivered = set.Count();
        Sleep(20);
        // The flood is still sending during the pause, so an unchanged count shows that deliveries
        // have stopped and not that nothing was sent.
        EXPECT_EQ(nDelivered, set.Count());
        // The senders are stopped only now, so SendTo has also run during and after Close. They
        // must be joined before the round ends, because they use its local variables.
        bStop = true;
        flood.join();
        sending.join();
        EXPECT_TRUE(PortIsFree(Addr(sUp.c_str()), port));
    }
    bChurn = false;
    churn.join();
    // Read after the join, when no other thread can change the count any more.
    EXPECT_EQ(0, nLostHandles.load());
}
