#include "platform.h"
#include "textutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace {

const LCID kKorean = 0x412;   // ANSI code page 949
const LCID kEnglishUs = 0x409; // ANSI code page 1252
const LCID kHindi = 0x439;    // no ANSI code page

// Runs fn on a new thread whose locale is lcid (the test thread keeps its own).
std::thread StartWithLocale(LCID lcid, std::function<void()> fn)
{
    // The function is captured by value, so it lives as long as the thread needs it, even when the
    // caller passed a temporary lambda.
    return std::thread([lcid, fn] {
        // A failed assertion returns from this lambda only: fn is then skipped, and no conversion
        // is judged in the wrong code page.
        ASSERT_TRUE(SetThreadLocale(lcid));
        fn();
    });
}

// Joins before returning, so the checks in fn are finished when the test goes on.
void RunWithLocale(LCID lcid, std::function<void()> fn) { StartWithLocale(lcid, fn).join(); }

// CP_THREAD_ACP is a placeholder value, not a real number; GetCPInfoExW resolves it to the code
// page in force, such as 949. A failed call gives 0.
UINT ThreadCodePage()
{
    CPINFOEXW info = {};
    return GetCPInfoExW(CP_THREAD_ACP, 0, &info) ? info.CodePage : 0;
}

std::string Repeat(const std::string& s, size_t n)
{
    std::string r;
    for (size_t i = 0; i < n; ++i)
        r += s;
    return r;
}

std::wstring Repeat(const std::wstring& s, size_t n)
{
    std::wstring r;
    for (size_t i = 0; i < n; ++i)
        r += s;
    return r;
}

// Copies each char to one wchar_t without conversion, so it holds for ASCII only: with a signed
// char the byte 0xC7 would become 0xFFC7.
std::wstring Widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// "한국" in code page 949, and the same bytes read as code page 1252.
const char kHangukCp949[] = "\xC7\xD1\xB1\xB9";
const wchar_t kHangukWide[] = L"\uD55C\uAD6D";
// Four characters, one for each byte. In code page 949 the bytes C7 D1 form the single character
// U+D55C; in 1252 they are two letters.
const wchar_t kHangukAs1252[] = L"\u00C7\u00D1\u00B1\u00B9";

} // namespace

TEST(FormatString, WideCharactersIntoMacText)
{
    const wchar_t* mac = L"00112233AABB";
    // Longer than the result, so that leftovers of the old text or of its length would show.
    std::string out = "a previous text that is longer than the new one";
    // In a narrow format string %C takes a wide character, the opposite width to %c.
    FormatString(out, "%C%C:%C%C:%C%C:%C%C:%C%C:%C%C", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], mac[6],
                 mac[7], mac[8], mac[9], mac[10], mac[11]);
    EXPECT_EQ("00:11:22:33:AA:BB", out);
    // Twelve digits and five colons make 17. Checking size and strlen together shows that the
    // string counts neither a terminating NUL nor unused space.
    EXPECT_EQ(17u, out.size());
    EXPECT_EQ(17u, strlen(out.c_str()));
}

TEST(FormatString, PlatformConventionsAndLengths)
{
    std::string out = "old";
    // %S takes the text of the other width, here wide. The %I64u value is the largest unsigned
    // 64-bit number, which a signed or 32-bit reading would print differently.
    FormatString(out, "%s|%S|%c|%I64u|%04d", "narrow", L"wide", 'c', 18446744073709551615ull, 7);
    EXPECT_EQ("narrow|wide|c|18446744073709551615|0007", out);

    FormatString(out, "%s", "");
    EXPECT_EQ("", out);

    // Longer than any small-string buffer: measured and written in one piece.
    const std::string big(5000, 'x');
    FormatString(out, "[%s]", big.c_str());
    EXPECT_EQ("[" + big + "]", out);

    std::wstring wout = L"an older and longer wide text";
    // In a wide format string the letters swap: %s and %c take wide arguments, %S and %C narrow
    // and wide ones as the platform defines them for each call.
    FormatStringW(wout, L"%s|%S|%c|%C|%I64u", L"wide", "narrow", L'w', L'W', 42ull);
    EXPECT_EQ(L"wide|narrow|w|W|42", wout);
    FormatStringW(wout, L"%s-%d", L"\uD55C", 5);
    EXPECT_EQ(L"\uD55C-5", wout);
    // An empty format has to clear the previous text, not leave it standing.
    FormatStringW(wout, L"");
    EXPECT_EQ(L"", wout);
}

