#include "platform.h"
#include "xml.h"
#include "modeldefine.h"
#include "textutil.h"
#include "winsockstart.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Builds a path below Wine's Z: drive, which maps the Unix root: a data directory /src/data and
// ModelList.xml give Z:\src\data\ModelList.xml. Only the directory has its slashes turned, so
// szRelative must already use backslashes. Characters are widened one by one, which is right for
// ASCII directory names only.
std::wstring DataPath(const wchar_t* szRelative)
{
    std::wstring strPath = L"Z:";
    for (const char* p = NV_TEST_DATA_DIR; *p; ++p)
        strPath += (*p == '/') ? L'\\' : static_cast<wchar_t>(*p);
    return strPath + L"\\" + szRelative;
}

std::wstring NodeName(const IXMLDOMNodePtr& pNode)
{
    BSTR bstr = NULL;
    pNode->get_nodeName(&bstr);
    // The false argument attaches the BSTR instead of copying it, so the temporary _bstr_t frees
    // it.
    return BstrToWString(_bstr_t(bstr, false));
}

std::wstring TextOf(const IXMLDOMNodePtr& pNode)
{
    // The marker keeps a missing node apart from a node whose text is empty.
    return pNode ? BstrToWString(DomText(pNode)) : L"(null)";
}

// Exposes the document object to check the parser settings a load leaves.
class CInspectableXML : public CXML
{
public:
    // Returns void because the gtest ASSERT macros need it. A failing ASSERT leaves this helper
    // only; the calling test goes on.
    void SetParserDefaults(VARIANT_BOOL vb)
    {
        ASSERT_EQ(S_OK, m_pDoc->put_resolveExternals(vb));
        ASSERT_EQ(S_OK, m_pDoc->put_validateOnParse(vb));
    }
    bool ResolvesExternals()
    {
        VARIANT_BOOL vb = VARIANT_FALSE;
        m_pDoc->get_resolveExternals(&vb);
        // VARIANT_TRUE is -1, so the flag is compared with VARIANT_FALSE and not with 1.
        return vb != VARIANT_FALSE;
    }
    bool ValidatesOnParse()
    {
        VARIANT_BOOL vb = VARIANT_FALSE;
        m_pDoc->get_validateOnParse(&vb);
        return vb != VARIANT_FALSE;
    }
    // -1 when the parser cannot report the property (Wine accepts it but
    // does not report it back).
    int ProhibitsDtd()
    {
        // getProperty belongs to the second version of the document interface, so the pointer is
        // converted by a QueryInterface first and is null if that interface is absent.
        IXMLDOMDocument2Ptr pDoc2(m_pDoc);
        _variant_t v;
        // The type is checked before boolVal is read, since the variant is a union and an empty
        // one has no valid flag.
        if (!pDoc2 || FAILED(pDoc2->getProperty(_bstr_t(L"ProhibitDTD"), &v)) || v.vt != VT_BOOL)
            return -1;
        return v.boolVal != VARIANT_FALSE ? 1 : 0;
    }
};

// Loopback HTTP server answering every request with one canned reply and
// recording what it received.
class CTinyHttpServer
{
public:
    struct Request
    {
        std::string strHead;
        std::string strBody;
    };

    CTinyHttpServer()
    {
        WSADATA wsa;
        StartWinsock(&wsa);
        m_listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still 0 from the zeroed address, so the system picks a free one; getsockname
        // below reads back which. This lets several servers exist without agreeing on a port.
        bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(m_listener, 4);
        int nLength = sizeof(addr);
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &nLength);
        m_nPort = ntohs(addr.sin_port);
        // Started last: Serve needs the listening socket, and all members, including those
        // declared after the thread, are constructed by the time this body runs. A client that
        // connects before the first accept simply waits in the listen queue.
        m_thread = std::thread([this] { Serve(); });
    }
    ~CTinyHttpServer()
    {
        // Closing the listener makes the blocked accept fail, which is what ends Serve. Joining
        // first would wait for ever, and Winsock must stay up until the thread has finished with
        // its sockets.
        closesocket(m_listener);
        m_thread.join();
        EndWinsock();
    }

    // Sets the answer for the requests that follow. It stays in force until the next call, so one
    // call can serve several requests.
    void Reply(const char* szStatus, const std::string& strBody)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strStatus = szStatus;
        m_strReplyBody = strBody;
    }
    std::wstring Url(const wchar_t* szPath) const
    {
        // A distinct query per call keeps any client-side cache out of the way.
        return L"http://127.0.0.1:" + std::to_wstring(m_nPort) + szPath + L"?n=" +
               std::to_wstring(++m_nUrls);
    }
    // Returns a copy, so the caller can look through it without holding the lock. Serve logs a
    // request before it answers, so a client that has its reply will find its request here.
    std::vector<Request> Requests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

