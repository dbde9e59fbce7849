/*
 * Keeps one driver per device family and turns the drivers' replies into host callbacks.
 * StartSearch stores the callback, fills empty slots through the factory and starts each chosen
 * driver with this object as context. Replies come back through OnDeviceFound, which formats the
 * record into the family's slot and calls the host. One lock guards the callback pair and another
 * the filling of slots; stopping destroys the drivers, so the next start creates new ones.
 */
#include "searchobject.h"

#include "deviceinfo.h"
#include "deviceinfo_acti.h"
#include "deviceinfo_axis.h"
#include "deviceinfo_sony.h"
#include "deviceinfofactory.h"

#include <cstring>

#include <new>

namespace {

// Links a vendor bit to its slot number. The bit cannot be computed from the number: type 2 has
// bit 0x4 and type 4 has 0x10, but type 5 has 0x10000000.
struct FAMILY
{
    unsigned nVendor;
    unsigned nDeviceType;
};

// The order in which a start or a stop by mask visits the families.
const FAMILY g_families[] = {
    {VENDOR_VELMAR, DEVICE_TYPE_VELMAR},
    {VENDOR_AXIS, DEVICE_TYPE_AXIS},
    {VENDOR_ACTI, DEVICE_TYPE_ACTI},
    {VENDOR_SONY, DEVICE_TYPE_SONY},
    {VENDOR_ONVIF, DEVICE_TYPE_ONVIF},
};

} // namespace

unsigned VendorOfDeviceType(unsigned nDeviceType)
{
    for (const FAMILY& family : g_families)
        if (family.nDeviceType == nDeviceType)
            return family.nVendor;
    return 0;
}

void CHostCallback::Set(PFN_SEARCH_CALLBACK pfnCallback, long lUser)
{
    // The exclusive lock keeps a reply thread from pairing the new callback with the old user
    // value.
    AcquireSRWLockExclusive(&m_lock);
    m_pfnCallback = pfnCallback;
    m_lUser = lUser;
    ReleaseSRWLockExclusive(&m_lock);
}

bool CHostCallback::Get(PFN_SEARCH_CALLBACK& pfnCallback, long& lUser) const
{
    AcquireSRWLockShared(&m_lock);
    pfnCallback = m_pfnCallback;
    lUser = m_lUser;
    // The pair is copied out so that the host is called without the lock. SRW locks are not
    // recursive, so a host that called Nivora_Start from its callback would otherwise block itself
    // in Set.
    ReleaseSRWLockShared(&m_lock);
    return pfnCallback != nullptr;
}

CNivora::CNivora() : m_pSlots(new CDevParams[NIVORA_SLOT_COUNT])
{
    InitializeSRWLock(&m_slotLock);
}

_IDeviceInfo* CNivora::GetOrCreateDevice(unsigned nDeviceType)
{
    CDevParams* pSlot = GetSlot(nDeviceType);
    if (pSlot == nullptr)
        return nullptr;
    // The lock is held across the test and the creation, so a second thread waits and then finds
    // the finished driver. The pointer is also read before the lock is released.
    AcquireSRWLockExclusive(&m_slotLock);
    if (pSlot->m_pDevice == nullptr)
        CDeviceInfoFactory::CreateDevice(&pSlot->m_pDevice, nDeviceType);
    _IDeviceInfo* pDevice = pSlot->m_pDevice;
    ReleaseSRWLockExclusive(&m_slotLock);
    return pDevice;
}

CNivora::~CNivora()
{
    // The drivers have to go before the array: they hold this object as context, and their replies
    // are written into the slots' text buffers. CDevParams does not delete its driver itself.
    StopSearch();
    delete[] m_pSlots;
}

CNivora& CNivora::operator=(const CNivora& other)
{
    if (this == &other)
        return *this;
    // The slot array is shared, not copied: only one of the two objects may
    // be destroyed afterwards, and the target's former array is abandoned.
    m_pSlots = other.m_pSlots;
    PFN_SEARCH_CALLBACK pfnCallback;
    long lUser;
    // Get and Set each take a single lock in turn, so two objects assigned to each other at the
    // same time cannot deadlock here.
    other.m_callback.Get(pfnCallback, lUser);
    m_callback.Set(pfnCallback, lUser);
    return *this;
}

int CNivora::StartSearch(unsigned int nVendorMask, PFN_SEARCH_CALLBACK pfnCallback, unsigned int nTimeout, long lUser)
{
    // The callback is stored before any driver starts, since a reply may arrive at once. It also
    // replaces the pair for families that are already searching.
    m_callback.Set(pfnCallback, lUser);
    for (const FAMILY& family : g_families)
    {
        // Mask 0x5 selects Velmar in slot 0 and Axis in slot 2. Bits that are not in the table are
        // ignored.
        if ((nVendorMask & family.nVendor) == 0)
            continue;
        _IDeviceInfo* pDevice = GetOrCreateDevice(family.nDeviceType);
        if (pDevice == nullptr)
            continue;
        pDevice->Start(nTimeout, &CNivora::OnDeviceFound, this);
    }
    return 0;
}

