// Reads devices out through nivora.dll's read-out exports and prints the
// result code and every field of the record as key=value lines.
//
//   readout_host [name=value]...
//
//   call=W|A|PW|PA    Nivora_GetDeviceInfoW / A / ProxyW / ProxyA (default W)
//   type=N            device type code (default 0)
//   addr=TEXT port=N user=TEXT pass=TEXT ssl=N flags=N
//   proxy=TEXT proxyport=N proxyuser=TEXT proxypass=TEXT
//   stream=N          stream index of the record on entry
//   fill=N            byte that fills the record before the call (default 0)
//   locale=LCID       thread locale of the calls (A texts use its code page)
//   threads=N repeat=N  N threads, each reading `repeat` times; with several
//                     comma-separated addresses thread i reads address i % n
//   search=MASK       a search for these vendor bits (1: Velmar) runs on the
//                     same handle meanwhile; its callbacks are counted
//                     (search_found); the reads wait up to 10 s for its first
//                     callback, and search_during counts those that came
//                     while they ran
//   for_ms=N          each thread goes on reading until N ms have passed
//   pause_ms=N        each thread waits N ms after each read
//   warmup=onvif|com  before the reads: an ONVIF read-out with an empty
//                     address (it sends nothing), or CoInitialize on the main
//                     thread (which reads when threads=1), as a host may do
//                     at its start
//
// TEXT@hex=HEX gives a text as the hex of its UTF-8 bytes, TEXT@null a null
// pointer. Texts of the record print as NAME=<readable> and NAME.hex=<hex of
// the field up to its NUL: UTF-16LE code units for W, raw bytes for A>; the
// whole record prints as record.hex.
#include <winsock2.h>
#include <windows.h>
#include <objbase.h>

#include "nivora.h"
#include "hostargs.h"
#include "hostreport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// The pointer types are taken from the declarations in nivora.h, so a changed signature or calling
// convention there carries over at the next build. The export names given to Bind in main are
// plain strings and have to be kept in step by hand.
typedef decltype(&Nivora_Initialize) PFN_INIT;
typedef decltype(&Nivora_Destroy) PFN_DESTROY;
typedef decltype(&Nivora_Start) PFN_START;
typedef decltype(&Nivora_Stop) PFN_STOP;
typedef decltype(&Nivora_GetDeviceInfoW) PFN_INFO_W;
typedef decltype(&Nivora_GetDeviceInfoA) PFN_INFO_A;
typedef decltype(&Nivora_GetDeviceInfoProxyW) PFN_PROXY_W;
typedef decltype(&Nivora_GetDeviceInfoProxyA) PFN_PROXY_A;

// Main fills this table once before a worker runs, and the workers only read it, so calls through
// it need no lock.
struct Exports
{
    PFN_INIT Initialize;
    PFN_DESTROY Destroy;
    PFN_START Start;
    PFN_STOP Stop;
    PFN_INFO_W InfoW;
    PFN_INFO_A InfoA;
    PFN_PROXY_W ProxyW;
    PFN_PROXY_A ProxyA;
} g_dll;

// An argument text: present, null, and its wide form.
struct Text
{
    // A text option that is never given stays null, so the export gets a null pointer for it and
    // not an empty string.
    bool bNull = true;
    std::wstring w;
    // The pointer belongs to w and holds only while this Text lives unchanged.
    const wchar_t* W() const { return bNull ? nullptr : w.c_str(); }
};

// Bytes go out in memory order, high digit first: the byte 0x1F gives "1f", and a wide 'A' gives
// "4100".
std::string Hex(const void* p, size_t n)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i)
    {
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 15];
    }
    return out;
}

std::string Readable(const std::wstring& w)
{
    std::string out;
    char sz[16];
    for (wchar_t c : w)
    {
        if (c >= 0x20 && c < 0x7F && c != L'\\')
            out += static_cast<char>(c);
        else
        {
            snprintf(sz, sizeof(sz), "\\u%04x", static_cast<unsigned>(c));
            out += sz;
        }
    }
    return out;
}

