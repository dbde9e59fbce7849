#include "deviceinfo_acti.h"

#include "httpreadout.h"
#include "resultrecord.h"
#include "textutil.h"
#include "trace.h"

#include <algorithm>
#include <cstring>

namespace {

const DRIVER_BEHAVIOUR kActiBehaviour = {
    1,     // Start on a running driver
    1,     // Stop on a stopped driver
    false, // no keep-running flag
    true,  // the thread body runs under the fault guard
    false, // a failed open is not looked at: the first resend fails instead
    false, // nor is the first probe's result
    true,  // a failed resend ends the loop
    false, // the discovery thread closes the socket on its way out
    false, // the end trace comes before the close
};

const DWORD kProbeInterval = 3000;

const char kProbe[ACTI_PROBE_LENGTH] = {'8', '0', '5', '0', '3', '7', '3', '6'};

const char kResultTemplate[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><discovery ver=\"1.0\"><info mf=\"ACTi\" ip=\"%s\" mac=\"%s\" "
    "name=\"%s\" model=\"%s\" video_port=\"%d\" http_port=\"%d\" fw=\"%s\" /></discovery>";

bool SameText(const char* a, const char* b) { return strcmp(a, b) == 0; }

} // namespace

size_t FormatActiResult(const _ACTI_DISCOVERY_MSG& msg, char* szOut, size_t cbOut)
{
    return FormatResultRecord(szOut, cbOut, kResultTemplate, msg.ip, msg.mac, msg.name, msg.model,
                              static_cast<int>(msg.video_port), static_cast<int>(msg.http_port), msg.fw);
}

CActiDevice::CActiDevice() : CDiscoveryDriver(DEVICE_TYPE_ACTI, kProbeInterval, kActiBehaviour)
{
}

CActiDevice::~CActiDevice()
{
    Stop();
    Close();
}

int CActiDevice::GetDeviceListXml(std::string& /*sXml*/)
{
    CLockGuard lock(m_cs);
    return 0;
}

bool CActiDevice::OpenSocketSet()
{
    return Create(ACTI_PORT, ACTI_PORT) != 0;
}

bool CActiDevice::SendProbe()
{
    return SendTo(kProbe, sizeof(kProbe), FALSE) != 0;
}

void CActiDevice::CloseSocketSet()
{
    Close();
}

void CActiDevice::TraceThreadEnd()
{
    NV_TRACEW(L"\n\n CActiDevice::_DiscoveryThread 종료\n");
}

void CActiDevice::TraceThreadFault()
{
    NV_TRACEW(L"CActiDevice::_DiscoveryThread 에러~~~~\n");
}

void CActiDevice::OnReceive(char* pData, DWORD dwLength, int nError)
{
    // Our own probe and any other 8-byte probe come back on this port too.
    if (nError != 0 || dwLength == ACTI_PROBE_LENGTH || dwLength != sizeof(_ACTI_DISCOVERY_MSG))
        return;

    // Only the text fields are cleaned (TrimField also cuts CR and LF); the
    // port fields are binary and stay as received.
    _ACTI_DISCOVERY_MSG* pMsg = reinterpret_cast<_ACTI_DISCOVERY_MSG*>(pData);
    TrimField(pMsg->mac, sizeof(pMsg->mac));
    TrimField(pMsg->ip, sizeof(pMsg->ip));
    TrimField(pMsg->text0, sizeof(pMsg->text0));
    TrimField(pMsg->name, sizeof(pMsg->name));
    TrimField(pMsg->fw, sizeof(pMsg->fw));
    TrimField(pMsg->model, sizeof(pMsg->model));
    TrimField(pMsg->text76, sizeof(pMsg->text76));
    TrimField(pMsg->text192, sizeof(pMsg->text192));

    // Without a MAC text the reply has no key of its own in the list.
    if (pMsg->mac[0] == '\0')
        return;

    ReportReply(m_devices, std::string(pMsg->mac), *pMsg, pData, sizeof(_ACTI_DISCOVERY_MSG),
                [](const _ACTI_DISCOVERY_MSG& stored, const _ACTI_DISCOVERY_MSG& fresh) {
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

const char* const kSystemKeys[] = {"Firmware Version ", "MAC Address ", "Production ID "};
const char* const kUpdateKeys[] = {"PORT_HTTP", "V2_PORT_RTSP", "WAN_IP"};

std::wstring WithoutBlanksAndColons(const std::wstring& strText)
{
    std::wstring strOut;
    for (wchar_t c : strText)
        if (c != L' ' && c != L':')
            strOut += c;
    return strOut;
}

} // namespace

int CActiDevice::SetAssignIP(const char* /*szMac*/, const char* /*szIp*/, const char* /*szAssignText*/)
{
    return 0;
}

unsigned CActiDevice::GetModelNumber(const char* szModel)
{
    static const char* const kModels[] = {"ACM5611"};
    return ReadoutModelNumber(2, szModel, kModels);
}

const char* CActiDevice::GetConfigValue(const char* szKey)
{
    return ReadoutValue(m_params, szKey);
}

std::string CActiDevice::ModelFromProductionId(const std::string& strId)
{
    const size_t nStart = std::min(strId.find('A'), strId.size());
    const size_t nEnd = std::min(strId.find('-'), strId.size());
    if (nStart == 0 || nEnd == 0 || nEnd <= nStart)
        return std::string();
    return strId.substr(nStart, std::min<size_t>(nEnd - nStart, 127));
}

int CActiDevice::GetDeviceInfo(_CONNECT_INFO* pConnect, int /*nFlags*/, _DEVICE_INFO_W* pInfo)
{
    const _CONNECT_INFO& conn = *pConnect;
    CHttpReadout road(conn, pInfo, 7070);

    // The page takes the login in its query as well: percent-encoded, so that
    // no byte of it can end the query or the request line. Not traced.
    const std::wstring strSystem_param = L"/cgi-bin/system?USER=" + PercentEncodeW(conn.szUser) + L"&PWD=" +
                                         PercentEncodeW(conn.szPassword) + L"&SYSTEM_INFO";
    const char* szBody = nullptr;
    int nResult = road.GetPage(strSystem_param.c_str(), "system param 정보가 없네 ~~~ >.< \n\n", szBody);
    if (nResult != NIVORA_OK)
        return nResult;
    if (strstr(szBody, "ERROR") != nullptr)
        return NIVORA_READ_LOGIN_REFUSED;

    const std::wstring strIP = road.ExpectedAddress();

    std::wstring system[3];
    std::string model_name;
    {
        CLockGuard lock(m_cs);
        ParseReadoutLines(szBody, '=', LINE_PLAIN, m_params);
        if (!ReadoutValues(m_params, kSystemKeys, system))
        {
            NV_TRACE("(GetDeviceInfo #) ACTI !, 1111  필요한 parameter 정보가 없네 ~~~ >.< \n\n");
            return NIVORA_READ_FAILED;
        }
        model_name = ModelFromProductionId(GetConfigValue("Production ID "));
    }
    const std::wstring& strFirw_ver = system[0];
    SetReadoutMac(pInfo, WithoutBlanksAndColons(system[1]), READOUT_MAC_MAX);
    if (!model_name.empty())
        NV_TRACE(" MODEL = %s \n", model_name.c_str());
    const std::wstring strModel = AnsiToWide(model_name);
    CopyReadoutText(pInfo->szModel, strModel, READOUT_TEXT_MAX);
    NV_TRACEW(L"strFirw_ver=%s, strMac=%s, strProdID=%s \n", strFirw_ver.c_str(), pInfo->szMac, strModel.c_str());

    nResult = road.GetPage(L"/update.conf", "update.conf 정보가 없네 ~~~ >.< \n\n", szBody);
    if (nResult != NIVORA_OK)
        return nResult;

    std::wstring update[3];
    {
        CLockGuard lock(m_cs);
        ParseReadoutLines(szBody, '\'', LINE_QUOTED, m_params);
        if (!ReadoutValues(m_params, kUpdateKeys, update))
        {
            NV_TRACE("(GetDeviceInfo #) ACTI !, 2222  필요한 parameter 정보가 없네 ~~~ >.< \n\n");
            return NIVORA_READ_FAILED;
        }
    }
    pInfo->nHttpPort = ReadoutPort(update[0]);
    pInfo->nRtspPort = ReadoutPort(update[1]);
    pInfo->nSsl = 0;
    road.CopyLogin();
    return CHttpReadout::CheckAddress(update[2], strIP);
}
