// A host program for the end-to-end tests: drives nivora.dll through its
// exports and prints key=value lines for the Python side to check.
//
//   e2e_host stopwait MASK        stop during the probe wait
//   e2e_host restart MASK         a second start while running
//   e2e_host stress MASK CYCLES   start/stop cycles against answering devices
//   e2e_host bench MASK INTERVAL_MS N   distinct devices after each of N probe
//                                       intervals, timing, memory and CPU time
//   e2e_host fault MASK           a write through a null pointer while searching
#include "platform.h"
#include "nivoradll.h"
#include "hostreport.h"

#include <tlhelp32.h>
#include <psapi.h>

#include <atomic>
#include <string>
#include <unordered_set>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

CNivoraDll* g_pDll = nullptr;
std::atomic<long> g_nCalls{0};
std::atomic<long> g_nLate{0};
std::atomic<bool> g_bStopped{false};
std::atomic<DWORD> g_dwSlowMs{0};
LARGE_INTEGER g_liFirst, g_liLast, g_liFreq;
SRWLOCK g_timeLock = SRWLOCK_INIT;
std::unordered_set<std::string>* g_pDistinct = nullptr; // bench: the records seen, under g_timeLock

// What names the device in a record: a WS-Discovery reply's endpoint
// reference (its message ids differ per reply), else the whole record.
std::string DeviceKey(const char* szText)
{
    const char* pRef = strstr(szText, "EndpointReference>");
    const char* pEnd = pRef ? strstr(pRef, "</") : nullptr;
    if (pEnd)
        return std::string(pRef, pEnd);
    return szText;
}

void __stdcall OnResult(unsigned, char* szText, long lUser)
{
    if (g_bStopped)
        ++g_nLate;
    ++g_nCalls;
    LARGE_INTEGER li;
    QueryPerformanceCounter(&li);
    AcquireSRWLockExclusive(&g_timeLock);
    if (g_liFirst.QuadPart == 0)
        g_liFirst = li;
    g_liLast = li;
    if (g_pDistinct && szText)
        g_pDistinct->insert(DeviceKey(szText));
    ReleaseSRWLockExclusive(&g_timeLock);
    if (DWORD dwSlow = g_dwSlowMs)
        Sleep(dwSlow);
    if (g_bStopped)
        ++g_nLate;
    (void)szText;
    (void)lUser;
}

DWORD CountThreads()
{
    HANDLE hSnap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (hSnap == INVALID_HANDLE_VALUE)
        return 0;
    THREADENTRY32 entry;
    entry.dwSize = sizeof(entry);
    DWORD n = 0, dwSelf = GetCurrentProcessId();
    for (BOOL b = Thread32First(hSnap, &entry); b; b = Thread32Next(hSnap, &entry))
        if (entry.th32OwnerProcessID == dwSelf)
            ++n;
    CloseHandle(hSnap);
    return n;
}

DWORD CountHandles()
{
    DWORD n = 0;
    GetProcessHandleCount(GetCurrentProcess(), &n);
    return n;
}

bool WaitCalls(long n, DWORD dwMs)
{
    for (DWORD i = 0; i < dwMs / 5; ++i)
    {
        if (g_nCalls >= n)
            return true;
        Sleep(5);
    }
    return g_nCalls >= n;
}

int StopWait(unsigned nMask)
{
    NIVORA_HANDLE h = g_pDll->Initialize();
    g_pDll->Start(h, nMask, &OnResult, 0, 1);
    bool bGot = WaitCalls(1, 8000);
    Sleep(500); // the replies to the first probe are in; the thread waits
    g_bStopped = false;
    DWORD dwStart = GetTickCount();
    int nStop = g_pDll->Stop(h);
    DWORD dwStopMs = GetTickCount() - dwStart;
    g_bStopped = true;
    long nAtStop = g_nCalls;
    Sleep(1500);
    HostPrintf("got_reply=%d\nstop_result=%d\nstop_ms=%lu\ncalls_after_stop=%ld\nlate=%ld\n", bGot ? 1 : 0, nStop,
               dwStopMs, g_nCalls - nAtStop, g_nLate.load());
    g_pDll->Destroy(h);
    return 0;
}

int Restart(unsigned nMask)
{
    NIVORA_HANDLE h = g_pDll->Initialize();
    int nFirst = g_pDll->Start(h, nMask, &OnResult, 0, 1);
    WaitCalls(1, 8000);
    Sleep(300);
    DWORD dwThreads = CountThreads();
    int nSecond = g_pDll->Start(h, nMask, &OnResult, 0, 2);
    Sleep(300);
    DWORD dwThreadsAfter = CountThreads();
    g_pDll->Stop(h);
    g_pDll->Destroy(h);
    HostPrintf("first_result=%d\nsecond_result=%d\nthreads_before=%lu\nthreads_after=%lu\n", nFirst, nSecond, dwThreads,
               dwThreadsAfter);
    return 0;
}

