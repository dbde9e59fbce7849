/*
 * Holds the unread bytes of one malloc block between a read and a write position, with m_nSize the
 * distance between them. Append moves the write position, Remove mostly moves the read position,
 * and compacting or shrinking brings the data back to the block start. While a block exists the
 * write position stays below the capacity, so there is room for one byte behind the data. Growth
 * for copied data goes through Grow, which drops everything on failure; Set without data and
 * SetSize use GrowFor, which keeps the state. Either may move the block, so pointers from Data()
 * do not outlast a call that grows, compacts or shrinks it.
 */
#include "platform.h"
#include "buffer.h"
#include "trace.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// A removal shrinks blocks above this size (or twice the initial size).
const unsigned kShrinkLimit = 300 * 1024;
// Slack that data writes ask for on top of their length; the NUL goes into it.
const unsigned kRoomBehindData = 32;
const unsigned kGrowthStep = 1024;
const unsigned kAllBytes = 0xFFFFFFFFu;

unsigned Clamp32(unsigned long long n) { return n > UINT_MAX ? UINT_MAX : static_cast<unsigned>(n); }

} // namespace

CBuffer::CBuffer(unsigned nSize)
    : m_pData(nullptr), m_nCapacity(0), m_nSize(0), m_nReadPos(0), m_nWritePos(0)
{
    const unsigned long long nInitial = static_cast<unsigned long long>(nSize) + kRoomBehindData;
    m_nInitialSize = Clamp32(nInitial);
    m_nCompactLimit = Clamp32(nInitial / 2);
    // A size of 409600 gives an initial block of 409632 and a shrink limit of 819264; sizes up to
    // 307200 share the fixed limit.
    m_nShrinkLimit = nSize > kShrinkLimit ? Clamp32(2 * nInitial) : kShrinkLimit;
    if (nInitial <= UINT_MAX)
        m_pData = static_cast<char*>(malloc(static_cast<size_t>(nInitial)));
    if (m_pData)
        m_nCapacity = static_cast<unsigned>(nInitial);
    else
        NV_TRACE("CBuffer::생성 에러~~~ size: %I64u\n", static_cast<unsigned long long>(nSize));
}

CBuffer::~CBuffer()
{
    free(m_pData);
}

bool CBuffer::ReallocTo(unsigned long long nBytes)
{
    // Zero is refused because realloc may then free the block and return null, which would look
    // like a failure with the old block kept.
    if (nBytes == 0 || nBytes > UINT_MAX)
        return false;
    // Kept apart from m_pData, since a failed realloc leaves the old block valid. With a null
    // m_pData it acts as malloc.
    char* p = static_cast<char*>(realloc(m_pData, static_cast<size_t>(nBytes)));
    if (!p)
        return false;
    m_pData = p;
    return true;
}

void CBuffer::DropBlock()
{
    free(m_pData);
    m_pData = nullptr;
    m_nCapacity = m_nSize = m_nReadPos = m_nWritePos = 0;
}

// Room for nExtra bytes behind the write position. The block grows by the
// old capacity plus the need plus 1024, plus that sum's low five bits.
int CBuffer::Grow(unsigned long long nExtra)
{
    const unsigned long long nNeed = m_nWritePos + nExtra;
    if (nNeed <= m_nCapacity)
        return 1;
    // Capacity 100, write position 90 and 42 more bytes: the need is 132, n is 1256, its low five
    // bits are 8, and the block becomes 1264 bytes.
    const unsigned long long n = m_nCapacity + nNeed + kGrowthStep;
    const unsigned long long nBytes = n + n % 32;
    if (ReallocTo(nBytes)) {
        m_nCapacity = static_cast<unsigned>(nBytes);
        // The compact limit follows the block, so larger blocks move their data less often.
        m_nCompactLimit = static_cast<unsigned>(n / 2);
        return 1;
    }
    DropBlock();
    NV_TRACE("CBuffer::CheckBuffer 에러~~~\n");
    return 0;
}

// Grows the block so that block position nPos lies inside it; state is kept
// when that fails.
bool CBuffer::GrowFor(unsigned long long nPos)
{
    // Strictly below: position 100 in a block of 100 bytes has no byte for the NUL and grows the
    // block to 1124 + 4 = 1128.
    if (nPos < m_nCapacity)
        return true;
    const unsigned long long m = nPos + kGrowthStep;
    const unsigned long long nBytes = m + m % 32;
    if (!ReallocTo(nBytes))
        return false;
    m_nCapacity = static_cast<unsigned>(nBytes);
    return true;
}

int CBuffer::CheckBuffer(unsigned nExtra)
{
    return Grow(nExtra);
}

void CBuffer::Set(const void* pData, unsigned nLength)
{
    if (pData) {
        // Measured behind the current data, so the old content still counts.
        if (!Grow(static_cast<unsigned long long>(nLength) + kRoomBehindData))
            return;
        memmove(m_pData, pData, nLength);
    } else if (!GrowFor(nLength)) {
        return;
    }
    m_pData[nLength] = '\0';
    m_nSize = m_nWritePos = nLength;
    m_nReadPos = 0;
}

