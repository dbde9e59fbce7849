// The ONVIF family driver: WS-Discovery probes to 239.255.255.250:3702 from
// every up Ethernet adapter, every reply passed on as it came; read-outs and
// device commands through the ONVIF client (onvif/onvifmanage.h).
#pragma once

#include "discoverydriver.h"
#include "lock.h"
#include "onvifcrypto.h"
#include "soapdocuments.h"
#include "unicastsocket.h"

class COnvifManage;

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

    // Device commands to the device service at szUrl, on the caller's
    // thread. They share the driver's client object, opened anew for each
    // command, and run one at a time. Results are the client's (0 done, 10
    // login refused, ONVIF_BAD_ARGUMENT for a null URL or new address).
    // AssignIP gives the first enabled interface with an enabled IPv4 part
    // whose fixed address agrees with szMatchAddress in its first four
    // characters szNewAddress with that address's prefix length; 0 without a
    // request when none matches (a null match address matches nothing).
    int AssignIP(const char* szUrl, const char* szUser, const char* szPassword, const char* szMatchAddress,
                 const char* szNewAddress);
    int Reboot(const char* szUrl, const char* szUser, const char* szPassword);
    int FactoryDefault(const char* szUrl, const char* szUser, const char* szPassword);  // Hard
    int Reset(const char* szUrl, const char* szUser, const char* szPassword);           // Soft

protected:
    bool OpenSocketSet() override;
    bool SendProbe() override;
    void CloseSocketSet() override;
    void TraceThreadEnd() override;
    void OnReceive(char* pData, DWORD dwLength, int nError) override;

private:
    // Runs fnCommand(COnvifManage&) under m_commandLock on the driver's
    // client, made at the first command and opened for szUrl; answers its
    // result, or ONVIF_INTERNAL when the client cannot be made.
    template <class FCommand>
    int RunCommand(const char* szUrl, const char* szUser, const char* szPassword, FCommand fnCommand);

    GUID* m_pMessageId;
    // Thread whose CoInitialize succeeded; 0 when COM was not initialised.
    DWORD m_dwComThread;
    char m_szProbe[8192];
    CCritSec m_commandLock;
    COnvifManage* m_pOnvif;
    // Holds the process's crypto provider context while the driver lives,
    // for the read-outs' and commands' clients that come and go.
    COnvifCrypto m_crypto;
    // The documents of the clients' replies: kept on the thread whose COM
    // the driver holds, elsewhere for one read-out or command.
    CSoapDocuments m_documents;
};
