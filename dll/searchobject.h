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

private:
    void SetHostCallback(PFN_SEARCH_CALLBACK pfnCallback, long lUser);
    bool GetHostCallback(PFN_SEARCH_CALLBACK& pfnCallback, long& lUser);

    CDevParams* m_pSlots;
    PFN_SEARCH_CALLBACK m_pfnCallback;
    long m_lUser;
    // Guards the callback and user value so that they change as one pair.
    SRWLOCK m_pairLock;
};

// The vendor bit of a device type code, 0 for a code without a family.
unsigned VendorOfDeviceType(unsigned nDeviceType);
