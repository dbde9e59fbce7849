/*
 * Exercises CUniCastSocket, a set of UDP sockets with one per adapter address, over real Winsock
 * sockets. Tests open a set on a faked or the real adapter list, exchange datagrams with plain
 * sockets, and then look at what a recording set was given, what was traced and whether a port can
 * be bound again. The trace that the completion thread leaves at its end serves as a counter of
 * finished receiving sets, so the expected counts depend on which opens start a thread. Capture,
 * fakes and peers are locals of each test and are set up before the open they are meant to affect.
 */
#include "platform.h"
#include "unicastsocket.h"

#include "fakeadapters.h"
#include "sockettest.h"
#include "winsockstart.h"
#include "tracecapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Compared as a whole line, Korean text and newline included, so it has to change together with
// the text the thread traces.
const char kThreadEnd[] = "CUniCastSocket::CompletionThread 종료\n";

// The plain sockets of the tests live outside any set.
class CWinsockEnvironment : public ::testing::Environment
{
public:
    // Runs before the first test. A fatal failure here keeps googletest from running the tests at
    // all, rather than letting each of them fail on its own sockets.
    void SetUp() override
    {
        WSADATA data;
        StartWinsock(&data);
        ASSERT_EQ(MAKEWORD(2, 2), data.wVersion);
    }
    void TearDown() override { EndWinsock(); }
};
::testing::Environment* const g_pWinsock = ::testing::AddGlobalTestEnvironment(new CWinsockEnvironment);

// ---------------------------------------------------------------- adapter list

std::vector<SOCKADDR_IN> RealAddresses()
{
    std::vector<SOCKADDR_IN> addresses;
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and so compile only
    // in void functions. After a failure the callers' REQUIRE_ADAPTERS stops the test if too few
    // addresses came back.
    EXPECT_TRUE(CUniCastSocket::ListAdapterAddresses(addresses));
    return addresses;
}

// inet_ntoa answers a buffer that its next call on the same thread overwrites. Turning it into a
// std::string at once lets two results be held side by side.
std::string Dotted(const IN_ADDR& addr) { return inet_ntoa(addr); }

using CRecordingSet = CRecording<CUniCastSocket>;

// The test bed's host namespace has two up Ethernet adapters.
#define REQUIRE_ADAPTERS(list, n) \
    ASSERT_GE((list).size(), static_cast<size_t>(n)) << "up Ethernet addresses (the test bed's host namespace has two)"

} // namespace

// ---------------------------------------------------------------- adapter filter

