// A family driver of the tests' own: the common lifecycle over a fake socket
// whose receive thread delivers crafted records.
#pragma once

#include "platform.h"
#include "discoverydriver.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct FAKE_RECORD
{
    char mac[18];
    char ip[16];
    char fw[16];
    char name[32];
};

FAKE_RECORD MakeFakeRecord(const char* szMac, const char* szIp, const char* szFw, const char* szName);

// Feeds a fixed script of records, one per receive turn, then nothing:
// driver.feed = [&](FAKE_RECORD& r) { return script.Next(r); }.
class CFakeScript
{
public:
    void Push(const FAKE_RECORD& record);
    bool Next(FAKE_RECORD& record);

private:
    std::mutex m_mutex;
    std::vector<FAKE_RECORD> m_records;
    size_t m_nNext = 0;
};

// What a driver's callback reports, collected under a lock.
template <class TReport>
class CReportList
{
public:
    void Add(const TReport& report)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reports.push_back(report);
    }
    std::vector<TReport> Take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<TReport> out;
        out.swap(m_reports);
        return out;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports.size();
    }

private:
    std::mutex m_mutex;
    std::vector<TReport> m_reports;
};

class CFakeDriver : public CDiscoveryDriver
{
public:
    static const DRIVER_BEHAVIOUR kListed;  // the common road, guarded
    static const DRIVER_BEHAVIOUR kUnlisted; // the ONVIF-like road

    CFakeDriver(unsigned nDeviceType, DWORD dwInterval, const DRIVER_BEHAVIOUR& behaviour = kListed);
    ~CFakeDriver() override;

    int GetDeviceInfo(_CONNECT_INFO*, int, _DEVICE_INFO_W*) override { return 101; }
    int GetDeviceListXml(std::string&) override { return 0; }

    // Called on the receive thread for every record, as a socket's handler.
    void Deliver(const FAKE_RECORD& record);

    // While the socket is open, its receive thread delivers feed() records
    // in a loop, pausing nPauseMs between them (no feed: it only waits).
    std::function<bool(FAKE_RECORD&)> feed;
    DWORD nPauseMs = 1;

    // Probe behaviour: answer of SendProbe by call number (1-based); a fault
    // (null write) at call nFaultAtProbe.
    std::function<bool(int)> probeResult = [](int) { return true; };
    int nFaultAtProbe = 0;

    std::atomic<int> nOpens{0};
    std::atomic<int> nCloses{0};
    std::atomic<int> nProbes{0};
    std::atomic<bool> bSocketOpen{false};
    std::atomic<DWORD> dwFirstProbeTick{0};
    std::atomic<DWORD> dwLastProbeTick{0};

    size_t StoredCount();
    FAKE_RECORD Stored(const std::string& sMac);

protected:
    bool OpenSocketSet() override;
    bool SendProbe() override;
    void CloseSocketSet() override;
    void ClearDeviceList() override { m_devices.clear(); }
    void TraceThreadEnd() override;
    void TraceThreadFault() override;

private:
    void ReceiveLoop();

    const bool m_bListed;
    std::map<std::string, FAKE_RECORD> m_devices;
    std::thread m_receiver;
    HANDLE m_hCloseEvent;
    CCritSec m_socketLock;
};
