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
 *
 * The header may come before or after <windows.h>, or alone, in C and C++.
 *
 * The DLL also exports the class CNivora, the search object behind the
 * handle. Its size is not part of the interface (it holds more than its
 * documented fields): hosts use the C functions of this header
 * (Nivora_Initialize creates the object with new inside the DLL,
 * Nivora_Destroy deletes it) and never size, allocate or embed the class
 * themselves.
 */
#ifndef NIVORA_H
#define NIVORA_H

#ifndef __cplusplus
#include <stddef.h> /* wchar_t */
#endif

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

/* Device type codes: the type argument of the read-out functions. The Windows
   headers define DEVICE_TYPE as a macro (winioctl.h); it is set aside while
   the enum is declared, so after <windows.h> the name DEVICE_TYPE keeps the
   meaning those headers give it, and the DEVICE_TYPE_ codes work in any
   order. */
#pragma push_macro("DEVICE_TYPE")
#undef DEVICE_TYPE
typedef enum DEVICE_TYPE
{
    DEVICE_TYPE_VELMAR = 0,
    DEVICE_TYPE_AXIS = 2,
    DEVICE_TYPE_ACTI = 3,
    DEVICE_TYPE_SONY = 4,
    DEVICE_TYPE_ONVIF = 5
} DEVICE_TYPE;
#pragma pop_macro("DEVICE_TYPE")

/* Opaque handle of a search object. */
typedef void* NIVORA_HANDLE;

/* Host callback: vendor bit, XML record (for VENDOR_ONVIF the raw
   WS-Discovery reply), user value given to the last Nivora_Start. */
typedef void (NIVORA_CALLBACK* PFN_SEARCH_CALLBACK)(unsigned int nVendor, char* szXml, long lUser);

/* Result codes. */
#define NIVORA_OK                    0
#define NIVORA_INVALID_HANDLE        6    /* search and maintenance functions */
#define NIVORA_WRONG_FAMILY          50   /* maintenance functions */
#define NIVORA_SEND_FAILED           (-1) /* Velmar commands */
#define NIVORA_READ_NO_HANDLE        100  /* read-outs; also an ONVIF device without a network interface */
#define NIVORA_READ_NO_DRIVER        101  /* read-outs: a type code without a family */
#define NIVORA_READ_FAILED           102  /* request failed, empty reply or a required value missing */
#define NIVORA_READ_LOGIN_REFUSED    103
#define NIVORA_READ_OTHER_ADDRESS    104  /* the record is filled all the same */
#define NIVORA_READ_NOT_SUPPORTED    107  /* model type, firmware or codec */
/* Results of the ONVIF commands beside 0, 6 and 50: the ONVIF client's. */
#define NIVORA_ONVIF_LOGIN_REFUSED   10   /* 401 after Digest, or a NotAuthorized fault */
#define NIVORA_ONVIF_BAD_ARGUMENT    20   /* no or an unusable URL, address or text; nothing sent */
#define NIVORA_ONVIF_NO_REPLY        21   /* no connection, no TLS, time-out or no complete reply */
#define NIVORA_ONVIF_HTTP_ERROR      22   /* an HTTP status other than 200 without a SOAP fault */
#define NIVORA_ONVIF_FAULT           23   /* a SOAP fault other than NotAuthorized */
#define NIVORA_ONVIF_BAD_REPLY       24   /* above 1 MiB, no SOAP 1.2 envelope, or the response missing or malformed */
#define NIVORA_ONVIF_AUTH_UNSUPPORTED 25  /* the device offers only login schemes that are not spoken */
#define NIVORA_ONVIF_INTERNAL        26   /* crypto provider or memory */

/* Device-information record of the wide read-outs. Texts are UTF-16 and
   NUL-terminated within their field. A read-out writes the fields that its
   family fills and leaves the others as they were. */
