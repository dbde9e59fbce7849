/*
 * Turns a fault in a called function into a false result by jumping back to a saved frame.
 * RunGuarded installs a process-wide vectored handler, and CallInFrame saves the jump point and
 * publishes it in a thread-local pointer; the handler jumps only when the faulting thread has such
 * a frame. C++ exceptions take the ordinary catch instead.
 */
#include "platform.h"
#include "faultguard.h"

namespace {

struct GUARD_FRAME
{
    void* jmpBuf[5];
};

thread_local GUARD_FRAME* t_pFrame = nullptr;

bool IsFault(DWORD dwCode)
{
    switch (dwCode)
    {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_STACK_OVERFLOW:
        return true;
    default:
        return false;
    }
}

LONG CALLBACK FaultHandler(EXCEPTION_POINTERS* pInfo)
{
    GUARD_FRAME* pFrame = t_pFrame;
    if (pFrame == nullptr || !IsFault(pInfo->ExceptionRecord->ExceptionCode))
        return EXCEPTION_CONTINUE_SEARCH;
    // Cleared before the jump, so a further fault on this thread is not sent to a frame already
    // used.
    t_pFrame = nullptr;
    __builtin_longjmp(pFrame->jmpBuf, 1);
}

// Kept out of line so that the setjmp frame is a frame of its own.
__attribute__((noinline)) bool CallInFrame(GUARD_FRAME* pFrame, void (*pfnBody)(void*), void* pArg)
{
    if (__builtin_setjmp(pFrame->jmpBuf) != 0)
        return false;
    // Published only once the buffer is filled, because the handler jumps through whatever it
    // finds here.
    t_pFrame = pFrame;
    try
    {
        pfnBody(pArg);
    }
    catch (...)
    {
        t_pFrame = nullptr;
        return false;
    }
    t_pFrame = nullptr;
    return true;
}

} // namespace

bool RunGuarded(void (*pfnBody)(void*), void* pArg)
{
    GUARD_FRAME* pOuter = t_pFrame;
    GUARD_FRAME frame;
    PVOID hHandler = AddVectoredExceptionHandler(1, FaultHandler);
    bool bOk = CallInFrame(&frame, pfnBody, pArg);
    if (hHandler)
        RemoveVectoredExceptionHandler(hHandler);
    // Brings back the caller's frame, so guarded calls can nest.
    t_pFrame = pOuter;
    return bOk;
}