// The loop variable is unsigned so that a byte such as 0xE9 prints as \xe9; a signed char would be
// sign-extended on its way to %02x and print as ffffffe9.
std::string Readable(const std::string& s)
{
    std::string out;
    char sz[8];
    for (unsigned char c : s)
    {
        if (c >= 0x20 && c < 0x7F && c != '\\')
            out += static_cast<char>(c);
        else
        {
            snprintf(sz, sizeof(sz), "\\x%02x", c);
            out += sz;
        }
    }
    return out;
}

// nChars counts characters, not bytes, and must not exceed the length of the field, or the scan
// could run into the next one.
void PutText(std::string& out, const std::string& prefix, const char* szName, const wchar_t* pField, size_t nChars)
{
    size_t n = 0;
    // The bound is tested before the character, so a field filled to its end without a NUL is
    // printed whole and nothing behind it is read.
    while (n < nChars && pField[n])
        ++n;
    std::wstring w(pField, n);
    out += prefix + szName + "=" + Readable(w) + "\n";
    out += prefix + szName + ".hex=" + Hex(pField, n * sizeof(wchar_t)) + "\n";
}

// The type of the field picks this overload for the A record; here the limit is in bytes, and a
// character of a multibyte code page may take more than one.
void PutText(std::string& out, const std::string& prefix, const char* szName, const char* pField, size_t nBytes)
{
    size_t n = 0;
    while (n < nBytes && pField[n])
        ++n;
    std::string s(pField, n);
    out += prefix + szName + "=" + Readable(s) + "\n";
    out += prefix + szName + ".hex=" + Hex(pField, n) + "\n";
}

void PutNumber(std::string& out, const std::string& prefix, const char* szName, unsigned long long n)
{
    out += prefix + szName + "=" + std::to_string(n) + "\n";
}

std::string Describe(const std::string& prefix, const _DEVICE_INFO_W& r)
{
    std::string out;
    PutText(out, prefix, "address", r.szAddress, 64);
    PutText(out, prefix, "stream_path", r.szStreamPath, 64);
    PutText(out, prefix, "model", r.szModel, 64);
    PutNumber(out, prefix, "rtsp_port", r.nRtspPort);
    PutNumber(out, prefix, "http_port", r.nHttpPort);
    PutNumber(out, prefix, "https_port", r.nHttpsPort);
    PutNumber(out, prefix, "ptz_port", r.nPtzPort);
    PutNumber(out, prefix, "ssl", r.nSsl);
    PutText(out, prefix, "user", r.szUser, 64);
    PutText(out, prefix, "password", r.szPassword, 64);
    PutNumber(out, prefix, "model_number", r.nModelNumber);
    PutText(out, prefix, "mac", r.szMac, 32);
    // The raw address may contain zero bytes, so its length comes from sizeof and not from a
    // search for a NUL.
    out += prefix + "mac_bytes=" + Hex(r.abMac, sizeof(r.abMac)) + "\n";
    PutNumber(out, prefix, "stream_index", r.nStreamIndex);
    PutNumber(out, prefix, "unicast_video_port", r.nUnicastVideoPort);
    PutNumber(out, prefix, "unicast_audio_port", r.nUnicastAudioPort);
    PutNumber(out, prefix, "ptz", r.nPtz);
    PutText(out, prefix, "options", r.szOptions, 1024);
    PutText(out, prefix, "ptz_options", r.szPtzOptions, 512);
    // The dump covers the whole structure, including padding and what lies behind the NUL of each
    // text, which the single fields leave out.
    out += prefix + "record.hex=" + Hex(&r, sizeof(r)) + "\n";
    return out;
}

