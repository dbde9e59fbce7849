// nivora-cli: a sample host. Loads nivora.dll by name and drives its exports.
//
//   nivora-cli search [FAMILY|MASK]... [--seconds N]
//   nivora-cli info FAMILY|TYPE ADDRESS [--port N] [--user U] [--password P] [--ssl]
//                   [--proxy HOST:PORT] [--proxy-user U] [--proxy-password P]
//                   [--flags N] [--stream N] [--ansi]
//   nivora-cli assign-ip MAC NEW-IP TEXT [--while-searching S]
//   nivora-cli maintenance CODE MAC IP [--while-searching S]
//   nivora-cli onvif-assign-ip URL MATCH-IP NEW-IP [ONVIF-OPTIONS]
//   nivora-cli onvif-reboot|onvif-factory-default|onvif-reset URL... [ONVIF-OPTIONS]
//     ONVIF-OPTIONS: [--user U] [--password P] [--family MASK] [--no-driver]
//                    [--while-searching S]
//
// search: FAMILY is velmar, axis, acti, sony, onvif or all; MASK a number
// such as 0x10000001. Prints one line per callback: the vendor bit, a blank
// and the text, with CR, LF and backslash written as \r, \n and \\.
// info: reads one device and prints the result code and every field of the
// record as name=value lines (--ansi: through the ANSI export).
// assign-ip, maintenance: Velmar command records; --while-searching runs a
// Velmar search for S seconds, sends through it and searches S seconds more.
// onvif-*: the ONVIF commands (Nivora_Device_*), one per URL in order on one
// search object, each printing result=N. Their driver is made by a read-out
// with an empty address, which sends nothing; --while-searching S makes it
// by an ONVIF search that runs S seconds first, --no-driver not at all.
// --family gives the family argument (default 0x10000000).
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "nivora.h"
#include "hostreport.h"

namespace {

// Pointer types are taken from the declarations in nivora.h, so signature and calling convention
// follow the header while the program still finds the functions at run time.
struct NIVORA_API_TABLE
{
    decltype(&Nivora_Initialize) Initialize;
    decltype(&Nivora_Start) Start;
    decltype(&Nivora_Stop) Stop;
    decltype(&Nivora_Stop2) Stop2;
    decltype(&Nivora_Destroy) Destroy;
    decltype(&Nivora_GetDeviceInfoProxyW) GetDeviceInfoProxyW;
    decltype(&Nivora_GetDeviceInfoProxyA) GetDeviceInfoProxyA;
    decltype(&Nivora_SetAssignIP) SetAssignIP;
    decltype(&Nivora_SetMaintenanceCmd) SetMaintenanceCmd;
    decltype(&Nivora_GetDeviceInfoW) GetDeviceInfoW;
    decltype(&Nivora_Device_AssignIP) DeviceAssignIP;
    decltype(&Nivora_Device_Reboot) DeviceReboot;
    decltype(&Nivora_Device_FactoryDefault) DeviceFactoryDefault;
    decltype(&Nivora_Device_Reset) DeviceReset;
};

// Filled by LoadApi before any command runs. The commands call through it without checking for
// null.
NIVORA_API_TABLE g_api;
// Keeps output lines whole, since search callbacks can print while the main thread prints a
// result.
CRITICAL_SECTION g_outputLock;
// Changed with interlocked operations by the callbacks; RunSearch reads it after the search is
// stopped and destroyed.
volatile LONG g_nCallbacks = 0;

// T is deduced from the table field, so the pointer gets the field's exact type. A missing export
// is named on stderr and ends the chain in LoadApi.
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
    // The chain stops at the first missing export, so one name is reported per run and later
    // fields stay null. The module is kept loaded, because g_api points into it.
    return Bind(hModule, g_api.Initialize, "Nivora_Initialize") && Bind(hModule, g_api.Start, "Nivora_Start") &&
           Bind(hModule, g_api.Stop, "Nivora_Stop") && Bind(hModule, g_api.Stop2, "Nivora_Stop2") &&
           Bind(hModule, g_api.Destroy, "Nivora_Destroy") &&
           Bind(hModule, g_api.GetDeviceInfoProxyW, "Nivora_GetDeviceInfoProxyW") &&
           Bind(hModule, g_api.GetDeviceInfoProxyA, "Nivora_GetDeviceInfoProxyA") &&
           Bind(hModule, g_api.SetAssignIP, "Nivora_SetAssignIP") &&
           Bind(hModule, g_api.SetMaintenanceCmd, "Nivora_SetMaintenanceCmd") &&
           Bind(hModule, g_api.GetDeviceInfoW, "Nivora_GetDeviceInfoW") &&
           Bind(hModule, g_api.DeviceAssignIP, "Nivora_Device_AssignIP") &&
           Bind(hModule, g_api.DeviceReboot, "Nivora_Device_Reboot") &&
           Bind(hModule, g_api.DeviceFactoryDefault, "Nivora_Device_FactoryDefault") &&
           Bind(hModule, g_api.DeviceReset, "Nivora_Device_Reset");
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
    HostPrintf("0x%08x %s\n", nVendor, sLine.c_str());
    LeaveCriticalSection(&g_outputLock);
    InterlockedIncrement(&g_nCallbacks);
}

