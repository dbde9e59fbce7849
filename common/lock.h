// Critical sections and the scoped lock that takes them.
#pragma once

#include "platform.h"

class CCritSec
{
public:
    CCritSec() { InitializeCriticalSection(&m_cs); }
    ~CCritSec() { DeleteCriticalSection(&m_cs); }
    CCritSec(const CCritSec&) = delete;
    CCritSec& operator=(const CCritSec&) = delete;

    void Enter() { EnterCriticalSection(&m_cs); }
    void Leave() { LeaveCriticalSection(&m_cs); }
    CRITICAL_SECTION* Get() { return &m_cs; }

private:
    CRITICAL_SECTION m_cs;
};

// Holds a critical section for its lifetime. A null section stands for the
// process-wide fallback section.
class CScopedLock
{
public:
    // bWait clear: polls with TryEnterCriticalSection, sleeping 1 ms between
    // attempts, until the section is taken.
    explicit CScopedLock(CRITICAL_SECTION* pcs, BOOL bWait = TRUE);
    explicit CScopedLock(CCritSec& cs) : CScopedLock(cs.Get(), TRUE) {}
    ~CScopedLock();
    CScopedLock(const CScopedLock&) = delete;
    CScopedLock& operator=(const CScopedLock&) = delete;

    // Create and delete the fallback section; each acts once, also when called
    // from several threads at once.
    static void InitGlobal();
    static void TermGlobal();

private:
    CRITICAL_SECTION* m_pcs;
};

// The name the older callers use.
typedef CScopedLock CLockGuard;
