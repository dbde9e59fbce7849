// The Velmar maintenance exports: UDP command records.
#include "deviceinfo.h"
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
    if (nFamily != VENDOR_VELMAR)
        return NIVORA_WRONG_FAMILY;
    try
    {
        CDevParams* pSlot = static_cast<CNivora*>(hSearch)->GetSlot(DEVICE_TYPE_VELMAR);
        if (pSlot->m_pDevice)
        {
            int nResult = fnSend(*static_cast<CVelmarDevice*>(pSlot->m_pDevice));
            if (nResult != CVelmarDevice::VELMAR_SET_CLOSED)
                return nResult;
        }

        CVelmarDevice* pTemporary = new (std::nothrow) CVelmarDevice();
        if (pTemporary == nullptr)
            return NIVORA_SEND_FAILED;
        int nResult = NIVORA_SEND_FAILED;
        if (pTemporary->OpenBroadcast(VELMAR_LOCAL_PORT, VELMAR_DEVICE_PORT, TRUE))
        {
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

} // namespace

extern "C" {

int Nivora_SetAssignIP(NIVORA_HANDLE hSearch, unsigned int nFamily, const char* szMac, const char* szNewIp,
                       const char* szAssignText)
{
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

} // extern "C"
