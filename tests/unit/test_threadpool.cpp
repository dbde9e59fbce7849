/*
 * Runs the two thread pools with real workers and checks their size, names, routing, removal,
 * on-demand threads and shutdown, and then puts them under load. Tasks receive just two DWORDs, so
 * they report through globals: a run list under a mutex, a slot for each blocked task, or the
 * counters of a STRESS object. Many tests first hold the workers on the release event so that
 * queues stand still, post what they want to examine, then set the event and poll with WaitUntil.
 * The fixture renews the event and clears the run list before each test.
 */
#include "platform.h"
#include "thread.h"
#include "threadpool.h"

#include "threadnamecapture.h"
#include "tracecapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Tests the condition before the time, so a condition that already holds passes at once. The limit
// matters only when something fails, which is why it can be generous.
bool WaitUntil(const std::function<bool()>& pred, int nMs = 10000)
{
    Clock::time_point start = Clock::now();
    while (!pred())
    {
        if (MsSince(start) > nMs)
            return false;
        Sleep(1);
    }
    return true;
}

// Fixed counts make the default pool size independent of the machine: 4 processors give 8 workers
// and 2 give 4, while 0 checks the lower limit.
DWORD FourProcessors() { return 4; }
DWORD NoProcessors() { return 0; }
DWORD TwoProcessors() { return 2; }

// ---------------------------------------------------------------- task helpers

struct RUN
{
    DWORD dwArg1;
    DWORD dwArg2;
    // Tells which worker ran the task; the routing tests compare these ids.
    DWORD dwThread;
};

std::mutex g_runMutex;
// Guarded by g_runMutex. Entries stand in the order in which the tasks took the mutex, which for
// tasks of one worker is the order they ran in.
std::vector<RUN> g_runs;

DWORD __stdcall RecordTask(DWORD dwArg1, DWORD dwArg2)
{
    std::lock_guard<std::mutex> lock(g_runMutex);
    g_runs.push_back(RUN{dwArg1, dwArg2, GetCurrentThreadId()});
    return 0;
}

// Returns a copy, so a test can walk the list while workers still add to it.
std::vector<RUN> Runs()
{
    std::lock_guard<std::mutex> lock(g_runMutex);
    return g_runs;
}

bool HasRun(DWORD dwArg1)
{
    std::lock_guard<std::mutex> lock(g_runMutex);
    for (const RUN& run : g_runs)
        if (run.dwArg1 == dwArg1)
            return true;
    return false;
}

// The result points into the caller's vector and lasts only as long as that does. It is null for a
// task that has not run, so the tests wait for the run before they use it.
const RUN* FindRun(const std::vector<RUN>& runs, DWORD dwArg1)
{
    for (const RUN& run : runs)
        if (run.dwArg1 == dwArg1)
            return &run;
    return nullptr;
}

// Blocking tasks: slot dwArg1 records its thread and waits for the release.
const int MAX_BLOCKED = 16;
// Manual-reset: a single SetEvent frees all blocked tasks and lets later ones pass until the event
// is reset.
HANDLE g_hRelease = nullptr;
std::atomic<DWORD> g_blockedThread[MAX_BLOCKED];
std::atomic<int> g_nBlocked(0);

DWORD __stdcall BlockTask(DWORD dwSlot, DWORD)
{
    // The slot is filled before the counter goes up, so once g_nBlocked reaches the expected
    // number the thread ids can be read. The slot must be below MAX_BLOCKED.
    g_blockedThread[dwSlot] = GetCurrentThreadId();
    ++g_nBlocked;
    WaitForSingleObject(g_hRelease, INFINITE);
    return 0;
}

class ThreadPoolTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_hRelease = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_nBlocked = 0;
        for (std::atomic<DWORD>& id : g_blockedThread)
            id = 0;
        std::lock_guard<std::mutex> lock(g_runMutex);
        g_runs.clear();
    }
    void TearDown() override
    {
        SetEvent(g_hRelease);
        // A null source brings back the real processor count, so an injected one does not reach
        // the next test.
        SetProcessorCountSource(nullptr);
    }
    // Waits until exactly n tasks are held, each occupying one worker.
    static bool Blocked(int n)
    {
        return WaitUntil([n] { return g_nBlocked == n; });
    }
};

// ---------------------------------------------------------------- sizing and names

