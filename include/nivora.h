/*
 * nivora.h - device discovery, read-out and maintenance for IP video devices.
 *
 * Load nivora.dll (or link its import library), create a search object with
 * Nivora_Initialize, start one or more device families with Nivora_Start and
 * receive one XML text per device reply on the callback until Nivora_Stop /
 * Nivora_Stop2 and Nivora_Destroy.
 *
 * The callback runs on a thread of the library; the text is valid only during
 * the call. Never stop or destroy a search from within the callback.
 */
#ifndef NIVORA_H
#define NIVORA_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_MSC_VER) || defined(__MINGW32__)
#define NIVORA_CALLBACK __stdcall
#else
#define NIVORA_CALLBACK
#endif

#ifdef NIVORA_BUILDING_DLL
#define NIVORA_API
#else
#define NIVORA_API __declspec(dllimport)
#endif

/* Vendor bits: search mask, first argument of the callback, family of the
   maintenance commands. */
#define VENDOR_VELMAR 0x00000001u
#define VENDOR_AXIS   0x00000004u
#define VENDOR_ACTI   0x00000008u
#define VENDOR_SONY   0x00000010u
#define VENDOR_ONVIF  0x10000000u

/* Device type codes: the type argument of the read-out functions. */
typedef enum DEVICE_TYPE
{
    DEVICE_TYPE_VELMAR = 0,
    DEVICE_TYPE_AXIS = 2,
    DEVICE_TYPE_ACTI = 3,
    DEVICE_TYPE_SONY = 4,
    DEVICE_TYPE_ONVIF = 5
} DEVICE_TYPE;

/* Opaque handle of a search object. */
typedef void* NIVORA_HANDLE;

/* Host callback: vendor bit, XML record (for VENDOR_ONVIF the raw
   WS-Discovery reply), user value given to the last Nivora_Start. */
typedef void (NIVORA_CALLBACK* PFN_SEARCH_CALLBACK)(unsigned int nVendor, char* szXml, long lUser);

/* Result codes of the search functions. */
#define NIVORA_OK             0
#define NIVORA_INVALID_HANDLE 6

NIVORA_API NIVORA_HANDLE Nivora_Initialize(void);
NIVORA_API int Nivora_Start(NIVORA_HANDLE hSearch, unsigned int nVendorMask, PFN_SEARCH_CALLBACK pfnCallback,
                            unsigned int nTimeout, long lUser);
NIVORA_API int Nivora_Stop(NIVORA_HANDLE hSearch);
NIVORA_API int Nivora_Stop2(NIVORA_HANDLE hSearch, unsigned int nVendorMask);
NIVORA_API void Nivora_Destroy(NIVORA_HANDLE hSearch);

#ifdef __cplusplus
}
#endif

#endif /* NIVORA_H */
