/*
 * Runs posted tasks, each a function with two DWORD arguments, on worker threads, through two
 * pools that differ in their queues. ThreadPool has one queue under one lock; a post wakes an idle
 * worker, if there is one, through that worker's event. CSafeThreadPool gives each worker its own
 * queue and lock, so tasks posted with the same key run one after another; its idle workers poll
 * or, in on-demand mode, end. Where both of its locks are needed, the pool lock is taken before
 * the worker's. Both pools stop by detaching the worker array under the lock and waiting for the
 * threads outside it.
 */
#include "platform.h"
#include "threadpool.h"

#include "lock.h"
#include "thread.h"
#include "trace.h"

#include <process.h>

#include <cstring>
#include <new>

namespace {

DWORD SystemProcessorCount()
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors;
}

// Read at each call, so a replaced source affects the next pool created with a default size;
// existing pools keep theirs.
PFN_GET_PROCESSOR_COUNT volatile g_pfnProcessorCount = &SystemProcessorCount;

// Two workers per processor: 8 processors give 16. A source that answers 0 counts as one processor
// and gives 2, so a pool never gets an empty worker array.
int DefaultWorkerCount()
{
    DWORD dwProcessors = GetProcessorCount();
    return 2 * static_cast<int>(dwProcessors ? dwProcessors : 1);
}

} // namespace

DWORD GetProcessorCount()
{
    return g_pfnProcessorCount();
}

void SetProcessorCountSource(PFN_GET_PROCESSOR_COUNT pfn)
{
    g_pfnProcessorCount = pfn ? pfn : &SystemProcessorCount;
}

// ---------------------------------------------------------------- ThreadPool

ThreadPool::ThreadPool()
{
    InitializeCriticalSection(&m_cs);
}

ThreadPool::~ThreadPool()
{
    // The workers use m_cs, so they have to be gone before it is deleted.
    Destroy();
    DeleteCriticalSection(&m_cs);
}

// Publishes the worker records under the lock and starts the threads outside it, since a new
// worker needs the lock for its first look at the queue. FALSE means that the pool already exists
// or memory ran out; a thread that cannot be started does not change the result.
BOOL ThreadPool::Create(const char* szName, int nCount, int nPriority)
{
    _worker_t* pWorkers;
    int nWorkers;
    {
        CScopedLock lock(&m_cs);
        if (m_pWorkers)
            return FALSE;
        nWorkers = nCount > 0 ? nCount : DefaultWorkerCount();
        pWorkers = new (std::nothrow) _worker_t[nWorkers];
        if (pWorkers == nullptr)
            return FALSE;
        // Every worker counts as busy until it has found the queue empty.
        for (int i = 0; i < nWorkers; ++i)
        {
            _worker_t& worker = pWorkers[i];
            worker.pPool = this;
            worker.nIndex = i;
            worker.bBusy = TRUE;
            // Auto-reset: one signal releases one wait, and a signal set before the worker waits
            // is kept until it does.
            worker.hWakeUp = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            worker.hThread = nullptr;
            worker.dwThreadId = 0;
        }
        m_nWorkers = nWorkers;
        m_nBusy = nWorkers;
        InterlockedExchange(&m_bRunning, TRUE);
        m_pWorkers = pWorkers;
    }

    const char* szThreadName = szName ? szName : "ThreadPool";
    for (int i = 0; i < nWorkers; ++i)
    {
        _worker_t& worker = pWorkers[i];
        unsigned uThreadId = 0;
        uintptr_t hThread = _beginthreadex(nullptr, 0, &ThreadPool::WorkerThread, &worker, 0, &uThreadId);
        // The record keeps bBusy TRUE and stays counted in m_nBusy, so Post never picks a worker
        // that has no thread.
        if (hThread == 0)
            continue;
        worker.hThread = reinterpret_cast<HANDLE>(hThread);
        worker.dwThreadId = uThreadId;
        ::SetThreadName(worker.dwThreadId, szThreadName);
        SetThreadPriority(worker.hThread, nPriority);
        // A short pause before the next worker; the wake-up event stays the
        // worker's own.
        WaitForSingleObject(worker.hThread, 10);
    }
    return TRUE;
}