TEST_F(ThreadPoolTest, DefaultCountIsTwiceTheProcessorsAndWorkersAreNamed)
{
    SetProcessorCountSource(&FourProcessors);
    EXPECT_EQ(4u, GetProcessorCount());
    EXPECT_EQ(8, CSafeThreadPool::GetDefaultThreadCount());
    {
        // Has to exist before Create, because the names are raised while the workers are being
        // created.
        CThreadNameCapture names;
        ThreadPool pool;
        ASSERT_TRUE(pool.Create(nullptr, 0, THREAD_PRIORITY_NORMAL));
        // Read right after Create without waiting: all workers must have been named by then.
        std::vector<DWORD> named = names.NamedThreads("ThreadPool");
        EXPECT_EQ(8u, named.size());
        EXPECT_EQ(named.size(), names.Raises().size());
        for (int i = 0; i < 8; ++i)
            pool.Post(&BlockTask, i, 0);
        ASSERT_TRUE(Blocked(8)) << "eight workers run at once";
        // A set drops repeats, so the size 8 proves eight different threads.
        std::set<DWORD> workers;
        for (int i = 0; i < 8; ++i)
            workers.insert(g_blockedThread[i]);
        EXPECT_EQ(8u, workers.size());
        // The threads that were named are the very ones that run the tasks.
        EXPECT_EQ(workers, std::set<DWORD>(named.begin(), named.end()));
        // Released before Destroy, which would otherwise wait for the blocked workers and then
        // terminate them.
        SetEvent(g_hRelease);
        pool.Destroy();
    }
    // The event is still set from the first half, and the tasks of the second would run straight
    // through it.
    ResetEvent(g_hRelease);
    g_nBlocked = 0;
    {
        CThreadNameCapture names;
        CSafeThreadPool pool;
        ASSERT_TRUE(pool.Create("", 0, THREAD_PRIORITY_NORMAL));
        std::vector<DWORD> named = names.NamedThreads("SafeThreadPool");
        EXPECT_EQ(8u, named.size());
        // Keys 0 to 7 on eight workers give each worker one task; two on one worker would leave
        // Blocked(8) waiting in vain.
        for (int i = 0; i < 8; ++i)
            EXPECT_TRUE(pool.Post(&BlockTask, i, i, 0));
        ASSERT_TRUE(Blocked(8));
        std::set<DWORD> workers;
        for (int i = 0; i < 8; ++i)
            workers.insert(g_blockedThread[i]);
        EXPECT_EQ(workers, std::set<DWORD>(named.begin(), named.end()));
        SetEvent(g_hRelease);
        pool.Destroy();
    }

    // Twice zero would give a pool that runs nothing, so the result has to be 2.
    SetProcessorCountSource(&NoProcessors);
    EXPECT_EQ(2, CSafeThreadPool::GetDefaultThreadCount()) << "never a pool without workers";
    SetProcessorCountSource(nullptr);
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    EXPECT_EQ(info.dwNumberOfProcessors, GetProcessorCount());
}

TEST_F(ThreadPoolTest, SafePoolNamesItsWorkers)
{
    // Longer than a worker name may be; the last case expects the first 127 characters.
    const std::string sLong(200, 'n');
    struct CASE
    {
        std::string sGiven;
        std::string sNamed;
    } cases[] = {{"", "SafeThreadPool"}, {"Cameras", "Cameras"}, {sLong, std::string(127, 'n')}};
    for (const CASE& c : cases)
    {
        CThreadNameCapture names;
        CSafeThreadPool pool;
        ASSERT_TRUE(pool.Create(c.sGiven.c_str(), 3, THREAD_PRIORITY_BELOW_NORMAL));
        EXPECT_EQ(3u, names.NamedThreads(c.sNamed).size()) << c.sNamed;
        EXPECT_EQ(3u, names.Raises().size());

        // Forgets the names from Create, so the counts below cover the renaming only.
        names.Clear();
        // Three workers have the indexes 0 to 2. The calls with 3 and -1 must be ignored, which
        // leaves a single raise.
        pool.SetThreadName(1, "renamed");
        pool.SetThreadName(3, "outside");
        pool.SetThreadName(-1, "outside");
        EXPECT_EQ(1u, names.Raises().size());
        EXPECT_EQ(1u, names.NamedThreads("renamed").size());
    }
}

// ---------------------------------------------------------------- created or not