TEST(UniCastSocketAdapters, OnlyUpEthernetAddressesAreTakenInListOrder)
{
    FAKE_LIST list;
    // The entries that must be dropped each miss on type or status and carry a 192.0.2.x
    // documentation address, so a wrongly accepted one shows up by its text. The ninth passes the
    // filter but has no address and must add nothing; the first and the last supply the three
    // expected ones.
    list.adapters = {
        {IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp, {"127.0.0.1", "127.0.0.2"}},
        {IF_TYPE_ETHERNET_CSMACD, IfOperStatusDown, {"192.0.2.1"}},
        {IF_TYPE_IEEE80211, IfOperStatusUp, {"192.0.2.2"}},
        {IF_TYPE_SOFTWARE_LOOPBACK, IfOperStatusUp, {"192.0.2.3"}},
        {IF_TYPE_TUNNEL, IfOperStatusUp, {"192.0.2.4"}},
        {IF_TYPE_OTHER, IfOperStatusUp, {"192.0.2.5"}},
        {IF_TYPE_ETHERNET_CSMACD, IfOperStatusLowerLayerDown, {"192.0.2.6"}},
        {IF_TYPE_ETHERNET_CSMACD, IfOperStatusDormant, {"192.0.2.7"}},
        {IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp, {}},
        {IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp, {"127.0.0.3"}},
    };
    CFakeAdapters fake(list);

    std::vector<SOCKADDR_IN> addresses;
    ASSERT_TRUE(CUniCastSocket::ListAdapterAddresses(addresses));
    std::vector<std::string> listed;
    for (const SOCKADDR_IN& a : addresses)
    {
        EXPECT_EQ(AF_INET, a.sin_family);
        EXPECT_EQ(0, a.sin_port);
        listed.push_back(Dotted(a.sin_addr));
    }
    EXPECT_EQ((std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3"}), listed);

    // An open takes exactly those, in that order.
    CTraceCapture traces;
    CUniCastSocket set;
    // With TRUE the set only sends and starts no completion thread, so the traces hold just one
    // line per bound address. Local port 0 lets the system choose.
    ASSERT_TRUE(set.OpenBroadcast(0, 9, TRUE));
    EXPECT_EQ((std::vector<std::string>{"127.0.0.1\n", "127.0.0.2\n", "127.0.0.3\n"}), traces.Lines());
    set.Close();
}

TEST(UniCastSocketAdapters, NoUsableAdapterOpensAnEmptySet)
{
    FAKE_LIST list;
    list.adapters = {
        {IF_TYPE_IEEE80211, IfOperStatusUp, {"192.0.2.2"}},
        {IF_TYPE_ETHERNET_CSMACD, IfOperStatusDown, {"192.0.2.1"}},
    };
    CFakeAdapters fake(list);
    CTraceCapture traces;

    CUniCastSocket set;
    // With no socket to bind or to send on, nothing can fail: both the open and the sends succeed
    // without putting a datagram on the wire.
    EXPECT_TRUE(set.OpenBroadcast(20001, 20000, FALSE));
    EXPECT_TRUE(set.SendToAll("x", 1));
    // Opening again closes the first empty set, which gives the first thread-end trace; the Close
    // below gives the second.
    EXPECT_TRUE(set.OpenTo("127.0.0.1", 9, 0));
    EXPECT_TRUE(set.SendToAll("x", 1));
    set.Close();
    // Both opens started a thread; nothing else was traced.
    EXPECT_EQ((std::vector<std::string>{kThreadEnd, kThreadEnd}), traces.Lines());
}

TEST(UniCastSocketAdapters, UnreadableListFailsTheOpen)
{
    struct CASE
    {
        const char* szName;
        // The list is read in two queries. This is the answer to the first, which asks for the
        // buffer size; ulFillResult is the answer to the second, which fills the buffer.
        ULONG ulSizeResult;
        bool bZeroSize;
        ULONG ulFillResult;
        // Expected outcome for the listing and for both kinds of open. Overflow is the normal
        // answer to the size query, yet success with a non-zero size must work too. Overflow on
        // the second query is a failure and is not retried.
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
        FAKE_LIST list;
        list.adapters = {{IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp, {"127.0.0.1"}}};
        list.ulSizeResult = c.ulSizeResult;
        list.bZeroSize = c.bZeroSize;
        list.ulFillResult = c.ulFillResult;
        CFakeAdapters fake(list);
        unsigned short port = FreePort();

        std::vector<SOCKADDR_IN> addresses;
        // The double negation turns a BOOL, which is an int, into a bool, so that any non-zero
        // answer compares equal to true.
        EXPECT_EQ(c.bOpens, !!CUniCastSocket::ListAdapterAddresses(addresses));

        CTraceCapture traces;
        CUniCastSocket set;
        EXPECT_EQ(c.bOpens, !!set.OpenBroadcast(port, 9, FALSE));
        // Called without a Close in between. Where opens succeed, this one ends the first open's
        // thread and leaves its own running, hence a count of 1; where they fail, both threads are
        // already gone, hence 2.
        EXPECT_EQ(c.bOpens, !!set.OpenTo("127.0.0.1", 9, port));
        // A failed open ends its thread before it answers.
        EXPECT_EQ(c.bOpens ? 1u : 2u, traces.Count(kThreadEnd));
        // Brings the successful case from 1 to 2 and must leave the failed cases at 2, since they
        // have no thread left to end.
        set.Close();
        EXPECT_EQ(2u, traces.Count(kThreadEnd));
        EXPECT_TRUE(PortIsFree(Addr("127.0.0.1"), port));
    }
}

// ---------------------------------------------------------------- open and close

TEST(UniCastSocket, BindFailureOnThirdAddressClosesEverything)
{
    // An exclusive holder of the third address's port makes that bind fail
    // (WSAEACCES). Not a non-local address: under Wine a UDP bind of any
    // address succeeds. And on another adapter than the first two: Wine binds
    // the wildcard address on the address's device, so holders on one device
    // (or on loopback) collide with every bind of the port.
    std::vector<SOCKADDR_IN> adapters = RealAddresses();
    REQUIRE_ADAPTERS(adapters, 2);
    const IN_ADDR first = adapters[0].sin_addr, third = adapters[1].sin_addr;
    const std::string sFirst = Dotted(first), sThird = Dotted(third);
    // The first address is listed twice so that two sockets are already bound when the third bind
    // fails. They can share address and port through address reuse.
    CFakeAdapters fake({sFirst.c_str(), sFirst.c_str(), sThird.c_str()});
    struct CASE
    {
        const char* szName;
        // Lambdas without captures convert to this plain function pointer, so one loop body can
        // check both ways of opening.
        BOOL (*pfnOpen)(CUniCastSocket&, unsigned short);
    } cases[] = {
        {"OpenBroadcast", [](CUniCastSocket& s, unsigned short port) { return s.OpenBroadcast(port, 9, FALSE); }},
        {"OpenTo", [](CUniCastSocket& s, unsigned short port) { return s.OpenTo("127.0.0.1", 9, port); }},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.szName);
        unsigned short port = FreePort();
        CPlainSocket holder;
        ASSERT_TRUE(holder.BindExclusive(third, port));

        CTraceCapture traces;
        CRecordingSet set;
        EXPECT_FALSE(c.pfnOpen(set, port));
        // The order tells the sequence: an address is traced before its bind is tried, the error
        // (10013 is WSAEACCES) names the address that failed, and the thread, started before the
        // binds, ends last.
        EXPECT_EQ((std::vector<std::string>{sFirst + "\n", sFirst + "\n", sThird + "\n",
                                            "GetLastError() = 10013, " + sThird + "\n", kThreadEnd}),
                  traces.Lines());
        // The two bound sockets are closed and the set is empty.
        EXPECT_TRUE(PortIsFree(first, port));
        EXPECT_TRUE(set.SendToAll("x", 1));
        set.Close();
        // Still 1: the failed open had already ended its thread, so this Close finds nothing to
        // do.
        EXPECT_EQ(1u, traces.Count(kThreadEnd));
    }
}

TEST(UniCastSocket, CloseOfAClosedSetChangesNothing)
{
    CTraceCapture traces;
    {
        CUniCastSocket never;
        never.Close();
        never.Close();
        EXPECT_TRUE(never.SendToAll("x", 1));
    }
    // Checked after the scope so that the destructor of the never opened set is covered as well as
    // its two Close calls.
    EXPECT_TRUE(traces.Lines().empty());

    CFakeAdapters fake({"127.0.0.1"});
    CUniCastSocket set;
    ASSERT_TRUE(set.OpenTo("127.0.0.1", 9, 0));
    set.Close();
    set.Close();
    EXPECT_EQ(1u, traces.Count(kThreadEnd));
}

TEST(UniCastSocket, OpenOfAnOpenSetClosesItFirst)
{
    std::vector<SOCKADDR_IN> adapters = RealAddresses();
    REQUIRE_ADAPTERS(adapters, 1);
    const IN_ADDR a = adapters[0].sin_addr;
    unsigned short port1 = FreePort(), port2 = FreePort();
    CTraceCapture traces;
    CPlainSocket sender;
    {
        CRecordingSet set;
        ASSERT_TRUE(set.OpenBroadcast(port1, 9, FALSE));
        ASSERT_TRUE(sender.SendTo(a, port1, "first"));
        // The datagram must be delivered before the set is reopened; one still waiting in the
        // socket would be lost when that socket closes.
        ASSERT_TRUE(set.WaitFor(1));

        ASSERT_TRUE(set.OpenTo(Dotted(a).c_str(), 9, port2));
        EXPECT_EQ(1u, traces.Count(kThreadEnd));
        EXPECT_TRUE(PortIsFree(a, port1));
        ASSERT_TRUE(sender.SendTo(a, port2, "second"));
        // The recording outlives a reopen, so the count includes "first" from the previous opening
        // and 2 means that "second" has come.
        ASSERT_TRUE(set.WaitFor(2));

        // A send-only opening. It ends the second thread but starts none, so the next open leaves
        // the count at 2 and the third trace comes from the last, receiving set when it is
        // destroyed.
        ASSERT_TRUE(set.OpenBroadcast(port1, 9, TRUE));
        EXPECT_EQ(2u, traces.Count(kThreadEnd));
        EXPECT_TRUE(PortIsFree(a, port2));
        EXPECT_EQ((std::vector<std::string>{"first", "second"}), set.Received());

        ASSERT_TRUE(set.OpenBroadcast(port2, 9, FALSE));
        // The counterpart to the checks for a free port: it shows that PortIsFree does notice a
        // port held by a set.
        EXPECT_FALSE(PortIsFree(a, port2));
    }
    // Destruction closes the open set.
    EXPECT_EQ(3u, traces.Count(kThreadEnd));
    EXPECT_TRUE(PortIsFree(a, port2));
}

TEST(UniCastSocket, SendOnlySetHasNoThreadAndClosesItsSockets)
{
    std::vector<SOCKADDR_IN> adapters = RealAddresses();
    REQUIRE_ADAPTERS(adapters, 1);
    const IN_ADDR a = adapters[0].sin_addr;
    unsigned short port = FreePort();
    CTraceCapture traces;
    CRecordingSet set;

    // Taken before the open, as the baseline for the comparisons below.
    int nThreads = ThreadsOfThisProcess();
    ASSERT_TRUE(set.OpenBroadcast(port, 9, TRUE));
    EXPECT_EQ(nThreads, ThreadsOfThisProcess());
    EXPECT_FALSE(PortIsFree(a, port));

    CPlainSocket sender;
    ASSERT_TRUE(sender.SendTo(a, port, "unread"));
    // Absence can only be shown by waiting out the limit. The datagram was sent to a port the set
    // holds, but a send-only set hands nothing on.
    EXPECT_FALSE(set.WaitFor(1, 300));

    set.Close();
    EXPECT_EQ(0u, traces.Count(kThreadEnd));
    EXPECT_TRUE(PortIsFree(a, port));

    // For comparison: a receiving set adds its completion thread.
    ASSERT_TRUE(set.OpenBroadcast(port, 9, FALSE));
    // Exactly one more, however many adapters the machine has: the sockets of a set share one
    // completion thread.
    EXPECT_EQ(nThreads + 1, ThreadsOfThisProcess());
    set.Close();
    EXPECT_EQ(nThreads, ThreadsOfThisProcess());
}

TEST(UniCastSocket, TwoSetsShareOnePortThroughAddressReuse)
{
    std::vector<SOCKADDR_IN> adapters = RealAddresses();
    REQUIRE_ADAPTERS(adapters, 1);
    unsigned short port = FreePort();
    // All three stay open together, mixing a receiving, a send-only and an OpenTo set on one port.
    // Only the opens are checked, not which set would get a datagram.
    CUniCastSocket searching, command, another;
    EXPECT_TRUE(searching.OpenBroadcast(port, 9, FALSE));
    EXPECT_TRUE(command.OpenBroadcast(port, 9, TRUE));
    EXPECT_TRUE(another.OpenTo(Dotted(adapters[0].sin_addr).c_str(), 9, port));
}

// ---------------------------------------------------------------- receiving

TEST(UniCastSocket, EmptyDatagramIsTracedAndNotDelivered)
{
    std::vector<SOCKADDR_IN> adapters = RealAddresses();
    REQUIRE_ADAPTERS(adapters, 1);
    const IN_ADDR a = adapters[0].sin_addr;
    unsigned short port = FreePort();
    CTraceCapture traces;
    CRecordingSet set;
    ASSERT_TRUE(set.OpenBroadcast(port, 9, FALSE));

    CPlainSocket sender;
    // Each empty datagram is followed by one with text. The text arriving shows that the socket
    // went on receiving, and its place in the list shows that the empty one was not delivered
    // ahead of it. The second pair repeats this after a normal receive.
    ASSERT_TRUE(sender.SendTo(a, port, ""));
    ASSERT_TRUE(sender.SendTo(a, port, "after"));
    ASSERT_TRUE(set.WaitFor(1));
    ASSERT_TRUE(sender.SendTo(a, port, ""));
    ASSERT_TRUE(sender.SendTo(a, port, "again"));
    ASSERT_TRUE(set.WaitFor(2));
    EXPECT_EQ((std::vector<std::string>{"after", "again"}), set.Received());
    EXPECT_EQ(2u, traces.Count("hm...\n"));
}

TEST(UniCastSocket, DatagramsBeyond8191BytesAreCut)
{
    std::vector<SOCKADDR_IN> adapters = RealAddresses();
    REQUIRE_ADAPTERS(adapters, 1);
    const IN_ADDR a = adapters[0].sin_addr;
    unsigned short port = FreePort();
    CTraceCapture traces;
    CRecordingSet set;
    ASSERT_TRUE(set.OpenBroadcast(port, 9, FALSE));

    // Runs up to the limit and past it: 8191 is the longest taken whole, while 8192 and 9000
    // arrive as their first 8191 bytes. The closing 1 and 8191 show that a cut leaves neither
    // stale bytes nor a shortened buffer behind.
    const size_t sizes[] = {1, 8190, 8191, 8192, 9000, 1, 8191};
    CPlainSocket sender;
    for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); ++i)
    {
        ASSERT_TRUE(sender.SendTo(a, port, Pattern(sizes[i])));
        // Waiting after each send keeps one datagram under way at a time, so received[i] belongs
        // to sizes[i].
        ASSERT_TRUE(set.WaitFor(i + 1)) << sizes[i];
    }
    std::vector<std::string> received = set.Received();
    for (size_t i = 0; i < received.size(); ++i)
        EXPECT_EQ(Pattern(std::min<size_t>(sizes[i], 8191)), received[i]) << sizes[i];
    // Cut datagrams are handed over with error 0 like the whole ones; just the trace tells them
    // apart.
    EXPECT_EQ(std::vector<int>(received.size(), 0), set.Errors());
    // The two cut datagrams complete as failures.
    EXPECT_EQ(2u, traces.Count("hm...\n"));
}

