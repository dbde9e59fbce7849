// The platform's floor for scripts/bench-http.sh, run by hand: the least a
// Windows Sockets client does for one GET (blocking connect, one send, recv of
// READ bytes at a time until the peer closes), timed like the HTTP client.
//   winsock_get LABEL PORT PATH RUNS READ      (peer on 127.0.0.1)
#include "platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Bytes of the whole reply, or -1.
long long GetOnce(unsigned short nPort, const std::string& sRequest, std::vector<char>& buffer)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return -1;
    SOCKADDR_IN addr;
    ZeroMemory(&addr, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(nPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    long long nTotal = -1;
    if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 &&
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
    closesocket(s);
    return nTotal;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 6)
    {
        fprintf(stderr, "usage: winsock_get LABEL PORT PATH RUNS READ\n");
        return 2;
    }
    const char* szLabel = argv[1];
    const unsigned short nPort = static_cast<unsigned short>(atoi(argv[2]));
    const std::string sRequest = std::string("GET ") + argv[3] + " HTTP/1.1\r\nHost: 127.0.0.1:" + argv[2] +
                                 "\r\nConnection: close\r\n\r\n";
    const int nRuns = atoi(argv[4]);
    std::vector<char> buffer(static_cast<size_t>(atoi(argv[5])));
    WSADATA wsaData;
    if (WSAStartup(MAKEWORD(2, 2), &wsaData) != 0)
        return 1;
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    std::vector<double> times;
    long long nBytes = 0;
    for (int i = 0; i < nRuns; ++i)
    {
        LARGE_INTEGER t0, t1;
        QueryPerformanceCounter(&t0);
        nBytes = GetOnce(nPort, sRequest, buffer);
        QueryPerformanceCounter(&t1);
        if (nBytes < 0)
        {
            fprintf(stderr, "request failed: %d\n", WSAGetLastError());
            return 1;
        }
        times.push_back(static_cast<double>(t1.QuadPart - t0.QuadPart) * 1000 / f.QuadPart);
    }
    std::sort(times.begin(), times.end());
    const double dMedian = times[times.size() / 2];
    printf("BENCH %s %lld bytes, %u-byte reads: median %.2f ms, %.1f MiB/s (min %.2f, max %.2f, %d runs)\n", szLabel,
           nBytes, static_cast<unsigned>(buffer.size()), dMedian, nBytes / 1048576.0 / (dMedian / 1000), times.front(),
           times.back(), nRuns);
    WSACleanup();
    return 0;
}
