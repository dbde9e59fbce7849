// Debug trace lines on the debugger's output, prefixed with source file and line.
#pragma once

#include <cstdarg>

void NvTraceA(const char* szFile, int nLine, const char* szFormat, ...);
void NvTraceW(const char* szFile, int nLine, const wchar_t* szFormat, ...);

#define NV_TRACE(...) NvTraceA(__FILE__, __LINE__, __VA_ARGS__)
#define NV_TRACEW(...) NvTraceW(__FILE__, __LINE__, __VA_ARGS__)