TEST_F(ThreadPoolTest, PostsToAPoolThatIsNotCreatedAreDropped)
{
    ThreadPool pool;
    EXPECT_FALSE(pool.IsCreated());
    // Dropped, not kept for later: the run list at the end must not contain task 1.
    pool.Post(&RecordTask, 1, 0);
    ASSERT_TRUE(pool.Create("p", 2, 0));
    EXPECT_TRUE(pool.IsCreated());
    // The refused call must also leave the running pool and its two workers as they were.
    EXPECT_FALSE(pool.Create("p", 5, 0)) << "a created pool";
    pool.Post(&RecordTask, 2, 0);
    ASSERT_TRUE(WaitUntil([] { return HasRun(2); }));
    pool.Destroy();
    EXPECT_FALSE(pool.IsCreated());
    pool.Post(&RecordTask, 3, 0);
    ASSERT_TRUE(pool.Create("p", 1, 0)) << "created again";
    pool.Post(&RecordTask, 4, 0);
    ASSERT_TRUE(WaitUntil([] { return HasRun(4); }));
    pool.Destroy();
    // Of four posts, only those made while the pool existed have run. Task 2 was awaited before
    // task 4 was posted, so their order is fixed.
    std::vector<RUN> runs = Runs();
    ASSERT_EQ(2u, runs.size());
    EXPECT_EQ(2u, runs[0].dwArg1);
    EXPECT_EQ(4u, runs[1].dwArg1);

    CSafeThreadPool safe;
    EXPECT_FALSE(safe.Post(&RecordTask, 5, 0, 0));
    ASSERT_TRUE(safe.Create("s", 2, 0));
    EXPECT_FALSE(safe.Create("s", 5, 0));
    // Still two workers: keys 0 and 2 share one.
    EXPECT_TRUE(safe.Post(&RecordTask, 6, 0, 0));
    // Keys are taken modulo the worker count: 2 % 2 is 0. Had the refused Create changed the pool
    // to five workers, the two keys would lead to different threads.
    EXPECT_TRUE(safe.Post(&RecordTask, 7, 2, 0));
    ASSERT_TRUE(WaitUntil([] { return HasRun(6) && HasRun(7); }));
    runs = Runs();
    EXPECT_EQ(FindRun(runs, 6)->dwThread, FindRun(runs, 7)->dwThread);
    safe.Destroy();
    EXPECT_FALSE(safe.IsCreated());
    EXPECT_FALSE(safe.Post(&RecordTask, 8, 0, 0));
    ASSERT_TRUE(safe.Create("s", 1, 0));
    EXPECT_TRUE(safe.Post(&RecordTask, 9, 0, 0));
    ASSERT_TRUE(WaitUntil([] { return HasRun(9); }));
}

// ---------------------------------------------------------------- routing

TEST_F(ThreadPoolTest, TasksOfOneWorkerRunInPostingOrder)
{
    CSafeThreadPool pool;
    ASSERT_TRUE(pool.Create("", 4, 0));
    // With four workers these keys all lead to worker 1, since 5 % 4 and 9 % 4 are 1 as well.
    const int keys[] = {1, 5, 9};
    for (DWORD i = 0; i < 10; ++i)
        ASSERT_TRUE(pool.Post(&RecordTask, i, keys[i % 3], 0));
    ASSERT_TRUE(WaitUntil([] { return Runs().size() == 10; }));
    std::vector<RUN> runs = Runs();
    for (DWORD i = 0; i < 10; ++i)
    {
        EXPECT_EQ(i, runs[i].dwArg1);
        EXPECT_EQ(runs[0].dwThread, runs[i].dwThread);
    }
}

// Blocks every worker, so that the queue lengths stay as posted.
TEST_F(ThreadPoolTest, NegativeKeyTakesTheShortestQueueLowestIndexFirst)
{
    CSafeThreadPool pool;
    ASSERT_TRUE(pool.Create("", 4, 0));
    // Slot and key are the same number, so g_blockedThread[w] later holds the thread of worker w.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(pool.Post(&BlockTask, i, i, 0));
    ASSERT_TRUE(Blocked(4));
    // Waiting tasks for each worker, not counting the blocked one. The three negative keys then
    // change the lengths from 2,1,1,2 to 2,2,1,2, to 2,2,2,2 and at last to 3,2,2,2.
    const int queued[] = {2, 1, 1, 2};
    for (int w = 0; w < 4; ++w)
        for (int n = 0; n < queued[w]; ++n)
            ASSERT_TRUE(pool.Post(&RecordTask, 10 * (w + 1) + n, w, 0));
    ASSERT_TRUE(pool.Post(&RecordTask, 100, -1, 0)); // worker 1: 1 task, before worker 2
    // Any negative key asks for the shortest queue; the value -7 has no meaning of its own.
    ASSERT_TRUE(pool.Post(&RecordTask, 101, -7, 0)); // worker 2: the only one with 1
    ASSERT_TRUE(pool.Post(&RecordTask, 102, -1, 0)); // all at 2: worker 0
    SetEvent(g_hRelease);
    // Six tasks from the table and three with negative keys.
    ASSERT_TRUE(WaitUntil([] { return Runs().size() == 9; }));
    std::vector<RUN> runs = Runs();
    EXPECT_EQ(g_blockedThread[1], FindRun(runs, 100)->dwThread);
    EXPECT_EQ(g_blockedThread[2], FindRun(runs, 101)->dwThread);
    EXPECT_EQ(g_blockedThread[0], FindRun(runs, 102)->dwThread);
}

