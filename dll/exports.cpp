// The exported C functions of the library.
#include "searchobject.h"

#include <new>

extern "C" {

NIVORA_HANDLE Nivora_Initialize(void)
{
    try
    {
        // A failed allocation of the object itself gives null through nothrow, but the constructor
        // allocates the slot array with ordinary new, which throws. The catch turns that into null
        // as well, so no exception crosses the C interface.
        return new (std::nothrow) CNivora();
    }
    catch (...)
    {
        return nullptr;
    }
}

int Nivora_Start(NIVORA_HANDLE hSearch, unsigned int nVendorMask, PFN_SEARCH_CALLBACK pfnCallback,
                 unsigned int nTimeout, long lUser)
{
    if (hSearch == nullptr)
        return NIVORA_INVALID_HANDLE;
    try
    {
        return static_cast<CNivora*>(hSearch)->StartSearch(nVendorMask, pfnCallback, nTimeout, lUser);
    }
    catch (...)
    {
        return 0;
    }
}

int Nivora_Stop(NIVORA_HANDLE hSearch)
{
    if (hSearch == nullptr)
        return NIVORA_INVALID_HANDLE;
    try
    {
        return static_cast<CNivora*>(hSearch)->StopSearch();
    }
    catch (...)
    {
        return 0;
    }
}

int Nivora_Stop2(NIVORA_HANDLE hSearch, unsigned int nVendorMask)
{
    if (hSearch == nullptr)
        return NIVORA_INVALID_HANDLE;
    try
    {
        return static_cast<CNivora*>(hSearch)->StopSearch(nVendorMask);
    }
    catch (...)
    {
        return 0;
    }
}

void Nivora_Destroy(NIVORA_HANDLE hSearch)
{
    if (hSearch == nullptr)
        return;
    try
    {
        // The cast must name the same type that Nivora_Initialize created. The destructor stops
        // every search before it frees the slots, and the handle is invalid from then on.
        delete static_cast<CNivora*>(hSearch);
    }
    catch (...)
    {
    }
}

} // extern "C"
