// Two pools of worker threads that run queued calls of a task function.
//   ThreadPool      one queue for all workers; idle workers sleep on events.
//   CSafeThreadPool one queue per worker, chosen by a key: the tasks of one
//                   key run one after the other, in posting order; idle
//                   workers poll their queue, or end in on-demand mode.
#pragma once

#include "platform.h"

#include <list>

// The task function; its result is ignored.
typedef DWORD(__stdcall* PFN_POOL_TASK)(DWORD dwArg1, DWORD dwArg2);

// The processor count behind the pools' default of twice the processors.
typedef DWORD (*PFN_GET_PROCESSOR_COUNT)();
DWORD GetProcessorCount();
// Replaces the source of GetProcessorCount; nullptr restores GetSystemInfo.
void SetProcessorCountSource(PFN_GET_PROCESSOR_COUNT pfn);

class ThreadPool
{
public:
    struct _function_t
    {
        GUID id;           // drawn in unique mode only
        PFN_POOL_TASK pfn;
        DWORD dwArg1;
        DWORD dwArg2;
        LONG bTaken;
    };

    ThreadPool();
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Starts nCount workers (0: twice the processors) named szName (null:
    // "ThreadPool") at nPriority. 1; 0 when the pool is already created.
    BOOL Create(const char* szName, int nCount, int nPriority);
    // Empties the queue and ends the workers; one that has not ended 1000 ms
    // after its wake-up is terminated. Never from a task of this pool.
    void Destroy();
    // Queues the task and wakes a sleeping worker; nothing when not created.
    void Post(PFN_POOL_TASK pfn, DWORD dwArg1, DWORD dwArg2);
    int GetCount();
    // Takes the first task not yet taken. 1 with the task, 0 when none waits.
    BOOL GetTask(_function_t& task);
    // Removes the first queued task with task.id.
    void RemoveTask(const _function_t& task);
    void Clear();
    BOOL IsCreated() const { return m_pWorkers != nullptr; }

    static unsigned __stdcall WorkerThread(void* pArg);

    enum { STOP_PAUSE_MS = 500, WORKER_END_MS = 1000 };

private:
    struct _worker_t
    {
        ThreadPool* pPool;
        int nIndex;
        volatile LONG bBusy;   // set by Post when it wakes it, cleared when it sleeps
        HANDLE hWakeUp;        // auto reset
        HANDLE hThread;
        DWORD dwThreadId;
    };

    BOOL TakeTaskOrSleep(_worker_t* pWorker, _function_t& task);
    BOOL TakeTaskLocked(_function_t& task);

    volatile LONG m_bRunning = FALSE;
    int m_nWorkers = 0;
    _worker_t* volatile m_pWorkers = nullptr;
    volatile LONG m_nBusy = 0;     // workers not asleep
    BOOL m_bUnique = FALSE;
    CRITICAL_SECTION m_cs;         // the queue, the workers' sleep decisions
    std::list<_function_t> m_tasks;
};

class CSafeThreadPool
{
public:
    struct TASKREC
    {
        PFN_POOL_TASK pfn;
        DWORD dwArg1;
        DWORD dwArg2;
    };

    struct THREADREC
    {
        THREADREC();
        ~THREADREC();

        CSafeThreadPool* pPool = nullptr;
        int nIndex = 0;
        volatile LONG bRunning = FALSE;
        HANDLE hThread = nullptr;      // null while no thread was started
        CRITICAL_SECTION cs;           // the task list, bRunning and bEnding
        std::list<TASKREC> tasks;
        DWORD dwThreadId = 0;
        BOOL bEnding = FALSE;          // on-demand: the thread has left its loop
    };

    CSafeThreadPool();
    explicit CSafeThreadPool(bool bOnDemand);
    explicit CSafeThreadPool(int nNumber);
    CSafeThreadPool(int nNumber, bool bOnDemand);
    ~CSafeThreadPool();
    CSafeThreadPool(const CSafeThreadPool&) = delete;
    CSafeThreadPool& operator=(const CSafeThreadPool&) = delete;

    static int GetDefaultThreadCount();

    // nCount workers (0: the default count) named szName ("": "SafeThreadPool",
    // at most 127 characters) at nPriority; in on-demand mode no thread starts
    // yet. 1; 0 when the pool is already created.
    BOOL Create(const char* szName, int nCount, int nPriority);
    void StartThread(int nIndex);
    void SetThreadName(int nIndex, const char* szName);
    // Queues the task on the worker of nKey (nKey modulo the worker count; a
    // negative key: the shortest queue). 1 when queued; 0 when the pool is not
    // created or the worker has no thread.
    BOOL Post(PFN_POOL_TASK pfn, DWORD dwArg1, int nKey, DWORD dwArg2);
    // Removes every waiting task with dwArg2 from the queue of dwKey's worker.
    void Remove(DWORD dwKey, DWORD dwArg2);
    void ClearAll();
    // Empties the queues and ends the workers; one that has not ended within
    // 1000 ms is terminated. Never from a task of this pool.
    void Destroy();
    BOOL IsCreated() const { return m_pRecords != nullptr; }

    static unsigned __stdcall WorkerThread(void* pArg);

    enum { WORKER_END_MS = 1000 };

private:
    void Init(int nNumber, bool bOnDemand);
    BOOL EnsureThread(THREADREC& rec);

    BOOL m_bCreated = FALSE;
    unsigned m_nWorkers = 0;
    THREADREC* volatile m_pRecords = nullptr;
    int m_nNumber = 4096;
    BOOL m_bOnDemand = FALSE;
    CRITICAL_SECTION m_cs;
    char m_szName[128] = {};
    int m_nPriority = 0;
};