TEST_F(ThreadPoolTest, RemoveAndClearAllTakeOnlyWaitingTasks)
{
    CSafeThreadPool pool;
    ASSERT_TRUE(pool.Create("", 4, 0));
    ASSERT_TRUE(pool.Post(&BlockTask, 1, 1, 7)); // running: not removed
    ASSERT_TRUE(pool.Post(&BlockTask, 2, 2, 7));
    ASSERT_TRUE(Blocked(2));
    // The last argument is the id that Remove compares. Keys 5, 1 and 9 all belong to worker 1,
    // keys 2 and 6 to worker 2.
    ASSERT_TRUE(pool.Post(&RecordTask, 10, 5, 7));
    ASSERT_TRUE(pool.Post(&RecordTask, 11, 1, 3));
    ASSERT_TRUE(pool.Post(&RecordTask, 12, 9, 7));
    ASSERT_TRUE(pool.Post(&RecordTask, 20, 2, 7));
    ASSERT_TRUE(pool.Post(&RecordTask, 21, 6, 3));
    // Key 5 selects worker 1, and from its queue every waiting task with id 7 goes: 10, and also
    // 12, which was posted with key 9. Task 11 has another id, and task 20 waits at worker 2.
    pool.Remove(5, 7);
    SetEvent(g_hRelease);
    // A last task per worker: the worker's earlier tasks have run before it.
    ASSERT_TRUE(pool.Post(&RecordTask, 19, 1, 0));
    ASSERT_TRUE(pool.Post(&RecordTask, 29, 2, 0));
    ASSERT_TRUE(WaitUntil([] { return HasRun(19) && HasRun(29); }));
    std::set<DWORD> ran;
    for (const RUN& run : Runs())
        ran.insert(run.dwArg1);
    EXPECT_EQ((std::set<DWORD>{11, 19, 20, 21, 29}), ran);

    // Everything posted so far has finished, so the event, the counter and the run list can be
    // reset for the second half with the same pool.
    ResetEvent(g_hRelease);
    g_nBlocked = 0;
    {
        std::lock_guard<std::mutex> lock(g_runMutex);
        g_runs.clear();
    }
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(pool.Post(&BlockTask, i, i, 0));
    ASSERT_TRUE(Blocked(4));
    // Keys 0 to 11 put three tasks behind each blocked worker.
    for (DWORD i = 0; i < 12; ++i)
        ASSERT_TRUE(pool.Post(&RecordTask, 100 + i, static_cast<int>(i), 0));
    pool.ClearAll();
    SetEvent(g_hRelease);
    // One marker for each worker. Queues keep their order, so a task that survived ClearAll would
    // run before its worker's marker and appear in the list.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(pool.Post(&RecordTask, 200 + i, i, 0));
    ASSERT_TRUE(WaitUntil([] { return Runs().size() >= 4; }));
    pool.Destroy();
    for (const RUN& run : Runs())
        EXPECT_GE(run.dwArg1, 200u);
}

// ---------------------------------------------------------------- on-demand mode

TEST_F(ThreadPoolTest, OnDemandWorkersStartWithAPostAndEndWhenIdle)
{
    CTraceCapture traces;
    CThreadNameCapture names;
    // The argument true selects on-demand mode: Create starts no threads, and a worker's thread
    // ends when it has nothing left to do.
    CSafeThreadPool pool(true);
    ASSERT_TRUE(pool.Create("demand", 4, 0));
    EXPECT_TRUE(names.Raises().empty()) << "no thread yet";

    ASSERT_TRUE(pool.Post(&RecordTask, 1, 5, 0));
    // Key 5 on four workers means worker 1, the number in the trace. Waiting for this trace makes
    // sure that the thread has gone idle and is ending before the next post.
    ASSERT_TRUE(WaitUntil([&] { return traces.Contains("CSafeThreadPool 종료 [1]\n"); }));
    EXPECT_TRUE(HasRun(1));
    EXPECT_EQ(1u, names.NamedThreads("demand").size());

    // Key 1 leads to the same worker, whose first thread has ended.
    ASSERT_TRUE(pool.Post(&RecordTask, 2, 1, 0));
    ASSERT_TRUE(WaitUntil([&] { return traces.Count("CSafeThreadPool 종료 [1]\n") == 2; }));
    EXPECT_TRUE(HasRun(2));
    std::vector<DWORD> named = names.NamedThreads("demand");
    ASSERT_EQ(2u, named.size()) << "a new thread for the later post";
    // The second naming belongs to the thread that ran the second task.
    EXPECT_EQ(named[1], Runs()[1].dwThread);
    pool.Destroy();
    // Destroy finds no threads left and adds no trace of its own.
    EXPECT_EQ(2u, traces.Count("CSafeThreadPool 종료"));
}

// ---------------------------------------------------------------- destroy