// Drops the queued tasks and gives the running ones time to finish. It must not be called from a
// task of this pool, because it would wait for the thread it runs on.
void ThreadPool::Destroy()
{
    _worker_t* pWorkers;
    int nWorkers;
    {
        CScopedLock lock(&m_cs);
        pWorkers = m_pWorkers;
        if (pWorkers == nullptr)
            return;
        m_tasks.clear();
        InterlockedExchange(&m_bRunning, FALSE);
        // From here on Post returns without queueing and a second Destroy has nothing to do.
        m_pWorkers = nullptr;
        nWorkers = m_nWorkers;
        m_nWorkers = 0;
    }
    // The workers need the lock to finish.
    Sleep(STOP_PAUSE_MS);

    for (int i = 0; i < nWorkers; ++i)
    {
        _worker_t& worker = pWorkers[i];
        // Idle workers wait without a time limit, so they need this signal to notice that
        // m_bRunning is cleared.
        SetEvent(worker.hWakeUp);
        if (worker.hThread)
        {
            if (WaitForSingleObject(worker.hThread, WORKER_END_MS) == WAIT_TIMEOUT)
            {
                NV_TRACE(">>> 쓰레드 타임아웃이네.... %d \n", GetCount());
                TerminateThreadAndWait(worker.hThread);
            }
            CloseHandle(worker.hThread);
        }
        if (worker.hWakeUp)
            CloseHandle(worker.hWakeUp);
    }
    delete[] pWorkers;
}

void ThreadPool::Post(PFN_POOL_TASK pfn, DWORD dwArg1, DWORD dwArg2)
{
    CScopedLock lock(&m_cs);
    _worker_t* pWorkers = m_pWorkers;
    if (pWorkers == nullptr)
        return;

    _function_t task;
    // Clears bTaken too; TakeTaskLocked would skip the task if it were set.
    ZeroMemory(&task, sizeof(task));
    task.pfn = pfn;
    task.dwArg1 = dwArg1;
    task.dwArg2 = dwArg2;
    if (m_bUnique)
    {
        // In unique mode an entry stays listed while its task runs, so a post is dropped both
        // while its twin waits and while it runs. dwArg1 is not compared: after (f, 1, 7), a post
        // of (f, 2, 7) is dropped.
        for (const _function_t& queued : m_tasks)
            if (queued.pfn == pfn && queued.dwArg2 == dwArg2)
                return;
        CoCreateGuid(&task.id);
    }

    // A worker that is not busy has decided to sleep under this lock and is
    // waiting on its event, or about to.
    if (m_nBusy < m_nWorkers)
    {
        for (int i = 0; i < m_nWorkers; ++i)
        {
            // Claims the worker at once, although it has yet to wake up, so that two quick posts
            // wake two different idle workers.
            if (InterlockedCompareExchange(&pWorkers[i].bBusy, TRUE, FALSE) == FALSE)
            {
                InterlockedIncrement(&m_nBusy);
                // The task is not in the list yet, but the woken worker cannot look before this
                // function releases m_cs.
                SetEvent(pWorkers[i].hWakeUp);
                break;
            }
        }
    }
    // With every worker busy nobody is woken; the next worker that comes back for a task finds it.
    m_tasks.push_back(task);
}

int ThreadPool::GetCount()
{
    CScopedLock lock(&m_cs);
    return static_cast<int>(m_tasks.size());
}

BOOL ThreadPool::GetTask(_function_t& task)
{
    CScopedLock lock(&m_cs);
    return TakeTaskLocked(task);
}

// Call with m_cs held. Hands out a copy of the oldest entry that no worker has taken.
BOOL ThreadPool::TakeTaskLocked(_function_t& task)
{
    for (auto it = m_tasks.begin(); it != m_tasks.end(); ++it)
    {
        if (it->bTaken)
            continue;
        it->bTaken = TRUE;
        task = *it;
        // In unique mode the entry remains, marked as taken, until RemoveTask; Post compares new
        // tasks with it.
        if (!m_bUnique)
            m_tasks.erase(it);
        return TRUE;
    }
    return FALSE;
}

