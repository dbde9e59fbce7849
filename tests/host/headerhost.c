/* A host of the public header written as a Windows application writes it:
   nivora.h after <windows.h> (HOST_WINDOWS_FIRST), before it
   (HOST_HEADER_FIRST) or alone, built as C or (headerhost.cpp) as C++ and
   linked against the import library. It calls exports that answer without a
   network and exits 0 when every answer is the documented one. */
#if defined(HOST_WINDOWS_FIRST)
#include <windows.h>
#include "nivora.h"
#elif defined(HOST_HEADER_FIRST)
#include "nivora.h"
#include <windows.h>
#else
#include "nivora.h"
#endif

#include <stdio.h>

#if defined(HOST_WINDOWS_FIRST) || defined(HOST_HEADER_FIRST)
/* The full SDK headers, whose winioctl.h defines DEVICE_TYPE. */
#ifdef WIN32_LEAN_AND_MEAN
#error "the host must include the full Windows headers"
#endif
#ifndef DEVICE_TYPE
#error "the Windows headers' DEVICE_TYPE macro is gone"
#endif
#elif defined(_WINDOWS_)
#error "nivora.h pulled in <windows.h>"
#endif

static int g_nFailures = 0;

static void Expect(const char* szWhat, int nExpected, int nActual)
{
    printf("%s = %d\n", szWhat, nActual);
    if (nActual != nExpected)
    {
        printf("  expected %d\n", nExpected);
        ++g_nFailures;
    }
}

static void NIVORA_CALLBACK OnResult(unsigned int nVendor, char* szXml, long lUser)
{
    (void)nVendor;
    (void)szXml;
    (void)lUser;
}

int main(void)
{
    PFN_SEARCH_CALLBACK pfnCallback = OnResult;
    _DEVICE_INFO_W infoW;
    _DEVICE_INFO_A infoA;
    NIVORA_HANDLE hSearch;

    Expect("sizeof(_DEVICE_INFO_W)", 3812, (int)sizeof(infoW));
    Expect("sizeof(_DEVICE_INFO_A)", 384, (int)sizeof(infoA));
    Expect("Nivora_Start(null)", NIVORA_INVALID_HANDLE,
           Nivora_Start(NULL, VENDOR_VELMAR | VENDOR_ONVIF, pfnCallback, 5000, 0));
    Expect("Nivora_GetDeviceInfoW(null)", NIVORA_READ_NO_HANDLE,
           Nivora_GetDeviceInfoW(NULL, DEVICE_TYPE_VELMAR, L"10.0.0.1", 80, L"admin", L"", 0, 0, &infoW));
    Expect("Nivora_GetDeviceInfoA(null)", NIVORA_READ_NO_HANDLE,
           Nivora_GetDeviceInfoA(NULL, DEVICE_TYPE_ONVIF, "10.0.0.1", 80, "admin", "", 0, 0, &infoA));

    hSearch = Nivora_Initialize();
    Expect("Nivora_Initialize", 1, hSearch != NULL);
    /* Type code 1 has no family. */
    Expect("Nivora_GetDeviceInfoW(type 1)", NIVORA_READ_NO_DRIVER,
           Nivora_GetDeviceInfoW(hSearch, 1, L"10.0.0.1", 80, L"admin", L"", 0, 0, &infoW));
    Expect("Nivora_GetDeviceInfoProxyA(type 1)", NIVORA_READ_NO_DRIVER,
           Nivora_GetDeviceInfoProxyA(hSearch, 1, "10.0.0.1", 80, "admin", "", 0, 0, &infoA, "", 0, "", ""));
    Expect("Nivora_Stop", NIVORA_OK, Nivora_Stop(hSearch));
    Nivora_Destroy(hSearch);

    printf("%s\n", g_nFailures == 0 ? "ok" : "FAILED");
    return g_nFailures == 0 ? 0 : 1;
}
