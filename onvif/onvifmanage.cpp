#include "onvifmanage.h"

#include "httprequest.h"
#include "soapmessage.h"
#include "textutil.h"
#include "trace.h"
#include "xml.h"

#include <cstring>
#include <new>

namespace {

const unsigned kDefaultOperationSeconds = 10;
const DWORD kNonceBytes = 16;
// A FILETIME counts units of 100 nanoseconds, so ten million make a second.
const long long kTicksPerSecond = 10000000;

// Thread code page to UTF-8; a null text gives an empty one.
std::string AnsiToUtf8(const char* szText)
{
    return WideToUtf8(AnsiToWide(szText).c_str());
}

// Texts that go into a header line or an element: no control characters.
bool IsLineText(const std::string& s)
{
    // Stricter than the check on challenge texts in the digest code: a tab is refused too. Bytes
    // from 0x80 up pass, as the texts are UTF-8.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F)
            return false;
    return true;
}

// The current UTC time as one 64-bit number of FILETIME units since 1601, so that times can be
// subtracted.
ULONGLONG NowUtcTicks()
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Converts the device's UTC date to the same units as NowUtcTicks. It returns false, with qwTicks
// unchanged, for a date that does not exist.
bool DeviceUtcTicks(const tt__DateTime& dateTime, ULONGLONG& qwTicks)
{
    const tt__Date& d = dateTime.Date;
    const tt__Time& t = dateTime.Time;
    // Ranges are checked before the casts to WORD, which would cut off high bits: a month of 65537
    // would become 1. The years are those SYSTEMTIME can hold. A day such as 31 February passes
    // here and is refused by SystemTimeToFileTime.
    if (d.Year < 1601 || d.Year > 30827 || d.Month < 1 || d.Month > 12 || d.Day < 1 || d.Day > 31 || t.Hour < 0 ||
        t.Hour > 23 || t.Minute < 0 || t.Minute > 59 || t.Second < 0 || t.Second > 60)
        return false;
    SYSTEMTIME st = {};
    st.wYear = static_cast<WORD>(d.Year);
    st.wMonth = static_cast<WORD>(d.Month);
    st.wDay = static_cast<WORD>(d.Day);
    st.wHour = static_cast<WORD>(t.Hour);
    st.wMinute = static_cast<WORD>(t.Minute);
    // A leap second counts as the next second's start.
    st.wSecond = static_cast<WORD>(t.Second > 59 ? 59 : t.Second);
    FILETIME ft;
    if (!SystemTimeToFileTime(&st, &ft))
        return false;
    qwTicks = (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // SYSTEMTIME has no second 60, so 23:59:60 is converted as 23:59:59 and one second is added,
    // giving 00:00:00 of the next day.
    if (t.Second > 59)
        qwTicks += kTicksPerSecond;
    return true;
}

const char* LoginName(int eLogin)
{
    return eLogin == 2 ? "Digest" : eLogin == 1 ? "UsernameToken" : "none";
}

} // namespace

// ---------------------------------------------------------------- helpers

bool SplitServiceUrl(const char* szUrl, std::string& sHost, unsigned short& nPort, int& bSSL, std::string& sTarget)
{
    if (!szUrl)
        return false;
    for (const char* p = szUrl; *p; ++p)
        if (static_cast<unsigned char>(*p) <= 0x20 || static_cast<unsigned char>(*p) >= 0x7F)
            return false;
    const char* p = szUrl;
    if (_strnicmp(p, "http://", 7) == 0) {
        bSSL = 0;
        p += 7;
    } else if (_strnicmp(p, "https://", 8) == 0) {
        bSSL = 1;
        p += 8;
    } else {
        return false;
    }
    const char* pAuthorityEnd = p + strcspn(p, "/?#");
    const std::string sAuthority(p, pAuthorityEnd);
    if (sAuthority.find('@') != std::string::npos)
        return false;
    size_t nPortAt;
    if (!sAuthority.empty() && sAuthority[0] == '[') {
        const size_t nClose = sAuthority.find(']');
        if (nClose == std::string::npos || nClose < 2)
            return false;
        sHost = sAuthority.substr(1, nClose - 1);
        nPortAt = nClose + 1;
        if (nPortAt < sAuthority.size() && sAuthority[nPortAt] != ':')
            return false;
    } else {
        nPortAt = sAuthority.find(':');
        sHost = sAuthority.substr(0, nPortAt);
        if (sHost.find_first_of("[]") != std::string::npos)
            return false;
    }
    if (sHost.empty())
        return false;
    nPort = bSSL ? 443 : 80;
    if (nPortAt != std::string::npos && nPortAt < sAuthority.size()) {
        const std::string sPort = sAuthority.substr(nPortAt + 1);
        if (sPort.empty() || sPort.size() > 5 || sPort.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const unsigned long n = strtoul(sPort.c_str(), nullptr, 10);
        if (n == 0 || n > 65535)
            return false;
        nPort = static_cast<unsigned short>(n);
    }
    // The fragment never goes to the server.
    std::string sRest(pAuthorityEnd, pAuthorityEnd + strcspn(pAuthorityEnd, "#"));
    if (sRest.empty() || sRest[0] != '/')
        sRest = "/" + sRest;
    sTarget = sRest;
    return true;
}

bool ParseIPv4(const char* szText, unsigned long& nAddress)
{
    if (!szText)
        return false;
    unsigned long n = 0;
    const char* p = szText;
    for (int nPart = 0; nPart < 4; ++nPart) {
        if (nPart > 0 && *p++ != '.')
            return false;
        int nDigits = 0;
        unsigned nValue = 0;
        // Up to four digits are consumed so that a fourth one is noticed and refused below, while
        // nValue stays at 9999 or less.
        while (*p >= '0' && *p <= '9' && nDigits < 4) {
            nValue = nValue * 10 + static_cast<unsigned>(*p++ - '0');
            ++nDigits;
        }
        if (nDigits == 0 || nDigits > 3 || nValue > 255)
            return false;
        n = (n << 8) | nValue;
    }
    // Refuses a fifth part, trailing blanks and other text after the address.
    if (*p != '\0')
        return false;
    nAddress = n;
    return true;
}

// Converts a dotted mask to the number of its leading one bits, and fails if the ones are not
// contiguous.
bool MaskPrefixLength(const char* szMask, int& nPrefixLength)
{
    unsigned long nMask = 0;
    if (!ParseIPv4(szMask, nMask))
        return false;
    const unsigned long nHost = ~nMask & 0xFFFFFFFFul;
    // The host bits must be one run at the low end.
    if ((nHost & (nHost + 1)) != 0)
        return false;
    int n = 0;
    for (unsigned long m = nMask; m & 0x80000000ul; m = (m << 1) & 0xFFFFFFFFul)
        ++n;
    nPrefixLength = n;
    return true;
}

// ---------------------------------------------------------------- the client

COnvifManage::COnvifManage(int nOperationSeconds, CSoapDocuments* pDocuments)
    : m_nOperationMs((nOperationSeconds > 0 ? static_cast<unsigned>(nOperationSeconds) : kDefaultOperationSeconds) *
                     1000),
      m_qwDeadline(0), m_pOwnDocuments(pDocuments ? nullptr : new CSoapDocuments(0)),
      m_pDocuments(pDocuments ? pDocuments : m_pOwnDocuments.get()), m_nOpenResult(ONVIF_BAD_ARGUMENT), m_nPort(0),
      m_bSSL(0), m_bLogin(false), m_nProxyPort(0), m_bClockKnown(false), m_llClockOffset(0), m_bDigest(false),
      m_nDigestCount(0)
{
}

COnvifManage::~COnvifManage()
{
    // SecureZeroMemory is used because the compiler may drop an ordinary memset on memory that is
    // about to be freed. Element 0 exists even in an empty string, where the size is 0 and nothing
    // is written.
    SecureZeroMemory(&m_sPassword[0], m_sPassword.size());
    SecureZeroMemory(&m_sProxyPassword[0], m_sProxyPassword.size());
}

// Drops what was learned from the device. Clock offset, nonce and request count belong to one
// device and must not carry over to the next one opened.
void COnvifManage::ForgetSession()
{
    m_bClockKnown = false;
    m_llClockOffset = 0;
    m_bDigest = false;
    m_challenge = _DIGEST_CHALLENGE();
    m_nDigestCount = 0;
}

int COnvifManage::Open(const char* szUrl, const char* szUser, const char* szPassword, const char* szProxyHost,
                       unsigned short nProxyPort, const char* szProxyUser, const char* szProxyPassword)
{
    // The old session and password go first and the result is set to an error, so when Open fails
    // halfway the members may be mixed but no operation will use them.
    ForgetSession();
    SecureZeroMemory(&m_sPassword[0], m_sPassword.size());
    m_sPassword.clear();
    m_nOpenResult = ONVIF_BAD_ARGUMENT;
    try {
        if (!SplitServiceUrl(szUrl, m_sHost, m_nPort, m_bSSL, m_sTarget)) {
            NV_TRACE("COnvifManage::Open: no usable device service URL\n");
            return m_nOpenResult;
        }
        m_sUser = AnsiToUtf8(szUser);
        // An empty or null user means no login at all, and the password is then not used.
        m_bLogin = !m_sUser.empty();
        // The user name ends up in a header line or in the SOAP header, where a line break would
        // split the text.
        if (m_bLogin && !IsLineText(m_sUser)) {
            NV_TRACE("COnvifManage::Open: the user holds control characters\n");
            return m_nOpenResult;
        }
        m_sPassword = AnsiToUtf8(szPassword);
        m_sProxyHost = szProxyHost ? szProxyHost : "";
        m_nProxyPort = nProxyPort;
        m_sProxyUser = szProxyUser ? szProxyUser : "";
        // The old text is wiped before the assignment, which may replace the buffer that holds it.
        SecureZeroMemory(&m_sProxyPassword[0], m_sProxyPassword.size());
        m_sProxyPassword = szProxyPassword ? szProxyPassword : "";
    } catch (const std::bad_alloc&) {
        return m_nOpenResult;
    }
    // Set last, after all members are in place; Call checks it before doing anything else.
    m_nOpenResult = ONVIF_OK;
    return m_nOpenResult;
}

// ---------------------------------------------------------------- operations

template <class FParse>
int COnvifManage::Operation(const char* szOperation, const std::string& sBody, const wchar_t* szResponse,
                            bool bToken, FParse fnParse)
{
    m_qwDeadline = GetTickCount64() + m_nOperationMs;
    int nResult = ONVIF_INTERNAL;
    try {
        CSoapDocuments::CUse use(*m_pDocuments);
        CSoapDocuments::CLease lease(*m_pDocuments);
        IXMLDOMNodePtr pResponse;
        nResult = Call(szOperation, sBody, bToken, lease, szResponse, pResponse);
        if (nResult == ONVIF_OK) {
            try {
                if (!fnParse(pResponse))
                    nResult = ONVIF_BAD_REPLY;
            } catch (const _com_error&) {
                nResult = ONVIF_BAD_REPLY;
            }
        }
        // Nodes go before their document.
        pResponse = IXMLDOMNodePtr();
    } catch (const std::bad_alloc&) {
        nResult = ONVIF_INTERNAL;
    } catch (const _com_error&) {
        nResult = ONVIF_BAD_REPLY;
    }
    if (nResult != ONVIF_OK)
        NV_TRACE("COnvifManage::%s: %d\n", szOperation, nResult);
    return nResult;
}

int COnvifManage::Call(const char* szOperation, const std::string& sBody, bool bToken,
                       CSoapDocuments::CLease& lease, const wchar_t* szResponse, IXMLDOMNodePtr& pResponse)
{
    if (m_nOpenResult != ONVIF_OK)
        return m_nOpenResult;
    bool bFreshChallenge = false;
    for (;;) {
        if (m_bLogin && bToken && !m_bDigest && !m_bClockKnown) {
            const int nClock = ReadClock();
            if (nClock != ONVIF_OK)
                return nClock;
        }
        const LOGIN eLogin = !m_bLogin ? LOGIN_NONE : m_bDigest ? LOGIN_DIGEST : bToken ? LOGIN_TOKEN : LOGIN_NONE;
        std::string sHeader, sAuthorization;
        if (eLogin == LOGIN_TOKEN) {
            const int nToken = MakeToken(sHeader);
            if (nToken != ONVIF_OK)
                return nToken;
        } else if (eLogin == LOGIN_DIGEST) {
            BYTE abCnonce[kNonceBytes];
            if (!m_crypto.Random(abCnonce, sizeof(abCnonce)))
                return ONVIF_INTERNAL;
            sAuthorization = DigestAuthorization(m_crypto, m_challenge, m_sUser, m_sPassword, "POST", m_sTarget,
                                                 ++m_nDigestCount,
                                                 COnvifCrypto::ToHex(std::string(reinterpret_cast<char*>(abCnonce),
                                                                                 sizeof(abCnonce))));
            if (sAuthorization.empty())
                return ONVIF_INTERNAL;
        }

        _EXCHANGE exchange;
        const int nSent = Exchange(szOperation, SoapEnvelope(sHeader, sBody), sAuthorization, exchange);
        if (nSent != ONVIF_OK)
            return nSent;

        if (exchange.nStatus == 401 && m_bLogin && !bFreshChallenge) {
            _DIGEST_CHALLENGE challenge;
            if (ParseDigestChallenges(exchange.sHeader.c_str(), challenge) == DIGEST_USABLE) {
                // Once with the new challenge; a second 401 refuses the login.
                m_challenge = challenge;
                m_nDigestCount = 0;
                m_bDigest = true;
                bFreshChallenge = true;
                continue;
            }
        }

        _SOAP_FAULT fault;
        const int nReply = ReadSoapReply(lease.Document(), exchange.sBody.c_str(), szResponse, pResponse, fault);
        if (nReply == SOAP_REPLY_FAULT) {
            NV_TRACE("COnvifManage::%s: HTTP %d, fault %ls%ls%ls\n", szOperation, exchange.nStatus,
                     fault.sCode.c_str(), fault.subcodes.empty() ? L"" : L"/",
                     fault.subcodes.empty() ? L"" : fault.subcodes.back().c_str());
            if (fault.IsNotAuthorized())
                return ONVIF_NOT_AUTHORIZED;
        }
        if (exchange.nStatus == 401) {
            pResponse = IXMLDOMNodePtr();
            NV_TRACE("COnvifManage::%s: 401 after %s\n", szOperation, LoginName(eLogin));
            _DIGEST_CHALLENGE challenge;
            if (m_bLogin && eLogin != LOGIN_DIGEST &&
                ParseDigestChallenges(exchange.sHeader.c_str(), challenge) == DIGEST_UNUSABLE)
                return ONVIF_AUTH_UNSUPPORTED;
            return ONVIF_NOT_AUTHORIZED;
        }
        if (nReply == SOAP_REPLY_FAULT)
            return ONVIF_FAULT;
        if (exchange.nStatus != 200) {
            pResponse = IXMLDOMNodePtr();
            NV_TRACE("COnvifManage::%s: HTTP %d\n", szOperation, exchange.nStatus);
            return ONVIF_HTTP_ERROR;
        }
        return nReply == SOAP_REPLY_RESPONSE ? ONVIF_OK : ONVIF_BAD_REPLY;
    }
}

// The device's clock for the token's Created time. Only a missing reply
// ends the operation; any other failure leaves the offset at 0. It runs
// inside the operation that needs it, with a document lease of its own.
int COnvifManage::ReadClock()
{
    m_bClockKnown = true;
    m_llClockOffset = 0;
    CSoapDocuments::CLease lease(*m_pDocuments);
    IXMLDOMNodePtr pResponse;
    int nResult = Call("GetSystemDateAndTime", "<tds:GetSystemDateAndTime/>", false, lease,
                       L"GetSystemDateAndTimeResponse", pResponse);
    _tds__GetSystemDateAndTimeResponse response;
    ULONGLONG qwDevice = 0;
    bool bRead = false;
    if (nResult == ONVIF_OK) {
        try {
            bRead = ParseSystemDateAndTime(pResponse, response) && response.SystemDateAndTime.UTCDateTime &&
                    DeviceUtcTicks(*response.SystemDateAndTime.UTCDateTime, qwDevice);
        } catch (const _com_error&) {
            bRead = false;
        }
    }
    pResponse = IXMLDOMNodePtr();
    if (bRead) {
        m_llClockOffset = (static_cast<long long>(qwDevice) - static_cast<long long>(NowUtcTicks())) / kTicksPerSecond;
        return ONVIF_OK;
    }
    NV_TRACE("COnvifManage: no device clock (%d), the token uses this machine's\n", nResult);
    return nResult == ONVIF_NO_REPLY || nResult == ONVIF_INTERNAL ? nResult : ONVIF_OK;
}

// Builds the SOAP security header for one request. The nonce and the creation time go both into
// the digest and into the header, so both places must use the same values.
int COnvifManage::MakeToken(std::string& sHeader)
{
    BYTE abNonce[kNonceBytes];
    if (!m_crypto.Random(abNonce, sizeof(abNonce)))
        return ONVIF_INTERNAL;
    // A negative offset wraps when cast to unsigned, and the addition wraps it back, so the sum is
    // still the earlier time.
    const ULONGLONG qwCreated = NowUtcTicks() + static_cast<ULONGLONG>(m_llClockOffset * kTicksPerSecond);
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(qwCreated);
    ft.dwHighDateTime = static_cast<DWORD>(qwCreated >> 32);
    SYSTEMTIME st;
    if (!FileTimeToSystemTime(&ft, &st))
        return ONVIF_INTERNAL;
    const std::string sNonce(reinterpret_cast<const char*>(abNonce), sizeof(abNonce));
    const std::string sCreated = FormatCreated(st);
    const std::string sDigest = PasswordDigest(m_crypto, sNonce, sCreated, m_sPassword);
    if (sDigest.empty())
        return ONVIF_INTERNAL;
    sHeader = UsernameTokenHeader(m_sUser, sDigest, sNonce, sCreated);
    return ONVIF_OK;
}

int COnvifManage::Exchange(const char* szOperation, const std::string& sEnvelope, const std::string& sAuthorization,
                           _EXCHANGE& exchange)
{
    const ULONGLONG qwNow = GetTickCount64();
    const ULONGLONG qwLeft = qwNow < m_qwDeadline ? m_qwDeadline - qwNow : 0;
    ULONGLONG qwTimeout = qwLeft / CHTTPRequest::kDeadlineFactor;
    if (qwTimeout > kRequestTimeout)
        qwTimeout = kRequestTimeout;
    if (qwTimeout < kMinRequestTimeout) {
        NV_TRACE("COnvifManage::%s: no time left\n", szOperation);
        return ONVIF_NO_REPLY;
    }

    // A request object of its own each time: nothing of an earlier reply
    // carries over.
    std::unique_ptr<CHTTPRequest> pHttp(new CHTTPRequest());
    pHttp->SetProxy(m_sProxyHost.c_str(), m_nProxyPort, m_sProxyUser.c_str(), m_sProxyPassword.c_str());
    if (!pHttp->SetContentType(SoapContentType(szOperation).c_str()) ||
        !pHttp->SetAuthorizationLine(sAuthorization.c_str()))
        return ONVIF_INTERNAL;
    if (!pHttp->Request(m_sHost.c_str(), m_sTarget.c_str(), m_nPort, sEnvelope.data(),
                        static_cast<unsigned>(sEnvelope.size()), CHTTPRequest::HTTP_POST, nullptr, nullptr, m_bSSL,
                        static_cast<unsigned>(qwTimeout))) {
        NV_TRACE("COnvifManage::%s: no reply from %s:%u\n", szOperation, m_sHost.c_str(), m_nPort);
        return ONVIF_NO_REPLY;
    }
    // Device-management replies are a few KB; the parser's memory and time
    // grow with what it is given.
    if (pHttp->GetBodyLength() > kMaxReply) {
        NV_TRACE("COnvifManage::%s: a reply of %u bytes, more than %u\n", szOperation, pHttp->GetBodyLength(),
                 kMaxReply);
        return ONVIF_BAD_REPLY;
    }
    exchange.nStatus = pHttp->GetStatusCode();
    exchange.sHeader = pHttp->GetHeader();
    exchange.sBody = pHttp->GetBodyW();
    return ONVIF_OK;
}

// This and the getters below share one pattern. The result object belongs to this client; the
// caller gets a pointer to it that stays valid until the same method is called again or the client
// is destroyed, and must not delete it. The pointer is null unless ONVIF_OK is returned.
int COnvifManage::GetSystemDateAndTime(_tds__GetSystemDateAndTimeResponse*& pResponse)
{
    pResponse = nullptr;
    m_pDateAndTime.reset(new (std::nothrow) _tds__GetSystemDateAndTimeResponse());
    if (!m_pDateAndTime)
        return ONVIF_INTERNAL;
    // bToken is false because this call has to work before the clock for a token is known.
    const int nResult = Operation("GetSystemDateAndTime", "<tds:GetSystemDateAndTime/>",
                                  L"GetSystemDateAndTimeResponse", false, [this](const IXMLDOMNodePtr& p) {
                                      return ParseSystemDateAndTime(p, *m_pDateAndTime);
                                  });
    if (nResult == ONVIF_OK)
        pResponse = m_pDateAndTime.get();
    return nResult;
}

// The previous response is released before the request is sent, so old pointers from this method
// are invalid even if the new call fails.
int COnvifManage::GetNetworkInterfaces(_tds__GetNetworkInterfacesResponse*& pResponse)
{
    pResponse = nullptr;
    m_pInterfaces.reset(new (std::nothrow) _tds__GetNetworkInterfacesResponse());
    if (!m_pInterfaces)
        return ONVIF_INTERNAL;
    const int nResult = Operation("GetNetworkInterfaces", "<tds:GetNetworkInterfaces/>",
                                  L"GetNetworkInterfacesResponse", true, [this](const IXMLDOMNodePtr& p) {
                                      return ParseNetworkInterfaces(p, *m_pInterfaces);
                                  });
    if (nResult == ONVIF_OK)
        pResponse = m_pInterfaces.get();
    return nResult;
}

int COnvifManage::GetNetworkProtocols(_tds__GetNetworkProtocolsResponse*& pResponse)
{
    pResponse = nullptr;
    m_pProtocols.reset(new (std::nothrow) _tds__GetNetworkProtocolsResponse());
    if (!m_pProtocols)
        return ONVIF_INTERNAL;
    const int nResult = Operation("GetNetworkProtocols", "<tds:GetNetworkProtocols/>",
                                  L"GetNetworkProtocolsResponse", true, [this](const IXMLDOMNodePtr& p) {
                                      return ParseNetworkProtocols(p, *m_pProtocols);
                                  });
    if (nResult == ONVIF_OK)
        pResponse = m_pProtocols.get();
    return nResult;
}

int COnvifManage::GetDeviceInformation(_tds__GetDeviceInformationResponse*& pResponse)
{
    pResponse = nullptr;
    m_pDeviceInformation.reset(new (std::nothrow) _tds__GetDeviceInformationResponse());
    if (!m_pDeviceInformation)
        return ONVIF_INTERNAL;
    const int nResult = Operation("GetDeviceInformation", "<tds:GetDeviceInformation/>",
                                  L"GetDeviceInformationResponse", true, [this](const IXMLDOMNodePtr& p) {
                                      return ParseDeviceInformation(p, *m_pDeviceInformation);
                                  });
    if (nResult == ONVIF_OK)
        pResponse = m_pDeviceInformation.get();
    return nResult;
}

int COnvifManage::SetNetworkInterfaces(const char* szToken, int bDHCP, const char* szAddress, const char* szMask,
                                       int nMTU)
{
    if (m_nOpenResult != ONVIF_OK)
        return m_nOpenResult;
    unsigned long nAddress = 0;
    int nPrefixLength = 0;
    if (!szToken || nMTU < 0 ||
        (!bDHCP && (!ParseIPv4(szAddress, nAddress) || !MaskPrefixLength(szMask, nPrefixLength)))) {
        NV_TRACE("COnvifManage::SetNetworkInterfaces: no usable token, address or mask\n");
        return ONVIF_BAD_ARGUMENT;
    }
    std::string sBody;
    // The body is built outside Operation, so running out of memory has to be handled here.
    try {
        const std::string sToken = AnsiToUtf8(szToken);
        if (sToken.empty() || !IsLineText(sToken))
            return ONVIF_BAD_ARGUMENT;
        // The conditional keeps a null szAddress from being made into a string when DHCP is
        // chosen.
        sBody = SetNetworkInterfacesBody(sToken, bDHCP != 0, bDHCP ? std::string() : szAddress, nPrefixLength, nMTU);
    } catch (const std::bad_alloc&) {
        return ONVIF_INTERNAL;
    }
    m_pSetInterfaces.reset(new (std::nothrow) _tds__SetNetworkInterfacesResponse());
    if (!m_pSetInterfaces)
        return ONVIF_INTERNAL;
    const int nResult = Operation("SetNetworkInterfaces", sBody, L"SetNetworkInterfacesResponse", true,
                                  [this](const IXMLDOMNodePtr& p) {
                                      return ParseSetNetworkInterfaces(p, *m_pSetInterfaces);
                                  });
    // The request succeeded, but the device may keep its old address until it restarts. This
    // method does not restart it; that takes a call to SystemReboot.
    if (nResult == ONVIF_OK && m_pSetInterfaces->RebootNeeded)
        NV_TRACE("COnvifManage::SetNetworkInterfaces: the device needs a reboot before it uses the new setting\n");
    return nResult;
}

int COnvifManage::SetSystemFactoryDefault(tt__FactoryDefaultType eType)
{
    // An enum variable can hold other numbers, so values other than these two are stopped before a
    // body is built.
    if (eType != tt__FactoryDefaultType__Hard && eType != tt__FactoryDefaultType__Soft)
        return ONVIF_BAD_ARGUMENT;
    // The response has no content to read, so its presence is enough and the parser just returns
    // true.
    return Operation("SetSystemFactoryDefault", SetSystemFactoryDefaultBody(eType),
                     L"SetSystemFactoryDefaultResponse", true, [](const IXMLDOMNodePtr&) { return true; });
}

int COnvifManage::SystemReboot(_tds__SystemRebootResponse*& pResponse)
{
    pResponse = nullptr;
    m_pReboot.reset(new (std::nothrow) _tds__SystemRebootResponse());
    if (!m_pReboot)
        return ONVIF_INTERNAL;
    // ONVIF_OK means that the device accepted the request, not that it has restarted. Login state
    // is kept, and if the old nonce is refused afterwards, Call takes the new challenge.
    const int nResult = Operation("SystemReboot", "<tds:SystemReboot/>", L"SystemRebootResponse", true,
                                  [this](const IXMLDOMNodePtr& p) { return ParseSystemReboot(p, *m_pReboot); });
    if (nResult == ONVIF_OK)
        pResponse = m_pReboot.get();
    return nResult;
}
