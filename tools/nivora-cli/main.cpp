// nivora-cli: a sample host. Loads nivora.dll by name and drives its exports.
//
//   nivora-cli search [FAMILY|MASK]... [--seconds N]
//
// FAMILY is velmar, axis, acti, sony, onvif or all; MASK a number such as
// 0x10000001. Prints one line per callback: the vendor bit, a blank and the
// text, with CR, LF and backslash written as \r, \n and \\.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "nivora.h"

namespace {

struct NIVORA_API_TABLE
{
    decltype(&Nivora_Initialize) Initialize;
    decltype(&Nivora_Start) Start;
    decltype(&Nivora_Stop) Stop;
    decltype(&Nivora_Stop2) Stop2;
    decltype(&Nivora_Destroy) Destroy;
};

NIVORA_API_TABLE g_api;
CRITICAL_SECTION g_outputLock;
volatile LONG g_nCallbacks = 0;

template <class T>
bool Bind(HMODULE hModule, T& pfn, const char* szName)
{
    pfn = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(hModule, szName)));
    if (!pfn)
        fprintf(stderr, "nivora.dll has no export %s\n", szName);
    return pfn != nullptr;
}

bool LoadApi()
{
    HMODULE hModule = LoadLibraryW(L"nivora.dll");
    if (!hModule)
    {
        fprintf(stderr, "cannot load nivora.dll (error %lu)\n", GetLastError());
        return false;
    }
    return Bind(hModule, g_api.Initialize, "Nivora_Initialize") && Bind(hModule, g_api.Start, "Nivora_Start") &&
           Bind(hModule, g_api.Stop, "Nivora_Stop") && Bind(hModule, g_api.Stop2, "Nivora_Stop2") &&
           Bind(hModule, g_api.Destroy, "Nivora_Destroy");
}

void __stdcall OnSearchResult(unsigned int nVendor, char* szText, long /*lUser*/)
{
    std::string sLine;
    for (const char* p = szText ? szText : ""; *p; ++p)
    {
        switch (*p)
        {
        case '\r': sLine += "\\r"; break;
        case '\n': sLine += "\\n"; break;
        case '\\': sLine += "\\\\"; break;
        default: sLine += *p; break;
        }
    }
    EnterCriticalSection(&g_outputLock);
    printf("0x%08x %s\n", nVendor, sLine.c_str());
    fflush(stdout);
    LeaveCriticalSection(&g_outputLock);
    InterlockedIncrement(&g_nCallbacks);
}

bool ParseFamily(const wchar_t* szArg, unsigned& nMask)
{
    static const struct
    {
        const wchar_t* szName;
        unsigned nBit;
    } families[] = {
        {L"velmar", VENDOR_VELMAR}, {L"axis", VENDOR_AXIS}, {L"acti", VENDOR_ACTI},
        {L"sony", VENDOR_SONY},     {L"onvif", VENDOR_ONVIF},
        {L"all", VENDOR_VELMAR | VENDOR_AXIS | VENDOR_ACTI | VENDOR_SONY | VENDOR_ONVIF},
    };
    for (const auto& family : families)
    {
        if (_wcsicmp(szArg, family.szName) == 0)
        {
            nMask |= family.nBit;
            return true;
        }
    }
    wchar_t* pEnd = nullptr;
    unsigned long nValue = wcstoul(szArg, &pEnd, 0);
    if (pEnd && *pEnd == L'\0' && pEnd != szArg)
    {
        nMask |= static_cast<unsigned>(nValue);
        return true;
    }
    return false;
}

int Usage()
{
    fprintf(stderr, "usage: nivora-cli search [velmar|axis|acti|sony|onvif|all|MASK]... [--seconds N]\n");
    return 2;
}

int RunSearch(int argc, wchar_t** argv)
{
    unsigned nMask = 0;
    double dSeconds = 5;
    for (int i = 0; i < argc; ++i)
    {
        if (wcscmp(argv[i], L"--seconds") == 0 && i + 1 < argc)
            dSeconds = _wtof(argv[++i]);
        else if (!ParseFamily(argv[i], nMask))
            return Usage();
    }
    if (nMask == 0)
        nMask = VENDOR_VELMAR | VENDOR_AXIS | VENDOR_ACTI | VENDOR_SONY | VENDOR_ONVIF;

    NIVORA_HANDLE hSearch = g_api.Initialize();
    if (!hSearch)
    {
        fprintf(stderr, "Nivora_Initialize failed\n");
        return 1;
    }
    int nResult = g_api.Start(hSearch, nMask, &OnSearchResult, 5000, 0);
    fprintf(stderr, "searching 0x%08x for %.1f s (Nivora_Start: %d)\n", nMask, dSeconds, nResult);
    Sleep(static_cast<DWORD>(dSeconds * 1000));
    g_api.Stop(hSearch);
    g_api.Destroy(hSearch);
    fprintf(stderr, "%ld callbacks\n", g_nCallbacks);
    return nResult == 0 ? 0 : 1;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    InitializeCriticalSection(&g_outputLock);
    if (argc < 2)
        return Usage();
    if (!LoadApi())
        return 1;
    if (wcscmp(argv[1], L"search") == 0)
        return RunSearch(argc - 2, argv + 2);
    return Usage();
}
