// The device-management responses that the client hands out, with the
// element names of the ONVIF schema. Texts are 8-bit in the calling thread's
// ANSI code page, as every text of the client's interface.
//
// A list entry holds what the device sent: an element that was missing or
// not of its type is an empty optional, an empty text, a false flag, or is
// left out of its list (a fixed address without a prefix length of 0 to 32,
// a port that is no number from 1 to 65535).
#pragma once

#include <optional>
#include <string>
#include <vector>

// SetSystemFactoryDefaultBody sends the text "Soft" for the soft value and "Hard" for any other,
// so a number outside the enum asks for the hard reset.
enum tt__FactoryDefaultType
{
    tt__FactoryDefaultType__Hard = 0,
    tt__FactoryDefaultType__Soft = 1,
};

struct tt__PrefixedIPv4Address
{
    std::string Address;
    // The count of leading one bits in the mask: 24 stands for 255.255.255.0. Replies fill it with
    // the device's number as sent.
    int PrefixLength = 0;
};

struct tt__IPv4Configuration
{
    std::vector<tt__PrefixedIPv4Address> Manual;
    // Empty when the reply has no such element, which is different from an address with empty
    // text.
    std::optional<tt__PrefixedIPv4Address> LinkLocal;
    std::optional<tt__PrefixedIPv4Address> FromDHCP;
    bool DHCP = false;
};

struct tt__IPv4NetworkInterface
{
    bool Enabled = false;
    std::optional<tt__IPv4Configuration> Config;
};

struct tt__NetworkInterfaceInfo
{
    std::optional<std::string> Name;
    std::string HwAddress;
    // Empty when the device sent no MTU or one that does not read as an integer.
    std::optional<int> MTU;
};

struct tt__NetworkInterface
{
    std::string token;
    bool Enabled = false;
    std::optional<tt__NetworkInterfaceInfo> Info;
    std::optional<tt__IPv4NetworkInterface> IPv4;
};

struct tt__NetworkProtocol
{
    std::string Name;   // HTTP, HTTPS or RTSP
    bool Enabled = false;
    // One entry per Port element in document order; empty when the device listed none.
    std::vector<int> Port;
};

struct tt__Date
{
    int Year = 0;
    int Month = 0;
    int Day = 0;
};

struct tt__Time
{
    int Hour = 0;
    int Minute = 0;
    int Second = 0;
};

struct tt__DateTime
{
    tt__Time Time;
    tt__Date Date;
};

struct tt__SystemDateTime
{
    // Empty when the device gave no UTC time; such a reply still counts as valid, so test it
    // before use.
    std::optional<tt__DateTime> UTCDateTime;
};

struct _tds__GetNetworkInterfacesResponse
{
    std::vector<tt__NetworkInterface> NetworkInterfaces;
};

struct _tds__GetNetworkProtocolsResponse
{
    std::vector<tt__NetworkProtocol> NetworkProtocols;
};

struct _tds__GetDeviceInformationResponse
{
    std::string Manufacturer;
    std::string Model;
    std::string FirmwareVersion;
    std::string SerialNumber;
    std::string HardwareId;
};

struct _tds__GetSystemDateAndTimeResponse
{
    tt__SystemDateTime SystemDateAndTime;
};

struct _tds__SetNetworkInterfacesResponse
{
    bool RebootNeeded = false;
};

struct _tds__SystemRebootResponse
{
    std::string Message;
};
