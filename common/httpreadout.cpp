/*
 * Fetches a device page over HTTP, splits its text into a map of keys and values, and converts
 * values for a _DEVICE_INFO_W record. CHttpReadout holds the client and the login of one read-out,
 * while the free functions do the parsing and conversion and keep no state of their own. A body
 * from GetPage has to be parsed before the next request, which invalidates it; the map holds
 * copies and outlasts it. The final check compares a reported address with the resolved one.
 */
#include "httpreadout.h"

#include "textutil.h"
#include "trace.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

const wchar_t* OrEmpty(const wchar_t* szText) { return szText ? szText : L""; }

bool IsUnreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

void DropLast(std::string& strText, char c1, char c2)
{
    if (!strText.empty() && (strText.back() == c1 || strText.back() == c2))
        strText.pop_back();
}

} // namespace

void ParseReadoutLines(const char* szBody, char cSeparator, EReadoutLineForm eForm, READOUT_PARAMS& params)
{
    params.clear();
    if (szBody == nullptr)
        return;
    const char* p = szBody;
    for (;;)
    {
        const char* pLine = p;
        // A line of exactly 259 bytes is kept; one with a 260th byte other than LF is too long. A
        // trailing CR counts as a byte.
        while (*p != '\0' && *p != '\n' && static_cast<size_t>(p - pLine) < READOUT_LINE_MAX)
            ++p;
        if (*p != '\0' && *p != '\n')
        {
            // Longer than a line may be: skipped whole.
            while (*p != '\0' && *p != '\n')
                ++p;
            if (*p == '\0')
                return;
            ++p;
            continue;
        }
        const std::string strLine(pLine, p);
        if (!strLine.empty() && strLine[0] == '#')
        {
            if (*p == '\0')
                return;
            ++p;
            continue;
        }
        // A body that ends with LF leaves an empty last line, which has no separator and so ends
        // the parse here.
        const size_t nSep = strLine.find(cSeparator);
        if (nSep == std::string::npos)
            return;
        std::string strKey = strLine.substr(0, nSep);
        std::string strValue;
        if (eForm == LINE_PLAIN)
        {
            // With = as separator, the line a=b=c gives key a and value b=c, since only the first
            // separator splits.
            DropLast(strKey, '\r', '\r');
            strValue = strLine.substr(nSep + 1);
            DropLast(strValue, '\r', '\r');
        }
        else
        {
            // With a double quote as separator, name="cam" gives the key name= at first, which
            // loses its = here; the value cam ends at the second quote.
            DropLast(strKey, '\r', '=');
            const size_t nEnd = strLine.find(cSeparator, nSep + 1);
            strValue = strLine.substr(nSep + 1, nEnd == std::string::npos ? std::string::npos : nEnd - nSep - 1);
        }
        // emplace does not replace an existing entry, which is what makes the first line with a
        // key win.
        params.emplace(std::move(strKey), std::move(strValue));
        if (*p == '\0')
            return;
        ++p;
    }
}

const char* ReadoutValue(const READOUT_PARAMS& params, const char* szKey)
{
    if (szKey == nullptr)
        return nullptr;
    auto pos = params.find(szKey);
    return pos == params.end() ? nullptr : pos->second.c_str();
}

bool ReadoutValues(const READOUT_PARAMS& params, const char* const* pKeys, size_t nKeys, std::wstring* pValues)
{
    for (size_t i = 0; i < nKeys; ++i)
    {
        const char* szValue = ReadoutValue(params, pKeys[i]);
        // Values found before the missing key are already stored, so the array is complete only
        // when the answer is true.
        if (szValue == nullptr)
            return false;
        pValues[i] = AnsiToWide(szValue);
    }
    return true;
}

void CopyReadoutText(wchar_t* pField, size_t nFieldChars, const wchar_t* szText, size_t nMaxChars)
{
    // With a size of 0, nFieldChars - 1 below would wrap round to a huge limit.
    if (nFieldChars == 0)
        return;
    wmemset(pField, L'\0', nFieldChars);
    // Keeps the last character for the terminator: a field of 32 with a limit of 40 takes at most
    // 31 characters.
    if (nMaxChars > nFieldChars - 1)
        nMaxChars = nFieldChars - 1;
    if (szText)
        wmemcpy(pField, szText, wcsnlen(szText, nMaxChars));
}

unsigned short ReadoutPort(const std::wstring& strValue)
{
    // The cut keeps the low 16 bits, so 65616 becomes 80; text that does not start with a number
    // gives 0.
    return static_cast<unsigned short>(_wtoi(strValue.c_str()));
}

void SetReadoutMac(_DEVICE_INFO_W* pInfo, const std::wstring& strMac, size_t nMaxChars)
{
    CopyReadoutText(pInfo->szMac, strMac, nMaxChars);
    SetReadoutMacBytes(pInfo);
}

void SetReadoutMacBytes(_DEVICE_INFO_W* pInfo)
{
    const size_t nChars = sizeof(pInfo->szMac) / sizeof(pInfo->szMac[0]);
    if (wcsnlen(pInfo->szMac, nChars) < 12)
        return;
    memset(pInfo->abMac, 0, sizeof(pInfo->abMac));
    for (int i = 0; i < 6; ++i)
    {
        // Pairs are taken at fixed positions, so the text must be bare digits without separators:
        // for i = 1, characters 2 and 3, say 1A, give 26.
        wchar_t szTemp[3] = {pInfo->szMac[2 * i], pInfo->szMac[2 * i + 1], L'\0'};
        wchar_t* pEnd = nullptr;
        pInfo->abMac[i] = static_cast<unsigned char>(_wcstoi64(szTemp, &pEnd, 16) & 0xFF);
    }
}

