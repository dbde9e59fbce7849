// The heap memory a test process holds.
#pragma once

#include "platform.h"

// Bytes in busy blocks of every heap of the process.
inline unsigned long long HeapBytesInUse()
{
    HANDLE ahHeaps[256];
    DWORD nHeaps = GetProcessHeaps(256, ahHeaps);
    unsigned long long nBytes = 0;
    for (DWORD i = 0; i < nHeaps && i < 256; ++i)
    {
        if (!HeapLock(ahHeaps[i]))
            continue;
        PROCESS_HEAP_ENTRY entry;
        entry.lpData = nullptr;
        while (HeapWalk(ahHeaps[i], &entry))
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY)
                nBytes += entry.cbData;
        HeapUnlock(ahHeaps[i]);
    }
    return nBytes;
}
