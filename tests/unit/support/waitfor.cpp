/*
 * Checks the condition first, then the time; the unsigned tick difference survives counter
 * wraparound.
 */
#include "waitfor.h"

bool WaitFor(const std::function<bool()>& fnDone, DWORD dwMs)
{
    DWORD dwStart = GetTickCount();
    while (!fnDone())
    {
        if (GetTickCount() - dwStart > dwMs)
            return false;
        Sleep(2);
    }
    return true;
}
