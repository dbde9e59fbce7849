// One MSXML document object plus static helpers that walk a node's direct
// children by local name and read texts and attributes.
//
// A CXML object initialises COM on the thread that creates it and must be
// used and destroyed on that thread. Nodes handed out must be released before
// the object is destroyed (its destructor balances the COM initialisation).
#pragma once

#include "platform.h"
#include "comsupport.h"

#include <string>

class CXML
{
public:
    // Creates the document object; when that fails, shows the "MSXML3 Error"
    // message box and every later load answers 0.
    CXML();
    virtual ~CXML();
    CXML(const CXML&) = delete;
    CXML& operator=(const CXML&) = delete;

    // Parses the file at szSource. 1 on success (the document element is then
    // cached), 0 otherwise; a failed load keeps the element cached before.
    BOOL Load(const wchar_t* szSource);
    // Parses UTF-8 or wide text as the document, with external resources
    // and validation off; these settings stay on the document for its later
    // loads. A text with a document type declaration is refused unparsed.
    // Results as for Load.
    BOOL LoadXML(const char* szXML);
    BOOL LoadXML(const wchar_t* szXML);
    // Synchronous HTTP request ("POST" with szBody as a form body, or "GET";
    // exact, case-sensitive) whose reply text is parsed as LoadXML does.
    // -1 when the reply was parsed, 0 otherwise (any other method: no request).
    int LoadFromHttp(const wchar_t* szURL, const wchar_t* szBody, const wchar_t* szMethod);
    // Empties the document when an element is cached.
    void Clear();

    // Selection queries from the document; they raise _com_error on a missing
    // document object or an invalid query. SelectNodes answers null, not an
    // empty list, when nothing is found.
    IXMLDOMNodeListPtr SelectNodes(const wchar_t* szQuery);
    IXMLDOMNodePtr SelectSingleNode(const wchar_t* szQuery);

    // The cached document element; null before the first successful load.
    IXMLDOMElementPtr GetRootElement();
    // The serialised document; empty without a document object.
    _bstr_t GetXML();

    // The first direct child of pNode (of any node kind) whose local name is
    // exactly szName and, with a query "name=value", that has an attribute of
    // that local name and exactly that value ("name" alone: an empty value).
    // Null when none matches or pNode is null. DOM errors raise _com_error.
    static IXMLDOMNodePtr FindChildNode(IXMLDOMNodePtr pNode, const wchar_t* szName,
                                        const wchar_t* szQuery = NULL);
    // Text content (the node's and all its descendants') of that child; empty
    // when there is none. DOM errors raise _com_error.
    static std::wstring GetChildNodeText(IXMLDOMNodePtr pNode, const wchar_t* szName,
                                         const wchar_t* szQuery = NULL);
    // The text of pNode's attribute with the full name szName; empty when
    // pNode is null, has no such attribute, or on any error. Never raises.
    static std::wstring GetAttribute(IXMLDOMNodePtr pNode, const wchar_t* szName);
    // GetAttribute converted to the calling thread's ANSI code page.
    static std::string GetAttributeA(IXMLDOMNodePtr pNode, const wchar_t* szName);
    // Replaces & " < > by their entities; the apostrophe stays.
    static std::wstring EscapeXML(std::wstring strText);

    // Before a destruction on another thread than the one that made the
    // object: the destructor then releases the document object and leaves
    // the making thread's COM initialisation in place, since only that
    // thread can balance it.
    void KeepComInitialization() { m_bComInitialized = false; }

protected:
    IXMLDOMDocumentPtr m_pDoc;  // null when the document could not be created
    IXMLDOMElementPtr m_pRoot;  // element of the last successful load

private:
    BOOL ParseUntrusted(const _bstr_t& bstrXML);
    void CacheRoot();

    bool m_bComInitialized;
};
