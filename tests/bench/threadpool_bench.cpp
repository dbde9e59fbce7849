// Thread pool benchmark, run by hand (scripts/bench-threadpool.sh): post-to-run
// latency and tasks per second of both pools beside QueueUserWorkItem, and the
// idle CPU of a default CSafeThreadPool.
#include "platform.h"
#include "threadpool.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Set once in main before the first call of Us, which divides by it.
LARGE_INTEGER g_freq;
// Zero means that the posted task has not run yet; a worker stores the time and Latency polls for
// it.
std::atomic<LONGLONG> g_ranAt(0);
std::atomic<long> g_nRan(0);

LONGLONG Now()
{
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

// Multiplying by 1e6 first turns the ticks into a double, so no integer overflow or truncation
// occurs: 25 ticks at 10,000,000 per second give 2.5.
double Us(LONGLONG ticks)
{
    return ticks * 1e6 / static_cast<double>(g_freq.QuadPart);
}

DWORD __stdcall MarkTask(DWORD, DWORD)
{
    // The time is taken on the worker itself, so the delay until the poster notices is not
    // measured.
    g_ranAt = Now();
    return 0;
}

DWORD __stdcall CountTask(DWORD, DWORD)
{
    ++g_nRan;
    return 0;
}

DWORD WINAPI MarkItem(LPVOID)
{
    MarkTask(0, 0);
    return 0;
}

DWORD WINAPI CountItem(LPVOID)
{
    return CountTask(0, 0);
}

// The kinds of pool, each behind one post function.
struct POOLS
{
    ThreadPool pool;
    CSafeThreadPool safe;
    CSafeThreadPool demand{true};
};

// Takes the task in both signatures, because QueueUserWorkItem needs a one-argument routine; each
// post function uses one and ignores the other.
typedef void (*PFN_POST)(POOLS&, PFN_POOL_TASK, LPTHREAD_START_ROUTINE, DWORD);

void PostPool(POOLS& p, PFN_POOL_TASK pfn, LPTHREAD_START_ROUTINE, DWORD i) { p.pool.Post(pfn, i, 0); }
void PostSafe(POOLS& p, PFN_POOL_TASK pfn, LPTHREAD_START_ROUTINE, DWORD i) { p.safe.Post(pfn, i, static_cast<int>(i), 0); }
void PostDemand(POOLS& p, PFN_POOL_TASK pfn, LPTHREAD_START_ROUTINE, DWORD i) { p.demand.Post(pfn, i, static_cast<int>(i), 0); }
void PostSystem(POOLS&, PFN_POOL_TASK, LPTHREAD_START_ROUTINE pfn, DWORD) { QueueUserWorkItem(pfn, nullptr, WT_EXECUTEDEFAULT); }

struct KIND
{
    const char* szName;
    PFN_POST pfnPost;
};

const KIND kinds[] = {{"ThreadPool", &PostPool},
                      {"CSafeThreadPool", &PostSafe},
                      {"CSafeThreadPool on demand", &PostDemand},
                      {"QueueUserWorkItem", &PostSystem}};

// One task at a time, with a pause before each post so that the workers are
// idle (asleep, polling or ended) when it comes.
void Latency(POOLS& pools, const KIND& kind, int nSamples, DWORD dwPauseMs)
{
    std::vector<double> samples;
    for (int i = 0; i < nSamples; ++i)
    {
        if (dwPauseMs)
            Sleep(dwPauseMs);
        // Must be cleared before the post, or the wait below would end at once on the previous
        // sample's time.
        g_ranAt = 0;
        LONGLONG tPost = Now();
        kind.pfnPost(pools, &MarkTask, &MarkItem, static_cast<DWORD>(i));
        // Spins instead of sleeping, so that the next sample starts as soon as this task has run
        // and two tasks never overlap.
        while (g_ranAt == 0)
            YieldProcessor();
        samples.push_back(Us(g_ranAt - tPost));
    }
    std::sort(samples.begin(), samples.end());
    // Prints the median and the 99th percentile of the sorted samples: of 2000, those at index
    // 1000 and 1980. At least one sample is needed.
    printf("latency|%s|%u|%.1f|%.1f\n", kind.szName, static_cast<unsigned>(dwPauseMs),
           samples[samples.size() / 2], samples[samples.size() * 99 / 100]);
}

void Throughput(POOLS& pools, const KIND& kind, int nTasks)
{
    g_nRan = 0;
    LONGLONG tStart = Now();
    for (int i = 0; i < nTasks; ++i)
        kind.pfnPost(pools, &CountTask, &CountItem, static_cast<DWORD>(i));
    // The clock stops when the last task is counted, so the rate includes the cost of posting.
    // Sleep(0) offers the processor to the workers meanwhile.
    while (g_nRan < nTasks)
        Sleep(0);
    double dSeconds = Us(Now() - tStart) / 1e6;
    printf("throughput|%s|%d|%.0f\n", kind.szName, nTasks, nTasks / dSeconds);
}

// Kernel plus user time of all threads in the process; FILETIME counts units of 100 ns, hence the
// division by 1e7.
double CpuSeconds()
{
    FILETIME ftCreate, ftExit, ftKernel, ftUser;
    GetProcessTimes(GetCurrentProcess(), &ftCreate, &ftExit, &ftKernel, &ftUser);
    ULARGE_INTEGER k, u;
    k.LowPart = ftKernel.dwLowDateTime;
    k.HighPart = ftKernel.dwHighDateTime;
    u.LowPart = ftUser.dwLowDateTime;
    u.HighPart = ftUser.dwHighDateTime;
    return (k.QuadPart + u.QuadPart) / 1e7;
}

// CPU of the whole process while it does nothing but keep the pool.
void IdleCpu(const char* szName, int nCount, DWORD dwMs)
{
    // Without a name the pool is never created, which gives the baseline to compare the other rows
    // with.
    CSafeThreadPool pool;
    if (szName)
        pool.Create("idle", nCount, 0);
    // Keeps the cost of starting the threads out of the measured interval.
    Sleep(200);
    double dCpu = CpuSeconds();
    LONGLONG tStart = Now();
    Sleep(dwMs);
    double dWall = Us(Now() - tStart) / 1e6;
    // Percent of one processor: 0.03 s of CPU in 3 s prints 1.0.
    printf("idle|%s|%d|%.1f\n", szName ? szName : "no pool",
           szName ? (nCount ? nCount : CSafeThreadPool::GetDefaultThreadCount()) : 0,
           100.0 * (CpuSeconds() - dCpu) / dWall);
}

} // namespace

int main(int argc, char** argv)
{
    int nSamples = argc > 1 ? atoi(argv[1]) : 2000;
    int nTasks = argc > 2 ? atoi(argv[2]) : 200000;
    QueryPerformanceFrequency(&g_freq);
    printf("processors|%lu\n", GetProcessorCount());

    POOLS pools;
    pools.pool.Create("bench", 0, 0);
    pools.safe.Create("bench", 0, 0);
    pools.demand.Create("bench", 0, 0);
    for (const KIND& kind : kinds)
        Latency(pools, kind, nSamples, 0);
    for (const KIND& kind : kinds)
        Latency(pools, kind, nSamples / 10, 5);
    // An on-demand worker starts a thread for nearly every task here.
    for (const KIND& kind : kinds)
        Throughput(pools, kind, kind.pfnPost == &PostDemand ? nTasks / 20 : nTasks);
    // The pools go before the idle runs, because CpuSeconds covers the whole process and their
    // workers would count too.
    pools.pool.Destroy();
    pools.safe.Destroy();
    pools.demand.Destroy();

    IdleCpu(nullptr, 0, 3000);
    IdleCpu("CSafeThreadPool default", 0, 3000);
    IdleCpu("CSafeThreadPool of 4", 4, 3000);
    return 0;
}
