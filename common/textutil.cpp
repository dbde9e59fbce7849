#include "platform.h"
#include "textutil.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>

namespace {

// Conversion buffers up to this many bytes live on the stack.
const size_t kStackBufferBytes = 1024;

// msvcrt's own measuring and formatting pairs: the C99 vsnprintf that
// __USE_MINGW_ANSI_STDIO selects reads "%s" and "%C" differently.
int Measure(const char* szFormat, va_list args) { return _vscprintf(szFormat, args); }
// Overloaded with the narrow form, as Print is, so that FormatInto gets the matching runtime
// function from its character type.
int Measure(const wchar_t* szFormat, va_list args) { return _vscwprintf(szFormat, args); }
int Print(char* pDest, size_t nCount, const char* szFormat, va_list args)
{
    return _vsnprintf(pDest, nCount, szFormat, args);
}
int Print(wchar_t* pDest, size_t nCount, const wchar_t* szFormat, va_list args)
{
    return _vsnwprintf(pDest, nCount, szFormat, args);
}

// Two passes over the same arguments. Example: "%d-%d" with 12 and 7 measures 4, out is resized to
// 4 characters and Print may write 5, the NUL included. No argument may point into out, because
// out is resized before Print reads the arguments.
template <typename Char>
void FormatInto(std::basic_string<Char>& out, const Char* szFormat, va_list args)
{
    va_list measureArgs;
    // Walking a va_list uses it up, so the measuring pass gets a copy and args is still fresh for
    // Print.
    va_copy(measureArgs, args);
    const int nLength = Measure(szFormat, measureArgs);
    va_end(measureArgs);
    // An empty text (0) and a rejected format (negative) both end here, so out has at least one
    // character when Print writes to it.
    if (nLength <= 0) {
        out.clear();
        return;
    }
    out.resize(static_cast<size_t>(nLength));
    // Count includes the terminator slot behind the last character.
    if (Print(&out[0], static_cast<size_t>(nLength) + 1, szFormat, args) != nLength)
        out.clear();
}

// Walks the text once; sToken grows as needed, so long tokens stay whole.
template <typename Char, typename Add>
void Split(const Char* szText, Char chDelimiter, Add add)
{
    if (!szText)
        return;
    std::basic_string<Char> sToken;
    for (const Char* p = szText; *p; ++p) {
        if (*p == chDelimiter) {
            // Called for an empty token as well: "a,,b" adds "a", "" and "b".
            add(sToken);
            sToken.clear();
        } else {
            sToken += *p;
        }
    }
    // No delimiter follows the last token, so the loop has not added it yet.
    if (!sToken.empty())
        add(sToken);
}

// Works in place. strWhat and strBy must be other objects than strText, since both are read again
// after each change to it.
template <typename Char>
void Replace(std::basic_string<Char>& strText, const std::basic_string<Char>& strWhat,
             const std::basic_string<Char>& strBy)
{
    // An empty pattern is found at every position, so the loop below would never reach npos.
    if (strWhat.empty())
        return;
    size_t nPos = strText.find(strWhat);
    while (nPos != std::basic_string<Char>::npos) {
        strText.replace(nPos, strWhat.size(), strBy);
        // Example: "a" replaced by "aa" in "aba" gives "aaba", the search goes on at 2, finds the
        // "a" at 3, gives "aabaa" and ends at 5.
        nPos = strText.find(strWhat, nPos + strBy.size());
    }
}

template <typename Char>
std::basic_string<Char> Decode(const std::basic_string<Char>& strText, const Char* const (&pairs)[5][2])
{
    std::basic_string<Char> strResult(strText);
    // Each pair works on what the previous one left, so the table's order counts: with &amp; last,
    // "&amp;lt;" would end as "&lt;".
    for (const auto& pair : pairs)
        Replace(strResult, std::basic_string<Char>(pair[0]), std::basic_string<Char>(pair[1]));
    return strResult;
}

} // namespace