// Adds to nMask instead of replacing it, so "velmar axis" collects both bits over two calls. Names
// ignore case. On failure nMask is left as it was.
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
    // Base 0 lets the prefix choose: 0x10 is 16, 010 is octal 8 and 10 is ten. The end pointer
    // must have moved and must stand at the end of the text, which turns down an empty argument
    // and one such as 12x.
    wchar_t* pEnd = nullptr;
    unsigned long nValue = wcstoul(szArg, &pEnd, 0);
    if (pEnd && *pEnd == L'\0' && pEnd != szArg)
    {
        nMask |= static_cast<unsigned>(nValue);
        return true;
    }
    return false;
}

// Returns 2 so that callers can write "return Usage()". A bad command line thus has an exit code
// apart from the 1 used for failures.
int Usage()
{
    fprintf(stderr,
            "usage: nivora-cli search [velmar|axis|acti|sony|onvif|all|MASK]... [--seconds N]\n"
            "       nivora-cli info FAMILY|TYPE ADDRESS [--port N] [--user U] [--password P] [--ssl]\n"
            "                       [--proxy HOST:PORT] [--proxy-user U] [--proxy-password P]\n"
            "                       [--flags N] [--stream N] [--ansi]\n"
            "       nivora-cli assign-ip MAC NEW-IP TEXT [--while-searching S]\n"
            "       nivora-cli maintenance CODE MAC IP [--while-searching S]\n"
            "       nivora-cli onvif-assign-ip URL MATCH-IP NEW-IP [ONVIF-OPTIONS]\n"
            "       nivora-cli onvif-reboot|onvif-factory-default|onvif-reset URL... [ONVIF-OPTIONS]\n"
            "         ONVIF-OPTIONS: [--user U] [--password P] [--family MASK] [--no-driver]\n"
            "                        [--while-searching S]\n");
    return 2;
}

std::string Narrow(const wchar_t* szText)
{
    // The first call only measures, and its count includes the terminator: "abc" gives 4, so the
    // string is made 3 long. The second call writes all 4 bytes, the last zero falling on the
    // string's own terminator. If measuring fails n is 0 and the result is empty.
    int n = WideCharToMultiByte(CP_UTF8, 0, szText, -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? n - 1 : 0, '\0');
    if (n > 1)
        WideCharToMultiByte(CP_UTF8, 0, szText, -1, &s[0], n, nullptr, nullptr);
    return s;
}