TEST(Utf8, ConversionsBothWays)
{
    struct Case {
        const char* utf8;
        const wchar_t* wide;
    } cases[] = {
        {"", L""},
        {"\xC3\xA9", L"\u00E9"},
        {u8"plain ascii", L"plain ascii"},
        {"\xED\x95\x9C\xEA\xB5\xAD", kHangukWide},
        {"\xF0\x9F\x98\x80", L"\xD83D\xDE00"}, // outside the BMP: a surrogate pair
    };
    // Every row is checked in both directions, so each pair has to be an exact round trip.
    for (const Case& c : cases) {
        EXPECT_EQ(std::wstring(c.wide), Utf8ToWide(c.utf8)) << c.utf8;
        EXPECT_EQ(std::string(c.utf8), WideToUtf8(c.wide)) << c.utf8;
    }
    // Two UTF-8 bytes give one wide character; the size must count characters, without the
    // terminator.
    EXPECT_EQ(1u, Utf8ToWide("\xC3\xA9").size());

    // A null pointer counts as empty text in both directions.
    EXPECT_EQ(L"", Utf8ToWide(nullptr));
    EXPECT_EQ("", WideToUtf8(nullptr));

    const std::wstring longWide = Repeat(std::wstring(L"\uD55Ca"), 2000);
    // The literal is split because a hex escape takes as many hex digits as follow: "\x9Ca" would
    // be read as one escape. Each repeat is four bytes for two wide characters, so the totals are
    // 8000 and 4000.
    const std::string longUtf8 = Repeat(std::string("\xED\x95\x9C" "a"), 2000);
    EXPECT_EQ(longUtf8, WideToUtf8(longWide.c_str()));
    EXPECT_EQ(longWide, Utf8ToWide(longUtf8.c_str()));
}

TEST(AnsiConversion, FollowsTheThreadLocale)
{
    // Both threads convert at the same time, each in its own code page.
    std::thread korean = StartWithLocale(kKorean, [] {
        // The expected bytes below hold only for this code page, so the thread stops here if the
        // locale gave another.
        ASSERT_EQ(949u, ThreadCodePage());
        // Many rounds let the two threads overlap, so that a code page shared between them would
        // mix up the results.
        for (int i = 0; i < 200; ++i) {
            ASSERT_EQ(std::wstring(kHangukWide), AnsiToWide(kHangukCp949));
            ASSERT_EQ(std::string(kHangukCp949), WideToAnsi(kHangukWide));
        }
    });
    std::thread western = StartWithLocale(kEnglishUs, [] {
        ASSERT_EQ(1252u, ThreadCodePage());
        for (int i = 0; i < 200; ++i) {
            ASSERT_EQ(std::wstring(kHangukAs1252), AnsiToWide(kHangukCp949));
            // Characters the code page lacks become its default character.
            ASSERT_EQ("??", WideToAnsi(kHangukWide));
            ASSERT_EQ(std::string(kHangukCp949), WideToAnsi(kHangukAs1252));
        }
    });
    // Both threads have to be joined: destroying a std::thread that is still joinable ends the
    // process.
    korean.join();
    western.join();
}

TEST(AnsiConversion, NullEmptyAndEmbeddedNul)
{
    RunWithLocale(kKorean, [] {
        EXPECT_EQ(L"", AnsiToWide(static_cast<const char*>(nullptr)));
        EXPECT_EQ("", WideToAnsi(static_cast<const wchar_t*>(nullptr)));
        EXPECT_EQ(L"", AnsiToWide(""));
        EXPECT_EQ("", WideToAnsi(L""));
        EXPECT_EQ(L"", AnsiToWide(std::string()));
        EXPECT_EQ("", WideToAnsi(std::wstring()));
        // The string forms stop at the first NUL.
        EXPECT_EQ(std::wstring(kHangukWide), AnsiToWide(std::string(kHangukCp949) + std::string("\0tail", 5)));
        // The explicit length 5 keeps the NUL and the four letters behind it. Built from the
        // pointer alone, the tail would be empty and the case would test nothing.
        EXPECT_EQ(std::string(kHangukCp949), WideToAnsi(std::wstring(kHangukWide) + std::wstring(L"\0tail", 5)));
    });
}

TEST(AnsiConversion, StackAndHeapBufferSizes)
{
    // 511 characters fill the 1024-byte stack buffer; longer texts use the heap.
    RunWithLocale(kKorean, [] {
        // At 511 Hangul characters the wide text with its NUL takes 512 * 2 = 1024 bytes, and the
        // narrow text 1022 + 1. At 512 both pass 1024, so the sizes 511 and 512 stand on either
        // side of the limit.
        for (size_t n : {1u, 255u, 256u, 511u, 512u, 600u, 5000u}) {
            const std::wstring wide = Repeat(std::wstring(L"\uD55C"), n);
            const std::string ansi = Repeat(std::string("\xC7\xD1"), n);
            EXPECT_EQ(ansi, WideToAnsi(wide.c_str())) << n;
            EXPECT_EQ(ansi, WideToAnsi(wide)) << n;
            EXPECT_EQ(wide, AnsiToWide(ansi.c_str())) << n;
            EXPECT_EQ(wide, AnsiToWide(ansi)) << n;

            // Here one character is one byte, so the narrow and wide lengths are equal and other
            // values of n cross the buffer limit.
            const std::string single(n, 'a');
            EXPECT_EQ(Widen(single), AnsiToWide(single.c_str())) << n;
            EXPECT_EQ(single, WideToAnsi(Widen(single).c_str())) << n;
        }
    });
}

