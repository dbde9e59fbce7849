/*
 * Counts users and remembers a successful start, both under one lock.
 */
#include "winsockstart.h"

#include <cstring>

namespace {

SRWLOCK g_lock = SRWLOCK_INIT;
unsigned g_nUsers = 0;
bool g_bStarted = false;
WSADATA g_wsaData;

} // namespace

void StartWinsock(WSADATA* pData)
{
    AcquireSRWLockExclusive(&g_lock);
    ++g_nUsers;
    // After a failed start the flag stays false, so the next user tries WSAStartup again; the
    // failed user is counted all the same.
    if (!g_bStarted)
        g_bStarted = WSAStartup(MAKEWORD(2, 2), &g_wsaData) == 0;
    if (pData)
        memcpy(pData, &g_wsaData, sizeof(*pData));
    ReleaseSRWLockExclusive(&g_lock);
}

void EndWinsock()
{
    AcquireSRWLockExclusive(&g_lock);
    if (g_nUsers > 0 && --g_nUsers == 0 && g_bStarted)
    {
        WSACleanup();
        g_bStarted = false;
    }
    ReleaseSRWLockExclusive(&g_lock);
}
