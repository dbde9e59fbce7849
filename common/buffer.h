// Growable byte buffer with a read offset: bytes are consumed from the front
// by moving the offset; the unread bytes move to the block start only once
// the offset has passed the compact limit. Every write of data leaves a NUL
// behind the data so that text in it reads as a C string; a removal writes
// none. No lock: one thread at a time.
#pragma once

class CBuffer
{
public:
    // Allocates size + 32 bytes; on failure the buffer has no block and its
    // first growth allocates one.
    explicit CBuffer(unsigned nSize);
    ~CBuffer();
    CBuffer(const CBuffer&) = delete;
    CBuffer& operator=(const CBuffer&) = delete;

    // Replaces the content. With null data the caller has written (or will
    // write) nLength bytes at the block start; the block grows first when
    // nLength does not leave room for the NUL.
    void Set(const void* pData, unsigned nLength);
    // Adds bytes behind the data; with null data commits nLength bytes the
    // caller has written behind the data through Data() (no NUL written,
    // limited to the room the block has).
    void Append(const void* pData, unsigned nLength);
    // Drops nCount bytes (0xFFFFFFFF: all) from nOffset on, counted from the
    // first unread byte. An offset beyond the data changes nothing.
    void Remove(unsigned nOffset, unsigned nCount);

    char* Data() const;          // the first unread byte; null without a block
    unsigned Size() const;       // unread bytes
    unsigned Capacity() const;   // bytes in the block

    // Grows the block to exactly n bytes when n exceeds the capacity; content
    // kept. Returns the capacity (unchanged when the block cannot grow).
    unsigned Reserve(unsigned n);
    // Sets the size to n bytes counted from Data() and writes the NUL behind
    // them, growing first when needed. Meant for a buffer whose read offset
    // is 0. When the block cannot grow nothing changes.
    void SetSize(unsigned n);
    // Makes room for nExtra bytes behind the data: 1 on success; 0 when the
    // block could not grow, which drops the block and the content.
    int CheckBuffer(unsigned nExtra);
    // Replaces the block by an empty one of n + 1024 bytes.
    void Reset(unsigned n);

private:
    friend struct CBufferProbe;   // tests read the offsets and limits

    int Grow(unsigned long long nExtra);
    bool GrowFor(unsigned long long nPos);
    bool ReallocTo(unsigned long long nBytes);
    void DropBlock();

    char* m_pData;
    unsigned m_nCapacity;
    unsigned m_nSize;
    unsigned m_nReadPos;
    unsigned m_nWritePos;
    unsigned m_nInitialSize;
    unsigned m_nShrinkLimit;
    unsigned m_nCompactLimit;
};
