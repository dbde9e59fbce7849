#include <windows.h>

#include "hostreport.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

LPTOP_LEVEL_EXCEPTION_FILTER g_pfnPrevious = nullptr;

// One report line built in place: the process may be in any state, so the
// report allocates nothing and calls no CRT function.
class CReportLine
{
public:
    void Put(const char* sz)
    {
        while (*sz && m_n < sizeof(m_sz) - 1)
            m_sz[m_n++] = *sz++;
    }

    void PutHex(ULONG_PTR n, int nMinDigits = 1)
    {
        char sz[2 * sizeof(n) + 1];
        int i = sizeof(sz) - 1;
        sz[i] = 0;
        do
        {
            sz[--i] = "0123456789abcdef"[n & 15];
            n >>= 4;
        } while ((n || sizeof(sz) - 1 - i < static_cast<size_t>(nMinDigits)) && i > 0);
        Put(sz + i);
    }

    void Write() const
    {
        DWORD dwWritten;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), m_sz, static_cast<DWORD>(m_n), &dwWritten, nullptr);
    }

private:
    char m_sz[640];
    size_t m_n = 0;
};

void PutModule(CReportLine& line, ULONG_PTR address)
{
    HMODULE hModule = nullptr;
    char szPath[MAX_PATH];
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<const char*>(address), &hModule) ||
        !GetModuleFileNameA(hModule, szPath, sizeof(szPath)))
    {
        line.Put(" (in no module)");
        return;
    }
    const char* szName = szPath;
    for (const char* p = szPath; *p; ++p)
        if (*p == '\\' || *p == '/')
            szName = p + 1;
    line.Put(" (");
    line.Put(szName);
    line.Put("+0x");
    line.PutHex(address - reinterpret_cast<ULONG_PTR>(hModule));
    line.Put(")");
}

LONG WINAPI ReportUnhandled(EXCEPTION_POINTERS* pInfo)
{
    const EXCEPTION_RECORD* pRecord = pInfo->ExceptionRecord;
    const ULONG_PTR address = reinterpret_cast<ULONG_PTR>(pRecord->ExceptionAddress);
    CReportLine line;
    line.Put("unhandled exception 0x");
    line.PutHex(pRecord->ExceptionCode, 8);
    line.Put(" at 0x");
    line.PutHex(address);
    PutModule(line, address);
    if (pRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && pRecord->NumberParameters >= 2)
    {
        const ULONG_PTR kind = pRecord->ExceptionInformation[0];
        line.Put(kind == 0 ? ", reading 0x" : kind == 1 ? ", writing 0x" : ", executing 0x");
        line.PutHex(pRecord->ExceptionInformation[1]);
    }
    line.Put(", thread 0x");
    line.PutHex(GetCurrentThreadId());
    line.Put("\n");
    line.Write();
    return g_pfnPrevious ? g_pfnPrevious(pInfo) : EXCEPTION_CONTINUE_SEARCH;
}

} // namespace

void StartHostReport()
{
    // Replaces the C runtime's filter, which then still runs after the report.
    g_pfnPrevious = SetUnhandledExceptionFilter(ReportUnhandled);
}

int HostPrintf(const char* szFormat, ...)
{
    char szLine[1024];
    va_list args;
    va_start(args, szFormat);
    int n = vsnprintf(szLine, sizeof(szLine), szFormat, args);
    va_end(args);
    if (n < 0)
        return n;
    if (static_cast<size_t>(n) < sizeof(szLine))
    {
        fwrite(szLine, 1, static_cast<size_t>(n), stdout);
    }
    else
    {
        std::string text(static_cast<size_t>(n) + 1, '\0');
        va_start(args, szFormat);
        vsnprintf(&text[0], text.size(), szFormat, args);
        va_end(args);
        fwrite(text.data(), 1, static_cast<size_t>(n), stdout);
    }
    fflush(stdout);
    return n;
}

void HostPuts(const char* szText)
{
    fwrite(szText, 1, strlen(szText), stdout);
    fflush(stdout);
}