// Keys are the same as for the W record, but ptz, options and ptz_options are not printed. With
// fill=65 an untouched 64-byte text shows as 64 times "A".
std::string Describe(const std::string& prefix, const _DEVICE_INFO_A& r)
{
    std::string out;
    PutText(out, prefix, "address", r.szAddress, 64);
    PutText(out, prefix, "stream_path", r.szStreamPath, 64);
    PutText(out, prefix, "model", r.szModel, 64);
    PutNumber(out, prefix, "rtsp_port", r.nRtspPort);
    PutNumber(out, prefix, "http_port", r.nHttpPort);
    PutNumber(out, prefix, "https_port", r.nHttpsPort);
    PutNumber(out, prefix, "ptz_port", r.nPtzPort);
    PutNumber(out, prefix, "ssl", r.nSsl);
    PutText(out, prefix, "user", r.szUser, 64);
    PutText(out, prefix, "password", r.szPassword, 64);
    PutNumber(out, prefix, "model_number", r.nModelNumber);
    PutText(out, prefix, "mac", r.szMac, 32);
    out += prefix + "mac_bytes=" + Hex(r.abMac, sizeof(r.abMac)) + "\n";
    PutNumber(out, prefix, "stream_index", r.nStreamIndex);
    PutNumber(out, prefix, "unicast_video_port", r.nUnicastVideoPort);
    PutNumber(out, prefix, "unicast_audio_port", r.nUnicastAudioPort);
    out += prefix + "record.hex=" + Hex(&r, sizeof(r)) + "\n";
    return out;
}

// Main writes the options while parsing; once the workers run they are only read, so threads share
// them without a lock.
struct Options
{
    std::string strCall = "W";
    unsigned nType = 0;
    std::vector<Text> addresses;
    Text user, pass, proxy, proxyUser, proxyPass;
    unsigned nPort = 80, nSsl = 0, nProxyPort = 0, nStream = 0;
    int nFlags = 0;
    int nFill = 0;
    LCID lcid = 0;
    int nThreads = 1, nRepeat = 1;
    unsigned nSearchMask = 0;
    // Zero leaves the number of reads to nRepeat alone.
    DWORD dwForMs = 0;
    DWORD dwPauseMs = 0;
    std::string strWarmup;
};

Options g_opt;
NIVORA_HANDLE g_hSearch = nullptr;
// Guards the output of the workers; main must initialize it before the first Worker call, also
// when there is only one thread.
CRITICAL_SECTION g_outLock;

// The null state is handed back separately because a null Text and an empty one both convert to an
// empty string. The conversion depends on the calling thread's locale, so that has to be set
// first.
std::string NarrowArg(const Text& t, bool& bNull)
{
    bNull = t.bNull;
    return ToThreadAnsi(t.w);
}

// The record is a local variable, so parallel reads never share one. The result line is put in
// front of the fields.
std::string ReadOnce(const Text& addr, const std::string& prefix)
{
    std::string out;
    int nResult = -1;
    if (g_opt.strCall == "W" || g_opt.strCall == "PW")
    {
        _DEVICE_INFO_W r;
        // The fill must come before the stream index, which it would otherwise overwrite. memset
        // uses the low byte only, so fill=256 acts like fill=0.
        memset(&r, g_opt.nFill, sizeof(r));
        r.nStreamIndex = g_opt.nStream;
        if (g_opt.strCall == "W")
            nResult = g_dll.InfoW(g_hSearch, g_opt.nType, addr.W(), g_opt.nPort, g_opt.user.W(), g_opt.pass.W(),
                                  g_opt.nSsl, g_opt.nFlags, &r);
        else
            nResult = g_dll.ProxyW(g_hSearch, g_opt.nType, addr.W(), g_opt.nPort, g_opt.user.W(), g_opt.pass.W(),
                                   g_opt.nSsl, g_opt.nFlags, &r, g_opt.proxy.W(), g_opt.nProxyPort,
                                   g_opt.proxyUser.W(), g_opt.proxyPass.W());
        out = Describe(prefix, r);
    }
    else
    {
        _DEVICE_INFO_A r;
        memset(&r, g_opt.nFill, sizeof(r));
        r.nStreamIndex = g_opt.nStream;
        // Indexes are 0 address, 1 user, 2 password, 3 proxy, 4 proxy user, 5 proxy password; the
        // calls to c below must pass the same ones.
        bool bn[6];
        // The converted texts are named locals because the export receives pointers into them,
        // which must stay valid until it returns.
        std::string a = NarrowArg(addr, bn[0]), u = NarrowArg(g_opt.user, bn[1]), p = NarrowArg(g_opt.pass, bn[2]);
        std::string ph = NarrowArg(g_opt.proxy, bn[3]), pu = NarrowArg(g_opt.proxyUser, bn[4]),
                    pp = NarrowArg(g_opt.proxyPass, bn[5]);
        // The string is taken by reference: with a copy, the returned pointer would dangle as soon
        // as the lambda ended.
        auto c = [&](const std::string& s, int i) { return bn[i] ? nullptr : s.c_str(); };
        if (g_opt.strCall == "A")
            nResult = g_dll.InfoA(g_hSearch, g_opt.nType, c(a, 0), g_opt.nPort, c(u, 1), c(p, 2), g_opt.nSsl,
                                  g_opt.nFlags, &r);
        else
            nResult = g_dll.ProxyA(g_hSearch, g_opt.nType, c(a, 0), g_opt.nPort, c(u, 1), c(p, 2), g_opt.nSsl,
                                   g_opt.nFlags, &r, c(ph, 3), g_opt.nProxyPort, c(pu, 4), c(pp, 5));
        out = Describe(prefix, r);
    }
    return prefix + "result=" + std::to_string(nResult) + "\n" + out;
}

