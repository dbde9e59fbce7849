#include "platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE /*hModule*/, DWORD /*dwReason*/, LPVOID /*pReserved*/)
{
    return TRUE;
}
