// An object that owns one thread and a stop event, and the debugger's thread
// names.
#pragma once

#include "platform.h"

// The exit code of a thread that was terminated because it did not end in time.
const DWORD THREAD_TERMINATED_EXIT_CODE = 0;

// Terminates the thread with THREAD_TERMINATED_EXIT_CODE and waits until it is
// gone, so that nothing it uses is freed while it still runs.
void TerminateThreadAndWait(HANDLE hThread);

// Gives the thread a name that an attached debugger shows (the debugger's
// thread-naming exception 0x406D1388). dwThreadId -1 means the calling thread.
// Without a debugger nothing visible happens.
void SetThreadName(DWORD dwThreadId, const char* szName);

class CThreadTmpl
{
public:
    CThreadTmpl();
    // A derived class calls Stop in its own destructor: the stop here is a
    // last guard that runs after the derived part is gone.
    virtual ~CThreadTmpl();
    CThreadTmpl(const CThreadTmpl&) = delete;
    CThreadTmpl& operator=(const CThreadTmpl&) = delete;

    // The thread body; pParam is the object. Its result is the thread's exit
    // code. It returns once the stop event is set (or running is cleared).
    virtual DWORD ThreadProc(void* pParam) = 0;

    // Stops a running thread, then starts a new one. FALSE when it cannot be
    // started. Called from the owner's thread, never from the thread body.
    BOOL Start();
    // Clears running, sets the stop event and waits for the thread; one that
    // has not ended within 10000 ms is terminated. The handle is then closed.
    void Stop();

    static unsigned __stdcall ThreadEntry(void* pArg);

    enum { STOP_TIMEOUT_MS = 10000 };

protected:
    HANDLE m_hThread = nullptr;
    HANDLE m_hStopEvent = nullptr;   // manual reset; signalled while idle
    volatile LONG m_bRunning = FALSE;
};
