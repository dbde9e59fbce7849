// The common result record formatter: escaping, the control bytes XML
// forbids, and records that a strict parser (MSXML) reads.
#include "platform.h"
#include "deviceinfo.h"
#include "resultrecord.h"
#include "searchobject.h"
#include "xml.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The same text goes into an attribute and into element content, so one record checks the escaping
// in both places.
const char kTemplate[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><r v=\"%s\">%s</r>";

// The text is passed as a C string and so ends at its first zero byte. The template takes 51
// characters and the longest escaped text here 23, used twice, so 97 of the 256 bytes are filled.
std::string Format(const std::string& sText)
{
    char szOut[256];
    FormatResultRecord(szOut, sizeof(szOut), kTemplate, sText.c_str(), sText.c_str());
    return szOut;
}

std::string Hex(const std::string& s)
{
    std::string sOut;
    char sz[4];
    // The unsigned type keeps bytes from 0x80 up from being sign-extended: 0xE9 prints as "E9 ".
    // Two digits, the blank and the terminator fill sz.
    for (unsigned char c : s)
    {
        snprintf(sz, sizeof(sz), "%02X ", c);
        sOut += sz;
    }
    return sOut;
}

bool ForbiddenInXml(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

} // namespace

TEST(ResultRecord, EveryByteIsEscapedDroppedOrKept)
{
    // Zero is left out because it would end the text instead of being formatted.
    for (int n = 1; n < 256; ++n)
    {
        const char c = static_cast<char>(n);
        std::string sExpected;
        switch (c)
        {
        case '&': sExpected = "&amp;"; break;
        case '<': sExpected = "&lt;"; break;
        case '>': sExpected = "&gt;"; break;
        case '"': sExpected = "&quot;"; break;
        // A forbidden byte leaves sExpected empty, so 0x01 between "a" and "z" must give "az";
        // 0x7F and the bytes above it are kept as they are.
        default:
            if (!ForbiddenInXml(static_cast<unsigned char>(n)))
                sExpected = std::string(1, c);
            break;
        }
        const std::string sField = "a" + sExpected + "z";
        EXPECT_EQ(Hex("<?xml version=\"1.0\" encoding=\"UTF-8\" ?><r v=\"" + sField + "\">" + sField + "</r>"),
                  Hex(Format(std::string("a") + c + "z")))
            << "byte 0x" << std::hex << n;
    }
}

TEST(ResultRecord, RecordsWithDeviceTextsParse)
{
    struct
    {
        // Some literals are split because a hex escape takes every hex digit that follows: in
        // "\x01" "cam" the c would otherwise join the escape.
        const char* szSent;    // a device text
        const wchar_t* szText; // what a parser reads from the element
    } const cases[] = {
        {"\x01" "cam\x02", L"cam"},
        {"a\x08\x0b\x0c" "b", L"ab"},
        {"\x0e\x10\x1b[0m\x1f", L"[0m"},
        {"tab\tlf\ncr\r.", L"tab\tlf\ncr\n."}, // the parser reads CR as LF
        {"del\x7f", L"del\x7f"},
        {"q\"a&l<g>", L"q\"a&l<g>"},
        {"caf\xc3\xa9 \xed\x95\x9c", L"caf\xe9 \xd55c"},
        {"\x01\x02\x03\x04\x05\x06\x07", L""},
    };
    CXML xml;
    for (const auto& c : cases)
    {
        const std::string sRecord = Format(c.szSent);
        SCOPED_TRACE(Hex(sRecord));
        ASSERT_EQ(TRUE, xml.LoadXML(sRecord.c_str()));
        IXMLDOMElementPtr pRoot = xml.GetRootElement();
        ASSERT_TRUE(pRoot != nullptr);
        EXPECT_EQ(c.szText, BstrToWString(DomText(pRoot)));
        std::wstring sAttribute = c.szText; // attribute values read TAB and LF as blanks
        // For the case with TAB, LF and CR the element reads "tab\tlf\ncr\n." and the attribute
        // "tab lf cr .": the CR has already become LF in szText, so it turns into a blank as well.
        for (wchar_t& ch : sAttribute)
            if (ch == L'\t' || ch == L'\n')
                ch = L' ';
        EXPECT_EQ(sAttribute, CXML::GetAttribute(pRoot, L"v"));
    }
}

TEST(ResultRecord, FamilyRecordWithControlBytesParses)
{
    // A Velmar reply whose untrimmed fields hold control bytes, through the
    // search object as the host receives it.
    _VELMAR_DISCOVERY_MSG msg;
    // Zeroing makes every field that is not set below an empty, terminated text.
    memset(&msg, 0, sizeof(msg));
    msg.command = VELMAR_CMD_REPLY;
    strcpy(msg.name, "cam");
    strcpy(msg.mac, "00:1C:63:00:00:01");
    strcpy(msg.ip, "10.0.0.2");
    strcpy(msg.rtsp_port, "554\x07");
    strcpy(msg.ssl, "\x1b" "0");
    strcpy(msg.cam_name, "lobby\x01\x02 \xed\x95\x9c");
    strcpy(msg.linklocal_ip, "169.254.1.2\x1f");

    // The user value is a 32-bit long on x64 too: it cannot carry a pointer.
    static std::string sReceived;
    // A member of a local class cannot use the automatic variables of the function around it, so
    // sReceived is static. The text is copied during the call and read after it.
    struct CHost
    {
        static void __stdcall OnResult(unsigned nVendor, char* szXml, long lUser)
        {
            sReceived.assign(szXml);
        }
    };
    CNivora search;
    // A mask of 0 starts no driver but still stores the callback, so the only report is the one
    // made by hand below.
    search.StartSearch(0, &CHost::OnResult, 0, 0);
    // The record is built and the callback run before this returns, which is why sReceived can be
    // read without waiting.
    CNivora::OnDeviceFound(DEVICE_TYPE_VELMAR, &msg, sizeof(msg), DEVICE_STATUS_NEW, &search);
    SCOPED_TRACE(Hex(sReceived));
    // The blanks and quotes in the searched text pin the whole value: a remaining 0x07 after 554
    // would make the search fail.
    EXPECT_NE(std::string::npos, sReceived.find(" video_port=\"554\" "));
    EXPECT_NE(std::string::npos, sReceived.find(" cam_name=\"lobby \xed\x95\x9c\" "));

    CXML xml;
    ASSERT_EQ(TRUE, xml.LoadXML(sReceived.c_str()));
    IXMLDOMNodePtr pInfo = CXML::FindChildNode(xml.GetRootElement(), L"info");
    EXPECT_EQ(L"0", CXML::GetAttribute(pInfo, L"ssl"));
    EXPECT_EQ(L"lobby \xd55c", CXML::GetAttribute(pInfo, L"cam_name"));
    EXPECT_EQ(L"169.254.1.2", CXML::GetAttribute(pInfo, L"linklocal_ip"));
}