TEST(UniCastSocket, OpenToWithSystemPortsGetsReplies)
{
    // Two sockets on the first adapter address: a socket reaches only its
    // own subnet under Wine, so the peer sits on that address as well.
    std::vector<SOCKADDR_IN> adapters = RealAddresses();
    REQUIRE_ADAPTERS(adapters, 1);
    const IN_ADDR a = adapters[0].sin_addr;
    const std::string sAddress = Dotted(a);
    // Listing one address twice gives two sockets that differ in nothing but the port the system
    // picks for each.
    CFakeAdapters fake({sAddress.c_str(), sAddress.c_str()});
    CPlainSocket peer;
    ASSERT_TRUE(peer.Bind(a, 0));

    CRecordingSet set;
    ASSERT_TRUE(set.OpenTo(sAddress.c_str(), peer.Port(), 0));
    ASSERT_TRUE(set.SendToAll("probe", 5));
    // A std::set merges equal ports, so a size of 2 proves that the two datagrams came from
    // different sockets.
    std::set<unsigned short> ports;
    for (int i = 0; i < 2; ++i)
    {
        std::string data;
        SOCKADDR_IN from;
        ASSERT_TRUE(peer.Receive(data, from));
        EXPECT_EQ("probe", data);
        EXPECT_EQ(sAddress, Dotted(from.sin_addr));
        EXPECT_NE(0, from.sin_port);
        ports.insert(ntohs(from.sin_port));
        // Answers to the exact address and port the probe came from, so each of the two sockets
        // gets its own reply.
        ASSERT_TRUE(peer.SendTo(from, "reply"));
    }
    // One system-chosen port per socket, one datagram per socket.
    EXPECT_EQ(2u, ports.size());
    std::string extra;
    SOCKADDR_IN from;
    EXPECT_FALSE(peer.Receive(extra, from, 300));

    ASSERT_TRUE(set.WaitFor(2));
    EXPECT_EQ(std::vector<std::string>(2, "reply"), set.Received());
}