void FormatString(std::string& out, const char* szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    FormatInto(out, szFormat, args);
    va_end(args);
}

void FormatStringW(std::wstring& out, const wchar_t* szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    FormatInto(out, szFormat, args);
    va_end(args);
}

std::string WideToUtf8(const wchar_t* szText)
{
    if (!szText)
        return std::string();
    // Length -1 means up to and including the NUL, so the size counts it: an empty text measures
    // 1, not 0, and 0 is left to mean failure.
    const int nBytes = WideCharToMultiByte(CP_UTF8, 0, szText, -1, nullptr, 0, nullptr, nullptr);
    if (nBytes <= 0)
        return std::string();
    std::string strResult(static_cast<size_t>(nBytes), '\0');
    const int nDone = WideCharToMultiByte(CP_UTF8, 0, szText, -1, &strResult[0], nBytes, nullptr, nullptr);
    if (nDone <= 0)
        return std::string();
    // Cuts off the converted NUL, which would otherwise count as a character of the string.
    strResult.resize(static_cast<size_t>(nDone) - 1);
    return strResult;
}

std::wstring Utf8ToWide(const char* szText)
{
    if (!szText)
        return std::wstring();
    const int nChars = MultiByteToWideChar(CP_UTF8, 0, szText, -1, nullptr, 0);
    if (nChars <= 0)
        return std::wstring();
    std::wstring strResult(static_cast<size_t>(nChars), L'\0');
    const int nDone = MultiByteToWideChar(CP_UTF8, 0, szText, -1, &strResult[0], nChars);
    if (nDone <= 0)
        return std::wstring();
    strResult.resize(static_cast<size_t>(nDone) - 1);
    return strResult;
}

std::wstring AnsiToWide(const char* szText)
{
    if (!szText)
        return std::wstring();
    // Every byte gives at most one UTF-16 unit: 2 * (bytes + 1) bytes suffice.
    const size_t nBytes = strlen(szText);
    // Keeps the buffer size within an int: the longest text let through has 1073741822 bytes,
    // which makes 2147483646.
    if (nBytes >= INT_MAX / 2)
        return std::wstring();
    const size_t nBufferBytes = 2 * (nBytes + 1);
    wchar_t stackBuffer[kStackBufferBytes / sizeof(wchar_t)];
    std::unique_ptr<wchar_t[]> heapBuffer;
    wchar_t* pBuffer = stackBuffer;
    // Texts of up to 511 bytes stay on the stack: 2 * (511 + 1) is exactly 1024.
    if (nBufferBytes > kStackBufferBytes) {
        heapBuffer.reset(new wchar_t[nBufferBytes / sizeof(wchar_t)]);
        pBuffer = heapBuffer.get();
    }
    const int nDone = MultiByteToWideChar(CP_THREAD_ACP, 0, szText, -1, pBuffer,
                                          static_cast<int>(nBufferBytes / sizeof(wchar_t)));
    if (nDone <= 0)
        return std::wstring();
    return std::wstring(pBuffer, static_cast<size_t>(nDone) - 1);
}

std::wstring AnsiToWide(const std::string& strText)
{
    return strText.empty() ? std::wstring() : AnsiToWide(strText.c_str());
}

