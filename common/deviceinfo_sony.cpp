#include "deviceinfo_sony.h"

#include "httpreadout.h"
#include "resultrecord.h"
#include "trace.h"

#include <cstdlib>
#include <cstring>

namespace {

const DRIVER_BEHAVIOUR kSonyBehaviour = {
    1,     // Start on a running driver
    1,     // Stop on a stopped driver
    false, // no keep-running flag
    true,  // the thread body runs under the fault guard
    false, // a failed open is not looked at
    false, // nor is the first probe's result
    false, // and a failed resend is ignored
    false, // the discovery thread closes the socket on its way out
    false, // the end trace comes before the close
};

const DWORD kProbeInterval = 3000;

const char kProbe[SONY_PROBE_LENGTH] = {'\x02', 'E', 'N', 'Q', ':', 'a', 'l', 'l',
                                        'i',    'n', 'f', 'o', '\xFF', '\x03'};

const char kResultTemplate[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><discovery ver=\"1.0\"><info mf=\"Sony\" ip=\"%s\" mac=\"%s\" "
    "name=\"%s\" model=\"%s\" http_port=\"%d\" fw=\"%s\" /></discovery>";

const char* const kRequiredKeys[] = {"MAC", "MODEL", "SERIAL", "IPADR", "WEBPORT", "SOFTVERSION"};

const size_t kFieldMax = 259;
const char STX = '\x02';
const char ETX = '\x03';
const unsigned char FIELD_SEPARATOR = 0xFF;

bool SameText(const char* a, const char* b) { return strcmp(a, b) == 0; }

// Copies a text into a field, cut to leave at least one NUL behind it.
void CopyField(char* pField, size_t cbField, const char* szText)
{
    memset(pField, 0, cbField);
    memcpy(pField, szText, strnlen(szText, cbField - 1));
}

// The decimal value as atoi reads it, kept to its low 16 bits.
uint16_t PortOf(const char* szValue)
{
    return static_cast<uint16_t>(strtoll(szValue, nullptr, 10) & 0xFFFF);
}

} // namespace

size_t FormatSonyResult(const _SONY_DISCOVERY_MSG& msg, char* szOut, size_t cbOut)
{
    return FormatResultRecord(szOut, cbOut, kResultTemplate, msg.ip, msg.mac, msg.name, msg.model,
                              static_cast<int>(msg.http_port), msg.fw);
}

CSonyDevice::CSonyDevice() : CDiscoveryDriver(DEVICE_TYPE_SONY, kProbeInterval, kSonyBehaviour)
{
}

CSonyDevice::~CSonyDevice()
{
    Stop();
    Close();
}

int CSonyDevice::GetDeviceListXml(std::string& /*sXml*/)
{
    return 0;
}

int CSonyDevice::SetAssignIP(const char* /*szMac*/, const char* /*szIp*/, const char* /*szAssignText*/)
{
    return 0;
}

unsigned CSonyDevice::GetModelNumber(const char* szModel)
{
    static const char* const kModels[] = {"SNC-RZ25N"};
    return ReadoutModelNumber(3, szModel, kModels);
}

const char* CSonyDevice::GetConfigValue(const char* szKey)
{
    return ReadoutValue(m_params, szKey);
}

bool CSonyDevice::OpenSocketSet()
{
    return Create(SONY_LOCAL_PORT, SONY_DEVICE_PORT) != 0;
}

bool CSonyDevice::SendProbe()
{
    return SendTo(kProbe, sizeof(kProbe), FALSE) != 0;
}

void CSonyDevice::CloseSocketSet()
{
    Close();
}

void CSonyDevice::TraceThreadEnd()
{
    NV_TRACEW(L"\n\n CSonyDevice::_DiscoveryThread 종료\n");
}

void CSonyDevice::TraceThreadFault()
{
    NV_TRACEW(L"CSonyDevice::_DiscoveryThread 에러~~~~\n");
}

void CSonyDevice::ParseReply(const char* pData, size_t nLength, std::map<std::string, std::string>& params)
{
    params.clear();
    // The first byte (STX) is taken as it comes; the fields follow.
    size_t nPos = 1;
    char szField[kFieldMax + 1];
    while (nPos < nLength)
    {
        size_t nEnd = nPos;
        size_t n = 0;
        while (nEnd < nLength && pData[nEnd] != '\0' &&
               static_cast<unsigned char>(pData[nEnd]) != FIELD_SEPARATOR && n < kFieldMax)
            szField[n++] = pData[nEnd++];
        szField[n] = '\0';

        if (szField[0] == ETX)
        {
            ++nPos;
            continue;
        }
        char* pColon = strchr(szField, ':');
        if (pColon == nullptr)
            break;
        *pColon = '\0';
        if (pColon > szField && pColon[-1] == '\r')
            pColon[-1] = '\0';
        params.emplace(szField, pColon + 1);

        if (nEnd >= nLength || pData[nEnd] == '\0')
            break;
        // Past the separator, or past the byte after a field cut at its limit.
        nPos = nEnd + 1;
    }
}

void CSonyDevice::OnReceive(char* pData, DWORD dwLength, int nError)
{
    if (nError != 0 || dwLength == SONY_PROBE_LENGTH)
        return;
    if (dwLength < 2 || pData[1] == '\0')
    {
        NV_TRACE("SONY Search  정보가 없네 ~~~ >.< \n\n");
        return;
    }

    // The params map is shared with the read-out: held from its emptying to
    // the end of the callback.
    CLockGuard lock(m_cs);
    ParseReply(pData, dwLength, m_params);

    for (const char* szKey : kRequiredKeys)
    {
        if (GetConfigValue(szKey) == nullptr)
        {
            NV_TRACE("(OnReceive #) SONY !, 1111  필요한 search 정보가 없네 ~~~ >.< \n\n");
            return;
        }
    }

    _SONY_DISCOVERY_MSG msg;
    memset(&msg, 0, sizeof(msg));
    CopyField(msg.name, sizeof(msg.name), GetConfigValue("MODEL"));
    CopyField(msg.model, sizeof(msg.model), GetConfigValue("MODEL"));
    CopyField(msg.serial, sizeof(msg.serial), GetConfigValue("SERIAL"));
    CopyField(msg.ip, sizeof(msg.ip), GetConfigValue("IPADR"));
    CopyField(msg.mac, sizeof(msg.mac), GetConfigValue("MAC"));
    for (char* p = msg.mac; *p != '\0'; ++p)
    {
        if (*p == '-')
            *p = ':';
        else if (*p >= 'a' && *p <= 'z')
            *p = static_cast<char>(*p - 'a' + 'A');
    }
    CopyField(msg.fw, sizeof(msg.fw), GetConfigValue("SOFTVERSION"));
    msg.http_port = PortOf(GetConfigValue("WEBPORT"));

    // Without a MAC text the reply has no key of its own in the list.
    if (msg.mac[0] == '\0')
        return;

    ReportReply(m_devices, std::string(msg.mac), msg, &msg, sizeof(msg),
                [](const _SONY_DISCOVERY_MSG& stored, const _SONY_DISCOVERY_MSG& fresh) {
                    if (SameText(stored.ip, fresh.ip) && SameText(stored.fw, fresh.fw) &&
                        stored.http_port == fresh.http_port)
                        return false;
                    NV_TRACE(">> mac %s %s \n", stored.mac, fresh.mac);
                    NV_TRACE(">> ip %s %s \n", stored.ip, fresh.ip);
                    NV_TRACE(">> fw_ver %s %s \n", stored.fw, fresh.fw);
                    NV_TRACE(">> http_port %d %d \n", static_cast<int>(stored.http_port),
                             static_cast<int>(fresh.http_port));
                    return true;
                });
}

// ---------------------------------------------------------------- read-out

namespace {

const wchar_t kInquiryPage[] = L"/command/inquiry.cgi?inqjs=system&inqjs=camera&inqjs=network";

const char* const kInquiryKeys[] = {"var SoftVersion", "var ModelName", "var MacAddress", "var ImageCodec",
                                    "var HttpPort",    "var UcVideoPort", "var UcAudioPort", "var Ip"};
enum
{
    KEY_SOFT_VERSION,
    KEY_MODEL_NAME,
    KEY_MAC_ADDRESS,
    KEY_IMAGE_CODEC,
    KEY_HTTP_PORT,
    KEY_UC_VIDEO_PORT,
    KEY_UC_AUDIO_PORT,
    KEY_IP,
};

// Without blanks and colons, a to z in upper case.
std::wstring MacText(const std::wstring& strValue)
{
    std::wstring strOut;
    for (wchar_t c : strValue)
    {
        if (c == L' ' || c == L':')
            continue;
        strOut += (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
    }
    return strOut;
}

} // namespace

int CSonyDevice::GetDeviceInfo(_CONNECT_INFO* pConnect, int /*nFlags*/, _DEVICE_INFO_W* pInfo)
{
    const _CONNECT_INFO& conn = *pConnect;
    CHttpReadout road(conn, pInfo, 7070);
    pInfo->nUnicastVideoPort = 50000;
    pInfo->nUnicastAudioPort = 50002;

    NV_TRACEW(L"System param = %s \n", kInquiryPage);
    const char* szBody = nullptr;
    int nResult = road.GetPage(kInquiryPage, "inquiry.cgi 정보가 없네 ~~~ >.< \n\n", szBody);
    if (nResult != NIVORA_OK)
        return nResult;
    const std::wstring strIP = road.ExpectedAddress();

    // The discovery refills the same map from its replies: parse and copy
    // under one hold of the lock.
    std::wstring values[8];
    {
        CLockGuard lock(m_cs);
        ParseReadoutLines(szBody, '"', LINE_QUOTED, m_params);
        if (!ReadoutValues(m_params, kInquiryKeys, values))
        {
            NV_TRACE("(GetDeviceInfo #) SONY !, 1111  필요한 parameter 정보가 없네 ~~~ >.< \n\n");
            return NIVORA_READ_FAILED;
        }
    }

    SetReadoutMac(pInfo, MacText(values[KEY_MAC_ADDRESS]), READOUT_MAC_MAX);
    CopyReadoutText(pInfo->szModel, values[KEY_MODEL_NAME], READOUT_TEXT_MAX);
    if (values[KEY_IMAGE_CODEC].compare(0, 5, L"mpeg4") != 0)
        return NIVORA_READ_NOT_SUPPORTED;

    pInfo->nHttpPort = ReadoutPort(values[KEY_HTTP_PORT]);
    pInfo->nUnicastVideoPort = ReadoutPort(values[KEY_UC_VIDEO_PORT]);
    pInfo->nUnicastAudioPort = ReadoutPort(values[KEY_UC_AUDIO_PORT]);
    pInfo->nRtspPort = pInfo->nHttpPort;
    pInfo->nSsl = 0;
    road.CopyLogin();
    return CHttpReadout::CheckAddress(values[KEY_IP], strIP);
}