TEST_F(ThreadPoolTest, ThreadPoolDestroyDropsTasksThatHaveNotStarted)
{
    CTraceCapture traces;
    ThreadPool pool;
    ASSERT_TRUE(pool.Create("", 2, 0));
    pool.Post(&BlockTask, 0, 0);
    pool.Post(&BlockTask, 1, 0);
    ASSERT_TRUE(Blocked(2));
    for (DWORD i = 0; i < 10; ++i)
        pool.Post(&RecordTask, i, 0);
    // Counts waiting tasks only; the two that occupy the workers are not included.
    EXPECT_EQ(10, pool.GetCount());
    // Opens the event only after Destroy has begun. Opened earlier, the workers would go on to the
    // queued tasks; left shut, they would be terminated and the timeout trace would appear.
    std::thread releaser([&] {
        WaitUntil([&] { return !pool.IsCreated(); });
        SetEvent(g_hRelease);
    });
    pool.Destroy();
    releaser.join();
    EXPECT_TRUE(Runs().empty());
    EXPECT_EQ(0, pool.GetCount());
    EXPECT_FALSE(traces.Contains("타임아웃"));
}

CSafeThreadPool* g_pPostingPool = nullptr;
// Starts at -1 to tell a post that was never made from one that was answered with 0.
std::atomic<int> g_nPostResult(-1);

DWORD __stdcall PostBackTask(DWORD, DWORD)
{
    // Reports that the task is running before it waits, so the test starts Destroy only with the
    // task inside a worker.
    ++g_nBlocked;
    WaitForSingleObject(g_hRelease, INFINITE);
    g_nPostResult = g_pPostingPool->Post(&RecordTask, 1, 0, 0);
    return 0;
}

// A task that posts to its own pool while Destroy runs is answered 0 and ends:
// Destroy does not hold the pool lock while it waits for the workers.
TEST_F(ThreadPoolTest, SafeDestroyLetsARunningTaskPostAndEnd)
{
    CTraceCapture traces;
    CSafeThreadPool pool;
    // Set before the task is posted, because the task reaches its pool only through this pointer.
    g_pPostingPool = &pool;
    ASSERT_TRUE(pool.Create("", 2, 0));
    ASSERT_TRUE(pool.Post(&PostBackTask, 0, 1, 0));
    ASSERT_TRUE(Blocked(1));
    std::thread releaser([&] {
        WaitUntil([&] { return !pool.IsCreated(); });
        SetEvent(g_hRelease);
    });
    Clock::time_point start = Clock::now();
    pool.Destroy();
    long long ms = MsSince(start);
    releaser.join();
    EXPECT_EQ(0, g_nPostResult);
    EXPECT_FALSE(traces.Contains("CSafeThreadPool 타임아웃"));
    // Below the 1000 ms after which a worker is terminated: the task came to its own end.
    EXPECT_LT(ms, 900);
}

// Tasks that never finish: ThreadPool terminates its worker 500 + 1000 ms into
// Destroy, CSafeThreadPool 1000 ms in; both with the fixed exit code, and the
// thread is gone when Destroy returns. The two pools run side by side.
HANDLE g_hNever = nullptr;
HANDLE g_hNeverThread[2];
std::atomic<int> g_nNeverStarted(0);

DWORD __stdcall NeverEndingTask(DWORD dwSlot, DWORD)
{
    // Opens a handle of its own that stays usable after the thread is gone. GetCurrentThread would
    // not do, since its value means whichever thread uses it. Waiting needs the first access
    // right, reading the exit code the second.
    g_hNeverThread[dwSlot] =
        OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, GetCurrentThreadId());
    // Counted after the handle is stored, so the test finds both handles once the count is 2.
    ++g_nNeverStarted;
    WaitForSingleObject(g_hNever, INFINITE);
    return 7;
}

TEST_F(ThreadPoolTest, WorkersThatDoNotEndAreTerminated)
{
    CTraceCapture traces;
    g_hNever = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ThreadPool pool;
    CSafeThreadPool safe;
    ASSERT_TRUE(pool.Create("", 1, 0));
    ASSERT_TRUE(safe.Create("", 3, 0));
    pool.Post(&NeverEndingTask, 0, 0);
    // Key 2 of three workers: workers 0 and 1 stay idle and end normally, so the traces can tell
    // the two outcomes apart.
    ASSERT_TRUE(safe.Post(&NeverEndingTask, 1, 2, 0));
    ASSERT_TRUE(WaitUntil([] { return g_nNeverStarted == 2; }));

    long long msPool = 0, msSafe = 0;
    // A second thread, so that the waits of the two pools overlap and do not add up.
    std::thread destroyPool([&] {
        Clock::time_point start = Clock::now();
        pool.Destroy();
        msPool = MsSince(start);
    });
    Clock::time_point start = Clock::now();
    safe.Destroy();
    msSafe = MsSince(start);
    destroyPool.join();

    // The lower limits lie 50 ms under the nominal 1500 and 1000, for timers that fire a little
    // early.
    EXPECT_GE(msPool, 1450);
    EXPECT_LT(msPool, 10000);
    EXPECT_GE(msSafe, 950);
    EXPECT_LT(msSafe, 10000);
    EXPECT_EQ(1u, traces.Count(">>> 쓰레드 타임아웃이네.... 0 \n"));
    // Just the worker with the endless task ran into the limit; worker 0 reports a normal end
    // below.
    EXPECT_EQ(1u, traces.Count("CSafeThreadPool 타임아웃: 2\n"));
    EXPECT_FALSE(traces.Contains("CSafeThreadPool 타임아웃: 0"));
    EXPECT_TRUE(traces.Contains("CSafeThreadPool 종료 [0]\n"));
    for (HANDLE h : g_hNeverThread)
    {
        ASSERT_NE(nullptr, h);
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 0)) << "gone when Destroy returns";
        DWORD dwCode = 0;
        GetExitCodeThread(h, &dwCode);
        EXPECT_EQ(THREAD_TERMINATED_EXIT_CODE, dwCode);
        EXPECT_NE(static_cast<DWORD>(STILL_ACTIVE), dwCode);
        CloseHandle(h);
    }
    CloseHandle(g_hNever);
}

