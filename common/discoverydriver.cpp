/*
 * Runs a search on a thread of its own: open the socket set, probe, then probe again at each
 * interval until a stop or a failure ends the loop. Start publishes the callback before it creates
 * the thread; Stop signals the event, waits for the thread and clears the shared state. The family
 * supplies socket, probe and trace through virtual hooks, and its DRIVER_BEHAVIOUR picks the order
 * of closing and which failures are final.
 */
#include "discoverydriver.h"

#include "faultguard.h"
#include "trace.h"

#include <process.h>

CDiscoveryDriver::CDiscoveryDriver(unsigned nDeviceType, DWORD dwProbeInterval, const DRIVER_BEHAVIOUR& behaviour)
    : m_dwProbeInterval(dwProbeInterval), m_behaviour(behaviour)
{
    m_nDeviceType = nDeviceType;
    // Manual reset: once set, the event stays set until the next Start, so a stop requested while
    // the thread is sending a probe is still seen at the next wait.
    m_hStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

CDiscoveryDriver::~CDiscoveryDriver()
{
    if (m_hStopEvent)
        CloseHandle(m_hStopEvent);
}

int CDiscoveryDriver::Start(unsigned /*nTimeout*/, PFN_DEVICE_FOUND pfnFound, void* pContext)
{
    if (m_bRunning)
        return m_behaviour.nStartWhenRunning;

    {
        CLockGuard lock(m_cs);
        ClearDeviceList();
        m_bListFullTraced = false;
    }
    if (m_behaviour.bKeepRunningFlag)
        InterlockedExchange(&m_bKeepRunning, TRUE);

    // The previous Stop left the event set; without the reset the new thread would end after its
    // first probe.
    ResetEvent(m_hStopEvent);
    {
        CLockGuard lock(m_cs);
        m_pfnFound = pfnFound;
        m_pContext = pContext;
    }

    uintptr_t hThread = _beginthreadex(nullptr, 0, &CDiscoveryDriver::DiscoveryThread, this, 0, nullptr);
    if (hThread == 0)
    {
        CLockGuard lock(m_cs);
        m_pfnFound = nullptr;
        m_pContext = nullptr;
        return -1;
    }
    m_hThread = reinterpret_cast<HANDLE>(hThread);
    // Stays TRUE even when the thread ends by itself, so Stop is still needed to close the handle
    // before another Start.
    m_bRunning = TRUE;
    return 0;
}

int CDiscoveryDriver::Stop()
{
    if (!m_bRunning)
        return m_behaviour.nStopWhenStopped;

    if (m_behaviour.bKeepRunningFlag)
        InterlockedExchange(&m_bKeepRunning, FALSE);
    if (m_behaviour.bCloseBeforeStop)
        CloseSocketSet();

    SetEvent(m_hStopEvent);

    // Taking the lock waits out a ReportReply in progress; a later one finds no callback and
    // returns.
    auto clearState = [this] {
        CLockGuard lock(m_cs);
        ClearDeviceList();
        m_bRunning = FALSE;
        m_pfnFound = nullptr;
        m_pContext = nullptr;
    };
    // With the socket set already closed no reply can come, so the state may
    // be cleared before the wait.
    if (m_behaviour.bCloseBeforeStop)
        clearState();

    if (m_hThread)
    {
        WaitForSingleObject(m_hThread, INFINITE);
        CloseHandle(m_hThread);
        m_hThread = nullptr;
    }

    if (!m_behaviour.bCloseBeforeStop)
        clearState();
    return 0;
}

bool CDiscoveryDriver::AdmitNewDevice(size_t nListed)
{
    // With the default limit of 65536, a count of 65535 still admits a device and 65536 does not.
    if (nListed < m_nDeviceListLimit)
        return true;
    if (!m_bListFullTraced)
    {
        m_bListFullTraced = true;
        NV_TRACE("CDiscoveryDriver(%u): device list full (%u), new devices dropped until the next start\n",
                 m_nDeviceType, static_cast<unsigned>(nListed));
    }
    return false;
}

unsigned __stdcall CDiscoveryDriver::DiscoveryThread(void* pArg)
{
    CDiscoveryDriver* pThis = static_cast<CDiscoveryDriver*>(pArg);
    pThis->m_bSocketOpened = false;
    if (!pThis->m_behaviour.bGuarded)
    {
        pThis->RunDiscovery();
        return 0;
    }
    if (!RunGuarded(&CDiscoveryDriver::DiscoveryBody, pThis))
    {
        pThis->TraceThreadFault();
        if (pThis->m_bSocketOpened)
            pThis->CloseSocketSet();
    }
    return 0;
}

void CDiscoveryDriver::DiscoveryBody(void* pArg)
{
    static_cast<CDiscoveryDriver*>(pArg)->RunDiscovery();
}

void CDiscoveryDriver::RunDiscovery()
{
    // Set before the open, so that a fault halfway through it still makes DiscoveryThread close
    // the set.
    m_bSocketOpened = true;
    if (!OpenSocketSet() && m_behaviour.bEndOnOpenFailure)
    {
        CloseSocketSet();
        m_bSocketOpened = false;
        return;
    }

    if (!SendProbe() && m_behaviour.bEndOnFirstSendFailure)
    {
        CloseSocketSet();
        m_bSocketOpened = false;
        return;
    }

    for (;;)
    {
        if (m_behaviour.bKeepRunningFlag && !m_bKeepRunning)
            break;
        // One wait serves as probe interval and stop signal, so a stop need not sit out the
        // interval. A failed wait also ends the loop instead of letting it spin.
        if (WaitForSingleObject(m_hStopEvent, m_dwProbeInterval) != WAIT_TIMEOUT)
            break;
        if (!SendProbe() && m_behaviour.bEndOnResendFailure)
            break;
    }

    if (m_behaviour.bTraceAfterClose)
    {
        CloseSocketSet();
        m_bSocketOpened = false;
        TraceThreadEnd();
    }
    else
    {
        TraceThreadEnd();
        CloseSocketSet();
        m_bSocketOpened = false;
    }
}
