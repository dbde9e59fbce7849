// COM support that mingw-w64 lacks: the XML parser's class identifiers and
// counted smart pointers for the DOM interfaces in use.
#pragma once

#include "platform.h"
#include <msxml2.h>
#include <comdef.h>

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
