// The driver interface that the search object and the read-out exports use.
#pragma once

#ifndef NIVORA_BUILDING_DLL
#define NIVORA_BUILDING_DLL
#endif
#include "nivora.h"

#include <string>

// A read-out request: valid during one GetDeviceInfo call. Null texts reach
// the driver as null from the wide exports, as empty texts from the ANSI ones.
struct _CONNECT_INFO
{
    const wchar_t* szAddress; // ONVIF: the device service URL
    unsigned nPort;
    const wchar_t* szUser;
    const wchar_t* szPassword;
    unsigned nSsl;
    const wchar_t* szProxyHost; // null or empty: no proxy
    unsigned nProxyPort;
    const wchar_t* szProxyUser;
    const wchar_t* szProxyPassword;
};

// Record callback of a driver: type code, record, length, status (1 new,
// 2 changed, 3 unchanged), context. The record is valid during the call only.
typedef void(__stdcall* PFN_DEVICE_FOUND)(unsigned nDeviceType, const void* pRecord, unsigned nLength,
                                          unsigned nStatus, void* pContext);

enum : unsigned
{
    DEVICE_STATUS_NEW = 1,
    DEVICE_STATUS_CHANGED = 2,
    DEVICE_STATUS_UNCHANGED = 3,
};

struct _IDeviceInfo
{
    virtual int GetDeviceInfo(_CONNECT_INFO* pConnect, int nFlags, _DEVICE_INFO_W* pInfo) = 0;
    virtual int Start(unsigned nTimeout, PFN_DEVICE_FOUND pfnFound, void* pContext) = 0;
    virtual int Stop() = 0;
    virtual int GetDeviceListXml(std::string& sXml) = 0;

    unsigned m_nDeviceType = 0;

protected:
    ~_IDeviceInfo() = default;
};
