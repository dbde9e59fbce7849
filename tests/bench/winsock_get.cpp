// The platform's floor for scripts/bench-http.sh, run by hand: the least a
// Windows Sockets client does for one GET (blocking connect, one send, recv of
// READ bytes at a time until the peer closes), timed like the HTTP client.
//   winsock_get LABEL [ADDRESS:]PORT PATH RUNS READ [STEPS]
// The peer is on 127.0.0.1 unless an IPv4 ADDRESS is given. A PATH of
// @FILE[,@FILE]... sends the requests held in those files (their exact bytes,
// each on a connection of its own, in order) instead of a GET of PATH; a run
// is then all of them, and its time their sum.
// STEPS adds, one by one, what the HTTP client does besides (a comma list):
// startup (WSAStartup and WSACleanup per request), resolve (getaddrinfo),
// timer (a timer-queue watchdog armed and deleted), linger, timeouts
// (SO_RCVTIMEO and SO_SNDTIMEO), select (non-blocking connect, select,
// SO_ERROR, blocking again).
#include "platform.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct STEPS
{
    bool bStartup, bResolve, bTimer, bLinger, bTimeouts, bSelect;
};

VOID CALLBACK OnTimer(PVOID, BOOLEAN)
{
}

bool Connect(SOCKET s, const sockaddr* pAddr, int nLength, bool bSelect)
{
    if (!bSelect)
        return connect(s, pAddr, nLength) == 0;
    u_long nNonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nNonBlocking);
    connect(s, pAddr, nLength);
    fd_set readSet, writeSet, errorSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_ZERO(&errorSet);
    FD_SET(s, &readSet);
    FD_SET(s, &writeSet);
    FD_SET(s, &errorSet);
    timeval tv = {30, 0};
    if (select(0, &readSet, &writeSet, &errorSet, &tv) <= 0 || FD_ISSET(s, &errorSet))
        return false;
    int nError = 0;
    int nErrorLength = sizeof(nError);
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&nError), &nErrorLength) != 0 || nError != 0)
        return false;
    nNonBlocking = 0;
    ioctlsocket(s, FIONBIO, &nNonBlocking);
    return true;
}

