/*
 * Checks a byte buffer that keeps its unread data between a read and a write offset in one block,
 * with a terminating zero behind written data. The cases pin the exact capacities after growth,
 * the points at which a front removal compacts or shrinks the block, and what survives a failed
 * growth. CBufferProbe reads the offsets and limits, ExpectConsistent relates them to Size and
 * Capacity, and FailGrowth puts a buffer into the state without a block. The last test runs 4000
 * pseudo-random operations against a std::string and compares the two after each step.
 */
#include "platform.h"
#include "buffer.h"
#include "tracecapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

// Reads the fields the public interface does not show.
struct CBufferProbe
{
    // The start of the block, whereas Data() points at the first unread byte; the two match while
    // the read offset is 0.
    static char* Block(const CBuffer& b) { return b.m_pData; }
    static unsigned ReadPos(const CBuffer& b) { return b.m_nReadPos; }
    static unsigned WritePos(const CBuffer& b) { return b.m_nWritePos; }
    static unsigned CompactLimit(const CBuffer& b) { return b.m_nCompactLimit; }
    static unsigned ShrinkLimit(const CBuffer& b) { return b.m_nShrinkLimit; }
};

namespace {

using P = CBufferProbe;

// An empty buffer may have no block, and a std::string must not be built from its null Data().
// Passing the length keeps zero bytes inside the content.
std::string Content(const CBuffer& b)
{
    return b.Size() ? std::string(b.Data(), b.Size()) : std::string();
}

// Offsets in order, size consistent with them, write position inside the block.
void ExpectConsistent(const CBuffer& b)
{
    EXPECT_LE(P::ReadPos(b), P::WritePos(b));
    EXPECT_EQ(b.Size(), P::WritePos(b) - P::ReadPos(b));
    // Strictly less: the byte at the write position is needed for the terminator. Without a block
    // the capacity has to read 0.
    if (P::Block(b))
        EXPECT_LT(P::WritePos(b), b.Capacity());
    else
        EXPECT_EQ(0u, b.Capacity());
}

// Leaves a buffer without a block through a growth that cannot fit in 32 bits.
void FailGrowth(CBuffer& b)
{
    static const char dummy = 'x';   // never read: the growth fails first
    // The 32 spare bytes added to the length carry it past 32 bits: 0xFFFFFFF0 + 0x20 is
    // 0x100000010.
    b.Append(&dummy, 0xFFFFFFF0u);
}

TEST(Buffer, ConstructionSizesAndLimits)
{
    // Capacity is the size plus 32 and the compact limit half of that, rounded down. The shrink
    // limit stays at 307200 up to that requested size, even though the capacity is then 307232;
    // one byte more makes it twice the capacity, 2 * 307233 = 614466.
    struct { unsigned size, capacity, compact, shrink; } cases[] = {
        {8192, 8224, 4112, 307200},
        {512, 544, 272, 307200},
        {307200, 307232, 153616, 307200},
        {307201, 307233, 153616, 614466},
    };
    for (const auto& c : cases) {
        CBuffer b(c.size);
        EXPECT_EQ(c.capacity, b.Capacity()) << c.size;
        EXPECT_EQ(c.compact, P::CompactLimit(b)) << c.size;
        EXPECT_EQ(c.shrink, P::ShrinkLimit(b)) << c.size;
        EXPECT_EQ(0u, b.Size());
        ExpectConsistent(b);
    }
}

TEST(Buffer, AppendGrowthFollowsStepRule)
{
    CBuffer b(8192);
    std::string s(9000, 'q');
    b.Append(s.data(), 9000);
    EXPECT_EQ(18288u, b.Capacity());   // n = 8224 + 9032 + 1024 = 18280, plus its low five bits
    // Half of 18280, taken before the low five bits are added; half of the final capacity would be
    // 9144.
    EXPECT_EQ(9140u, P::CompactLimit(b));
    EXPECT_EQ(s, Content(b));
    EXPECT_EQ('\0', b.Data()[9000]);

    // n = 1057 adds 1 rather than rounding up to a multiple of 32.
    CBuffer small(0);            // capacity 32
    const std::string t(1, 'z');
    small.Append(t.data(), 0);   // need 32: fits
    EXPECT_EQ(32u, small.Capacity());
    small.Append(t.data(), 1);   // need 33 -> n = 32 + 33 + 1024 = 1089 -> 1090
    EXPECT_EQ(1090u, small.Capacity());
}

TEST(Buffer, SetMeasuresRoomBehindOldContent)
{
    CBuffer b(4096);   // capacity 4128
    std::string old(4000, 'o');
    b.Set(old.data(), 4000);
    EXPECT_EQ(4128u, b.Capacity());
    std::string fresh(200, 'f');
    b.Set(fresh.data(), 200);
    // Only 128 bytes lie behind the old 4000, fewer than the 200 + 32 asked for, so the block
    // grows although the new text would fit from its start. The data still ends up at offset 0.
    EXPECT_GT(b.Capacity(), 4128u);
    EXPECT_EQ(fresh, Content(b));
    EXPECT_EQ('\0', b.Data()[200]);
    EXPECT_EQ(0u, P::ReadPos(b));
    ExpectConsistent(b);
}

TEST(Buffer, SetWithoutDataEmptiesForPrintingInPlace)
{
    CBuffer b(512);
    b.Append("leftover", 8);
    // Moves the read offset to 3, so that the checks below show Set putting it back to 0.
    b.Remove(0, 3);
    const unsigned nCapacity = b.Capacity();
    b.Set(nullptr, 0);
    EXPECT_EQ(0u, b.Size());
    EXPECT_EQ(0u, P::ReadPos(b));
    EXPECT_EQ(0u, P::WritePos(b));
    EXPECT_EQ('\0', P::Block(b)[0]);
    EXPECT_EQ(nCapacity, b.Capacity());

    // The request-text pattern: print into Data(), commit with SetSize, append the rest.
    const int n = sprintf(b.Data(), "GET %s HTTP/1.1\r\n", "/x");
    // The buffer learns of printed text only through SetSize. Here n is 17, and the Append that
    // follows overwrites the terminator at index 17.
    b.SetSize(static_cast<unsigned>(n));
    b.Append("\r\n", 2);
    EXPECT_EQ("GET /x HTTP/1.1\r\n\r\n", Content(b));
    EXPECT_EQ('\0', b.Data()[b.Size()]);
}

TEST(Buffer, SetWithoutDataGrowsWhenNoRoomForTheTerminator)
{
    CBuffer b(0);   // capacity 32
    b.Set(nullptr, 32);
    // Index 32 lies outside a block of 32, so even a bare size needs growth: 32 + 1024 = 1056,
    // whose low five bits are 0.
    EXPECT_EQ(32u + 1024u + ((32u + 1024u) % 32u), b.Capacity());
    EXPECT_EQ(32u, b.Size());
    EXPECT_EQ('\0', b.Data()[32]);
    ExpectConsistent(b);
}

TEST(Buffer, RemoveCases)
{
    // Offset beyond the data: nothing changes, whatever the count.
    for (unsigned count : {0u, 1u, 100u, 0xFFFFFFFFu}) {
        CBuffer b(64);
        b.Set("abcd", 4);
        b.Remove(5, count);
        EXPECT_EQ("abcd", Content(b)) << count;
        EXPECT_EQ(4u, P::WritePos(b));
    }

    // Middle removal moves the tail with its terminator.
    {
        CBuffer b(64);
        b.Set("abcdefg", 7);
        b.Remove(2, 3);
        EXPECT_EQ("abfg", Content(b));
        EXPECT_EQ(4u, b.Size());
        EXPECT_EQ('\0', b.Data()[4]);
        ExpectConsistent(b);
    }

    // A count reaching past the data (without wrapping) cuts at the offset.
    {
        CBuffer b(64);
        b.Set("abcdefg", 7);
        b.Remove(0, 2);
        // The data is "cdefg" at read offset 2. The end, 3 + 0xFFFFFFF0, still fits in 32 bits, so
        // the cut falls at offset 3 and the read offset stays.
        b.Remove(3, 0xFFFFFFF0u);
        EXPECT_EQ("cde", Content(b));
        EXPECT_EQ(2u, P::ReadPos(b));
        ExpectConsistent(b);
    }

    // Everything at once: all offsets back to 0, capacity kept even above the shrink limit.
    {
        CBuffer b(8192);
        std::string big(400000, 'b');
        b.Append(big.data(), 400000);
        const unsigned nCapacity = b.Capacity();
        ASSERT_GT(nCapacity, 307200u);
        // 399968 bytes remain, which is 32 * 12499. This keeps the large block alive for the
        // removal of everything below.
        b.Remove(0, 32);   // leaves a multiple of 32: no shrink
        ASSERT_EQ(nCapacity, b.Capacity());
        // The count 0xFFFFFFFF stands for all the data from the offset on.
        b.Remove(0, 0xFFFFFFFFu);
        EXPECT_EQ(0u, b.Size());
        EXPECT_EQ(0u, P::ReadPos(b));
        EXPECT_EQ(0u, P::WritePos(b));
        EXPECT_EQ(nCapacity, b.Capacity());
    }
}

TEST(Buffer, FrontRemovalMovesOffsetThenCompacts)
{
    CBuffer b(8192);   // compact limit 4112
    std::string s;
    for (int i = 0; i < 8000; ++i)
        s += static_cast<char>('a' + i % 26);
    b.Append(s.data(), 8000);

    char* pBefore = b.Data();
    b.Remove(0, 10);
    EXPECT_EQ(pBefore + 10, b.Data()) << "a front removal copies nothing";
    EXPECT_EQ(10u, P::ReadPos(b));
    EXPECT_EQ('\0', b.Data()[b.Size()]) << "the old terminator still follows";

    // 10 + 4102 lands exactly on the limit, which does not yet trigger the move; the next single
    // byte does.
    b.Remove(0, 4102);   // read offset 4112: not above the limit
    EXPECT_EQ(4112u, P::ReadPos(b));
    b.Remove(0, 1);      // 4113: the unread bytes move to the block start
    EXPECT_EQ(0u, P::ReadPos(b));
    EXPECT_EQ(P::Block(b), b.Data());
    EXPECT_EQ(s.substr(4113), Content(b));
    ExpectConsistent(b);
}

TEST(Buffer, RemovalShrinksLargeBlockUnlessSizeIsMultipleOf32)
{
    // A shrunken block holds the remaining size plus its low five bits: 33 + 1, 1 + 1, 95 + 31.
    // For 64 that sum adds nothing and would leave no byte for the terminator; the 0 marks the
    // case where the large block is kept.
    struct { unsigned left, capacity; } cases[] = {{33, 34}, {64, 0}, {1, 2}, {95, 126}};
    for (const auto& c : cases) {
        CBuffer b(8192);
        std::string big(400000, 's');
        // Marks the first byte that survives, so a copy from the wrong offset would show among the
        // equal letters.
        big[400000 - c.left] = 'E';
        b.Append(big.data(), 400000);
        const unsigned nLarge = b.Capacity();
        b.Remove(0, 400000 - c.left);
        EXPECT_EQ(c.capacity ? c.capacity : nLarge, b.Capacity()) << c.left;
        EXPECT_EQ(big.substr(400000 - c.left), Content(b));
        if (c.capacity) {
            EXPECT_EQ(0u, P::ReadPos(b));
            EXPECT_EQ('\0', b.Data()[c.left]);
        }
        ExpectConsistent(b);
    }
}

TEST(Buffer, SetSizeAndReserve)
{
    CBuffer b(512);   // capacity 544
    b.SetSize(544);
    // The terminator for size 544 would need index 544, one past the block, so it grows to 544 +
    // 1024 = 1568, already a multiple of 32.
    EXPECT_EQ(544u + 1024u + ((544u + 1024u) % 32u), b.Capacity());
    EXPECT_EQ(544u, b.Size());
    EXPECT_EQ('\0', b.Data()[544]);

    b.SetSize(0);
    EXPECT_EQ(0u, b.Size());
    EXPECT_EQ('\0', b.Data()[0]);

    // The receive pattern: read in place, commit, then double the room.
    b.Set("HTTP/1.1", 8);
    // Overwrites the old terminator; SetSize writes a new one behind the four added bytes.
    memcpy(b.Data() + b.Size(), " 200", 4);
    b.SetSize(b.Size() + 4);
    EXPECT_EQ("HTTP/1.1 200", Content(b));
    const unsigned nCap = b.Capacity();
    EXPECT_EQ(nCap, b.Reserve(100)) << "no shrinking";
    // Reserve takes the wanted capacity as it is, without the 1024 step or the low bits, and
    // returns the resulting capacity.
    EXPECT_EQ(nCap * 2, b.Reserve(nCap * 2));
    EXPECT_EQ("HTTP/1.1 200", Content(b));
    ExpectConsistent(b);
}

TEST(Buffer, SetSizeCountsFromFirstUnreadByte)
{
    CBuffer b(512);
    b.Set("0123456789", 10);
    b.Remove(0, 4);
    // Keeps three bytes counted from '4', not from the block start; the terminator replaces '7',
    // and the next Append continues there.
    b.SetSize(3);
    EXPECT_EQ("456", Content(b));
    EXPECT_EQ('\0', b.Data()[3]);
    ExpectConsistent(b);
    b.Append("x", 1);
    EXPECT_EQ("456x", Content(b));
}

TEST(Buffer, CommitInPlaceStaysInsideBlock)
{
    CBuffer b(0);   // capacity 32
    b.Set("abc", 3);
    const unsigned nCap = b.Capacity();
    // Fills up to index nCap - 2 and leaves the last byte for the terminator.
    memset(b.Data() + 3, 'w', nCap - 4);
    // A null source means the bytes are already in place: the write offset advances and nothing is
    // copied. Unlike an Append with data, it does not enlarge the block, so the size stops at nCap
    // - 1.
    b.Append(nullptr, nCap - 4);
    EXPECT_EQ(nCap - 1, b.Size());
    b.Append(nullptr, 10);   // more than the block holds
    EXPECT_EQ(nCap - 1, b.Size());
    ExpectConsistent(b);
}

TEST(Buffer, FailedGrowthDropsContentAndRecovers)
{
    CTraceCapture traces;
    CBuffer b(64);
    b.Set("keep", 4);
    // A failed growth in Append gives up the old block together with "keep"; SetSize, tested
    // further down, keeps its content in the same situation.
    FailGrowth(b);
    EXPECT_EQ(0u, b.Size());
    EXPECT_EQ(0u, b.Capacity());
    EXPECT_EQ(nullptr, b.Data());
    EXPECT_TRUE(traces.Contains("CBuffer::CheckBuffer 에러~~~"));

    // Operations without a block write nothing.
    b.Append(nullptr, 5);
    b.Remove(0, 0xFFFFFFFFu);
    EXPECT_EQ(0u, b.Size());
    EXPECT_EQ(nullptr, b.Data());

    b.Append("abc", 3);
    EXPECT_EQ(1062u, b.Capacity());   // n = 0 + 35 + 1024 = 1059, plus 3
    EXPECT_EQ("abc", Content(b));
    EXPECT_EQ('\0', b.Data()[3]);
}

TEST(Buffer, EveryWriteWorksWithoutABlock)
{
    // Each operation on a buffer that lost its block allocates one (or leaves
    // it absent) and never writes through a null block.
    CBuffer set(64), setNull(64), setSize(64), reserve(64), reset(64), setFail(64);
    for (CBuffer* b : {&set, &setNull, &setSize, &reserve, &reset, &setFail})
        FailGrowth(*b);

    set.Set("hello", 5);
    EXPECT_EQ("hello", Content(set));
    EXPECT_EQ('\0', set.Data()[5]);

    setNull.Set(nullptr, 0);
    ASSERT_NE(nullptr, setNull.Data());
    EXPECT_EQ('\0', setNull.Data()[0]);
    // 0 + 1024, with no low bits to add.
    EXPECT_EQ(1024u, setNull.Capacity());

    setSize.SetSize(0);
    ASSERT_NE(nullptr, setSize.Data());
    EXPECT_EQ('\0', setSize.Data()[0]);

    EXPECT_EQ(100u, reserve.Reserve(100));
    EXPECT_NE(nullptr, reserve.Data());
    EXPECT_EQ(0u, reserve.Size());

    reset.Reset(10);
    // Reset uses 10 + 1024 as it is; the growth rule with its low five bits would have given 1044.
    EXPECT_EQ(1034u, reset.Capacity());
    EXPECT_EQ('\0', reset.Data()[0]);

    // A growth that cannot fit leaves the blockless buffer as it is.
    setFail.SetSize(0xFFFFFFF0u);
    // 0xFFFFFF00 is below the 32-bit limit, but the added 1024 carries it over.
    setFail.Reset(0xFFFFFF00u);
    EXPECT_EQ(0u, setFail.Capacity());
    EXPECT_EQ(nullptr, setFail.Data());
}

TEST(Buffer, FailedGrowthOfSetSizeKeepsState)
{
    CBuffer b(64);
    b.Set("abc", 3);
    const unsigned nCap = b.Capacity();
    // Adding 1024 overflows here too, yet the block, its capacity and the text stay, in contrast
    // to a failed Append.
    b.SetSize(0xFFFFFF00u);
    EXPECT_EQ(nCap, b.Capacity());
    EXPECT_EQ("abc", Content(b));
}

TEST(Buffer, FailedConstructionLeavesUsableBuffer)
{
    CTraceCapture traces;
    CBuffer b(0xFFFFFFF0u);
    EXPECT_EQ(0u, b.Capacity());
    EXPECT_EQ(nullptr, b.Data());
    EXPECT_TRUE(traces.Contains("CBuffer::생성 에러~~~ size: 4294967280"));
    b.Append("x", 1);
    EXPECT_EQ("x", Content(b));
}

TEST(Buffer, ResetGivesEmptyBlock)
{
    CBuffer b(64);
    b.Set("abcdef", 6);
    b.Remove(0, 2);
    b.Reset(100);
    // Exactly 100 + 1024, although the old block had 96 bytes; the unread "cdef" is discarded.
    EXPECT_EQ(1124u, b.Capacity());
    EXPECT_EQ(0u, b.Size());
    EXPECT_EQ(0u, P::ReadPos(b));
    EXPECT_EQ('\0', b.Data()[0]);
}

// Random operations against a string model: content and size always agree,
// writes leave the terminator, offsets stay consistent.
TEST(Buffer, RandomOperationsMatchModel)
{
    // The fixed seed makes a failing step repeatable. Numbers are cut with % and not with a
    // library distribution, whose results may differ between standard libraries.
    std::mt19937 rng(20240611u);
    // Yields 0 to n - 1, and 0 for n = 0 to avoid a division by zero.
    auto below = [&](unsigned n) { return n ? static_cast<unsigned>(rng() % n) : 0u; };
    auto bytes = [&](unsigned n) {
        std::string s(n, '\0');
        for (char& ch : s)
            ch = static_cast<char>(rng() & 0xFF);
        return s;
    };

    CBuffer b(below(2) ? 512 : 64);
    std::string model;
    for (int step = 0; step < 4000; ++step) {
        // Mostly small lengths, now and then large ones to pass the shrink limit.
        const unsigned nLen = below(50) == 0 ? 100000 + below(300000) : below(700);
        // Set by the operations that must leave a terminator. Remove, Reserve and the commit
        // through Append with a null source do not set it, so the zero is not checked after them.
        bool bWrote = false;
        switch (below(8)) {
        case 0: {
            const std::string s = bytes(below(4) ? nLen % 300 : nLen);
            b.Set(s.data(), static_cast<unsigned>(s.size()));
            model = s;
            bWrote = true;
            break;
        }
        case 1:
        case 2: {
            const std::string s = bytes(nLen);
            b.Append(s.data(), static_cast<unsigned>(s.size()));
            model += s;
            bWrote = true;
            break;
        }
        case 3:
        case 4: {
            // Reaches one byte past the data, and at times asks for exactly all of it or passes
            // the all-data count.
            const unsigned n = below(4) ? below(static_cast<unsigned>(model.size()) + 2)
                                        : (below(2) ? 0xFFFFFFFFu : static_cast<unsigned>(model.size()));
            b.Remove(0, n);
            model.erase(0, n == 0xFFFFFFFFu ? std::string::npos : n);
            break;
        }
        case 5: {
            const unsigned nOff = below(static_cast<unsigned>(model.size()) + 3);
            const unsigned n = below(3) ? below(64) : 0xFFFFFFFFu;
            b.Remove(nOff, n);
            // The buffer ignores an offset beyond its end, while std::string::erase would throw;
            // an offset equal to the size is valid for both.
            if (nOff <= model.size())
                model.erase(nOff, n == 0xFFFFFFFFu ? std::string::npos : n);
            break;
        }
        case 6: {
            // Write in place behind the data and commit, as the receive loop does.
            const unsigned nRoom = b.Capacity() ? b.Capacity() - 1 - P::WritePos(b) : 0;
            // nRoom leaves out the last byte, so the write stays inside the block and a terminator
            // still fits; without a block it is 0.
            const std::string s = bytes(below(nRoom + 1) % 500);
            if (!s.empty()) {
                memcpy(b.Data() + b.Size(), s.data(), s.size());
                if (below(2)) {
                    b.SetSize(b.Size() + static_cast<unsigned>(s.size()));
                    bWrote = true;
                } else {
                    b.Append(nullptr, static_cast<unsigned>(s.size()));
                }
                model += s;
            }
            break;
        }
        case 7: {
            if (below(2)) {
                // Never above the current size: growing would expose bytes whose values the model
                // cannot know.
                const unsigned n = below(static_cast<unsigned>(model.size()) + 1);
                b.SetSize(n);
                model.resize(n);
                bWrote = true;
            } else {
                b.Reserve(b.Capacity() + below(2000));
            }
            break;
        }
        }
        ASSERT_EQ(model.size(), b.Size()) << "step " << step;
        // Runs after the size check, so both sides hold at least model.size() bytes; an empty
        // model skips the comparison.
        ASSERT_TRUE(model.empty() || memcmp(model.data(), b.Data(), model.size()) == 0) << "step " << step;
        if (bWrote) {
            ASSERT_EQ('\0', b.Data()[b.Size()]) << "step " << step;
        }
        ASSERT_LE(P::ReadPos(b), P::WritePos(b)) << "step " << step;
        ASSERT_EQ(b.Size(), P::WritePos(b) - P::ReadPos(b)) << "step " << step;
        // Also demands that a block exists after each step, as 0 < 0 would fail.
        ASSERT_LT(P::WritePos(b), b.Capacity()) << "step " << step;
    }
}

} // namespace
