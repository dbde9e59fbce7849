/*
 * Checks the naming of threads, the start and stop of a thread wrapper and a scoped lock, using
 * real threads and real waiting times. CTestThread supplies a body that heeds or ignores the stop
 * request, and the tests hold a duplicate of its thread handle to see how the thread ended after
 * the wrapper closed its own. The lock tests let threads compete for one section and judge the
 * result by a counter or by flags, which are set in a fixed order around entering and leaving.
 */
#include "platform.h"
#include "lock.h"
#include "thread.h"

#include "threadnamecapture.h"
#include "tracecapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time does not disturb the limits; the result is
// cut down to whole milliseconds.
long long MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// ---------------------------------------------------------------- thread naming

// The name sits in memory above 4 GiB on x64, so a record that cut the
// pointer to 32 bits would not point at it.
TEST(SetThreadName, RaisesThePlatformsNamingRecord)
{
    // MEM_TOP_DOWN asks for the highest free address, which is what puts the name above 4 GiB.
    char* pHigh = static_cast<char*>(
        VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT | MEM_TOP_DOWN, PAGE_READWRITE));
    ASSERT_NE(nullptr, pHigh);
    strcpy(pHigh, "Worker-7");
    if (sizeof(void*) == 8)
    {
        ASSERT_GT(reinterpret_cast<ULONG_PTR>(pHigh), 0xFFFFFFFFull);
    }

    const DWORD dwOther = GetCurrentThreadId() + 4; // any id: naming checks none
    struct CASE
    {
        DWORD dwThreadId;
        const char* szName;
    } cases[] = {{dwOther, pHigh}, {static_cast<DWORD>(-1), "self"}};

    for (const CASE& c : cases)
    {
        // Each case gets its own capture, so exactly one raise is expected every time.
        CThreadNameCapture capture;
        SetThreadName(c.dwThreadId, c.szName);
        std::vector<THREAD_NAME_RAISE> raises = capture.Raises();
        // Stops here if nothing was captured, since the next line reads the first element.
        ASSERT_EQ(1u, raises.size());
        const THREAD_NAME_RAISE& r = raises[0];
        EXPECT_EQ(GetCurrentThreadId(), r.dwRaisingThread);
        EXPECT_EQ(0u, r.dwFlags) << "continuable";
        // The fixed first word by which debuggers recognise a naming record.
        EXPECT_EQ(0x1000u, r.info[0]);
        EXPECT_EQ(reinterpret_cast<ULONG_PTR>(c.szName), r.info[1]);
        EXPECT_EQ(c.szName, r.sName);
        if (sizeof(void*) == 8)
        {
            // id in the low half of the third word, flags 0 in its high half
            EXPECT_EQ(3u, r.nParameters);
            // For the id -1 this word has to be 0x00000000FFFFFFFF. A sign-extended id would spill
            // into the half that holds the flags.
            EXPECT_EQ(static_cast<ULONG_PTR>(c.dwThreadId), r.info[2]);
        }
        else
        {
            // With 4-byte words the type, the name pointer, the id and the flags each fill one. On
            // x64 the type is padded to 8 bytes and id and flags share a word, which leaves three.
            EXPECT_EQ(4u, r.nParameters);
            EXPECT_EQ(static_cast<ULONG_PTR>(c.dwThreadId), r.info[2]);
            EXPECT_EQ(0u, r.info[3]);
        }
    }
    // MEM_RELEASE requires the size 0 and frees the whole reservation.
    VirtualFree(pHigh, 0, MEM_RELEASE);
}

// Naming from many threads at once: each raise is swallowed on its own thread.
TEST(SetThreadName, ReturnsOnEveryThread)
{
    CThreadNameCapture capture;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([] {
            for (int j = 0; j < 50; ++j)
                SetThreadName(GetCurrentThreadId(), "busy");
        });
    for (std::thread& t : threads)
        t.join();
    // Eight threads with 50 calls each: a raise that was not swallowed would have ended its thread
    // before the total was reached.
    EXPECT_EQ(400u, capture.NamedThreads("busy").size());
}

// ---------------------------------------------------------------- thread wrapper

class CTestThread : public CThreadTmpl
{
public:
    // WATCH_EVENT waits for the stop event and WATCH_FLAG polls the running flag. IGNORE_STOP
    // waits for an event that is never set, so only termination ends it. Each mode returns its own
    // number, which shows later that the body ended by itself.
    enum MODE { WATCH_EVENT, WATCH_FLAG, IGNORE_STOP };

