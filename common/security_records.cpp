// CSecurity's records: the caller's data into records and records back into
// data, with the stream bytes a handshake left behind taken first.
#include "security_internal.h"

#include "buffer.h"
#include "trace.h"

#include <cstring>

namespace {

const int kMoreData = 234;
const unsigned char kContentTypeAlert = 21;
const unsigned kRecordHeaderSize = 5;

} // namespace

SECURITY_STATUS CSecurity::EncryptRecord(const char* pData, unsigned nLength, const SecPkgContext_StreamSizes& sizes,
                                         unsigned* pcbRecord)
{
    char* pMessage = m_pRecordBuf + sizes.cbHeader;
    std::memcpy(pMessage, pData, nLength);

    SecBuffer buffers[4];
    buffers[0].pvBuffer = m_pRecordBuf;
    buffers[0].cbBuffer = sizes.cbHeader;
    buffers[0].BufferType = SECBUFFER_STREAM_HEADER;
    buffers[1].pvBuffer = pMessage;
    buffers[1].cbBuffer = nLength;
    buffers[1].BufferType = SECBUFFER_DATA;
    buffers[2].pvBuffer = pMessage + nLength;
    buffers[2].cbBuffer = sizes.cbTrailer;
    buffers[2].BufferType = SECBUFFER_STREAM_TRAILER;
    buffers[3].pvBuffer = nullptr;
    buffers[3].cbBuffer = 0;
    buffers[3].BufferType = SECBUFFER_EMPTY;
    SecBufferDesc message = {SECBUFFER_VERSION, 4, buffers};

    SECURITY_STATUS status = m_pSSPI->EncryptMessage(&m_hContext, 0, &message, 0);
    if (FAILED(status))
    {
        NV_TRACE("**** Error 0x%x returned by EncryptMessage\n", static_cast<unsigned>(status));
        return status;
    }
    unsigned long long cbRecord = static_cast<unsigned long long>(buffers[0].cbBuffer) + buffers[1].cbBuffer +
                                  buffers[2].cbBuffer;
    if (cbRecord > m_cbRecordBuf)
        return SEC_E_INTERNAL_ERROR;
    *pcbRecord = static_cast<unsigned>(cbRecord);
    return SEC_E_OK;
}

