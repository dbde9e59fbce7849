// The read-out exports: one device's details into a device-information record.
#include "searchobject.h"
#include "textutil.h"

#include <cstring>
#include <cwchar>
#include <string>

namespace {

// Copies a wide text into an ANSI field of cbField bytes: converted in the
// calling thread's code page and cut to cbField - 2 bytes, never inside a
// double-byte character.
void CopyToAnsiField(char* pField, size_t cbField, const wchar_t* szText)
{
    // Zeroing the whole field first supplies the terminator and clears old contents behind a
    // shorter text.
    memset(pField, 0, cbField);
    std::string sText = WideToAnsi(szText);
    // The field must be at least 2 bytes long, or this subtraction wraps around. A 64-byte field
    // takes up to 62 bytes of text.
    size_t nLimit = cbField - 2;
    if (sText.size() > nLimit)
    {
        size_t nCut = 0;
        // The walk starts at the front because a trail byte can have the value of a lead byte, so
        // a boundary cannot be recognised from the cut backwards. With limit 62, a double-byte
        // character starting at offset 61 would end at 63, so the text is cut to 61 bytes.
        while (nCut < nLimit)
        {
            size_t nChar = IsDBCSLeadByteEx(CP_THREAD_ACP, static_cast<BYTE>(sText[nCut])) ? 2 : 1;
            if (nCut + nChar > nLimit)
                break;
            nCut += nChar;
        }
        sText.resize(nCut);
    }
    memcpy(pField, sText.data(), sText.size());
}

// A wide copy of the record's texts with NULs inside their fields, whatever
// the driver left.
std::wstring FieldText(const wchar_t* pField, size_t nChars)
{
    size_t n = 0;
    // The bound is tested before the character is read, so a field without a NUL is never read
    // past its end.
    while (n < nChars && pField[n] != L'\0')
        ++n;
    return std::wstring(pField, n);
}

void ConvertRecord(const _DEVICE_INFO_W& wide, _DEVICE_INFO_A& ansi)
{
    // The numbers are the wide fields' sizes in characters, not bytes, and must follow the
    // declarations in the header. Every ANSI field is overwritten, so one that the driver left
    // alone arrives as zero or empty. The PTZ and option fields have no ANSI counterpart and are
    // dropped.
    CopyToAnsiField(ansi.szAddress, sizeof(ansi.szAddress), FieldText(wide.szAddress, 64).c_str());
    CopyToAnsiField(ansi.szStreamPath, sizeof(ansi.szStreamPath), FieldText(wide.szStreamPath, 64).c_str());
    CopyToAnsiField(ansi.szModel, sizeof(ansi.szModel), FieldText(wide.szModel, 64).c_str());
    ansi.nRtspPort = wide.nRtspPort;
    ansi.nHttpPort = wide.nHttpPort;
    ansi.nHttpsPort = wide.nHttpsPort;
    ansi.nPtzPort = wide.nPtzPort;
    ansi.nSsl = wide.nSsl;
    CopyToAnsiField(ansi.szUser, sizeof(ansi.szUser), FieldText(wide.szUser, 64).c_str());
    CopyToAnsiField(ansi.szPassword, sizeof(ansi.szPassword), FieldText(wide.szPassword, 64).c_str());
    ansi.nModelNumber = wide.nModelNumber;
    CopyToAnsiField(ansi.szMac, sizeof(ansi.szMac), FieldText(wide.szMac, 32).c_str());
    memcpy(ansi.abMac, wide.abMac, sizeof(ansi.abMac));
    ansi.nStreamIndex = wide.nStreamIndex;
    ansi.nUnicastVideoPort = wide.nUnicastVideoPort;
    ansi.nUnicastAudioPort = wide.nUnicastAudioPort;
}

// 100 for a null handle, 101 for a type code without a driver; else 0 with
// the slot's driver.
int FindDriver(NIVORA_HANDLE hSearch, unsigned nType, _IDeviceInfo*& pDevice)
{
    if (hSearch == nullptr)
        return NIVORA_READ_NO_HANDLE;
    if (nType >= 6)
        return NIVORA_READ_NO_DRIVER;
    // An empty slot is filled here without starting a search. Code 1 passes the range test above
    // but belongs to no family, so it depends on the null check below.
    pDevice = static_cast<CNivora*>(hSearch)->GetOrCreateDevice(nType);
    return pDevice ? 0 : NIVORA_READ_NO_DRIVER;
}

} // namespace

