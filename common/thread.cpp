#include "platform.h"
#include "thread.h"

#include "trace.h"

#include <process.h>

#include <cstring>

namespace {

const DWORD MS_VC_EXCEPTION = 0x406D1388;

// The debugger's naming record. Raised as whole pointer-sized words: three on
// x64 (the name pointer whole in the second), four on x86.
#pragma pack(push, 8)
struct THREADNAME_INFO
{
    DWORD dwType;      // 0x1000
    LPCSTR szName;
    DWORD dwThreadID;  // -1: the calling thread
    DWORD dwFlags;     // 0
};
#pragma pack(pop)

const DWORD THREADNAME_WORDS = sizeof(THREADNAME_INFO) / sizeof(ULONG_PTR);
static_assert(THREADNAME_WORDS == (sizeof(void*) == 8 ? 3 : 4), "the platform's naming record");

// Set while this thread raises the naming exception.
thread_local bool t_bNaming = false;

// Registered last, so that a debugger's or the host's own handlers see the
// exception first; swallows only the raise of SetThreadName on this thread.
LONG CALLBACK SwallowThreadName(EXCEPTION_POINTERS* pInfo)
{
    if (t_bNaming && pInfo->ExceptionRecord->ExceptionCode == MS_VC_EXCEPTION)
        return EXCEPTION_CONTINUE_EXECUTION;
    return EXCEPTION_CONTINUE_SEARCH;
}

} // namespace

void SetThreadName(DWORD dwThreadId, const char* szName)
{
    THREADNAME_INFO info;
    memset(&info, 0, sizeof(info)); // the padding of the x64 words stays zero
    info.dwType = 0x1000;
    info.szName = szName;
    info.dwThreadID = dwThreadId;
    info.dwFlags = 0;

    PVOID hHandler = AddVectoredExceptionHandler(0, SwallowThreadName);
    if (hHandler == nullptr)
        return; // nothing would catch it
    t_bNaming = true;
    RaiseException(MS_VC_EXCEPTION, 0, THREADNAME_WORDS, reinterpret_cast<const ULONG_PTR*>(&info));
    t_bNaming = false;
    RemoveVectoredExceptionHandler(hHandler);
}

void TerminateThreadAndWait(HANDLE hThread)
{
    TerminateThread(hThread, THREAD_TERMINATED_EXIT_CODE);
    // Termination is asynchronous.
    WaitForSingleObject(hThread, INFINITE);
}

CThreadTmpl::CThreadTmpl()
{
    m_hStopEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
}

CThreadTmpl::~CThreadTmpl()
{
    if (m_hThread && WaitForSingleObject(m_hThread, 0) == WAIT_TIMEOUT)
        NV_TRACE("CThreadTmpl: thread still running at destruction; the derived class must stop it\n");
    Stop();
    if (m_hStopEvent)
        CloseHandle(m_hStopEvent);
}

BOOL CThreadTmpl::Start()
{
    Stop();
    InterlockedExchange(&m_bRunning, TRUE);
    ResetEvent(m_hStopEvent);
    uintptr_t hThread = _beginthreadex(nullptr, 0, &CThreadTmpl::ThreadEntry, this, 0, nullptr);
    if (hThread == 0)
    {
        InterlockedExchange(&m_bRunning, FALSE);
        return FALSE;
    }
    m_hThread = reinterpret_cast<HANDLE>(hThread);
    return TRUE;
}

void CThreadTmpl::Stop()
{
    InterlockedExchange(&m_bRunning, FALSE);
    SetEvent(m_hStopEvent);
    if (m_hThread == nullptr)
        return;
    if (WaitForSingleObject(m_hThread, STOP_TIMEOUT_MS) == WAIT_TIMEOUT)
        TerminateThreadAndWait(m_hThread);
    CloseHandle(m_hThread);
    m_hThread = nullptr;
}

unsigned __stdcall CThreadTmpl::ThreadEntry(void* pArg)
{
    CThreadTmpl* pThis = static_cast<CThreadTmpl*>(pArg);
    return pThis->ThreadProc(pThis);
}