int Stress(unsigned nMask, int nCycles)
{
    // One warm-up cycle: the first use loads the system DLLs the library needs.
    {
        NIVORA_HANDLE h = g_pDll->Initialize();
        g_pDll->Start(h, nMask, &OnResult, 0, 0);
        WaitCalls(1, 5000);
        g_pDll->Stop(h);
        g_pDll->Destroy(h);
    }
    Sleep(200);
    DWORD dwHandles = CountHandles(), dwThreads = CountThreads();
    srand(12345);
    long nLateTotal = 0;
    for (int i = 0; i < nCycles; ++i)
    {
        g_bStopped = false;
        g_nLate = 0;
        // Every third cycle the callback is slow, so the stop meets one running.
        g_dwSlowMs = (i % 3 == 0) ? 20 : 0;
        NIVORA_HANDLE h = g_pDll->Initialize();
        g_pDll->Start(h, nMask, &OnResult, 0, i);
        switch (i % 4)
        {
        case 0: break;                                // stop while the probe is being sent
        case 1: Sleep(rand() % 5); break;             // right after the send
        case 2: WaitCalls(g_nCalls + 1, 1000); break; // during a callback
        default: Sleep(rand() % 40); break;
        }
        g_pDll->Stop(h);
        g_bStopped = true;
        g_pDll->Destroy(h);
        nLateTotal += g_nLate;
    }
    g_dwSlowMs = 0;
    Sleep(300);
    DWORD dwHandlesAfter = CountHandles(), dwThreadsAfter = CountThreads();
    HostPrintf("cycles=%d\ncalls=%ld\nlate=%ld\nhandles_before=%lu\nhandles_after=%lu\nthreads_before=%lu\n"
               "threads_after=%lu\n",
               nCycles, g_nCalls.load(), nLateTotal, dwHandles, dwHandlesAfter, dwThreads, dwThreadsAfter);
    return 0;
}

size_t DistinctRecords()
{
    AcquireSRWLockExclusive(&g_timeLock);
    size_t n = g_pDistinct->size();
    ReleaseSRWLockExclusive(&g_timeLock);
    return n;
}

double FiletimeMs(const FILETIME& ft)
{
    return ((static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 10000.0;
}

// One search of nIntervals probe intervals: the distinct records (devices)
// seen just before each next probe, the time of the last callback, the peak
// working set and the process's CPU time.
int Bench(unsigned nMask, DWORD dwIntervalMs, int nIntervals)
{
    std::unordered_set<std::string> distinct;
    distinct.reserve(65536);
    g_pDistinct = &distinct;
    QueryPerformanceFrequency(&g_liFreq);
    NIVORA_HANDLE h = g_pDll->Initialize();
    LARGE_INTEGER liStart;
    QueryPerformanceCounter(&liStart);
    g_pDll->Start(h, nMask, &OnResult, 0, 0);
    for (int i = 1; i <= nIntervals; ++i)
    {
        // The next probe leaves a little after this mark: the open came first.
        LONGLONG llMark = liStart.QuadPart + g_liFreq.QuadPart * dwIntervalMs / 1000 * i - g_liFreq.QuadPart / 200;
        for (;;)
        {
            LARGE_INTEGER li;
            QueryPerformanceCounter(&li);
            if (li.QuadPart >= llMark)
                break;
            LONGLONG llLeftMs = (llMark - li.QuadPart) * 1000 / g_liFreq.QuadPart;
            Sleep(llLeftMs > 1 ? static_cast<DWORD>(llLeftMs - 1) : 1);
        }
        HostPrintf("distinct_%d=%zu\n", i, DistinctRecords());
    }
    g_pDll->Stop(h);
    PROCESS_MEMORY_COUNTERS counters;
    memset(&counters, 0, sizeof(counters));
    counters.cb = sizeof(counters);
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters));
    g_pDll->Destroy(h);
    FILETIME ftCreate, ftExit, ftKernel, ftUser;
    double dCpuMs = 0;
    if (GetProcessTimes(GetCurrentProcess(), &ftCreate, &ftExit, &ftKernel, &ftUser))
        dCpuMs = FiletimeMs(ftKernel) + FiletimeMs(ftUser);
    double dLastMs = g_liLast.QuadPart ? 1000.0 * (g_liLast.QuadPart - liStart.QuadPart) / g_liFreq.QuadPart : 0;
    HostPrintf("calls=%ld\ndistinct=%zu\nlast_callback_ms=%.1f\npeak_working_set_kb=%llu\ncpu_ms=%.0f\n",
               g_nCalls.load(), DistinctRecords(), dLastMs,
               static_cast<unsigned long long>(counters.PeakWorkingSetSize / 1024), dCpuMs);
    g_pDistinct = nullptr;
    return 0;
}

int* volatile g_pNowhere = nullptr;

// What a host that faults leaves behind: its output so far, and the report.
int Fault(unsigned nMask)
{
    NIVORA_HANDLE h = g_pDll->Initialize();
    HostPrintf("search_start=%d\n", g_pDll->Start(h, nMask, &OnResult, 0, 0));
    *static_cast<volatile int*>(g_pNowhere) = 1;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    StartHostReport();
    if (argc < 3)
    {
        fprintf(stderr, "usage: e2e_host stopwait|restart|stress|bench|fault MASK [N]\n");
        return 2;
    }
    CNivoraDll dll;
    if (!dll.Loaded())
    {
        fprintf(stderr, "cannot load nivora.dll\n");
        return 1;
    }
    g_pDll = &dll;
    unsigned nMask = static_cast<unsigned>(strtoul(argv[2], nullptr, 0));
    int nResult = 2;
    if (strcmp(argv[1], "stopwait") == 0)
        nResult = StopWait(nMask);
    else if (strcmp(argv[1], "restart") == 0)
        nResult = Restart(nMask);
    else if (strcmp(argv[1], "stress") == 0 && argc > 3)
        nResult = Stress(nMask, atoi(argv[3]));
    else if (strcmp(argv[1], "bench") == 0 && argc > 4)
        nResult = Bench(nMask, static_cast<DWORD>(strtoul(argv[3], nullptr, 0)), atoi(argv[4]));
    else if (strcmp(argv[1], "fault") == 0)
        nResult = Fault(nMask);
    return nResult;
}