typedef struct _DEVICE_INFO_W
{
    wchar_t szAddress[64];
    wchar_t szStreamPath[64];
    wchar_t szModel[64];
    unsigned short nRtspPort;
    unsigned short nHttpPort;
    unsigned short nHttpsPort;
    unsigned short nPtzPort;
    unsigned int nSsl;
    wchar_t szUser[64];
    wchar_t szPassword[64];
    unsigned int nModelNumber;
    wchar_t szMac[32];           /* hexadecimal digits without separators */
    unsigned char abMac[8];      /* six MAC bytes, then two zero bytes */
    unsigned int nStreamIndex;   /* input: which stream the stream path names */
    unsigned short nUnicastVideoPort;
    unsigned short nUnicastAudioPort;
    unsigned int nPtz;
    wchar_t szOptions[1024];
    wchar_t szPtzOptions[512];
} _DEVICE_INFO_W;

/* Device-information record of the ANSI read-outs: texts in the calling
   thread's ANSI code page. */
typedef struct _DEVICE_INFO_A
{
    char szAddress[64];
    char szStreamPath[64];
    char szModel[64];
    unsigned short nRtspPort;
    unsigned short nHttpPort;
    unsigned short nHttpsPort;
    unsigned short nPtzPort;
    unsigned int nSsl;
    char szUser[64];
    char szPassword[64];
    unsigned int nModelNumber;
    char szMac[32];
    unsigned char abMac[8];
    unsigned int nStreamIndex;
    unsigned short nUnicastVideoPort;
    unsigned short nUnicastAudioPort;
} _DEVICE_INFO_A;

NIVORA_API NIVORA_HANDLE Nivora_Initialize(void);
NIVORA_API int Nivora_Start(NIVORA_HANDLE hSearch, unsigned int nVendorMask, PFN_SEARCH_CALLBACK pfnCallback,
                            unsigned int nTimeout, long lUser);
NIVORA_API int Nivora_Stop(NIVORA_HANDLE hSearch);
NIVORA_API int Nivora_Stop2(NIVORA_HANDLE hSearch, unsigned int nVendorMask);
NIVORA_API void Nivora_Destroy(NIVORA_HANDLE hSearch);

/* Read-outs of one device, on the caller's thread. nType is a DEVICE_TYPE;
   for DEVICE_TYPE_ONVIF szAddress is the device service URL. The Proxy forms
   connect through an HTTP proxy's CONNECT tunnel when szProxyHost is set. */
NIVORA_API int Nivora_GetDeviceInfoProxyW(NIVORA_HANDLE hSearch, unsigned int nType, const wchar_t* szAddress,
                                          unsigned int nPort, const wchar_t* szUser, const wchar_t* szPassword,
                                          unsigned int nSsl, int nFlags, _DEVICE_INFO_W* pInfo,
                                          const wchar_t* szProxyHost, unsigned int nProxyPort,
                                          const wchar_t* szProxyUser, const wchar_t* szProxyPassword);
NIVORA_API int Nivora_GetDeviceInfoProxyA(NIVORA_HANDLE hSearch, unsigned int nType, const char* szAddress,
                                          unsigned int nPort, const char* szUser, const char* szPassword,
                                          unsigned int nSsl, int nFlags, _DEVICE_INFO_A* pInfo,
                                          const char* szProxyHost, unsigned int nProxyPort,
                                          const char* szProxyUser, const char* szProxyPassword);
NIVORA_API int Nivora_GetDeviceInfoW(NIVORA_HANDLE hSearch, unsigned int nType, const wchar_t* szAddress,
                                     unsigned int nPort, const wchar_t* szUser, const wchar_t* szPassword,
                                     unsigned int nSsl, int nFlags, _DEVICE_INFO_W* pInfo);
NIVORA_API int Nivora_GetDeviceInfoA(NIVORA_HANDLE hSearch, unsigned int nType, const char* szAddress,
                                     unsigned int nPort, const char* szUser, const char* szPassword,
                                     unsigned int nSsl, int nFlags, _DEVICE_INFO_A* pInfo);

/* Velmar commands (nFamily must be VENDOR_VELMAR): UDP records broadcast twice
   on every up Ethernet adapter. 0 sent, -1 not sent. */
NIVORA_API int Nivora_SetAssignIP(NIVORA_HANDLE hSearch, unsigned int nFamily, const char* szMac,
                                  const char* szNewIp, const char* szAssignText);