TEST(UniCastSocket, BroadcastGoesOutOfEveryAddressFromTheLocalPort)
{
    std::vector<SOCKADDR_IN> adapters = RealAddresses();
    REQUIRE_ADAPTERS(adapters, 1);
    CPlainSocket listener;
    ASSERT_TRUE(listener.Bind(Addr("0.0.0.0"), 0));
    unsigned short destPort = listener.Port();
    unsigned short localPort = FreePort();

    CUniCastSocket set;
    ASSERT_TRUE(set.OpenBroadcast(localPort, destPort, FALSE));
    ASSERT_TRUE(set.SendToAll("hello", 5));

    std::multiset<std::string> senders;
    std::string data;
    SOCKADDR_IN from;
    // Reads until nothing comes for the time limit instead of stopping at the expected number, so
    // surplus datagrams are caught too.
    while (listener.Receive(data, from, 500))
    {
        EXPECT_EQ("hello", data);
        EXPECT_EQ(localPort, ntohs(from.sin_port));
        senders.insert(Dotted(from.sin_addr));
    }
    // A multiset keeps duplicates: an address that sent twice makes the comparison fail just as
    // one that sent nothing does.
    std::multiset<std::string> expected;
    for (const SOCKADDR_IN& s : adapters)
        expected.insert(Dotted(s.sin_addr));
    EXPECT_EQ(expected, senders);
}

