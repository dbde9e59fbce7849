// A host program for the flood test: a Velmar search against devices with
// ever new MACs, until DISTINCT MACs have been reported and REPEATS more
// callbacks for MACs reported before (or TIMEOUT_S has passed). Prints
// key=value lines: those counts, the library's "device list full" traces, and
// the memory of the process before the search, at its end and after
// Nivora_Destroy.
//
//   flood_host DISTINCT REPEATS TIMEOUT_S
#include "platform.h"
#include "nivoradll.h"
#include "heapbytes.h"
#include "hostreport.h"

#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// MACs 00:1C:63:xx:xx:xx by their last three bytes; not on the heap, which
// is measured.
unsigned char g_abSeen[(1 << 24) / 8];
SRWLOCK g_lock = SRWLOCK_INIT;
long g_nCalls = 0, g_nDistinct = 0, g_nRepeats = 0, g_nOther = 0;
volatile LONG g_nListFullTraces = 0;

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The last three bytes of "00:1C:63:xx:xx:xx", or -1.
long MacIndex(const char* szXml)
{
    const char* p = strstr(szXml, " mac=\"00:1C:63:");
    if (p == nullptr)
        return -1;
    p += strlen(" mac=\"00:1C:63:");
    long n = 0;
    for (int i = 0; i < 3; ++i, p += 3)
    {
        int h = HexDigit(p[0]), l = HexDigit(p[1]);
        if (h < 0 || l < 0 || (i < 2 && p[2] != ':'))
            return -1;
        n = (n << 8) | (h << 4) | l;
    }
    return n;
}

void __stdcall OnResult(unsigned, char* szXml, long)
{
    long n = MacIndex(szXml);
    AcquireSRWLockExclusive(&g_lock);
    ++g_nCalls;
    if (n < 0)
        ++g_nOther;
    else if (g_abSeen[n >> 3] & (1 << (n & 7)))
        ++g_nRepeats;
    else
    {
        g_abSeen[n >> 3] |= static_cast<unsigned char>(1 << (n & 7));
        ++g_nDistinct;
    }
    ReleaseSRWLockExclusive(&g_lock);
}

bool Done(long nDistinct, long nRepeats)
{
    AcquireSRWLockShared(&g_lock);
    bool bDone = g_nDistinct >= nDistinct && g_nRepeats >= nRepeats;
    ReleaseSRWLockShared(&g_lock);
    return bDone;
}

LONG CALLBACK OnDebugString(EXCEPTION_POINTERS* pInfo)
{
    const EXCEPTION_RECORD* pRec = pInfo->ExceptionRecord;
    if (pRec->ExceptionCode != 0x40010006 || pRec->NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    const char* szText = reinterpret_cast<const char*>(pRec->ExceptionInformation[1]);
    if (szText && strstr(szText, "device list full"))
        InterlockedIncrement(&g_nListFullTraces);
    return EXCEPTION_CONTINUE_EXECUTION;
}

void PrintMemory(const char* szWhen)
{
    PROCESS_MEMORY_COUNTERS counters;
    memset(&counters, 0, sizeof(counters));
    counters.cb = sizeof(counters);
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters));
    HostPrintf("%s_working_set_kb=%llu\n%s_heap_kb=%llu\n", szWhen,
               static_cast<unsigned long long>(counters.WorkingSetSize / 1024), szWhen, HeapBytesInUse() / 1024);
}

} // namespace

int main(int argc, char** argv)
{
    StartHostReport();
    if (argc < 4)
    {
        fprintf(stderr, "usage: flood_host DISTINCT REPEATS TIMEOUT_S\n");
        return 2;
    }
    const long nDistinct = atol(argv[1]), nRepeats = atol(argv[2]);
    const DWORD dwTimeout = static_cast<DWORD>(atof(argv[3]) * 1000);
    CNivoraDll dll;
    if (!dll.Loaded())
    {
        fprintf(stderr, "cannot load nivora.dll\n");
        return 1;
    }
    PVOID hHandler = AddVectoredExceptionHandler(1, OnDebugString);

    // A first short search loads what the library needs once (system DLLs,
    // the socket layer), so that the later figures show the list alone.
    NIVORA_HANDLE h = dll.Initialize();
    dll.Start(h, VENDOR_VELMAR, &OnResult, 0, 0);
    dll.Stop(h);
    dll.Destroy(h);
    AcquireSRWLockExclusive(&g_lock);
    memset(g_abSeen, 0, sizeof(g_abSeen));
    g_nCalls = g_nDistinct = g_nRepeats = g_nOther = 0;
    ReleaseSRWLockExclusive(&g_lock);
    InterlockedExchange(&g_nListFullTraces, 0);
    PrintMemory("before");

    h = dll.Initialize();
    DWORD dwStart = GetTickCount();
    dll.Start(h, VENDOR_VELMAR, &OnResult, 0, 0);
    while (!Done(nDistinct, nRepeats) && GetTickCount() - dwStart < dwTimeout)
        Sleep(20);
    DWORD dwElapsed = GetTickCount() - dwStart;
    PrintMemory("end");
    dll.Stop(h);
    dll.Destroy(h);
    PrintMemory("after");

    RemoveVectoredExceptionHandler(hHandler);
    AcquireSRWLockShared(&g_lock);
    HostPrintf("elapsed_ms=%lu\ncalls=%ld\ndistinct=%ld\nrepeats=%ld\nother=%ld\nlist_full_traces=%ld\n", dwElapsed,
               g_nCalls, g_nDistinct, g_nRepeats, g_nOther, static_cast<long>(g_nListFullTraces));
    ReleaseSRWLockShared(&g_lock);
    return 0;
}
