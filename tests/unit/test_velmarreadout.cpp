// The pieces of the Velmar read-out that need no device: the configuration
// lines, the MAC page and the login form.
#include "deviceinfo.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

typedef std::map<std::string, std::string> Params;

Params Parse(const std::string& strBody)
{
    Params params = {{"stale", "from an earlier page"}};
    CVelmarDevice::ParseConfigLines(strBody.c_str(), params);
    return params;
}

TEST(VelmarReadout, ConfigLines)
{
    struct Case
    {
        std::string strBody;
        Params expected;
    };
    const Case cases[] = {
        {"model=VLC-1000\nhttp_port=80\n", {{"model", "VLC-1000"}, {"http_port", "80"}}},
        {"model=VLC-1000", {{"model", "VLC-1000"}}},
        // CR LF lines: the value keeps its CR; a CR right before "=" leaves the key.
        {"model=VLC-1000\r\nmac\r=001C63000001\r\n", {{"model", "VLC-1000\r"}, {"mac", "001C63000001\r"}}},
        {"\n\nmodel=A\n\nmac=B\n", {{"model", "A"}, {"mac", "B"}}},
        {" model = A \n", {{" model ", " A "}}},
        {"model=A=B\nmodel=C\n", {{"model", "A=B"}}},
        {"=x\nk=\n", {{"", "x"}, {"k", ""}}},
        // A line without "=" (a lone CR included) ends the parse.
        {"http_port=80\r\n\r\nmodel=A\r\n", {{"http_port", "80\r"}}},
        {"http_port=80\n# comment\nmodel=A\n", {{"http_port", "80"}}},
        {"<html>401</html>\nmodel=A\n", {}},
        {"", {}},
        {std::string("a=1\0model=A\n", 12), {{"a", "1"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Parse(c.strBody), c.expected) << testing::PrintToString(c.strBody);

    Params params = {{"stale", "x"}};
    CVelmarDevice::ParseConfigLines(nullptr, params);
    EXPECT_TRUE(params.empty());
}

TEST(VelmarReadout, OverlongConfigLine)
{
    // 259 bytes fit; the 260th is lost and the rest reads as a line of its own.
    const std::string strValue(257, 'o');
    EXPECT_EQ(Parse("o=" + strValue + "#model=A\nmac=B\n"),
              (Params{{"o", strValue}, {"model", "A"}, {"mac", "B"}}));
    EXPECT_EQ(Parse("o=" + std::string(300, 'o') + "\nmodel=A\n"), (Params{{"o", strValue}}));
}

TEST(VelmarReadout, MacPage)
{
    struct Case
    {
        const wchar_t* szBody;
        const wchar_t* szMac;
    };
    const Case cases[] = {
        {L"mac=\"00:1c:63:ab:cd:ef\";\n", L"001C63ABCDEF"},
        {L"var a = \"x\"; var mac = \"00:1c:63:ab:cd:ef\";", L"X\"; VAR MAC = \"001C63ABCDEF"},
        {L"\"00:1c:63:ab:cd:ef\"", L"001C63ABCDEF"},
        {L"mac=\"\"", L""},
        // No MAC quoted: no MAC text, nothing made up.
        {L"mac=\"00:1c:63:ab:cd:ef", L""},
        {L"mac=00:1c:63:ab:cd:ef", L""},
        {L"\"", L""},
        {L"", L""},
        {nullptr, L""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CVelmarDevice::MacTextFromPage(c.szBody), c.szMac)
            << testing::PrintToString(std::wstring(c.szBody ? c.szBody : L"<null>"));
}

TEST(VelmarReadout, LoginBodyEncodesCredentials)
{
    struct Case
    {
        const wchar_t* szUser;
        const wchar_t* szPassword;
        const char* szBody;
    };
    const Case cases[] = {
        {L"admin", L"1234", "app=get&user=admin&pwd=1234"},
        {L"ad min", L"a&b=c%d+e", "app=get&user=ad+min&pwd=a%26b%3Dc%25d%2Be"},
        {L"admin", L"x\r\nX-Injected: 1", "app=get&user=admin&pwd=x%0D%0AX-Injected%3A+1"},
        {L"a.b-c_d*e~", L"\"'<>/?#", "app=get&user=a.b-c_d*e%7E&pwd=%22%27%3C%3E%2F%3F%23"},
        {L"\uAD00\uB9AC\uC790", L"\u00E9", "app=get&user=%EA%B4%80%EB%A6%AC%EC%9E%90&pwd=%C3%A9"},
        {nullptr, nullptr, "app=get&user=&pwd="},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CVelmarDevice::BuildLoginBody(c.szUser, c.szPassword), c.szBody);
}

} // namespace
