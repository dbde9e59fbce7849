/*
 * Maps a device type code to a concrete driver class, once to build it and once to delete it, so
 * both switches have to list the same families. A driver carries its code in m_nDeviceType, which
 * is how destruction finds the class again from a bare interface pointer. Installed hooks are
 * asked first in both directions, and the switches serve when a hook declines.
 */
#include "deviceinfofactory.h"

#include "deviceinfo.h"
#include "deviceinfo_acti.h"
#include "deviceinfo_axis.h"
#include "deviceinfo_onvif.h"
#include "deviceinfo_sony.h"

#include <new>

namespace {

template <class TDriver>
_IDeviceInfo* NewDriver()
{
    // The nothrow form covers a failed allocation only; the catch is there for what a constructor
    // throws, so either failure ends as null.
    try
    {
        return new (std::nothrow) TDriver();
    }
    catch (...)
    {
        return nullptr;
    }
}

template <class TDriver>
void DeleteDriver(_IDeviceInfo* pDevice)
{
    // The interface has a protected, non-virtual destructor, so deletion has to go through the
    // concrete type.
    delete static_cast<TDriver*>(pDevice);
}

const CDeviceInfoFactory::HOOKS* g_pHooks = nullptr;

} // namespace

void CDeviceInfoFactory::SetHooks(const HOOKS* pHooks)
{
    // Only the pointer is kept, so the table must stay alive while it is installed; null turns the
    // hooks off.
    g_pHooks = pHooks;
}

int CDeviceInfoFactory::CreateDevice(_IDeviceInfo** ppDevice, unsigned nDeviceType)
{
    if (ppDevice == nullptr)
        return 0;
    if (g_pHooks && g_pHooks->pfnCreate)
    {
        if (_IDeviceInfo* pDevice = g_pHooks->pfnCreate(nDeviceType))
        {
            *ppDevice = pDevice;
            return 0;
        }
    }
    switch (nDeviceType)
    {
    case DEVICE_TYPE_VELMAR:
        *ppDevice = NewDriver<CVelmarDevice>();
        break;
    case DEVICE_TYPE_AXIS:
        *ppDevice = NewDriver<CAxisDevice>();
        break;
    case DEVICE_TYPE_ACTI:
        *ppDevice = NewDriver<CActiDevice>();
        break;
    case DEVICE_TYPE_SONY:
        *ppDevice = NewDriver<CSonyDevice>();
        break;
    case DEVICE_TYPE_ONVIF:
        *ppDevice = NewDriver<COnvifDevice>();
        break;
    default:
        break;
    }
    return 0;
}

void CDeviceInfoFactory::DestroyDevice(_IDeviceInfo** ppDevice)
{
    if (ppDevice == nullptr || *ppDevice == nullptr)
        return;
    _IDeviceInfo* pDevice = *ppDevice;
    if (g_pHooks && g_pHooks->pfnDestroy && g_pHooks->pfnDestroy(pDevice))
    {
        *ppDevice = nullptr;
        return;
    }
    switch (pDevice->m_nDeviceType)
    {
    case DEVICE_TYPE_VELMAR:
        DeleteDriver<CVelmarDevice>(pDevice);
        break;
    case DEVICE_TYPE_AXIS:
        DeleteDriver<CAxisDevice>(pDevice);
        break;
    case DEVICE_TYPE_ACTI:
        DeleteDriver<CActiDevice>(pDevice);
        break;
    case DEVICE_TYPE_SONY:
        DeleteDriver<CSonyDevice>(pDevice);
        break;
    case DEVICE_TYPE_ONVIF:
        DeleteDriver<COnvifDevice>(pDevice);
        break;
    default:
        return;
    }
    *ppDevice = nullptr;
}
