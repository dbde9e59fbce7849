// The ONVIF family driver: WS-Discovery probes to 239.255.255.250:3702 from
// every up Ethernet adapter, every reply passed on as it came.
#pragma once

#include "discoverydriver.h"
#include "unicastsocket.h"

class COnvifDevice : public CDiscoveryDriver, public CUniCastSocket
{
public:
    COnvifDevice();
    ~COnvifDevice() override;

    int GetDeviceInfo(_CONNECT_INFO* pConnect, int nFlags, _DEVICE_INFO_W* pInfo) override;
    int GetDeviceListXml(std::string& sXml) override;

    // Formats a WS-Discovery Probe with a new message identifier into
    // szProbe (cbProbe bytes); answers its length, 0 on failure.
    int MakeProbe(char* szProbe, size_t cbProbe);

protected:
    bool OpenSocketSet() override;
    bool SendProbe() override;
    void CloseSocketSet() override;
    void TraceThreadEnd() override;
    void OnReceive(char* pData, DWORD dwLength, int nError) override;

private:
    GUID* m_pMessageId;
    // Thread whose CoInitialize succeeded; 0 when COM was not initialised.
    DWORD m_dwComThread;
    char m_szProbe[8192];
};