std::string Ansi(const wchar_t* szText)
{
    // Works in the same two steps as Narrow but with the code page of the thread's locale.
    // Characters missing from that page are lost, so this form is for arguments the library takes
    // as 8-bit text.
    int n = WideCharToMultiByte(CP_THREAD_ACP, 0, szText, -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? n - 1 : 0, '\0');
    if (n > 1)
        WideCharToMultiByte(CP_THREAD_ACP, 0, szText, -1, &s[0], n, nullptr, nullptr);
    return s;
}

// Yields a single type, so unlike ParseFamily it assigns and does not combine. A number is stored
// before it is checked, so nType means something only when the result is true.
bool ParseType(const wchar_t* szArg, unsigned& nType)
{
    static const struct
    {
        const wchar_t* szName;
        unsigned nType;
    } types[] = {{L"velmar", DEVICE_TYPE_VELMAR}, {L"axis", DEVICE_TYPE_AXIS}, {L"acti", DEVICE_TYPE_ACTI},
                 {L"sony", DEVICE_TYPE_SONY},     {L"onvif", DEVICE_TYPE_ONVIF}};
    for (const auto& type : types)
    {
        if (_wcsicmp(szArg, type.szName) == 0)
        {
            nType = type.nType;
            return true;
        }
    }
    wchar_t* pEnd = nullptr;
    nType = static_cast<unsigned>(wcstoul(szArg, &pEnd, 0));
    return pEnd && pEnd != szArg && *pEnd == L'\0';
}

// Passwords are not shown.
const char* Masked(bool bSet)
{
    // The fixed length gives nothing away about the password, while an empty value still shows
    // that none is set.
    return bSet ? "********" : "";
}

void PrintMacBytes(const unsigned char* pMac)
{
    HostPrintf("mac_bytes=%02x%02x%02x%02x%02x%02x%02x%02x\n", pMac[0], pMac[1], pMac[2], pMac[3], pMac[4], pMac[5],
                   pMac[6], pMac[7]);
}

void PrintRecord(const _DEVICE_INFO_W& info)
{
    HostPrintf("address=%s\nstream_path=%s\nmodel=%s\n", Narrow(info.szAddress).c_str(),
               Narrow(info.szStreamPath).c_str(), Narrow(info.szModel).c_str());
    HostPrintf("rtsp_port=%u\nhttp_port=%u\nhttps_port=%u\nptz_port=%u\nssl=%u\n", info.nRtspPort, info.nHttpPort,
               info.nHttpsPort, info.nPtzPort, info.nSsl);
    HostPrintf("user=%s\npassword=%s\nmodel_number=0x%08x\nmac=%s\n", Narrow(info.szUser).c_str(),
               Masked(info.szPassword[0] != L'\0'), info.nModelNumber, Narrow(info.szMac).c_str());
    PrintMacBytes(info.abMac);
    HostPrintf("stream_index=%u\nunicast_video_port=%u\nunicast_audio_port=%u\nptz=%u\noptions=%s\nptz_options=%s\n",
               info.nStreamIndex, info.nUnicastVideoPort, info.nUnicastAudioPort, info.nPtz,
               Narrow(info.szOptions).c_str(), Narrow(info.szPtzOptions).c_str());
}

void PrintRecord(const _DEVICE_INFO_A& info)
{
    HostPrintf("address=%s\nstream_path=%s\nmodel=%s\n", info.szAddress, info.szStreamPath, info.szModel);
    HostPrintf("rtsp_port=%u\nhttp_port=%u\nhttps_port=%u\nptz_port=%u\nssl=%u\n", info.nRtspPort, info.nHttpPort,
               info.nHttpsPort, info.nPtzPort, info.nSsl);
    HostPrintf("user=%s\npassword=%s\nmodel_number=0x%08x\nmac=%s\n", info.szUser, Masked(info.szPassword[0] != '\0'),
               info.nModelNumber, info.szMac);
    PrintMacBytes(info.abMac);
    HostPrintf("stream_index=%u\nunicast_video_port=%u\nunicast_audio_port=%u\n", info.nStreamIndex,
               info.nUnicastVideoPort, info.nUnicastAudioPort);
}