private:
    // Handles one connection at a time and one request on each, until accept fails because the
    // destructor closed the listener.
    void Serve()
    {
        for (;;) {
            SOCKET s = accept(m_listener, NULL, NULL);
            if (s == INVALID_SOCKET)
                return;
            std::string strData;
            char buf[4096];
            size_t nHeadEnd;
            int n;
            // The whole buffer is searched again after each read, so a blank line split between
            // two reads is still found. If the peer closes first, nHeadEnd stays npos and an empty
            // request is logged.
            while ((nHeadEnd = strData.find("\r\n\r\n")) == std::string::npos &&
                   (n = recv(s, buf, sizeof(buf), 0)) > 0)
                strData.append(buf, n);
            Request request;
            if (nHeadEnd != std::string::npos) {
                // Two of the four bytes are kept so that the last header line also ends in CR LF.
                // A test that searches for a header with its line break on both sides then works
                // wherever the header stands.
                request.strHead = strData.substr(0, nHeadEnd + 2);
                size_t nLength = 0;
                // Header names ignore case, so the search runs on a lowered copy. Lowering keeps
                // the length, so the position also fits the original text. The 17 skips the CR LF
                // and the 15 characters of the name with its colon; strtoul skips the blank after
                // it.
                const size_t nPos = Lower(request.strHead).find("\r\ncontent-length:");
                if (nPos != std::string::npos)
                    nLength = strtoul(request.strHead.c_str() + nPos + 17, NULL, 10);
                // Part of the body may have arrived together with the head. The loop below reads
                // only what is still lacking, since waiting for more than the declared length
                // would block on a client that is itself waiting for the reply.
                request.strBody = strData.substr(nHeadEnd + 4);
                while (request.strBody.size() < nLength && (n = recv(s, buf, sizeof(buf), 0)) > 0)
                    request.strBody.append(buf, n);
            }
            std::string strReply;
            {
                // Logging the request and composing its reply under one lock ties the two
                // together. Sending happens after the lock is released, so a slow client cannot
                // hold up Reply or Requests.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_requests.push_back(request);
                strReply = "HTTP/1.1 " + m_strStatus + "\r\nContent-Type: text/xml\r\nContent-Length: " +
                           std::to_string(m_strReplyBody.size()) + "\r\nConnection: close\r\n\r\n" +
                           m_strReplyBody;
            }
            send(s, strReply.data(), static_cast<int>(strReply.size()), 0);
            // Ends the sending side, then reads until the client closes. Closing at once with
            // unread input could reset the connection and cost the client its reply.
            shutdown(s, SD_SEND);
            while (recv(s, buf, sizeof(buf), 0) > 0) {
            }
            closesocket(s);
        }
    }
    static std::string Lower(std::string str)
    {
        for (char& c : str)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return str;
    }

    SOCKET m_listener;
    // In host byte order. Written before the thread starts and only read afterwards, so it needs
    // no lock.
    unsigned short m_nPort = 0;
    mutable std::atomic<int> m_nUrls{0};
    std::thread m_thread;
    // Guards the status, the reply body and the request log, which the test thread and Serve both
    // use.
    std::mutex m_mutex;
    std::string m_strStatus = "200 OK";
    std::string m_strReplyBody;
    std::vector<Request> m_requests;
};

// The order of the children matters. The comment must stay second, since a test fetches it by
// index 1, and x:Name must stand before the plain Name elements to show that a search by local
// name meets it first. The ids 2 and 22 tell an exact comparison from a partial one, and b=c puts
// an equals sign inside a value.
const wchar_t kChildrenXml[] =
    L"<r xmlns:x=\"urn:x\">"
    L"<name>lower</name>"
    L"<!-- comment -->"
    L"<x:Name>prefixed</x:Name>"
    L"<Name id=\"1\">first</Name>"
    L"<Name id=\"2\" k=\"\">second</Name>"
    L"<Name id=\"22\" a=\"b=c\">third</Name>"
    L"<Name x:id=\"9\">fourth</Name>"
    L"<Wrap><Deep>grandchild</Deep></Wrap>"
    L"<Mixed>one<b>two</b>three</Mixed>"
    L"</r>";

} // namespace

