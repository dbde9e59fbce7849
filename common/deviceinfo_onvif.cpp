#include "deviceinfo_onvif.h"

#include "onvifmanage.h"
#include "textutil.h"
#include "trace.h"
#include "urlutil.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The values are matched to the fields of DRIVER_BEHAVIOUR by position alone, so a field added or
// moved there must be followed here.
const DRIVER_BEHAVIOUR kOnvifBehaviour = {
    1056,  // Start on a running driver
    0,     // Stop on a stopped driver
    true,  // keep-running flag
    false, // no fault guard
    true,  // a failed open ends the thread
    true,  // a failed first probe ends the thread
    true,  // a failed resend ends the loop
    false, // Stop does not close the set itself
    true,  // the end trace follows the close
};

// This is a printf format with one %s for the message identifier; any other percent sign put into
// the text would have to be doubled.
const char kProbeTemplate[] =
    "<?xml version='1.0' encoding='utf-8'?>"
    "<soap:Envelope"
    " xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\""
    " xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\""
    " xmlns:wsadis=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
    " xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">"
    "<soap:Header><wsadis:MessageID>uuid:%s</wsadis:MessageID>"
    "<wsadis:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsadis:To><wsadis:Action>"
    "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe"
    "</wsadis:Action></soap:Header><soap:Body><d:Probe><d:Types /><d:Scopes /></d:Probe></soap:Body></soap:Envelope>";

// The count includes the two characters of %s. With a 36-character identifier the finished probe
// has 582 - 2 + 36 = 616 characters, well within m_szProbe.
static_assert(sizeof(kProbeTemplate) - 1 == 582, "the probe template is 582 characters");

const char kDiscoveryAddress[] = "239.255.255.250";
const unsigned short kDiscoveryPort = 3702;
const DWORD kProbeInterval = 10000;

// The client's argument: the longest one of its operations may take, in s.
const int kClientSeconds = 10;
const unsigned short kCommandProxyPort = 8080;

// The commands answer the client's codes; the host header names them.
static_assert(ONVIF_OK == NIVORA_OK && ONVIF_NOT_AUTHORIZED == NIVORA_ONVIF_LOGIN_REFUSED &&
                  ONVIF_BAD_ARGUMENT == NIVORA_ONVIF_BAD_ARGUMENT && ONVIF_NO_REPLY == NIVORA_ONVIF_NO_REPLY &&
                  ONVIF_HTTP_ERROR == NIVORA_ONVIF_HTTP_ERROR && ONVIF_FAULT == NIVORA_ONVIF_FAULT &&
                  ONVIF_BAD_REPLY == NIVORA_ONVIF_BAD_REPLY && ONVIF_AUTH_UNSUPPORTED == NIVORA_ONVIF_AUTH_UNSUPPORTED &&
                  ONVIF_INTERNAL == NIVORA_ONVIF_INTERNAL,
              "the client's result codes");

// Cuts the text to leave room for the terminator: 70 characters into a field of 64 keep the first
// 63. nChars must be at least 1, since 0 would wrap round in the subtraction. Characters behind
// the terminator keep their old contents.
void CopyText(wchar_t* pField, size_t nChars, const std::wstring& sText)
{
    const size_t n = sText.size() < nChars - 1 ? sText.size() : nChars - 1;
    wmemcpy(pField, sText.data(), n);
    pField[n] = L'\0';
}

std::string AnsiText(const wchar_t* szText)
{
    return szText ? WideToAnsi(szText) : std::string();
}

