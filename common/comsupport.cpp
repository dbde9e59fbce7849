// Definitions that mingw-w64's COM support declares but does not provide.
#include "comsupport.h"

extern "C" const CLSID CLSID_Msxml2DOMDocument =
    {0xF6D90F11, 0x9C73, 0x11D3, {0xB3, 0x2E, 0x00, 0xC0, 0x4F, 0x99, 0x0B, 0xB4}};
extern "C" const CLSID CLSID_Msxml2XMLHTTP =
    {0xF6D90F16, 0x9C73, 0x11D3, {0xB3, 0x2E, 0x00, 0xC0, 0x4F, 0x99, 0x0B, 0xB4}};
extern "C" const IID IID_IXMLDOMDocument2 =
    {0x2933BF95, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
extern "C" const IID IID_IXMLHTTPRequest =
    {0xED8C108D, 0x4349, 0x11D2, {0x91, 0xA4, 0x00, 0xC0, 0x4F, 0x79, 0x69, 0xE8}};

namespace _com_util {

// ANSI code page to BSTR; a null text gives a null BSTR.
BSTR WINAPI ConvertStringToBSTR(const char* pSrc)
{
    if (pSrc == NULL)
        return NULL;
    int nLen = MultiByteToWideChar(CP_ACP, 0, pSrc, -1, NULL, 0);
    if (nLen <= 0) {
        _com_issue_error(HRESULT_FROM_WIN32(GetLastError()));
        return NULL;
    }
    BSTR bstr = SysAllocStringLen(NULL, nLen - 1);
    if (bstr == NULL) {
        _com_issue_error(E_OUTOFMEMORY);
        return NULL;
    }
    MultiByteToWideChar(CP_ACP, 0, pSrc, -1, bstr, nLen);
    return bstr;
}

// BSTR to a new[] text in the ANSI code page (freed by _bstr_t with delete[]);
// a null BSTR gives a null text.
char* WINAPI ConvertBSTRToString(BSTR pSrc)
{
    if (pSrc == NULL)
        return NULL;
    int nWide = static_cast<int>(SysStringLen(pSrc)) + 1; // with the terminator
    int nLen = WideCharToMultiByte(CP_ACP, 0, pSrc, nWide, NULL, 0, NULL, NULL);
    if (nLen <= 0) {
        _com_issue_error(HRESULT_FROM_WIN32(GetLastError()));
        return NULL;
    }
    char* psz = new char[nLen];
    WideCharToMultiByte(CP_ACP, 0, pSrc, nWide, psz, nLen, NULL, NULL);
    return psz;
}

} // namespace _com_util
