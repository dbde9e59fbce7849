#include "soapmessage.h"

#include "base64.h"
#include "textutil.h"

#include <climits>
#include <cstdio>
#include <cwchar>

// These three names are repeated as narrow text in kEnvelopeStart. Change both together, or
// requests and replies would be held to different namespaces.
const wchar_t g_szSoapNamespace[] = L"http://www.w3.org/2003/05/soap-envelope";
const wchar_t g_szDeviceNamespace[] = L"http://www.onvif.org/ver10/device/wsdl";
const wchar_t g_szSchemaNamespace[] = L"http://www.onvif.org/ver10/schema";

namespace {

// Declares the prefixes s, tds and tt that the bodies below rely on. The Envelope element stays
// open here; SoapEnvelope closes it.
const char kEnvelopeStart[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\""
    " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\""
    " xmlns:tt=\"http://www.onvif.org/ver10/schema\">";

// Ends inside the Username element, so the escaped user name must follow directly. It uses the
// prefix s, so it is valid only inside the envelope above. mustUnderstand obliges a device that
// does not know this header to answer with a fault instead of ignoring the login.
const char kSecurityStart[] =
    "<wsse:Security s:mustUnderstand=\"true\""
    " xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\""
    " xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
    "<wsse:UsernameToken><wsse:Username>";

// The Type attribute has to carry this name: without it the token profile assumes a plain-text
// password, and the digest would be taken for the password itself.
const char kPasswordDigestType[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
const char kBase64Binary[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";

const wchar_t* const kSoap = g_szSoapNamespace;
const wchar_t* const kTds = g_szDeviceNamespace;
const wchar_t* const kTt = g_szSchemaNamespace;

// ---- DOM access by namespace and local name

bool IsElement(const IXMLDOMNodePtr& pNode, const wchar_t* szNamespace, const wchar_t* szName)
{
    DOMNodeType eType = NODE_INVALID;
    ComCheck(pNode->get_nodeType(&eType));
    // The local name and the namespace are compared, never the prefix, because each device picks
    // its own prefixes: "s:Body" and "SOAP-ENV:Body" both match when they are bound to the same
    // namespace.
    if (eType != NODE_ELEMENT || !BstrEquals(DomBaseName(pNode), szName))
        return false;
    BSTR bstrNamespace = nullptr;
    ComCheck(pNode->get_namespaceURI(&bstrNamespace));
    // get_namespaceURI passes ownership of the string; the false makes _bstr_t adopt it without a
    // copy and free it.
    return BstrEquals(_bstr_t(bstrNamespace, false), szNamespace);
}

IXMLDOMNodePtr FirstChild(const IXMLDOMNodePtr& pParent)
{
    IXMLDOMNode* pRaw = nullptr;
    ComCheck(pParent->get_firstChild(&pRaw));
    return IXMLDOMNodePtr(pRaw, false);
}

IXMLDOMNodePtr NextSibling(const IXMLDOMNodePtr& pNode)
{
    IXMLDOMNode* pRaw = nullptr;
    ComCheck(pNode->get_nextSibling(&pRaw));
    return IXMLDOMNodePtr(pRaw, false);
}

// The children are walked from sibling to sibling: Wine's childNodes list
// finds its item by index from the first child, so reading a list by index
// costs time in the square of its length.
std::vector<IXMLDOMNodePtr> Children(const IXMLDOMNodePtr& pParent, const wchar_t* szNamespace,
                                     const wchar_t* szName, bool bFirstOnly = false)
{
    std::vector<IXMLDOMNodePtr> children;
    if (!pParent)
        return children;
    for (IXMLDOMNodePtr pChild = FirstChild(pParent); pChild; pChild = NextSibling(pChild)) {
        if (IsElement(pChild, szNamespace, szName)) {
            children.push_back(pChild);
            if (bFirstOnly)
                break;
        }
    }
    return children;
}

IXMLDOMNodePtr Child(const IXMLDOMNodePtr& pParent, const wchar_t* szNamespace, const wchar_t* szName)
{
    std::vector<IXMLDOMNodePtr> children = Children(pParent, szNamespace, szName, true);
    return children.empty() ? IXMLDOMNodePtr() : children.front();
}

std::wstring Text(const IXMLDOMNodePtr& pNode)
{
    return BstrToWString(DomText(pNode));
}

// xs:boolean, xs:int and tokens are read with the white space collapsed.
std::wstring Trimmed(const std::wstring& s)
{
    const wchar_t* kBlank = L" \t\r\n";
    // An all-blank text has to leave here, since substr would throw on npos. For " 24" and a line
    // feed, the start is 1 and the last character is at 2, so two characters, "24", are returned.
    const size_t nStart = s.find_first_not_of(kBlank);
    if (nStart == std::wstring::npos)
        return std::wstring();
    return s.substr(nStart, s.find_last_not_of(kBlank) - nStart + 1);
}

// Accepts the four spellings of xs:boolean, in lower case only. On false, bValue keeps what it
// had, so the caller's default survives.
bool ReadBool(const IXMLDOMNodePtr& pNode, bool& bValue)
{
    if (!pNode)
        return false;
    const std::wstring s = Trimmed(Text(pNode));
    if (s == L"true" || s == L"1") {
        bValue = true;
        return true;
    }
    if (s == L"false" || s == L"0") {
        bValue = false;
        return true;
    }
    return false;
}

// Reads an optional sign and decimal digits, nothing else; nValue is written only on success.
bool ReadInt(const IXMLDOMNodePtr& pNode, int& nValue)
{
    if (!pNode)
        return false;
    const std::wstring s = Trimmed(Text(pNode));
    size_t i = 0;
    bool bNegative = false;
    if (i < s.size() && (s[i] == L'+' || s[i] == L'-'))
        bNegative = s[i++] == L'-';
    // Catches an empty text as well as a lone sign, which would otherwise read as 0.
    if (i == s.size())
        return false;
    long long nAbsolute = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < L'0' || s[i] > L'9')
            return false;
        nAbsolute = nAbsolute * 10 + (s[i] - L'0');
        // Checking after each digit stops a long number before it can overflow the long long. The
        // limit is one above INT_MAX because 2147483648 is the magnitude of INT_MIN: "-2147483648"
        // passes, while the same digits without the minus pass here and are refused by the range
        // test after the loop.
        if (nAbsolute > 1LL + INT_MAX)
            return false;
    }
    const long long n = bNegative ? -nAbsolute : nAbsolute;
    if (n > INT_MAX || n < INT_MIN)
        return false;
    nValue = static_cast<int>(n);
    return true;
}

// Looks in the schema namespace only. A missing child and an unreadable one both give false, so a
// caller that must tell them apart has to look up the child itself.
bool ReadChildBool(const IXMLDOMNodePtr& pParent, const wchar_t* szName, bool& bValue)
{
    return ReadBool(Child(pParent, kTt, szName), bValue);
}

bool ReadChildInt(const IXMLDOMNodePtr& pParent, const wchar_t* szName, int& nValue)
{
    return ReadInt(Child(pParent, kTt, szName), nValue);
}

// A child's text in the thread's code page; false when it is missing.
bool ReadChildText(const IXMLDOMNodePtr& pParent, const wchar_t* szNamespace, const wchar_t* szName,
                   std::string& sValue)
{
    IXMLDOMNodePtr pChild = Child(pParent, szNamespace, szName);
    if (!pChild)
        return false;
    sValue = WideToAnsi(Text(pChild));
    return true;
}

// The local part of a QName such as "ter:NotAuthorized".
std::wstring LocalName(const std::wstring& sQName)
{
    const std::wstring s = Trimmed(sQName);
    // The prefix is dropped, not resolved to its namespace: "ter:NotAuthorized" becomes
    // "NotAuthorized". A name without a colon is returned whole.
    const size_t nColon = s.rfind(L':');
    return nColon == std::wstring::npos ? s : s.substr(nColon + 1);
}

// An address with a prefix length outside 0 to 32 is not given in full.
bool ReadAddress(const IXMLDOMNodePtr& pNode, tt__PrefixedIPv4Address& address)
{
    IXMLDOMNodePtr pAddress = Child(pNode, kTt, L"Address");
    if (!pAddress || !ReadChildInt(pNode, L"PrefixLength", address.PrefixLength) || address.PrefixLength < 0 ||
        address.PrefixLength > 32)
        return false;
    address.Address = WideToAnsi(Trimmed(Text(pAddress)));
    return true;
}

// An address that the element does not give in full stays absent.
void ReadOptionalAddress(const IXMLDOMNodePtr& pParent, const wchar_t* szName,
                         std::optional<tt__PrefixedIPv4Address>& address)
{
    tt__PrefixedIPv4Address value;
    if (IXMLDOMNodePtr pNode = Child(pParent, kTt, szName))
        if (ReadAddress(pNode, value))
            address = value;
}

// One list entry with what it holds: an element that is missing, or whose
// value is not of its type, is absent (a flag false, a text empty, a fixed
// address left out), and the rest of the entry is read all the same.
void ReadInterface(const IXMLDOMNodePtr& pNode, tt__NetworkInterface& item)
{
    // The token is an unqualified attribute.
    IXMLDOMNamedNodeMapPtr pAttributes = DomAttributes(pNode);
    IXMLDOMNode* pRaw = nullptr;
    if (pAttributes)
        ComCheck(pAttributes->getNamedItem(_bstr_t(L"token"), &pRaw));
    IXMLDOMNodePtr pToken(pRaw, false);
    if (pToken)
        item.token = WideToAnsi(Trimmed(Text(pToken)));
    ReadChildBool(pNode, L"Enabled", item.Enabled);

    if (IXMLDOMNodePtr pInfo = Child(pNode, kTt, L"Info")) {
        item.Info.emplace();
        if (IXMLDOMNodePtr pHwAddress = Child(pInfo, kTt, L"HwAddress"))
            item.Info->HwAddress = WideToAnsi(Trimmed(Text(pHwAddress)));
        std::string sName;
        if (ReadChildText(pInfo, kTt, L"Name", sName))
            item.Info->Name = sName;
        int nMTU = 0;
        if (ReadChildInt(pInfo, L"MTU", nMTU))
            item.Info->MTU = nMTU;
    }

    if (IXMLDOMNodePtr pIPv4 = Child(pNode, kTt, L"IPv4")) {
        item.IPv4.emplace();
        ReadChildBool(pIPv4, L"Enabled", item.IPv4->Enabled);
        if (IXMLDOMNodePtr pConfig = Child(pIPv4, kTt, L"Config")) {
            tt__IPv4Configuration& config = item.IPv4->Config.emplace();
            for (const IXMLDOMNodePtr& pManual : Children(pConfig, kTt, L"Manual")) {
                tt__PrefixedIPv4Address address;
                if (ReadAddress(pManual, address))
                    config.Manual.push_back(address);
            }
            ReadOptionalAddress(pConfig, L"LinkLocal", config.LinkLocal);
            ReadOptionalAddress(pConfig, L"FromDHCP", config.FromDHCP);
            ReadChildBool(pConfig, L"DHCP", config.DHCP);
        }
    }
}

// All six numbers must be present and readable; reading stops at the first that is not. Their
// ranges are not checked here.
bool ReadDateTime(const IXMLDOMNodePtr& pNode, tt__DateTime& dateTime)
{
    IXMLDOMNodePtr pTime = Child(pNode, kTt, L"Time");
    IXMLDOMNodePtr pDate = Child(pNode, kTt, L"Date");
    return pTime && pDate && ReadChildInt(pTime, L"Hour", dateTime.Time.Hour) &&
           ReadChildInt(pTime, L"Minute", dateTime.Time.Minute) &&
           ReadChildInt(pTime, L"Second", dateTime.Time.Second) && ReadChildInt(pDate, L"Year", dateTime.Date.Year) &&
           ReadChildInt(pDate, L"Month", dateTime.Date.Month) && ReadChildInt(pDate, L"Day", dateTime.Date.Day);
}

// Each part is optional: what the device left out stays empty in the fault, and nothing is
// reported as an error.
void ReadFault(const IXMLDOMNodePtr& pFault, _SOAP_FAULT& fault)
{
    IXMLDOMNodePtr pCode = Child(pFault, kSoap, L"Code");
    if (pCode) {
        if (IXMLDOMNodePtr pValue = Child(pCode, kSoap, L"Value"))
            fault.sCode = LocalName(Text(pValue));
        // Subcodes nest; a device cannot make this loop endless, the
        // document is finite.
        IXMLDOMNodePtr pSubcode = Child(pCode, kSoap, L"Subcode");
        // Walks from the outer subcode inwards, so the list runs from general to specific. A Code
        // with the value "s:Sender" and one Subcode "ter:NotAuthorized" gives sCode "Sender" and a
        // single subcode "NotAuthorized".
        while (pSubcode) {
            if (IXMLDOMNodePtr pValue = Child(pSubcode, kSoap, L"Value"))
                fault.subcodes.push_back(LocalName(Text(pValue)));
            pSubcode = Child(pSubcode, kSoap, L"Subcode");
        }
    }
    // With reasons in several languages, the first Text is taken.
    if (IXMLDOMNodePtr pReason = Child(pFault, kSoap, L"Reason"))
        if (IXMLDOMNodePtr pText = Child(pReason, kSoap, L"Text"))
            fault.sReason = Text(pText);
}

} // namespace

// ---------------------------------------------------------------- requests

std::string EscapeXml(const std::string& sText)
{
    // Works byte by byte on UTF-8, since the five characters are ASCII and never occur inside a
    // multi-byte sequence. Apply it once only: "a&b" becomes "a&amp;b", and a second pass would
    // escape the new ampersand again.
    std::string sOut;
    sOut.reserve(sText.size());
    for (char c : sText) {
        switch (c) {
        case '&': sOut += "&amp;"; break;
        case '<': sOut += "&lt;"; break;
        case '>': sOut += "&gt;"; break;
        case '"': sOut += "&quot;"; break;
        case '\'': sOut += "&apos;"; break;
        default: sOut += c; break;
        }
    }
    return sOut;
}

// XML 1.0 forbids these control characters even as character references, so EscapeXml cannot
// rescue them and the text has to be refused. The unsigned char matters: as signed values, the
// UTF-8 bytes from 0x80 up would be negative and fail the test.
bool IsXmlText(const std::string& sText)
{
    for (unsigned char c : sText)
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return false;
    return true;
}

// The time must already be UTC, as the closing Z claims. Fields are padded with zeros, so month 3
// is written "03"; milliseconds are dropped.
std::string FormatCreated(const SYSTEMTIME& stUtc)
{
    char szCreated[32];
    snprintf(szCreated, sizeof(szCreated), "%04u-%02u-%02uT%02u:%02u:%02uZ", stUtc.wYear, stUtc.wMonth, stUtc.wDay,
             stUtc.wHour, stUtc.wMinute, stUtc.wSecond);
    return szCreated;
}

// The hash covers the raw nonce bytes, not their Base64 form, then the Created text, then the
// password, in that order. The header must carry the same nonce and the very same Created text, or
// the device computes another digest. An empty result means that hashing failed; otherwise the 20
// bytes of SHA-1 give 28 characters.
std::string PasswordDigest(COnvifCrypto& crypto, const std::string& sNonce, const std::string& sCreated,
                           const std::string& sPassword)
{
    std::string sDigest;
    if (!crypto.Hash(COnvifCrypto::HASH_SHA1, sNonce + sCreated + sPassword, sDigest))
        return std::string();
    return Base64Encode(sDigest.data(), sDigest.size());
}

// Takes the nonce raw and encodes it here, but the digest already in Base64. Only the user name is
// escaped: Base64 text and the output of FormatCreated contain no markup characters.
std::string UsernameTokenHeader(const std::string& sUser, const std::string& sDigest, const std::string& sNonce,
                                const std::string& sCreated)
{
    return std::string(kSecurityStart) + EscapeXml(sUser) + "</wsse:Username><wsse:Password Type=\"" +
           kPasswordDigestType + "\">" + sDigest + "</wsse:Password><wsse:Nonce EncodingType=\"" + kBase64Binary +
           "\">" + Base64Encode(sNonce.data(), sNonce.size()) + "</wsse:Nonce><wsu:Created>" + sCreated +
           "</wsu:Created></wsse:UsernameToken></wsse:Security>";
}

// Both parts are inserted unchanged, so they must be well-formed XML with their texts already
// escaped. An empty header leaves out the Header element altogether.
std::string SoapEnvelope(const std::string& sHeader, const std::string& sBody)
{
    std::string s = kEnvelopeStart;
    if (!sHeader.empty())
        s += "<s:Header>" + sHeader + "</s:Header>";
    return s + "<s:Body>" + sBody + "</s:Body></s:Envelope>";
}

// SOAP 1.2 carries the action as a parameter of the content type, where SOAP 1.1 had a separate
// SOAPAction header. The operation name is appended to the device namespace and a slash.
std::string SoapContentType(const char* szOperation)
{
    return std::string("application/soap+xml; charset=utf-8; action=\"http://www.onvif.org/ver10/device/wsdl/") +
           szOperation + "\"";
}

// The elements follow the sequence of the ONVIF schema (Enabled, MTU, IPv4, and within IPv4
// Enabled, Manual, DHCP), so keep the order when adding one. The interface and its IPv4 part are
// always sent as enabled.
std::string SetNetworkInterfacesBody(const std::string& sToken, bool bDHCP, const std::string& sAddress,
                                     int nPrefixLength, int nMTU)
{
    std::string s = "<tds:SetNetworkInterfaces><tds:InterfaceToken>" + EscapeXml(sToken) +
                    "</tds:InterfaceToken><tds:NetworkInterface><tt:Enabled>true</tt:Enabled>";
    // Leaving the element out is how "keep the MTU" is expressed; negative values are treated like
    // 0.
    if (nMTU > 0)
        s += "<tt:MTU>" + std::to_string(nMTU) + "</tt:MTU>";
    s += "<tt:IPv4><tt:Enabled>true</tt:Enabled>";
    // With DHCP the address and prefix length are not used. A fixed address also sends DHCP as
    // false, so that a device now on DHCP is told to leave it.
    if (bDHCP)
        s += "<tt:DHCP>true</tt:DHCP>";
    else
        s += "<tt:Manual><tt:Address>" + EscapeXml(sAddress) + "</tt:Address><tt:PrefixLength>" +
             std::to_string(nPrefixLength) + "</tt:PrefixLength></tt:Manual><tt:DHCP>false</tt:DHCP>";
    return s + "</tt:IPv4></tds:NetworkInterface></tds:SetNetworkInterfaces>";
}

std::string SetSystemFactoryDefaultBody(tt__FactoryDefaultType eType)
{
    return std::string("<tds:SetSystemFactoryDefault><tds:FactoryDefault>") +
           (eType == tt__FactoryDefaultType__Soft ? "Soft" : "Hard") +
           "</tds:FactoryDefault></tds:SetSystemFactoryDefault>";
}

// ---------------------------------------------------------------- replies

bool _SOAP_FAULT::IsNotAuthorized() const
{
    // Searches every nesting level, as the name need not be in the outermost subcode. The top
    // code, such as "Sender", is too general to decide.
    for (const std::wstring& sSubcode : subcodes)
        if (sSubcode == L"NotAuthorized")
            return true;
    return false;
}

// pResponse is non-null only together with SOAP_REPLY_RESPONSE. Both outputs are cleared first, so
// nothing from an earlier reply survives a failure.
int ReadSoapReply(CXML& doc, const wchar_t* szBody, const wchar_t* szResponse, IXMLDOMNodePtr& pResponse,
                  _SOAP_FAULT& fault)
{
    pResponse = IXMLDOMNodePtr();
    fault = _SOAP_FAULT();
    if (!szBody)
        return SOAP_REPLY_MALFORMED;
    // A byte order mark can remain as the first character of decoded text; it is skipped so that
    // the parser starts at the markup.
    if (*szBody == L'\xFEFF')
        ++szBody;
    try {
        if (!doc.LoadXML(szBody))
            return SOAP_REPLY_MALFORMED;
        IXMLDOMNodePtr pRoot(doc.GetRootElement());
        if (!pRoot || !IsElement(pRoot, kSoap, L"Envelope"))
            return SOAP_REPLY_MALFORMED;
        IXMLDOMNodePtr pBody = Child(pRoot, kSoap, L"Body");
        if (!pBody)
            return SOAP_REPLY_MALFORMED;
        // The fault is looked for before the response, so a body holding both counts as a fault.
        if (IXMLDOMNodePtr pFault = Child(pBody, kSoap, L"Fault")) {
            ReadFault(pFault, fault);
            return SOAP_REPLY_FAULT;
        }
        // A well-formed answer to some other operation has a different element name and ends up as
        // malformed.
        pResponse = Child(pBody, kTds, szResponse);
        return pResponse ? SOAP_REPLY_RESPONSE : SOAP_REPLY_MALFORMED;
    } catch (...) {
        // Any exception, from a DOM call or from lack of memory, is reported as a malformed reply,
        // with no node handed out.
        pResponse = IXMLDOMNodePtr();
        return SOAP_REPLY_MALFORMED;
    }
}

bool ParseNetworkInterfaces(const IXMLDOMNodePtr& pResponse, _tds__GetNetworkInterfacesResponse& response)
{
    response = _tds__GetNetworkInterfacesResponse();
    for (const IXMLDOMNodePtr& pNode : Children(pResponse, kTds, L"NetworkInterfaces")) {
        response.NetworkInterfaces.emplace_back();
        ReadInterface(pNode, response.NetworkInterfaces.back());
    }
    return true;
}

bool ParseNetworkProtocols(const IXMLDOMNodePtr& pResponse, _tds__GetNetworkProtocolsResponse& response)
{
    response = _tds__GetNetworkProtocolsResponse();
    for (const IXMLDOMNodePtr& pNode : Children(pResponse, kTds, L"NetworkProtocols")) {
        response.NetworkProtocols.emplace_back();
        // Each entry with what it holds, as an interface.
        tt__NetworkProtocol& protocol = response.NetworkProtocols.back();
        if (IXMLDOMNodePtr pName = Child(pNode, kTt, L"Name"))
            protocol.Name = WideToAnsi(Trimmed(Text(pName)));
        ReadChildBool(pNode, L"Enabled", protocol.Enabled);
        // A port outside 1 to 65535 is no port, as one that is no number.
        for (const IXMLDOMNodePtr& pPort : Children(pNode, kTt, L"Port")) {
            int nPort = 0;
            if (ReadInt(pPort, nPort) && nPort >= 1 && nPort <= 65535)
                protocol.Port.push_back(nPort);
        }
    }
    return true;
}

// Model alone decides success. It is read last, so the other texts are filled in even when it is
// missing, and each missing one stays empty.
bool ParseDeviceInformation(const IXMLDOMNodePtr& pResponse, _tds__GetDeviceInformationResponse& response)
{
    response = _tds__GetDeviceInformationResponse();
    ReadChildText(pResponse, kTds, L"Manufacturer", response.Manufacturer);
    ReadChildText(pResponse, kTds, L"FirmwareVersion", response.FirmwareVersion);
    ReadChildText(pResponse, kTds, L"SerialNumber", response.SerialNumber);
    ReadChildText(pResponse, kTds, L"HardwareId", response.HardwareId);
    return ReadChildText(pResponse, kTds, L"Model", response.Model);
}

// A reply without UTCDateTime succeeds with the optional empty, but one whose UTC time lacks a
// field fails. Callers must therefore test the optional even after true.
bool ParseSystemDateAndTime(const IXMLDOMNodePtr& pResponse, _tds__GetSystemDateAndTimeResponse& response)
{
    response = _tds__GetSystemDateAndTimeResponse();
    IXMLDOMNodePtr pSystem = Child(pResponse, kTds, L"SystemDateAndTime");
    if (!pSystem)
        return false;
    if (IXMLDOMNodePtr pUtc = Child(pSystem, kTt, L"UTCDateTime")) {
        response.SystemDateAndTime.UTCDateTime.emplace();
        return ReadDateTime(pUtc, *response.SystemDateAndTime.UTCDateTime);
    }
    return true;
}

bool ParseSetNetworkInterfaces(const IXMLDOMNodePtr& pResponse, _tds__SetNetworkInterfacesResponse& response)
{
    // The element is required, but its absence does not undo the change:
    // read as "no reboot needed".
    response = _tds__SetNetworkInterfacesResponse();
    if (!ReadBool(Child(pResponse, kTds, L"RebootNeeded"), response.RebootNeeded))
        response.RebootNeeded = false;
    return true;
}

// Succeeds without a Message, since the arrival of the response element is itself the
// confirmation; the text is then empty.
bool ParseSystemReboot(const IXMLDOMNodePtr& pResponse, _tds__SystemRebootResponse& response)
{
    response = _tds__SystemRebootResponse();
    ReadChildText(pResponse, kTds, L"Message", response.Message);
    return true;
}
