// Records every thread-naming exception raised in the test process, seen by a
// vectored handler registered ahead of every other handler.
#pragma once

#include "platform.h"

#include <string>
#include <vector>

struct THREAD_NAME_RAISE
{
    DWORD dwRaisingThread;
    DWORD dwFlags;           // the record's ExceptionFlags
    DWORD nParameters;
    ULONG_PTR info[EXCEPTION_MAXIMUM_PARAMETERS];
    std::string sName;       // read through the record's name pointer
};

class CThreadNameCapture
{
public:
    CThreadNameCapture();
    ~CThreadNameCapture();
    CThreadNameCapture(const CThreadNameCapture&) = delete;
    CThreadNameCapture& operator=(const CThreadNameCapture&) = delete;

    std::vector<THREAD_NAME_RAISE> Raises() const;
    // The thread ids that the records name, of the records with sName.
    std::vector<DWORD> NamedThreads(const std::string& sName) const;
    void Clear();
};
