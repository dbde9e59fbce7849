// What the source files of CSecurity share; included by them only.
#pragma once

#include "platform.h"
#include "security.h"

namespace {

const DWORD kRequestFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                            ISC_REQ_EXTENDED_ERROR | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;

// Sends the whole block; partial sends are continued. The result is the last
// send's answer: SOCKET_ERROR or 0 on failure, the block length otherwise.
inline int SendAll(SOCKET hSocket, const void* pData, unsigned nLength)
{
    const char* p = static_cast<const char*>(pData);
    unsigned nSent = 0;
    while (nSent < nLength)
    {
        int n = send(hSocket, p + nSent, static_cast<int>(nLength - nSent), 0);
        if (n == SOCKET_ERROR || n == 0)
            return n;
        nSent += static_cast<unsigned>(n);
    }
    return static_cast<int>(nSent);
}

inline void EmptySecBuffer(SecBuffer& buffer)
{
    buffer.cbBuffer = 0;
    buffer.BufferType = SECBUFFER_EMPTY;
    buffer.pvBuffer = nullptr;
}

} // namespace
