#include "xml.h"

#include "textutil.h"

#include <cwchar>
#include <vector>

CXML::CXML() : m_bComInitialized(false)
{
    // CoInitialize also succeeds with S_FALSE when COM is already initialised on the thread, and
    // that call needs its CoUninitialize too. A failure, such as a different threading model, must
    // not be balanced, hence the flag.
    m_bComInitialized = SUCCEEDED(CoInitialize(NULL));
    HRESULT hr = m_pDoc.CreateInstance(CLSID_Msxml2DOMDocument, NULL, CLSCTX_ALL);
    if (FAILED(hr)) {
        _com_error err(hr);
        MessageBoxW(NULL, err.ErrorMessage(), L"MSXML3 Error", MB_OK | MB_ICONERROR);
    }
}

CXML::~CXML()
{
    // Both pointers are released here by hand because member destructors run only after this body,
    // which would be after CoUninitialize.
    if (m_pRoot)
        m_pRoot.Release();
    if (m_pDoc)
        m_pDoc.Release();
    if (m_bComInitialized)
        CoUninitialize();
}

void CXML::CacheRoot()
{
    if (m_pRoot)
        m_pRoot.Release();
    IXMLDOMElement* pRoot = NULL;
    ComCheck(m_pDoc->get_documentElement(&pRoot));
    // Attach takes over the reference that get_documentElement returned, without adding another
    // one. Assigning the raw pointer instead would leak a reference.
    m_pRoot.Attach(pRoot);
}

BOOL CXML::Load(const wchar_t* szSource)
{
    bool bLoaded = false;
    try {
        _variant_t vSource(szSource);
        VARIANT_BOOL vbLoaded = VARIANT_FALSE;
        // With no document object the smart pointer's arrow operator raises _com_error, which the
        // catch turns into FALSE.
        ComCheck(m_pDoc->load(vSource, &vbLoaded));
        bLoaded = vbLoaded != VARIANT_FALSE;
    } catch (...) {
        bLoaded = false;
    }
    if (!bLoaded)
        return FALSE;
    // Reached only after a success, so a failure leaves m_pRoot alone. It stands outside the try
    // block, so a DOM error here reaches the caller.
    CacheRoot();
    return TRUE;
}

