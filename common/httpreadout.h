// The read-out road that the ACTi, Axis and Sony drivers share: port
// defaults, one GET per page with Basic credentials, the line parse of a page
// into the driver's params map, required keys, bounded copies into the record
// and the final address check.
#pragma once

#include "deviceinfointerface.h"
#include "httprequest.h"

#include <cstddef>
#include <map>
#include <string>

typedef std::map<std::string, std::string> READOUT_PARAMS;

enum : unsigned
{
    READOUT_LINE_MAX = 259,     // bytes of one page line
    READOUT_TEXT_MAX = 62,      // characters of address, user, password, model
    READOUT_MAC_MAX = 30,       // characters of the MAC text
    READOUT_TIMEOUT = 7000,     // ms per request
};

// How a page writes its lines: "key<S>value" or "key[=]<S>value<S>".
enum EReadoutLineForm
{
    LINE_PLAIN,
    LINE_QUOTED,
};

// Splits a page into params (emptied first), line by line:
// - a line of more than READOUT_LINE_MAX bytes is skipped to its LF;
// - a line that begins with "#" is a comment;
// - the first line without the separator ends the parse (an empty line too);
// - plain: the key before the first separator, the value after it, each
//   without one trailing CR;
// - quoted: the key before the first separator without one trailing CR or
//   "=", the value up to the next separator (or the end of the line);
// - the first line with a key wins.
void ParseReadoutLines(const char* szBody, char cSeparator, EReadoutLineForm eForm, READOUT_PARAMS& params);

// The value of exactly this key, or null. Belongs to the map.
const char* ReadoutValue(const READOUT_PARAMS& params, const char* szKey);

// The values of the keys, in their order, as wide text (the calling thread's
// code page); false at the first key that is missing. An empty value counts.
bool ReadoutValues(const READOUT_PARAMS& params, const char* const* pKeys, size_t nKeys, std::wstring* pValues);

template <size_t N>
bool ReadoutValues(const READOUT_PARAMS& params, const char* const (&keys)[N], std::wstring (&values)[N])
{
    return ReadoutValues(params, keys, N, values);
}

// Zeroes a field of nFieldChars characters and copies at most nMaxChars
// characters of the text into it.
void CopyReadoutText(wchar_t* pField, size_t nFieldChars, const wchar_t* szText, size_t nMaxChars);

template <size_t N>
void CopyReadoutText(wchar_t (&field)[N], const std::wstring& strText, size_t nMaxChars)
{
    CopyReadoutText(field, N, strText.c_str(), nMaxChars);
}

// A decimal port number the way _wtoi reads it, cut to 16 bits.
unsigned short ReadoutPort(const std::wstring& strValue);

// The MAC text cut to nMaxChars and, when it then has at least 12
// characters, the MAC bytes from its first twelve; else the bytes stay.
void SetReadoutMac(_DEVICE_INFO_W* pInfo, const std::wstring& strMac, size_t nMaxChars);

// The MAC bytes from the first 12 characters of the record's MAC text, two
// hexadecimal digits each; a shorter text leaves the bytes as they are.
void SetReadoutMacBytes(_DEVICE_INFO_W* pInfo);

// The address a device should report when asked at szAddress: the asked
// text, or the first address of an asked host name (a failed look-up keeps
// the text). Resolves: call it outside any lock. Needs Windows Sockets.
std::wstring ResolveReadoutAddress(const wchar_t* szAddress);

// Model number of a model name: the family class in the high 16 bits, the
// 1-based index of the name in the family's list (exact, case-sensitive)
// in the low ones, 0 for any other or a null name.
unsigned ReadoutModelNumber(unsigned nClass, const char* szModel, const char* const* pNames, size_t nNames);

template <size_t N>
unsigned ReadoutModelNumber(unsigned nClass, const char* szModel, const char* const (&names)[N])
{
    return ReadoutModelNumber(nClass, szModel, names, N);
}

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ of the text in the
// calling thread's code page.
std::wstring PercentEncodeW(const wchar_t* szText);

// One read-out on the road: the HTTP client of the call and the record.
// Creating it writes the port defaults and sets the proxy.
class CHttpReadout
{
public:
    CHttpReadout(const _CONNECT_INFO& conn, _DEVICE_INFO_W* pInfo, unsigned short nRtspPort);
    CHttpReadout(const CHttpReadout&) = delete;
    CHttpReadout& operator=(const CHttpReadout&) = delete;

    // GET of one page with the caller's credentials: NIVORA_OK with the body
    // (valid until the next request), NIVORA_READ_FAILED when the request
    // failed or the body is empty (szEmptyTrace is written),
    // NIVORA_READ_LOGIN_REFUSED on a 401.
    int GetPage(const wchar_t* szPath, const char* szEmptyTrace, const char*& szBody);

    // The address the device should report: the asked one, or the first
    // address of an asked host name. Resolves: call it outside the lock.
    std::wstring ExpectedAddress() const;

    // The asked address, user and password into the record.
    void CopyLogin();

    // NIVORA_OK when the reported address is the expected one, character by
    // character; else NIVORA_READ_OTHER_ADDRESS.
    static int CheckAddress(const std::wstring& strReported, const std::wstring& strExpected);

private:
    CHTTPRequest m_http;
    const _CONNECT_INFO& m_conn;
    _DEVICE_INFO_W* m_pInfo;
};
