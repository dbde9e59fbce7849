// The Velmar family driver: the maker's own UDP discovery protocol, the model
// catalogue and the UDP command records.
#pragma once

#include "discoverydriver.h"
#include "modeldefine.h"
#include "unicastsocket.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

class CHTTPRequest;

#pragma pack(push, 1)
// The 576-byte record of the protocol, on the wire exactly as in memory.
struct _VELMAR_DISCOVERY_MSG
{
    uint32_t command;        // little-endian
    char name[128];
    char mac[20];
    char ip[32];
    char http_port[8];
    char rtsp_port[48];
    char fw[64];
    char reserved[64];
    char assign_ip[32];
    char ssl[8];
    char https_port[8];
    char model[32];
    char customer_model[32];
    char cam_name[64];
    char linklocal_ip[32];
};
#pragma pack(pop)

static_assert(sizeof(_VELMAR_DISCOVERY_MSG) == 576, "the record is 576 bytes");
static_assert(offsetof(_VELMAR_DISCOVERY_MSG, mac) == 132 && offsetof(_VELMAR_DISCOVERY_MSG, fw) == 240 &&
                  offsetof(_VELMAR_DISCOVERY_MSG, assign_ip) == 368 && offsetof(_VELMAR_DISCOVERY_MSG, ssl) == 400 &&
                  offsetof(_VELMAR_DISCOVERY_MSG, customer_model) == 448 &&
                  offsetof(_VELMAR_DISCOVERY_MSG, linklocal_ip) == 544,
              "field offsets of the record");

enum : uint32_t
{
    VELMAR_CMD_PROBE = 1000,
    VELMAR_CMD_REPLY = 1001,
    VELMAR_CMD_ASSIGN_IP = 1004,
    VELMAR_PROBE_LENGTH = 480,
    VELMAR_LOCAL_PORT = 20001,
    VELMAR_DEVICE_PORT = 20000,
};

// Formats a record as the host's XML result text; answers its length.
size_t FormatVelmarResult(const _VELMAR_DISCOVERY_MSG& msg, char* szOut, size_t cbOut);

class CVelmarDevice : public CDiscoveryDriver, public CUniCastSocket
{
public:
    CVelmarDevice();
    ~CVelmarDevice() override;

    int GetDeviceInfo(_CONNECT_INFO* pConnect, int nFlags, _DEVICE_INFO_W* pInfo) override;
    int GetDeviceListXml(std::string& sXml) override;
    // Broadcasts an assign-IP record twice; 0 when a socket sent it, else -1.
    virtual int SetAssignIP(const char* szMac, const char* szIp, const char* szAssignText);
    // Broadcasts a maintenance record with the host's command code twice.
    int SendMaintenanceCmd(unsigned nCommand, const char* szMac, const char* szIp);

    // The same records, sent only while the socket set is open: 0 sent, -1
    // not sent, VELMAR_SET_CLOSED when the set was not open.
    enum { VELMAR_SET_CLOSED = -2 };
    int SendAssignIPRecord(const char* szMac, const char* szIp, const char* szAssignText);
    int SendMaintenanceRecord(unsigned nCommand, const char* szMac, const char* szIp);

    static void BuildCommandRecord(_VELMAR_DISCOVERY_MSG& msg, uint32_t nCommand, const char* szMac,
                                   const char* szIp, const char* szAssignText);

    VLModelDefineUtilV2& Catalogue() { return m_modelDefine; }

    // Model number of a model name: family class 0 in the high 16 bits.
    static unsigned GetModelNumber(const char* szModel);
    static unsigned GetModelNumberW(const wchar_t* szModel);
    // Value of exactly this key in the configuration pairs, or null. Belongs
    // to the map; the caller holds the driver's lock.
    const char* GetConfigValue(const char* szKey);

    // Pieces of the read-out.
    // "key=value" lines of a configuration page into params (emptied
    // first): lines of at most 259 bytes, empty lines skipped, a line
    // without "=" ends the parse, a CR before "=" is dropped from the key,
    // the first line with a key wins.
    static void ParseConfigLines(const char* szBody, std::map<std::string, std::string>& params);
    // The MAC text of a MAC page: the text between its first and last double
    // quote, without ":", upper-cased; empty when the page quotes nothing.
    static std::wstring MacTextFromPage(const wchar_t* szBody);
    // The login form body, user and password form-urlencoded, as UTF-8.
    static std::string BuildLoginBody(const wchar_t* szUser, const wchar_t* szPassword);

protected:
    bool OpenSocketSet() override;
    bool SendProbe() override;
    void CloseSocketSet() override;
    void ClearDeviceList() override { m_devices.clear(); }
    void TraceThreadEnd() override;
    void TraceThreadFault() override;
    void OnReceive(char* pData, DWORD dwLength, int nError) override;

private:
    int SendCommandRecord(const _VELMAR_DISCOVERY_MSG& msg);
    void LoadCatalogue();
    static void FillCustomerModel(_VELMAR_DISCOVERY_MSG& msg);

    struct _CONFIG_VALUES;
    static int ReadStreamingModel(CHTTPRequest& http, const _CONNECT_INFO& conn, const _CONFIG_VALUES& config,
                                  bool bSModel, _DEVICE_INFO_W* pInfo);
    static int ReadEncoderModel(CHTTPRequest& http, const _CONNECT_INFO& conn, const _CONFIG_VALUES& config,
                                int nFlags, _DEVICE_INFO_W* pInfo);

    std::map<std::string, _VELMAR_DISCOVERY_MSG> m_devices;
    std::map<std::string, std::string> m_params;
    VLModelDefineUtilV2 m_modelDefine;
};