// The dotted IPv4 mask whose leading nPrefixLength bits are one.
std::string PrefixMask(int nPrefixLength)
{
    // A prefix of 24 shifts by 8 and gives 0xFFFFFF00, so 255.255.255.0. Lengths of 0 and 32 or
    // more are handled apart, because shifting a 32-bit value by 32 is undefined.
    const unsigned long nMask = nPrefixLength <= 0    ? 0
                                : nPrefixLength >= 32 ? 0xFFFFFFFFul
                                                      : (0xFFFFFFFFul << (32 - nPrefixLength)) & 0xFFFFFFFFul;
    char szMask[16];
    snprintf(szMask, sizeof(szMask), "%lu.%lu.%lu.%lu", (nMask >> 24) & 255, (nMask >> 16) & 255, (nMask >> 8) & 255,
             nMask & 255);
    return szMask;
}

// The calling thread when its COM initialisation succeeded, else 0.
DWORD EnterCom()
{
    return SUCCEEDED(CoInitialize(nullptr)) ? GetCurrentThreadId() : 0;
}

// The read-out's result for a failed client request.
int ReadOutFailure(int nResult)
{
    // Only a refused login stays distinguishable in a read-out; the commands return the client's
    // codes unchanged.
    return nResult == ONVIF_NOT_AUTHORIZED ? NIVORA_READ_LOGIN_REFUSED : NIVORA_READ_FAILED;
}

} // namespace

COnvifDevice::COnvifDevice()
    : CDiscoveryDriver(DEVICE_TYPE_ONVIF, kProbeInterval, kOnvifBehaviour), m_pMessageId(new GUID()),
      m_dwComThread(EnterCom()), m_pOnvif(nullptr), m_documents(m_dwComThread)
{
    m_szProbe[0] = '\0';
}

COnvifDevice::~COnvifDevice()
{
    Stop();
    delete m_pMessageId;
    m_pMessageId = nullptr;
    delete m_pOnvif;
    m_pOnvif = nullptr;
    // The documents leave COM before the driver does.
    m_documents.Clear();
    // COM is torn down only on the thread whose initialisation succeeded.
    if (m_dwComThread != 0 && m_dwComThread == GetCurrentThreadId())
        CoUninitialize();
}

