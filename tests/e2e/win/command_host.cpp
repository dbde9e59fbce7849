// Sends ONVIF device commands through nivora.dll's exports, one after the
// other over one search object, and prints each result as "result.K=N".
//
//   command_host [driver=readout:URLHEX|search|none] [locale=LCID] STEP...
//
//   driver=readout:URLHEX  an ONVIF read-out of that URL creates the driver
//                          first (its result prints as readout=N)
//   driver=search          an ONVIF search runs meanwhile (default: none)
//   locale=LCID            thread locale: the texts are passed in its code page
//
// STEP is VERB:FAMILY:FIELD..., FAMILY a number (0x10000000 is ONVIF), each
// FIELD the hex of a UTF-8 text or "~" for a null pointer:
//   assign:FAMILY:URL:MATCH:NEW:USER:PASS   Nivora_Device_AssignIP
//   reboot:FAMILY:URL:USER:PASS             Nivora_Device_Reboot
//   factory:FAMILY:URL:USER:PASS            Nivora_Device_FactoryDefault
//   reset:FAMILY:URL:USER:PASS              Nivora_Device_Reset
//   stop                                    Nivora_Stop (destroys the driver)
// A VERB with the prefix "null-" passes a null handle.
#include <winsock2.h>
#include <windows.h>

#include "nivora.h"
#include "hostargs.h"
#include "hostreport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

typedef int (*PFN_ASSIGN)(NIVORA_HANDLE, unsigned, const char*, const char*, const char*, const char*,
                          const char*);
typedef int (*PFN_COMMAND)(NIVORA_HANDLE, unsigned, const char*, const char*, const char*);

struct Exports
{
    decltype(&Nivora_Initialize) Initialize;
    decltype(&Nivora_Destroy) Destroy;
    decltype(&Nivora_Start) Start;
    decltype(&Nivora_Stop) Stop;
    decltype(&Nivora_GetDeviceInfoW) InfoW;
    PFN_ASSIGN AssignIP;
    PFN_COMMAND Reboot;
    PFN_COMMAND FactoryDefault;
    PFN_COMMAND Reset;
} g_dll;

// One argument text of a step: null, or the thread code page form of its UTF-8 hex.
struct Arg
{
    bool bNull = true;
    std::string s;
    const char* P() const { return bNull ? nullptr : s.c_str(); }
};

std::vector<std::string> Split(const std::string& s, char c)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;)
    {
        size_t at = s.find(c, start);
        out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return out;
        start = at + 1;
    }
}

void __stdcall OnFound(unsigned, char*, long)
{
}

} // namespace

int main(int argc, char** argv)
{
    StartHostReport();
    std::string strDriver = "none";
    LCID lcid = 0;
    std::vector<std::string> steps;
    for (int i = 1; i < argc; ++i)
    {
        std::string arg = argv[i];
        if (arg.compare(0, 7, "driver=") == 0)
            strDriver = arg.substr(7);
        else if (arg.compare(0, 7, "locale=") == 0)
            lcid = static_cast<LCID>(strtoul(arg.c_str() + 7, nullptr, 0));
        else
            steps.push_back(arg);
    }

    HMODULE hModule = LoadLibraryW(L"nivora.dll");
    if (!hModule || !Bind(hModule, g_dll.Initialize, "Nivora_Initialize") ||
        !Bind(hModule, g_dll.Destroy, "Nivora_Destroy") || !Bind(hModule, g_dll.Start, "Nivora_Start") ||
        !Bind(hModule, g_dll.Stop, "Nivora_Stop") || !Bind(hModule, g_dll.InfoW, "Nivora_GetDeviceInfoW") ||
        !Bind(hModule, g_dll.AssignIP, "Nivora_Device_AssignIP") ||
        !Bind(hModule, g_dll.Reboot, "Nivora_Device_Reboot") ||
        !Bind(hModule, g_dll.FactoryDefault, "Nivora_Device_FactoryDefault") ||
        !Bind(hModule, g_dll.Reset, "Nivora_Device_Reset"))
    {
        fprintf(stderr, "command_host: nivora.dll or its exports missing (%lu)\n", GetLastError());
        return 3;
    }
    if (lcid)
        SetThreadLocale(lcid);

    NIVORA_HANDLE hSearch = g_dll.Initialize();
    if (strDriver.compare(0, 8, "readout:") == 0)
    {
        _DEVICE_INFO_W r;
        memset(&r, 0, sizeof(r));
        std::wstring url = FromUtf8(Unhex(strDriver.substr(8)));
        HostPrintf("readout=%d\n", g_dll.InfoW(hSearch, 5, url.c_str(), 80, L"", L"", 0, 0, &r));
    }
    else if (strDriver == "search")
        HostPrintf("search=%d\n", g_dll.Start(hSearch, VENDOR_ONVIF, OnFound, 3000, 0));
    else if (strDriver != "none")
        return 2;

    for (size_t k = 0; k < steps.size(); ++k)
    {
        std::vector<std::string> f = Split(steps[k], ':');
        std::string verb = f[0];
        NIVORA_HANDLE h = hSearch;
        if (verb.compare(0, 5, "null-") == 0)
        {
            h = nullptr;
            verb = verb.substr(5);
        }
        if (verb == "stop")
        {
            HostPrintf("result.%u=%d\n", static_cast<unsigned>(k), g_dll.Stop(h));
            continue;
        }
        if (f.size() < 2)
            return 2;
        unsigned nFamily = static_cast<unsigned>(strtoul(f[1].c_str(), nullptr, 0));
        std::vector<Arg> a;
        for (size_t i = 2; i < f.size(); ++i)
        {
            Arg x;
            if (f[i] != "~")
            {
                x.bNull = false;
                x.s = ToThreadAnsi(FromUtf8(Unhex(f[i])));
            }
            a.push_back(x);
        }
        DWORD dwStart = GetTickCount();
        int nResult;
        if (verb == "assign" && a.size() == 5)
            nResult = g_dll.AssignIP(h, nFamily, a[0].P(), a[1].P(), a[2].P(), a[3].P(), a[4].P());
        else if (a.size() != 3)
            return 2;
        else if (verb == "reboot")
            nResult = g_dll.Reboot(h, nFamily, a[0].P(), a[1].P(), a[2].P());
        else if (verb == "factory")
            nResult = g_dll.FactoryDefault(h, nFamily, a[0].P(), a[1].P(), a[2].P());
        else if (verb == "reset")
            nResult = g_dll.Reset(h, nFamily, a[0].P(), a[1].P(), a[2].P());
        else
            return 2;
        HostPrintf("result.%u=%d\nelapsed_ms.%u=%lu\n", static_cast<unsigned>(k), nResult, static_cast<unsigned>(k),
                   GetTickCount() - dwStart);
    }

    g_dll.Destroy(hSearch);
    FreeLibrary(hModule);
    return 0;
}
