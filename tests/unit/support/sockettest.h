// Plain sockets and a recording socket set for the socket-set tests.
#pragma once

#include "platform.h"

#include <tlhelp32.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

// Gives socket tests plain UDP endpoints, a recorder for what a socket set receives, and small
// queries about ports and threads. CPlainSocket owns one socket for its lifetime, so FreePort and
// PortIsFree release their port on return. CRecording stores datagrams under a mutex as they
// arrive; a test blocks in WaitFor and then reads copies.
class CPlainSocket
{
public:
    CPlainSocket() : m_s(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP))
    {
        DWORD dwTimeout = 2000;
        setsockopt(m_s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwTimeout), sizeof(dwTimeout));
        // Asks for 1048576 bytes, so a burst can queue until the test reads it.
        int nSize = 1 << 20;
        setsockopt(m_s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&nSize), sizeof(nSize));
    }
    ~CPlainSocket() { closesocket(m_s); }
    CPlainSocket(const CPlainSocket&) = delete;
    CPlainSocket& operator=(const CPlainSocket&) = delete;

    // Without address reuse: fails while another socket holds the address.
    bool Bind(IN_ADDR addr, unsigned short port)
    {
        SOCKADDR_IN a = Make(addr, port);
        return bind(m_s, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
    }
    // Also refuses later binds with address reuse.
    bool BindExclusive(IN_ADDR addr, unsigned short port)
    {
        BOOL bOn = TRUE;
        // The option has to be set before bind to have an effect.
        setsockopt(m_s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&bOn), sizeof(bOn));
        return Bind(addr, port);
    }
    bool SendTo(IN_ADDR addr, unsigned short port, const std::string& data)
    {
        SOCKADDR_IN a = Make(addr, port);
        return sendto(m_s, data.data(), static_cast<int>(data.size()), 0, reinterpret_cast<const sockaddr*>(&a),
                      sizeof(a)) == static_cast<int>(data.size());
    }
    // Multicast sends leave through the adapter with this address.
    bool SetMulticastInterface(IN_ADDR addr)
    {
        return setsockopt(m_s, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&addr), sizeof(addr)) == 0;
    }
    // sin_port is in network byte order while the other overload takes host order, hence ntohs.
    bool SendTo(const SOCKADDR_IN& a, const std::string& data) { return SendTo(a.sin_addr, ntohs(a.sin_port), data); }
    // false on time-out.
    bool Receive(std::string& data, SOCKADDR_IN& from, DWORD dwTimeout = 2000)
    {
        setsockopt(m_s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwTimeout), sizeof(dwTimeout));
        // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is truncated.
        char buffer[65536];
        int nFrom = sizeof(from);
        int n = recvfrom(m_s, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &nFrom);
        // Zero is an empty datagram, not a failure: it returns true with empty data.
        if (n < 0)
            return false;
        data.assign(buffer, n);
        return true;
    }
    unsigned short Port() const
    {
        SOCKADDR_IN a;
        int n = sizeof(a);
        // After a bind to port 0 this yields the port the system picked.
        getsockname(m_s, reinterpret_cast<sockaddr*>(&a), &n);
        return ntohs(a.sin_port);
    }

    static SOCKADDR_IN Make(IN_ADDR addr, unsigned short port)
    {
        SOCKADDR_IN a;
        ZeroMemory(&a, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr = addr;
        return a;
    }

private:
    SOCKET m_s;
};

inline IN_ADDR Addr(const char* sz)
{
    IN_ADDR a;
    a.s_addr = inet_addr(sz);
    return a;
}

inline unsigned short FreePort()
{
    CPlainSocket s;
    // Port 0 lets the system choose. Nothing reserves the number once s is closed, so the caller
    // should bind it soon.
    s.Bind(Addr("0.0.0.0"), 0);
    return s.Port();
}

inline bool PortIsFree(IN_ADDR addr, unsigned short port)
{
    CPlainSocket s;
    // Any bind failure reads as not free, including an address this machine does not have.
    return s.Bind(addr, port);
}

inline int ThreadsOfThisProcess()
{
    // A thread snapshot covers the whole system whatever process id is passed, so the loop filters
    // by owner.
    HANDLE hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry;
    // Thread32First fails unless dwSize is set beforehand.
    entry.dwSize = sizeof(entry);
    int n = 0;
    for (BOOL b = Thread32First(hSnapshot, &entry); b; b = Thread32Next(hSnapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId())
            ++n;
    CloseHandle(hSnapshot);
    return n;
}

// Records every datagram; writes the terminating zero behind each, as the
// drivers do.
template <class TSet>
class CRecording : public TSet
{
public:
    // Closes the set while the mutex and vectors that OnReceive uses still exist.
    ~CRecording() override { TSet::Close(); }

    void OnReceive(char* data, DWORD length, int error) override
    {
        // Writes one byte behind the datagram, so the buffer needs length + 1 bytes. The stored
        // copy uses length and leaves this zero out.
        data[length] = '\0';
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.emplace_back(data, length);
        // Grows in step with m_received, so the same index in both describes one call.
        m_errors.push_back(error);
        m_cv.notify_all();
    }

    bool WaitFor(size_t nCount, DWORD dwTimeout = 3000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The count runs from construction, so datagrams that arrived before the call satisfy it
        // at once; false means time-out.
        return m_cv.wait_for(lock, std::chrono::milliseconds(dwTimeout), [&] { return m_received.size() >= nCount; });
    }
    std::vector<std::string> Received()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received.size();
    }
    std::vector<int> Errors()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_errors;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_received;
    std::vector<int> m_errors;
};

// Repeats A to Z, so Pattern(28) ends in "ZAB" and a byte lost in the middle shows up in a
// comparison.
inline std::string Pattern(size_t n)
{
    std::string s(n, 'x');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('A' + i % 26);
    return s;
}