SECURITY_STATUS CSecurity::Encrypt(const char* pData, unsigned nLength, CBuffer* pOutput)
{
    if (!m_bContextValid || !m_pSSPI)
        return SEC_E_INVALID_HANDLE;
    if (nLength == 0)
    {
        // Nothing to protect: no record (some providers refuse an empty one).
        pOutput->Set(nullptr, 0);
        return SEC_E_OK;
    }

    SecPkgContext_StreamSizes sizes;
    SECURITY_STATUS status = m_pSSPI->QueryContextAttributesW(&m_hContext, SECPKG_ATTR_STREAM_SIZES, &sizes);
    if (status != SEC_E_OK)
    {
        NV_TRACE("**** Error 0x%x reading SECPKG_ATTR_STREAM_SIZES\n", static_cast<unsigned>(status));
        return status;
    }
    NV_TRACE("\nHeader: %d, Trailer: %d, MaxMessage: %d\n", static_cast<int>(sizes.cbHeader),
             static_cast<int>(sizes.cbTrailer), static_cast<int>(sizes.cbMaximumMessage));
    if (sizes.cbMaximumMessage == 0)
        return SEC_E_INTERNAL_ERROR;

    unsigned long long cbNeed = static_cast<unsigned long long>(sizes.cbHeader) + sizes.cbMaximumMessage +
                                sizes.cbTrailer;
    if (cbNeed > 0xFFFFFFFFull)
        return SEC_E_INTERNAL_ERROR;
    if (!m_pRecordBuf || m_cbRecordBuf < cbNeed)
    {
        char* pBlock = static_cast<char*>(LocalAlloc(LMEM_FIXED, static_cast<SIZE_T>(cbNeed)));
        if (!pBlock)
        {
            NV_TRACE("**** Out of memory (2)\n");
            return SEC_E_INTERNAL_ERROR;
        }
        if (m_pRecordBuf)
            LocalFree(m_pRecordBuf);
        m_pRecordBuf = pBlock;
        m_cbRecordBuf = static_cast<unsigned>(cbNeed);
    }

    unsigned cbRecord = 0;
    if (nLength <= sizes.cbMaximumMessage)
    {
        status = EncryptRecord(pData, nLength, sizes, &cbRecord);
        if (status != SEC_E_OK)
            return status;
        pOutput->Set(m_pRecordBuf, cbRecord);
        if (!pOutput->Data() || pOutput->Size() != cbRecord)
        {
            NV_TRACE("**** Out of memory (2)\n");
            return SEC_E_INSUFFICIENT_MEMORY;
        }
        return SEC_E_OK;
    }

    // Longer than one record can carry: a run of records, built aside so
    // that a failure leaves the output as it was.
    unsigned long long cbRecords = nLength + (static_cast<unsigned long long>(nLength) / sizes.cbMaximumMessage + 1) *
                                                 (sizes.cbHeader + sizes.cbTrailer);
    if (cbRecords > 0xFFFF0000ull)
        return SEC_E_INSUFFICIENT_MEMORY;
    CBuffer records(static_cast<unsigned>(cbRecords));
    unsigned nDone = 0;
    while (nDone < nLength)
    {
        unsigned nChunk = nLength - nDone;
        if (nChunk > sizes.cbMaximumMessage)
            nChunk = sizes.cbMaximumMessage;
        status = EncryptRecord(pData + nDone, nChunk, sizes, &cbRecord);
        if (status != SEC_E_OK)
            return status;
        unsigned nBefore = records.Size();
        records.Append(m_pRecordBuf, cbRecord);
        if (!records.Data() || records.Size() != nBefore + cbRecord)
        {
            NV_TRACE("**** Out of memory (2)\n");
            return SEC_E_INSUFFICIENT_MEMORY;
        }
        nDone += nChunk;
    }
    pOutput->Set(records.Data(), records.Size());
    if (!pOutput->Data() || pOutput->Size() != records.Size())
    {
        NV_TRACE("**** Out of memory (2)\n");
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    return SEC_E_OK;
}

bool CSecurity::AppendExtraData(const char* pData, unsigned nLength)
{
    if (nLength == 0)
        return true;
    unsigned long long cbNew = static_cast<unsigned long long>(m_ExtraData.cbBuffer) + nLength;
    if (cbNew > 0xFFFFFFFFull)
        return false;
    char* pBlock = static_cast<char*>(LocalAlloc(LMEM_FIXED, static_cast<SIZE_T>(cbNew)));
    if (!pBlock)
        return false;
    if (m_ExtraData.cbBuffer)
        std::memcpy(pBlock, m_ExtraData.pvBuffer, m_ExtraData.cbBuffer);
    std::memcpy(pBlock + m_ExtraData.cbBuffer, pData, nLength);
    if (m_ExtraData.pvBuffer)
        LocalFree(m_ExtraData.pvBuffer);
    m_ExtraData.pvBuffer = pBlock;
    m_ExtraData.cbBuffer = static_cast<unsigned long>(cbNew);
    m_ExtraData.BufferType = SECBUFFER_TOKEN;
    return true;
}

void CSecurity::DropExtraData(unsigned nCount)
{
    if (nCount >= m_ExtraData.cbBuffer)
    {
        FreeExtraData();
        return;
    }
    char* p = static_cast<char*>(m_ExtraData.pvBuffer);
    std::memmove(p, p + nCount, m_ExtraData.cbBuffer - nCount);
    m_ExtraData.cbBuffer -= nCount;
}

void CSecurity::FreeExtraData()
{
    if (m_ExtraData.pvBuffer)
        LocalFree(m_ExtraData.pvBuffer);
    EmptySecBuffer(m_ExtraData);
}

SECURITY_STATUS CSecurity::DecryptRecord(char* pData, unsigned nLength, CBuffer* pOutput, unsigned* pnUsed,
                                         bool* pbRenegotiate)
{
    *pnUsed = 0;
    *pbRenegotiate = false;
    // Some providers read a whole record header even when fewer bytes are given.
    if (nLength < kRecordHeaderSize)
        return SEC_E_INCOMPLETE_MESSAGE;
    const unsigned char chContentType = static_cast<unsigned char>(pData[0]);

    SecBuffer buffers[4];
    buffers[0].pvBuffer = pData;
    buffers[0].cbBuffer = nLength;
    buffers[0].BufferType = SECBUFFER_DATA;
    for (int i = 1; i < 4; ++i)
    {
        buffers[i].pvBuffer = nullptr;
        buffers[i].cbBuffer = 0;
        buffers[i].BufferType = SECBUFFER_EMPTY;
    }
    SecBufferDesc message = {SECBUFFER_VERSION, 4, buffers};

    SECURITY_STATUS status = m_pSSPI->DecryptMessage(&m_hContext, &message, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE)
        return status;
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE && status != SEC_I_CONTEXT_EXPIRED)
    {
        NV_TRACE("**** Error 0x%x returned by DecryptMessage\n", static_cast<unsigned>(status));
        return status;
    }

    SecBuffer* pDataBuffer = nullptr;
    SecBuffer* pExtraBuffer = nullptr;
    for (int i = 1; i < 4; ++i)
    {
        if (!pDataBuffer && buffers[i].BufferType == SECBUFFER_DATA)
        {
            pDataBuffer = &buffers[i];
            NV_TRACE("Buffers[%d].BufferType = SECBUFFER_DATA\n", i);
        }
        if (!pExtraBuffer && buffers[i].BufferType == SECBUFFER_EXTRA)
        {
            pExtraBuffer = &buffers[i];
            NV_TRACE("Buffers[%d].BufferType = SECBUFFER_EXTRA\n", i);
        }
    }

    unsigned cbExtra = pExtraBuffer ? pExtraBuffer->cbBuffer : 0;
    if (cbExtra >= nLength)
    {
        // The provider used nothing: treating this as progress would loop.
        NV_TRACE("**** Error 0x%x returned by DecryptMessage\n", static_cast<unsigned>(SEC_E_INTERNAL_ERROR));
        return SEC_E_INTERNAL_ERROR;
    }
    *pnUsed = nLength - cbExtra;

    if (status == SEC_I_CONTEXT_EXPIRED)
        return status;

    unsigned cbData = pDataBuffer && pDataBuffer->pvBuffer ? pDataBuffer->cbBuffer : 0;
    if (cbData)
    {
        unsigned nBefore = pOutput->Size();
        pOutput->Append(pDataBuffer->pvBuffer, cbData);
        if (!pOutput->Data() || pOutput->Size() != nBefore + cbData)
        {
            NV_TRACE("**** Out of memory (2)\n");
            return SEC_E_INSUFFICIENT_MEMORY;
        }
    }
    else if (status == SEC_E_OK && chContentType == kContentTypeAlert)
    {
        // An alert record without data is the peer's close-notify for providers
        // that answer it with SEC_E_OK instead of SEC_I_CONTEXT_EXPIRED.
        return SEC_I_CONTEXT_EXPIRED;
    }

    *pbRenegotiate = status == SEC_I_RENEGOTIATE;
    return SEC_E_OK;
}

