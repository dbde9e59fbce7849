#include "deviceinfo_onvif.h"

#include "trace.h"

#include <cstdio>
#include <cstring>

namespace {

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

static_assert(sizeof(kProbeTemplate) - 1 == 582, "the probe template is 582 characters");

const char kDiscoveryAddress[] = "239.255.255.250";
const unsigned short kDiscoveryPort = 3702;
const DWORD kProbeInterval = 10000;

} // namespace

COnvifDevice::COnvifDevice()
    : CDiscoveryDriver(DEVICE_TYPE_ONVIF, kProbeInterval, kOnvifBehaviour), m_pMessageId(new GUID()),
      m_dwComThread(0)
{
    m_szProbe[0] = '\0';
    HRESULT hr = CoInitialize(nullptr);
    if (SUCCEEDED(hr))
        m_dwComThread = GetCurrentThreadId();
}

COnvifDevice::~COnvifDevice()
{
    Stop();
    delete m_pMessageId;
    m_pMessageId = nullptr;
    // COM is torn down only on the thread whose initialisation succeeded.
    if (m_dwComThread != 0 && m_dwComThread == GetCurrentThreadId())
        CoUninitialize();
}

int COnvifDevice::GetDeviceInfo(_CONNECT_INFO* /*pConnect*/, int /*nFlags*/, _DEVICE_INFO_W* /*pInfo*/)
{
    return 102;
}

int COnvifDevice::GetDeviceListXml(std::string& /*sXml*/)
{
    return 120;
}

int COnvifDevice::MakeProbe(char* szProbe, size_t cbProbe)
{
    if (CoCreateGuid(m_pMessageId) != S_OK)
        return 0;
    RPC_CSTR szId = nullptr;
    if (UuidToStringA(m_pMessageId, &szId) != RPC_S_OK || szId == nullptr)
        return 0;
    int n = _snprintf(szProbe, cbProbe, kProbeTemplate, reinterpret_cast<const char*>(szId));
    RpcStringFreeA(&szId);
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
    ReportUnlisted(pData, dwLength);
}