// ---------------------------------------------------------------- stress

// Several threads post tasks in bursts of 1 to 16 and remove some of them;
// after each burst a poster waits until every task posted so far has run or
// been removed, so the posters keep stopping together: a task left queued
// while the workers are idle is then not rescued by a later post. Task ids
// encode the poster and its own sequence number.
const int POSTERS = 4;
// Also the step between the id ranges: poster p uses p * 10000 and up, so id 20007 is number 7 of
// poster 2.
const int PER_POSTER = 10000;
const int TASKS = POSTERS * PER_POSTER;
// More keys than the four workers, so each worker serves two keys.
const int MAX_KEY = 8;
const int STRAND_MS = 5000; // a burst that has not finished by then is stranded

// Everything a stress run records, with the arrays indexed by task id. Posters and workers share
// it without a lock: the counters are atomic, and a key is written before its task is posted.
struct STRESS
{
    std::unique_ptr<std::atomic<int>[]> runs{new std::atomic<int>[TASKS]};
    std::unique_ptr<std::atomic<int>[]> removed{new std::atomic<int>[TASKS]};
    // Set by whichever comes first, running or removal.
    std::unique_ptr<std::atomic<int>[]> finished{new std::atomic<int>[TASKS]};
    // -1 stands for a task without a fixed worker, whose order is not checked.
    std::unique_ptr<int[]> keys{new int[TASKS]};
    int lastSeq[POSTERS][MAX_KEY];              // per key: written by its one worker only
    std::atomic<long> nPosted{0};
    std::atomic<long> nDone{0};
    std::atomic<int> nOrderFaults{0};
    std::atomic<long> nRan{0};

    STRESS()
    {
        // Arrays made with new do not reliably start at zero, so every element is set.
        for (int i = 0; i < TASKS; ++i)
            runs[i] = removed[i] = finished[i] = keys[i] = 0;
        for (auto& row : lastSeq)
            for (int& n : row)
                n = -1;
    }
    // Counts a task once, whether it ran or was removed.
    void Finish(DWORD dwId)
    {
        // exchange returns the earlier value, so of two threads that finish the same task only one
        // sees 0 and counts it.
        if (finished[dwId].exchange(1) == 0)
            ++nDone;
    }
};

STRESS* g_pStress = nullptr;

unsigned StressSeed()
{
    const char* sz = getenv("NV_STRESS_SEED");
    // Base 0 accepts decimal, octal and 0x notation. Without the variable the seed is fixed, so
    // runs draw the same random numbers.
    return sz ? static_cast<unsigned>(strtoul(sz, nullptr, 0)) : 20261226u;
}

DWORD __stdcall StressTask(DWORD dwId, DWORD)
{
    STRESS& s = *g_pStress;
    int nKey = s.keys[dwId];
    if (nKey >= 0)
    {
        // Tasks of one poster with one key go to one worker in posting order, so their numbers
        // must rise. Id 20007 with key 3 is compared with lastSeq[2][3] and passes if that is
        // below 7.
        int& nLast = s.lastSeq[dwId / PER_POSTER][nKey];
        int nSeq = static_cast<int>(dwId % PER_POSTER);
        if (nSeq <= nLast)
            ++s.nOrderFaults;
        nLast = nSeq;
    }
    // Spins for a varying but repeatable time. The product wraps at 32 bits and the shift keeps
    // its top six, which gives 0 to 63 rounds: 39 for id 1 and 15 for id 2. volatile keeps the
    // empty loop from being removed.
    for (volatile int i = 0, n = static_cast<int>(dwId * 2654435761u >> 26); i < n; ++i)
    {
    }
    // Counted before Finish, so the run is already recorded when a poster sees the task as done.
    ++s.runs[dwId];
    s.Finish(dwId);
    return 0;
}

