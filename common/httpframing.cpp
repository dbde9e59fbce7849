// CHTTPRequest: the reply's framing, from the bytes a receive hands over to
// a complete reply (RFC 9112, section 6.3). One state says where the reply
// stands: before its final header block, in a body of known length, in a
// body that runs to the close, in one of the chunked body's parts, or
// complete. The connection and the receive loop are in httprequest.cpp.
#include "platform.h"
#include "httprequest.h"
#include "textscanner.h"

#include <climits>
#include <cstring>

namespace {

const unsigned kAll = 0xFFFFFFFFu;
// The scan position of a header block once a NUL has ended the reply text.
const unsigned kNulSeen = 0xFFFFFFFFu;
// Unparsed reply bytes beyond the body limit: a header block, a chunk size
// line or a trailer that never ends; interim replies and trailer lines count
// in as well.
const unsigned kMaxPending = CHTTPRequest::kMaxBody + 64 * 1024;
// Room behind a stored body for the NUL the buffer writes after its data.
const unsigned kBodySlack = 64;

bool IsOws(char c)
{
    return c == ' ' || c == '\t';
}

bool IsLineEnd(char c)
{
    return c == '\r' || c == '\n' || c == '\0';
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(c | 0x20);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool EqualNoCase(const char* p, size_t n, const char* szWord)
{
    const size_t nWord = strlen(szWord);
    if (n != nWord)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (g_LowerCaseTable[static_cast<unsigned char>(p[i])] != g_LowerCaseTable[static_cast<unsigned char>(szWord[i])])
            return false;
    return true;
}

bool StartsNoCase(const char* p, const char* pEnd, const char* szWord)
{
    const size_t nWord = strlen(szWord);
    return static_cast<size_t>(pEnd - p) >= nWord && EqualNoCase(p, nWord, szWord);
}

// The value of a header line behind its name: optional blanks skipped, up
// to the line end with trailing blanks dropped.
void HeaderValue(const char* pLine, size_t nName, const char** ppValue, size_t* pnValue)
{
    const char* p = pLine + nName;
    while (IsOws(*p))
        ++p;
    const char* pEnd = p;
    while (!IsLineEnd(*pEnd))
        ++pEnd;
    while (pEnd > p && IsOws(pEnd[-1]))
        --pEnd;
    *ppValue = p;
    *pnValue = static_cast<size_t>(pEnd - p);
}

// A chunk size line read as strtoul reads base 16 (blanks, "+", "0x"), but
// in 64 bits and without a sign that would wrap. 0: no hexadecimal digits;
// -1: a size beyond 63 bits; 1: read.
int ParseChunkSize(const char* p, unsigned n, unsigned long long* pnSize)
{
    unsigned i = 0;
    while (i < n && (p[i] == ' ' || (p[i] >= '\t' && p[i] <= '\r')))
        ++i;
    if (i < n && p[i] == '+')
        ++i;
    if (i + 2 < n && p[i] == '0' && (p[i + 1] | 0x20) == 'x' && HexValue(p[i + 2]) >= 0)
        i += 2;
    const unsigned long long nMax = 0x7FFFFFFFFFFFFFFFull;
    unsigned long long nSize = 0;
    unsigned nDigits = 0;
    bool bOverflow = false;
    for (; i < n; ++i, ++nDigits) {
        const int d = HexValue(p[i]);
        if (d < 0)
            break;
        if (nSize > (nMax - static_cast<unsigned>(d)) / 16)
            bOverflow = true;
        else
            nSize = nSize * 16 + static_cast<unsigned>(d);
    }
    *pnSize = nSize;
    return nDigits == 0 ? 0 : bOverflow ? -1 : 1;
}

// Offset of the first CR LF at or behind nFrom, or -1; *pnScanned gets the
// offset from which a later search has to look again.
long long FindCRLF(const char* p, unsigned n, unsigned nFrom, unsigned* pnScanned)
{
    unsigned i = nFrom;
    while (i < n) {
        const char* q = static_cast<const char*>(memchr(p + i, '\r', n - i));
        if (!q)
            break;
        const unsigned j = static_cast<unsigned>(q - p);
        if (j + 1 >= n) {
            *pnScanned = j;
            return -1;
        }
        if (p[j + 1] == '\n')
            return j;
        i = j + 1;
    }
    *pnScanned = n;
    return -1;
}

} // namespace

void CHTTPRequest::BeginResponse()
{
    m_reply.Set(nullptr, 0);
    m_body.Set(nullptr, 0);
    m_nReplyState = REPLY_HEADER;
    m_nCallbackTotal = 0;
    m_nContentLength = kNoLength;
    m_nLength64 = 0;
    m_nChunkLeft = 0;
    m_nScanned = 0;
    m_nDropped = 0;
}

int CHTTPRequest::PutResponseData(const char* pData, unsigned nLength)
{
    if (nLength > 0) {
        const unsigned nBefore = m_reply.Size();
        if (m_nDropped + nBefore + nLength > kMaxPending)
            return ERROR_BUFFER_OVERFLOW;
        m_reply.Append(pData, nLength);
        if (!m_reply.Data() || m_reply.Size() != nBefore + nLength)
            return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (!m_reply.Data())
        return ERROR_NOT_ENOUGH_MEMORY;
    return ParseResponse(m_reply.Data(), m_reply.Size());
}

// What arrived counts as a reply only when nothing it announced is missing:
// a body of known length that is whole is already complete.
int CHTTPRequest::EndResponse()
{
    return m_nReplyState == REPLY_TO_CLOSE || m_nReplyState == REPLY_COMPLETE ? 0 : ERROR_HANDLE_EOF;
}

// The header block ends behind its first empty line (LF LF or LF CR LF).
// The reply text is read up to its first NUL: no block ends behind one.
// Each byte is looked at once, however many interim replies a piece holds.
bool CHTTPRequest::FindHeaderEnd(const char* pData, unsigned nLength, unsigned* pnEnd)
{
    if (m_nScanned == kNulSeen)
        return false;
    const unsigned nFrom = m_nScanned < nLength ? m_nScanned : nLength;
    unsigned i = nFrom;
    unsigned nEnd = 0;
    while (i < nLength) {
        const char* q = static_cast<const char*>(memchr(pData + i, '\n', nLength - i));
        if (!q) {
            i = nLength;
            break;
        }
        const unsigned j = static_cast<unsigned>(q - pData);
        // An empty line next: LF, or CR LF.
        const unsigned k = j + 1 < nLength && pData[j + 1] == '\r' ? j + 2 : j + 1;
        if (k >= nLength) {
            i = j;
            break;
        }
        if (pData[k] == '\n') {
            nEnd = k + 1;
            break;
        }
        i = j + 1;
    }
    const unsigned nLooked = nEnd ? nEnd : i;
    if (memchr(pData + nFrom, 0, nLooked - nFrom)) {
        m_nScanned = kNulSeen;
        return false;
    }
    if (!nEnd) {
        m_nScanned = i;
        return false;
    }
    *pnEnd = nEnd;
    return true;
}

int CHTTPRequest::ParseResponse(const char* pData, unsigned nLength)
{
    switch (m_nReplyState) {
    case REPLY_HEADER:
        break;
    case REPLY_LENGTH:
    case REPLY_TO_CLOSE:
        return ParseBody();
    case REPLY_COMPLETE:
        // Bytes behind a complete reply belong to none.
        m_reply.Remove(0, kAll);
        return 0;
    default:
        return ParseChunkedBody();
    }
    if (!pData)
        return MORE_DATA;

    // Interim replies (1xx but 101) go before the final one: each is dropped
    // whole, and the header block behind it is looked for. Together with the
    // final header block they are bounded like one.
    unsigned nEnd = 0;
    for (;;) {
        if (!m_reply.Data() || !FindHeaderEnd(m_reply.Data(), m_reply.Size(), &nEnd))
            return MORE_DATA;
        const int nStatus = StatusOf(m_reply.Data(), nEnd);
        if (nStatus < 100 || nStatus > 199 || nStatus == 101)
            break;
        m_reply.Remove(0, nEnd);
        m_nScanned = 0;
        m_nDropped += nEnd;
        if (m_nDropped + m_reply.Size() > kMaxPending)
            return ERROR_BUFFER_OVERFLOW;
    }
    const int nResult = ParseHeaderBlock(nEnd);
    if (nResult != 0)
        return nResult;
    // These replies never have a body, whatever their header says. With
    // headers only, body bytes that came along stay unparsed.
    if (m_bHeadersOnly || m_nStatus == 204 || m_nStatus == 304) {
        if (!m_bHeadersOnly)
            m_reply.Remove(0, kAll);
        m_nReplyState = REPLY_COMPLETE;
        return 0;
    }
    // A stream to a callback may take as long as it keeps moving.
    if (m_pfnRecvCallback)
        EndDeadline();
    if (m_nReplyState == REPLY_CHUNK_SIZE)
        return ParseChunkedBody();
    // A stored body of known length gets its whole buffer at once.
    if (!m_pfnRecvCallback && m_nReplyState == REPLY_LENGTH && m_nLength64 <= kMaxBody &&
        m_body.Capacity() < m_nLength64 + kBodySlack)
        m_body.Reserve(static_cast<unsigned>(m_nLength64) + kBodySlack);
    return ParseBody();
}

// The status line and the fields that steer the body. The body's framing:
// chunked when Transfer-Encoding says so, else Content-Length bytes when a
// length came, else up to the close.
int CHTTPRequest::ParseHeaderBlock(unsigned nHeaderLength)
{
    m_nContentLength = 0;
    m_header.Set(m_reply.Data(), nHeaderLength);
    if (!m_header.Data() || m_header.Size() != nHeaderLength)
        return ERROR_NOT_ENOUGH_MEMORY;
    m_reply.Remove(0, nHeaderLength);
    m_nScanned = 0;

    bool bChunked = false;
    bool bLength = false;
    m_scanner.SetText(m_header.Data());
    // The status comes from the status line alone.
    if (m_scanner.StartsWith("HTTP"))
        m_nStatus = StatusOf(m_header.Data(), nHeaderLength);
    do {
        const char* pLine = m_scanner.GetPos();
        const char* pLineEnd = pLine;
        while (!IsLineEnd(*pLineEnd))
            ++pLineEnd;
        const char* pValue = nullptr;
        size_t nValue = 0;

        if (m_scanner.StartsWith("Content-Length:")) {
            HeaderValue(pLine, 15, &pValue, &nValue);
            // Decimal digits only, saturated, never wrapped. A list of them
            // (lines a proxy joined) and a second line must say the same.
            const unsigned long long nCap = 1ull << 60;
            size_t i = 0;
            for (;;) {
                while (i < nValue && IsOws(pValue[i]))
                    ++i;
                unsigned long long nLength = 0;
                size_t nDigits = 0;
                for (; i < nValue && g_DigitTable[static_cast<unsigned char>(pValue[i])]; ++i, ++nDigits)
                    nLength = nLength >= nCap ? nCap : nLength * 10 + static_cast<unsigned>(pValue[i] - '0');
                while (i < nValue && IsOws(pValue[i]))
                    ++i;
                if (nDigits == 0 || (i < nValue && pValue[i] != ',') || (bLength && nLength != m_nLength64))
                    return ERROR_INVALID_DATA;
                m_nLength64 = nLength;
                bLength = true;
                if (i == nValue)
                    break;
                ++i;
            }
            m_nContentLength = m_nLength64 > UINT_MAX ? UINT_MAX : static_cast<unsigned>(m_nLength64);
        } else if (m_scanner.StartsWith("Content-Type:")) {
            const int nAt = BMHSearchNoCase(pLine, static_cast<int>(pLineEnd - pLine), "charset=", 8);
            if (nAt >= 0) {
                const char* p = pLine + nAt + 8;
                if (StartsNoCase(p, pLineEnd, "utf-8")) {
                    m_nCharset = CHARSET_UTF8;
                } else if (StartsNoCase(p, pLineEnd, "utf-16")) {
                    m_nCharset = CHARSET_UTF16;
                    m_nUtf16Order = StartsNoCase(p + 6, pLineEnd, "le") ? 1 : StartsNoCase(p + 6, pLineEnd, "be") ? 2 : 0;
                } else if (StartsNoCase(p, pLineEnd, "euc-kr")) {
                    m_nCharset = CHARSET_EUCKR;
                }
            }
        } else if (m_scanner.StartsWith("Transfer-Encoding:")) {
            HeaderValue(pLine, 18, &pValue, &nValue);
            size_t nToken = 0;
            while (nToken < nValue && !g_BlankTable[static_cast<unsigned char>(pValue[nToken])])
                ++nToken;
            if (EqualNoCase(pValue, nToken, "chunked"))
                bChunked = true;
        }
    } while (m_scanner.NextLine());
    m_nReplyState = bChunked ? REPLY_CHUNK_SIZE : bLength ? REPLY_LENGTH : REPLY_TO_CLOSE;
    return 0;
}

int CHTTPRequest::BodyLimitExceeded(unsigned long long nMore) const
{
    // Bytes handed to a callback are not held: only the piece at hand counts.
    const unsigned long long nHeld = m_pfnRecvCallback ? 0 : m_body.Size();
    return nHeld + nMore > kMaxBody;
}

// The status code of the status line at p (up to the first line end),
// or 0 without one: the number behind the protocol token.
int CHTTPRequest::StatusOf(const char* p, unsigned n)
{
    const char* pEnd = p;
    while (static_cast<unsigned>(pEnd - p) < n && !IsLineEnd(*pEnd))
        ++pEnd;
    if (!StartsNoCase(p, pEnd, "HTTP"))
        return 0;
    while (p < pEnd && !g_BlankTable[static_cast<unsigned char>(*p)])
        ++p;
    while (p < pEnd && !g_DigitTable[static_cast<unsigned char>(*p)])
        ++p;
    unsigned nStatus = 0;
    for (; p < pEnd && g_DigitTable[static_cast<unsigned char>(*p)] && nStatus < 100000; ++p)
        nStatus = nStatus * 10 + static_cast<unsigned>(*p - '0');
    return static_cast<int>(nStatus);
}

// Body bytes go to the body buffer, or to the callback when one is set.
int CHTTPRequest::HandOver(const char* pData, unsigned nLength)
{
    if (BodyLimitExceeded(nLength))
        return ERROR_BUFFER_OVERFLOW;
    if (m_pfnRecvCallback) {
        m_nCallbackTotal += nLength;
        if (nLength > 0) {
            m_RecvData.pData = pData;
            m_RecvData.nLength = nLength;
            m_pfnRecvCallback(&m_RecvData);
        }
        return 0;
    }
    if (nLength == 0)
        return 0;
    const unsigned nBefore = m_body.Size();
    m_body.Append(pData, nLength);
    if (!m_body.Data() || m_body.Size() != nBefore + nLength)
        return ERROR_NOT_ENOUGH_MEMORY;
    return 0;
}

// The rest of a stored body of known length, which the receive loop may
// take straight into the body buffer: never more than the length leaves.
unsigned CHTTPRequest::DirectBodyRoom() const
{
    if (m_nReplyState != REPLY_LENGTH || m_pfnRecvCallback || m_reply.Size() > 0 || !m_body.Data() ||
        m_body.Size() >= m_nLength64)
        return 0;
    const unsigned long long nLeft = m_nLength64 - m_body.Size();
    return m_body.Capacity() >= m_body.Size() + nLeft + kBodySlack ? static_cast<unsigned>(nLeft) : 0;
}

// An identity body. A body of known length is exactly Content-Length bytes:
// bytes behind it belong to no reply and are dropped. Without a length the
// body ends when the peer closes (EndResponse).
int CHTTPRequest::ParseBody()
{
    const bool bCallback = m_pfnRecvCallback != nullptr;
    const bool bLength = m_nReplyState == REPLY_LENGTH;
    if (!bCallback && bLength && m_nLength64 > kMaxBody)
        return ERROR_BUFFER_OVERFLOW;
    const unsigned long long nHave = bCallback ? m_nCallbackTotal : m_body.Size();
    unsigned nTake = m_reply.Size();
    if (bLength && nTake > m_nLength64 - nHave)
        nTake = static_cast<unsigned>(m_nLength64 - nHave);
    const int nHanded = HandOver(m_reply.Data(), nTake);
    if (nHanded != 0)
        return nHanded;
    m_reply.Remove(0, kAll);
    if (!bLength || nHave + nTake < m_nLength64)
        return MORE_DATA;
    m_nReplyState = REPLY_COMPLETE;
    return 0;
}

// A chunked body: size lines, data with CR LF behind them, the last chunk
// and its trailer.
int CHTTPRequest::ParseChunkedBody()
{
    for (;;) {
        if (m_nReplyState == REPLY_TRAILER)
            return ParseTrailer();
        const unsigned n = m_reply.Size();
        const char* p = m_reply.Data();
        if (n == 0 || !p)
            return MORE_DATA;
        if (m_nReplyState == REPLY_CHUNK_PIECES) {
            // The rest of a chunk beyond the body limit, handed on as it comes.
            const unsigned nTake = m_nChunkLeft < n ? static_cast<unsigned>(m_nChunkLeft) : n;
            const int nResult = HandOver(p, nTake);
            if (nResult != 0)
                return nResult;
            m_reply.Remove(0, nTake);
            m_nChunkLeft -= nTake;
            if (m_nChunkLeft == 0)
                m_nReplyState = REPLY_CHUNK_END;
            continue;
        }
        if (m_nReplyState == REPLY_CHUNK_END) {
            // Chunk data end with CR LF.
            if (n < 2)
                return MORE_DATA;
            if (p[0] != '\r' || p[1] != '\n')
                return ERROR_INVALID_DATA;
            m_reply.Remove(0, 2);
            m_nReplyState = REPLY_CHUNK_SIZE;
            continue;
        }
        const long long nLine = FindCRLF(p, n, m_nScanned, &m_nScanned);
        if (nLine < 0)
            return MORE_DATA;
        const unsigned nLineLength = static_cast<unsigned>(nLine);
        unsigned long long nSize = 0;
        const int nSizeRead = ParseChunkSize(p, nLineLength, &nSize);
        if (nSizeRead <= 0)
            return nSizeRead < 0 ? ERROR_BUFFER_OVERFLOW : ERROR_INVALID_DATA;
        if (nSize == 0) {
            m_reply.Remove(0, nLineLength + 2);
            m_nScanned = 0;
            m_nReplyState = REPLY_TRAILER;
            continue;
        }
        if (nSize > kMaxBody && m_pfnRecvCallback) {
            // Too big to hold: a callback gets it in pieces.
            m_reply.Remove(0, nLineLength + 2);
            m_nScanned = 0;
            m_nChunkLeft = nSize;
            m_nReplyState = REPLY_CHUNK_PIECES;
            continue;
        }
        if (BodyLimitExceeded(nSize))
            return ERROR_BUFFER_OVERFLOW;
        // Size line, CR LF, data and the CR LF behind them.
        const unsigned long long nNeed = nLineLength + 2ull + nSize + 2;
        if (n < nNeed) {
            m_nScanned = 0;
            return MORE_DATA;
        }
        const char* pData = p + nLineLength + 2;
        if (pData[nSize] != '\r' || pData[nSize + 1] != '\n')
            return ERROR_INVALID_DATA;
        const int nResult = HandOver(pData, static_cast<unsigned>(nSize));
        if (nResult != 0)
            return nResult;
        m_reply.Remove(0, static_cast<unsigned>(nNeed));
        m_nScanned = 0;
    }
}

// Trailer lines behind the last chunk, up to the empty line that ends the
// reply; bytes behind it are dropped. The lines are bounded like a header
// block.
int CHTTPRequest::ParseTrailer()
{
    for (;;) {
        const unsigned n = m_reply.Size();
        const char* p = m_reply.Data();
        if (n == 0 || !p)
            return MORE_DATA;
        const long long nLine = FindCRLF(p, n, m_nScanned, &m_nScanned);
        if (nLine < 0)
            return MORE_DATA;
        if (nLine == 0) {
            m_reply.Remove(0, kAll);
            m_nScanned = 0;
            m_nReplyState = REPLY_COMPLETE;
            return 0;
        }
        m_reply.Remove(0, static_cast<unsigned>(nLine) + 2);
        m_nScanned = 0;
        m_nDropped += static_cast<unsigned long long>(nLine) + 2;
        if (m_nDropped + m_reply.Size() > kMaxPending)
            return ERROR_BUFFER_OVERFLOW;
    }
}
