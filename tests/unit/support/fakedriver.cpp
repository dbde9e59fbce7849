/*
 * Implements a driver whose socket is only a thread. OpenSocketSet starts ReceiveLoop, which polls
 * feed and hands each record to Deliver; CloseSocketSet signals an event and joins the thread.
 * Deliver takes one of two reporting paths, fixed at construction. The counters and probe ticks
 * are atomics, so a test can read them while the threads run.
 */
#include "fakedriver.h"

#include "trace.h"

const DRIVER_BEHAVIOUR CFakeDriver::kListed = {1, 1, false, true, false, false, true, false, false};
const DRIVER_BEHAVIOUR CFakeDriver::kUnlisted = {1056, 0, true, false, true, true, true, false, true};

namespace {
// Volatile makes the compiler load the pointer at run time, so the faulting write in SendProbe is
// not optimized away.
int* volatile g_pNowhere = nullptr;
}

FAKE_RECORD MakeFakeRecord(const char* szMac, const char* szIp, const char* szFw, const char* szName)
{
    FAKE_RECORD record;
    // Clearing first and copying at most size - 1 characters keeps each field terminated: a
    // 20-character ip is cut to 15 characters plus the zero.
    memset(&record, 0, sizeof(record));
    strncpy(record.mac, szMac, sizeof(record.mac) - 1);
    strncpy(record.ip, szIp, sizeof(record.ip) - 1);
    strncpy(record.fw, szFw, sizeof(record.fw) - 1);
    strncpy(record.name, szName, sizeof(record.name) - 1);
    return record;
}

void CFakeScript::Push(const FAKE_RECORD& record)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.push_back(record);
}

bool CFakeScript::Next(FAKE_RECORD& record)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Records stay in the vector and only the index moves, so a Push after the script ran dry is
    // served by the following call.
    if (m_nNext >= m_records.size())
        return false;
    record = m_records[m_nNext++];
    return true;
}

CFakeDriver::CFakeDriver(unsigned nDeviceType, DWORD dwInterval, const DRIVER_BEHAVIOUR& behaviour)
    : CDiscoveryDriver(nDeviceType, dwInterval, behaviour), m_bListed(!behaviour.bKeepRunningFlag),
      m_hCloseEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr))
{
}

CFakeDriver::~CFakeDriver()
{
    // Stopping happens here because the base destructor could no longer reach this class's
    // overrides.
    Stop();
    CloseSocketSet();
    CloseHandle(m_hCloseEvent);
}

void CFakeDriver::Deliver(const FAKE_RECORD& record)
{
    if (!m_bListed)
    {
        ReportUnlisted(&record, sizeof(record));
        return;
    }
    // The MAC is the map key. The comparison covers ip and fw without an early return, so both
    // changes are traced; a new name alone is no difference.
    ReportReply(m_devices, std::string(record.mac), record, &record, sizeof(record),
                [](const FAKE_RECORD& stored, const FAKE_RECORD& fresh) {
                    bool bDiffers = false;
                    if (strcmp(stored.ip, fresh.ip) != 0)
                    {
                        NV_TRACE(">> ip %s %s\n", stored.ip, fresh.ip);
                        bDiffers = true;
                    }
                    if (strcmp(stored.fw, fresh.fw) != 0)
                    {
                        NV_TRACE(">> fw %s %s\n", stored.fw, fresh.fw);
                        bDiffers = true;
                    }
                    return bDiffers;
                });
}

size_t CFakeDriver::StoredCount()
{
    CLockGuard lock(m_cs);
    return m_devices.size();
}

FAKE_RECORD CFakeDriver::Stored(const std::string& sMac)
{
    CLockGuard lock(m_cs);
    auto it = m_devices.find(sMac);
    return it == m_devices.end() ? FAKE_RECORD{} : it->second;
}

bool CFakeDriver::OpenSocketSet()
{
    CLockGuard lock(m_socketLock);
    ++nOpens;
    // The event is manual-reset and stays set after a close; without this reset a reopened loop
    // would end at once.
    ResetEvent(m_hCloseEvent);
    bSocketOpen = true;
    m_receiver = std::thread([this] { ReceiveLoop(); });
    return true;
}

bool CFakeDriver::SendProbe()
{
    int n = ++nProbes;
    DWORD dwNow = GetTickCount();
    if (n == 1)
        dwFirstProbeTick = dwNow;
    dwLastProbeTick = dwNow;
    // Probe numbers start at 1, so the default nFaultAtProbe of 0 never matches.
    if (n == nFaultAtProbe)
        *g_pNowhere = n;
    return probeResult(n);
}

void CFakeDriver::CloseSocketSet()
{
    CLockGuard lock(m_socketLock);
    // A repeated close finds no thread to join and leaves nCloses unchanged.
    if (!m_receiver.joinable())
        return;
    SetEvent(m_hCloseEvent);
    m_receiver.join();
    bSocketOpen = false;
    ++nCloses;
}

void CFakeDriver::ReceiveLoop()
{
    for (;;)
    {
        // One wait serves as both pause and stop signal, so a close cuts a long pause short.
        if (WaitForSingleObject(m_hCloseEvent, nPauseMs) == WAIT_OBJECT_0)
            return;
        FAKE_RECORD record;
        if (feed && feed(record))
            Deliver(record);
    }
}

void CFakeDriver::TraceThreadEnd()
{
    NV_TRACE("CFakeDriver::_DiscoveryThread end\n");
}

void CFakeDriver::TraceThreadFault()
{
    NV_TRACE("CFakeDriver::_DiscoveryThread fault\n");
}
