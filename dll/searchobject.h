// The search object: eight device slots, the host callback and user value.
#pragma once

#include "platform.h"
#include "deviceinfointerface.h"

#ifdef NIVORA_EXPORT_CLASS
#define NIVORA_CLASS_API __declspec(dllexport)
#else
#define NIVORA_CLASS_API
#endif

enum : unsigned
{
    NIVORA_SLOT_COUNT = 8,
    NIVORA_XML_SIZE = 8192,
};

class CDevParams
{
public:
    CDevParams() : m_pDevice(nullptr) {}
    virtual ~CDevParams() {}

    _IDeviceInfo* m_pDevice;
    char m_szXml[NIVORA_XML_SIZE];
};

// The host callback and its user value, replaced and read as one pair.
class CHostCallback
{
public:
    CHostCallback() { InitializeSRWLock(&m_lock); }
    void Set(PFN_SEARCH_CALLBACK pfnCallback, long lUser);
    // Answers false when no callback is set.
    bool Get(PFN_SEARCH_CALLBACK& pfnCallback, long& lUser) const;

private:
    PFN_SEARCH_CALLBACK m_pfnCallback = nullptr;
    long m_lUser = 0;
    mutable SRWLOCK m_lock;
};

class NIVORA_CLASS_API CNivora
{
public:
    CNivora();
    ~CNivora();
    CNivora& operator=(const CNivora& other);

    int StartSearch(unsigned int nVendorMask, PFN_SEARCH_CALLBACK pfnCallback, unsigned int nTimeout, long lUser);
    int StopSearch();
    int StopSearch(unsigned int nVendorMask);

    static void __stdcall OnDeviceFound(unsigned nDeviceType, const void* pRecord, unsigned nLength,
                                        unsigned nStatus, void* pContext);

    // The slot of a device type code (0 to 7), for the read-out and
    // maintenance exports.
    CDevParams* GetSlot(unsigned nDeviceType) { return nDeviceType < NIVORA_SLOT_COUNT ? &m_pSlots[nDeviceType] : nullptr; }
    // The slot's driver, created first when the slot is empty; null for a
    // type code without a family or a driver that cannot be created.
    _IDeviceInfo* GetOrCreateDevice(unsigned nDeviceType);

private:
    CDevParams* m_pSlots;
    CHostCallback m_callback;
    // Filling an empty slot: two first users of one family make one driver.
    SRWLOCK m_slotLock;
};

// The vendor bit of a device type code, 0 for a code without a family.
unsigned VendorOfDeviceType(unsigned nDeviceType);