TEST(AnsiConversion, ThreadCodePageWiderThanTwoBytes)
{
    // A locale without an ANSI code page may give the thread a multi-byte code
    // page (UTF-8 where seen), where a character can take three bytes.
    RunWithLocale(kHindi, [] {
        const UINT cp = ThreadCodePage();
        for (size_t n : {1u, 100u, 600u}) {
            const std::wstring wide = Repeat(std::wstring(L"\u0939\u093F"), n);
            // With the length -1 the call includes the terminating NUL in its count. In UTF-8 one
            // repeat gives two characters of three bytes each and the NUL, so need is 7.
            const int need = WideCharToMultiByte(CP_THREAD_ACP, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
            ASSERT_GT(need, 0);
            std::string expected(static_cast<size_t>(need), '\0');
            WideCharToMultiByte(CP_THREAD_ACP, 0, wide.c_str(), -1, &expected[0], need, nullptr, nullptr);
            // Drops the NUL that the call wrote: 7 becomes 6 in the UTF-8 example.
            expected.resize(static_cast<size_t>(need) - 1);
            EXPECT_EQ(expected, WideToAnsi(wide.c_str())) << "code page " << cp << ", " << n;
            // Only UTF-8 is sure to hold these letters. Another code page may have put default
            // characters in their place, and the original text could not come back.
            if (cp == CP_UTF8) {
                EXPECT_EQ(wide, AnsiToWide(expected.c_str())) << n;
            }
        }
    });
}

TEST(Split, VectorKeepsOrderAndEmptyTokens)
{
    // A delimiter closes a token even when it is empty, but text behind the last delimiter counts
    // only if there is some. So "a," gives one token, ",," gives two empty ones and "" gives none.
    struct Case {
        const char* text;
        std::vector<std::string> tokens;
    } cases[] = {
        {"a,b", {"a", "b"}},
        {"a,,b", {"a", "", "b"}},
        {",a", {"", "a"}},
        {"a,", {"a"}},
        {",", {""}},
        {",,", {"", ""}},
        {"", {}},
        {"b,a,b", {"b", "a", "b"}},
        {"no delimiter", {"no delimiter"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.tokens, SplitString(c.text, ',')) << c.text;
        std::vector<std::wstring> wideTokens;
        for (const std::string& t : c.tokens)
            wideTokens.push_back(Widen(t));
        EXPECT_EQ(wideTokens, SplitString(Widen(c.text).c_str(), L',')) << c.text;
    }
    EXPECT_TRUE(SplitString(static_cast<const char*>(nullptr), ',').empty());
    EXPECT_TRUE(SplitString(static_cast<const wchar_t*>(nullptr), L',').empty());
    // The wide delimiter is a full wchar_t; U+3001 has no single-byte form.
    EXPECT_EQ((std::vector<std::wstring>{L"\uD55C", L"\uAD6D"}), SplitString(L"\uD55C\u3001\uAD6D", L'\u3001'));
}

TEST(Split, SetKeepsDistinctTokensInCharacterOrder)
{
    EXPECT_EQ((std::set<std::string>{"a", "b"}), SplitToSet("b,a,b", ','));
    // The empty entry comes from between the two commas; the trailing comma adds nothing.
    EXPECT_EQ((std::set<std::string>{"", "a", "b"}), SplitToSet("b,,a,", ','));
    EXPECT_TRUE(SplitToSet("", ',').empty());
    EXPECT_TRUE(SplitToSet(static_cast<const char*>(nullptr), ',').empty());
    EXPECT_TRUE(SplitToSet(static_cast<const wchar_t*>(nullptr), L',').empty());

    // Bytes above 0x7F sort after ASCII: ordered by unsigned character value.
    std::set<std::string> narrow = SplitToSet("\xC7\xD1;z;A", ';');
    // The set is copied to a vector to check its iteration order. An expected set would be sorted
    // by the same rule and hide a wrong order.
    EXPECT_EQ((std::vector<std::string>{"A", "z", "\xC7\xD1"}), std::vector<std::string>(narrow.begin(), narrow.end()));
    std::set<std::wstring> wide = SplitToSet(L"\uD55C;z;A;z", L';');
    EXPECT_EQ((std::vector<std::wstring>{L"A", L"z", L"\uD55C"}), std::vector<std::wstring>(wide.begin(), wide.end()));
}

TEST(Split, LongTokensStayWhole)
{
    for (size_t n : {1023u, 1024u, 5000u}) {
        const std::string token(n, 'k');
        const std::string text = "x," + token + ",y," + token;
        EXPECT_EQ((std::vector<std::string>{"x", token, "y", token}), SplitString(text.c_str(), ',')) << n;
        // The long token occurs twice in the text, so four tokens leave three entries.
        EXPECT_EQ((std::set<std::string>{"x", "y", token}), SplitToSet(text.c_str(), ',')) << n;
        const std::wstring wtoken(n, L'k');
        const std::wstring wtext = wtoken + L"," + wtoken;
        EXPECT_EQ((std::vector<std::wstring>{wtoken, wtoken}), SplitString(wtext.c_str(), L',')) << n;
        EXPECT_EQ((std::set<std::wstring>{wtoken}), SplitToSet(wtext.c_str(), L',')) << n;
    }
}

TEST(ReplaceAll, ResumesBehindInsertedText)
{
    // Matches are taken from the left without overlap: "aaaa" with "aa" to "a" has two and gives
    // "aa", which is not searched again. An empty search text matches nothing and leaves the text
    // unchanged.
    struct Case {
        const char* text;
        const char* what;
        const char* by;
        const char* result;
    } cases[] = {
        {"&lt;&lt;", "&lt;", "<", "<<"},
        {"a&lt;b&lt;&lt;", "&lt;", "<", "a<b<<"},
        {"aaa", "a", "aa", "aaaaaa"},  // inserted text holds what: never searched again
        {"xabx", "ab", "abab", "xababx"},
        {"aaaa", "aa", "a", "aa"},
        {"abab", "ab", "", ""},
        {"abc", "", "x", "abc"},
        {"abc", "zz", "x", "abc"},
        {"", "a", "b", ""},
        {"abc", "abc", "", ""},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        ReplaceAll(text, c.what, c.by);
        EXPECT_EQ(c.result, text) << c.text << " / " << c.what << " / " << c.by;
        std::wstring wide = Widen(c.text);
        ReplaceAll(wide, Widen(c.what), Widen(c.by));
        EXPECT_EQ(Widen(c.result), wide) << c.text << " / " << c.what << " / " << c.by;
    }
}

TEST(DecodeEntities, FiveEntitiesOnly)
{
    // Names match exactly, with case and semicolon. "&amp;lt;" first becomes "&lt;" and then "<",
    // while "&amp;amp;" stops at "&amp;" because a replacement does not search its own output.
    struct Case {
        const char* text;
        const char* result;
    } cases[] = {
        {"&amp;", "&"},
        {"&lt;", "<"},
        {"&gt;", ">"},
        {"&quot;", "\""},
        {"&nbsp;", " "},
        {"a&lt;b&gt;c&amp;d&quot;e&nbsp;f", "a<b>c&d\"e f"},
        {"&lt;&lt;&gt;&gt;", "<<>>"},
        {"&lt;tag attr=&quot;v&quot;&gt;", "<tag attr=\"v\">"},
        {"&amp;lt;", "<"},     // the later replacements see the result of "&amp;"
        {"&amp;amp;", "&amp;"},
        {"&apos;", "&apos;"},
        {"&#62;&#x3E;", "&#62;&#x3E;"},
        {"&LT;&lt", "&LT;&lt"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, DecodeEntities(std::string(c.text))) << c.text;
        EXPECT_EQ(Widen(c.result), DecodeEntities(Widen(c.text))) << c.text;
    }
    EXPECT_EQ(L"\uD55C<\uAD6D", DecodeEntities(std::wstring(L"\uD55C&lt;\uAD6D")));
}

TEST(RecordField, TrimFieldAndStripCRLF)
{
    struct
    {
        const char* szIn;
        const char* szOut;
    } const cases[] = {
        {"two words", "two"},
        {"cut}here", "cut"},
        {"tilde~x", "tilde"},
        {"a\x7f" "b", "a"},
        {"caf\xe9", "caf"},
        {"quote\"amp&|ok", "quote\"amp&|ok"},
        {" leading", ""},
        {"tab\tx", "tab"},
    };
    for (const auto& c : cases)
    {
        char field[16];
        memset(field, 0, sizeof(field));
        strncpy(field, c.szIn, sizeof(field) - 1);
        TrimField(field, sizeof(field));
        EXPECT_STREQ(c.szOut, field) << c.szIn;
    }
    // A field filled to its last byte loses that byte.
    char full[8];
    memcpy(full, "ABCDEFGH", 8);
    TrimField(full, sizeof(full));
    EXPECT_STREQ("ABCDEFG", full);

    char record[12];
    memcpy(record, "ab\r\ncd\nefgh", 12);
    StripCRLF(record, 11);
    EXPECT_EQ(0, memcmp(record, "ab\0\0cd\0efg\0", 12));
}