    explicit CTestThread(MODE mode, bool bStopInDestructor = true)
        : m_mode(mode), m_bStopInDestructor(bStopInDestructor)
    {
        // Manual-reset events: once set, they stay set for every later wait.
        m_hNever = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_hStarted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~CTestThread() override
    {
        // The body uses members of this object, so its thread has to end before the handles close.
        // With the flag off that is left to the base destructor, which suits WATCH_EVENT only:
        // after its start that body waits on the inherited stop event and touches nothing of this
        // class.
        if (m_bStopInDestructor)
            Stop();
        CloseHandle(m_hStarted);
        CloseHandle(m_hNever);
    }

    DWORD ThreadProc(void* pParam) override
    {
        // Both values are stored before the event is set, so whoever has waited for m_hStarted can
        // read them.
        m_pParam = pParam;
        m_dwThreadId = GetCurrentThreadId();
        SetEvent(m_hStarted);
        switch (m_mode)
        {
        case WATCH_EVENT:
            WaitForSingleObject(m_hStopEvent, INFINITE);
            return 42;
        case WATCH_FLAG:
            while (m_bRunning)
                Sleep(1);
            return 43;
        case IGNORE_STOP:
            WaitForSingleObject(m_hNever, INFINITE);
            return 44;
        }
        return 0;
    }

    // A handle of the test's own, valid after the object closed its own.
    HANDLE DuplicateThread()
    {
        // Waits until the body runs, so that a Stop that follows meets a thread inside its body.
        WaitForSingleObject(m_hStarted, INFINITE);
        HANDLE h = nullptr;
        // Stop clears m_hThread, so the end of the thread and its exit code can be read only
        // through a second handle.
        DuplicateHandle(GetCurrentProcess(), m_hThread, GetCurrentProcess(), &h, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        return h;
    }
    HANDLE StopEvent() const { return m_hStopEvent; }
    HANDLE Thread() const { return m_hThread; }
    BOOL Running() const { return m_bRunning; }

    void* volatile m_pParam = nullptr;
    volatile DWORD m_dwThreadId = 0;

private:
    MODE m_mode;
    bool m_bStopInDestructor;
    HANDLE m_hNever;
    HANDLE m_hStarted;
};

// A thread that still runs gives STILL_ACTIVE; a failed query gives 0.
DWORD ExitCode(HANDLE h)
{
    DWORD dw = 0;
    GetExitCodeThread(h, &dw);
    return dw;
}

TEST(CThreadTmpl, StopWithoutThreadReturnsAtOnce)
{
    CTestThread thread(CTestThread::WATCH_EVENT);
    Clock::time_point start = Clock::now();
    thread.Stop();
    // With no thread to wait for, the ten-second limit for an unresponsive body must not be spent.
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread.StopEvent(), 0));
    EXPECT_FALSE(thread.Running());
}

// Both ways of watching for the stop; the body's result is the exit code, and
// a second Start ends the first thread before it starts the next.
TEST(CThreadTmpl, StartRunsTheBodyStopEndsIt)
{
    struct CASE
    {
        CTestThread::MODE mode;
        DWORD dwExitCode;
    } cases[] = {{CTestThread::WATCH_EVENT, 42}, {CTestThread::WATCH_FLAG, 43}};
    for (const CASE& c : cases)
    {
        CTestThread thread(c.mode);
        ASSERT_TRUE(thread.Start());
        HANDLE hFirst = thread.DuplicateThread();
        // The body receives a void pointer to the base object. The cast makes the comparison use
        // that same base address.
        EXPECT_EQ(static_cast<CThreadTmpl*>(&thread), thread.m_pParam);
        EXPECT_TRUE(thread.Running());
        EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(thread.StopEvent(), 0));
        // The thread is given 100 ms in which to end wrongly; a timeout means that it is still in
        // its body.
        EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(hFirst, 100));

        ASSERT_TRUE(thread.Start());
        // A timeout of 0 only looks: the first thread must be over already when the second Start
        // returns.
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hFirst, 0)) << "the old thread ended first";
        EXPECT_EQ(c.dwExitCode, ExitCode(hFirst));
        HANDLE hSecond = thread.DuplicateThread();
        // Still running, so the second Start must have withdrawn the stop request that ended the
        // first thread.
        EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(hSecond, 0));

        thread.Stop();
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hSecond, 0));
        EXPECT_EQ(c.dwExitCode, ExitCode(hSecond));
        EXPECT_EQ(nullptr, thread.Thread());
        EXPECT_FALSE(thread.Running());
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread.StopEvent(), 0));
        CloseHandle(hFirst);
        CloseHandle(hSecond);
    }
}

TEST(CThreadTmpl, BodyThatIgnoresTheStopIsTerminatedAfterTenSeconds)
{
    CTestThread thread(CTestThread::IGNORE_STOP);
    ASSERT_TRUE(thread.Start());
    HANDLE h = thread.DuplicateThread();
    Clock::time_point start = Clock::now();
    thread.Stop();
    long long ms = MsSince(start);
    // Slightly under ten seconds, to allow for coarse timers; the upper limit is wide for a loaded
    // machine.
    EXPECT_GE(ms, 9900);
    EXPECT_LT(ms, 30000);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 0)) << "gone when Stop returns";
    EXPECT_EQ(THREAD_TERMINATED_EXIT_CODE, ExitCode(h));
    // STILL_ACTIVE as exit code would make a terminated thread look like a running one.
    EXPECT_NE(static_cast<DWORD>(STILL_ACTIVE), ExitCode(h));
    CloseHandle(h);
}

