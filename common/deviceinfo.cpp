#include "deviceinfo.h"

#include "resultrecord.h"
#include "trace.h"
#include "velmarmodels.h"

#include <cstdio>
#include <cstring>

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

const char kResultTemplate[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><discovery ver=\"1.0\"><info mf=\"VeLMAR\" ip=\"%s\" mac=\"%s\" "
    "name=\"%s\" model=\"%s\" customer_model=\"%s\" video_port=\"%s\" http_port=\"%s\" https_port=\"%s\" "
    "ssl=\"%s\" fw=\"%s\" linklocal_ip=\"%s\" cam_name=\"%s\" /></discovery>";

const char kListEntryTemplate[] =
    "<message cmd=\"discovery\" error=\"0\" mac=\"%s\" ip=\"%s\" rtsp_port=\"%s\" http_port=\"%s\" "
    "https_port=\"%s\" ssl=\"%s\" model=\"%s\" name=\"%s\" msg=\"\" do=\"\" />";

// A field as text: up to its first NUL, which may lie in a later field.
// Records are built with a NUL in their last byte.
const char* Text(const char* pField) { return pField; }

// Copies a text into a field, cut to leave at least one NUL behind it.
void CopyField(char* pField, size_t cbField, const char* szText)
{
    memset(pField, 0, cbField);
    if (szText)
        memcpy(pField, szText, strnlen(szText, cbField - 1));
}

bool SameText(const char* a, const char* b) { return strcmp(a, b) == 0; }

} // namespace

void TrimField(char* pField, int nSize)
{
    if (pField == nullptr || nSize <= 0)
        return;
    pField[nSize - 1] = '\0';
    for (int i = nSize - 1; i >= 0; --i)
    {
        signed char c = static_cast<signed char>(pField[i]);
        if (c < 33 || c > 124)
            pField[i] = '\0';
    }
}

void StripCRLF(char* pRecord, int nLength)
{
    if (pRecord == nullptr || nLength <= 0)
        return;
    pRecord[nLength - 1] = '\0';
    for (int i = 0; i < nLength; ++i)
        if (pRecord[i] == '\r' || pRecord[i] == '\n')
            pRecord[i] = '\0';
}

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
    Stop();
    Close();
}

void CVelmarDevice::LoadCatalogue()
{
    // ModelList.xml beside the host's executable; without it the catalogue
    // stays empty.
    m_modelDefine.LoadFromModuleFolder();
}

int CVelmarDevice::GetDeviceInfo(_CONNECT_INFO* /*pConnect*/, int /*nFlags*/, _DEVICE_INFO_W* /*pInfo*/)
{
    return 102;
}

int CVelmarDevice::GetDeviceListXml(std::string& sXml)
{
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
    int nTag = -1;
    for (int i = 0; i < VELMAR_FIRMWARE_TAG_COUNT; ++i)
    {
        if (strstr(msg.fw, g_szVelmarFirmwareTags[i]) != nullptr)
        {
            nTag = i;
            break;
        }
    }
    if (nTag != 0 && nTag != 1)
        return;
    for (int i = 0; i < VELMAR_MODEL_COUNT; ++i)
    {
        if (strcmp(msg.model, g_szVelmarModelNames[i]) == 0)
        {
            const char* szCustomer = nTag == 0 ? g_szVelmarCustomerModelsA[i] : g_szVelmarCustomerModelsB[i];
            memset(msg.customer_model, 0, sizeof(msg.customer_model));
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
    memset(&msg, 0, sizeof(msg));
    int nCopied = static_cast<int>(dwLength < sizeof(msg) ? dwLength : sizeof(msg));
    memcpy(&msg, pData, nCopied);
    if (nCopied < 4 || msg.command != VELMAR_CMD_REPLY)
        return;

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
    char szFormatted[32];
    const char* szMacText = szMac ? szMac : "";
    if (strlen(szMacText) == 12)
    {
        snprintf(szFormatted, sizeof(szFormatted), "%c%c:%c%c:%c%c:%c%c:%c%c:%c%c", szMacText[0], szMacText[1],
                 szMacText[2], szMacText[3], szMacText[4], szMacText[5], szMacText[6], szMacText[7], szMacText[8],
                 szMacText[9], szMacText[10], szMacText[11]);
        szMacText = szFormatted;
    }
    CopyField(msg.mac, sizeof(msg.mac), szMacText);
    CopyField(msg.ip, sizeof(msg.ip), szIp);
    if (szAssignText)
        CopyField(msg.assign_ip, sizeof(msg.assign_ip), szAssignText);
}

int CVelmarDevice::SendCommandRecord(const _VELMAR_DISCOVERY_MSG& msg)
{
    int nSent = SendToAllRepeated(reinterpret_cast<const char*>(&msg), sizeof(msg), 2);
    if (nSent == SEND_SET_CLOSED)
        return VELMAR_SET_CLOSED;
    return nSent > 0 ? 0 : -1;
}

int CVelmarDevice::SendAssignIPRecord(const char* szMac, const char* szIp, const char* szAssignText)
{
    _VELMAR_DISCOVERY_MSG msg;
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
    return SendAssignIPRecord(szMac, szIp, szAssignText) == 0 ? 0 : -1;
}

int CVelmarDevice::SendMaintenanceCmd(unsigned nCommand, const char* szMac, const char* szIp)
{
    return SendMaintenanceRecord(nCommand, szMac, szIp) == 0 ? 0 : -1;
}
