// The broadcast socket in the test bed: what reaches OnReceive, the limited
// broadcast it sends, address reuse and bind failures, and that Close ends
// every delivery. The route of its broadcasts (one LAN) is checked end to end
// by the ACTi and Sony search tests.
#include "platform.h"
#include "broadcastsocket.h"
#include "winsockstart.h"

#include "tracecapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The close tests count this line to learn how many receive threads ended normally, so it has to
// match the traced text, newline included.
const char kThreadEnd[] = "CBroadCastSocket::RecvThread 정상 종료\n";

// googletest runs SetUp before the first test and TearDown after the last, so the tests' sockets
// live between the two Winsock calls. AddGlobalTestEnvironment takes ownership of the object.
class CWinsockEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        WSADATA data;
        StartWinsock(&data);
        // A fatal failure here keeps googletest from running the tests at all.
        ASSERT_EQ(MAKEWORD(2, 2), data.wVersion);
    }
    void TearDown() override { EndWinsock(); }
};
::testing::Environment* const g_pWinsock = ::testing::AddGlobalTestEnvironment(new CWinsockEnvironment);

// Records every datagram and writes the terminating zero behind it, as the
// drivers do; an optional pause inside the handler.
class CRecordingSocket : public CBroadCastSocket
{
public:
    // The receive thread calls the virtual OnReceive, which uses the mutex and vectors of this
    // class. They are destroyed before the base destructor runs, so the thread has to end here.
    ~CRecordingSocket() { Close(); }

    // Runs on the receive thread. m_bInHandler spans the whole body, pause and send included, so a
    // test can tell whether Close really waited.
    void OnReceive(char* data, DWORD length, int error) override
    {
        m_bInHandler = true;
        // Writes one byte past the datagram. For the longest one delivered here, 8191 bytes, the
        // zero lands at index 8191, so the buffer behind data needs at least 8192 bytes.
        data[length] = '\0';
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received.emplace_back(data, length);
            m_errors.push_back(error);
        }
        // Waking the waiter before the pause lets a test act while the handler is still asleep;
        // CloseWaitsForTheHandlerAndEndsDeliveries depends on this order.
        m_cv.notify_all();
        if (m_dwPauseMs)
            Sleep(m_dwPauseMs);
        if (m_bSendFromHandler && SendTo("h", 1, FALSE) != 1)
            ++m_nFailedHandlerSends;
        m_bInHandler = false;
    }

    // nCount is a minimum counted since construction; neither Create nor Close resets it.
    // Datagrams already recorded satisfy the wait at once, and a time-out gives false.
    bool WaitFor(size_t nCount, DWORD dwTimeout = 5000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(dwTimeout), [&] { return m_received.size() >= nCount; });
    }
    // Returns a copy made under the lock, because the receive thread may append while the test
    // compares.
    std::vector<std::string> Received()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    std::vector<int> Errors()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_errors;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received.size();
    }

    // The test thread sets these switches while the receive thread may be reading them, hence
    // atomics.
    std::atomic<DWORD> m_dwPauseMs{0};
    std::atomic<bool> m_bInHandler{false};
    // The handler sends after its pause; a send that fails is counted.
    std::atomic<bool> m_bSendFromHandler{false};
    std::atomic<int> m_nFailedHandlerSends{0};

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_received;
    std::vector<int> m_errors;
};

