/*
 * Catches the exception that OutputDebugStringA raises and keeps its text. All live captures share
 * one handler and one list: the first installs the handler, the last removes it, and constructing
 * another capture empties the list for everyone.
 */
#include "platform.h"
#include "tracecapture.h"

#include <mutex>

namespace {

std::mutex g_mutex;
std::vector<std::string> g_lines;
PVOID g_hHandler = nullptr;
int g_nUsers = 0;

std::string StripPrefix(std::string s)
{
    // "a.cpp(12) : go" matches at 8, so 12 characters go and "go" remains. A match at 200 or later
    // is taken as part of the text.
    size_t n = s.find(") : ");
    if (n != std::string::npos && n < 200)
        s.erase(0, n + 4);
    return s;
}

LONG CALLBACK OnDebugString(EXCEPTION_POINTERS* pInfo)
{
    const EXCEPTION_RECORD* pRec = pInfo->ExceptionRecord;
    if (pRec->ExceptionCode == 0x40010006 && pRec->NumberParameters >= 2)
    {
        const char* p = reinterpret_cast<const char*>(pRec->ExceptionInformation[1]);
        size_t n = static_cast<size_t>(pRec->ExceptionInformation[0]);
        // The length includes the terminating zero: "go" arrives as 3 and is stored as 2
        // characters. Testing n first avoids reading p[-1].
        std::string s(p, n && p[n - 1] == '\0' ? n - 1 : n);
        std::lock_guard<std::mutex> lock(g_mutex);
        g_lines.push_back(StripPrefix(s));
        // Ends the handler search, so the raising call simply returns.
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

} // namespace

CTraceCapture::CTraceCapture()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_nUsers++ == 0)
        g_hHandler = AddVectoredExceptionHandler(1, OnDebugString);
    g_lines.clear();
}

CTraceCapture::~CTraceCapture()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (--g_nUsers == 0 && g_hHandler)
    {
        RemoveVectoredExceptionHandler(g_hHandler);
        g_hHandler = nullptr;
    }
}

std::vector<std::string> CTraceCapture::Lines() const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

std::vector<std::string> CTraceCapture::LinesWith(const std::string& sText) const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<std::string> lines;
    for (const std::string& s : g_lines)
        if (s.find(sText) != std::string::npos)
            lines.push_back(s);
    return lines;
}

bool CTraceCapture::Contains(const std::string& sText) const
{
    // Count takes the lock itself; locking here as well would lock a non-recursive mutex twice.
    return Count(sText) > 0;
}

size_t CTraceCapture::Count(const std::string& sText) const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Counts lines, not occurrences: a line with sText twice adds one.
    size_t n = 0;
    for (const std::string& s : g_lines)
        if (s.find(sText) != std::string::npos)
            ++n;
    return n;
}

void CTraceCapture::Clear()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
}