// Before any good load there is no root element. After one, every kind of failure must leave the
// old document in place: text that is not XML, a cut-off file, a missing file, mismatched tags and
// empty text.
TEST(CXmlLoad, FailedLoadsKeepTheLastGoodDocument)
{
    CXML xml;
    EXPECT_EQ(FALSE, xml.Load(DataPath(L"modellist\\no-such-file.xml").c_str()));
    EXPECT_FALSE(xml.GetRootElement());
    EXPECT_EQ(FALSE, xml.Load(NULL));
    EXPECT_FALSE(xml.GetRootElement());

    ASSERT_EQ(TRUE, xml.Load(DataPath(L"ModelList.xml").c_str()));
    ASSERT_TRUE(xml.GetRootElement());
    EXPECT_EQ(L"ModelList", NodeName(xml.GetRootElement()));

    const wchar_t* const broken[] = {L"modellist\\not-xml.xml", L"modellist\\truncated.xml",
                                     L"modellist\\no-such-file.xml"};
    for (const wchar_t* szFile : broken) {
        EXPECT_EQ(FALSE, xml.Load(DataPath(szFile).c_str())) << szFile;
        ASSERT_TRUE(xml.GetRootElement()) << szFile;
        EXPECT_EQ(L"ModelList", NodeName(xml.GetRootElement())) << szFile;
    }
    EXPECT_EQ(FALSE, xml.LoadXML("<a><b></a>"));
    EXPECT_EQ(FALSE, xml.LoadXML(L""));
    EXPECT_EQ(L"ModelList", NodeName(xml.GetRootElement()));

    ASSERT_EQ(TRUE, xml.Load(DataPath(L"modellist\\names-and-texts.xml").c_str()));
    // A good load still replaces the document after all those failures. The node name includes the
    // namespace prefix.
    EXPECT_EQ(L"v:ModelList", NodeName(xml.GetRootElement()));
}

TEST(CXmlLoad, Utf8AndWideText)
{
    CXML xml;
    // The casts pick the overload, since a bare NULL would fit both the narrow and the wide one.
    EXPECT_EQ(FALSE, xml.LoadXML(static_cast<const char*>(NULL)));
    EXPECT_EQ(FALSE, xml.LoadXML(static_cast<const wchar_t*>(NULL)));
    EXPECT_EQ(FALSE, xml.LoadXML(""));

    // The u8 prefix gives UTF-8 bytes whatever character set the compiler uses for plain literals.
    // The expected text of the root joins its own text with that of the nested b element.
    ASSERT_EQ(TRUE, xml.LoadXML(u8"<r a=\"한글\">텍스트 <b>굵게</b></r>"));
    EXPECT_EQ(L"한글", CXML::GetAttribute(xml.GetRootElement(), L"a"));
    EXPECT_EQ(L"텍스트 굵게", TextOf(xml.GetRootElement()));

    // The euro sign lies outside Latin-1, so it shows that wide text is not squeezed through a
    // single-byte form.
    ASSERT_EQ(TRUE, xml.LoadXML(L"<w x=\"\x20AC\"/>"));
    EXPECT_EQ(L"w", NodeName(xml.GetRootElement()));
    EXPECT_EQ(L"\x20AC", CXML::GetAttribute(xml.GetRootElement(), L"x"));
}

