// A client of one ONVIF device's device-management service at a time:
// SOAP 1.2 over HTTP or HTTPS (optionally through a proxy's CONNECT tunnel),
// on the caller's thread.
//
// Login: a WS-Security UsernameToken with a password digest, whose Created
// time follows the device's clock (read once per Open with
// GetSystemDateAndTime, which needs no login); when the device answers 401
// with a Digest challenge, HTTP Digest (MD5 or SHA-256, qop "auth") instead,
// kept for the later requests of the session. HTTP Basic is never sent.
//
// Time: every operation, its clock request and a Digest retry included,
// ends within the constructor's number of seconds; each HTTP request of it
// gets at most kRequestTimeout ms per step and never more than a third of
// what is left, since the HTTP client lets a request run for three times
// its time-out.
//
// Texts in and out are 8-bit in the calling thread's ANSI code page; they
// reach the wire as UTF-8. Responses belong to the object and stay valid
// until the same operation runs again or the object is destroyed.
//
// No lock: an object is used by one thread at a time. Each operation parses
// its reply into a document leased from the pool it is given (its owner's,
// kept per thread: soapdocuments.h), or from a pool of its own that keeps
// no document beyond an operation.
#pragma once

#include "platform.h"
#include "comsupport.h"
#include "onvifcrypto.h"
#include "httpdigest.h"
#include "onviftypes.h"
#include "soapdocuments.h"

#include <memory>
#include <string>

enum ONVIF_RESULT
{
    ONVIF_OK = 0,
    ONVIF_NOT_AUTHORIZED = 10,    // 401 after Digest or without a challenge, or a NotAuthorized fault
    ONVIF_BAD_ARGUMENT = 20,      // no or an unusable URL, address, mask or text: nothing was sent
    ONVIF_NO_REPLY = 21,          // no connection, no TLS, time-out, or no complete reply
    ONVIF_HTTP_ERROR = 22,        // an HTTP status other than 200 without a SOAP fault
    ONVIF_FAULT = 23,             // a SOAP fault other than NotAuthorized
    ONVIF_BAD_REPLY = 24,         // above kMaxReply, no SOAP 1.2 envelope, or the response is missing or malformed
    ONVIF_AUTH_UNSUPPORTED = 25,  // 401 offering only login schemes this client does not speak
    ONVIF_INTERNAL = 26,          // the crypto provider failed or memory ran out
};

// The parts of a device service URL: "http://" or "https://" (letters in
// either case), a host (an IPv6 literal in brackets, given back without
// them), an optional port (1 to 65535; else 80 or 443) and the path with its
// query ("/" when there is none). Only printable ASCII is accepted, and no
// user information.
bool SplitServiceUrl(const char* szUrl, std::string& sHost, unsigned short& nPort, int& bSSL, std::string& sTarget);
// A dotted-decimal IPv4 address (four numbers of 0 to 255, nothing else).
bool ParseIPv4(const char* szText, unsigned long& nAddress);
// The prefix length of a dotted network mask whose one bits lead.
bool MaskPrefixLength(const char* szMask, int& nPrefixLength);

class COnvifManage
{
public:
    static constexpr unsigned kRequestTimeout = 5000;
    // Below this a request is not started (the HTTP client waits for a
    // connection in whole seconds).
    static constexpr unsigned kMinRequestTimeout = 1000;
    // The longest reply body parsed; a longer one is a malformed reply.
    static constexpr unsigned kMaxReply = 1024 * 1024;

    // nOperationSeconds: the longest one operation may take (10 when it is
    // 0 or less). pDocuments: the pool for the replies, which must outlive
    // the object; null for one of the object's own.
    explicit COnvifManage(int nOperationSeconds, CSoapDocuments* pDocuments = nullptr);
    ~COnvifManage();
    COnvifManage(const COnvifManage&) = delete;
    COnvifManage& operator=(const COnvifManage&) = delete;