int COnvifDevice::GetDeviceInfo(_CONNECT_INFO* pConnect, int /*nFlags*/, _DEVICE_INFO_W* pInfo)
{
    const std::string uri = AnsiText(pConnect->szAddress);
    const std::string user = AnsiText(pConnect->szUser);
    const std::string pwd = AnsiText(pConnect->szPassword);
    const std::string proxy_host = AnsiText(pConnect->szProxyHost);
    const std::string proxy_user = AnsiText(pConnect->szProxyUser);
    const std::string proxy_pass = AnsiText(pConnect->szProxyPassword);
    const unsigned short nProxyPort = static_cast<unsigned short>(pConnect->nProxyPort & 0xFFFF);

    CSoapDocuments::CUse use(m_documents);
    COnvifManage onvif(kClientSeconds, &m_documents);

    std::string address, page, query;
    unsigned short http_port = 0;
    int ssl = 0, ipv6 = 0;
    SplitURL(uri.c_str(), address, http_port, page, query, ssl, ipv6);
    const std::string addUrl = query.empty() ? page : page + "?" + query;

    onvif.Open(uri.c_str(), user.c_str(), pwd.c_str(), proxy_host.c_str(), nProxyPort, proxy_user.c_str(),
               proxy_pass.c_str());

    _tds__GetNetworkInterfacesResponse* pNetwork = nullptr;
    int nResult = onvif.GetNetworkInterfaces(pNetwork);
    if (nResult != ONVIF_OK)
        return ReadOutFailure(nResult);
    // A device without an interface, or without information for its first.
    if (pNetwork->NetworkInterfaces.empty() || !pNetwork->NetworkInterfaces.front().Info)
        return NIVORA_READ_NO_HANDLE;

    // Devices write the address with ":" or "-" between the pairs.
    std::wstring mac = AnsiToWide(pNetwork->NetworkInterfaces.front().Info->HwAddress);
    ReplaceAll(mac, L":", L"");
    ReplaceAll(mac, L"-", L"");
    if (mac.empty())
        return NIVORA_READ_FAILED;
    CopyText(pInfo->szMac, 32, mac);
    if (mac.size() >= 12) {
        memset(pInfo->abMac, 0, sizeof(pInfo->abMac));
        for (int i = 0; i < 6; ++i) {
            wchar_t szTemp[3] = {mac[2 * i], mac[2 * i + 1], L'\0'};
            wchar_t* pEnd = nullptr;
            pInfo->abMac[i] = static_cast<unsigned char>(_wcstoi64(szTemp, &pEnd, 16) & 0xFF);
        }
    }

    _tds__GetNetworkProtocolsResponse* pProtocols = nullptr;
    nResult = onvif.GetNetworkProtocols(pProtocols);
    if (nResult != ONVIF_OK)
        return ReadOutFailure(nResult);
    for (const tt__NetworkProtocol& protocol : pProtocols->NetworkProtocols) {
        unsigned short* pPort = nullptr;
        unsigned short nDefault = 0;
        if (protocol.Name == "HTTP") {
            pPort = &pInfo->nHttpPort;
            nDefault = 80;
        } else if (protocol.Name == "HTTPS") {
            pPort = &pInfo->nHttpsPort;
            nDefault = 443;
        } else if (protocol.Name == "RTSP") {
            pPort = &pInfo->nRtspPort;
            nDefault = 554;
        }
        // The client lists only ports of 1 to 65535.
        if (pPort)
            *pPort = protocol.Port.empty() ? nDefault : static_cast<unsigned short>(protocol.Port.front());
    }

    _tds__GetDeviceInformationResponse* pDeviceInfo = nullptr;
    nResult = onvif.GetDeviceInformation(pDeviceInfo);
    if (nResult != ONVIF_OK)
        return ReadOutFailure(nResult);

    CopyText(pInfo->szModel, 64, AnsiToWide(pDeviceInfo->Model));
    CopyText(pInfo->szAddress, 64, AnsiToWide(address));
    CopyText(pInfo->szStreamPath, 64, AnsiToWide(addUrl));
    pInfo->nSsl = static_cast<unsigned>(ssl);
    CopyText(pInfo->szUser, 64, pConnect->szUser ? pConnect->szUser : L"");
    CopyText(pInfo->szPassword, 64, pConnect->szPassword ? pConnect->szPassword : L"");
    return NIVORA_OK;
}

// ---------------------------------------------------------------- commands

template <class FCommand>
int COnvifDevice::RunCommand(const char* szUrl, const char* szUser, const char* szPassword, FCommand fnCommand)
{
    CLockGuard lock(m_commandLock);
    if (!m_pOnvif)
        m_pOnvif = new (std::nothrow) COnvifManage(kClientSeconds, &m_documents);
    if (!m_pOnvif)
        return ONVIF_INTERNAL;
    CSoapDocuments::CUse use(m_documents);
    m_pOnvif->Open(szUrl, szUser, szPassword, nullptr, kCommandProxyPort, nullptr, nullptr);
    return fnCommand(*m_pOnvif);
}

int COnvifDevice::AssignIP(const char* szUrl, const char* szUser, const char* szPassword,
                           const char* szMatchAddress, const char* szNewAddress)
{
    if (!szUrl || !szNewAddress)
        return ONVIF_BAD_ARGUMENT;
    if (!szMatchAddress) {
        NV_TRACE("COnvifDevice::AssignIP: no match address, nothing sent\n");
        return NIVORA_OK;
    }
    return RunCommand(szUrl, szUser, szPassword, [&](COnvifManage& onvif) {
        _tds__GetNetworkInterfacesResponse* Res = nullptr;
        const int nResult = onvif.GetNetworkInterfaces(Res);
        if (nResult != ONVIF_OK)
            return nResult;

        for (const tt__NetworkInterface& item : Res->NetworkInterfaces) {
            if (!item.Enabled || !item.IPv4 || !item.IPv4->Config || !item.IPv4->Enabled)
                continue;
            // value() rather than ->: should the check above ever miss a part,
            // the command fails (26) instead of reading what is not there.
            for (const tt__PrefixedIPv4Address& manual : item.IPv4.value().Config.value().Manual) {
                if (strncmp(manual.Address.c_str(), szMatchAddress, 4) != 0)
                    continue;
                const std::string in = PrefixMask(manual.PrefixLength);
                return onvif.SetNetworkInterfaces(item.token.c_str(), 0, szNewAddress, in.c_str(), 0);
            }
        }
        NV_TRACE("COnvifDevice::AssignIP: no fixed address of an enabled interface matches %s, nothing sent\n",
                 szMatchAddress);
        return static_cast<int>(NIVORA_OK);
    });
}

