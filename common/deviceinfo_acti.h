// The ACTi family driver: an 8-byte broadcast probe on UDP port 6005,
// 268-byte replies.
#pragma once

#include "broadcastsocket.h"
#include "discoverydriver.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#pragma pack(push, 1)
// A reply as it arrives. Text fields are NUL-terminated when shorter than
// their field; the ports are signed 16-bit little-endian.
struct _ACTI_DISCOVERY_MSG
{
    char text0[8];
    char unused8[4];
    char name[24];
    char model[8];
    char ip[16];
    char unused60[16];
    char text76[16];
    char mac[20];
    char unused112[16];
    char fw[20];
    char unused148[12];
    int16_t http_port;
    char unused162[8];
    int16_t video_port;
    char unused172[20];
    char text192[20];
    char unused212[56];
};
#pragma pack(pop)

static_assert(sizeof(_ACTI_DISCOVERY_MSG) == 268, "the reply is 268 bytes");
static_assert(offsetof(_ACTI_DISCOVERY_MSG, name) == 12 && offsetof(_ACTI_DISCOVERY_MSG, ip) == 44 &&
                  offsetof(_ACTI_DISCOVERY_MSG, text76) == 76 && offsetof(_ACTI_DISCOVERY_MSG, mac) == 92 &&
                  offsetof(_ACTI_DISCOVERY_MSG, fw) == 128 && offsetof(_ACTI_DISCOVERY_MSG, http_port) == 160 &&
                  offsetof(_ACTI_DISCOVERY_MSG, video_port) == 170 && offsetof(_ACTI_DISCOVERY_MSG, text192) == 192,
              "field offsets of the reply");

enum : unsigned short
{
    ACTI_PORT = 6005,
    ACTI_PROBE_LENGTH = 8,
};

// Formats a reply as the host's XML result text; answers its length.
size_t FormatActiResult(const _ACTI_DISCOVERY_MSG& msg, char* szOut, size_t cbOut);

class CActiDevice : public CDiscoveryDriver, public CBroadCastSocket
{
public:
    CActiDevice();
    ~CActiDevice() override;
    // No assign-IP record in this family: does nothing and answers 0.
    virtual int SetAssignIP(const char* szMac, const char* szIp, const char* szAssignText);
    // Model number of a model name: family class 2 in the high 16 bits.
    static unsigned GetModelNumber(const char* szModel);

    int GetDeviceInfo(_CONNECT_INFO* pConnect, int nFlags, _DEVICE_INFO_W* pInfo) override;
    int GetDeviceListXml(std::string& sXml) override;

    // Value of exactly this key in the params map, or null. Belongs to the
    // map; the caller holds the driver's lock.
    const char* GetConfigValue(const char* szKey);
    // The model in a Production ID: from its first "A" up to its first "-",
    // at most 127 bytes; empty unless both lie after the start, "-" last.
    static std::string ModelFromProductionId(const std::string& strId);

protected:
    bool OpenSocketSet() override;
    bool SendProbe() override;
    void CloseSocketSet() override;
    void ClearDeviceList() override { m_devices.clear(); }
    void TraceThreadEnd() override;
    void TraceThreadFault() override;
    void OnReceive(char* pData, DWORD dwLength, int nError) override;

private:
    std::map<std::string, _ACTI_DISCOVERY_MSG> m_devices;
    // Pairs of the last page that a read-out parsed, under m_cs.
    std::map<std::string, std::string> m_params;
};
