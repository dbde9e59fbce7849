/*
 * Loads nivora.dll and looks up its exports by name. A failed load or lookup leaves a null
 * pointer, which Loaded turns into false.
 */
#include "nivoradll.h"

template <class T>
static void Bind(HMODULE hModule, T& pfn, const char* szName)
{
    pfn = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(hModule, szName)));
}

CNivoraDll::CNivoraDll() : hModule(LoadLibraryW(L"nivora.dll"))
{
    // The pointers keep their null initializers from the header.
    if (!hModule)
        return;
    Bind(hModule, Initialize, "Nivora_Initialize");
    Bind(hModule, Start, "Nivora_Start");
    Bind(hModule, Stop, "Nivora_Stop");
    Bind(hModule, Stop2, "Nivora_Stop2");
    Bind(hModule, Destroy, "Nivora_Destroy");
}

CNivoraDll::~CNivoraDll()
{
    if (hModule)
        FreeLibrary(hModule);
}

bool CNivoraDll::Loaded() const
{
    return hModule && Initialize && Start && Stop && Stop2 && Destroy;
}
