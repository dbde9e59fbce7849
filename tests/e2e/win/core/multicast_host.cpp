// Drives one multicast socket set for the end-to-end tests, one command at a
// time, so that the test can look at the kernel between the steps.
//
//   multicast_host DIR
//
// The test writes DIR\<n>.cmd (n = 1, 2, ...) holding one command line and
// waits for DIR\<n>.out, which holds key=value lines:
//   open GROUP PORT    result=<Open>
//   send TEXT          result=<SendTo>
//   close              ms=<duration of Close>
//   wait N MS          received=<count once N arrived or MS passed>
//   state              received=, late= (datagrams after Close returned),
//                      data=<hex> count=<n> per distinct datagram
//   traces             trace=<line without its newline> per trace line
//   quit
#include "platform.h"
#include "multicastsocket.h"
#include "hostreport.h"

#include "tracecapture.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

namespace {

class CHostSet : public CMultiCastSocket
{
public:
    ~CHostSet() override { Close(); }

    void OnReceive(char* data, DWORD length, int error) override
    {
        data[length] = '\0';
        if (m_bClosed)
            ++m_nLate;
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_counts[std::string(data, length)];
        ++m_nReceived;
    }

    BOOL OpenSet(const char* szGroup, unsigned short port)
    {
        m_bClosed = false;
        return Open(szGroup, port);
    }
    void CloseSet()
    {
        Close();
        m_bClosed = true;
    }
    long Received() const { return m_nReceived; }
    std::string State()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::ostringstream out;
        out << "received=" << m_nReceived << "\nlate=" << m_nLate << "\n";
        for (const auto& entry : m_counts)
        {
            out << "data=";
            for (unsigned char c : entry.first)
            {
                char sz[3];
                snprintf(sz, sizeof(sz), "%02x", c);
                out << sz;
            }
            out << " count=" << entry.second << "\n";
        }
        return out.str();
    }

private:
    std::atomic<bool> m_bClosed{true};
    std::atomic<long> m_nLate{0};
    std::atomic<long> m_nReceived{0};
    std::mutex m_mutex;
    std::map<std::string, long> m_counts;
};

bool ReadCommand(const std::string& sPath, std::string& sLine)
{
    std::ifstream in(sPath);
    return in && std::getline(in, sLine);
}

void WriteAnswer(const std::string& sPath, const std::string& sText)
{
    std::string sTemp = sPath + ".tmp";
    {
        std::ofstream out(sTemp, std::ios::binary);
        out << sText;
    }
    MoveFileExA(sTemp.c_str(), sPath.c_str(), MOVEFILE_REPLACE_EXISTING);
}

std::string Run(CHostSet& set, CTraceCapture& traces, const std::string& sLine, bool& bQuit)
{
    std::istringstream in(sLine);
    std::string sCommand;
    in >> sCommand;
    std::ostringstream out;
    if (sCommand == "open")
    {
        std::string sGroup;
        unsigned port = 0;
        in >> sGroup >> port;
        out << "result=" << set.OpenSet(sGroup.c_str(), static_cast<unsigned short>(port)) << "\n";
    }
    else if (sCommand == "send")
    {
        std::string sText;
        in >> sText;
        out << "result=" << set.SendTo(sText.data(), static_cast<int>(sText.size())) << "\n";
    }
    else if (sCommand == "close")
    {
        DWORD dwStart = GetTickCount();
        set.CloseSet();
        out << "ms=" << (GetTickCount() - dwStart) << "\n";
    }
    else if (sCommand == "wait")
    {
        long nCount = 0;
        DWORD dwMs = 0;
        in >> nCount >> dwMs;
        DWORD dwStart = GetTickCount();
        while (set.Received() < nCount && GetTickCount() - dwStart < dwMs)
            Sleep(5);
        out << "received=" << set.Received() << "\n";
    }
    else if (sCommand == "state")
    {
        out << set.State();
    }
    else if (sCommand == "traces")
    {
        for (std::string s : traces.Lines())
        {
            if (!s.empty() && s.back() == '\n')
                s.pop_back();
            out << "trace=" << s << "\n";
        }
    }
    else if (sCommand == "quit")
    {
        bQuit = true;
        out << "bye=1\n";
    }
    else
    {
        out << "error=unknown command\n";
    }
    return out.str();
}

} // namespace

int main(int argc, char** argv)
{
    StartHostReport();
    if (argc != 2)
    {
        fprintf(stderr, "usage: multicast_host DIR\n");
        return 2;
    }
    const std::string sDir = argv[1];
    CTraceCapture traces;
    CHostSet set;
    bool bQuit = false;
    for (int n = 1; !bQuit; ++n)
    {
        const std::string sBase = sDir + "\\" + std::to_string(n);
        std::string sLine;
        // A test that is gone ends the program after two minutes.
        DWORD dwStart = GetTickCount();
        while (!ReadCommand(sBase + ".cmd", sLine))
        {
            if (GetTickCount() - dwStart > 120000)
                return 3;
            Sleep(5);
        }
        WriteAnswer(sBase + ".out", Run(set, traces, sLine, bQuit));
    }
    return 0;
}
