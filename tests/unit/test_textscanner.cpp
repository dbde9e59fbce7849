/*
 * Checks a cursor-based text scanner, its character tables and two substring searches, comparing
 * results, the last token and the text left at the cursor. The scanner keeps state between calls:
 * reads move the cursor and rewrite the token buffer, so in tests with several calls each
 * expectation depends on the calls before it. The searches keep no such state and go through one
 * helper, first over a fixed table and then over random texts with std::string::find as the
 * reference. The reference folds case with the same lower-case table that the first test checks
 * entry by entry.
 */
#include "platform.h"
#include "textscanner.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>

// Reads the token buffer's capacity, since a token's text alone does not show how far the buffer
// has grown.
struct CTextScannerProbe
{
    static unsigned Capacity(const CTextScanner& s) { return s.m_nCapacity; }
};

namespace {

TEST(CharTables, HoldExactlyTheirCharacters)
{
    // Covers all 256 byte values, so bytes from 0x80 are also shown to be in no class and to fold
    // to themselves.
    for (int c = 0; c < 256; ++c) {
        EXPECT_EQ(c == '\n' || c == '\r' ? 1 : 0, g_CRLFTable[c]) << c;
        EXPECT_EQ((c >= 0x09 && c <= 0x0D) || c == ' ' ? 1 : 0, g_BlankTable[c]) << c;
        EXPECT_EQ(c >= '0' && c <= '9' ? 1 : 0, g_DigitTable[c]) << c;
        EXPECT_EQ(c >= 'A' && c <= 'Z' ? c + 32 : c, g_LowerCaseTable[c]) << c;
    }
}

TEST(TextScanner, NextLine)
{
    // The result tells whether text follows the line break. A run of CR and LF counts as one
    // break, so blank lines vanish: in the fourth case the cursor starts on the run, steps over
    // all three characters and stops at "x".
    struct { const char* text; int result; const char* rest; } cases[] = {
        {"a\r\n\r\nb", 1, "b"},
        {"a\r\n", 0, ""},
        {"abc", 0, ""},
        {"\n\n\rx\ny", 1, "x\ny"},
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        CTextScanner s(c.text);
        EXPECT_EQ(c.result, s.NextLine()) << c.text;
        EXPECT_STREQ(c.rest, s.GetPos()) << c.text;
    }
}

TEST(TextScanner, ReadUIntWrapsAndStopsAtNonDigit)
{
    // 4294967296 is 2 to the power 32, so the value wraps to 0 while the token keeps the digits as
    // written.
    CTextScanner s("4294967296x");
    EXPECT_EQ(0u, s.ReadUInt());
    EXPECT_STREQ("4294967296", s.GetToken());
    EXPECT_STREQ("x", s.GetPos());

    // The same 0 as the wrapped number above; only the empty token shows that nothing was read.
    EXPECT_EQ(0u, s.ReadUInt()) << "no digit at the cursor";
    EXPECT_STREQ("", s.GetToken());
    EXPECT_STREQ("x", s.GetPos());

    CTextScanner t("200 OK");
    EXPECT_EQ(200u, t.ReadUInt());
    EXPECT_STREQ(" OK", t.GetPos());
    CTextScanner u("4294967295");
    EXPECT_EQ(4294967295u, u.ReadUInt());
}

TEST(TextScanner, StartsWithFoldsCaseAndDoesNotMove)
{
    CTextScanner s("http/1.1 200");
    EXPECT_EQ(1, s.StartsWith("HTTP"));
    EXPECT_EQ(1, s.StartsWith("Http/1.1 200"));
    EXPECT_EQ(0, s.StartsWith("Http/1.1 2000")) << "longer than the rest";
    // Fails on the fifth character, "/" against "S".
    EXPECT_EQ(0, s.StartsWith("HTTPS"));
    EXPECT_EQ(1, s.StartsWith(""));
    EXPECT_EQ(1, s.StartsWithN("HTTP-ignored", 4));
    // All three characters match, but a prefix shorter than n still counts as a mismatch.
    EXPECT_EQ(0, s.StartsWithN("HTT", 6)) << "prefix ends before n";
    EXPECT_STREQ("http/1.1 200", s.GetPos());
    // Folding covers ASCII letters only.
    CTextScanner k("\xC0" "b");
    // 0xC0 and 0xE0 lie 32 apart just like "A" and "a", so folding by arithmetic without a range
    // check would wrongly match them.
    EXPECT_EQ(0, k.StartsWith("\xE0" "B"));
    EXPECT_EQ(1, k.StartsWith("\xC0" "B"));
}

TEST(TextScanner, SkipNeedsEnoughCharacters)
{
    CTextScanner s("abcde");
    s.Skip(3);
    EXPECT_STREQ("abc", s.GetToken());
    EXPECT_STREQ("de", s.GetPos());
    // Only two characters are left. Skip moves by the full count or not at all, so a caller can't
    // end up partway.
    s.Skip(3);
    EXPECT_STREQ("abc", s.GetToken()) << "token unchanged";
    EXPECT_STREQ("de", s.GetPos()) << "cursor unchanged";
    s.Skip(2);
    EXPECT_STREQ("de", s.GetToken());
    EXPECT_STREQ("", s.GetPos());
}

TEST(TextScanner, ReadUntilLeavesCursorOnStop)
{
    CTextScanner s("Content-Length: 12\r\nX");
    s.ReadUntil(':');
    EXPECT_STREQ("Content-Length", s.GetToken());
    EXPECT_STREQ(": 12\r\nX", s.GetPos());
    // Reads stop on the stop character and do not consume it, so it has to be stepped over;
    // otherwise the next read for it would return an empty token at once.
    s.Skip(1);
    s.ReadUntilAnyOf(g_BlankTable);
    EXPECT_STREQ("", s.GetToken()) << "stop character right at the cursor";
    s.Skip(1);
    s.ReadUntilAnyOf(g_CRLFTable);
    EXPECT_STREQ("12", s.GetToken());
    EXPECT_STREQ("\r\nX", s.GetPos());
    s.ReadUntil('#');
    EXPECT_STREQ("\r\nX", s.GetToken()) << "no stop: up to the end";
    EXPECT_STREQ("", s.GetPos());
}

TEST(TextScanner, LongTokensStayWholeAndTerminated)
{
    // Growth from 8192 by the index: 16384 on the 8193rd character, then
    // 32768, 65536.
    struct { size_t length; unsigned capacity; } cases[] = {
        {8191, 8192}, {8192, 16384}, {10000, 16384}, {16383, 16384}, {16384, 32768}, {40000, 65536},
    };
    for (const auto& c : cases) {
        std::string text;
        for (size_t i = 0; i < c.length; ++i)
            text += static_cast<char>('a' + i % 26);
        const std::string full = text + ";tail";

        CTextScanner s(full.c_str());
        s.ReadUntil(';');
        EXPECT_EQ(text, s.GetToken()) << c.length;
        EXPECT_EQ(c.capacity, CTextScannerProbe::Capacity(s)) << c.length;
        EXPECT_STREQ(";tail", s.GetPos());

        CTextScanner t(full.c_str());
        // The text holds no blank, so this reads to the end and the token includes ";tail".
        t.ReadUntilAnyOf(g_BlankTable);
        EXPECT_EQ(full, t.GetToken()) << c.length;

        CTextScanner k(full.c_str());
        k.Skip(static_cast<unsigned>(c.length));
        EXPECT_EQ(text, k.GetToken()) << c.length;
        EXPECT_STREQ(";tail", k.GetPos());
    }

    // The value overflows many times over; only the token is checked, which must hold all 9000
    // digits.
    std::string digits(9000, '7');
    CTextScanner d(digits.c_str());
    d.ReadUInt();
    EXPECT_EQ(digits, d.GetToken());
}

TEST(TextScanner, PutCharGrowsBuffer)
{
    CTextScanner s;
    const char ch = 'z';
    // Index 8192 is the first one outside the starting buffer. The characters before it were never
    // written, so only this one is looked at.
    s.PutChar(8192, &ch);
    EXPECT_EQ(16384u, CTextScannerProbe::Capacity(s));
    EXPECT_EQ('z', s.GetToken()[8192]);
}

TEST(TextScanner, MissingTextActsAsEnd)
{
    // No text has been set, so the cursor is null. Each call below must treat that as the end of
    // the text instead of reading through it.
    CTextScanner s;
    EXPECT_EQ(nullptr, s.GetPos());
    EXPECT_EQ(0, s.NextLine());
    EXPECT_EQ(0, s.StartsWith("a"));
    s.Skip(1);
    s.ReadUntil(':');
    EXPECT_STREQ("", s.GetToken());
    EXPECT_EQ(0u, s.ReadUInt());
    EXPECT_EQ(0, s.SkipPast('x'));
    EXPECT_EQ(0, s.CopyUntilAnyOf(nullptr, g_BlankTable));

    s.SetText("ab:c");
    s.ReadUntil(':');
    s.SetText(nullptr);
    EXPECT_STREQ(":c", s.GetPos()) << "a null text keeps the cursor";
}

TEST(TextScanner, ReadFloat)
{
    // Digits may be missing on either side of the point, but a sign is not accepted: "-1" gives 0
    // with an empty token and the cursor still on the minus.
    struct { const char* text; float value; const char* token; const char* rest; } cases[] = {
        {"12.5x", 12.5f, "12.5", "x"},
        {"3", 3.0f, "3", ""},
        {"0.25 ", 0.25f, "0.25", " "},
        {".5", 0.5f, ".5", ""},
        {"-1", 0.0f, "", "-1"},
        {"7.", 7.0f, "7.", ""},
    };
    for (const auto& c : cases) {
        CTextScanner s(c.text);
        EXPECT_FLOAT_EQ(c.value, s.ReadFloat()) << c.text;
        EXPECT_STREQ(c.token, s.GetToken()) << c.text;
        EXPECT_STREQ(c.rest, s.GetPos()) << c.text;
    }
}

TEST(TextScanner, CopyUntilAnyOfAndSkipPast)
{
    CTextScanner s("key value\r\nnext");
    // CopyUntilAnyOf is given no size, so the buffer must hold everything up to the stop character
    // and the terminator; "key" takes 4 bytes.
    char dest[16];
    EXPECT_EQ(3, s.CopyUntilAnyOf(dest, g_BlankTable));
    EXPECT_STREQ("key", dest);
    // With a null destination it only counts. The 9 characters start at "key" again because the
    // copy before did not move the cursor.
    EXPECT_EQ(9, s.CopyUntilAnyOf(nullptr, g_CRLFTable));
    EXPECT_STREQ("key value\r\nnext", s.GetPos()) << "cursor unchanged";

    EXPECT_EQ(1, s.SkipPast('\n'));
    EXPECT_STREQ("next", s.GetPos());
    // The "t" was found and passed, but nothing follows it, so the result is 0, the same as for
    // the call below that finds nothing. Only 1 promises more text.
    EXPECT_EQ(0, s.SkipPast('t')) << "past the last character";
    EXPECT_STREQ("", s.GetPos());
    EXPECT_EQ(0, s.SkipPast('t'));
}

int Search(bool bNoCase, const std::string& text, const std::string& pattern, int nTextLen = -2)
{
    // -2 stands for the whole text, which leaves -1 free to be passed on as a negative length.
    const int n = nTextLen == -2 ? static_cast<int>(text.size()) : nTextLen;
    return bNoCase ? BMHSearchNoCase(text.data(), n, pattern.data(), static_cast<unsigned>(pattern.size()))
                   : BMHSearch(text.data(), n, pattern.data(), static_cast<unsigned>(pattern.size()));
}

TEST(BMHSearch, Cases)
{
    using std::string;
    const string header = "text/html; CHARSET=UTF-8";
    // A NUL ends a search only where a window's last byte falls on it. In "ab\0\r\nx" the two-byte
    // windows end at index 1, then 3, then 4, so the NUL at 2 is never looked at and the match at
    // 3 is found. In "a\0b\r\n" the first window ends on the NUL.
    struct { bool noCase; string text; string pattern; int result; } cases[] = {
        {false, string("12\r\nabc"), "\r\n", 2},
        {false, "abc", "", -1},
        {false, "abc", "abcd", -1},
        {false, string("a\0b\r\n", 5), "\r\n", -1},       // NUL under the first window's last byte
        {false, string("ab\0\r\nx", 6), "\r\n", 3},       // a NUL the windows step over
        {false, string("\0x", 2), "x", 1},                // one-byte patterns pass NULs
        {true, header, "charset=", 11},
        {true, "Content-Type: " + header, "charset=", 25},
        {false, header, "charset=", -1},
        {true, "xyzab", "A", 3},
        {true, "xyzAb", "a", 3},
        {false, "abcabc", "abc", 0},
        {false, "xxabcabc", "cab", 4},
        {false, "aaaa", "aaaa", 0},
        {true, "\xC0\xE0", "\xE0", 1},                    // bytes from 0x80 fold to themselves
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, Search(c.noCase, c.text, c.pattern)) << c.text << " / " << c.pattern;

    // Only the first text-length bytes count; a negative length finds nothing.
    EXPECT_EQ(-1, Search(false, "abcdef", "def", 5));
    EXPECT_EQ(3, Search(false, "abcdef", "def", 6));
    EXPECT_EQ(-1, Search(false, "abc", "a", -1));
}

std::string Fold(const std::string& s)
{
    std::string r(s);
    // Without the unsigned cast, bytes from 0x80 could become negative table indexes where char is
    // signed.
    for (char& c : r)
        c = static_cast<char>(g_LowerCaseTable[static_cast<unsigned char>(c)]);
    return r;
}

// Random texts over a small alphabet (letters of both cases, CR, LF, a high
// byte, and now and then a NUL) against std::string::find.
TEST(BMHSearch, RandomAgainstNaiveSearch)
{
    // The fixed seed makes each run repeat the same texts, so the round number in a failure
    // message is enough to find the case again.
    std::mt19937 rng(7331u);
    const char alphabet[] = {'a', 'b', 'A', 'B', 'c', '\r', '\n', '\xE1'};
    auto random = [&](size_t n) {
        std::string s(n, '\0');
        for (char& ch : s)
            ch = alphabet[rng() % sizeof(alphabet)];
        return s;
    };
    for (int round = 0; round < 20000; ++round) {
        std::string text = random(rng() % 40);
        // Never empty, because std::string::find reports an empty pattern at 0 where the searches
        // return -1.
        std::string pattern = random(1 + rng() % 5);
        if (rng() % 3 == 0 && text.size() > pattern.size()) {
            // Plant the pattern (or its other-case form) so that matches are common.
            const size_t at = rng() % (text.size() - pattern.size() + 1);
            std::string planted = pattern;
            if (rng() % 2)
                for (char& ch : planted)
                    ch = static_cast<char>(isupper(static_cast<unsigned char>(ch)) ? tolower(ch) : toupper(ch));
            text.replace(at, pattern.size(), planted);
        }
        // Placed after planting, so the NUL may overwrite part of the planted match. The expected
        // position is computed from the final text and stays right.
        const bool bNul = rng() % 4 == 0 && !text.empty();
        if (bNul)
            text[rng() % text.size()] = '\0';

        for (bool bNoCase : {false, true}) {
            // Folding both strings turns the plain find into a case-blind reference. It keeps
            // lengths, so positions carry over to the unfolded text given to Search.
            const std::string t = bNoCase ? Fold(text) : text;
            const std::string p = bNoCase ? Fold(pattern) : pattern;
            const size_t nAt = t.find(p);
            const int expected = nAt == std::string::npos ? -1 : static_cast<int>(nAt);
            const int got = Search(bNoCase, text, pattern);
            if (!bNul || pattern.size() == 1) {
                ASSERT_EQ(expected, got) << round << (bNoCase ? " nocase" : "");
            } else {
                // With a NUL the search may stop early, but a result is the
                // first occurrence, and an occurrence ending before the NUL is
                // always found.
                const size_t nNul = t.find('\0');
                if (got >= 0) {
                    ASSERT_EQ(expected, got) << round;
                } else {
                    // nAt + p.size() - 1 is the match's last byte. A two-byte match at 3 ends at
                    // 4: with the first NUL at 5 it must be found, with one at 2 it may be missed.
                    ASSERT_FALSE(nAt != std::string::npos && nAt + p.size() - 1 < nNul) << round;
                }
            }
        }
    }
}

} // namespace