namespace {

bool IsXmlSpace(wchar_t c)
{
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

bool StartsWithAt(const wchar_t* p, const wchar_t* pEnd, const wchar_t* szPrefix)
{
    for (; *szPrefix; ++p, ++szPrefix)
        if (p == pEnd || *p != *szPrefix)
            return false;
    return true;
}

// Moves p past the first szEnd; false when the text ends before it.
bool SkipPast(const wchar_t*& p, const wchar_t* pEnd, const wchar_t* szEnd)
{
    for (; p != pEnd; ++p) {
        if (StartsWithAt(p, pEnd, szEnd)) {
            p += wcslen(szEnd);
            return true;
        }
    }
    return false;
}

// true when what stands before the root element is only a byte order mark,
// white space, processing instructions (the XML declaration among them) and
// comments. A document type declaration can stand nowhere else, so a text
// that passes holds none, whatever the parser does with one.
bool HasPlainProlog(const wchar_t* szXML, size_t nLength)
{
    const wchar_t* p = szXML;
    const wchar_t* const pEnd = szXML + nLength;
    if (p != pEnd && *p == L'\xFEFF')
        ++p;
    while (p != pEnd) {
        if (IsXmlSpace(*p)) {
            ++p;
        } else if (StartsWithAt(p, pEnd, L"<?")) {
            if (!SkipPast(p, pEnd, L"?>"))
                return false;
        } else if (StartsWithAt(p, pEnd, L"<!--")) {
            p += 4;
            if (!SkipPast(p, pEnd, L"-->"))
                return false;
        } else {
            // The root element's start tag; "<!" and anything else are not.
            return *p == L'<' && p + 1 != pEnd && p[1] != L'!';
        }
    }
    return false;
}

} // namespace

// Text from a peer: no document type declaration is accepted (refused here,
// before the parser sees it: not every platform's parser honours
// ProhibitDTD) and nothing outside the text is fetched or validated against.
BOOL CXML::ParseUntrusted(const _bstr_t& bstrXML)
{
    if (!HasPlainProlog(static_cast<const wchar_t*>(bstrXML), bstrXML.length()))
        return FALSE;
    try {
        IXMLDOMDocument2Ptr pDoc2(m_pDoc);
        ComCheck(pDoc2->setProperty(_bstr_t(L"ProhibitDTD"), _variant_t(true)));
        ComCheck(pDoc2->put_resolveExternals(VARIANT_FALSE));
        ComCheck(pDoc2->put_validateOnParse(VARIANT_FALSE));
        VARIANT_BOOL vbLoaded = VARIANT_FALSE;
        ComCheck(pDoc2->loadXML(bstrXML, &vbLoaded));
        return vbLoaded != VARIANT_FALSE;
    } catch (...) {
        return FALSE;
    }
}

BOOL CXML::LoadXML(const char* szXML)
{
    // Length -1 makes the count include the terminator: "abc" gives 4 and an empty text gives 1,
    // so 0 can only mean a failed conversion.
    const int nLength = MultiByteToWideChar(CP_UTF8, 0, szXML, -1, NULL, 0);
    if (nLength == 0)
        return FALSE;
    std::vector<wchar_t> buffer(static_cast<size_t>(nLength) + 1);
    const int nConverted = MultiByteToWideChar(CP_UTF8, 0, szXML, -1, buffer.data(), nLength);
    // The spare element keeps this write in range: for "abc" the buffer has 5 elements and index 4
    // is written. Should the second conversion return 0, the text becomes empty.
    buffer[static_cast<size_t>(nConverted)] = L'\0';
    const _bstr_t bstrXML(buffer.data());
    buffer.clear();
    if (!ParseUntrusted(bstrXML))
        return FALSE;
    CacheRoot();
    return TRUE;
}

BOOL CXML::LoadXML(const wchar_t* szXML)
{
    if (!ParseUntrusted(_bstr_t(szXML)))
        return FALSE;
    CacheRoot();
    return TRUE;
}

int CXML::LoadFromHttp(const wchar_t* szURL, const wchar_t* szBody, const wchar_t* szMethod)
{
    IXMLHTTPRequestPtr pHttp;
    if (FAILED(pHttp.CreateInstance(CLSID_Msxml2XMLHTTP, NULL, CLSCTX_ALL)))
        return 0;

    // A null method leaves both flags false, so the function skips the request and returns 0.
    const bool bPost = szMethod && wcscmp(szMethod, L"POST") == 0;
    const bool bGet = szMethod && wcscmp(szMethod, L"GET") == 0;
    bool bLoaded = false;
    if (bPost || bGet) {
        try {
            // An error variant holding DISP_E_PARAMNOTFOUND is COM's way to mark an optional
            // argument as omitted; here it stands for the user name and the password.
            const _variant_t vNone(DISP_E_PARAMNOTFOUND, VT_ERROR);
            // The false argument makes the request synchronous, so send blocks the calling thread
            // and the reply text can be read straight after it.
            ComCheck(pHttp->open(_bstr_t(szMethod), _bstr_t(szURL), _variant_t(false), vNone, vNone));
            if (bPost) {
                ComCheck(pHttp->setRequestHeader(_bstr_t(L"Content-Type"),
                                              _bstr_t(L"application/x-www-form-urlencoded")));
                ComCheck(pHttp->send(_variant_t(szBody)));
            } else {
                ComCheck(pHttp->send(_variant_t()));
            }
            BSTR bstrReply = NULL;
            ComCheck(pHttp->get_responseText(&bstrReply));
            // Passing false lets _bstr_t adopt the returned string without copying it, and free it
            // afterwards.
            bLoaded = ParseUntrusted(_bstr_t(bstrReply, false)) != FALSE;
        } catch (...) {
            bLoaded = false;
        }
    }
    pHttp.Release();
    if (!bLoaded)
        return 0;
    CacheRoot();
    return -1;
}

void CXML::Clear()
{
    // Within this class m_pRoot is only ever read from m_pDoc, so this test also keeps a missing
    // document object away from the calls below.
    if (!m_pRoot)
        return;
    m_pRoot.Release();
    VARIANT_BOOL vbLoaded = VARIANT_FALSE;
    ComCheck(m_pDoc->loadXML(_bstr_t(L""), &vbLoaded));
    CacheRoot();
}

IXMLDOMNodeListPtr CXML::SelectNodes(const wchar_t* szQuery)
{
    IXMLDOMNodeList* pRaw = NULL;
    ComCheck(m_pDoc->selectNodes(_bstr_t(szQuery), &pRaw));
    // The false argument adopts the reference that selectNodes already added; the default would
    // add a second one and leak the list.
    IXMLDOMNodeListPtr pList(pRaw, false);
    if (pList && DomLength(pList) > 0)
        return pList;
    return IXMLDOMNodeListPtr();
}

IXMLDOMNodePtr CXML::SelectSingleNode(const wchar_t* szQuery)
{
    IXMLDOMNode* pNode = NULL;
    ComCheck(m_pDoc->selectSingleNode(_bstr_t(szQuery), &pNode));
    return IXMLDOMNodePtr(pNode, false);
}

IXMLDOMElementPtr CXML::GetRootElement()
{
    return m_pRoot;
}

_bstr_t CXML::GetXML()
{
    if (!m_pDoc)
        return _bstr_t(L"");
    BSTR bstr = NULL;
    ComCheck(m_pDoc->get_xml(&bstr));
    return _bstr_t(bstr, false);
}

IXMLDOMNodePtr CXML::FindChildNode(IXMLDOMNodePtr pNode, const wchar_t* szName, const wchar_t* szQuery)
{
    if (!pNode)
        return IXMLDOMNodePtr();
    IXMLDOMNodeListPtr pNodeList = DomChildNodes(pNode);
    if (!pNodeList)
        return IXMLDOMNodePtr();

    std::wstring strQueryName, strQueryValue;
    if (szQuery) {
        strQueryName = szQuery;
        // The split is at the first equals sign, so "key=a=b" looks for attribute key with the
        // value "a=b".
        const size_t nEquals = strQueryName.find(L'=');
        if (nEquals != std::wstring::npos) {
            strQueryValue = strQueryName.substr(nEquals + 1);
            strQueryName.erase(nEquals);
        }
    }

    const long nCount = DomLength(pNodeList);
    for (long i = 0; i < nCount; ++i) {
        IXMLDOMNodePtr pChild = DomItem(pNodeList, i);
        if (!BstrEquals(DomBaseName(pChild), szName))
            continue;
        if (!szQuery)
            return pChild;
        IXMLDOMNamedNodeMapPtr pMap = DomAttributes(pChild);
        // Nodes such as text and comments have no attribute map, so they can match only when no
        // query is given.
        if (!pMap)
            continue;
        long nAttributes = 0;
        ComCheck(pMap->get_length(&nAttributes));
        // The map is walked by index because names are compared without their prefix, whereas
        // getNamedItem, used in GetAttribute, looks up the full name.
        for (long j = 0; j < nAttributes; ++j) {
            IXMLDOMNode* pRaw = NULL;
            ComCheck(pMap->get_item(j, &pRaw));
            IXMLDOMNodePtr pAtt(pRaw, false);
            if (BstrEquals(DomBaseName(pAtt), strQueryName.c_str(), strQueryName.size()) &&
                BstrEquals(DomText(pAtt), strQueryValue.c_str(), strQueryValue.size()))
                return pChild;
        }
    }
    return IXMLDOMNodePtr();
}

std::wstring CXML::GetChildNodeText(IXMLDOMNodePtr pNode, const wchar_t* szName, const wchar_t* szQuery)
{
    IXMLDOMNodePtr pChild = FindChildNode(pNode, szName, szQuery);
    if (!pChild)
        return std::wstring();
    return BstrToWString(DomText(pChild));
}

std::wstring CXML::GetAttribute(IXMLDOMNodePtr pNode, const wchar_t* szName)
{
    if (!pNode)
        return std::wstring();
    try {
        IXMLDOMNamedNodeMapPtr pMap = DomAttributes(pNode);
        if (!pMap)
            return std::wstring();
        IXMLDOMNode* pRaw = NULL;
        ComCheck(pMap->getNamedItem(_bstr_t(szName), &pRaw));
        IXMLDOMNodePtr pAtt(pRaw, false);
        if (!pAtt)
            return std::wstring();
        return BstrToWString(DomText(pAtt));
    } catch (...) {
        return std::wstring();
    }
}

std::string CXML::GetAttributeA(IXMLDOMNodePtr pNode, const wchar_t* szName)
{
    return WideToAnsi(GetAttribute(pNode, szName));
}

std::wstring CXML::EscapeXML(std::wstring strText)
{
    // The ampersand has to go first. "a<b&c" becomes "a<b&amp;c" and then "a&lt;b&amp;c";
    // replacing it last would turn "&lt;" into "&amp;lt;".
    ReplaceAll(strText, L"&", L"&amp;");
    ReplaceAll(strText, L"\"", L"&quot;");
    ReplaceAll(strText, L"<", L"&lt;");
    ReplaceAll(strText, L">", L"&gt;");
    return strText;
}
