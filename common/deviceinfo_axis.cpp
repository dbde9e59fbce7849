/*
 * Finds cameras with a multicast mDNS query and, on a separate path, reads one camera's settings
 * over HTTP. The base driver's discovery loop opens the socket, sends the fixed query and closes
 * the socket through the overrides here. Answers arrive in OnReceive, which turns each complete
 * service into a record and passes it to ReportReply with m_devices, keyed by MAC text.
 * GetDeviceInfo fetches a single parameter page, parses it into m_params under m_cs and fills the
 * caller's structure from copies; it uses nothing that discovery found.
 */
#include "deviceinfo_axis.h"

#include "resultrecord.h"
#include "textutil.h"
#include "trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

const char kAxisMdnsGroup[] = "224.0.0.251";

// Identifier 0, flags 0, one question: "_axis-video._tcp.local" PTR IN.
const unsigned char kAxisQuery[AXIS_QUERY_LENGTH] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B, 0x5F,
    0x61, 0x78, 0x69, 0x73, 0x2D, 0x76, 0x69, 0x64, 0x65, 0x6F, 0x04, 0x5F, 0x74, 0x63,
    0x70, 0x05, 0x6C, 0x6F, 0x63, 0x61, 0x6C, 0x00, 0x00, 0x0C, 0x00, 0x01};