    // Sets the device service URL (http:// or https://), the login (a null
    // or empty user sends no credentials) and the proxy (a null or empty
    // host: none), and starts a new session. Sends nothing. ONVIF_OK, or
    // ONVIF_BAD_ARGUMENT, which every later request then answers too.
    int Open(const char* szUrl, const char* szUser, const char* szPassword, const char* szProxyHost,
             unsigned short nProxyPort, const char* szProxyUser, const char* szProxyPassword);

    int GetSystemDateAndTime(_tds__GetSystemDateAndTimeResponse*& pResponse);
    int GetNetworkInterfaces(_tds__GetNetworkInterfacesResponse*& pResponse);
    int GetNetworkProtocols(_tds__GetNetworkProtocolsResponse*& pResponse);
    int GetDeviceInformation(_tds__GetDeviceInformationResponse*& pResponse);
    // Sets the interface's IPv4 configuration: the fixed address with the
    // prefix length of the dotted mask, or DHCP when bDHCP is non-zero
    // (address and mask are then not read); nMTU 0 keeps the MTU.
    int SetNetworkInterfaces(const char* szToken, int bDHCP, const char* szAddress, const char* szMask, int nMTU);
    int SetSystemFactoryDefault(tt__FactoryDefaultType eType);
    int SystemReboot(_tds__SystemRebootResponse*& pResponse);

    // The device's clock minus this machine's, in seconds, once the session
    // has read it; 0 before.
    long long GetClockOffset() const { return m_llClockOffset; }

private:
    enum LOGIN { LOGIN_NONE, LOGIN_TOKEN, LOGIN_DIGEST };

    struct _EXCHANGE
    {
        int nStatus = 0;
        std::string sHeader;
        std::wstring sBody;
    };

    template <class FParse>
    int Operation(const char* szOperation, const std::string& sBody, const wchar_t* szResponse, bool bToken,
                  FParse fnParse);
    // One operation's requests: the clock first when a token needs it, then
    // the request, and once more under a Digest challenge of its 401. The
    // reply is parsed into the lease's document.
    int Call(const char* szOperation, const std::string& sBody, bool bToken, CSoapDocuments::CLease& lease,
             const wchar_t* szResponse, IXMLDOMNodePtr& pResponse);
    int ReadClock();
    int Exchange(const char* szOperation, const std::string& sEnvelope, const std::string& sAuthorization,
                 _EXCHANGE& exchange);
    int MakeToken(std::string& sHeader);
    void ForgetSession();

    const unsigned m_nOperationMs;
    ULONGLONG m_qwDeadline;
    COnvifCrypto m_crypto;
    std::unique_ptr<CSoapDocuments> m_pOwnDocuments;
    CSoapDocuments* m_pDocuments;

    // What Open set.
    int m_nOpenResult;
    std::string m_sHost;
    unsigned short m_nPort;
    int m_bSSL;
    std::string m_sTarget;     // path and query of the request line
    bool m_bLogin;
    std::string m_sUser;       // UTF-8
    std::string m_sPassword;   // UTF-8
    std::string m_sProxyHost;
    unsigned short m_nProxyPort;
    std::string m_sProxyUser;
    std::string m_sProxyPassword;

    // The session.
    bool m_bClockKnown;
    long long m_llClockOffset;
    bool m_bDigest;
    _DIGEST_CHALLENGE m_challenge;
    unsigned m_nDigestCount;

    std::unique_ptr<_tds__GetSystemDateAndTimeResponse> m_pDateAndTime;
    std::unique_ptr<_tds__GetNetworkInterfacesResponse> m_pInterfaces;
    std::unique_ptr<_tds__GetNetworkProtocolsResponse> m_pProtocols;
    std::unique_ptr<_tds__GetDeviceInformationResponse> m_pDeviceInformation;
    std::unique_ptr<_tds__SetNetworkInterfacesResponse> m_pSetInterfaces;
    std::unique_ptr<_tds__SystemRebootResponse> m_pReboot;
};
