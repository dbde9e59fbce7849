// Creates and destroys family drivers by device type code.
#pragma once

#include "deviceinfointerface.h"

class CDeviceInfoFactory
{
public:
    // Stores a new driver of the type in *ppDevice, or null when it cannot be
    // allocated; type codes without a family store nothing. Always 0.
    static int CreateDevice(_IDeviceInfo** ppDevice, unsigned nDeviceType);
    // Destroys the driver in *ppDevice (which stops it first) and empties
    // the slot; an empty slot or an unknown type code is left alone.
    static void DestroyDevice(_IDeviceInfo** ppDevice);

    // Test seam: drivers of the caller's own in place of the families'.
    // pfnCreate answers null to fall back to the family driver; pfnDestroy
    // answers true when it destroyed the driver.
    struct HOOKS
    {
        _IDeviceInfo* (*pfnCreate)(unsigned nDeviceType);
        bool (*pfnDestroy)(_IDeviceInfo* pDevice);
    };
    static void SetHooks(const HOOKS* pHooks);
};