// Ticks per second, the divisor of the timings in Worker, so main sets it before any read.
LARGE_INTEGER g_qpcFrequency;

// Runs as a thread procedure or as a plain call from main. The parameter is the thread number
// itself packed into a pointer, so null means thread 0.
DWORD WINAPI Worker(void* pParam)
{
    const int nThread = static_cast<int>(reinterpret_cast<INT_PTR>(pParam));
    // The locale belongs to a thread and not to the process, so each worker sets its own before it
    // converts texts.
    if (g_opt.lcid)
        SetThreadLocale(g_opt.lcid);
    // With two addresses and five threads, threads 0, 2 and 4 read the first and 1 and 3 the
    // second. Main adds at least one address, so the divisor is not zero.
    const Text& addr = g_opt.addresses[static_cast<size_t>(nThread) % g_opt.addresses.size()];
    const DWORD dwBegin = GetTickCount();
    // nRepeat is a minimum and dwForMs can extend it. With repeat=1, for_ms=500 and reads of 200
    // ms, reads begin at 0, 200 and 400 ms, and the last ends past the limit, as time is checked
    // only between reads. The unsigned difference stays right when the tick count wraps.
    for (int i = 0; i < g_opt.nRepeat || GetTickCount() - dwBegin < g_opt.dwForMs; ++i)
    {
        std::string prefix;
        // A lone read keeps plain keys; otherwise each line starts with thread and round, such as
        // "[1.0] ".
        if (g_opt.nThreads > 1 || g_opt.nRepeat > 1 || g_opt.dwForMs > 0)
            prefix = "[" + std::to_string(nThread) + "." + std::to_string(i) + "] ";
        LARGE_INTEGER t0, t1;
        // The measured span includes converting the arguments and formatting the record, but not
        // waiting for the output lock.
        QueryPerformanceCounter(&t0);
        std::string out = ReadOnce(addr, prefix);
        QueryPerformanceCounter(&t1);
        if (!prefix.empty())
        {
            char szMs[32];
            // The difference becomes a double before the division, which keeps the fraction:
            // 123456 ticks at 10000000 per second give "12.346".
            snprintf(szMs, sizeof(szMs), "%.3f",
                     static_cast<double>(t1.QuadPart - t0.QuadPart) * 1000 / g_qpcFrequency.QuadPart);
            out = prefix + "asked.hex=" + Hex(addr.w.data(), addr.w.size() * sizeof(wchar_t)) + "\n" + prefix +
                  "ms=" + szMs + "\n" + out;
        }
        // The block of one read is written under one lock, so lines of different threads do not
        // mix.
        EnterCriticalSection(&g_outLock);
        HostPuts(out.c_str());
        LeaveCriticalSection(&g_outLock);
        // The pause comes after the lock is released, so it does not hold up the others; it also
        // counts towards dwForMs.
        if (g_opt.dwPauseMs)
            Sleep(g_opt.dwPauseMs);
    }
    return 0;
}

volatile LONG g_nFound = 0;

// Holds the driver's lock a little while, so that read-outs meet it.
void __stdcall OnFound(unsigned, char*, long)
{
    // The count rises before the sleep, so main can see the first callback and start reading while
    // that callback is still running.
    InterlockedIncrement(&g_nFound);
    Sleep(2);
}