// A bare Winsock UDP socket, so that the peer does not rely on the class under test. It owns the
// handle; a copy would close it twice.
class CPlainSocket
{
public:
    CPlainSocket() : m_s(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)) {}
    ~CPlainSocket() { closesocket(m_s); }
    CPlainSocket(const CPlainSocket&) = delete;
    CPlainSocket& operator=(const CPlainSocket&) = delete;

    bool BindExclusive(unsigned short port)
    {
        BOOL bOn = TRUE;
        // Has to be set before bind. It makes a later bind to the port fail even when that socket
        // asks for address reuse.
        setsockopt(m_s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&bOn), sizeof(bOn));
        SOCKADDR_IN a = Loopback(port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        return bind(m_s, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
    }
    bool SendToLoopback(unsigned short port, const std::string& data)
    {
        SOCKADDR_IN a = Loopback(port);
        // An empty string still sends a datagram of length 0, and 0 == 0 counts as success.
        return sendto(m_s, data.data(), static_cast<int>(data.size()), 0, reinterpret_cast<const sockaddr*>(&a),
                      sizeof(a)) == static_cast<int>(data.size());
    }

private:
    static SOCKADDR_IN Loopback(unsigned short port)
    {
        SOCKADDR_IN a;
        ZeroMemory(&a, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    SOCKET m_s;
};

// The cycling letters make a shifted or shortened buffer compare unequal: Pattern(268) ends in
// 'H', as 267 % 26 is 7.
std::string Pattern(size_t n)
{
    std::string s(n, 'x');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('A' + i % 26);
    return s;
}

} // namespace

TEST(BroadCastSocket, DatagramsReachTheHandlerWholeAndOversizedOnesAreDropped)
{
    CTraceCapture traces;
    CRecordingSocket sock;
    ASSERT_EQ(1, sock.Create(47101, 47102));
    CPlainSocket sender;

    // A datagram longer than the buffer, and a reset report, cost only that
    // datagram: the thread goes on receiving.
    const std::vector<std::string> sent = {"", "x", Pattern(268), Pattern(9000), Pattern(8191), "after"};
    for (const std::string& s : sent)
        ASSERT_TRUE(sender.SendToLoopback(47101, s));
    // Six datagrams go out and five are expected, since Pattern(9000) is dropped. "after" comes
    // last and proves that the thread outlived the drop.
    ASSERT_TRUE(sock.WaitFor(5)) << sock.Count();

    const std::vector<std::string> expected = {"", "x", Pattern(268), Pattern(8191), "after"};
    EXPECT_EQ(expected, sock.Received());
    EXPECT_EQ(std::vector<int>(5, 0), sock.Errors()) << "a successful receive reports error 0";
    EXPECT_EQ(0u, traces.Count("WSARecvFrom Error")) << "the oversized datagram does not end the thread";

    sock.Close();
    EXPECT_EQ(1u, traces.Count(kThreadEnd));
    EXPECT_EQ(0u, traces.Count("WSARecvFrom Error")) << "Close ends the thread before the socket goes";
}

TEST(BroadCastSocket, SendsToTheLimitedBroadcastAddressBothWays)
{
    CTraceCapture traces;
    CRecordingSocket a, b;
    // The first port is the one received on, the second the one sent to. Crossing them makes each
    // socket the other's peer.
    ASSERT_EQ(1, a.Create(47111, 47112));
    ASSERT_EQ(1, b.Create(47112, 47111));

    // The broadcast goes out through the bed's route and comes back to every
    // socket of this host on the port.
    ASSERT_EQ(1, a.SendTo("plain", 5, FALSE));
    ASSERT_TRUE(b.WaitFor(1));
    ASSERT_EQ(1, a.SendTo("overlapped", 10, TRUE));
    ASSERT_TRUE(b.WaitFor(2));
    EXPECT_EQ((std::vector<std::string>{"plain", "overlapped"}), b.Received());
    EXPECT_EQ(1u, traces.Count("먼가 보낸게....\n")) << "the completion routine ran before SendTo returned";

    ASSERT_EQ(1, b.SendTo("back", 4, FALSE));
    ASSERT_TRUE(a.WaitFor(1));
    EXPECT_EQ(std::vector<std::string>{"back"}, a.Received());

    a.Close();
    EXPECT_EQ(0, a.SendTo("closed", 6, FALSE));
    EXPECT_EQ(0, a.SendTo("closed", 6, TRUE));
}

TEST(BroadCastSocket, AddressReuseAndBindFailure)
{
    CTraceCapture traces;
    CRecordingSocket a, b;
    EXPECT_EQ(1, a.Create(47121, 47122));
    EXPECT_EQ(1, b.Create(47121, 47122)) << "two sockets share a port through address reuse";

    CPlainSocket holder;
    ASSERT_TRUE(holder.BindExclusive(47123));
    CRecordingSocket c;
    EXPECT_EQ(0, c.Create(47123, 47122));
    EXPECT_EQ(1u, traces.Count("Error:: bind\n"));
    EXPECT_EQ(0, c.SendTo("x", 1, FALSE)) << "a failed create leaves the socket closed";
    EXPECT_EQ(0u, traces.Count(kThreadEnd)) << "no receive thread was started";
}

TEST(BroadCastSocket, CreateOnAnOpenSocketReopensIt)
{
    CTraceCapture traces;
    CRecordingSocket sock;
    ASSERT_EQ(1, sock.Create(47131, 47132));
    // No Close in between: Create itself has to end the first thread and release port 47131.
    ASSERT_EQ(1, sock.Create(47133, 47132));
    EXPECT_EQ(1u, traces.Count(kThreadEnd)) << "the first receive thread ended";

    CPlainSocket sender;
    ASSERT_TRUE(sender.SendToLoopback(47131, "old"));
    ASSERT_TRUE(sender.SendToLoopback(47133, "new"));
    ASSERT_TRUE(sock.WaitFor(1));
    // One datagram satisfies the wait, whichever it is; the pause gives a stray "old" time to show
    // up.
    Sleep(200);
    EXPECT_EQ(std::vector<std::string>{"new"}, sock.Received());
}

TEST(BroadCastSocket, CloseWaitsForTheHandlerAndEndsDeliveries)
{
    CTraceCapture traces;
    CRecordingSocket sock;
    // At one datagram per 5 ms, dozens queue up during a 300 ms pause, so Close meets both a
    // running handler and waiting data.
    sock.m_dwPauseMs = 300;
    sock.m_bSendFromHandler = true;
    ASSERT_EQ(1, sock.Create(47141, 47142));

    std::atomic<bool> bStop{false};
    std::thread sender([&] {
        CPlainSocket s;
        while (!bStop)
        {
            s.SendToLoopback(47141, "flood");
            Sleep(5);
        }
    });
    ASSERT_TRUE(sock.WaitFor(1));
    ASSERT_TRUE(sock.m_bInHandler) << "the handler is inside its pause";

    sock.Close();
    EXPECT_FALSE(sock.m_bInHandler) << "Close returned while a handler ran";
    EXPECT_EQ(0, sock.m_nFailedHandlerSends.load()) << "the socket was closed under the running handler";
    const size_t nAtClose = sock.Count();
    // The sender is still flooding here, so a surviving receive thread would raise the count.
    Sleep(400);
    EXPECT_EQ(nAtClose, sock.Count()) << "a datagram reached the handler after Close";
    bStop = true;
    sender.join();

    sock.Close(); // a closed socket: nothing happens
    EXPECT_EQ(1u, traces.Count(kThreadEnd));
    EXPECT_EQ(0u, traces.Count("WSARecvFrom Error")) << "Close ends the thread before the socket goes";
}

TEST(BroadCastSocket, CreateAndCloseUnderTrafficNeverHang)
{
    CRecordingSocket sock;
    std::atomic<bool> bStop{false};
    std::thread sender([&] {
        CPlainSocket s;
        while (!bStop)
            s.SendToLoopback(47151, "churn");
    });
    // Even rounds leave the socket open, so odd rounds test Create on an open socket and even ones
    // Create on a closed one. Round 199 closes, which makes the Close after the loop a second one.
    for (int i = 0; i < 200; ++i)
    {
        ASSERT_EQ(1, sock.Create(47151, 47152)) << i;
        if (i % 2)
            sock.Close();
    }
    sock.Close();
    bStop = true;
    sender.join();
    const size_t nAtClose = sock.Count();
    Sleep(100);
    EXPECT_EQ(nAtClose, sock.Count());
}
