// What every family driver shares: start, stop, the discovery thread that
// probes at a fixed interval, and the classification of replies by MAC text.
#pragma once

#include "platform.h"
#include "deviceinfointerface.h"
#include "lock.h"

#include <map>
#include <string>

// How a family's discovery thread and stop differ from the common road.
struct DRIVER_BEHAVIOUR
{
    int nStartWhenRunning;        // answer of Start on a running driver
    int nStopWhenStopped;         // answer of Stop on a stopped driver
    bool bKeepRunningFlag;        // the loop also polls a keep-running flag
    bool bGuarded;                // the thread body runs under the fault guard
    bool bEndOnOpenFailure;       // a failed open ends the thread at once
    bool bEndOnFirstSendFailure;  // a failed first probe ends the thread
    bool bEndOnResendFailure;     // a failed later probe ends the loop
    bool bCloseBeforeStop;        // Stop closes the socket set before it waits
    bool bTraceAfterClose;        // the end trace follows the close
};

class CDiscoveryDriver : public _IDeviceInfo
{
public:
    // Devices one search lists, far above any real LAN: replies with ever new
    // MACs cannot make a search hold more.
    static constexpr size_t DEVICE_LIST_LIMIT = 65536;

    int Start(unsigned nTimeout, PFN_DEVICE_FOUND pfnFound, void* pContext) override;
    int Stop() override;

    BOOL IsRunning() const { return m_bRunning; }
    DWORD GetProbeInterval() const { return m_dwProbeInterval; }

protected:
    CDiscoveryDriver(unsigned nDeviceType, DWORD dwProbeInterval, const DRIVER_BEHAVIOUR& behaviour);
    // Every derived destructor calls Stop() first, while its hooks still exist.
    virtual ~CDiscoveryDriver();

    // The family's socket and probe.
    virtual bool OpenSocketSet() = 0;
    virtual bool SendProbe() = 0;
    virtual void CloseSocketSet() = 0;
    // Empties the device map; called under the lock at every start and stop.
    virtual void ClearDeviceList() {}
    virtual void TraceThreadEnd() {}
    virtual void TraceThreadFault() {}

    // Classifies a reply under the lock and hands it to the record callback
    // while still holding the lock. fnDiffers(stored, fresh) compares (and
    // traces) the compared fields. A new device beyond the list limit is
    // dropped; listed devices go on being classified.
    template <class TRecord, class FDiffers>
    void ReportReply(std::map<std::string, TRecord>& devices, const std::string& sMac, const TRecord& record,
                     const void* pRecord, unsigned nLength, FDiffers fnDiffers)
    {
        CLockGuard lock(m_cs);
        if (m_pfnFound == nullptr)
            return;
        unsigned nStatus;
        auto it = devices.find(sMac);
        if (it == devices.end())
        {
            if (!AdmitNewDevice(devices.size()))
                return;
            devices.emplace(sMac, record);
            nStatus = DEVICE_STATUS_NEW;
        }
        else if (fnDiffers(it->second, record))
        {
            it->second = record;
            nStatus = DEVICE_STATUS_CHANGED;
        }
        else
        {
            nStatus = DEVICE_STATUS_UNCHANGED;
        }
        m_pfnFound(m_nDeviceType, pRecord, nLength, nStatus, m_pContext);
    }

    // Hands a record to the callback without a lock or a list (the ONVIF road).
    void ReportUnlisted(const void* pRecord, unsigned nLength)
    {
        PFN_DEVICE_FOUND pfnFound = m_pfnFound;
        if (pfnFound != nullptr)
            pfnFound(m_nDeviceType, pRecord, nLength, DEVICE_STATUS_NEW, m_pContext);
    }

    // A smaller list limit, for tests.
    void SetDeviceListLimit(size_t nLimit) { m_nDeviceListLimit = nLimit; }

    BOOL m_bRunning = FALSE;
    const DWORD m_dwProbeInterval;
    HANDLE m_hThread = nullptr;
    HANDLE m_hStopEvent = nullptr;
    volatile LONG m_bKeepRunning = FALSE;
    PFN_DEVICE_FOUND m_pfnFound = nullptr;
    void* m_pContext = nullptr;
    CCritSec m_cs;

private:
    static unsigned __stdcall DiscoveryThread(void* pArg);
    static void DiscoveryBody(void* pArg);
    void RunDiscovery();

    // Under the lock: whether a device of nListed listed ones may be added;
    // traces the first refusal of a search.
    bool AdmitNewDevice(size_t nListed);

    const DRIVER_BEHAVIOUR m_behaviour;
    bool m_bSocketOpened = false;
    size_t m_nDeviceListLimit = DEVICE_LIST_LIMIT;
    bool m_bListFullTraced = false;
};