int CNivora::StopSearch()
{
    // Goes through the slots, not the family table, so it also destroys drivers that only a
    // read-out created.
    for (unsigned i = 0; i < NIVORA_SLOT_COUNT; ++i)
        if (m_pSlots[i].m_pDevice)
            CDeviceInfoFactory::DestroyDevice(&m_pSlots[i].m_pDevice);
    return 0;
}

int CNivora::StopSearch(unsigned int nVendorMask)
{
    for (const FAMILY& family : g_families)
    {
        if ((nVendorMask & family.nVendor) == 0)
            continue;
        // The device type code serves directly as the slot index, so each code in the table must
        // stay below NIVORA_SLOT_COUNT.
        CDevParams& slot = m_pSlots[family.nDeviceType];
        if (slot.m_pDevice)
            CDeviceInfoFactory::DestroyDevice(&slot.m_pDevice);
    }
    return 0;
}

void __stdcall CNivora::OnDeviceFound(unsigned nDeviceType, const void* pRecord, unsigned nLength,
                                      unsigned /*nStatus*/, void* pContext)
{
    CNivora* pThis = static_cast<CNivora*>(pContext);
    if (pThis == nullptr || pRecord == nullptr)
        return;
    PFN_SEARCH_CALLBACK pfnCallback;
    long lUser;
    // Without a callback the reply is dropped before any formatting is done.
    if (!pThis->m_callback.Get(pfnCallback, lUser))
        return;

    switch (nDeviceType)
    {
    case DEVICE_TYPE_VELMAR:
    {
        // A record of at most 576 bytes, zero behind what was handed over,
        // and a NUL behind its last byte whatever it holds.
        char abRecord[sizeof(_VELMAR_DISCOVERY_MSG) + 1] = {};
        // The copy is limited to the record size: 600 bytes are cut to 576, and a reply of 100
        // bytes leaves the rest zero.
        memcpy(abRecord, pRecord, nLength < sizeof(_VELMAR_DISCOVERY_MSG) ? nLength : sizeof(_VELMAR_DISCOVERY_MSG));
        CDevParams& slot = pThis->m_pSlots[DEVICE_TYPE_VELMAR];
        // The text goes into the slot's own buffer, which the next reply of the same family
        // overwrites. That is why the host may use it only during the call.
        FormatVelmarResult(*reinterpret_cast<const _VELMAR_DISCOVERY_MSG*>(abRecord), slot.m_szXml,
                           sizeof(slot.m_szXml));
        pfnCallback(VENDOR_VELMAR, slot.m_szXml, lUser);
        break;
    }
    case DEVICE_TYPE_AXIS:
    {
        char abRecord[sizeof(_AXIS_DISCOVERY_MSG) + 1] = {};
        // Works as for Velmar with this family's record size; the extra zero byte stops a text
        // field that fills the record to its end.
        memcpy(abRecord, pRecord, nLength < sizeof(_AXIS_DISCOVERY_MSG) ? nLength : sizeof(_AXIS_DISCOVERY_MSG));
        CDevParams& slot = pThis->m_pSlots[DEVICE_TYPE_AXIS];
        FormatAxisResult(*reinterpret_cast<const _AXIS_DISCOVERY_MSG*>(abRecord), slot.m_szXml, sizeof(slot.m_szXml));
        pfnCallback(VENDOR_AXIS, slot.m_szXml, lUser);
        break;
    }
    case DEVICE_TYPE_ACTI:
    {
        char abRecord[sizeof(_ACTI_DISCOVERY_MSG) + 1] = {};
        memcpy(abRecord, pRecord, nLength < sizeof(_ACTI_DISCOVERY_MSG) ? nLength : sizeof(_ACTI_DISCOVERY_MSG));
        CDevParams& slot = pThis->m_pSlots[DEVICE_TYPE_ACTI];
        FormatActiResult(*reinterpret_cast<const _ACTI_DISCOVERY_MSG*>(abRecord), slot.m_szXml, sizeof(slot.m_szXml));
        pfnCallback(VENDOR_ACTI, slot.m_szXml, lUser);
        break;
    }
    case DEVICE_TYPE_SONY:
    {
        char abRecord[sizeof(_SONY_DISCOVERY_MSG) + 1] = {};
        memcpy(abRecord, pRecord, nLength < sizeof(_SONY_DISCOVERY_MSG) ? nLength : sizeof(_SONY_DISCOVERY_MSG));
        CDevParams& slot = pThis->m_pSlots[DEVICE_TYPE_SONY];
        FormatSonyResult(*reinterpret_cast<const _SONY_DISCOVERY_MSG*>(abRecord), slot.m_szXml, sizeof(slot.m_szXml));
        pfnCallback(VENDOR_SONY, slot.m_szXml, lUser);
        break;
    }
    case DEVICE_TYPE_ONVIF:
        // The reply is passed on in place, neither copied nor formatted. Its length does not reach
        // the host, so the driver has to deliver it NUL-terminated. The const is cast away only
        // because the callback type takes a char pointer.
        pfnCallback(VENDOR_ONVIF, static_cast<char*>(const_cast<void*>(pRecord)), lUser);
        break;
    default:
        (void)nLength;
        break;
    }
}