int CSecurity::Decrypt(char* pData, unsigned nLength, CBuffer* pOutput, unsigned* pnConsumed)
{
    unsigned nConsumed = 0;
    if (pnConsumed)
        *pnConsumed = 0;
    if (!m_bContextValid || !m_pSSPI || !pOutput)
        return SEC_E_INVALID_HANDLE;

    // Bytes held from a handshake come first; the caller's bytes then join them.
    bool bFromCaller = m_ExtraData.cbBuffer == 0;
    if (!bFromCaller)
    {
        if (!AppendExtraData(pData, nLength))
        {
            NV_TRACE("**** Out of memory (2)\n");
            return SEC_E_INSUFFICIENT_MEMORY;
        }
        nConsumed = nLength;
    }

    int nResult = 0;
    for (;;)
    {
        char* p;
        unsigned n;
        if (bFromCaller)
        {
            p = pData + nConsumed;
            n = nLength - nConsumed;
        }
        else
        {
            p = static_cast<char*>(m_ExtraData.pvBuffer);
            n = m_ExtraData.cbBuffer;
        }
        if (n == 0)
            break;

        unsigned nUsed = 0;
        bool bRenegotiate = false;
        SECURITY_STATUS status = DecryptRecord(p, n, pOutput, &nUsed, &bRenegotiate);
        if (status == SEC_E_INCOMPLETE_MESSAGE)
        {
            nResult = kMoreData;
            break;
        }
        if (bFromCaller)
            nConsumed += nUsed;
        else
            DropExtraData(nUsed);
        if (status != SEC_E_OK)
        {
            nResult = status;
            break;
        }

        // A renegotiation request with records behind it is not acted on.
        if (bRenegotiate && nUsed == n)
        {
            NV_TRACE("Server requested renegotiate!\n");
            SecBuffer extra;
            EmptySecBuffer(extra);
            status = RunHandshakeLoop(m_hSocket, &m_hClientCreds, &m_hContext, 0, &extra);
            if (status != SEC_E_OK)
            {
                // The loop has deleted the context.
                SecInvalidateHandle(&m_hContext);
                m_bContextValid = 0;
                nResult = status;
                break;
            }
            if (extra.cbBuffer)
            {
                // Records that came behind the new handshake.
                FreeExtraData();
                m_ExtraData = extra;
                bFromCaller = false;
            }
        }
    }

    if (pnConsumed)
        *pnConsumed = nConsumed;
    return nResult;
}