void CBuffer::Append(const void* pData, unsigned nLength)
{
    if (pData) {
        if (!Grow(static_cast<unsigned long long>(nLength) + kRoomBehindData))
            return;
        memmove(m_pData + m_nWritePos, pData, nLength);
        m_pData[m_nWritePos + nLength] = '\0';
    } else {
        // Commit of bytes written in place: the write position stays inside the block.
        if (!m_pData)
            return;
        // The last byte of the block stays outside the data: capacity 132 and write position 100
        // leave room for 31 bytes.
        const unsigned nRoom = m_nCapacity - 1 - m_nWritePos;
        if (nLength > nRoom)
            nLength = nRoom;
    }
    m_nWritePos += nLength;
    m_nSize += nLength;
}

void CBuffer::Remove(unsigned nOffset, unsigned nCount)
{
    if (nOffset > m_nSize)
        return;
    // "All" becomes the current size, which reaches the end of the data from any offset.
    const unsigned long long nRemove = nCount == kAllBytes ? m_nSize : nCount;
    const unsigned long long nEnd = static_cast<unsigned long long>(m_nReadPos) + nOffset + nRemove;

    // The removal reaches the end of the data, so cutting the tail is enough. A buffer emptied
    // this way starts again at block position 0.
    if (nEnd >= m_nWritePos) {
        m_nWritePos = m_nReadPos + nOffset;
        m_nSize = nOffset;
        if (m_nReadPos == m_nWritePos)
            m_nReadPos = m_nWritePos = 0;
        return;
    }

    const unsigned nRemoved = static_cast<unsigned>(nRemove);
    if (nOffset == 0) {
        m_nReadPos += nRemoved;
        m_nSize -= nRemoved;
        // A new buffer of size 100 has limit 66: a read position of 60 advanced by 10 passes it,
        // and the unread bytes move to the front.
        if (m_nReadPos > m_nCompactLimit) {
            memmove(m_pData, m_pData + m_nReadPos, m_nSize);
            m_nReadPos = 0;
            m_nWritePos = m_nSize;
        }
    } else {
        // The byte at the write position moves along with the tail.
        const unsigned nTail = static_cast<unsigned>(nEnd);
        // Write position 10, offset 2, count 3: six bytes move from 5 to 2, and the write position
        // becomes 7.
        memmove(m_pData + m_nReadPos + nOffset, m_pData + nTail, m_nWritePos - nTail + 1);
        m_nWritePos -= nRemoved;
        m_nSize -= nRemoved;
    }

    // Give back a large block that now holds little.
    if (m_nCapacity > m_nShrinkLimit && m_nSize % 32 != 0) {
        // A size of 40 gets 48 bytes. A multiple of 32 would get no spare byte for the NUL and is
        // left out by the condition above.
        const unsigned long long nBytes = static_cast<unsigned long long>(m_nSize) + m_nSize % 32;
        if (nBytes > UINT_MAX)
            return;
        char* p = static_cast<char*>(malloc(static_cast<size_t>(nBytes)));
        // Without memory for the smaller block the large one simply stays in use.
        if (!p)
            return;
        memcpy(p, m_pData + m_nReadPos, m_nSize);
        p[m_nSize] = '\0';
        free(m_pData);
        m_pData = p;
        m_nCapacity = static_cast<unsigned>(nBytes);
        m_nReadPos = 0;
        m_nWritePos = m_nSize;
    }
}

char* CBuffer::Data() const
{
    return m_pData ? m_pData + m_nReadPos : nullptr;
}

unsigned CBuffer::Size() const
{
    return m_nSize;
}

unsigned CBuffer::Capacity() const
{
    return m_nCapacity;
}

unsigned CBuffer::Reserve(unsigned n)
{
    if (n > m_nCapacity && ReallocTo(n))
        m_nCapacity = n;
    return m_nCapacity;
}

void CBuffer::SetSize(unsigned n)
{
    const unsigned long long nEnd = static_cast<unsigned long long>(m_nReadPos) + n;
    if (!GrowFor(nEnd))
        return;
    m_nSize = n;
    m_nWritePos = static_cast<unsigned>(nEnd);
    // Bytes between the old size and the new one keep whatever the block held.
    m_pData[nEnd] = '\0';
}

void CBuffer::Reset(unsigned n)
{
    // The old block goes first, so a failed allocation leaves an empty buffer without a block.
    DropBlock();
    const unsigned long long nBytes = static_cast<unsigned long long>(n) + kGrowthStep;
    if (nBytes > UINT_MAX)
        return;
    m_pData = static_cast<char*>(malloc(static_cast<size_t>(nBytes)));
    if (!m_pData)
        return;
    m_nCapacity = static_cast<unsigned>(nBytes);
    m_pData[0] = '\0';
}