// The worker finds the queue empty and gives up its busy state in one locked
// region: a post either comes before and is taken, or comes after and sees the
// worker idle and sets its event.
BOOL ThreadPool::TakeTaskOrSleep(_worker_t* pWorker, _function_t& task)
{
    CScopedLock lock(&m_cs);
    if (TakeTaskLocked(task))
        return TRUE;
    // Counter and flag change under the same lock, so Post sees m_nBusy agree with the number of
    // bBusy flags.
    InterlockedDecrement(&m_nBusy);
    InterlockedExchange(&pWorker->bBusy, FALSE);
    return FALSE;
}

// Goes by id, not by function and argument: after a Clear the same task may have been queued again
// while the old one still runs, and that new entry has to stay. When Clear has already removed the
// entry, nothing happens.
void ThreadPool::RemoveTask(const _function_t& task)
{
    CScopedLock lock(&m_cs);
    for (auto it = m_tasks.begin(); it != m_tasks.end(); ++it)
    {
        if (IsEqualGUID(it->id, task.id))
        {
            m_tasks.erase(it);
            return;
        }
    }
}

void ThreadPool::Clear()
{
    CScopedLock lock(&m_cs);
    m_tasks.clear();
}

unsigned __stdcall ThreadPool::WorkerThread(void* pArg)
{
    _worker_t* pWorker = static_cast<_worker_t*>(pArg);
    ThreadPool* pPool = pWorker->pPool;
    while (pPool->m_bRunning)
    {
        _function_t task;
        if (pPool->TakeTaskOrSleep(pWorker, task))
        {
            // Runs on the worker's own copy and without the lock, so the task may post to this
            // pool itself.
            task.pfn(task.dwArg1, task.dwArg2);
            if (pPool->m_bUnique)
                pPool->RemoveTask(task);
        }
        else
        {
            // The signal comes from Post or from Destroy; going back to the loop condition tells
            // them apart.
            WaitForSingleObject(pWorker->hWakeUp, INFINITE);
        }
    }
    return 0;
}

// ---------------------------------------------------------------- CSafeThreadPool

CSafeThreadPool::THREADREC::THREADREC()
{
    InitializeCriticalSection(&cs);
}

CSafeThreadPool::THREADREC::~THREADREC()
{
    DeleteCriticalSection(&cs);
}

CSafeThreadPool::CSafeThreadPool()
{
    Init(4096, false);
}

CSafeThreadPool::CSafeThreadPool(bool bOnDemand)
{
    Init(4096, bOnDemand);
}

CSafeThreadPool::CSafeThreadPool(int nNumber)
{
    Init(nNumber, false);
}

CSafeThreadPool::CSafeThreadPool(int nNumber, bool bOnDemand)
{
    Init(nNumber, bOnDemand);
}

void CSafeThreadPool::Init(int nNumber, bool bOnDemand)
{
    InitializeCriticalSection(&m_cs);
    m_nNumber = nNumber;
    m_bOnDemand = bOnDemand ? TRUE : FALSE;
    m_szName[0] = '\0';
    m_nPriority = 0;
}

CSafeThreadPool::~CSafeThreadPool()
{
    Destroy();
    DeleteCriticalSection(&m_cs);
}

int CSafeThreadPool::GetDefaultThreadCount()
{
    return DefaultWorkerCount();
}

// Holds the pool lock throughout; StartThread enters it again, which a critical section allows its
// owner. In on-demand mode no thread starts here: the first post to a worker does that.
BOOL CSafeThreadPool::Create(const char* szName, int nCount, int nPriority)
{
    CScopedLock lock(&m_cs);
    if (m_pRecords)
        return FALSE;
    unsigned nWorkers = static_cast<unsigned>(nCount > 0 ? nCount : GetDefaultThreadCount());
    THREADREC* pRecords = new (std::nothrow) THREADREC[nWorkers];
    if (pRecords == nullptr)
        return FALSE;

    m_bCreated = TRUE;
    m_nWorkers = nWorkers;
    strncpy(m_szName, szName ? szName : "", sizeof(m_szName) - 1);
    // strncpy leaves out the NUL when it cuts a long name.
    m_szName[sizeof(m_szName) - 1] = '\0';
    m_nPriority = nPriority;
    for (unsigned i = 0; i < nWorkers; ++i)
    {
        pRecords[i].pPool = this;
        pRecords[i].nIndex = static_cast<int>(i);
        pRecords[i].bRunning = TRUE;
    }
    m_pRecords = pRecords;
    if (!m_bOnDemand)
        for (unsigned i = 0; i < nWorkers; ++i)
            StartThread(static_cast<int>(i));
    return TRUE;
}

