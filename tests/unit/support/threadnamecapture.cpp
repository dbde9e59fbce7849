/*
 * Collects thread-naming exceptions through a vectored handler installed while a
 * CThreadNameCapture lives. The handler copies each matching exception into a file-wide list,
 * which the methods read, filter or clear under one mutex. List and handler handle are shared, so
 * one object should live at a time.
 */
#include "platform.h"
#include "threadnamecapture.h"

#include <mutex>

namespace {

std::mutex g_mutex;
std::vector<THREAD_NAME_RAISE> g_raises;
PVOID g_hHandler = nullptr;

// Looks and passes the exception on: whatever swallows it comes later.
LONG CALLBACK OnThreadName(EXCEPTION_POINTERS* pInfo)
{
    const EXCEPTION_RECORD* pRec = pInfo->ExceptionRecord;
    if (pRec->ExceptionCode != 0x406D1388)
        return EXCEPTION_CONTINUE_SEARCH;
    THREAD_NAME_RAISE raise;
    raise.dwRaisingThread = GetCurrentThreadId();
    raise.dwFlags = pRec->ExceptionFlags;
    raise.nParameters = pRec->NumberParameters;
    // Slots beyond the passed parameters become 0, so a test can compare the whole array.
    for (DWORD i = 0; i < EXCEPTION_MAXIMUM_PARAMETERS; ++i)
        raise.info[i] = i < pRec->NumberParameters ? pRec->ExceptionInformation[i] : 0;
    // A null name pointer leaves sName empty.
    if (pRec->NumberParameters >= 2 && pRec->ExceptionInformation[1] != 0)
        raise.sName = reinterpret_cast<const char*>(pRec->ExceptionInformation[1]);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_raises.push_back(raise);
    return EXCEPTION_CONTINUE_SEARCH;
}

} // namespace

CThreadNameCapture::CThreadNameCapture()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_raises.clear();
    g_hHandler = AddVectoredExceptionHandler(1, OnThreadName);
}

CThreadNameCapture::~CThreadNameCapture()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_hHandler)
        RemoveVectoredExceptionHandler(g_hHandler);
    g_hHandler = nullptr;
}

std::vector<THREAD_NAME_RAISE> CThreadNameCapture::Raises() const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_raises;
}

std::vector<DWORD> CThreadNameCapture::NamedThreads(const std::string& sName) const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<DWORD> ids;
    // The id comes from the record, not from dwRaisingThread, since one thread may name another.
    // With fewer than three parameters info[2] is only filler.
    for (const THREAD_NAME_RAISE& raise : g_raises)
        if (raise.sName == sName && raise.nParameters >= 3)
            ids.push_back(static_cast<DWORD>(raise.info[2]));
    return ids;
}

void CThreadNameCapture::Clear()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_raises.clear();
}
