// The Sony family driver: a 14-byte broadcast enquiry from UDP port 2381 to
// 2380, replies of key:value fields separated by 0xFF bytes.
#pragma once

#include "broadcastsocket.h"
#include "discoverydriver.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#pragma pack(push, 1)
// The record built from a reply; every text NUL-terminated in its field.
struct _SONY_DISCOVERY_MSG
{
    char name[128];
    char model[128];
    char serial[28];
    char ip[16];
    char mac[20];
    char fw[24];
    uint16_t http_port;
    char zero[2];
};
#pragma pack(pop)

static_assert(sizeof(_SONY_DISCOVERY_MSG) == 348, "the record is 348 bytes");
static_assert(offsetof(_SONY_DISCOVERY_MSG, serial) == 256 && offsetof(_SONY_DISCOVERY_MSG, ip) == 284 &&
                  offsetof(_SONY_DISCOVERY_MSG, mac) == 300 && offsetof(_SONY_DISCOVERY_MSG, fw) == 320 &&
                  offsetof(_SONY_DISCOVERY_MSG, http_port) == 344,
              "field offsets of the record");

enum : unsigned short
{
    SONY_LOCAL_PORT = 2381,
    SONY_DEVICE_PORT = 2380,
    SONY_PROBE_LENGTH = 14,
};

// Formats a record as the host's XML result text; answers its length.
size_t FormatSonyResult(const _SONY_DISCOVERY_MSG& msg, char* szOut, size_t cbOut);

class CSonyDevice : public CDiscoveryDriver, public CBroadCastSocket
{
public:
    CSonyDevice();
    ~CSonyDevice() override;
    // No assign-IP record in this family: does nothing and answers 0.
    virtual int SetAssignIP(const char* szMac, const char* szIp, const char* szAssignText);
    // Model number of a model name: family class 3 in the high 16 bits.
    static unsigned GetModelNumber(const char* szModel);

    int GetDeviceInfo(_CONNECT_INFO* pConnect, int nFlags, _DEVICE_INFO_W* pInfo) override;
    int GetDeviceListXml(std::string& sXml) override;

    // Value of exactly this key in the params map, or null. Belongs to the
    // map; the caller holds the driver's lock.
    const char* GetConfigValue(const char* szKey);

    // The fields of a reply into params (emptied first); the first
    // occurrence of a key wins. Reads at most nLength bytes.
    static void ParseReply(const char* pData, size_t nLength, std::map<std::string, std::string>& params);

protected:
    bool OpenSocketSet() override;
    bool SendProbe() override;
    void CloseSocketSet() override;
    void ClearDeviceList() override { m_devices.clear(); }
    void TraceThreadEnd() override;
    void TraceThreadFault() override;
    void OnReceive(char* pData, DWORD dwLength, int nError) override;

private:
    std::map<std::string, _SONY_DISCOVERY_MSG> m_devices;
    // Pairs of the last discovery reply or inquiry page, under m_cs.
    std::map<std::string, std::string> m_params;
};
