/*
 * Takes critical sections for a scope, with one process-wide section, created on first use,
 * standing in for a null argument. A three-state word guards that section's creation and deletion,
 * so threads that race here yield until the winner publishes the outcome.
 */
#include "platform.h"
#include "lock.h"

namespace {

// State of the fallback section.
enum { GLOBAL_NONE, GLOBAL_CHANGING, GLOBAL_READY };

CRITICAL_SECTION g_csGlobal;
volatile LONG g_nGlobalState = GLOBAL_NONE;

} // namespace

void CScopedLock::InitGlobal()
{
    for (;;)
    {
        // Exactly one thread can move NONE to CHANGING. The others see CHANGING and loop, so none
        // returns before the section can be entered.
        LONG nState = InterlockedCompareExchange(&g_nGlobalState, GLOBAL_CHANGING, GLOBAL_NONE);
        if (nState == GLOBAL_NONE)
        {
            InitializeCriticalSection(&g_csGlobal);
            InterlockedExchange(&g_nGlobalState, GLOBAL_READY);
            return;
        }
        if (nState == GLOBAL_READY)
            return;
        Sleep(0); // another thread is creating or deleting it
    }
}

void CScopedLock::TermGlobal()
{
    for (;;)
    {
        // No lock on the fallback section may be held or awaited here, because deleting an owned
        // critical section leaves its waiters undefined.
        LONG nState = InterlockedCompareExchange(&g_nGlobalState, GLOBAL_CHANGING, GLOBAL_READY);
        if (nState == GLOBAL_READY)
        {
            DeleteCriticalSection(&g_csGlobal);
            InterlockedExchange(&g_nGlobalState, GLOBAL_NONE);
            return;
        }
        if (nState == GLOBAL_NONE)
            return;
        Sleep(0);
    }
}

CScopedLock::CScopedLock(CRITICAL_SECTION* pcs, BOOL bWait) : m_pcs(pcs)
{
    CRITICAL_SECTION* pTarget = pcs;
    if (pTarget == nullptr)
    {
        // Never enter an uninitialised section.
        InitGlobal();
        pTarget = &g_csGlobal;
    }
    if (bWait)
    {
        EnterCriticalSection(pTarget);
        return;
    }
    while (!TryEnterCriticalSection(pTarget))
        Sleep(1);
}

CScopedLock::~CScopedLock()
{
    // Repeats the constructor's choice, so the section left is the one entered.
    LeaveCriticalSection(m_pcs ? m_pcs : &g_csGlobal);
}