int RunInfo(int argc, wchar_t** argv)
{
    if (argc < 2)
        return Usage();
    unsigned nType = 0;
    if (!ParseType(argv[0], nType))
        return Usage();
    const wchar_t* szAddress = argv[1];
    unsigned nPort = 80, nSsl = 0, nProxyPort = 0, nStream = 0;
    int nFlags = 0;
    bool bAnsi = false;
    const wchar_t* szUser = nullptr;
    const wchar_t* szPassword = nullptr;
    const wchar_t* szProxyUser = nullptr;
    const wchar_t* szProxyPassword = nullptr;
    std::wstring sProxyHost;
    for (int i = 2; i < argc; ++i)
    {
        const wchar_t* szArg = argv[i];
        const wchar_t* szValue = i + 1 < argc ? argv[i + 1] : nullptr;
        if (wcscmp(szArg, L"--ssl") == 0)
            nSsl = 1;
        else if (wcscmp(szArg, L"--ansi") == 0)
            bAnsi = true;
        else if (!szValue)
            return Usage();
        else if (wcscmp(szArg, L"--port") == 0)
            nPort = wcstoul(argv[++i], nullptr, 0);
        else if (wcscmp(szArg, L"--user") == 0)
            szUser = argv[++i];
        else if (wcscmp(szArg, L"--password") == 0)
            szPassword = argv[++i];
        else if (wcscmp(szArg, L"--flags") == 0)
            nFlags = static_cast<int>(wcstol(argv[++i], nullptr, 0));
        else if (wcscmp(szArg, L"--stream") == 0)
            nStream = wcstoul(argv[++i], nullptr, 0);
        else if (wcscmp(szArg, L"--proxy-user") == 0)
            szProxyUser = argv[++i];
        else if (wcscmp(szArg, L"--proxy-password") == 0)
            szProxyPassword = argv[++i];
        else if (wcscmp(szArg, L"--proxy") == 0)
        {
            sProxyHost = argv[++i];
            size_t nColon = sProxyHost.rfind(L':');
            if (nColon == std::wstring::npos)
                return Usage();
            nProxyPort = wcstoul(sProxyHost.c_str() + nColon + 1, nullptr, 0);
            sProxyHost.resize(nColon);
        }
        else
            return Usage();
    }

    NIVORA_HANDLE hSearch = g_api.Initialize();
    if (!hSearch)
        return 1;
    int nResult;
    const wchar_t* szProxy = sProxyHost.empty() ? nullptr : sProxyHost.c_str();
    if (bAnsi)
    {
        auto ansi = [](const wchar_t* s, std::string& out) -> const char* {
            if (!s)
                return nullptr;
            out = Ansi(s);
            return out.c_str();
        };
        std::string a, u, p, ph, pu, pp;
        _DEVICE_INFO_A info;
        memset(&info, 0, sizeof(info));
        info.nStreamIndex = nStream;
        nResult = g_api.GetDeviceInfoProxyA(hSearch, nType, ansi(szAddress, a), nPort, ansi(szUser, u),
                                            ansi(szPassword, p), nSsl, nFlags, &info, ansi(szProxy, ph), nProxyPort,
                                            ansi(szProxyUser, pu), ansi(szProxyPassword, pp));
        HostPrintf("result=%d\n", nResult);
        PrintRecord(info);
    }
    else
    {
        _DEVICE_INFO_W info;
        memset(&info, 0, sizeof(info));
        info.nStreamIndex = nStream;
        nResult = g_api.GetDeviceInfoProxyW(hSearch, nType, szAddress, nPort, szUser, szPassword, nSsl, nFlags,
                                            &info, szProxy, nProxyPort, szProxyUser, szProxyPassword);
        HostPrintf("result=%d\n", nResult);
        PrintRecord(info);
    }
    g_api.Destroy(hSearch);
    return 0;
}

