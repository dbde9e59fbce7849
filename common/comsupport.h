// COM support that mingw-w64 lacks: the XML parser's class identifiers and
// counted smart pointers for the DOM interfaces in use.
#pragma once

#include "platform.h"
#include <msxml2.h>
#include <comdef.h>

#include <cwchar>
#include <string>

// The version-independent classes; the headers map CLSID_DOMDocument and
// CLSID_XMLHTTP to other or undefined classes. IID_IXMLDOMDocument2 and
// IID_IXMLHTTPRequest, declared by msxml2.h but missing from libuuid, are
// defined in comsupport.cpp as well.
extern "C" const CLSID CLSID_Msxml2DOMDocument; // Msxml2.DOMDocument
extern "C" const CLSID CLSID_Msxml2XMLHTTP;     // Msxml2.XMLHTTP

_COM_SMARTPTR_TYPEDEF(IXMLDOMDocument, IID_IXMLDOMDocument);
_COM_SMARTPTR_TYPEDEF(IXMLDOMDocument2, IID_IXMLDOMDocument2);
_COM_SMARTPTR_TYPEDEF(IXMLDOMNode, IID_IXMLDOMNode);
_COM_SMARTPTR_TYPEDEF(IXMLDOMElement, IID_IXMLDOMElement);
_COM_SMARTPTR_TYPEDEF(IXMLDOMNodeList, IID_IXMLDOMNodeList);
_COM_SMARTPTR_TYPEDEF(IXMLDOMNamedNodeMap, IID_IXMLDOMNamedNodeMap);
_COM_SMARTPTR_TYPEDEF(IXMLHTTPRequest, IID_IXMLHTTPRequest);

// DOM getters that raise _com_error with the failure code of the call, and
// E_POINTER through the smart pointer when the object is null.
inline void ComCheck(HRESULT hr)
{
    if (FAILED(hr))
        _com_issue_error(hr);
}

inline IXMLDOMNodeListPtr DomChildNodes(const IXMLDOMNodePtr& pNode)
{
    IXMLDOMNodeList* pList = NULL;
    ComCheck(pNode->get_childNodes(&pList));
    return IXMLDOMNodeListPtr(pList, false);
}

inline long DomLength(const IXMLDOMNodeListPtr& pList)
{
    long nLength = 0;
    ComCheck(pList->get_length(&nLength));
    return nLength;
}

inline IXMLDOMNodePtr DomItem(const IXMLDOMNodeListPtr& pList, long nIndex)
{
    IXMLDOMNode* pNode = NULL;
    ComCheck(pList->get_item(nIndex, &pNode));
    return IXMLDOMNodePtr(pNode, false);
}

inline IXMLDOMNamedNodeMapPtr DomAttributes(const IXMLDOMNodePtr& pNode)
{
    IXMLDOMNamedNodeMap* pMap = NULL;
    ComCheck(pNode->get_attributes(&pMap));
    return IXMLDOMNamedNodeMapPtr(pMap, false);
}

// Local name (without prefix); null for nodes that have none (comments, text).
inline _bstr_t DomBaseName(const IXMLDOMNodePtr& pNode)
{
    BSTR bstr = NULL;
    ComCheck(pNode->get_baseName(&bstr));
    return _bstr_t(bstr, false);
}

// Text content of the node and all its descendants.
inline _bstr_t DomText(const IXMLDOMNodePtr& pNode)
{
    BSTR bstr = NULL;
    ComCheck(pNode->get_text(&bstr));
    return _bstr_t(bstr, false);
}

inline std::wstring BstrToWString(const _bstr_t& bstr)
{
    const wchar_t* psz = bstr;
    return psz ? std::wstring(psz, bstr.length()) : std::wstring();
}

// Exact comparison by length and 16-bit code units; null equals empty.
inline bool BstrEquals(const _bstr_t& bstr, const wchar_t* psz, size_t nLength)
{
    if (bstr.length() != nLength)
        return false;
    return nLength == 0 || wmemcmp(static_cast<const wchar_t*>(bstr), psz, nLength) == 0;
}

inline bool BstrEquals(const _bstr_t& bstr, const wchar_t* psz)
{
    return BstrEquals(bstr, psz, psz ? wcslen(psz) : 0);
}