NIVORA_API int Nivora_SetMaintenanceCmd(NIVORA_HANDLE hSearch, unsigned int nFamily, unsigned int nCommand,
                                        const char* szMac, const char* szIp);

/* ONVIF commands (nFamily must be VENDOR_ONVIF) to the device service at
   szUrl, on the caller's thread. They go through the search object's ONVIF
   driver, which an ONVIF search or read-out creates; without it they answer
   6. AssignIP gives the first enabled interface whose fixed IPv4 address
   agrees with szMatchIp in its first four characters the address szNewIp
   with that address's network mask, and answers 0 without a request when
   none matches. FactoryDefault restores the Hard factory settings, Reset the
   Soft ones (network settings kept). Texts are in the calling thread's ANSI
   code page; a null user sends no credentials. Each command ends within 10 s
   (AssignIP 20 s). */
NIVORA_API int Nivora_Device_AssignIP(NIVORA_HANDLE hSearch, unsigned int nFamily, const char* szUrl,
                                      const char* szMatchIp, const char* szNewIp, const char* szUser,
                                      const char* szPassword);
NIVORA_API int Nivora_Device_Reboot(NIVORA_HANDLE hSearch, unsigned int nFamily, const char* szUrl,
                                    const char* szUser, const char* szPassword);
NIVORA_API int Nivora_Device_FactoryDefault(NIVORA_HANDLE hSearch, unsigned int nFamily, const char* szUrl,
                                            const char* szUser, const char* szPassword);
NIVORA_API int Nivora_Device_Reset(NIVORA_HANDLE hSearch, unsigned int nFamily, const char* szUrl,
                                   const char* szUser, const char* szPassword);

#ifdef __cplusplus
}
#endif

/* The record layouts are fixed: hosts allocate them and read them field by field. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#include <cstddef>
#define NIVORA_STATIC_ASSERT(c, m) static_assert(c, m)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#include <stddef.h>
#define NIVORA_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
#ifdef NIVORA_STATIC_ASSERT
NIVORA_STATIC_ASSERT(sizeof(wchar_t) == 2, "UTF-16 wchar_t");
NIVORA_STATIC_ASSERT(sizeof(_DEVICE_INFO_W) == 3812, "_DEVICE_INFO_W size");
NIVORA_STATIC_ASSERT(offsetof(_DEVICE_INFO_W, nRtspPort) == 384 && offsetof(_DEVICE_INFO_W, nSsl) == 392 &&
                         offsetof(_DEVICE_INFO_W, szUser) == 396 && offsetof(_DEVICE_INFO_W, nModelNumber) == 652 &&
                         offsetof(_DEVICE_INFO_W, szMac) == 656 && offsetof(_DEVICE_INFO_W, abMac) == 720 &&
                         offsetof(_DEVICE_INFO_W, nStreamIndex) == 728 &&
                         offsetof(_DEVICE_INFO_W, nUnicastVideoPort) == 732 && offsetof(_DEVICE_INFO_W, nPtz) == 736 &&
                         offsetof(_DEVICE_INFO_W, szOptions) == 740 && offsetof(_DEVICE_INFO_W, szPtzOptions) == 2788,
                     "_DEVICE_INFO_W field offsets");
NIVORA_STATIC_ASSERT(sizeof(_DEVICE_INFO_A) == 384, "_DEVICE_INFO_A size");
NIVORA_STATIC_ASSERT(offsetof(_DEVICE_INFO_A, nRtspPort) == 192 && offsetof(_DEVICE_INFO_A, nSsl) == 200 &&
                         offsetof(_DEVICE_INFO_A, szUser) == 204 && offsetof(_DEVICE_INFO_A, nModelNumber) == 332 &&
                         offsetof(_DEVICE_INFO_A, szMac) == 336 && offsetof(_DEVICE_INFO_A, abMac) == 368 &&
                         offsetof(_DEVICE_INFO_A, nStreamIndex) == 376 &&
                         offsetof(_DEVICE_INFO_A, nUnicastAudioPort) == 382,
                     "_DEVICE_INFO_A field offsets");
#undef NIVORA_STATIC_ASSERT
#endif

#endif /* NIVORA_H */