extern "C" {

int Nivora_GetDeviceInfoProxyW(NIVORA_HANDLE hSearch, unsigned int nType, const wchar_t* szAddress, unsigned int nPort,
                               const wchar_t* szUser, const wchar_t* szPassword, unsigned int nSsl, int nFlags,
                               _DEVICE_INFO_W* pInfo, const wchar_t* szProxyHost, unsigned int nProxyPort,
                               const wchar_t* szProxyUser, const wchar_t* szProxyPassword)
{
    try
    {
        _IDeviceInfo* pDevice = nullptr;
        if (int nResult = FindDriver(hSearch, nType, pDevice))
            return nResult;
        // The record is filled by position and holds only the caller's pointers, so the order must
        // match _CONNECT_INFO and the pointers are good only for this call.
        _CONNECT_INFO conn = {szAddress, nPort, szUser, szPassword, nSsl, szProxyHost, nProxyPort, szProxyUser,
                              szProxyPassword};
        return pDevice->GetDeviceInfo(&conn, nFlags, pInfo);
    }
    catch (...)
    {
        return NIVORA_READ_FAILED;
    }
}

int Nivora_GetDeviceInfoProxyA(NIVORA_HANDLE hSearch, unsigned int nType, const char* szAddress, unsigned int nPort,
                               const char* szUser, const char* szPassword, unsigned int nSsl, int nFlags,
                               _DEVICE_INFO_A* pInfo, const char* szProxyHost, unsigned int nProxyPort,
                               const char* szProxyUser, const char* szProxyPassword)
{
    try
    {
        _IDeviceInfo* pDevice = nullptr;
        if (int nResult = FindDriver(hSearch, nType, pDevice))
            return nResult;

        _DEVICE_INFO_W di;
        memset(&di, 0, sizeof(di));
        // The stream index is the one input inside the record, so it is carried over into the
        // zeroed wide copy before the driver runs.
        di.nStreamIndex = pInfo->nStreamIndex;

        // These strings own the text that the connection record points to, so they have to live
        // until GetDeviceInfo has returned.
        std::wstring sAddr = AnsiToWide(szAddress);
        std::wstring sUser = AnsiToWide(szUser);
        std::wstring sPass = AnsiToWide(szPassword);
        std::wstring sProxyHost = AnsiToWide(szProxyHost);
        std::wstring sProxyUser = AnsiToWide(szProxyUser);
        std::wstring sProxyPass = AnsiToWide(szProxyPassword);
        _CONNECT_INFO conn = {sAddr.c_str(),      nPort,      sUser.c_str(),      sPass.c_str(),     nSsl,
                              sProxyHost.c_str(), nProxyPort, sProxyUser.c_str(), sProxyPass.c_str()};

        int nResult = pDevice->GetDeviceInfo(&conn, nFlags, &di);
        // The conversion runs whatever the result is, because a non-zero one such as 104 still
        // comes with a filled record. If no driver is found, the host's record is not touched.
        ConvertRecord(di, *pInfo);
        return nResult;
    }
    catch (...)
    {
        return NIVORA_READ_FAILED;
    }
}

int Nivora_GetDeviceInfoW(NIVORA_HANDLE hSearch, unsigned int nType, const wchar_t* szAddress, unsigned int nPort,
                          const wchar_t* szUser, const wchar_t* szPassword, unsigned int nSsl, int nFlags,
                          _DEVICE_INFO_W* pInfo)
{
    // A null proxy host selects the direct connection, so both forms share one implementation.
    return Nivora_GetDeviceInfoProxyW(hSearch, nType, szAddress, nPort, szUser, szPassword, nSsl, nFlags, pInfo,
                                      nullptr, 0, nullptr, nullptr);
}

int Nivora_GetDeviceInfoA(NIVORA_HANDLE hSearch, unsigned int nType, const char* szAddress, unsigned int nPort,
                          const char* szUser, const char* szPassword, unsigned int nSsl, int nFlags,
                          _DEVICE_INFO_A* pInfo)
{
    return Nivora_GetDeviceInfoProxyA(hSearch, nType, szAddress, nPort, szUser, szPassword, nSsl, nFlags, pInfo,
                                      nullptr, 0, nullptr, nullptr);
}

} // extern "C"