// Velmar commands: the texts go to the library as 8-bit text.
int RunVelmarCommand(bool bAssign, int argc, wchar_t** argv)
{
    if (argc < 3)
        return Usage();
    double dSearch = -1;
    for (int i = 3; i < argc; ++i)
    {
        if (wcscmp(argv[i], L"--while-searching") == 0 && i + 1 < argc)
            dSearch = _wtof(argv[++i]);
        else
            return Usage();
    }
    NIVORA_HANDLE hSearch = g_api.Initialize();
    if (!hSearch)
        return 1;
    if (dSearch >= 0)
    {
        g_api.Start(hSearch, VENDOR_VELMAR, &OnSearchResult, 5000, 0);
        Sleep(static_cast<DWORD>(dSearch * 1000));
    }
    int nResult;
    if (bAssign)
        nResult = g_api.SetAssignIP(hSearch, VENDOR_VELMAR, Ansi(argv[0]).c_str(), Ansi(argv[1]).c_str(),
                                    Ansi(argv[2]).c_str());
    else
        nResult = g_api.SetMaintenanceCmd(hSearch, VENDOR_VELMAR, wcstoul(argv[0], nullptr, 0),
                                          Ansi(argv[1]).c_str(), Ansi(argv[2]).c_str());
    EnterCriticalSection(&g_outputLock);
    HostPrintf("result=%d\n", nResult);
    LeaveCriticalSection(&g_outputLock);
    // The search goes on after a command sent through it.
    if (dSearch >= 0)
        Sleep(static_cast<DWORD>(dSearch * 1000));
    g_api.Stop(hSearch);
    g_api.Destroy(hSearch);
    return nResult == 0 ? 0 : 1;
}

// ONVIF commands: the texts go to the library as 8-bit text.
int RunOnvifCommand(const wchar_t* szVerb, int argc, wchar_t** argv)
{
    const bool bAssign = wcscmp(szVerb, L"onvif-assign-ip") == 0;
    std::vector<std::string> positional;
    std::string sUser, sPassword;
    bool bUser = false, bPassword = false, bNoDriver = false;
    unsigned nFamily = VENDOR_ONVIF;
    double dSearch = -1;
    for (int i = 0; i < argc; ++i)
    {
        const wchar_t* szArg = argv[i];
        const bool bValue = i + 1 < argc;
        if (wcscmp(szArg, L"--no-driver") == 0)
            bNoDriver = true;
        else if (wcscmp(szArg, L"--user") == 0 && bValue)
            sUser = Ansi(argv[++i]), bUser = true;
        else if (wcscmp(szArg, L"--password") == 0 && bValue)
            sPassword = Ansi(argv[++i]), bPassword = true;
        else if (wcscmp(szArg, L"--family") == 0 && bValue)
            nFamily = static_cast<unsigned>(wcstoul(argv[++i], nullptr, 0));
        else if (wcscmp(szArg, L"--while-searching") == 0 && bValue)
            dSearch = _wtof(argv[++i]);
        else if (wcsncmp(szArg, L"--", 2) == 0)
            return Usage();
        else
            positional.push_back(Ansi(szArg));
    }
    if (bAssign ? positional.size() != 3 : positional.empty())
        return Usage();

    NIVORA_HANDLE hSearch = g_api.Initialize();
    if (!hSearch)
        return 1;
    if (dSearch >= 0)
    {
        g_api.Start(hSearch, VENDOR_ONVIF, &OnSearchResult, 5000, 0);
        Sleep(static_cast<DWORD>(dSearch * 1000));
    }
    else if (!bNoDriver)
    {
        _DEVICE_INFO_W info;
        memset(&info, 0, sizeof(info));
        g_api.GetDeviceInfoW(hSearch, DEVICE_TYPE_ONVIF, L"", 0, nullptr, nullptr, 0, 0, &info);
    }
    const char* szUser = bUser ? sUser.c_str() : nullptr;
    const char* szPassword = bPassword ? sPassword.c_str() : nullptr;
    int nWorst = 0;
    const size_t nUrls = bAssign ? 1 : positional.size();
    for (size_t i = 0; i < nUrls; ++i)
    {
        const char* szUrl = positional[i].c_str();
        int nResult;
        if (bAssign)
            nResult = g_api.DeviceAssignIP(hSearch, nFamily, szUrl, positional[1].c_str(), positional[2].c_str(),
                                           szUser, szPassword);
        else if (wcscmp(szVerb, L"onvif-reboot") == 0)
            nResult = g_api.DeviceReboot(hSearch, nFamily, szUrl, szUser, szPassword);
        else if (wcscmp(szVerb, L"onvif-factory-default") == 0)
            nResult = g_api.DeviceFactoryDefault(hSearch, nFamily, szUrl, szUser, szPassword);
        else
            nResult = g_api.DeviceReset(hSearch, nFamily, szUrl, szUser, szPassword);
        EnterCriticalSection(&g_outputLock);
        HostPrintf("result=%d\n", nResult);
        LeaveCriticalSection(&g_outputLock);
        if (nResult != 0)
            nWorst = nResult;
    }
    g_api.Stop(hSearch);
    g_api.Destroy(hSearch);
    return nWorst == 0 ? 0 : 1;
}

