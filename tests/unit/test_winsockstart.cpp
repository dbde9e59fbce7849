#include "platform.h"
#include "broadcastsocket.h"
#include "httprequest.h"
#include "multicastsocket.h"
#include "unicastsocket.h"
#include "winsockstart.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

bool IsOpen(SOCKET s)
{
    int nType = 0;
    int nLength = sizeof(nType);
    return getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&nType), &nLength) == 0;
}

// Objects made and destroyed on several threads at once start and end
// Windows Sockets each time; a socket opened under a start that is still held
// stays open throughout, and once the last user has gone Windows Sockets is
// cleaned up.
TEST(WinsockStart, SocketsStayOpenWhileOtherThreadsStartAndEnd)
{
    StartWinsock(nullptr);
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(INVALID_SOCKET, s);

    std::atomic<bool> bStop(false);
    std::atomic<long> nObjects(0);
    std::vector<std::thread> threads;
    // Two threads for each class of the library that needs Windows Sockets.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            while (!bStop) {
                switch (i % 4) {
                case 0: {
                    CHTTPRequest http;
                    break;
                }
                case 1: {
                    CUniCastSocket sockets;
                    break;
                }
                case 2: {
                    CBroadCastSocket broadcast;
                    break;
                }
                default: {
                    CMultiCastSocket multicast;
                    break;
                }
                }
                ++nObjects;
            }
        });
    int nClosedAt = -1;
    const auto start = std::chrono::steady_clock::now();
    for (int nCheck = 0; std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500); ++nCheck) {
        if (!IsOpen(s)) {
            nClosedAt = nCheck;
            break;
        }
        Sleep(1);
    }
    bStop = true;
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(-1, nClosedAt) << "the socket was closed under its user after " << nObjects << " objects";
    EXPECT_GT(nObjects.load(), 100);
    EXPECT_TRUE(IsOpen(s));
    closesocket(s);
    EndWinsock();

    SOCKET after = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const int nError = WSAGetLastError();
    EXPECT_EQ(INVALID_SOCKET, after) << "Windows Sockets still started after its last user";
    EXPECT_EQ(WSANOTINITIALISED, nError);
    if (after != INVALID_SOCKET)
        closesocket(after);
}

} // namespace