TEST(UniCastSocket, SendFailureAnswersZero)
{
    CFakeAdapters fake({"127.0.0.1", "127.0.0.2"});
    CPlainSocket peer;
    ASSERT_TRUE(peer.Bind(Addr("127.0.0.1"), 0));
    CUniCastSocket set;
    ASSERT_TRUE(set.OpenTo("127.0.0.1", peer.Port(), 0));
    // More than the 65507 bytes of payload that a UDP datagram over IPv4 can carry, so the send is
    // refused whatever the destination.
    std::string tooLong(70000, 'x');
    EXPECT_FALSE(set.SendToAll(tooLong.data(), static_cast<unsigned>(tooLong.size())));
    // The lock is released: the set goes on sending.
    EXPECT_TRUE(set.SendToAll("ok", 2));
}

TEST(UniCastSocket, OpenToRefusesDestinationsItCannotUse)
{
    CFakeAdapters fake({"127.0.0.1"});
    CPlainSocket peer;
    ASSERT_TRUE(peer.Bind(Addr("127.0.0.1"), 0));

    // "127.0.0.0…01" is 127.0.0.1 with the last part in octal: its first 127
    // characters still name the peer if a longer text were cut.
    std::string s127 = "127.0.0." + std::string(118, '0') + "1";
    ASSERT_EQ(127u, s127.size());
    struct CASE
    {
        const char* szName;
        std::string sDest;
    } cases[] = {
        {"128 characters", s127 + "1"},
        {"4096 characters", s127 + std::string(4096 - 127, '7')},
        {"IPv6 only", "::1"},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.szName);
        CTraceCapture traces;
        CUniCastSocket set;
        EXPECT_FALSE(set.OpenTo(c.sDest.c_str(), peer.Port(), 0));
        // The thread's end is the only trace: the destination is refused after the thread has
        // started but before any address is traced for binding.
        EXPECT_EQ((std::vector<std::string>{kThreadEnd}), traces.Lines());
        EXPECT_TRUE(set.SendToAll("x", 1));
    }
    std::string data;
    SOCKADDR_IN from;
    // One wait covers all the cases above. Had a text been cut and accepted, the "x" sent on that
    // set would now be waiting at the peer.
    EXPECT_FALSE(peer.Receive(data, from, 300));

    // A name goes to the address it resolves to, never to 255.255.255.255.
    {
        CUniCastSocket set;
        ASSERT_TRUE(set.OpenTo("localhost", peer.Port(), 0));
        ASSERT_TRUE(set.SendToAll("name", 4));
        ASSERT_TRUE(peer.Receive(data, from));
        EXPECT_EQ("name", data);
    }

    // The longest text that fits is taken whole.
    CUniCastSocket set;
    ASSERT_TRUE(set.OpenTo(s127.c_str(), peer.Port(), 0));
    ASSERT_TRUE(set.SendToAll("x", 1));
    ASSERT_TRUE(peer.Receive(data, from));
    EXPECT_EQ("x", data);
}

