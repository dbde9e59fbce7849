// The Axis family driver: a multicast DNS query for "_axis-video._tcp.local"
// to 224.0.0.251:5353 from every adapter, one record per device a response
// names.
#pragma once

#include "discoverydriver.h"
#include "httpreadout.h"
#include "mdnsresponse.h"
#include "multicastsocket.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#pragma pack(push, 1)
// The record built from a response; every text NUL-terminated in its field.
struct _AXIS_DISCOVERY_MSG
{
    char name[128];
    char model[128];
    uint32_t ip;       // host byte order
    char ip_text[16];
    char mac[20];
    char fw[20];       // a response carries no firmware version: empty
    uint16_t port;     // host byte order
    char zero[2];
};
#pragma pack(pop)

static_assert(sizeof(_AXIS_DISCOVERY_MSG) == 320, "the record is 320 bytes");
static_assert(offsetof(_AXIS_DISCOVERY_MSG, ip) == 256 && offsetof(_AXIS_DISCOVERY_MSG, ip_text) == 260 &&
                  offsetof(_AXIS_DISCOVERY_MSG, mac) == 276 && offsetof(_AXIS_DISCOVERY_MSG, fw) == 296 &&
                  offsetof(_AXIS_DISCOVERY_MSG, port) == 316,
              "field offsets of the record");

enum : unsigned short
{
    AXIS_MDNS_PORT = 5353,
    AXIS_QUERY_LENGTH = 40,
};

extern const char kAxisMdnsGroup[];
extern const unsigned char kAxisQuery[AXIS_QUERY_LENGTH];

// Formats a record as the host's XML result text; answers its length.
size_t FormatAxisResult(const _AXIS_DISCOVERY_MSG& msg, char* szOut, size_t cbOut);

// The record of one device of a response; false when it lacks a MAC, an
// address or a port.
bool BuildAxisRecord(const MDNS_SERVICE& service, _AXIS_DISCOVERY_MSG& msg);

class CAxisDevice : public CDiscoveryDriver, public CMultiCastSocket
{
public:
    CAxisDevice();
    ~CAxisDevice() override;

    int GetDeviceInfo(_CONNECT_INFO* pConnect, int nFlags, _DEVICE_INFO_W* pInfo) override;
    int GetDeviceListXml(std::string& sXml) override;
    // No assign-IP record in this family: does nothing and answers 0.
    virtual int SetAssignIP(const char* szMac, const char* szIp, const char* szAssignText);
    // Model number of a model name: family class 1 in the high 16 bits.
    static unsigned GetModelNumber(const char* szModel);
    // Value of exactly this key in the params map, or null. Belongs to the
    // map; the caller holds the driver's lock.
    const char* GetConfigValue(const char* szKey);

    void OnReceive(char* pData, DWORD dwLength, int nError) override;

protected:
    bool OpenSocketSet() override;
    bool SendProbe() override;
    void CloseSocketSet() override;
    void ClearDeviceList() override { m_devices.clear(); }
    void TraceThreadEnd() override;
    void TraceThreadFault() override;

private:
    std::map<std::string, _AXIS_DISCOVERY_MSG> m_devices;
    // Pairs of the last parameter list read, under m_cs.
    READOUT_PARAMS m_params;
    // Used only on the socket's worker thread.
    CMDNSResponse m_response;
};
