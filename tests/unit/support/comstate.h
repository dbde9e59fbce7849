// How COM stands on the calling thread.
#pragma once

#include "platform.h"

// Without changing it: S_OK not initialised, S_FALSE multithreaded,
// RPC_E_CHANGED_MODE apartment-threaded.
inline HRESULT ComState()
{
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (SUCCEEDED(hr))
        CoUninitialize();
    return hr;
}