// ---------------------------------------------------------------- concurrency

TEST(UniCastSocket, TwoClosersDuringTrafficEachReturnOnAClosedSet)
{
    // A Close that never returns ends the program instead of hanging it.
    HANDLE hDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread watchdog([hDone] {
        if (WaitForSingleObject(hDone, 60000) == WAIT_TIMEOUT)
        {
            fprintf(stderr, "TwoClosersDuringTrafficEachReturnOnAClosedSet: no end after 60 s\n");
            // TerminateProcess does not flush the C streams, so without these calls the message
            // and the test output so far could be lost.
            fflush(stdout);
            fflush(stderr);
            TerminateProcess(GetCurrentProcess(), 3);
        }
    });
    // Ends the watchdog on every way out of the test, a failed ASSERT included; destroying a
    // std::thread that is still joinable would terminate the program. Declared before the sockets
    // and sets, it is destroyed after them, so their destructors still run under the watch. The
    // handle is closed after the join because the watchdog waits on it.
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

    CFakeAdapters fake({"127.0.0.1", "127.0.0.2"});
    const IN_ADDR addresses[] = {Addr("127.0.0.1"), Addr("127.0.0.2")};
    // Nobody reads from it. It gives the sends a bound destination; without one, port-unreachable
    // answers could come back to the set as failed receives.
    CPlainSocket sink;
    ASSERT_TRUE(sink.Bind(addresses[0], 0));
    CTraceCapture traces;

    // A handle released twice would close whatever handle took its number
    // meanwhile: this thread keeps taking fresh handles and checks them.
    std::atomic<bool> bChurn{true};
    std::atomic<int> nLostHandles{0};
    std::thread churn([&] {
        while (bChurn)
        {
            HANDLE hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            // Repeated calls stretch the time the handle is held. SetEvent fails once the number
            // no longer names an event, which means that someone else closed it.
            for (int i = 0; i < 50; ++i)
                if (!SetEvent(hEvent))
                {
                    ++nLostHandles;
                    break;
                }
            CloseHandle(hEvent);
        }
    });

    const int nRounds = 25;
    for (int nRound = 1; nRound <= nRounds; ++nRound)
    {
        SCOPED_TRACE(nRound);
        // A known port instead of a system-chosen one, because the flood has to address the set's
        // sockets.
        unsigned short port = FreePort();
        CRecordingSet set;
        ASSERT_TRUE(set.OpenTo("127.0.0.1", sink.Port(), port));

        // Datagrams arrive and the set sends while it is closed.
        std::atomic<bool> bStop{false};
        std::thread flood([&] {
            CPlainSocket sender;
            // Alternates between the two addresses so that both sockets have receives completing
            // while the set is closed.
            for (unsigned n = 0; !bStop; ++n)
                sender.SendTo(addresses[n % 2], port, "datagram");
        });
        std::thread sending([&] {
            // The result is ignored on purpose: these calls run before, during and after the
            // close, and what counts is that they neither hang nor disturb it.
            while (!bStop)
                set.SendToAll("x", 1);
        });
        EXPECT_TRUE(set.WaitFor(2)); // no ASSERT: the threads must be joined

        std::atomic<int> nReady{0};
        std::atomic<size_t> nEndTraces[2];
        auto closer = [&](int i) {
            // Each closer reports in and then spins until the other is there too, so that the two
            // Close calls start as nearly together as possible.
            ++nReady;
            while (nReady < 2)
                ;
            set.Close();
            // Read straight after this thread's own Close. A Close that returned early while the
            // other was still waiting would see one less, for example 2 in round 3.
            nEndTraces[i] = traces.Count(kThreadEnd);
        };
        std::thread first(closer, 0), second(closer, 1);
        first.join();
        second.join();
        // Each Close returned only after the thread had ended.
        EXPECT_EQ(static_cast<size_t>(nRound), nEndTraces[0].load());
        EXPECT_EQ(static_cast<size_t>(nRound), nEndTraces[1].load());

        // Flood and sender are still running here, so a count that stays put for 20 ms shows that
        // nothing is delivered once Close has returned. Stopping them earlier would empty this
        // check of meaning.
        size_t nDelivered = set.Count();
        Sleep(20);
        EXPECT_EQ(nDelivered, set.Count());
        bStop = true;
        flood.join();
        sending.join();
        EXPECT_TRUE(PortIsFree(addresses[0], port));
    }
    bChurn = false;
    churn.join();
    EXPECT_EQ(0, nLostHandles.load());
    // Cancelled receives are consumed without a trace.
    EXPECT_EQ(0u, traces.Count("hm...\n"));
    // One trace per round, 25 in all: neither the second Close nor the destructor of a closed set
    // adds another.
    EXPECT_EQ(static_cast<size_t>(nRounds), traces.Count(kThreadEnd));
}