// The suffix includes its "@", and an unknown one returns false. "@null" drops the value, and
// "@hex" with c3a9 gives the single character U+00E9.
bool SetText(Text& t, const std::string& strSuffix, const std::string& strValue)
{
    if (strSuffix == "@null")
        t = Text();
    else if (strSuffix == "@hex")
    {
        t.bNull = false;
        t.w = FromUtf8(Unhex(strValue));
    }
    else if (strSuffix.empty())
    {
        t.bNull = false;
        t.w = FromUtf8(strValue);
    }
    else
        return false;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    StartHostReport();
    std::vector<std::string> addrTexts;
    std::string addrSuffix;
    for (int i = 1; i < argc; ++i)
    {
        std::string arg = argv[i];
        // Only the first "=" splits, so pass=a=b sets the password "a=b". Without one the value is
        // empty.
        size_t eq = arg.find('=');
        std::string name = eq == std::string::npos ? arg : arg.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
        std::string suffix;
        // The suffix is looked for in the name only, so an "@" inside a value stays part of the
        // text.
        size_t at = name.find('@');
        if (at != std::string::npos)
        {
            suffix = name.substr(at);
            name = name.substr(0, at);
        }
        bool bOk = true;
        if (name == "call")
            g_opt.strCall = value;
        else if (name == "type")
            g_opt.nType = static_cast<unsigned>(strtoul(value.c_str(), nullptr, 0));
        else if (name == "addr")
        {
            // The suffix is kept for all addresses in the list, and a later addr argument replaces
            // an earlier list.
            addrSuffix = suffix;
            addrTexts.clear();
            size_t start = 0;
            for (;;)
            {
                // The list is split before it is decoded, so a comma written in hex does not
                // separate: addr@hex=612c62 is the one address "a,b".
                size_t comma = value.find(',', start);
                addrTexts.push_back(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
        }
        else if (name == "port")
            g_opt.nPort = static_cast<unsigned>(strtoul(value.c_str(), nullptr, 0));
        else if (name == "user")
            bOk = SetText(g_opt.user, suffix, value);
        else if (name == "pass")
            bOk = SetText(g_opt.pass, suffix, value);
        else if (name == "ssl")
            g_opt.nSsl = static_cast<unsigned>(strtoul(value.c_str(), nullptr, 0));
        else if (name == "flags")
            g_opt.nFlags = static_cast<int>(strtol(value.c_str(), nullptr, 0));
        else if (name == "proxy")
            bOk = SetText(g_opt.proxy, suffix, value);
        else if (name == "proxyport")
            g_opt.nProxyPort = static_cast<unsigned>(strtoul(value.c_str(), nullptr, 0));
        else if (name == "proxyuser")
            bOk = SetText(g_opt.proxyUser, suffix, value);
        else if (name == "proxypass")
            bOk = SetText(g_opt.proxyPass, suffix, value);
        else if (name == "stream")
            g_opt.nStream = static_cast<unsigned>(strtoul(value.c_str(), nullptr, 0));
        else if (name == "fill")
            g_opt.nFill = static_cast<int>(strtol(value.c_str(), nullptr, 0));
        else if (name == "locale")
            g_opt.lcid = static_cast<LCID>(strtoul(value.c_str(), nullptr, 0));
        else if (name == "threads")
            g_opt.nThreads = atoi(value.c_str());
        else if (name == "repeat")
            g_opt.nRepeat = atoi(value.c_str());
        else if (name == "search")
            g_opt.nSearchMask = static_cast<unsigned>(strtoul(value.c_str(), nullptr, 0));
        else if (name == "for_ms")
            g_opt.dwForMs = static_cast<DWORD>(strtoul(value.c_str(), nullptr, 0));
        else if (name == "warmup" && (value == "onvif" || value == "com"))
            g_opt.strWarmup = value;
        else if (name == "pause_ms")
            g_opt.dwPauseMs = static_cast<DWORD>(strtoul(value.c_str(), nullptr, 0));
        else
            bOk = false;
        if (!bOk)
        {
            fprintf(stderr, "readout_host: bad argument %s\n", argv[i]);
            return 2;
        }
    }
    // Without an addr argument there is one empty address, which is not null, and Worker has
    // something to index.
    if (addrTexts.empty())
        addrTexts.push_back(std::string());
    for (const std::string& sAddrText : addrTexts)
    {
        Text t;
        if (!SetText(t, addrSuffix, sAddrText))
            return 2;
        g_opt.addresses.push_back(t);
    }
    // atoi gives 0 for a value that is not a number, so such a value ends here as well.
    if (g_opt.nThreads < 1 || g_opt.nRepeat < 1)
        return 2;

    HMODULE hModule = LoadLibraryW(L"nivora.dll");
    // The chain stops at the first failure, before any export has been called.
    if (!hModule || !Bind(hModule, g_dll.Initialize, "Nivora_Initialize") ||
        !Bind(hModule, g_dll.Destroy, "Nivora_Destroy") || !Bind(hModule, g_dll.Start, "Nivora_Start") ||
        !Bind(hModule, g_dll.Stop, "Nivora_Stop") || !Bind(hModule, g_dll.InfoW, "Nivora_GetDeviceInfoW") ||
        !Bind(hModule, g_dll.InfoA, "Nivora_GetDeviceInfoA") ||
        !Bind(hModule, g_dll.ProxyW, "Nivora_GetDeviceInfoProxyW") ||
        !Bind(hModule, g_dll.ProxyA, "Nivora_GetDeviceInfoProxyA"))
    {
        fprintf(stderr, "readout_host: nivora.dll or its exports missing (%lu)\n", GetLastError());
        return 3;
    }
    // This covers the calls main makes itself; threads created later set the locale again in
    // Worker.
    if (g_opt.lcid)
        SetThreadLocale(g_opt.lcid);
    InitializeCriticalSection(&g_outLock);
    QueryPerformanceFrequency(&g_qpcFrequency);

    g_hSearch = g_dll.Initialize();
    // The result and record of the ONVIF warm-up are dropped, as only its effect on the process
    // matters. CoInitialize puts just the main thread into a single-threaded apartment.
    if (g_opt.strWarmup == "onvif")
    {
        _DEVICE_INFO_W r;
        g_dll.InfoW(g_hSearch, 5, L"", 80, L"", L"", 0, 0, &r);
    }
    else if (g_opt.strWarmup == "com")
        CoInitialize(nullptr);
    if (g_opt.nSearchMask)
    {
        HostPrintf("search_start=%d\n", g_dll.Start(g_hSearch, g_opt.nSearchMask, OnFound, 3000, 0));
        // When no callback arrives within ten seconds the reads start all the same.
        for (DWORD dwWait = GetTickCount(); g_nFound == 0 && GetTickCount() - dwWait < 10000;)
            Sleep(10);
    }
    // A baseline for search_during: with 3 callbacks before the reads and 10 after them, 7 are
    // reported.
    const LONG nFoundBefore = g_nFound;

    DWORD dwStart = GetTickCount();
    // A single read loop runs on the main thread itself, so it meets the COM state that warmup=com
    // set up there.
    if (g_opt.nThreads == 1)
        Worker(nullptr);
    else
    {
        std::vector<HANDLE> threads;
        // The number travels inside the pointer value, so no variable has to outlive this loop for
        // the new thread.
        for (int i = 0; i < g_opt.nThreads; ++i)
            threads.push_back(CreateThread(nullptr, 0, Worker, reinterpret_cast<void*>(static_cast<INT_PTR>(i)), 0,
                                           nullptr));
        WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);
        for (HANDLE h : threads)
            CloseHandle(h);
    }
    HostPrintf("elapsed_ms=%lu\n", GetTickCount() - dwStart);
    // Taken before the search is stopped, so callbacks that arrive during the stop count in
    // search_found only.
    const LONG nFoundDuring = g_nFound - nFoundBefore;

    if (g_opt.nSearchMask)
    {
        g_dll.Stop(g_hSearch);
        HostPrintf("search_found=%ld\nsearch_during=%ld\n", g_nFound, nFoundDuring);
    }
    // The handle is destroyed after the last read and the stop, and the library is unloaded last
    // because the destroy call runs inside it.
    g_dll.Destroy(g_hSearch);
    DeleteCriticalSection(&g_outLock);
    FreeLibrary(hModule);
    return 0;
}
