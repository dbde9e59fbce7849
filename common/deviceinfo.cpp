#include "deviceinfo.h"

#include "httpreadout.h"
#include "httprequest.h"
#include "keyvalueparser.h"
#include "resultrecord.h"
#include "textutil.h"
#include "trace.h"
#include "velmarmodelnumbers.h"
#include "velmarmodels.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

namespace {

const DRIVER_BEHAVIOUR kVelmarBehaviour = {
    1,     // Start on a running driver
    1,     // Stop on a stopped driver
    false, // no keep-running flag
    true,  // the thread body runs under the fault guard
    false, // a failed open is not looked at: the sends reach no socket
    false, // nor is the first probe's result
    true,  // a failed resend ends the loop
    true,  // Stop closes the socket set first
    false, // the end trace comes before the close
};

const DWORD kProbeInterval = 3000;

// The twelve places are filled in the order of the arguments in FormatVelmarResult; video_port
// takes the record's rtsp_port. Ports are texts here too, hence %s throughout.
const char kResultTemplate[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><discovery ver=\"1.0\"><info mf=\"VeLMAR\" ip=\"%s\" mac=\"%s\" "
    "name=\"%s\" model=\"%s\" customer_model=\"%s\" video_port=\"%s\" http_port=\"%s\" https_port=\"%s\" "
    "ssl=\"%s\" fw=\"%s\" linklocal_ip=\"%s\" cam_name=\"%s\" /></discovery>";

// Its eight places begin with the MAC and then the address, the reverse of the template above.
const char kListEntryTemplate[] =
    "<message cmd=\"discovery\" error=\"0\" mac=\"%s\" ip=\"%s\" rtsp_port=\"%s\" http_port=\"%s\" "
    "https_port=\"%s\" ssl=\"%s\" model=\"%s\" name=\"%s\" msg=\"\" do=\"\" />";

// A field as text: up to its first NUL, which may lie in a later field.
// Records are built with a NUL in their last byte.
const char* Text(const char* pField) { return pField; }

// Copies a text into a field, cut to leave at least one NUL behind it.
void CopyField(char* pField, size_t cbField, const char* szText)
{
    // Zeroing first supplies the NUL and clears the rest of the field; a null text leaves it
    // empty. cbField must be at least 1.
    memset(pField, 0, cbField);
    if (szText)
        memcpy(pField, szText, strnlen(szText, cbField - 1));
}

bool SameText(const char* a, const char* b) { return strcmp(a, b) == 0; }

} // namespace

size_t FormatVelmarResult(const _VELMAR_DISCOVERY_MSG& msg, char* szOut, size_t cbOut)
{
    return FormatResultRecord(szOut, cbOut, kResultTemplate, Text(msg.ip), Text(msg.mac), Text(msg.name),
                              Text(msg.model), Text(msg.customer_model), Text(msg.rtsp_port), Text(msg.http_port),
                              Text(msg.https_port), Text(msg.ssl), Text(msg.fw), Text(msg.linklocal_ip),
                              Text(msg.cam_name));
}

CVelmarDevice::CVelmarDevice() : CDiscoveryDriver(DEVICE_TYPE_VELMAR, kProbeInterval, kVelmarBehaviour)
{
    LoadCatalogue();
}

CVelmarDevice::~CVelmarDevice()
{
    // Both calls belong in this destructor: once it is done, the driver's virtual steps and
    // m_devices of this class no longer exist.
    Stop();
    Close();
}

void CVelmarDevice::LoadCatalogue()
{
    // ModelList.xml beside the host's executable; without it the catalogue
    // stays empty.
    m_modelDefine.LoadFromModuleFolder();
}

// ---------------------------------------------------------------- read-out

struct CVelmarDevice::_CONFIG_VALUES
{
    // Copies of the page's values, taken under the lock. The later requests run without the lock,
    // while another read may replace m_params.
    std::string strModel;
    std::string strRtspPort;
    std::string strHttpPort;
    std::string strHttpsPort;
    std::string strMac;
};

namespace {

// Results of GetDeviceInfo. A result other than READ_OK can still come with a partly or fully
// filled record.
enum
{
    READ_OK = 0,
    READ_FAILED = 102,
    READ_LOGIN_REFUSED = 103,
    READ_OTHER_ADDRESS = 104,
    READ_NOT_SUPPORTED = 107,
};

const DWORD kConfigTimeout = 7000;
const DWORD kNetworkPageTimeout = 17000;
const DWORD kEncoderTimeout = 15000;
const size_t kConfigLineMax = 259;

enum EReadRoad
{
    ROAD_HMODEL,
    ROAD_SMODEL,
    ROAD_EMODEL,
    ROAD_SNMODEL,
    ROAD_UNSUPPORTED,
};

// The comparison is exact and case-sensitive; an empty or unknown type ends as ROAD_UNSUPPORTED.
EReadRoad RoadOfType(const std::wstring& strType)
{
    if (strType == L"EModel")
        return ROAD_EMODEL;
    if (strType == L"HModel")
        return ROAD_HMODEL;
    if (strType == L"SModel")
        return ROAD_SMODEL;
    if (strType == L"SNModel")
        return ROAD_SNMODEL;
    return ROAD_UNSUPPORTED;
}

const wchar_t* OrEmpty(const wchar_t* szText) { return szText ? szText : L""; }

// Zeroes a wide field of nChars characters and copies the text into it, cut
// to nChars - 1 characters.
void CopyText(wchar_t* pField, size_t nChars, const wchar_t* szText)
{
    // wcsncpy writes no terminator when it cuts the text, so the zeroed last character serves as
    // one: a field of 64 keeps 63.
    wmemset(pField, L'\0', nChars);
    if (szText)
        wcsncpy(pField, szText, nChars - 1);
}

void CopyText(wchar_t* pField, size_t nChars, const std::wstring& strText)
{
    CopyText(pField, nChars, strText.c_str());
}

unsigned short ReadoutPort(const std::string& strValue)
{
    // Text without a leading number gives 0, and only the low 16 bits are kept: "65616" becomes
    // 80.
    return static_cast<unsigned short>(atoi(strValue.c_str()));
}

// application/x-www-form-urlencoded form of a text's UTF-8 bytes.
std::string FormUrlEncode(const wchar_t* szText)
{
    static const char kHex[] = "0123456789ABCDEF";
    const std::string strUtf8 = WideToUtf8(szText);
    std::string strOut;
    // Room for the worst case, in which each byte becomes a percent sign and two digits.
    strOut.reserve(strUtf8.size() * 3);
    // Unsigned, because a negative char shifted right by 4 would index outside kHex.
    for (unsigned char c : strUtf8)
    {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_')
            strOut += static_cast<char>(c);
        else if (c == ' ')
            strOut += '+';
        else
        {
            // "a b&" comes out as "a+b%26"; a character of two UTF-8 bytes gives two such triples.
            strOut += '%';
            strOut += kHex[c >> 4];
            strOut += kHex[c & 0x0F];
        }
    }
    return strOut;
}

} // namespace

void CVelmarDevice::ParseConfigLines(const char* szBody, std::map<std::string, std::string>& params)
{
    params.clear();
    if (szBody == nullptr)
        return;
    char buf[kConfigLineMax + 1];
    const char* p = szBody;
    while (*p != '\0')
    {
        size_t n = 0;
        while (*p != '\0' && *p != '\n' && n < kConfigLineMax)
            buf[n++] = *p++;
        buf[n] = '\0';
        // An empty line is skipped here, before the search for '=' would end the parse.
        if (n == 0 && *p == '\n')
        {
            ++p;
            continue;
        }
        // The first line without '=' ends the parse and keeps the entries read so far. A line
        // holding just a carriage return counts as such a line.
        const char* pEqual = static_cast<const char*>(memchr(buf, '=', n));
        if (pEqual == nullptr)
            return;
        // A carriage return directly before '=' is not part of the key. The value is taken as it
        // stands, including one at the end of the line.
        size_t nKey = static_cast<size_t>(pEqual - buf);
        if (nKey > 0 && buf[nKey - 1] == '\r')
            --nKey;
        // emplace does not overwrite, so the first of two equal keys wins.
        params.emplace(std::string(buf, nKey), std::string(pEqual + 1, static_cast<const char*>(buf + n)));
        if (*p != '\0')
            ++p;
    }
}

std::wstring CVelmarDevice::MacTextFromPage(const wchar_t* szBody)
{
    const std::wstring strBody = OrEmpty(szBody);
    const size_t nFirst = strBody.find(L'"');
    const size_t nLast = strBody.rfind(L'"');
    // With no quote, or just one, there is nothing between quotes and the result is empty.
    if (nFirst == std::wstring::npos || nLast == nFirst)
        return std::wstring();
    std::wstring strMac;
    for (size_t i = nFirst + 1; i < nLast; ++i)
    {
        // Everything between the first and the last quote is kept except colons, in upper case:
        // "00:1a:2b" becomes 001A2B.
        wchar_t c = strBody[i];
        if (c == L':')
            continue;
        strMac += static_cast<wchar_t>(towupper(c));
    }
    return strMac;
}

std::string CVelmarDevice::BuildLoginBody(const wchar_t* szUser, const wchar_t* szPassword)
{
    // Both values are encoded, so an '&' or '=' in a password cannot be taken for a separator of
    // the form.
    return "app=get&user=" + FormUrlEncode(szUser) + "&pwd=" + FormUrlEncode(szPassword);
}

const char* CVelmarDevice::GetConfigValue(const char* szKey)
{
    // Reads m_params, which the next read clears; call it and use the result with
    // CDiscoveryDriver::m_cs held.
    return ReadoutValue(m_params, szKey);
}

int CVelmarDevice::GetDeviceInfo(_CONNECT_INFO* pConnect, int nFlags, _DEVICE_INFO_W* pInfo)
{
    CHTTPRequest http;
    const _CONNECT_INFO& conn = *pConnect;

    // Defaults that remain when the read ends early or a road does not set the field. nStreamIndex
    // is left alone because it is the caller's input. The lengths below have to match the field
    // sizes, as do those given to CopyText later.
    pInfo->nHttpPort = 80;
    pInfo->nHttpsPort = 443;
    pInfo->nPtzPort = 7000;
    pInfo->nRtspPort = 7070;
    pInfo->nPtz = 0;
    wmemset(pInfo->szAddress, L'\0', 64);
    wmemset(pInfo->szStreamPath, L'\0', 64);
    wmemset(pInfo->szMac, L'\0', 32);
    wmemset(pInfo->szModel, L'\0', 64);
    wmemset(pInfo->szUser, L'\0', 64);
    wmemset(pInfo->szPassword, L'\0', 64);
    wmemset(pInfo->szOptions, L'\0', 1024);
    wmemset(pInfo->szPtzOptions, L'\0', 512);

    // Set before the first request; the same object also carries the requests of the model roads.
    if (conn.szProxyHost)
        http.SetProxyW(conn.szProxyHost, static_cast<int>(conn.nProxyPort), conn.szProxyUser, conn.szProxyPassword);

    if (!http.RequestW(conn.szAddress, L"/config.txt", static_cast<unsigned short>(conn.nPort), nullptr, 0,
                       CHTTPRequest::HTTP_GET, conn.szUser, conn.szPassword, conn.nSsl, kConfigTimeout))
        return READ_FAILED;
    // Set only after the first page has arrived; ReadStreamingModel takes its value for the second
    // request from here.
    pInfo->nSsl = conn.nSsl;

    _CONFIG_VALUES config;
    EReadRoad eRoad;
    {
        // Taken after the request, so a slow device does not hold up GetDeviceListXml or another
        // read while the page loads.
        CLockGuard lock(CDiscoveryDriver::m_cs);
        ParseConfigLines(http.GetBody(), m_params);

        if (const char* szOptions = GetConfigValue("options"))
        {
            CopyText(pInfo->szOptions, 1024, AnsiToWide(szOptions));
            // A plain substring test: "PTZ" anywhere in the options, in capitals, sets the flag.
            if (strstr(szOptions, "PTZ") != nullptr)
                pInfo->nPtz = 1;
        }
        if (const char* szPtzOptions = GetConfigValue("m_ptz_option"))
            CopyText(pInfo->szPtzOptions, 512, AnsiToWide(szPtzOptions));

        const char* szModel = GetConfigValue("model");
        // A page without a model entry counts as a failed read, since nothing else can choose the
        // road.
        if (szModel == nullptr)
            return READ_FAILED;
        pInfo->nModelNumber = GetModelNumber(szModel);

        // The built-in table is asked only when no catalogue was loaded; the two are never
        // combined.
        if (m_modelDefine.IsLoaded())
            eRoad = RoadOfType(m_modelDefine.GetModelTypeName(AnsiToWide(szModel)));
        else
            eRoad = RoadOfType(AnsiToWide(VelmarBuiltInModelType(szModel)));

        // Turns a missing key into an empty text, as a std::string must not be built from null.
        // Its port then reads as 0.
        auto value = [this](const char* szKey) {
            const char* szValue = GetConfigValue(szKey);
            return std::string(szValue ? szValue : "");
        };
        config.strModel = szModel;
        config.strRtspPort = value("rtsp_port");
        config.strHttpPort = value("http_port");
        config.strHttpsPort = value("https_port");
        config.strMac = value("mac");
    }

    switch (eRoad)
    {
    case ROAD_HMODEL:
    case ROAD_SMODEL:
        return ReadStreamingModel(http, conn, config, eRoad == ROAD_SMODEL, pInfo);
    case ROAD_EMODEL:
        return ReadEncoderModel(http, conn, config, nFlags, pInfo);
    case ROAD_SNMODEL:
        // This type is filled from the configuration page alone, without a second request. The
        // stream address stays empty, the RTSP port keeps its default, and the result still says
        // not supported.
        pInfo->nHttpPort = ReadoutPort(config.strHttpPort);
        pInfo->nHttpsPort = ReadoutPort(config.strHttpsPort);
        CopyText(pInfo->szUser, 64, OrEmpty(conn.szUser));
        CopyText(pInfo->szPassword, 64, OrEmpty(conn.szPassword));
        CopyText(pInfo->szModel, 64, AnsiToWide(config.strModel));
        CopyText(pInfo->szMac, 32, AnsiToWide(config.strMac));
        return READ_NOT_SUPPORTED;
    default:
        return READ_NOT_SUPPORTED;
    }
}

// "HModel" and "SModel": ports and MAC from the configuration page, the
// address confirmed by the network page behind Basic credentials.
int CVelmarDevice::ReadStreamingModel(CHTTPRequest& http, const _CONNECT_INFO& conn, const _CONFIG_VALUES& config,
                                      bool bSModel, _DEVICE_INFO_W* pInfo)
{
    // The record is filled before the second request, so a refused login or a different address
    // still leaves the caller the values of the configuration page.
    CopyText(pInfo->szAddress, 64, OrEmpty(conn.szAddress));
    CopyText(pInfo->szStreamPath, 64, bSModel ? L"/1/stream1" : L"/1/stream0");
    pInfo->nRtspPort = ReadoutPort(config.strRtspPort);
    pInfo->nHttpPort = ReadoutPort(config.strHttpPort);
    pInfo->nHttpsPort = ReadoutPort(config.strHttpsPort);
    // These models have no PTZ port of their own in the record; the HTTP port stands in for it.
    pInfo->nPtzPort = pInfo->nHttpPort;
    CopyText(pInfo->szUser, 64, OrEmpty(conn.szUser));
    CopyText(pInfo->szPassword, 64, OrEmpty(conn.szPassword));
    CopyText(pInfo->szModel, 64, AnsiToWide(config.strModel));
    CopyText(pInfo->szMac, 32, AnsiToWide(config.strMac));
    SetReadoutMacBytes(pInfo);

    // Index 0 to 4 maps to stream0 to stream4 for HModel, and 0 to 1 maps to stream1 to stream2
    // for SModel. Any other index keeps the default path set above.
    const unsigned nStream = pInfo->nStreamIndex;
    std::wstring strPath;
    if (!bSModel && nStream <= 4)
        FormatStringW(strPath, L"/1/stream%d", static_cast<int>(nStream));
    else if (bSModel && nStream <= 1)
        FormatStringW(strPath, L"/1/stream%d", static_cast<int>(nStream + 1));
    if (!strPath.empty())
        CopyText(pInfo->szStreamPath, 64, strPath);

    // The caller's own credentials, not the record's copies cut to 63
    // characters.
    static const char szPostData[8] = "app=get";
    // Seven bytes: the terminator of the array is not sent.
    if (!http.RequestW(conn.szAddress, L"/system/network.php", static_cast<unsigned short>(conn.nPort), szPostData,
                       7, CHTTPRequest::HTTP_POST, conn.szUser, conn.szPassword, pInfo->nSsl, kNetworkPageTimeout))
        return READ_FAILED;
    // Any status other than 200 is reported as a refused login, whatever its cause.
    if (http.GetStatusCode() != 200)
        return READ_LOGIN_REFUSED;

    CKeyValueParser sr;
    sr.Parse(http.GetBodyW(), L'=', L'&');
    const std::string s_ip = WideToAnsi(OrEmpty(conn.szAddress));
    const std::wstring strIP = ResolveReadoutAddress(conn.szAddress);
    // The page must name the address that was asked, or the answer came from a device set up for
    // another one. A request to a 169.254 address is let through, since the page may then name the
    // device's regular address.
    if (sr.GetValue(L"net_ip") != strIP && s_ip.compare(0, 7, "169.254") != 0)
        return READ_OTHER_ADDRESS;
    return READ_OK;
}

// "EModel": a form login that carries user and password in its body, then
// the MAC page.
int CVelmarDevice::ReadEncoderModel(CHTTPRequest& http, const _CONNECT_INFO& conn, const _CONFIG_VALUES& config,
                                    int nFlags, _DEVICE_INFO_W* pInfo)
{
    // The credentials travel in this body, so both requests below pass null for the user and
    // password arguments.
    const std::string utf8 = BuildLoginBody(conn.szUser, conn.szPassword);
    if (!http.RequestW(conn.szAddress, L"/admin/network.html", static_cast<unsigned short>(conn.nPort), utf8.data(),
                       static_cast<unsigned>(utf8.size()), CHTTPRequest::HTTP_POST, nullptr, nullptr, conn.nSsl,
                       kEncoderTimeout))
        return READ_FAILED;

    CKeyValueParser sr;
    // Parsed before the MAC request replaces the response in http; the ports and net_ip are read
    // from sr after that.
    sr.Parse(http.GetBodyW(), L'=', L'&');
    // Bit 0 of nFlags lets the read go on without a confirmed login. The ports then come from
    // whatever the page contains.
    if (sr.GetValue(L"res") != L"s" && (nFlags & 1) == 0)
        return READ_LOGIN_REFUSED;

    const std::wstring strIP = ResolveReadoutAddress(conn.szAddress);

    if (!http.RequestW(conn.szAddress, L"/admin/loadmac.cgi", static_cast<unsigned short>(conn.nPort), nullptr, 0,
                       CHTTPRequest::HTTP_GET, nullptr, nullptr, conn.nSsl, kEncoderTimeout))
        return READ_FAILED;
    const std::wstring strMac = MacTextFromPage(http.GetBodyW());

    // Filled only after both requests have succeeded, so an earlier return leaves the defaults in
    // these fields.
    CopyText(pInfo->szAddress, 64, OrEmpty(conn.szAddress));
    pInfo->nRtspPort = ReadoutPort(sr.GetValue(L"rtsp_port"));
    pInfo->nPtzPort = ReadoutPort(sr.GetValue(L"ptz_port"));
    pInfo->nHttpPort = ReadoutPort(sr.GetValue(L"http_port"));
    pInfo->nHttpsPort = ReadoutPort(sr.GetValue(L"https_port"));
    pInfo->nSsl = conn.nSsl;
    CopyText(pInfo->szModel, 64, AnsiToWide(config.strModel));
    CopyText(pInfo->szMac, 32, strMac);
    CopyText(pInfo->szUser, 64, OrEmpty(conn.szUser));
    CopyText(pInfo->szPassword, 64, OrEmpty(conn.szPassword));

    // Tested after the record is filled: the caller gets the values together with
    // READ_OTHER_ADDRESS, but SetReadoutMacBytes has not run. There is no exception for 169.254
    // addresses on this road.
    if (sr.GetValue(L"net_ip") != strIP)
        return READ_OTHER_ADDRESS;
    SetReadoutMacBytes(pInfo);
    return READ_OK;
}

int CVelmarDevice::GetDeviceListXml(std::string& sXml)
{
    // Held for the whole walk, so the list is one consistent state. Without devices the result is
    // an empty root element.
    CLockGuard lock(CDiscoveryDriver::m_cs);
    sXml = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><root>";
    for (const auto& entry : m_devices)
    {
        const _VELMAR_DISCOVERY_MSG& msg = entry.second;
        char szEntry[1024];
        FormatResultRecord(szEntry, sizeof(szEntry), kListEntryTemplate, Text(msg.mac), Text(msg.ip),
                           Text(msg.rtsp_port), Text(msg.http_port), Text(msg.https_port), Text(msg.ssl),
                           Text(msg.model), Text(msg.name));
        sXml += szEntry;
    }
    sXml += "</root>";
    return 0;
}

bool CVelmarDevice::OpenSocketSet()
{
    return OpenBroadcast(VELMAR_LOCAL_PORT, VELMAR_DEVICE_PORT, FALSE) != FALSE;
}

bool CVelmarDevice::SendProbe()
{
    _VELMAR_DISCOVERY_MSG probe;
    // A probe is the start of an otherwise zeroed record, cut to VELMAR_PROBE_LENGTH; commands
    // send the full record.
    memset(&probe, 0, sizeof(probe));
    probe.command = VELMAR_CMD_PROBE;
    return SendToAll(reinterpret_cast<const char*>(&probe), VELMAR_PROBE_LENGTH) != FALSE;
}

void CVelmarDevice::CloseSocketSet()
{
    Close();
}

void CVelmarDevice::TraceThreadEnd()
{
    NV_TRACE("\n\nCVelmarDevice::_DiscoveryThread 종료\n");
}

void CVelmarDevice::TraceThreadFault()
{
    NV_TRACE("CVelmarDevice::_DiscoveryThread 에러~~~~\n");
}

void CVelmarDevice::FillCustomerModel(_VELMAR_DISCOVERY_MSG& msg)
{
    // Finds the first tag of the table that occurs anywhere in the firmware text. With several
    // matches the table order decides.
    int nTag = -1;
    for (int i = 0; i < VELMAR_FIRMWARE_TAG_COUNT; ++i)
    {
        if (strstr(msg.fw, g_szVelmarFirmwareTags[i]) != nullptr)
        {
            nTag = i;
            break;
        }
    }
    // Only the first two tags have a table of customer models. For the others, and without a tag,
    // customer_model stays as the device sent it.
    if (nTag != 0 && nTag != 1)
        return;
    for (int i = 0; i < VELMAR_MODEL_COUNT; ++i)
    {
        if (strcmp(msg.model, g_szVelmarModelNames[i]) == 0)
        {
            // The model names and both customer tables share one index, so an entry added to one
            // needs its partner at the same place in the others.
            const char* szCustomer = nTag == 0 ? g_szVelmarCustomerModelsA[i] : g_szVelmarCustomerModelsB[i];
            memset(msg.customer_model, 0, sizeof(msg.customer_model));
            // The field was zeroed just before, so a name cut to 30 characters still ends in a
            // NUL.
            strncpy(msg.customer_model, szCustomer, 30);
            return;
        }
    }
}

void CVelmarDevice::OnReceive(char* pData, DWORD dwLength, int nError)
{
    if (nError != 0 || !m_bRunning || dwLength == 0)
        return;

    _VELMAR_DISCOVERY_MSG msg;
    // A reply shorter than the record leaves the remaining fields empty instead of holding stack
    // content.
    memset(&msg, 0, sizeof(msg));
    // A longer datagram is cut to the record; its extra bytes are ignored.
    int nCopied = static_cast<int>(dwLength < sizeof(msg) ? dwLength : sizeof(msg));
    memcpy(&msg, pData, nCopied);
    // Fewer than four bytes do not hold a whole command, and the zeroes behind them would complete
    // it by chance.
    if (nCopied < 4 || msg.command != VELMAR_CMD_REPLY)
        return;

    // Comes after the command test, as it may change the command bytes, and before the trimming.
    // Fields not trimmed below, such as rtsp_port, ssl and cam_name, lose only line breaks and
    // keep their spaces.
    StripCRLF(reinterpret_cast<char*>(&msg), nCopied);
    TrimField(msg.mac, sizeof(msg.mac));
    TrimField(msg.ip, sizeof(msg.ip));
    TrimField(msg.name, sizeof(msg.name));
    TrimField(msg.fw, sizeof(msg.fw));
    TrimField(msg.http_port, sizeof(msg.http_port));
    TrimField(msg.model, sizeof(msg.model));
    TrimField(msg.https_port, sizeof(msg.https_port));

    // The stored copy keeps what the device sent; the customer model goes
    // only into the record handed on.
    _VELMAR_DISCOVERY_MSG reported = msg;
    FillCustomerModel(reported);

    // The key is the trimmed MAC, so replies without one share a single entry. The function passed
    // last tells whether a known device has changed: address, firmware, HTTP port and RTSP port
    // count, while a new name or model alone does not.
    ReportReply(m_devices, std::string(msg.mac), msg, &reported, sizeof(reported),
                [](const _VELMAR_DISCOVERY_MSG& stored, const _VELMAR_DISCOVERY_MSG& fresh) {
                    if (SameText(stored.ip, fresh.ip) && SameText(stored.fw, fresh.fw) &&
                        SameText(stored.http_port, fresh.http_port) && SameText(stored.rtsp_port, fresh.rtsp_port))
                        return false;
                    NV_TRACE(">> %s %s\n", stored.mac, fresh.mac);
                    NV_TRACE(">> %s %s\n", stored.ip, fresh.ip);
                    NV_TRACE(">> %s %s\n", stored.fw, fresh.fw);
                    NV_TRACE(">> %s %s\n", stored.http_port, fresh.http_port);
                    NV_TRACE(">> %s %s\n", stored.rtsp_port, fresh.rtsp_port);
                    return true;
                });
}

void CVelmarDevice::BuildCommandRecord(_VELMAR_DISCOVERY_MSG& msg, uint32_t nCommand, const char* szMac,
                                       const char* szIp, const char* szAssignText)
{
    memset(&msg, 0, sizeof(msg));
    msg.command = nCommand;
    // Declared outside the branch because szMacText may point at it until the MAC has been copied.
    char szFormatted[32];
    const char* szMacText = szMac ? szMac : "";
    // Twelve characters are taken as a MAC without separators: 001A2B3C4D5E becomes
    // 00:1A:2B:3C:4D:5E. Any other length goes into the record unchanged.
    if (strlen(szMacText) == 12)
    {
        snprintf(szFormatted, sizeof(szFormatted), "%c%c:%c%c:%c%c:%c%c:%c%c:%c%c", szMacText[0], szMacText[1],
                 szMacText[2], szMacText[3], szMacText[4], szMacText[5], szMacText[6], szMacText[7], szMacText[8],
                 szMacText[9], szMacText[10], szMacText[11]);
        szMacText = szFormatted;
    }
    CopyField(msg.mac, sizeof(msg.mac), szMacText);
    CopyField(msg.ip, sizeof(msg.ip), szIp);
    // Without a text the field keeps its zeroes, as for maintenance commands.
    if (szAssignText)
        CopyField(msg.assign_ip, sizeof(msg.assign_ip), szAssignText);
}

int CVelmarDevice::SendCommandRecord(const _VELMAR_DISCOVERY_MSG& msg)
{
    int nSent = SendToAllRepeated(reinterpret_cast<const char*>(&msg), sizeof(msg), 2);
    // Tested first, so that callers can tell a closed socket set from sends that failed.
    if (nSent == SEND_SET_CLOSED)
        return VELMAR_SET_CLOSED;
    // One successful send is enough for 0; the result says nothing about whether the device acted
    // on the command.
    return nSent > 0 ? 0 : -1;
}

int CVelmarDevice::SendAssignIPRecord(const char* szMac, const char* szIp, const char* szAssignText)
{
    _VELMAR_DISCOVERY_MSG msg;
    // A null text is sent as an empty one, which gives the same zeroed field.
    BuildCommandRecord(msg, VELMAR_CMD_ASSIGN_IP, szMac, szIp, szAssignText ? szAssignText : "");
    return SendCommandRecord(msg);
}

int CVelmarDevice::SendMaintenanceRecord(unsigned nCommand, const char* szMac, const char* szIp)
{
    _VELMAR_DISCOVERY_MSG msg;
    BuildCommandRecord(msg, nCommand, szMac, szIp, nullptr);
    return SendCommandRecord(msg);
}

int CVelmarDevice::SetAssignIP(const char* szMac, const char* szIp, const char* szAssignText)
{
    // Folds VELMAR_SET_CLOSED into -1; a caller that needs to know about a closed set uses
    // SendAssignIPRecord.
    return SendAssignIPRecord(szMac, szIp, szAssignText) == 0 ? 0 : -1;
}

int CVelmarDevice::SendMaintenanceCmd(unsigned nCommand, const char* szMac, const char* szIp)
{
    // Same folding as in SetAssignIP: 0 when at least one send went out, otherwise -1.
    return SendMaintenanceRecord(nCommand, szMac, szIp) == 0 ? 0 : -1;
}
