// SOAP 1.2 messages of the ONVIF device service: the request envelopes with
// their WS-Security UsernameToken, and the replies read through the XML
// wrapper. Texts that go into a message are UTF-8.
#pragma once

#include "onvifcrypto.h"
#include "onviftypes.h"
#include "xml.h"

#include <string>

extern const wchar_t g_szSoapNamespace[];    // SOAP 1.2 envelope
extern const wchar_t g_szDeviceNamespace[];  // tds
extern const wchar_t g_szSchemaNamespace[];  // tt

// The text escaped for element content and attribute values.
std::string EscapeXml(const std::string& sText);
// true when the UTF-8 text holds no character that XML 1.0 forbids
// (control characters other than tab, line feed and carriage return).
bool IsXmlText(const std::string& sText);

// "2026-12-26T13:27:59Z" for a UTC time.
std::string FormatCreated(const SYSTEMTIME& stUtc);
// Base64(SHA-1(nonce bytes + Created + password)); empty when hashing fails.
std::string PasswordDigest(COnvifCrypto& crypto, const std::string& sNonce, const std::string& sCreated,
                           const std::string& sPassword);
// The wsse:Security header block with a UsernameToken (user as given, it is
// escaped here).
std::string UsernameTokenHeader(const std::string& sUser, const std::string& sDigest, const std::string& sNonce,
                                const std::string& sCreated);
// The whole request: XML declaration, envelope, optional header blocks and
// the body's content.
std::string SoapEnvelope(const std::string& sHeader, const std::string& sBody);
// The Content-Type value with the action of a device-service operation.
std::string SoapContentType(const char* szOperation);

// Body contents of the requests that carry arguments.
std::string SetNetworkInterfacesBody(const std::string& sToken, bool bDHCP, const std::string& sAddress,
                                     int nPrefixLength, int nMTU);
std::string SetSystemFactoryDefaultBody(tt__FactoryDefaultType eType);

// What a reply holds.
struct _SOAP_FAULT
{
    std::wstring sCode;                  // local name of Code/Value: Sender, Receiver, ...
    std::vector<std::wstring> subcodes;  // local names of the nested Subcode values, outermost first
    std::wstring sReason;                // the first Reason/Text
    bool IsNotAuthorized() const;
};

enum SOAP_REPLY
{
    SOAP_REPLY_RESPONSE = 0,   // the expected response element was found
    SOAP_REPLY_FAULT = 1,      // the body holds a fault
    SOAP_REPLY_MALFORMED = 2,  // no XML, no SOAP 1.2 envelope, or the response element is missing
};

// Parses a reply body (a leading byte order mark is dropped) into doc. On
// SOAP_REPLY_RESPONSE pResponse is the body's child element szResponse of
// the device namespace; on SOAP_REPLY_FAULT fault is filled. Never raises.
int ReadSoapReply(CXML& doc, const wchar_t* szBody, const wchar_t* szResponse, IXMLDOMNodePtr& pResponse,
                  _SOAP_FAULT& fault);

// The response elements read into their records. The two lists are read
// entry by entry with what each entry holds (onviftypes.h) and always
// succeed; the others answer false when an element that the schema
// requires and the client reads is missing or malformed. DOM errors raise
// _com_error.
bool ParseNetworkInterfaces(const IXMLDOMNodePtr& pResponse, _tds__GetNetworkInterfacesResponse& response);
bool ParseNetworkProtocols(const IXMLDOMNodePtr& pResponse, _tds__GetNetworkProtocolsResponse& response);
bool ParseDeviceInformation(const IXMLDOMNodePtr& pResponse, _tds__GetDeviceInformationResponse& response);
bool ParseSystemDateAndTime(const IXMLDOMNodePtr& pResponse, _tds__GetSystemDateAndTimeResponse& response);
bool ParseSetNetworkInterfaces(const IXMLDOMNodePtr& pResponse, _tds__SetNetworkInterfacesResponse& response);
bool ParseSystemReboot(const IXMLDOMNodePtr& pResponse, _tds__SystemRebootResponse& response);