namespace {

const DRIVER_BEHAVIOUR kAxisBehaviour = {
    1,     // Start on a running driver
    1,     // Stop on a stopped driver
    false, // no keep-running flag
    true,  // the thread body runs under the fault guard
    false, // a failed open is not looked at
    false, // the multicast send reports no failure
    false, // so the loop ends only by the stop event
    false, // the discovery thread closes the socket set on its way out
    false, // the end trace comes before the close
};

const DWORD kProbeInterval = 3000;

// The conversions must keep the order and types of the arguments in FormatAxisResult: four texts,
// the port as int, then the firmware text.
const char kResultTemplate[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><discovery ver=\"1.0\"><info mf=\"Axis\" ip=\"%s\" mac=\"%s\" "
    "name=\"%s\" model=\"%s\" video_port=\"%d\" fw=\"%s\" /></discovery>";

bool SameText(const char* a, const char* b) { return strcmp(a, b) == 0; }

// Ends a text field at its last byte and at its first CR or LF.
void CleanField(char* pField, size_t cbField)
{
    // A text that fills the whole field loses its last character here; without this the copied
    // fields could lack a terminator.
    pField[cbField - 1] = '\0';
    for (size_t i = 0; i < cbField; ++i)
        if (pField[i] == '\r' || pField[i] == '\n')
            pField[i] = '\0';
}

} // namespace

size_t FormatAxisResult(const _AXIS_DISCOVERY_MSG& msg, char* szOut, size_t cbOut)
{
    return FormatResultRecord(szOut, cbOut, kResultTemplate, msg.ip_text, msg.mac, msg.name, msg.model,
                              static_cast<int>(msg.port), msg.fw);
}

// Converts one parsed service into the flat record. The record is filled even when the answer is
// false, which means that the MAC, address or port is missing and the record must not be listed.
bool BuildAxisRecord(const MDNS_SERVICE& service, _AXIS_DISCOVERY_MSG& msg)
{
    // The whole record is later handed on as raw bytes, so unused tails must be zero. Nothing
    // below fills fw, which therefore stays an empty text.
    memset(&msg, 0, sizeof(msg));
    // The length is that of the destination, so the service's name and model arrays must be at
    // least as large as the record's.
    memcpy(msg.name, service.name, sizeof(msg.name));
    memcpy(msg.model, service.model, sizeof(msg.model));
    const unsigned char* pAddress = reinterpret_cast<const unsigned char*>(&service.dwFirstAddress);
    msg.ip = ntohl(service.dwFirstAddress);
    snprintf(msg.ip_text, sizeof(msg.ip_text), "%u.%u.%u.%u", pAddress[0], pAddress[1], pAddress[2], pAddress[3]);
    // A MAC that is not empty must hold 12 characters, as all 12 are read without a length check:
    // 0A1B2C3D4E5F becomes 0A:1B:2C:3D:4E:5F. An empty one leaves the field empty.
    const char* m = service.mac;
    if (m[0] != '\0')
        snprintf(msg.mac, sizeof(msg.mac) - 2, "%c%c:%c%c:%c%c:%c%c:%c%c:%c%c", m[0], m[1], m[2], m[3], m[4], m[5],
                 m[6], m[7], m[8], m[9], m[10], m[11]);
    msg.port = ntohs(service.wPort);

    CleanField(msg.name, sizeof(msg.name));
    CleanField(msg.model, sizeof(msg.model));
    CleanField(msg.ip_text, sizeof(msg.ip_text));
    CleanField(msg.mac, sizeof(msg.mac));
    CleanField(msg.fw, sizeof(msg.fw));
    return service.mac[0] != '\0' && service.dwFirstAddress != 0 && service.wPort != 0;
}

CAxisDevice::CAxisDevice() : CDiscoveryDriver(DEVICE_TYPE_AXIS, kProbeInterval, kAxisBehaviour)
{
}

// Stop comes first so that the discovery loop is told to end before its socket goes. Both calls
// belong in this destructor, because the loop works through overrides and members that no longer
// exist once it has finished.
CAxisDevice::~CAxisDevice()
{
    Stop();
    Close();
}

int CAxisDevice::GetDeviceListXml(std::string& /*sXml*/)
{
    CLockGuard lock(m_cs);
    return 0;
}

int CAxisDevice::SetAssignIP(const char* /*szMac*/, const char* /*szIp*/, const char* /*szAssignText*/)
{
    return 0;
}

// The 1 is the family class of the model number, where the ACTi driver passes 2.
unsigned CAxisDevice::GetModelNumber(const char* szModel)
{
    static const char* const kModels[] = {"AXIS 225FD", "AXIS 215 PTZ", "AXIS 211"};
    return ReadoutModelNumber(1, szModel, kModels);
}

// The text belongs to m_params, so the caller holds m_cs and copies it before the next parse
// replaces the map.
const char* CAxisDevice::GetConfigValue(const char* szKey)
{
    return ReadoutValue(m_params, szKey);
}

bool CAxisDevice::OpenSocketSet()
{
    return Open(kAxisMdnsGroup, AXIS_MDNS_PORT) != 0;
}

bool CAxisDevice::SendProbe()
{
    return SendTo(reinterpret_cast<const char*>(kAxisQuery), sizeof(kAxisQuery)) != 0;
}

void CAxisDevice::CloseSocketSet()
{
    Close();
}

void CAxisDevice::TraceThreadEnd()
{
    NV_TRACEW(L"\n\n CAxisDevice::_DiscoveryThread 종료\n");
}

void CAxisDevice::TraceThreadFault()
{
    NV_TRACEW(L"CAxisDevice::_DiscoveryThread 에러~~~~\n");
}

// The query is recognised by its length alone, so any packet of 40 bytes is dropped before
// parsing.
void CAxisDevice::OnReceive(char* pData, DWORD dwLength, int nError)
{
    // Our own query comes back from the group.
    if (nError != 0 || dwLength == AXIS_QUERY_LENGTH)
        return;
    if (!m_response.Parse(pData, dwLength))
        return;

    for (const MDNS_SERVICE& service : m_response.Services())
    {
        _AXIS_DISCOVERY_MSG msg;
        // One incomplete service does not stop the others in the same response.
        if (!BuildAxisRecord(service, msg))
            continue;
        // With the MAC as key, a camera that returns with a new address still maps to its old
        // entry.
        ReportReply(m_devices, std::string(msg.mac), msg, &msg, sizeof(msg),
                    [](const _AXIS_DISCOVERY_MSG& stored, const _AXIS_DISCOVERY_MSG& fresh) {
                        // A new address or port counts as a change; a new name or model alone does
                        // not.
                        if (SameText(stored.ip_text, fresh.ip_text) && stored.port == fresh.port)
                            return false;
                        NV_TRACE(">> mac %s %s\n", stored.mac, fresh.mac);
                        NV_TRACE(">> ip %s %s\n", stored.ip_text, fresh.ip_text);
                        NV_TRACE(">> http_port %d %d\n", static_cast<int>(stored.port),
                                 static_cast<int>(fresh.port));
                        return true;
                    });
    }
    // The loop refers to the services inside m_response, so they can be dropped only after it.
    m_response.Clear();
}

// ---------------------------------------------------------------- read-out

namespace {

const wchar_t kParamPage[] = L"/axis-cgi/admin/param.cgi?action=list";

const char* const kParamKeys[] = {"root.Brand.Brand",
                                  "root.Brand.ProdFullName",
                                  "root.Brand.ProdNbr",
                                  "root.System.BoaPort",
                                  "root.Properties.API.HTTP.Version",
                                  "root.Properties.Firmware.Version",
                                  "root.Properties.Image.Format",
                                  "root.Network.RTSP.Port",
                                  "root.Brand.ProdShortName",
                                  "root.Network.eth0.MACAddress",
                                  "root.Network.eth0.IPAddress"};
// These index both kParamKeys and the values read from it, so the two lists must keep the same
// order.
enum
{
    KEY_BRAND,
    KEY_PROD_FULL_NAME,
    KEY_PROD_NBR,
    KEY_BOA_PORT,
    KEY_HTTP_API_VERSION,
    KEY_FIRMWARE_VERSION,
    KEY_IMAGE_FORMAT,
    KEY_RTSP_PORT,
    KEY_PROD_SHORT_NAME,
    KEY_MAC_ADDRESS,
    KEY_IP_ADDRESS,
};

// The HTTPS keys stay out of kParamKeys because a page without them is still accepted, whereas a
// missing key from that table fails the read-out.
const char kHttpsPortKey[] = "root.HTTPS.Port";
const char kHttpsEnabledKey[] = "root.HTTPS.Enabled";

std::wstring WithoutColons(const std::wstring& strValue)
{
    std::wstring strOut;
    for (wchar_t c : strValue)
        if (c != L':')
            strOut += c;
    return strOut;
}

} // namespace

int CAxisDevice::GetDeviceInfo(_CONNECT_INFO* pConnect, int /*nFlags*/, _DEVICE_INFO_W* pInfo)
{
    const _CONNECT_INFO& conn = *pConnect;
    CHttpReadout road(conn, pInfo, 554);

    const char* szBody = nullptr;
    int nResult = road.GetPage(kParamPage, "param.cgi 정보가 없네 ~~~ >.< \n\n", szBody);
    if (nResult != NIVORA_OK)
        return nResult;

    std::wstring values[sizeof(kParamKeys) / sizeof(kParamKeys[0])];
    std::string strHttpsPort, strHttpsEnabled, strApiVersion;
    bool bHttpsPort = false, bHttpsEnabled = false;
    {
        // The lock covers the parse and the copying, not the page request, so a slow camera does
        // not hold up other users of m_cs. Everything needed later is copied out here, since
        // another read-out may refill m_params afterwards.
        CLockGuard lock(m_cs);
        ParseReadoutLines(szBody, '=', LINE_PLAIN, m_params);
        if (!ReadoutValues(m_params, kParamKeys, values))
        {
            NV_TRACE("(GetDeviceInfo #) AXIS !, 1111  필요한 parameter 정보가 없네 ~~~ >.< \n\n");
            return NIVORA_READ_FAILED;
        }
        // GetConfigValue can answer null, which a std::string cannot take; this key is in
        // kParamKeys, so the check above has already proved it present.
        strApiVersion = GetConfigValue(kParamKeys[KEY_HTTP_API_VERSION]);
        if (const char* szValue = GetConfigValue(kHttpsPortKey))
        {
            bHttpsPort = true;
            strHttpsPort = szValue;
        }
        if (const char* szValue = GetConfigValue(kHttpsEnabledKey))
        {
            bHttpsEnabled = true;
            strHttpsEnabled = szValue;
        }
    }

    NV_TRACE("Brand=%s, ProdFullName=%s, ProdNbr=%s, Http_port=%s, Https_port=%s \n",
             WideToAnsi(values[KEY_BRAND]).c_str(), WideToAnsi(values[KEY_PROD_FULL_NAME]).c_str(),
             WideToAnsi(values[KEY_PROD_NBR]).c_str(), WideToAnsi(values[KEY_BOA_PORT]).c_str(),
             strHttpsPort.c_str());
    NV_TRACE("http_api_ver= %d, firmware_ver= %s \n", atoi(strApiVersion.c_str()),
             WideToAnsi(values[KEY_FIRMWARE_VERSION]).c_str());

    const std::wstring strIP = road.ExpectedAddress();

    // Both refusals come before this method writes its first field to pInfo. Firmware 4.40 passes
    // this test and 5.51 does not.
    if (values[KEY_FIRMWARE_VERSION].find(L"4.") == std::wstring::npos)
        return NIVORA_READ_NOT_SUPPORTED;
    if (values[KEY_IMAGE_FORMAT].find(L"mpeg4") == std::wstring::npos)
        return NIVORA_READ_NOT_SUPPORTED;
    CopyReadoutText(pInfo->szStreamPath, L"/mpeg4/media.amp", READOUT_TEXT_MAX);

    pInfo->nRtspPort = ReadoutPort(values[KEY_RTSP_PORT]);
    pInfo->nHttpPort = ReadoutPort(values[KEY_BOA_PORT]);
    // Without the key, nHttpsPort keeps the value it had.
    if (bHttpsPort)
        pInfo->nHttpsPort = ReadoutPort(AnsiToWide(strHttpsPort));
    // Only the first two characters count, in lower case: "yes" gives 1, "no" gives 0, and a
    // missing key gives 0.
    pInfo->nSsl = (bHttpsEnabled && strHttpsEnabled.compare(0, 2, "no") != 0) ? 1 : 0;

    CopyReadoutText(pInfo->szModel, values[KEY_PROD_SHORT_NAME], READOUT_TEXT_MAX);
    SetReadoutMac(pInfo, WithoutColons(values[KEY_MAC_ADDRESS]), READOUT_MAC_MAX);
    road.CopyLogin();
    // The address is compared last, so pInfo is already filled, login included, whatever the
    // comparison answers.
    return CHttpReadout::CheckAddress(values[KEY_IP_ADDRESS], strIP);
}