TEST(CXmlLoad, PeerTextIsParsedWithoutDtdOrExternalResources)
{
    CInspectableXML xml;
    // Start from the most permissive settings so that each load must change them.
    xml.SetParserDefaults(VARIANT_TRUE);
    ASSERT_EQ(TRUE, xml.LoadXML("<r/>"));
    EXPECT_FALSE(xml.ResolvesExternals());
    EXPECT_FALSE(xml.ValidatesOnParse());
    EXPECT_NE(0, xml.ProhibitsDtd());

    xml.SetParserDefaults(VARIANT_TRUE);
    ASSERT_EQ(TRUE, xml.LoadXML(L"<r/>"));
    EXPECT_FALSE(xml.ResolvesExternals());
    EXPECT_FALSE(xml.ValidatesOnParse());

    // A document type declaration is refused before the parser sees it
    // (Wine's ignores ProhibitDTD): an external entity naming a local file,
    // internal entities, a bare declaration, wherever the prolog holds it.
    // The element cached before stays.
    const std::wstring strEntityDoc = L"<!DOCTYPE r [<!ENTITY e SYSTEM \"" + DataPath(L"ModelList.xml") +
                                      L"\">]><r>&e;</r>";
    const std::string strUtf8EntityDoc = WideToUtf8(strEntityDoc.c_str());
    const struct
    {
        const char* szName;
        std::wstring strText;
    } refused[] = {
        {"external entity", strEntityDoc},
        {"internal entity", L"<!DOCTYPE r [<!ENTITY a \"x\">]><r>&a;</r>"},
        {"bare", L"<!DOCTYPE r><r/>"},
        {"after the declaration, white space, comments and an instruction",
         L"\xFEFF<?xml version=\"1.0\"?>\r\n<!-- a -->\t<?pi x?><!-- <r/> --> <!DOCTYPE r><r/>"},
        {"lower case", L"<!doctype r><r/>"},
        {"another declaration", L"<!ELEMENT r ANY><r/>"},
        {"an unterminated comment", L"<!-- <r/>"},
        {"only a prolog", L"<?xml version=\"1.0\"?><!-- -->"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(FALSE, xml.LoadXML(c.strText.c_str())) << c.szName;
        EXPECT_EQ(L"r", NodeName(xml.GetRootElement())) << c.szName;
        EXPECT_EQ(L"", TextOf(xml.GetRootElement())) << c.szName;
    }
    EXPECT_EQ(FALSE, xml.LoadXML(strUtf8EntityDoc.c_str()));
    // What may stand before the root element still does, and markup after
    // it is the parser's business.
    ASSERT_EQ(TRUE, xml.LoadXML(L"\xFEFF<?xml version=\"1.0\"?>\r\n<!-- <!DOCTYPE r> -->\t<?pi <!DOCTYPE?>"
                                L"<q>&lt;!DOCTYPE r&gt;<![CDATA[<!DOCTYPE r>]]></q>"));
    EXPECT_EQ(L"<!DOCTYPE r><!DOCTYPE r>", TextOf(xml.GetRootElement()));

    // Files are loaded with the settings as they are.
    CInspectableXML file;
    file.SetParserDefaults(VARIANT_TRUE);
    ASSERT_EQ(TRUE, file.Load(DataPath(L"ModelList.xml").c_str()));
    EXPECT_TRUE(file.ResolvesExternals());
    EXPECT_TRUE(file.ValidatesOnParse());
}

TEST(CXmlHttp, GetAndPostParseTheReplyWhateverItsStatus)
{
    CTinyHttpServer server;
    CInspectableXML xml;
    xml.SetParserDefaults(VARIANT_TRUE);

    server.Reply("200 OK", "<?xml version=\"1.0\"?><reply kind=\"get\"/>");
    // Success is -1, not 1. The body argument is given on purpose with GET, and the request log
    // below must show that it was left out.
    EXPECT_EQ(-1, xml.LoadFromHttp(server.Url(L"/get").c_str(), L"not sent", L"GET"));
    ASSERT_TRUE(xml.GetRootElement());
    EXPECT_EQ(L"get", CXML::GetAttribute(xml.GetRootElement(), L"kind"));
    EXPECT_FALSE(xml.ResolvesExternals());
    EXPECT_FALSE(xml.ValidatesOnParse());

    // The error status does not matter: a body that parses counts as success and replaces the
    // document.
    server.Reply("404 Not Found", "<reply kind=\"post\"/>");
    EXPECT_EQ(-1, xml.LoadFromHttp(server.Url(L"/post").c_str(), L"a=1&b=%20x", L"POST"));
    EXPECT_EQ(L"post", CXML::GetAttribute(xml.GetRootElement(), L"kind"));

    // A reply that is not XML fails and keeps the document.
    server.Reply("200 OK", "plain text");
    EXPECT_EQ(0, xml.LoadFromHttp(server.Url(L"/text").c_str(), L"", L"GET"));
    EXPECT_EQ(L"post", CXML::GetAttribute(xml.GetRootElement(), L"kind"));

    // All three requests reached the server, including the one whose reply could not be parsed. A
    // find result of 0 means that the request line begins with the given text.
    const std::vector<CTinyHttpServer::Request> requests = server.Requests();
    ASSERT_EQ(3u, requests.size());
    EXPECT_EQ(0u, requests[0].strHead.find("GET /get?n="));
    EXPECT_EQ("", requests[0].strBody);
    EXPECT_EQ(0u, requests[1].strHead.find("POST /post?n="));
    EXPECT_NE(std::string::npos,
              requests[1].strHead.find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"));
    // The body arrives exactly as given; %20 is not encoded a second time.
    EXPECT_EQ("a=1&b=%20x", requests[1].strBody);
}

TEST(CXmlHttp, OtherMethodsAndFailedRequestsAnswerZero)
{
    CTinyHttpServer server;
    server.Reply("200 OK", "<reply/>");
    CXML xml;
    // The method must match GET or POST exactly: lower case, a trailing blank, an empty string and
    // NULL are turned down. The empty request log below shows that this happens before anything is
    // sent.
    const wchar_t* const methods[] = {L"get", L"post", L"PUT", L"GET ", L"", NULL};
    for (const wchar_t* szMethod : methods)
        EXPECT_EQ(0, xml.LoadFromHttp(server.Url(L"/x").c_str(), L"", szMethod))
            << (szMethod ? szMethod : L"(null)");
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_FALSE(xml.GetRootElement());

    // Nobody listens on the server's port once it is gone.
    std::wstring strDeadUrl;
    {
        // The inner scope runs the destructor, so the port is closed before its URL is used.
        CTinyHttpServer gone;
        strDeadUrl = gone.Url(L"/gone");
    }
    EXPECT_EQ(0, xml.LoadFromHttp(strDeadUrl.c_str(), L"", L"GET"));
    EXPECT_EQ(0, xml.LoadFromHttp(L"not a url", L"", L"POST"));
}

TEST(CXmlDocument, ClearSelectAndSerialise)
{
    CXML xml;
    xml.Clear(); // nothing loaded: nothing happens
    EXPECT_FALSE(xml.GetRootElement());

    ASSERT_EQ(TRUE, xml.Load(DataPath(L"ModelList.xml").c_str()));
    IXMLDOMNodeListPtr pCameras = xml.SelectNodes(L"/ModelList/Cameras/Camera");
    ASSERT_TRUE(pCameras);
    // The count belongs to the shared ModelList.xml and must change with it.
    EXPECT_EQ(13, DomLength(pCameras));
    // No match gives a null list, not an empty one, so callers test the pointer before asking for
    // a length.
    EXPECT_FALSE(xml.SelectNodes(L"//NoSuchElement"));
    EXPECT_FALSE(xml.SelectSingleNode(L"//NoSuchElement"));
    EXPECT_EQ(L"Nivora Test Customer", TextOf(xml.SelectSingleNode(L"/ModelList/Customer/Name")));

    const _bstr_t bstrXml = xml.GetXML();
    EXPECT_NE(std::wstring::npos, BstrToWString(bstrXml).find(L"<Name>Nivora Test Customer</Name>"));

    xml.Clear();
    EXPECT_FALSE(xml.GetRootElement());
    // With a parser but no content, a selection gives null; without a parser it raises, as the
    // last test of this file shows.
    EXPECT_FALSE(xml.SelectNodes(L"//Camera"));
    EXPECT_EQ(TRUE, xml.LoadXML(L"<again/>"));
    EXPECT_EQ(L"again", NodeName(xml.GetRootElement()));
}

TEST(CXmlChildren, FindChildNodeByLocalNameAndQuery)
{
    CXML xml;
    ASSERT_EQ(TRUE, xml.LoadXML(kChildrenXml));
    IXMLDOMNodePtr pRoot = xml.GetRootElement();

    // Each row goes through FindChildNode and GetChildNodeText. For a missing child the first
    // returns a null node and the second an empty string, so szText NULL is compared with "(null)"
    // and then with "".
    struct Case
    {
        const wchar_t* szName;
        const wchar_t* szQuery;
        const wchar_t* szText; // NULL: not found
    } const cases[] = {
        {L"Name", NULL, L"prefixed"}, // local name of x:Name, first in document order
        {L"name", NULL, L"lower"},
        {L"NAME", NULL, NULL},
        {L"Name ", NULL, NULL},
        {L"x:Name", NULL, NULL},
        {L"Name", L"id=1", L"first"},
        {L"Name", L"id=2", L"second"},
        {L"Name", L"id=22", L"third"},
        {L"Name", L"id=3", NULL},
        {L"Name", L"id=", NULL},
        {L"Name", L"k", L"second"},   // no "=": attribute present with an empty value
        {L"Name", L"k=", L"second"},
        {L"Name", L"a=b=c", L"third"}, // split at the first "="
        {L"Name", L"id=9", L"fourth"}, // attributes match by local name too
        {L"Name", L"x:id=9", NULL},
        {L"Deep", NULL, NULL},         // grandchildren are not examined
        {L"Wrap", NULL, L"grandchild"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.szName << " " << (c.szQuery ? c.szQuery : L"(no query)"));
        IXMLDOMNodePtr pFound = CXML::FindChildNode(pRoot, c.szName, c.szQuery);
        EXPECT_EQ(c.szText ? c.szText : L"(null)", TextOf(pFound));
        EXPECT_EQ(c.szText ? c.szText : L"", CXML::GetChildNodeText(pRoot, c.szName, c.szQuery));
    }

    // The text of a child joins all text below it in document order: one, two and three, with the
    // middle part coming from the nested b.
    EXPECT_EQ(L"onetwothree", CXML::GetChildNodeText(pRoot, L"Mixed"));
    EXPECT_FALSE(CXML::FindChildNode(IXMLDOMNodePtr(), L"Name"));
    EXPECT_EQ(L"", CXML::GetChildNodeText(IXMLDOMNodePtr(), L"Name"));
}

TEST(CXmlChildren, GetAttributeNeverRaises)
{
    CXML xml;
    ASSERT_EQ(TRUE, xml.LoadXML(kChildrenXml));
    IXMLDOMNodePtr pRoot = xml.GetRootElement();
    IXMLDOMNodePtr pFourth = CXML::FindChildNode(pRoot, L"Name", L"id=9");
    ASSERT_TRUE(pFourth);
    // GetAttribute goes by the full name, prefix included, whereas a FindChildNode query goes by
    // the local name. The same attribute is therefore x:id here and id in the query above.
    EXPECT_EQ(L"9", CXML::GetAttribute(pFourth, L"x:id")); // by full name
    EXPECT_EQ(L"", CXML::GetAttribute(pFourth, L"id"));
    // An attribute that is present but empty gives the same result as a missing one; the k query
    // of FindChildNode can tell them apart.
    EXPECT_EQ(L"", CXML::GetAttribute(CXML::FindChildNode(pRoot, L"Name", L"k"), L"k"));

    // Index 1 is the comment node, which has no attributes at all.
    IXMLDOMNodePtr pComment = DomItem(DomChildNodes(pRoot), 1);
    ASSERT_TRUE(pComment);
    EXPECT_EQ(L"", CXML::GetAttribute(pComment, L"id"));
    EXPECT_EQ("", CXML::GetAttributeA(pComment, L"id"));
    EXPECT_EQ(L"", CXML::GetAttribute(IXMLDOMNodePtr(), L"id"));
    EXPECT_EQ("", CXML::GetAttributeA(IXMLDOMNodePtr(), L"id"));
    EXPECT_EQ(L"", CXML::GetAttribute(pRoot, NULL));
}

TEST(CXmlChildren, GetAttributeAUsesTheThreadCodePage)
{
    CXML xml;
    ASSERT_EQ(TRUE, xml.LoadXML(u8"<r k=\"한글\" a=\"plain\"/>"));
    // The locale belongs to the thread and would carry over into later tests, so both conversions
    // are made and it is put back before anything is compared. 0x412 is Korean.
    const LCID lcidBefore = GetThreadLocale();
    ASSERT_TRUE(SetThreadLocale(MAKELCID(0x412, SORT_DEFAULT)));
    const std::string strKorean = CXML::GetAttributeA(xml.GetRootElement(), L"k");
    const std::string strPlain = CXML::GetAttributeA(xml.GetRootElement(), L"a");
    SetThreadLocale(lcidBefore);
    EXPECT_EQ("한글", strKorean); // the literal is cp949 here
    EXPECT_EQ("plain", strPlain);
}

TEST(CXmlText, EscapeXML)
{
    // The apostrophe passes unchanged. Entities already in the input are not recognised, so
    // escaping twice changes the text twice: &amp; becomes &amp;amp;.
    struct Case
    {
        const wchar_t* szIn;
        const wchar_t* szOut;
    } const cases[] = {
        {L"a<b&c>d", L"a&lt;b&amp;c&gt;d"},
        {L"say \"hi\"", L"say &quot;hi&quot;"},
        {L"it's", L"it's"},
        {L"&amp;", L"&amp;amp;"},
        {L"<<>>", L"&lt;&lt;&gt;&gt;"},
        {L"", L""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.szOut, CXML::EscapeXML(c.szIn)) << c.szIn;
}

TEST(ComSupport, NarrowTextConversions)
{
    const _bstr_t bstrFromNarrow("plain text");
    EXPECT_EQ(L"plain text", BstrToWString(bstrFromNarrow));
    const _bstr_t bstrWide(L"wide text");
    EXPECT_STREQ("wide text", static_cast<const char*>(bstrWide));
    const _bstr_t bstrEmpty("");
    EXPECT_EQ(0u, bstrEmpty.length());
    EXPECT_STREQ("", static_cast<const char*>(bstrEmpty));
    // A null narrow pointer stays null, while an empty string above stays an empty string.
    EXPECT_TRUE(static_cast<const char*>(_bstr_t(static_cast<const char*>(NULL))) == NULL);
    const _variant_t vNarrow("variant");
    ASSERT_EQ(VT_BSTR, vNarrow.vt);
    EXPECT_STREQ(L"variant", vNarrow.bstrVal);
}

TEST(CXmlCom, BalancesOnlyItsOwnInitialisation)
{
    // COM is initialised per thread, so a fresh thread gives a known start that other tests cannot
    // have touched.
    std::thread([] {
        {
            CXML outer;
            CXML inner;
            EXPECT_EQ(TRUE, inner.LoadXML(L"<r/>"));
            EXPECT_EQ(TRUE, outer.LoadXML(L"<r/>"));
        }
        // Both objects gave their apartment back: the thread may join the MTA.
        ASSERT_EQ(S_OK, CoInitializeEx(NULL, COINIT_MULTITHREADED));
        {
            CXML xml; // its CoInitialize is refused (other apartment model)
            EXPECT_EQ(TRUE, xml.LoadXML(L"<r/>"));
        }
        // Still in the MTA: the refused initialisation was not balanced.
        EXPECT_EQ(S_FALSE, CoInitializeEx(NULL, COINIT_MULTITHREADED));
        CoUninitialize();
        CoUninitialize();
    }).join();
}

// Without a parser: the constructor shows one message box per object and
// every operation fails. The parser's classes are made uncreatable by
// redirecting this program's imports of CoCreateInstance and MessageBoxW.
namespace {

// Points this program's import of szFunction from szDll at a replacement for
// the object's lifetime.
class CImportPatch
{
public:
    CImportPatch(const char* szDll, const char* szFunction, void* pReplacement)
    {
        // A NULL name gives the module of the executable, so only calls made from its own code are
        // redirected; other DLLs keep their own import tables.
        BYTE* pBase = reinterpret_cast<BYTE*>(GetModuleHandleW(NULL));
        auto* pNt = reinterpret_cast<IMAGE_NT_HEADERS*>(
            pBase + reinterpret_cast<IMAGE_DOS_HEADER*>(pBase)->e_lfanew);
        const IMAGE_DATA_DIRECTORY& dir = pNt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        // The import list ends with an entry whose Name is zero. The loop also stops once a slot
        // is found.
        for (auto* pImport = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(pBase + dir.VirtualAddress);
             pImport->Name && !m_pSlot; ++pImport) {
            if (_stricmp(reinterpret_cast<char*>(pBase + pImport->Name), szDll) != 0)
                continue;
            // Two parallel tables: the first still holds the names, the second the addresses the
            // loader filled in. Stepping both together makes the slot belong to the name beside
            // it.
            auto* pName = reinterpret_cast<IMAGE_THUNK_DATA*>(pBase + pImport->OriginalFirstThunk);
            auto* pSlot = reinterpret_cast<IMAGE_THUNK_DATA*>(pBase + pImport->FirstThunk);
            for (; pName->u1.AddressOfData; ++pName, ++pSlot) {
                // An import by ordinal has no name to compare.
                if (IMAGE_SNAP_BY_ORDINAL(pName->u1.Ordinal))
                    continue;
                auto* pByName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(pBase + pName->u1.AddressOfData);
                if (strcmp(reinterpret_cast<char*>(pByName->Name), szFunction) == 0) {
                    m_pSlot = &pSlot->u1.Function;
                    break;
                }
            }
        }
        if (m_pSlot) {
            // The original address is saved before it is overwritten, since the destructor and
            // forwarding replacements depend on it.
            m_original = *m_pSlot;
            Write(reinterpret_cast<ULONG_PTR>(pReplacement));
        }
    }
    ~CImportPatch()
    {
        if (m_pSlot)
            Write(m_original);
    }
    // A copy would put the original address back when it was destroyed, while the other object
    // still counted on the patch.
    CImportPatch(const CImportPatch&) = delete;
    CImportPatch& operator=(const CImportPatch&) = delete;

    // False when the program does not import the function by name; nothing was changed then.
    bool Applied() const { return m_pSlot != NULL; }
    ULONG_PTR Original() const { return m_original; }

private:
    void Write(ULONG_PTR value)
    {
        // Import pages may be read-only, so the slot is made writable for the store and its former
        // protection is put back.
        DWORD dwOld = 0;
        VirtualProtect(m_pSlot, sizeof(*m_pSlot), PAGE_READWRITE, &dwOld);
        *m_pSlot = value;
        VirtualProtect(m_pSlot, sizeof(*m_pSlot), dwOld, &dwOld);
    }

    ULONG_PTR* m_pSlot = NULL;
    ULONG_PTR m_original = 0;
};

// Holds copies of the texts, since the caller's pointers need not outlive the call.
struct MessageBoxCall
{
    HWND hWnd;
    std::wstring strText;
    std::wstring strCaption;
    UINT uType;
};
std::vector<MessageBoxCall> g_messageBoxes;

// Answers at once as if OK had been pressed, so the test does not wait for a user.
int WINAPI RecordMessageBoxW(HWND hWnd, LPCWSTR szText, LPCWSTR szCaption, UINT uType)
{
    g_messageBoxes.push_back({hWnd, szText ? szText : L"", szCaption ? szCaption : L"", uType});
    return IDOK;
}

typedef HRESULT(WINAPI* PFN_CO_CREATE_INSTANCE)(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID*);
PFN_CO_CREATE_INSTANCE g_pfnCoCreateInstance = NULL;

HRESULT WINAPI CoCreateInstanceWithoutParser(REFCLSID rclsid, LPUNKNOWN pOuter, DWORD dwContext,
                                             REFIID riid, LPVOID* ppv)
{
    // Only the document and HTTP request classes fail, as if they were not registered. Everything
    // else goes to the real function, so g_pfnCoCreateInstance must be set before any object is
    // created.
    if (IsEqualCLSID(rclsid, CLSID_Msxml2DOMDocument) || IsEqualCLSID(rclsid, CLSID_Msxml2XMLHTTP)) {
        *ppv = NULL;
        return REGDB_E_CLASSNOTREG;
    }
    return g_pfnCoCreateInstance(rclsid, pOuter, dwContext, riid, ppv);
}

} // namespace

TEST(CXmlWithoutParser, EveryLoadFailsAfterOneMessageBox)
{
    // Both patches live to the end of the test, so they outlast the objects in the inner blocks.
    CImportPatch boxes("user32.dll", "MessageBoxW", reinterpret_cast<void*>(&RecordMessageBoxW));
    CImportPatch creation("ole32.dll", "CoCreateInstance", reinterpret_cast<void*>(&CoCreateInstanceWithoutParser));
    ASSERT_TRUE(boxes.Applied());
    ASSERT_TRUE(creation.Applied());
    g_pfnCoCreateInstance = reinterpret_cast<PFN_CO_CREATE_INSTANCE>(creation.Original());
    g_messageBoxes.clear();
    {
        CXML xml;
        ASSERT_EQ(1u, g_messageBoxes.size());
        // A reference into the vector, valid only while no further box is recorded; no second CXML
        // may be created in this block.
        const MessageBoxCall& box = g_messageBoxes[0];
        EXPECT_TRUE(box.hWnd == NULL);
        EXPECT_EQ(L"MSXML3 Error", box.strCaption);
        EXPECT_EQ(static_cast<UINT>(MB_OK | MB_ICONERROR), box.uType);
        EXPECT_FALSE(box.strText.empty());
        EXPECT_EQ(std::wstring::npos, box.strText.find_first_of(L"\r\n")) << box.strText;

        EXPECT_EQ(FALSE, xml.Load(DataPath(L"ModelList.xml").c_str()));
        EXPECT_EQ(FALSE, xml.LoadXML("<r/>"));
        EXPECT_EQ(FALSE, xml.LoadXML(L"<r/>"));
        EXPECT_EQ(0, xml.LoadFromHttp(L"http://127.0.0.1:9/", L"", L"GET"));
        EXPECT_FALSE(xml.GetRootElement());
        EXPECT_EQ(0u, xml.GetXML().length());
        xml.Clear();
        try {
            xml.SelectNodes(L"//r");
            ADD_FAILURE() << "SelectNodes without a document did not raise";
        } catch (const _com_error& e) {
            EXPECT_EQ(E_POINTER, e.Error());
        }
        EXPECT_THROW(xml.SelectSingleNode(L"//r"), _com_error);
    }
    {
        // Constructing the catalogue and loading through it adds one box to the one above, which
        // makes two in all.
        VLModelDefineUtilV2 catalogue;
        EXPECT_EQ(FALSE, catalogue.Load(DataPath(L"ModelList.xml").c_str()));
        EXPECT_EQ(FALSE, catalogue.IsLoaded());
        EXPECT_EQ(2u, g_messageBoxes.size()); // one per load
    }
}
