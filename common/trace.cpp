/*
 * Builds one trace line in a 1024-character stack buffer, a file(line) prefix followed by the
 * caller's text, and hands it to the debugger, in a narrow and a wide variant.
 */
#include "platform.h"
#include "trace.h"

#include <cstdio>

namespace {

const char* BaseName(const char* szFile)
{
    const char* p = szFile;
    for (const char* q = szFile; *q; ++q)
        if (*q == '/' || *q == '\\')
            p = q + 1;
    return p;
}

} // namespace

void NvTraceA(const char* szFile, int nLine, const char* szFormat, ...)
{
    char szLine[1024];
    int n = _snprintf(szLine, sizeof(szLine) - 1, "%s(%d) : ", BaseName(szFile), nLine);
    // _snprintf returns a negative value when the prefix does not fit; the message then starts at
    // offset 0 in its place.
    if (n < 0)
        n = 0;
    va_list args;
    va_start(args, szFormat);
    _vsnprintf(szLine + n, sizeof(szLine) - 1 - n, szFormat, args);
    va_end(args);
    // A text that fills the buffer is written without a terminator.
    szLine[sizeof(szLine) - 1] = '\0';
    OutputDebugStringA(szLine);
}

void NvTraceW(const char* szFile, int nLine, const wchar_t* szFormat, ...)
{
    wchar_t szLine[1024];
    int n = _snwprintf(szLine, 1023, L"%hs(%d) : ", BaseName(szFile), nLine);
    if (n < 0)
        n = 0;
    va_list args;
    va_start(args, szFormat);
    _vsnwprintf(szLine + n, 1023 - n, szFormat, args);
    va_end(args);
    szLine[1023] = L'\0';
    OutputDebugStringW(szLine);
}
