#include "platform.h"
#include "keyvalueparser.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

namespace {

typedef std::map<std::wstring, std::wstring> Pairs;

struct ParseCase
{
    const wchar_t* szText;
    Pairs expected;
};

TEST(KeyValueParser, SplitsPairsAsTheyStand)
{
    const ParseCase cases[] = {
        {L"a=1&b=2", {{L"a", L"1"}, {L"b", L"2"}}},
        {L"&a=1&&b=2&", {{L"a", L"1"}, {L"b", L"2"}}},
        {L"a=1&a=2", {{L"a", L"1"}}},
        {L"a=b=c", {{L"a", L"b=c"}}},
        {L"=x&a=", {{L"", L"x"}, {L"a", L""}}},
        // A piece without "=" ends the parse.
        {L"a=1&junk&b=2", {{L"a", L"1"}}},
        {L"a=1&&&", {{L"a", L"1"}}},
        {L"&&&", {}},
        {L"junk", {}},
        // Nothing is trimmed or decoded.
        {L" a = 1 &b=%41+c\r\n", {{L" a ", L" 1 "}, {L"b", L"%41+c\r\n"}}},
        {L"A=1&a=2", {{L"A", L"1"}, {L"a", L"2"}}},
    };
    for (const ParseCase& c : cases)
    {
        CKeyValueParser parser;
        parser.Parse(c.szText, L'=', L'&');
        EXPECT_EQ(parser.Pairs(), c.expected) << "text: " << testing::PrintToString(std::wstring(c.szText));
    }
}

TEST(KeyValueParser, SeparatorsOfEachParse)
{
    CKeyValueParser parser(L"a:1;b:x=y;c=3", L':', L';');
    EXPECT_EQ(parser.Pairs(), (Pairs{{L"a", L"1"}, {L"b", L"x=y"}}));

    // The next parse uses its own separators, not the earlier ones.
    parser.Parse(L"a:1;b=2&c=3", L'=', L'&');
    EXPECT_EQ(parser.Pairs(), (Pairs{{L"a:1;b", L"2"}, {L"c", L"3"}}));

    CKeyValueParser lines(L"k1=v1\nk2=v2\n", L'=', L'\n');
    EXPECT_EQ(lines.Pairs(), (Pairs{{L"k1", L"v1"}, {L"k2", L"v2"}}));
}

TEST(KeyValueParser, OverlongPieceIsCutAndItsNextCharacterDropped)
{
    // 4095 characters form the first piece, the 4096th is dropped, the rest
    // of the run is the next piece.
    std::wstring strValue(4093, L'v');
    std::wstring strText = L"k=" + strValue + L"#a=1&b=2";
    CKeyValueParser parser(strText.c_str(), L'=', L'&');
    EXPECT_EQ(parser.Pairs(), (Pairs{{L"k", strValue}, {L"a", L"1"}, {L"b", L"2"}}));

    // 5000 characters in all: the last 904 hold no "=" and end the parse.
    std::wstring strLong = L"k=" + std::wstring(4998, L'w') + L"&z=9";
    parser.Parse(strLong.c_str(), L'=', L'&');
    EXPECT_EQ(parser.Pairs(), (Pairs{{L"k", std::wstring(4093, L'w')}}));
}

TEST(KeyValueParser, NullAndEmptyTexts)
{
    CKeyValueParser parser(L"a=1", L'=', L'&');
    parser.Parse(static_cast<const wchar_t*>(nullptr), L'=', L'&');
    EXPECT_TRUE(parser.Pairs().empty());

    parser.Parse(L"a=1", L'=', L'&');
    parser.Parse(L"", L'=', L'&');
    EXPECT_TRUE(parser.Pairs().empty());

    // The 8-bit parse keeps the pairs for a null text and empties the map
    // for an empty one.
    parser.Parse("a=1", L'=', L'&');
    ASSERT_EQ(parser.Pairs(), (Pairs{{L"a", L"1"}}));
    parser.Parse(static_cast<const char*>(nullptr), L'=', L'&');
    EXPECT_EQ(parser.Pairs(), (Pairs{{L"a", L"1"}}));
    parser.Parse("", L'=', L'&');
    EXPECT_TRUE(parser.Pairs().empty());

    CKeyValueParser fromNull(static_cast<const char*>(nullptr), L'=', L'&');
    EXPECT_TRUE(fromNull.Pairs().empty());
}

TEST(KeyValueParser, EightBitTextUsesTheSystemCodePage)
{
    // Under a Korean thread locale the thread's code page is 949, but the
    // parse converts with the system's one.
    const char szText[] = "k=\xB0\xA1&m=x";
    wchar_t szExpected[8] = {};
    ASSERT_GT(MultiByteToWideChar(CP_ACP, 0, "\xB0\xA1", -1, szExpected, 8), 0);
    std::map<std::wstring, std::wstring> pairs;
    std::thread([&] {
        SetThreadLocale(0x412);
        CKeyValueParser parser(szText, L'=', L'&');
        pairs = parser.Pairs();
    }).join();
    EXPECT_EQ(pairs, (Pairs{{L"k", szExpected}, {L"m", L"x"}}));
}

TEST(KeyValueParser, GetValueAndLookup)
{
    CKeyValueParser parser(L"net_ip=10.0.0.1&=empty key&res=", L'=', L'&');
    EXPECT_EQ(parser.GetValue(L"net_ip"), L"10.0.0.1");
    EXPECT_EQ(parser.GetValue(L"NET_IP"), L"");
    EXPECT_EQ(parser.GetValue(L"net_ip "), L"");
    EXPECT_EQ(parser.GetValue(L"absent"), L"");
    EXPECT_EQ(parser.GetValue(nullptr), L"empty key");

    std::wstring strValue = L"untouched";
    EXPECT_EQ(parser.Lookup(L"absent", strValue), 0);
    EXPECT_EQ(strValue, L"untouched");
    EXPECT_EQ(parser.Lookup(L"res", strValue), 1);
    EXPECT_EQ(strValue, L"");
    EXPECT_EQ(parser.Lookup(L"net_ip", strValue), 1);
    EXPECT_EQ(strValue, L"10.0.0.1");
}

} // namespace