// Does nothing for a worker that already has a handle. If the thread cannot be started, hThread
// stays null, and that is what Post checks.
void CSafeThreadPool::StartThread(int nIndex)
{
    CScopedLock lock(&m_cs);
    if (m_pRecords == nullptr || nIndex < 0 || static_cast<unsigned>(nIndex) >= m_nWorkers)
        return;
    THREADREC& rec = m_pRecords[nIndex];
    if (rec.hThread)
        return;
    unsigned uThreadId = 0;
    uintptr_t hThread = _beginthreadex(nullptr, 0, &CSafeThreadPool::WorkerThread, &rec, 0, &uThreadId);
    if (hThread == 0)
        return;
    rec.hThread = reinterpret_cast<HANDLE>(hThread);
    rec.dwThreadId = uThreadId;
    SetThreadName(nIndex, m_szName[0] ? m_szName : "SafeThreadPool");
    SetThreadPriority(rec.hThread, m_nPriority);
}

void CSafeThreadPool::SetThreadName(int nIndex, const char* szName)
{
    CScopedLock lock(&m_cs);
    if (m_pRecords == nullptr || nIndex < 0 || static_cast<unsigned>(nIndex) >= m_nWorkers)
        return;
    if (m_pRecords[nIndex].hThread)
        ::SetThreadName(m_pRecords[nIndex].dwThreadId, szName);
}

// On-demand mode, under the pool lock and the worker's lock: gives the worker
// a thread unless it has one that is still in its loop. A thread that has left
// its loop takes no lock any more, so waiting for it here is short.
BOOL CSafeThreadPool::EnsureThread(THREADREC& rec)
{
    if (rec.hThread && (rec.bEnding || WaitForSingleObject(rec.hThread, 0) != WAIT_TIMEOUT))
    {
        WaitForSingleObject(rec.hThread, INFINITE);
        CloseHandle(rec.hThread);
        // StartThread passes over a record that still has a handle, so the old one must be cleared
        // first.
        rec.hThread = nullptr;
    }
    if (rec.hThread == nullptr)
    {
        rec.bEnding = FALSE;
        StartThread(rec.nIndex);
    }
    return rec.hThread != nullptr;
}

// A key of 0 or more fixes the worker, and with it the order among tasks of that key; a negative
// key takes the shortest queue. FALSE means the task was not queued.
BOOL CSafeThreadPool::Post(PFN_POOL_TASK pfn, DWORD dwArg1, int nKey, DWORD dwArg2)
{
    CScopedLock lock(&m_cs);
    THREADREC* pRecords = m_pRecords;
    if (pRecords == nullptr || !m_bCreated)
        return FALSE;

    unsigned nIndex = 0;
    if (nKey >= 0)
    {
        // With 4 workers, keys 2, 6 and 10 all go to worker 2. The null check above also covers
        // this division, as Destroy clears the array and the count together.
        nIndex = static_cast<unsigned>(nKey) % m_nWorkers;
    }
    else
    {
        // Counts waiting tasks only, since a worker takes a task off its queue before running it.
        // On a tie the lowest index wins.
        size_t nFewest = 0;
        for (unsigned i = 0; i < m_nWorkers; ++i)
        {
            CScopedLock lockWorker(&pRecords[i].cs);
            size_t nSize = pRecords[i].tasks.size();
            if (i == 0 || nSize < nFewest)
            {
                nFewest = nSize;
                nIndex = i;
            }
        }
    }

    THREADREC& rec = pRecords[nIndex];
    CScopedLock lockWorker(&rec.cs);
    // The worker's lock is held from here until the task is queued, so a new thread cannot find
    // the queue empty and end before the task is in it.
    if (m_bOnDemand)
        EnsureThread(rec);
    if (rec.hThread == nullptr)
        return FALSE; // nothing would ever run it
    rec.tasks.push_back(TASKREC{pfn, dwArg1, dwArg2});
    return TRUE;
}