// Bytes of the whole reply, or -1.
long long GetOnce(unsigned long nAddress, unsigned short nPort, const std::string& sRequest, std::vector<char>& buffer, const STEPS& steps)
{
    WSADATA wsaData;
    if (steps.bStartup && WSAStartup(MAKEWORD(2, 2), &wsaData) != 0)
        return -1;
    SOCKADDR_IN addr;
    ZeroMemory(&addr, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(nPort);
    addr.sin_addr.s_addr = nAddress;
    ADDRINFOA* pResult = nullptr;
    if (steps.bResolve)
    {
        ADDRINFOA hints;
        ZeroMemory(&hints, sizeof(hints));
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        char szPort[8];
        snprintf(szPort, sizeof(szPort), "%u", nPort);
        if (getaddrinfo(inet_ntoa(addr.sin_addr), szPort, &hints, &pResult) != 0)
            return -1;
    }
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s == INVALID_SOCKET)
        return -1;
    HANDLE hTimer = nullptr;
    if (steps.bTimer && !CreateTimerQueueTimer(&hTimer, nullptr, &OnTimer, nullptr, 90000, 0, WT_EXECUTEONLYONCE))
        hTimer = nullptr;
    if (steps.bLinger)
    {
        linger lg = {1, 0};
        setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof(lg));
    }
    long long nTotal = -1;
    const bool bConnected = Connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr), steps.bSelect);
    if (steps.bTimeouts)
    {
        DWORD dwTimeout = 30000;
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwTimeout), sizeof(dwTimeout));
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&dwTimeout), sizeof(dwTimeout));
    }
    if (bConnected &&
        send(s, sRequest.data(), static_cast<int>(sRequest.size()), 0) == static_cast<int>(sRequest.size()))
    {
        nTotal = 0;
        for (;;)
        {
            int n = recv(s, buffer.data(), static_cast<int>(buffer.size()), 0);
            if (n <= 0)
            {
                if (n < 0)
                    nTotal = -1;
                break;
            }
            nTotal += n;
        }
    }
    if (hTimer)
        DeleteTimerQueueTimer(nullptr, hTimer, INVALID_HANDLE_VALUE);
    closesocket(s);
    if (pResult)
        freeaddrinfo(pResult);
    if (steps.bStartup)
        WSACleanup();
    return nTotal;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 6)
    {
        fprintf(stderr, "usage: winsock_get LABEL [ADDRESS:]PORT PATH|@FILE[,@FILE]... RUNS READ [STEPS]\n");
        return 2;
    }
    const char* szLabel = argv[1];
    const std::string sPeer = argv[2];
    const size_t nColon = sPeer.rfind(':');
    const std::string sAddress = nColon == std::string::npos ? "127.0.0.1" : sPeer.substr(0, nColon);
    const std::string sPort = nColon == std::string::npos ? sPeer : sPeer.substr(nColon + 1);
    const unsigned short nPort = static_cast<unsigned short>(atoi(sPort.c_str()));
    const unsigned long nAddress = inet_addr(sAddress.c_str());
    if (nAddress == INADDR_NONE)
    {
        fprintf(stderr, "bad address %s\n", sAddress.c_str());
        return 2;
    }
    std::vector<std::string> requests;
    const std::string sPath = argv[3];
    if (sPath[0] != '@')
        requests.push_back("GET " + sPath + " HTTP/1.1\r\nHost: " + sAddress + ":" + sPort +
                           "\r\nConnection: close\r\n\r\n");
    for (size_t nStart = 0; sPath[0] == '@' && nStart < sPath.size();)
    {
        size_t nEnd = sPath.find(',', nStart);
        if (nEnd == std::string::npos)
            nEnd = sPath.size();
        const std::string sFile = sPath.substr(nStart + 1, nEnd - nStart - 1);
        std::ifstream file(sFile, std::ios::binary);
        if (sPath[nStart] != '@' || !file)
        {
            fprintf(stderr, "cannot read the request file %s\n", sFile.c_str());
            return 2;
        }
        requests.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        nStart = nEnd + 1;
    }
    const int nRuns = atoi(argv[4]);
    std::vector<char> buffer(static_cast<size_t>(atoi(argv[5])));
    const std::string sSteps = argc > 6 ? argv[6] : "";
    auto has = [&](const char* szStep) { return sSteps.find(szStep) != std::string::npos; };
    const STEPS steps = {has("startup"), has("resolve"), has("timer"), has("linger"), has("timeouts"), has("select")};
    // With the startup step no start outlives a request, as with one HTTP
    // client object per request and no other user of Windows Sockets.
    WSADATA wsaData;
    if (!steps.bStartup && WSAStartup(MAKEWORD(2, 2), &wsaData) != 0)
        return 1;
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    std::vector<double> times;
    long long nBytes = 0;
    for (int i = 0; i < nRuns; ++i)
    {
        LARGE_INTEGER t0, t1;
        QueryPerformanceCounter(&t0);
        nBytes = 0;
        for (const std::string& sRequest : requests)
        {
            const long long n = GetOnce(nAddress, nPort, sRequest, buffer, steps);
            if (n < 0)
            {
                fprintf(stderr, "request failed: %d\n", WSAGetLastError());
                return 1;
            }
            nBytes += n;
        }
        QueryPerformanceCounter(&t1);
        times.push_back(static_cast<double>(t1.QuadPart - t0.QuadPart) * 1000 / f.QuadPart);
    }
    const double dFirst = times.front();
    double dTotal = 0;
    for (double d : times)
        dTotal += d;
    std::sort(times.begin(), times.end());
    const double dMedian = times[times.size() / 2];
    printf("BENCH %s %lld bytes, %u-byte reads: median %.2f ms, %.1f MiB/s (min %.2f, max %.2f, %d runs, first %.2f "
           "ms, total %.1f ms)\n",
           szLabel, nBytes, static_cast<unsigned>(buffer.size()), dMedian, nBytes / 1048576.0 / (dMedian / 1000),
           times.front(), times.back(), nRuns, dFirst, dTotal);
    if (!steps.bStartup)
        WSACleanup();
    return 0;
}
