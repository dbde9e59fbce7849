// The maintenance exports: Velmar UDP command records and the ONVIF device
// commands.
#include "deviceinfo.h"
#include "deviceinfo_onvif.h"
#include "searchobject.h"

#include <new>

namespace {

// Sends through the searching slot-0 driver's open socket set, otherwise
// through a temporary send-only driver that lives for the call.
template <class FSend>
int SendVelmarCommand(NIVORA_HANDLE hSearch, unsigned nFamily, FSend fnSend)
{
    if (hSearch == nullptr)
        return NIVORA_INVALID_HANDLE;
    // The family is compared as a whole value, not tested as a mask: VENDOR_VELMAR combined with
    // another bit is refused with 50.
    if (nFamily != VENDOR_VELMAR)
        return NIVORA_WRONG_FAMILY;
    try
    {
        CDevParams* pSlot = static_cast<CNivora*>(hSearch)->GetSlot(DEVICE_TYPE_VELMAR);
        // A driver in the slot need not be searching, because a read-out creates one without
        // starting it. Such a driver may have no open sockets.
        if (pSlot->m_pDevice)
        {
            int nResult = fnSend(*static_cast<CVelmarDevice*>(pSlot->m_pDevice));
            // Only this result falls through to the temporary driver. Any other one, a failure
            // included, is final, so a command that was tried on open sockets is not sent again.
            if (nResult != CVelmarDevice::VELMAR_SET_CLOSED)
                return nResult;
        }

        // The temporary driver is never stored in the slot, so a command leaves the search object
        // as it found it.
        CVelmarDevice* pTemporary = new (std::nothrow) CVelmarDevice();
        if (pTemporary == nullptr)
            return NIVORA_SEND_FAILED;
        int nResult = NIVORA_SEND_FAILED;
        if (pTemporary->OpenBroadcast(VELMAR_LOCAL_PORT, VELMAR_DEVICE_PORT, TRUE))
        {
            // All failures are folded into -1 here, which keeps the driver's internal codes,
            // VELMAR_SET_CLOSED among them, from reaching the host.
            nResult = fnSend(*pTemporary) == 0 ? 0 : NIVORA_SEND_FAILED;
            pTemporary->Close();
        }
        delete pTemporary;
        return nResult;
    }
    catch (...)
    {
        return NIVORA_SEND_FAILED;
    }
}

// The ONVIF commands go through the ONVIF driver in slot 5, which they never
// create.
template <class FCommand>
int RunOnvifCommand(NIVORA_HANDLE hSearch, unsigned nFamily, FCommand fnCommand)
{
    if (hSearch == nullptr)
        return NIVORA_INVALID_HANDLE;
    if (nFamily != VENDOR_ONVIF)
        return NIVORA_WRONG_FAMILY;
    CDevParams* pSlot = static_cast<CNivora*>(hSearch)->GetSlot(DEVICE_TYPE_ONVIF);
    // The cast gives null for an empty slot as well as for a driver of another class, so both
    // cases are answered with 6.
    COnvifDevice* pDevice = dynamic_cast<COnvifDevice*>(pSlot->m_pDevice);
    if (pDevice == nullptr)
        return NIVORA_INVALID_HANDLE;
    try
    {
        return fnCommand(*pDevice);
    }
    catch (...)
    {
        return NIVORA_ONVIF_INTERNAL;
    }
}

} // namespace

extern "C" {

int Nivora_SetAssignIP(NIVORA_HANDLE hSearch, unsigned int nFamily, const char* szMac, const char* szNewIp,
                       const char* szAssignText)
{
    // The lambda may run twice, first on the slot's driver and then on the temporary one, so it
    // must not change its arguments. Capturing by reference is enough because it is not kept after
    // the call.
    return SendVelmarCommand(hSearch, nFamily, [&](CVelmarDevice& device) {
        return device.SendAssignIPRecord(szMac, szNewIp, szAssignText);
    });
}

int Nivora_SetMaintenanceCmd(NIVORA_HANDLE hSearch, unsigned int nFamily, unsigned int nCommand, const char* szMac,
                             const char* szIp)
{
    return SendVelmarCommand(hSearch, nFamily, [&](CVelmarDevice& device) {
        return device.SendMaintenanceRecord(nCommand, szMac, szIp);
    });
}

int Nivora_Device_AssignIP(NIVORA_HANDLE hSearch, unsigned int nFamily, const char* szUrl, const char* szMatchIp,
                           const char* szNewIp, const char* szUser, const char* szPassword)
{
    return RunOnvifCommand(hSearch, nFamily, [&](COnvifDevice& device) {
        // The driver takes the credentials before the two addresses, while the export takes them
        // last. All five are plain char pointers, so the compiler would not notice a mix-up.
        return device.AssignIP(szUrl, szUser, szPassword, szMatchIp, szNewIp);
    });
}

int Nivora_Device_Reboot(NIVORA_HANDLE hSearch, unsigned int nFamily, const char* szUrl, const char* szUser,
                         const char* szPassword)
{
    return RunOnvifCommand(hSearch, nFamily,
                           [&](COnvifDevice& device) { return device.Reboot(szUrl, szUser, szPassword); });
}

int Nivora_Device_FactoryDefault(NIVORA_HANDLE hSearch, unsigned int nFamily, const char* szUrl, const char* szUser,
                                 const char* szPassword)
{
    return RunOnvifCommand(hSearch, nFamily,
                           [&](COnvifDevice& device) { return device.FactoryDefault(szUrl, szUser, szPassword); });
}

int Nivora_Device_Reset(NIVORA_HANDLE hSearch, unsigned int nFamily, const char* szUrl, const char* szUser,
                        const char* szPassword)
{
    // Reset and FactoryDefault take identical arguments and differ only in the driver method
    // called, so swapping them would compile and wipe other settings than the host asked for.
    return RunOnvifCommand(hSearch, nFamily,
                           [&](COnvifDevice& device) { return device.Reset(szUrl, szUser, szPassword); });
}

} // extern "C"