std::string WideToAnsi(const wchar_t* szText)
{
    if (!szText)
        return std::string();
    // Two bytes per UTF-16 unit cover the double-byte ANSI code pages.
    const size_t nChars = wcslen(szText);
    // The same bound as in AnsiToWide; here the byte count itself is passed as an int.
    if (nChars >= INT_MAX / 2)
        return std::string();
    const size_t nBufferBytes = 2 * (nChars + 1);
    char stackBuffer[kStackBufferBytes];
    std::unique_ptr<char[]> heapBuffer;
    char* pBuffer = stackBuffer;
    if (nBufferBytes > kStackBufferBytes) {
        heapBuffer.reset(new char[nBufferBytes]);
        pBuffer = heapBuffer.get();
    }
    int nDone = WideCharToMultiByte(CP_THREAD_ACP, 0, szText, -1, pBuffer,
                                    static_cast<int>(nBufferBytes), nullptr, nullptr);
    // GetLastError has to be read directly after the failed call, before another call can change
    // it. Failures other than a short buffer are not retried.
    if (nDone <= 0 && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        // A locale without an ANSI code page can make the thread's code page
        // UTF-8, with up to three bytes per UTF-16 unit: measure and retry.
        const int nNeeded = WideCharToMultiByte(CP_THREAD_ACP, 0, szText, -1, nullptr, 0, nullptr, nullptr);
        if (nNeeded > 0) {
            // Frees an earlier heap buffer, if there was one; pBuffer must then be set again, as
            // it may have pointed there.
            heapBuffer.reset(new char[static_cast<size_t>(nNeeded)]);
            pBuffer = heapBuffer.get();
            nDone = WideCharToMultiByte(CP_THREAD_ACP, 0, szText, -1, pBuffer, nNeeded, nullptr, nullptr);
        }
    }
    // Also reached with nDone still 0 when the measuring call failed.
    if (nDone <= 0)
        return std::string();
    return std::string(pBuffer, static_cast<size_t>(nDone) - 1);
}

std::string WideToAnsi(const std::wstring& strText)
{
    return strText.empty() ? std::string() : WideToAnsi(strText.c_str());
}

std::vector<std::string> SplitString(const char* szText, char chDelimiter)
{
    std::vector<std::string> v;
    Split(szText, chDelimiter, [&v](const std::string& s) { v.push_back(s); });
    return v;
}

std::vector<std::wstring> SplitString(const wchar_t* szText, wchar_t chDelimiter)
{
    std::vector<std::wstring> v;
    Split(szText, chDelimiter, [&v](const std::wstring& s) { v.push_back(s); });
    return v;
}

std::set<std::string> SplitToSet(const char* szText, char chDelimiter)
{
    std::set<std::string> v;
    Split(szText, chDelimiter, [&v](const std::string& s) { v.insert(s); });
    return v;
}

std::set<std::wstring> SplitToSet(const wchar_t* szText, wchar_t chDelimiter)
{
    std::set<std::wstring> v;
    Split(szText, chDelimiter, [&v](const std::wstring& s) { v.insert(s); });
    return v;
}

void ReplaceAll(std::string& strText, const std::string& strWhat, const std::string& strBy)
{
    Replace(strText, strWhat, strBy);
}

void ReplaceAll(std::wstring& strText, const std::wstring& strWhat, const std::wstring& strBy)
{
    Replace(strText, strWhat, strBy);
}

std::string DecodeEntities(const std::string& strText)
{
    static const char* const pairs[5][2] = {
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&nbsp;", " "}};
    return Decode(strText, pairs);
}

std::wstring DecodeEntities(const std::wstring& strText)
{
    static const wchar_t* const pairs[5][2] = {
        {L"&amp;", L"&"}, {L"&lt;", L"<"}, {L"&gt;", L">"}, {L"&quot;", L"\""}, {L"&nbsp;", L" "}};
    return Decode(strText, pairs);
}

void TrimField(char* pField, int nSize)
{
    if (pField == nullptr || nSize <= 0)
        return;
    pField[nSize - 1] = '\0';
    for (int i = nSize - 1; i >= 0; --i)
    {
        signed char c = static_cast<signed char>(pField[i]);
        if (c < 33 || c > 124)
            pField[i] = '\0';
    }
}

void StripCRLF(char* pRecord, int nLength)
{
    if (pRecord == nullptr || nLength <= 0)
        return;
    pRecord[nLength - 1] = '\0';
    for (int i = 0; i < nLength; ++i)
        if (pRecord[i] == '\r' || pRecord[i] == '\n')
            pRecord[i] = '\0';
}