DWORD __stdcall SlowTask(DWORD, DWORD)
{
    // Long enough for most of the 200 tasks to be still queued when Destroy begins.
    Sleep(2);
    ++g_pStress->nRan;
    return 0;
}

// Spins first: the next burst then comes while the workers are going idle.
bool WaitForAllTasks()
{
    STRESS& s = *g_pStress;
    for (int i = 0; i < 20000; ++i)
    {
        // The totals cover all posters, so a poster also waits for bursts that others have under
        // way.
        if (s.nDone == s.nPosted)
            return true;
        // A pause hint to the processor; the thread stays on it and notices the end of the burst
        // quickly.
        YieldProcessor();
    }
    return WaitUntil([&] { return s.nDone == s.nPosted; }, STRAND_MS);
}

// post(id, rng) posts one task and may remove one.
void RunStress(int nPerPoster, const std::function<void(DWORD, std::mt19937&)>& post, const char* szPool)
{
    unsigned uSeed = StressSeed();
    // Adds the pool and the seed to failure messages, so a failed run can be repeated with the
    // same numbers.
    SCOPED_TRACE(std::string(szPool) + ", seed " + std::to_string(uSeed) + " (NV_STRESS_SEED)");
    std::atomic<bool> bStop(false);
    std::mutex mutex;
    // Posters note their failures here under the mutex, and the main thread reports them after the
    // join.
    std::vector<std::string> strands;
    std::vector<std::thread> posters;
    for (int p = 0; p < POSTERS; ++p)
        posters.emplace_back([&, p] {
            // A generator for each poster: sharing one would need a lock and would make the
            // sequence depend on timing.
            std::mt19937 rng(uSeed * 31 + p);
            int i = 0;
            while (i < nPerPoster && !bStop)
            {
                // A burst of 1 to 16 tasks, cut short at the poster's last one.
                for (int n = 1 + rng() % 16; n > 0 && i < nPerPoster; --n, ++i)
                {
                    // Counted before the post. The other way round, a quick worker could finish
                    // the task first, and done could equal posted while a task was still on its
                    // way.
                    ++g_pStress->nPosted;
                    post(static_cast<DWORD>(p * PER_POSTER + i), rng);
                }
                if (!WaitForAllTasks())
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    strands.push_back("poster " + std::to_string(p) + " after " + std::to_string(i) +
                                      " posts: " +
                                      std::to_string(g_pStress->nPosted - g_pStress->nDone) +
                                      " tasks still waiting");
                    // Makes the other posters leave at the end of their current burst, as there is
                    // no point in going on.
                    bStop = true;
                }
            }
        });
    for (std::thread& t : posters)
        t.join();
    for (const std::string& s : strands)
        ADD_FAILURE() << s;
    ASSERT_TRUE(strands.empty());

    STRESS& s = *g_pStress;
    // Goes through the whole id range; ids that this run did not use stay at 0 and pass.
    for (int i = 0; i < TASKS; ++i)
        ASSERT_LE(s.runs[i], 1) << "task " << i << " ran twice";
    EXPECT_EQ(0, s.nOrderFaults);
}

// Destroy while slow tasks run returns within its bound, without terminating.
template <typename POOL>
void DestroyWhileRunning(POOL& pool, const std::function<void(DWORD)>& postSlow, long long msBound)
{
    CTraceCapture traces;
    // Starts the count anew, since the pool is still alive from the load run.
    g_pStress->nRan = 0;
    for (DWORD i = 0; i < 200; ++i)
        postSlow(i);
    // Makes sure that the workers are in the middle of the queue, neither before their first task
    // nor idle.
    ASSERT_TRUE(WaitUntil([] { return g_pStress->nRan >= 4; }));
    Clock::time_point start = Clock::now();
    pool.Destroy();
    long long ms = MsSince(start);
    EXPECT_LT(ms, msBound);
    // If all 200 had run, Destroy would have worked off the queue.
    EXPECT_LT(g_pStress->nRan, 200) << "queued tasks were dropped";
    EXPECT_FALSE(traces.Contains("타임아웃"));
}