int COnvifDevice::Reboot(const char* szUrl, const char* szUser, const char* szPassword)
{
    return RunCommand(szUrl, szUser, szPassword, [](COnvifManage& onvif) {
        _tds__SystemRebootResponse* p_res = nullptr;
        return onvif.SystemReboot(p_res);
    });
}

int COnvifDevice::FactoryDefault(const char* szUrl, const char* szUser, const char* szPassword)
{
    return RunCommand(szUrl, szUser, szPassword, [](COnvifManage& onvif) {
        return onvif.SetSystemFactoryDefault(tt__FactoryDefaultType__Hard);
    });
}

int COnvifDevice::Reset(const char* szUrl, const char* szUser, const char* szPassword)
{
    return RunCommand(szUrl, szUser, szPassword, [](COnvifManage& onvif) {
        return onvif.SetSystemFactoryDefault(tt__FactoryDefaultType__Soft);
    });
}

int COnvifDevice::GetDeviceListXml(std::string& /*sXml*/)
{
    return 120;
}

// Overwrites m_pMessageId with a new identifier on each call. An answer of 0 covers a failed
// identifier as well as a buffer too small for the text.
int COnvifDevice::MakeProbe(char* szProbe, size_t cbProbe)
{
    if (CoCreateGuid(m_pMessageId) != S_OK)
        return 0;
    RPC_CSTR szId = nullptr;
    if (UuidToStringA(m_pMessageId, &szId) != RPC_S_OK || szId == nullptr)
        return 0;
    int n = _snprintf(szProbe, cbProbe, kProbeTemplate, reinterpret_cast<const char*>(szId));
    // Freed before the length check, so the string is released on both ways out.
    RpcStringFreeA(&szId);
    // _snprintf answers a negative number when the text is cut, and exactly cbProbe when it fits
    // without its terminator; both count as failure.
    if (n < 0 || static_cast<size_t>(n) >= cbProbe)
        return 0;
    return n;
}

bool COnvifDevice::OpenSocketSet()
{
    return OpenTo(kDiscoveryAddress, kDiscoveryPort, 0) != FALSE;
}

bool COnvifDevice::SendProbe()
{
    // Built anew for each send, so no two probes share a message identifier. By kOnvifBehaviour,
    // false ends the thread at the first probe and the loop at a resend.
    int nLength = MakeProbe(m_szProbe, sizeof(m_szProbe));
    if (nLength <= 0)
        return false;
    return SendToAll(m_szProbe, static_cast<unsigned>(nLength)) != FALSE;
}

void COnvifDevice::CloseSocketSet()
{
    Close();
}

void COnvifDevice::TraceThreadEnd()
{
    NV_TRACE("COnvifDevice::_DiscoveryThread 종료\n");
}

void COnvifDevice::OnReceive(char* pData, DWORD dwLength, int /*nError*/)
{
    // The receive buffer holds one byte more than the longest datagram.
    pData[dwLength] = '\0';
    // dwLength still counts only the received bytes, without the terminator added above.
    ReportUnlisted(pData, dwLength);
}