// The base destructor stops a thread that the derived class left running, and
// says so; a derived class that stops its own thread gets no such trace.
TEST(CThreadTmpl, BaseDestructorStopsALeftThreadAndTraces)
{
    CTraceCapture traces;
    const char kTrace[] = "CThreadTmpl: thread still running at destruction";

    CTestThread* pPolite = new CTestThread(CTestThread::WATCH_EVENT, true);
    ASSERT_TRUE(pPolite->Start());
    // The duplicate stays valid after the delete, so the thread can be examined without the
    // object.
    HANDLE hPolite = pPolite->DuplicateThread();
    delete pPolite;
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hPolite, 0));
    EXPECT_FALSE(traces.Contains(kTrace));

    CTestThread* pCareless = new CTestThread(CTestThread::WATCH_EVENT, false);
    ASSERT_TRUE(pCareless->Start());
    HANDLE hCareless = pCareless->DuplicateThread();
    delete pCareless;
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hCareless, 0));
    // The body's own result: the base destructor asked the thread to stop and did not terminate
    // it.
    EXPECT_EQ(42u, ExitCode(hCareless));
    EXPECT_EQ(1u, traces.Count(kTrace));
    CloseHandle(hPolite);
    CloseHandle(hCareless);
}

// ---------------------------------------------------------------- scoped lock

// Many threads add to a plain counter under each form of the lock.
TEST(CScopedLock, BothFormsExcludeEachOther)
{
    CCritSec cs;
    long nCounter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            for (int j = 0; j < 2000; ++j)
            {
                // Neighbouring threads and successive rounds alternate between the waiting and the
                // polling form, so the two keep meeting each other.
                CScopedLock lock(cs.Get(), (i + j) % 2 ? TRUE : FALSE);
                // Read and write are kept apart, and now and then the thread yields between them.
                // If two threads were inside together, one addition would be lost and the total
                // would stay below 8 * 2000 = 16000.
                long n = nCounter;
                if (j % 97 == 0)
                    Sleep(0);
                nCounter = n + 1;
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(16000, nCounter);

    // The older callers' name takes the same section.
    CLockGuard older(cs);
    // Starts as true, so the check also fails if the thread never stored a result. The attempt
    // needs another thread because a critical section lets its owner enter again.
    bool bOtherEntered = true;
    std::thread([&] {
        bOtherEntered = TryEnterCriticalSection(cs.Get()) != FALSE;
        if (bOtherEntered)
            LeaveCriticalSection(cs.Get());
    }).join();
    EXPECT_FALSE(bOtherEntered);
}

TEST(CScopedLock, PollingFormTakesTheSectionAfterItsHolderLeaves)
{
    CCritSec cs;
    std::atomic<bool> bHolding(false), bReleased(false), bTaken(false);
    std::thread holder([&] {
        cs.Enter();
        bHolding = true;
        Sleep(50);
        // Set while the section is still held: a thread that gets in afterwards must find it true.
        // Set after Leave, it could come too late for the check.
        bReleased = true;
        cs.Leave();
    });
    // Without this wait the main thread might take the section before the holder does.
    while (!bHolding)
        Sleep(1);
    Clock::time_point start = Clock::now();
    {
        CScopedLock lock(cs.Get(), FALSE);
        bTaken = true;
        EXPECT_TRUE(bReleased) << "taken only after the holder left";
    }
    EXPECT_LT(MsSince(start), 5000);
    holder.join();
    EXPECT_TRUE(bTaken);
}

// InitGlobal on an initialised fallback leaves it as it is: a section held by
// one thread stays held; TermGlobal acts once, also without an InitGlobal.
TEST(CScopedLock, FallbackIsInitialisedOnce)
{
    // Both calls come before this test's first InitGlobal and have to be harmless.
    CScopedLock::TermGlobal();
    CScopedLock::TermGlobal();

    // Eight threads race to initialise the fallback; only one initialisation may take effect.
    std::vector<std::thread> initialisers;
    for (int i = 0; i < 8; ++i)
        initialisers.emplace_back([] { CScopedLock::InitGlobal(); });
    for (std::thread& t : initialisers)
        t.join();

    std::atomic<bool> bHolding(false), bRelease(false), bOtherTook(false);
    std::thread holder([&] {
        // A null section stands for the shared fallback section.
        CScopedLock lock(nullptr, TRUE);
        bHolding = true;
        while (!bRelease)
            Sleep(1);
    });
    while (!bHolding)
        Sleep(1);
    // Called while the holder is inside: a second initialisation would forget the owner and let
    // the other thread in.
    CScopedLock::InitGlobal();
    std::thread other([&] {
        CScopedLock lock(nullptr, FALSE);
        bOtherTook = true;
    });
    Sleep(100);
    // Checked before bRelease is set, so only a reset section could have let the other thread
    // through.
    EXPECT_FALSE(bOtherTook) << "InitGlobal reset a held section";
    bRelease = true;
    holder.join();
    other.join();
    EXPECT_TRUE(bOtherTook);

    // A null lock works from many threads at once.
    long nCounter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 1000; ++j)
            {
                CScopedLock lock(nullptr, TRUE);
                ++nCounter;
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(8000, nCounter);
    CScopedLock::TermGlobal();
    CScopedLock::TermGlobal();
}

} // namespace
