// The pieces of the shared HTTP read-out road that need no device: the line
// parse in both forms, the bounded copies, the MAC bytes and the query
// encoding of credentials, and the families' model numbers.
#include "deviceinfo_acti.h"
#include "deviceinfo_axis.h"
#include "deviceinfo_sony.h"
#include "httpreadout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

READOUT_PARAMS Parse(const std::string& strBody, char cSep, EReadoutLineForm eForm)
{
    READOUT_PARAMS params = {{"stale", "from an earlier page"}};
    ParseReadoutLines(strBody.c_str(), cSep, eForm, params);
    return params;
}

struct LineCase
{
    std::string strBody;
    READOUT_PARAMS expected;
};

TEST(HttpReadout, PlainLines)
{
    const std::string strLong(300, 'x');
    const LineCase cases[] = {
        {"Firmware Version = A1D-310\nMAC Address = 00:0F:7C:12:34:AB\n",
         {{"Firmware Version ", " A1D-310"}, {"MAC Address ", " 00:0F:7C:12:34:AB"}}},
        // A value and no final LF.
        {"a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
        // CR LF line ends: one CR leaves the key and one the value.
        {"a=1\r\nb\r=2\r\r\n", {{"a", "1"}, {"b", "2\r"}}},
        // The first line with a key wins; "=" inside a value stays.
        {"a=1=2\na=3\n", {{"a", "1=2"}}},
        {"=x\nk=\n", {{"", "x"}, {"k", ""}}},
        // A line without "=", an empty line and a lone CR end the parse.
        {"\na=1\n", {}},
        {"a=1\n\nb=2\n", {{"a", "1"}}},
        {"a=1\r\n\r\nb=2\r\n", {{"a", "1"}}},
        {"a=1\nnothing here\nb=2\n", {{"a", "1"}}},
        // Comments are passed over; one at the end of the body ends it.
        {"# head\na=1\n#x=y\nb=2\n", {{"a", "1"}, {"b", "2"}}},
        {"a=1\n# last line", {{"a", "1"}}},
        // A NUL ends the body.
        {std::string("a=1\0b=2\n", 8), {{"a", "1"}}},
        {"", {}},
        // An over-long line is skipped to its LF, its rest never becomes a
        // key, and the parse goes on.
        {"a=1\nz=" + strLong + "b=evil\nc=3\n", {{"a", "1"}, {"c", "3"}}},
        {"# " + strLong + "\nc=3\n", {{"c", "3"}}},
        {"a=1\nz=" + strLong, {{"a", "1"}}},
    };
    for (const LineCase& c : cases)
        EXPECT_EQ(Parse(c.strBody, '=', LINE_PLAIN), c.expected) << testing::PrintToString(c.strBody);

    // 259 bytes fit in a line, 260 do not.
    const std::string strFits = "k=" + std::string(257, 'v');
    EXPECT_EQ(Parse(strFits + "\nc=3\n", '=', LINE_PLAIN),
              (READOUT_PARAMS{{"k", std::string(257, 'v')}, {"c", "3"}}));
    EXPECT_EQ(Parse(strFits + "v\nc=3\n", '=', LINE_PLAIN), (READOUT_PARAMS{{"c", "3"}}));
    // CR LF: the CR counts towards the line.
    EXPECT_EQ(Parse(strFits + "\r\nc=3\r\n", '=', LINE_PLAIN), (READOUT_PARAMS{{"c", "3"}}));

    READOUT_PARAMS params = {{"stale", "x"}};
    ParseReadoutLines(nullptr, '=', LINE_PLAIN, params);
    EXPECT_TRUE(params.empty());
}

TEST(HttpReadout, QuotedLines)
{
    const LineCase apostrophe[] = {
        {"PORT_HTTP='80'\nV2_PORT_RTSP='7070'\nWAN_IP='10.0.0.5'\n",
         {{"PORT_HTTP", "80"}, {"V2_PORT_RTSP", "7070"}, {"WAN_IP", "10.0.0.5"}}},
        // CR LF line ends: the CR after the closing quote is not read.
        {"PORT_HTTP='80'\r\nWAN_IP='1.2.3.4'\r\n", {{"PORT_HTTP", "80"}, {"WAN_IP", "1.2.3.4"}}},
        // Without "=", with blanks around it, without a closing quote.
        {"A'1'\nB = '2'\nC='3\n", {{"A", "1"}, {"B = ", "2"}, {"C", "3"}}},
        {"A=''\nA='x'\n", {{"A", ""}}},
        // An unquoted value ends the parse.
        {"A='1'\nB=2\nC='3'\n", {{"A", "1"}}},
    };
    for (const LineCase& c : apostrophe)
        EXPECT_EQ(Parse(c.strBody, '\'', LINE_QUOTED), c.expected) << testing::PrintToString(c.strBody);

    const LineCase quote[] = {
        {"var ModelName=\"SNC-RZ25N\";\nvar ImageCodec=\"mpeg4,jpeg\";\n",
         {{"var ModelName", "SNC-RZ25N"}, {"var ImageCodec", "mpeg4,jpeg"}}},
        {"var HttpPort=8080;\nvar Ip=\"1.2.3.4\";\n", {}},
    };
    for (const LineCase& c : quote)
        EXPECT_EQ(Parse(c.strBody, '"', LINE_QUOTED), c.expected) << testing::PrintToString(c.strBody);
}

TEST(HttpReadout, BoundedCopies)
{
    wchar_t field[64];
    wmemset(field, L'#', 64);
    CopyReadoutText(field, std::wstring(100, L'm'), READOUT_TEXT_MAX);
    EXPECT_EQ(std::wstring(field), std::wstring(62, L'm'));
    EXPECT_EQ(field[63], L'\0');

    CopyReadoutText(field, L"abc", READOUT_TEXT_MAX);
    EXPECT_EQ(std::wstring(field), L"abc");
    for (int i = 3; i < 64; ++i)
        EXPECT_EQ(field[i], L'\0') << i;

    // A limit beyond the field leaves its NUL.
    wchar_t small[4];
    CopyReadoutText(small, L"abcdef", 100);
    EXPECT_EQ(std::wstring(small), L"abc");

    EXPECT_EQ(ReadoutPort(L"8080"), 8080);
    EXPECT_EQ(ReadoutPort(L" 81x"), 81);
    EXPECT_EQ(ReadoutPort(L"x81"), 0);
    EXPECT_EQ(ReadoutPort(L"65546"), 10);
    EXPECT_EQ(ReadoutPort(L""), 0);
}

TEST(HttpReadout, MacTextAndBytes)
{
    struct Case
    {
        std::wstring strMac;
        const wchar_t* szText;
        unsigned char abBytes[8];
    };
    const Case cases[] = {
        {L"000F7C1234AB", L"000F7C1234AB", {0x00, 0x0F, 0x7C, 0x12, 0x34, 0xAB, 0, 0}},
        {L"080046abcdef99", L"080046abcdef99", {0x08, 0x00, 0x46, 0xAB, 0xCD, 0xEF, 0, 0}},
        // Pairs that are no hexadecimal number read as 0, "1G" as 1.
        {L"ZZ1G0000000F", L"ZZ1G0000000F", {0x00, 0x01, 0x00, 0x00, 0x00, 0x0F, 0, 0}},
        // Shorter than 12 characters: the bytes stay as they were.
        {L"0F7C", L"0F7C", {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
        {L"", L"", {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
        // Cut to 30 characters.
        {std::wstring(40, L'A'), L"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0, 0}},
    };
    for (const Case& c : cases)
    {
        _DEVICE_INFO_W info;
        memset(&info, 0xEE, sizeof(info));
        SetReadoutMac(&info, c.strMac, READOUT_MAC_MAX);
        EXPECT_EQ(std::wstring(info.szMac), c.szText);
        EXPECT_EQ(0, memcmp(info.abMac, c.abBytes, 8)) << testing::PrintToString(c.strMac);
    }
}

TEST(HttpReadout, PercentEncoding)
{
    struct Case
    {
        const wchar_t* szText;
        const wchar_t* szEncoded;
    };
    const Case cases[] = {
        {L"Admin-1._~", L"Admin-1._~"},
        {L"p w&x=1#f%", L"p%20w%26x%3D1%23f%25"},
        {L"a\r\nX-Injected: 1", L"a%0D%0AX-Injected%3A%201"},
        {L"+/?'\"", L"%2B%2F%3F%27%22"},
        {L"", L""},
        {nullptr, L""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PercentEncodeW(c.szText), c.szEncoded);
}

TEST(HttpReadout, ActiModelFromProductionId)
{
    struct Case
    {
        std::string strId;
        std::string strModel;
    };
    const Case cases[] = {
        {" AXX-1", "AXX"},
        {" ACM5611-xyz", "ACM5611"},
        {"x-A", ""},           // "-" before "A"
        {" XYZ-1", ""},        // no "A"
        {"ACM-1", ""},         // "A" at the start
        {" ACM", "ACM"},       // no "-": up to the end
        {"-ACM", ""},
        {"", ""},
        {" A" + std::string(200, 'B') + "-", "A" + std::string(126, 'B')},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CActiDevice::ModelFromProductionId(c.strId), c.strModel) << c.strId;
}

TEST(HttpReadout, ModelNumbersAndAssignIP)
{
    struct
    {
        unsigned (*pfn)(const char*);
        const char* szModel;
        unsigned nExpected;
    } const cases[] = {
        {&CAxisDevice::GetModelNumber, "AXIS 225FD", 0x10001},
        {&CAxisDevice::GetModelNumber, "AXIS 215 PTZ", 0x10002},
        {&CAxisDevice::GetModelNumber, "AXIS 211", 0x10003},
        {&CAxisDevice::GetModelNumber, "AXIS 211 ", 0x10000},
        {&CAxisDevice::GetModelNumber, "axis 211", 0x10000},
        {&CActiDevice::GetModelNumber, "ACM5611", 0x20001},
        {&CActiDevice::GetModelNumber, "ACM561", 0x20000},
        {&CActiDevice::GetModelNumber, nullptr, 0x20000},
        {&CSonyDevice::GetModelNumber, "SNC-RZ25N", 0x30001},
        {&CSonyDevice::GetModelNumber, "SNC-RZ25", 0x30000},
        {&CSonyDevice::GetModelNumber, "", 0x30000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.nExpected, c.pfn(c.szModel)) << (c.szModel ? c.szModel : "(null)");

    CActiDevice acti;
    CSonyDevice sony;
    CAxisDevice axis;
    EXPECT_EQ(0, acti.SetAssignIP("001A2B3C4D5E", "10.0.0.9", "static"));
    EXPECT_EQ(0, sony.SetAssignIP(nullptr, nullptr, nullptr));
    EXPECT_EQ(0, axis.SetAssignIP("001A2B3C4D5E", "10.0.0.9", nullptr));
}

} // namespace
