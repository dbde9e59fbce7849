// nivora.dll loaded by name, as a host loads it.
#pragma once

#include "platform.h"
#include "nivora.h"

// Holds the module handle and typed export pointers, null until the constructor binds them. Check
// Loaded before calling through them; Proc looks up other exports by name.
struct CNivoraDll
{
    HMODULE hModule = nullptr;
    decltype(&Nivora_Initialize) Initialize = nullptr;
    decltype(&Nivora_Start) Start = nullptr;
    decltype(&Nivora_Stop) Stop = nullptr;
    decltype(&Nivora_Stop2) Stop2 = nullptr;
    decltype(&Nivora_Destroy) Destroy = nullptr;

    CNivoraDll();
    ~CNivoraDll();
    bool Loaded() const;
    FARPROC Proc(const char* szName) const { return hModule ? GetProcAddress(hModule, szName) : nullptr; }
};