std::wstring ResolveReadoutAddress(const wchar_t* szAddress)
{
    const std::string s_ip = WideToAnsi(OrEmpty(szAddress));
    std::wstring strIP = OrEmpty(szAddress);
    const unsigned char c = s_ip.empty() ? 0 : static_cast<unsigned char>(s_ip[0]);
    // Only a leading letter marks a host name; text that begins with a digit is kept without a
    // look-up.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
    {
        const hostent* pHost = gethostbyname(s_ip.c_str());
        if (pHost && pHost->h_addrtype == AF_INET && pHost->h_length == sizeof(in_addr) && pHost->h_addr_list &&
            pHost->h_addr_list[0])
        {
            in_addr addr;
            memcpy(&addr, pHost->h_addr_list[0], sizeof(addr));
            // inet_ntoa answers a buffer that a later Winsock call on this thread may reuse, so
            // the text is copied at once.
            strIP = AnsiToWide(inet_ntoa(addr));
        }
    }
    return strIP;
}

unsigned ReadoutModelNumber(unsigned nClass, const char* szModel, const char* const* pNames, size_t nNames)
{
    unsigned nIndex = 0;
    for (size_t i = 0; szModel != nullptr && i < nNames && nIndex == 0; ++i)
        if (strcmp(szModel, pNames[i]) == 0)
            nIndex = static_cast<unsigned>(i + 1);
    // Class 3 and the second name in the list give 0x00030002; without a match the low half stays
    // 0.
    return (nClass << 16) | nIndex;
}

std::wstring PercentEncodeW(const wchar_t* szText)
{
    static const wchar_t kHex[] = L"0123456789ABCDEF";
    std::wstring strOut;
    // The unsigned type keeps c >> 4 between 0 and 15, so the byte 0xE9 becomes %E9; a signed char
    // would make the index negative.
    for (unsigned char c : WideToAnsi(OrEmpty(szText)))
    {
        if (IsUnreserved(c))
        {
            strOut += static_cast<wchar_t>(c);
        }
        else
        {
            strOut += L'%';
            strOut += kHex[c >> 4];
            strOut += kHex[c & 0x0F];
        }
    }
    return strOut;
}

// Keeps a reference to conn and the bare pInfo pointer, so both must outlive the object, and pInfo
// must not be null because the defaults are written through it at once.
CHttpReadout::CHttpReadout(const _CONNECT_INFO& conn, _DEVICE_INFO_W* pInfo, unsigned short nRtspPort)
    : m_conn(conn), m_pInfo(pInfo)
{
    pInfo->nHttpPort = 80;
    pInfo->nHttpsPort = 443;
    pInfo->nPtzPort = 7000;
    pInfo->nRtspPort = nRtspPort;
    if (conn.szProxyHost)
        m_http.SetProxyW(conn.szProxyHost, static_cast<int>(conn.nProxyPort), conn.szProxyUser,
                         conn.szProxyPassword);
}

int CHttpReadout::GetPage(const wchar_t* szPath, const char* szEmptyTrace, const char*& szBody)
{
    szBody = nullptr;
    if (!m_http.RequestW(m_conn.szAddress, szPath, static_cast<unsigned short>(m_conn.nPort), nullptr, 0,
                         CHTTPRequest::HTTP_GET, m_conn.szUser, m_conn.szPassword, m_conn.nSsl, READOUT_TIMEOUT))
        return NIVORA_READ_FAILED;
    // Tested before the body, because a refused login can bring a page of text that would
    // otherwise pass as content. Other status codes are not told apart; for them only the body
    // counts.
    if (m_http.GetStatusCode() == 401)
        return NIVORA_READ_LOGIN_REFUSED;
    const char* szText = m_http.GetBody();
    if (szText == nullptr || *szText == '\0')
    {
        NV_TRACE("%s", szEmptyTrace);
        return NIVORA_READ_FAILED;
    }
    szBody = szText;
    return NIVORA_OK;
}

std::wstring CHttpReadout::ExpectedAddress() const
{
    return ResolveReadoutAddress(m_conn.szAddress);
}

void CHttpReadout::CopyLogin()
{
    // OrEmpty is needed because the copy goes through a std::wstring, which cannot be built from
    // null.
    CopyReadoutText(m_pInfo->szAddress, OrEmpty(m_conn.szAddress), READOUT_TEXT_MAX);
    CopyReadoutText(m_pInfo->szUser, OrEmpty(m_conn.szUser), READOUT_TEXT_MAX);
    CopyReadoutText(m_pInfo->szPassword, OrEmpty(m_conn.szPassword), READOUT_TEXT_MAX);
}

int CHttpReadout::CheckAddress(const std::wstring& strReported, const std::wstring& strExpected)
{
    // This is a comparison of text, not of numeric addresses, so a part written 010 does not match
    // 10.
    return strReported == strExpected ? NIVORA_OK : NIVORA_READ_OTHER_ADDRESS;
}