int RunSearch(int argc, wchar_t** argv)
{
    unsigned nMask = 0;
    double dSeconds = 5;
    for (int i = 0; i < argc; ++i)
    {
        // Without a value after it, --seconds goes on to ParseFamily, which turns it down, so the
        // usage text appears.
        if (wcscmp(argv[i], L"--seconds") == 0 && i + 1 < argc)
            dSeconds = _wtof(argv[++i]);
        else if (!ParseFamily(argv[i], nMask))
            return Usage();
    }
    // No family named, or only masks of 0, means all five.
    if (nMask == 0)
        nMask = VENDOR_VELMAR | VENDOR_AXIS | VENDOR_ACTI | VENDOR_SONY | VENDOR_ONVIF;

    NIVORA_HANDLE hSearch = g_api.Initialize();
    if (!hSearch)
    {
        fprintf(stderr, "Nivora_Initialize failed\n");
        return 1;
    }
    int nResult = g_api.Start(hSearch, nMask, &OnSearchResult, 5000, 0);
    // Progress and totals go to stderr, so stdout holds nothing but callback lines and can be
    // piped to another program.
    fprintf(stderr, "searching 0x%08x for %.1f s (Nivora_Start: %d)\n", nMask, dSeconds, nResult);
    // The main thread only sleeps here, so the callbacks arrive on other threads. Fractions count:
    // 2.5 gives 2500 milliseconds. The wait is the same when the start returned an error.
    Sleep(static_cast<DWORD>(dSeconds * 1000));
    g_api.Stop(hSearch);
    g_api.Destroy(hSearch);
    // Read after the search is stopped and destroyed, so that the total is taken at the end.
    fprintf(stderr, "%ld callbacks\n", g_nCallbacks);
    return nResult == 0 ? 0 : 1;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    StartHostReport();
    InitializeCriticalSection(&g_outputLock);
    if (argc < 2)
        return Usage();
    if (!LoadApi())
        return 1;
    if (wcscmp(argv[1], L"search") == 0)
        return RunSearch(argc - 2, argv + 2);
    if (wcscmp(argv[1], L"info") == 0)
        return RunInfo(argc - 2, argv + 2);
    if (wcscmp(argv[1], L"assign-ip") == 0)
        return RunVelmarCommand(true, argc - 2, argv + 2);
    if (wcscmp(argv[1], L"maintenance") == 0)
        return RunVelmarCommand(false, argc - 2, argv + 2);
    if (wcscmp(argv[1], L"onvif-assign-ip") == 0 || wcscmp(argv[1], L"onvif-reboot") == 0 ||
        wcscmp(argv[1], L"onvif-factory-default") == 0 || wcscmp(argv[1], L"onvif-reset") == 0)
        return RunOnvifCommand(argv[1], argc - 2, argv + 2);
    return Usage();
}