// One worker: a post that comes while it goes to sleep finds no other worker
// to wake. The default count: four workers with the injected two processors.
void StressThreadPool(int nCount, int nPerPoster)
{
    SetProcessorCountSource(&TwoProcessors);
    // Declared before the pool and therefore destroyed after it, so no worker can reach a STRESS
    // that is gone.
    STRESS stress;
    g_pStress = &stress;
    ThreadPool pool;
    ASSERT_TRUE(pool.Create("stress", nCount, 0));
    // ThreadPool has no keys and a waiting task goes to whichever worker is free, so the order
    // check is switched off.
    for (int i = 0; i < TASKS; ++i)
        stress.keys[i] = -1;
    std::atomic<long> nTaken(0);

    RunStress(
        nPerPoster,
        [&](DWORD dwId, std::mt19937& rng) {
            pool.Post(&StressTask, dwId, 0);
            if (rng() % 16 == 0)
            {
                // About one post in 16 also takes a waiting task back out. It may belong to
                // another poster, so the id in the task counts and not dwId.
                ThreadPool::_function_t task;
                if (pool.GetTask(task))
                {
                    ++stress.removed[task.dwArg1];
                    ++nTaken;
                    stress.Finish(task.dwArg1);
                }
            }
        },
        nCount ? "ThreadPool of one" : "ThreadPool of four");
    EXPECT_EQ(0, pool.GetCount());
    // Each task was either run or taken out, once and not both; a sum of 0 would be a lost task.
    for (int p = 0; p < POSTERS; ++p)
        for (int i = p * PER_POSTER; i < p * PER_POSTER + nPerPoster; ++i)
            ASSERT_EQ(1, stress.runs[i] + stress.removed[i]) << "task " << i;
    // Shows that the random numbers and the timing did lead to tasks being taken out.
    EXPECT_GT(nTaken, 0);

    // The limit is the pause plus the wait for the workers, the point at which a worker would be
    // terminated.
    DestroyWhileRunning(pool, [&](DWORD i) { pool.Post(&SlowTask, i, 0); },
                        ThreadPool::STOP_PAUSE_MS + ThreadPool::WORKER_END_MS);
}

TEST_F(ThreadPoolTest, StressThreadPool)
{
    // First one worker, then the default count, where each poster has half as many tasks.
    StressThreadPool(1, PER_POSTER);
    StressThreadPool(0, PER_POSTER / 2);
}

void StressSafePool(bool bOnDemand)
{
    SetProcessorCountSource(&TwoProcessors);
    STRESS stress;
    g_pStress = &stress;
    CSafeThreadPool pool(bOnDemand);
    // The count 0 with two processors gives four workers.
    ASSERT_TRUE(pool.Create("stress", 0, 0));
    std::atomic<int> nRefused(0);

    // Polling workers find a burst within about a millisecond; an on-demand
    // worker starts a thread for nearly every burst (about 1 ms under Wine).
    const int nPerPoster = bOnDemand ? PER_POSTER / 8 : PER_POSTER / 4;
    RunStress(
        nPerPoster,
        [&](DWORD dwId, std::mt19937& rng) {
            // The remainder 0 to 8 less one gives -1 to 7, so about one task in nine goes to the
            // shortest queue.
            int nKey = static_cast<int>(rng() % (MAX_KEY + 1)) - 1; // -1: the shortest queue
            // Stored before the post, because the task reads its key as soon as it runs.
            stress.keys[dwId] = nKey;
            // The task id is also passed as the id for Remove, so a removal hits this task and no
            // other.
            if (!pool.Post(&StressTask, dwId, nKey, dwId))
                ++nRefused;
            // Needs a real key: with -1 the poster does not know which worker holds the task.
            if (nKey >= 0 && rng() % 16 == 0)
            {
                // May find it waiting, running or done.
                stress.removed[dwId] = 1;
                // Remove does not report here whether it found the task, so the task is counted as
                // finished in any case. If it runs as well, finished keeps it from being counted
                // twice.
                stress.Finish(dwId);
                pool.Remove(static_cast<DWORD>(nKey), dwId);
            }
        },
        bOnDemand ? "CSafeThreadPool on demand" : "CSafeThreadPool");
    EXPECT_EQ(0, nRefused);
    long nRemoved = 0;
    for (int p = 0; p < POSTERS; ++p)
    {
        for (int i = p * PER_POSTER; i < p * PER_POSTER + nPerPoster; ++i)
        {
            // A task that nobody tried to remove has to run exactly once. For the others both
            // outcomes are right, and those that did not run are counted as really removed.
            if (!stress.removed[i])
                ASSERT_EQ(1, stress.runs[i]) << "task " << i;
            else if (!stress.runs[i])
                ++nRemoved;
        }
    }
    EXPECT_GT(nRemoved, 0);

    // Key -1 spreads the slow tasks evenly over the workers.
    DestroyWhileRunning(pool, [&](DWORD i) { pool.Post(&SlowTask, i, -1, 0); }, CSafeThreadPool::WORKER_END_MS);
}

TEST_F(ThreadPoolTest, StressSafeThreadPool)
{
    StressSafePool(false);
}

TEST_F(ThreadPoolTest, StressSafeThreadPoolOnDemand)
{
    // The posters pause together after each burst, so posts keep meeting workers that are about to
    // end or have just ended.
    StressSafePool(true);
}

} // namespace