void CSafeThreadPool::Remove(DWORD dwKey, DWORD dwArg2)
{
    CScopedLock lock(&m_cs);
    if (m_pRecords == nullptr)
        return;
    // The key only selects the queue, by the same division as in Post; within it, tasks are
    // matched by dwArg2 alone. A task that is already running is not affected.
    THREADREC& rec = m_pRecords[dwKey % m_nWorkers];
    CScopedLock lockWorker(&rec.cs);
    rec.tasks.remove_if([dwArg2](const TASKREC& task) { return task.dwArg2 == dwArg2; });
}

void CSafeThreadPool::ClearAll()
{
    CScopedLock lock(&m_cs);
    if (m_pRecords == nullptr)
        return;
    for (unsigned i = 0; i < m_nWorkers; ++i)
    {
        CScopedLock lockWorker(&m_pRecords[i].cs);
        m_pRecords[i].tasks.clear();
    }
}

// Waiting tasks are dropped and running ones may finish. As it waits for each thread, it must not
// be called from a task of this pool.
void CSafeThreadPool::Destroy()
{
    THREADREC* pRecords;
    unsigned nWorkers;
    {
        CScopedLock lock(&m_cs);
        pRecords = m_pRecords;
        if (pRecords == nullptr)
            return;
        m_bCreated = FALSE;
        nWorkers = m_nWorkers;
        for (unsigned i = 0; i < nWorkers; ++i)
        {
            CScopedLock lockWorker(&pRecords[i].cs);
            pRecords[i].tasks.clear();
            pRecords[i].bRunning = FALSE;
        }
        // A post from a task that is still running now gets FALSE, and no further thread can be
        // started for these records.
        m_pRecords = nullptr;
        m_nWorkers = 0;
    }

    // Outside the pool lock: a running task may still post to this pool.
    for (unsigned i = 0; i < nWorkers; ++i)
    {
        THREADREC& rec = pRecords[i];
        // An on-demand worker that never received a task has no thread to wait for.
        if (rec.hThread == nullptr)
            continue;
        if (WaitForSingleObject(rec.hThread, WORKER_END_MS) == WAIT_TIMEOUT)
        {
            NV_TRACE("CSafeThreadPool 타임아웃: %d\n", rec.nIndex);
            TerminateThreadAndWait(rec.hThread);
        }
        CloseHandle(rec.hThread);
    }
    // The threads use the lock and queue inside their records up to the end of their loop, so the
    // array goes only after the last wait.
    delete[] pRecords;
}

unsigned __stdcall CSafeThreadPool::WorkerThread(void* pArg)
{
    THREADREC* pRec = static_cast<THREADREC*>(pArg);
    const int nIndex = pRec->nIndex;
    const BOOL bOnDemand = pRec->pPool->m_bOnDemand;
    for (;;)
    {
        TASKREC task;
        {
            CScopedLock lock(&pRec->cs);
            // Checked before the queue, so a worker that is told to stop takes no further task.
            if (!pRec->bRunning)
                break;
            if (pRec->tasks.empty())
            {
                // Decided under the lock: a later post sees it and starts a
                // new thread.
                if (bOnDemand)
                {
                    pRec->bEnding = TRUE;
                    break;
                }
                // Marks an empty turn for a permanent worker, which then sleeps briefly outside
                // the lock and looks again.
                task.pfn = nullptr;
            }
            else
            {
                task = pRec->tasks.front();
                pRec->tasks.pop_front();
            }
        }
        // The worker's lock is released here, so others can post to this queue or remove from it
        // while the task runs.
        if (task.pfn)
            task.pfn(task.dwArg1, task.dwArg2);
        else
            Sleep(1);
    }
    NV_TRACE("CSafeThreadPool 종료 [%d]\n", nIndex);
    return 0;
}
