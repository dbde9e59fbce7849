// The ONVIF client's pieces that need no network: hashes, HTTP Digest
// challenges and responses (RFC 2617 and RFC 7616 vectors), the WS-Security
// password digest, the request envelopes, replies read from fixtures, and
// the URL, address and mask checks.
#include "platform.h"
#include "httpdigest.h"
#include "onvifcrypto.h"
#include "onvifmanage.h"
#include "soapdocuments.h"
#include "soapmessage.h"
#include "textutil.h"
#include "xml.h"

#include "comstate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// The paths given to At pair these URIs with local names, and the comparison is of the URI text.
// An element therefore matches whatever prefix its document uses, and fails when the right local
// name stands in another namespace.
const wchar_t kSoap[] = L"http://www.w3.org/2003/05/soap-envelope";
const wchar_t kTds[] = L"http://www.onvif.org/ver10/device/wsdl";
const wchar_t kTt[] = L"http://www.onvif.org/ver10/schema";
const wchar_t kWsse[] = L"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
const wchar_t kWsu[] = L"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";

// The XML declaration at the start is exactly 38 characters long, and the malformed-reply cases
// cut it off with substr(38), so a change to its text must be carried over there. The Envelope
// start tag is left open for its users to close. It declares only the prefixes s, tds and tt, so
// an element with another prefix, such as vendor:Extra, has to declare it itself.
const char kEnvelopeOpen[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\""
    " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:tt=\"http://www.onvif.org/ver10/schema\">";

// Gives the wide text that ReadSoapReply takes, made from UTF-8 content, so a fixture writes a
// non-ASCII character as its UTF-8 bytes. The result is a temporary: Reply(...).c_str() may be
// passed straight into a call, because the string lives to the end of that full expression, but
// the pointer must not be stored.
std::wstring Reply(const std::string& sBody)
{
    return Utf8ToWide((std::string(kEnvelopeOpen) + "<s:Body>" + sBody + "</s:Body></s:Envelope>").c_str());
}

// A reply whose body is the element <tds:NAME> holding sContent: true when
// it reads as that operation's response, with pResponse at the element.
bool ReadResponse(CXML& doc, const std::string& sName, const std::string& sContent, IXMLDOMNodePtr& pResponse)
{
    _SOAP_FAULT fault;
    // Held in a named string so that its pointer stays valid for the whole call. The content goes
    // into the markup unescaped, so sContent has to be well-formed XML by itself.
    const std::wstring sReply = Reply("<tds:" + sName + ">" + sContent + "</tds:" + sName + ">");
    // A fault and a malformed reply both come out as false here, and the details in fault are
    // dropped. Tests that must tell the two apart call ReadSoapReply themselves.
    return ReadSoapReply(doc, sReply.c_str(), Utf8ToWide(sName.c_str()).c_str(), pResponse, fault) ==
           SOAP_REPLY_RESPONSE;
}

// The namespace URI of a node as text. The node must not be null, since it is dereferenced at
// once.
std::wstring Namespace(const IXMLDOMNodePtr& pNode)
{
    BSTR bstr = nullptr;
    pNode->get_namespaceURI(&bstr);
    // get_namespaceURI hands the string over to its caller. With false as its second argument
    // _bstr_t attaches to that string instead of copying it, and frees it at the end of the
    // statement; with a copy the original would leak.
    return BstrToWString(_bstr_t(bstr, false));
}

// The element at the path of (namespace, local name) steps below pNode,
// each step checked for its namespace; null when a step is missing.
IXMLDOMNodePtr At(IXMLDOMNodePtr pNode, const std::vector<std::pair<const wchar_t*, const wchar_t*>>& path)
{
    // Each round replaces pNode by its child, so the path is walked downwards one level per step
    // and an empty path gives back the starting node. The null test has to stand before the call
    // of Namespace, which dereferences the node.
    for (const auto& step : path) {
        pNode = CXML::FindChildNode(pNode, step.second);
        if (!pNode || Namespace(pNode) != step.first)
            return IXMLDOMNodePtr();
    }
    return pNode;
}

// Reads the text at a path, with a marker instead of an empty string when the path breaks off.
// That lets an expectation state that an element must be absent, as the MTU and Manual rows of the
// request test do, and keeps an absent element apart from an empty one.
std::wstring TextAt(IXMLDOMNodePtr pNode, const std::vector<std::pair<const wchar_t*, const wchar_t*>>& path)
{
    pNode = At(pNode, path);
    return pNode ? BstrToWString(DomText(pNode)) : L"(missing)";
}

// ---------------------------------------------------------------- hashes

TEST(SoapCrypto, HashVectors)
{
    COnvifCrypto crypto;
    ASSERT_TRUE(crypto.IsReady());
    // The empty message checks that a length of zero is hashed as valid input and not reported as
    // an error.
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", crypto.HashHex(COnvifCrypto::HASH_MD5, ""));
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", crypto.HashHex(COnvifCrypto::HASH_MD5, "abc"));
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", crypto.HashHex(COnvifCrypto::HASH_SHA1, "abc"));
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
              crypto.HashHex(COnvifCrypto::HASH_SHA256, "abc"));
    // This message is 56 bytes long. Together with the one padding byte and the 8 length bytes of
    // SHA-256 that makes 65, one more than a 64-byte block, so the hash has to run over a second
    // block, which "abc" never needs.
    EXPECT_EQ("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
              crypto.HashHex(COnvifCrypto::HASH_SHA256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"));

    // Both buffers start out as zeros, so a Random that reported success without writing would
    // leave them equal and fail the comparison. Two real 16-byte values agree by chance only once
    // in 2^128.
    unsigned char a[16] = {}, b[16] = {};
    ASSERT_TRUE(crypto.Random(a, sizeof(a)));
    ASSERT_TRUE(crypto.Random(b, sizeof(b)));
    EXPECT_NE(0, memcmp(a, b, sizeof(a))) << "two nonces differ";
}

// The process's one provider context, shared by objects that come and go on
// several threads at once while one object outlives them all.
TEST(SoapCrypto, OneContextSharedByThreads)
{
    for (int nRound = 0; nRound < 2; ++nRound) {
        // The second round acquires the context anew: the first one's last
        // object released it.
        COnvifCrypto keeper;
        ASSERT_TRUE(keeper.IsReady()) << nRound;

        // An object that comes and goes leaves the keeper's context in
        // place: the keeper still hashes before anyone acquires again.
        {
            COnvifCrypto passing;
            EXPECT_EQ(keeper.Provider(), passing.Provider()) << nRound;
        }
        EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", keeper.HashHex(COnvifCrypto::HASH_SHA1, "abc"))
            << "the context was released while the keeper lived, round " << nRound;

        // The workers only count, and the expectations on these counters follow on the test's own
        // thread after the joins. The counters are atomic because eight threads may raise them at
        // the same moment.
        std::atomic<int> nWrong{0}, nOtherContext{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            // t is captured by value because the loop changes it while the threads are already
            // running. The keeper and the counters are captured by reference, which holds only
            // because all threads are joined before those locals go out of scope.
            threads.emplace_back([&keeper, &nWrong, &nOtherContext, t] {
                for (int i = 0; i < 200; ++i) {
                    // Built and destroyed on each pass, 8 times 200 or 1600 times a round, so that
                    // objects keep coming and going on some threads while others are hashing.
                    COnvifCrypto own;
                    if (own.Provider() != keeper.Provider())
                        ++nOtherContext;
                    // The parity alternates between the two objects and starts differently from
                    // thread to thread: thread 0 begins with the keeper, thread 1 with its own
                    // object. Each thread uses both 100 times, so the shared object is called
                    // concurrently as well as the private ones.
                    COnvifCrypto& crypto = (i + t) % 2 ? own : keeper;
                    unsigned char abNonce[16];
                    // The tests short-circuit, so nothing is asked of an object that is not ready,
                    // and a pass adds at most one to nWrong however many of its checks fail.
                    if (!crypto.IsReady() || !crypto.Random(abNonce, sizeof(abNonce)) ||
                        crypto.HashHex(COnvifCrypto::HASH_SHA1, "abc") != "a9993e364706816aba3e25717850c26c9cd0d89d" ||
                        crypto.HashHex(COnvifCrypto::HASH_MD5, "abc") != "900150983cd24fb0d6963f7d28e17f72")
                        ++nWrong;
                }
            });
        }
        // Joining comes before the counters are read, and it is also needed for the vector:
        // destroying a std::thread that is still joinable ends the process.
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(0, nOtherContext.load()) << "every object uses the keeper's context, round " << nRound;
        EXPECT_EQ(0, nWrong.load()) << nRound;
        EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
                  keeper.HashHex(COnvifCrypto::HASH_SHA256, "abc"))
            << nRound;
    }
}

// ---------------------------------------------------------------- reply documents

// The model of the reply parsed into doc, or "(none)".
std::string ModelIn(CXML& doc, const std::string& sModel)
{
    // The reply is loaded into the caller's document and stays there after the return. The lease
    // test relies on this when it looks at the same document later through RootModel.
    IXMLDOMNodePtr p;
    _SOAP_FAULT fault;
    const std::wstring sReply = Reply("<tds:GetDeviceInformationResponse><tds:Model>" + sModel +
                                      "</tds:Model></tds:GetDeviceInformationResponse>");
    _tds__GetDeviceInformationResponse r;
    if (ReadSoapReply(doc, sReply.c_str(), L"GetDeviceInformationResponse", p, fault) != SOAP_REPLY_RESPONSE ||
        !ParseDeviceInformation(p, r))
        return "(none)";
    return r.Model;
}

// Reads back what a document holds without parsing it anew. The text of the root is the joined
// text of everything below it, and the replies of ModelIn have text in one element only, so the
// root's text is the model itself. A document without a root gives "(none)".
std::string RootModel(CXML& doc)
{
    IXMLDOMNodePtr pRoot(doc.GetRootElement());
    return pRoot ? WideToAnsi(BstrToWString(DomText(pRoot))) : "(none)";
}

TEST(SoapDocuments, LeasesOfOneThreadAndOfOthers)
{
    // The constructor is given the id of the home thread, here the test's own. The later blocks
    // compare how documents are kept on that thread with what happens on a foreign one.
    CSoapDocuments pool(GetCurrentThreadId());
    CXML* pOuter = nullptr;
    {
        // The use is declared before the leases, so C++ destroys it after them and every lease is
        // given back while the use still lasts. The blocks below keep the same order.
        CSoapDocuments::CUse use(pool);
        CSoapDocuments::CLease outer(pool);
        // The address is kept beyond this block, where it serves only for comparison with a later
        // lease and is not dereferenced.
        pOuter = &outer.Document();
        ASSERT_EQ("outer", ModelIn(*pOuter, "outer"));
        CXML* pInner = nullptr;
        {
            // A lease inside another, as the clock request inside a token
            // operation: a document of its own, the outer reply untouched.
            CSoapDocuments::CLease inner(pool);
            pInner = &inner.Document();
            EXPECT_NE(pOuter, pInner);
            EXPECT_EQ("inner", ModelIn(*pInner, "inner"));
            // Read after the inner document was loaded: if both leases shared one document, the
            // root would now say "inner".
            EXPECT_EQ("outer", RootModel(*pOuter));
        }
        // The outer lease is still held at this point, so the inner one's document is the one that
        // has been given back. The lease must therefore yield that address again, emptied of the
        // "inner" reply.
        CSoapDocuments::CLease next(pool);
        EXPECT_EQ(pInner, &next.Document()) << "a document given back is leased again";
        EXPECT_EQ("(none)", RootModel(next.Document())) << "it comes back without its reply";
    }
    {
        // A second use after the first one has ended. Getting the address of the outer document
        // again shows that the end of a use on the home thread does not destroy the documents.
        CSoapDocuments::CUse use(pool);
        CSoapDocuments::CLease later(pool);
        EXPECT_EQ(pOuter, &later.Document()) << "the home thread keeps its documents between uses";
    }

    // Another thread: its documents live while its use lasts, and the thread
    // leaves COM as it came.
    HRESULT hrBefore = E_FAIL, hrDuring = E_FAIL, hrAfter = E_FAIL;
    std::string sModel;
    // Takes the thread's COM state before, during and after a use. The start values of E_FAIL
    // match none of the expected codes, so a step that did not run would show up. The expected
    // order is S_OK, then RPC_E_CHANGED_MODE, which COM returns for a thread already initialised
    // with the other threading model, then S_OK again.
    std::thread other([&] {
        hrBefore = ComState();
        {
            CSoapDocuments::CUse use(pool);
            // Two leases, one after the other, within a single use. The state is read while the
            // lease is alive, and the values of the second pass are the ones that get checked.
            for (int i = 0; i < 2; ++i) {
                CSoapDocuments::CLease lease(pool);
                sModel = ModelIn(lease.Document(), "other");
                hrDuring = ComState();
            }
        }
        hrAfter = ComState();
    });
    // The lambda writes plain locals by reference. The join makes those writes visible here, so
    // the expectations must stay after it.
    other.join();
    EXPECT_EQ(S_OK, hrBefore);
    EXPECT_EQ("other", sModel);
    EXPECT_EQ(RPC_E_CHANGED_MODE, hrDuring);
    EXPECT_EQ(S_OK, hrAfter) << "the thread's documents went with its use";

    // Cleared on another thread than the home thread: the documents go
    // without touching the clearing thread's COM.
    HRESULT hrHomeAfter = E_FAIL;
    // Owned by the test and not by either thread, so that the pool outlives the thread it was
    // created on and can be cleared from another.
    std::unique_ptr<CSoapDocuments> pForeign;
    std::thread home([&] {
        // Constructed inside the thread so that GetCurrentThreadId names this one as the home
        // thread.
        pForeign.reset(new CSoapDocuments(GetCurrentThreadId()));
        CSoapDocuments::CUse use(*pForeign);
        CSoapDocuments::CLease lease(*pForeign);
        // The returned model is not needed. The call is made to put a loaded reply into the pool's
        // document, so that Clear has something to release.
        ModelIn(lease.Document(), "home");
    });
    home.join();
    std::thread clearing([&] {
        // A failing ASSERT leaves only this lambda. hrHomeAfter would then still be E_FAIL and the
        // expectation after the join would fail, so the failure is not lost.
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
        // Clear runs between one CoInitializeEx and its one CoUninitialize. Had it left a further
        // initialisation on this thread, COM would still be up after that single CoUninitialize
        // and the state read next would not be S_OK.
        pForeign->Clear();
        CoUninitialize();
        hrHomeAfter = ComState();
    });
    clearing.join();
    EXPECT_EQ(S_OK, hrHomeAfter) << "one uninitialisation of the clearing thread's own is enough";
}

// ---------------------------------------------------------------- HTTP Digest

_DIGEST_CHALLENGE Challenge(const char* szAlgorithm, COnvifCrypto::HASH eHash, const char* szRealm,
                            const char* szNonce, const char* szOpaque)
{
    // Fields that are not set here, such as bSession, keep the defaults of the struct, which is
    // why the session cases copy a challenge and set the flag themselves.
    _DIGEST_CHALLENGE c;
    c.sAlgorithm = szAlgorithm;
    c.eHash = eHash;
    c.sRealm = szRealm;
    c.sNonce = szNonce;
    c.sOpaque = szOpaque ? szOpaque : "";
    // A null szOpaque means that the server sent no opaque at all, which the flag keeps apart from
    // one that was sent empty. The last case of the response test depends on it when it expects no
    // opaque in the value.
    c.bOpaque = szOpaque != nullptr;
    return c;
}

TEST(HttpDigest, ResponsesOfTheRfcExamples)
{
    COnvifCrypto crypto;
    // RFC 2617 section 3.5.
    const _DIGEST_CHALLENGE rfc2617 = Challenge("MD5", COnvifCrypto::HASH_MD5, "testrealm@host.com",
                                                "dcd98b7102dd2f0e8b11d0f600bfb0c093", "5ccc069c403ebaf9f0171e9517f40e41");
    // The two RFCs spell the example's password differently: "Circle Of Life" here, "Circle of
    // Life" in the RFC 7616 cases below. The hash is over the exact bytes, so making the spelling
    // uniform would break the vectors. The count is passed as its eight-digit text, whereas
    // DigestAuthorization takes it as a number.
    EXPECT_EQ("6629fae49393a05397450978507c4ef1",
              DigestResponse(crypto, rfc2617, "Mufasa", "Circle Of Life", "GET", "/dir/index.html", "00000001",
                             "0a4f113b"));
    // RFC 7616 section 3.9.1, MD5 and SHA-256.
    const char kNonce[] = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
    const char kCnonce[] = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
    const char kOpaque[] = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";
    const _DIGEST_CHALLENGE md5 = Challenge("MD5", COnvifCrypto::HASH_MD5, "http-auth@example.org", kNonce, kOpaque);
    const _DIGEST_CHALLENGE sha256 =
        Challenge("SHA-256", COnvifCrypto::HASH_SHA256, "http-auth@example.org", kNonce, kOpaque);
    // The MD5 and the SHA-256 case share realm, nonce, cnonce and credentials and differ in the
    // algorithm alone, so a mix-up of the hash shows directly.
    EXPECT_EQ("8ca523f5e9506fed4657c9700eebdbec",
              DigestResponse(crypto, md5, "Mufasa", "Circle of Life", "GET", "/dir/index.html", "00000001", kCnonce));
    EXPECT_EQ("753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1",
              DigestResponse(crypto, sha256, "Mufasa", "Circle of Life", "GET", "/dir/index.html", "00000001",
                             kCnonce));

    // The whole value, as RFC 7616 shows it (with the count and cnonce of
    // the example).
    EXPECT_EQ("Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
              "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", uri=\"/dir/index.html\", algorithm=SHA-256, "
              "response=\"753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1\", qop=auth, nc=00000001, "
              "cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", "
              "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"",
              DigestAuthorization(crypto, sha256, "Mufasa", "Circle of Life", "GET", "/dir/index.html", 1, kCnonce));

    // "-sess": HA1 = H(H(user:realm:password):nonce:cnonce) (RFC 7616
    // section 3.4.2, RFC 2617 section 3.2.2.2), the example's texts; the
    // responses computed apart from this code (Python's hashlib and openssl
    // agree).
    _DIGEST_CHALLENGE md5sess = md5;
    // The copy keeps hash, realm, nonce and opaque of the plain challenge. Only the name and the
    // session flag change, yet the expected response differs from the plain one, because the
    // session form also mixes the nonce and cnonce into HA1.
    md5sess.sAlgorithm = "MD5-sess";
    md5sess.bSession = true;
    EXPECT_EQ("e783283f46242139c486a698fec7211d", DigestResponse(crypto, md5sess, "Mufasa", "Circle of Life", "GET",
                                                                 "/dir/index.html", "00000001", kCnonce));
    _DIGEST_CHALLENGE sha256sess = sha256;
    sha256sess.sAlgorithm = "SHA-256-sess";
    sha256sess.bSession = true;
    EXPECT_EQ("2fd51b3a77ad75bad6afad6003e818d767133c46d9e2749e7f5232ae1ea3efd7",
              DigestResponse(crypto, sha256sess, "Mufasa", "Circle of Life", "GET", "/dir/index.html", "00000001",
                             kCnonce));

    // Quotes and backslashes of echoed texts are escaped; the count is hex.
    const _DIGEST_CHALLENGE odd = Challenge("MD5", COnvifCrypto::HASH_MD5, "a\"b\\c", "n", nullptr);
    // The count 26 is 0x1a and is padded to eight digits, giving 0000001a; a decimal rendering
    // would have read 00000026. In the quoted values u"x has to become u\"x, and a"b\c has to
    // become a\"b\\c.
    const std::string sValue = DigestAuthorization(crypto, odd, "u\"x", "p", "POST", "/onvif/device_service", 26, "c");
    EXPECT_NE(std::string::npos, sValue.find("username=\"u\\\"x\", realm=\"a\\\"b\\\\c\""));
    EXPECT_NE(std::string::npos, sValue.find("nc=0000001a"));
    EXPECT_EQ(std::string::npos, sValue.find("opaque")) << "no opaque when the challenge had none";
}

// One reply header and what must be read from it. Rows that are not DIGEST_USABLE stop after
// nResult, and the language then fills the other members with null and false.
struct ChallengeCase
{
    const char* szName;
    const char* szHeader;
    // DIGEST_UNUSABLE stands where a challenge was present but cannot be answered, such as Basic
    // alone, qop auth-int alone or no nonce. DIGEST_NOT_OFFERED stands where no challenge could be
    // read at all, which includes the line of mere punctuation.
    int nResult;
    const char* szAlgorithm;  // of the chosen challenge
    const char* szRealm;
    const char* szNonce;
    bool bOpaque;
    bool bStale;
};

TEST(HttpDigest, ChallengesOfA401)
{
    // The first usable challenge wins and not the strongest: MD5 before SHA-256 gives MD5, and an
    // unknown algorithm in front is skipped. A line that begins with a space or tab continues the
    // one before. A challenge that names no algorithm counts as MD5, and sha-256-SESS is reported
    // in the fixed spelling SHA-256-sess. In "a\x01z" the z is deliberate: it is no hex digit, so
    // the escape ends after 01.
    const ChallengeCase cases[] = {
        {"the core's example, folded, MD5 first",
         "HTTP/1.1 401 Unauthorized\r\n"
         "WWW-Authenticate: Digest algorithm=MD5, realm=\"Silvan_http_digest\", qop=\"auth\", \r\n"
         "\tnonce=\"62d82aa9ca59e3a04cd1\", opaque=\"5b6ea228\"\r\n"
         "WWW-Authenticate: Digest algorithm=SHA-256, realm=\"Silvan_http_digest\", qop=\"auth\", \r\n"
         " nonce=\"62d82aa9ca59e3a04cd1\", opaque=\"5b6ea228\"\r\n\r\n",
         DIGEST_USABLE, "MD5", "Silvan_http_digest", "62d82aa9ca59e3a04cd1", true, false},
        {"SHA-256 preferred by the server",
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", qop=\"auth, auth-int\", "
         "algorithm=SHA-256, nonce=\"n1\"\r\nWWW-Authenticate: Digest realm=\"r\", qop=\"auth\", nonce=\"n2\"\r\n\r\n",
         DIGEST_USABLE, "SHA-256", "r", "n1", false, false},
        {"Basic and Digest on one line", "HTTP/1.1 401 X\r\nWWW-Authenticate: Basic realm=\"a\", Digest realm=\"b\", "
                                         "nonce=\"n\", qop=\"auth\", stale=TRUE\r\n\r\n",
         DIGEST_USABLE, "MD5", "b", "n", false, true},
        {"lower-case names, token values", "HTTP/1.1 401 X\r\nwww-authenticate: digest REALM=r, nonce=abc, "
                                           "qop=auth, algorithm=sha-256-SESS\r\n\r\n",
         DIGEST_USABLE, "SHA-256-sess", "r", "abc", false, false},
        {"an escaped quote in the realm",
         "HTTP/1.1 401 X\r\nWWW-Authenticate: Digest realm=\"a\\\"b\", nonce=\"n\", qop=\"auth\"\r\n\r\n",
         DIGEST_USABLE, "MD5", "a\"b", "n", false, false},
        {"an unknown algorithm is passed over",
         "HTTP/1.1 401 X\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n1\", qop=\"auth\", algorithm=SHA-512-256\r\n"
         "WWW-Authenticate: Digest realm=\"r\", nonce=\"n2\", qop=\"auth\", algorithm=MD5\r\n\r\n",
         DIGEST_USABLE, "MD5", "r", "n2", false, false},
        {"Basic only", "HTTP/1.1 401 X\r\nWWW-Authenticate: Basic realm=\"device\"\r\n\r\n", DIGEST_UNUSABLE},
        {"auth-int only", "HTTP/1.1 401 X\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"\r\n\r\n",
         DIGEST_UNUSABLE},
        {"no qop (RFC 2069)", "HTTP/1.1 401 X\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n\r\n",
         DIGEST_UNUSABLE},
        {"no nonce", "HTTP/1.1 401 X\r\nWWW-Authenticate: Digest realm=\"r\", qop=\"auth\"\r\n\r\n", DIGEST_UNUSABLE},
        {"an unterminated quote",
         "HTTP/1.1 401 X\r\nWWW-Authenticate: Digest realm=\"r, nonce=\"n\", qop=\"auth\r\n\r\n", DIGEST_UNUSABLE},
        {"a control character in the nonce",
         "HTTP/1.1 401 X\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"a\x01z\", qop=\"auth\"\r\n\r\n",
         DIGEST_UNUSABLE},
        {"garbage", "HTTP/1.1 401 X\r\nWWW-Authenticate: ,,, = \"\r\n\r\n", DIGEST_NOT_OFFERED},
        {"no challenge", "HTTP/1.1 401 X\r\nContent-Length: 0\r\n\r\n", DIGEST_NOT_OFFERED},
    };
    for (const ChallengeCase& c : cases) {
        // A fresh object for each row, so nothing read from an earlier header can satisfy a later
        // expectation.
        _DIGEST_CHALLENGE challenge;
        EXPECT_EQ(c.nResult, ParseDigestChallenges(c.szHeader, challenge)) << c.szName;
        // The remaining members of such a row are null pointers, which must not be compared with a
        // std::string.
        if (c.nResult != DIGEST_USABLE)
            continue;
        EXPECT_EQ(c.szAlgorithm, challenge.sAlgorithm) << c.szName;
        EXPECT_EQ(c.szRealm, challenge.sRealm) << c.szName;
        EXPECT_EQ(c.szNonce, challenge.sNonce) << c.szName;
        EXPECT_EQ(c.bOpaque, challenge.bOpaque) << c.szName;
        EXPECT_EQ(c.bStale, challenge.bStale) << c.szName;
    }
    _DIGEST_CHALLENGE challenge;
    // A null header is read like a reply without any challenge.
    EXPECT_EQ(DIGEST_NOT_OFFERED, ParseDigestChallenges(nullptr, challenge));
}

// ---------------------------------------------------------------- WS-Security

TEST(WsSecurity, PasswordDigestOfKnownNonces)
{
    // Computed independently: base64(sha1(nonce + created + password)).
    COnvifCrypto crypto;
    // The bytes 0 to 15, so the nonce begins with a zero byte. Code that treated it as a C string
    // would hash an empty nonce; the digest comes out right only when the length of the
    // std::string is used.
    std::string sNonce;
    for (int i = 0; i < 16; ++i)
        sNonce += static_cast<char>(i);
    // SHA-1 gives 20 bytes, and base64 turns them into 28 characters with one "=" at the end. The
    // nonce goes in as raw bytes here, while the token header carries it in base64.
    EXPECT_EQ("nt/dNPLNvAcFJW1UX1Du22ogwI4=", PasswordDigest(crypto, sNonce, "2026-12-26T13:27:59Z", "Pa$$w0rd"));
    EXPECT_EQ("rEYdK98ZNbVLVDQ76NuahE8AGA8=",
              PasswordDigest(crypto, sNonce, "2026-12-26T13:27:59Z", "\xEB\xB9\x84\xEB\xB0\x80"))
        << "the UTF-8 bytes of the password";

    // Every field from month to second has a single digit, which shows the padding to two places.
    // The 999 milliseconds must be dropped and not rounded: the expected time ends in :05 and not
    // in :06.
    SYSTEMTIME st = {};
    st.wYear = 2026;
    st.wMonth = 1;
    st.wDay = 2;
    st.wHour = 3;
    st.wMinute = 4;
    st.wSecond = 5;
    st.wMilliseconds = 999;
    EXPECT_EQ("2026-01-02T03:04:05Z", FormatCreated(st));
}

TEST(WsSecurity, EnvelopeWithTheTokenParsesAsTheStandardSays)
{
    COnvifCrypto crypto;
    const std::string sNonce = "0123456789abcdef";
    // The user name contains all five characters that XML reserves, so it survives the parse below
    // only if it was escaped. The digest is handed over ready-made, and a plain marker is enough
    // to show that it arrives unchanged.
    const std::string sHeader = UsernameTokenHeader("ad<m>&\"'in", "DIGEST=", sNonce, "2026-12-26T13:27:59Z");
    const std::string sEnvelope = SoapEnvelope(sHeader, "<tds:GetNetworkInterfaces/>");
    // Position 0 matters because an XML declaration is allowed only at the very start of a
    // document; even a single space before it makes the text ill-formed.
    EXPECT_EQ(0u, sEnvelope.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));

    CXML doc;
    ASSERT_TRUE(doc.LoadXML(sEnvelope.c_str()));
    IXMLDOMNodePtr pRoot(doc.GetRootElement());
    ASSERT_EQ(kSoap, Namespace(pRoot));
    EXPECT_EQ(L"Envelope", BstrToWString(DomBaseName(pRoot)));
    IXMLDOMNodePtr pSecurity = At(pRoot, {{kSoap, L"Header"}, {kWsse, L"Security"}});
    ASSERT_TRUE(pSecurity);
    // GetAttribute is given the name with its prefix, so this check, unlike the paths of At,
    // depends on the envelope using the prefix s.
    EXPECT_EQ(L"true", CXML::GetAttribute(pSecurity, L"s:mustUnderstand"));
    const std::vector<std::pair<const wchar_t*, const wchar_t*>> token = {
        {kSoap, L"Header"}, {kWsse, L"Security"}, {kWsse, L"UsernameToken"}};
    // Works on a copy of the token path, so each call adds its step to the same three-step path
    // and the calls do not affect one another.
    auto with = [&](const wchar_t* szNs, const wchar_t* szName) {
        auto path = token;
        path.emplace_back(szNs, szName);
        return path;
    };
    EXPECT_EQ(L"ad<m>&\"'in", TextAt(pRoot, with(kWsse, L"Username")));
    EXPECT_EQ(L"DIGEST=", TextAt(pRoot, with(kWsse, L"Password")));
    EXPECT_EQ(L"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest",
              CXML::GetAttribute(At(pRoot, with(kWsse, L"Password")), L"Type"));
    // The base64 form of the 16 characters of sNonce. 16 bytes are five groups of three and one
    // byte over, hence the two "=" at the end.
    EXPECT_EQ(L"MDEyMzQ1Njc4OWFiY2RlZg==", TextAt(pRoot, with(kWsse, L"Nonce")));
    EXPECT_EQ(L"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary",
              CXML::GetAttribute(At(pRoot, with(kWsse, L"Nonce")), L"EncodingType"));
    EXPECT_EQ(L"2026-12-26T13:27:59Z", TextAt(pRoot, with(kWsu, L"Created")));
    EXPECT_TRUE(At(pRoot, {{kSoap, L"Body"}, {kTds, L"GetNetworkInterfaces"}}));

    EXPECT_EQ("application/soap+xml; charset=utf-8; action=\"http://www.onvif.org/ver10/device/wsdl/SystemReboot\"",
              SoapContentType("SystemReboot"));
    // With no header content the Header element is left out altogether instead of being written
    // empty.
    EXPECT_EQ(std::string::npos, SoapEnvelope("", "<tds:SystemReboot/>").find("Header"));
}

TEST(SoapRequests, BodiesOfTheCommands)
{
    // An envelope and the texts expected at paths below its root. Checking the parsed document
    // instead of the string leaves the builder free in its choice of prefixes.
    struct Case
    {
        std::string sEnvelope;
        std::vector<std::pair<std::vector<std::pair<const wchar_t*, const wchar_t*>>, std::wstring>> expected;
    };
    const std::vector<std::pair<const wchar_t*, const wchar_t*>> set = {
        {kSoap, L"Body"}, {kTds, L"SetNetworkInterfaces"}};
    // Puts Body and SetNetworkInterfaces in front of the given steps, on a copy, so the rows need
    // to list only what lies below the command.
    auto in = [&](std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> rest) {
        auto path = set;
        path.insert(path.end(), rest);
        return path;
    };
    const Case cases[] = {
        {SoapEnvelope("", SetNetworkInterfacesBody("eth<0>&", false, "10.77.1.55", 20, 0)),
         {{in({{kTds, L"InterfaceToken"}}), L"eth<0>&"},
          {in({{kTds, L"NetworkInterface"}, {kTt, L"Enabled"}}), L"true"},
          {in({{kTds, L"NetworkInterface"}, {kTt, L"IPv4"}, {kTt, L"Enabled"}}), L"true"},
          {in({{kTds, L"NetworkInterface"}, {kTt, L"IPv4"}, {kTt, L"Manual"}, {kTt, L"Address"}}), L"10.77.1.55"},
          {in({{kTds, L"NetworkInterface"}, {kTt, L"IPv4"}, {kTt, L"Manual"}, {kTt, L"PrefixLength"}}), L"20"},
          {in({{kTds, L"NetworkInterface"}, {kTt, L"IPv4"}, {kTt, L"DHCP"}}), L"false"},
          {in({{kTds, L"NetworkInterface"}, {kTt, L"MTU"}}), L"(missing)"}}},
        {SoapEnvelope("", SetNetworkInterfacesBody("eth1", true, "", 0, 1400)),
         {{in({{kTds, L"NetworkInterface"}, {kTt, L"IPv4"}, {kTt, L"DHCP"}}), L"true"},
          {in({{kTds, L"NetworkInterface"}, {kTt, L"IPv4"}, {kTt, L"Manual"}}), L"(missing)"},
          {in({{kTds, L"NetworkInterface"}, {kTt, L"MTU"}}), L"1400"}}},
        {SoapEnvelope("", SetSystemFactoryDefaultBody(tt__FactoryDefaultType__Hard)),
         {{{{kSoap, L"Body"}, {kTds, L"SetSystemFactoryDefault"}, {kTds, L"FactoryDefault"}}, L"Hard"}}},
        {SoapEnvelope("", SetSystemFactoryDefaultBody(tt__FactoryDefaultType__Soft)),
         {{{{kSoap, L"Body"}, {kTds, L"SetSystemFactoryDefault"}, {kTds, L"FactoryDefault"}}, L"Soft"}}},
    };
    for (const Case& c : cases) {
        CXML doc;
        ASSERT_TRUE(doc.LoadXML(c.sEnvelope.c_str())) << c.sEnvelope;
        IXMLDOMNodePtr pRoot(doc.GetRootElement());
        for (const auto& e : c.expected)
            EXPECT_EQ(e.second, TextAt(pRoot, e.first)) << c.sEnvelope;
    }

    // Each input character is replaced once: the ampersands that the replacements bring in must
    // not be escaped again, or "<" would end up as &amp;lt;.
    EXPECT_EQ("a&amp;b&lt;c&gt;d&quot;e&apos;f", EscapeXml("a&b<c>d\"e'f"));
    // Tab, line feed and carriage return are the only control characters below 0x20 that XML 1.0
    // allows, and bytes of multi-byte UTF-8 characters pass as well.
    EXPECT_TRUE(IsXmlText("tab\tline\r\n\xC3\xA9"));
    // U+0001 cannot appear in an XML 1.0 document even as a character reference, so escaping does
    // not help and such a text has to be refused before it is put into a request.
    EXPECT_FALSE(IsXmlText(std::string("a\x01", 2)));
}

// ---------------------------------------------------------------- replies

const char kInterfaces[] =
    "<tds:GetNetworkInterfacesResponse>"
    "<tds:NetworkInterfaces token=\"eth0\"><tt:Enabled>true</tt:Enabled>"
    "<tt:Info><tt:Name>eth0</tt:Name><tt:HwAddress> 00:0f:7c:11:22:33 </tt:HwAddress><tt:MTU>1500</tt:MTU></tt:Info>"
    "<tt:IPv4><tt:Enabled>1</tt:Enabled><tt:Config>"
    "<tt:Manual><tt:Address>192.168.0.10</tt:Address><tt:PrefixLength>24</tt:PrefixLength></tt:Manual>"
    "<tt:Manual><tt:Address>10.0.0.1</tt:Address><tt:PrefixLength>8</tt:PrefixLength></tt:Manual>"
    "<tt:LinkLocal><tt:Address>169.254.1.1</tt:Address><tt:PrefixLength>16</tt:PrefixLength></tt:LinkLocal>"
    "<tt:DHCP>false</tt:DHCP><vendor:Extra xmlns:vendor=\"urn:x\">1</vendor:Extra></tt:Config></tt:IPv4>"
    "</tds:NetworkInterfaces>"
    "<tds:NetworkInterfaces token=\"wlan0\"><tt:Enabled>false</tt:Enabled>"
    "<tt:IPv4><tt:Enabled>true</tt:Enabled><tt:Config>"
    "<tt:FromDHCP><tt:Address>10.1.2.3</tt:Address><tt:PrefixLength>16</tt:PrefixLength></tt:FromDHCP>"
    "<tt:DHCP>true</tt:DHCP></tt:Config></tt:IPv4></tds:NetworkInterfaces>"
    "</tds:GetNetworkInterfacesResponse>";

TEST(SoapReplies, NetworkInterfacesFromAFixture)
{
    CXML doc;
    IXMLDOMNodePtr pResponse;
    _SOAP_FAULT fault;
    // ASSERT and not EXPECT, because everything below dereferences what this call and the next one
    // fill in.
    ASSERT_EQ(SOAP_REPLY_RESPONSE, ReadSoapReply(doc, Reply(kInterfaces).c_str(), L"GetNetworkInterfacesResponse",
                                                 pResponse, fault));
    _tds__GetNetworkInterfacesResponse r;
    ASSERT_TRUE(ParseNetworkInterfaces(pResponse, r));
    ASSERT_EQ(2u, r.NetworkInterfaces.size());
    const tt__NetworkInterface& a = r.NetworkInterfaces[0];
    EXPECT_EQ("eth0", a.token);
    EXPECT_TRUE(a.Enabled);
    ASSERT_TRUE(a.Info);
    // The fixture has a space on either side of the address, so the value must have been trimmed.
    EXPECT_EQ("00:0f:7c:11:22:33", a.Info->HwAddress);
    EXPECT_EQ(1500, a.Info->MTU.value_or(0));
    ASSERT_TRUE(a.IPv4);
    // The fixture writes this value as "1". XML Schema allows 1 and 0 for booleans besides true
    // and false, and devices may send either form.
    EXPECT_TRUE(a.IPv4->Enabled);
    ASSERT_TRUE(a.IPv4->Config);
    // Repeated Manual elements are all kept, in document order. The vendor element in the same
    // Config belongs to an unknown namespace and must not disturb the reading.
    ASSERT_EQ(2u, a.IPv4->Config->Manual.size());
    EXPECT_EQ("192.168.0.10", a.IPv4->Config->Manual[0].Address);
    EXPECT_EQ(24, a.IPv4->Config->Manual[0].PrefixLength);
    EXPECT_EQ("10.0.0.1", a.IPv4->Config->Manual[1].Address);
    ASSERT_TRUE(a.IPv4->Config->LinkLocal);
    EXPECT_FALSE(a.IPv4->Config->DHCP);
    const tt__NetworkInterface& b = r.NetworkInterfaces[1];
    EXPECT_EQ("wlan0", b.token);
    EXPECT_FALSE(b.Enabled);
    // The second interface has no Info. An absent optional part stays unset, and is not an object
    // with empty fields, so users have to test it before they look inside.
    EXPECT_FALSE(b.Info);
    ASSERT_TRUE(b.IPv4);
    ASSERT_TRUE(b.IPv4->Config);
    EXPECT_TRUE(b.IPv4->Config->Manual.empty());
    EXPECT_TRUE(b.IPv4->Config->DHCP);
    ASSERT_TRUE(b.IPv4->Config->FromDHCP);
    EXPECT_EQ("10.1.2.3", b.IPv4->Config->FromDHCP->Address);

    // No interface at all is a valid reply (the read-out answers 100).
    CXML empty;
    ASSERT_EQ(SOAP_REPLY_RESPONSE, ReadSoapReply(empty, Reply("<tds:GetNetworkInterfacesResponse/>").c_str(),
                                                 L"GetNetworkInterfacesResponse", pResponse, fault));
    // r still holds the two interfaces of the first reply. The parse has to replace them and not
    // append, otherwise the list would not be empty here.
    ASSERT_TRUE(ParseNetworkInterfaces(pResponse, r));
    EXPECT_TRUE(r.NetworkInterfaces.empty());
    // pResponse was declared before the second document, so it would be destroyed after it.
    // Clearing it here lets go of the node while its document still exists.
    pResponse = IXMLDOMNodePtr();
}

TEST(SoapReplies, ProtocolsInformationClockAndCommandReplies)
{
    CXML doc;
    IXMLDOMNodePtr p;
    _SOAP_FAULT fault;
    ASSERT_EQ(SOAP_REPLY_RESPONSE,
              ReadSoapReply(doc,
                            Reply("<tds:GetNetworkProtocolsResponse>"
                                  "<tds:NetworkProtocols><tt:Name>HTTP</tt:Name><tt:Enabled>true</tt:Enabled>"
                                  "<tt:Port>8080</tt:Port><tt:Port> 80 </tt:Port></tds:NetworkProtocols>"
                                  "<tds:NetworkProtocols><tt:Name>RTSP</tt:Name><tt:Enabled>false</tt:Enabled>"
                                  "</tds:NetworkProtocols></tds:GetNetworkProtocolsResponse>")
                                .c_str(),
                            L"GetNetworkProtocolsResponse", p, fault));
    _tds__GetNetworkProtocolsResponse protocols;
    ASSERT_TRUE(ParseNetworkProtocols(p, protocols));
    ASSERT_EQ(2u, protocols.NetworkProtocols.size());
    EXPECT_EQ("HTTP", protocols.NetworkProtocols[0].Name);
    // Both ports are kept in their order, and " 80 " is read as 80. The extra parentheses are
    // needed because the preprocessor would take the comma inside the braces as the end of a macro
    // argument.
    EXPECT_EQ((std::vector<int>{8080, 80}), protocols.NetworkProtocols[0].Port);
    EXPECT_EQ("RTSP", protocols.NetworkProtocols[1].Name);
    EXPECT_FALSE(protocols.NetworkProtocols[1].Enabled);
    EXPECT_TRUE(protocols.NetworkProtocols[1].Port.empty());

    // A byte order mark and a non-ASCII model (the thread's code page is
    // 1252 under Wine here: e-acute survives).
    CXML info;
    const std::wstring sInfo = L"\xFEFF" + Reply("<tds:GetDeviceInformationResponse><tds:Manufacturer>M</tds:Manufacturer>"
                                                 "<tds:Model>Cam\xC3\xA9 &amp; Co</tds:Model>"
                                                 "<tds:FirmwareVersion>1.0</tds:FirmwareVersion>"
                                                 "<tds:SerialNumber>S</tds:SerialNumber><tds:HardwareId>H</tds:HardwareId>"
                                                 "</tds:GetDeviceInformationResponse>");
    ASSERT_EQ(SOAP_REPLY_RESPONSE, ReadSoapReply(info, sInfo.c_str(), L"GetDeviceInformationResponse", p, fault));
    _tds__GetDeviceInformationResponse device;
    ASSERT_TRUE(ParseDeviceInformation(p, device));
    // The model is kept in the thread's ANSI code page, so it is converted back to wide text for
    // the comparison. On its way the two UTF-8 bytes C3 A9 became the one character U+00E9, and
    // &amp; became a plain ampersand.
    EXPECT_EQ(L"Cam\xE9 & Co", AnsiToWide(device.Model));
    EXPECT_EQ("1.0", device.FirmwareVersion);

    CXML clock;
    ASSERT_EQ(SOAP_REPLY_RESPONSE,
              ReadSoapReply(clock,
                            Reply("<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime>"
                                  "<tt:DateTimeType>NTP</tt:DateTimeType><tt:DaylightSavings>false</tt:DaylightSavings>"
                                  "<tt:UTCDateTime><tt:Time><tt:Hour>13</tt:Hour><tt:Minute>27</tt:Minute>"
                                  "<tt:Second>59</tt:Second></tt:Time><tt:Date><tt:Year>2026</tt:Year>"
                                  "<tt:Month>12</tt:Month><tt:Day>26</tt:Day></tt:Date></tt:UTCDateTime>"
                                  "</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>")
                                .c_str(),
                            L"GetSystemDateAndTimeResponse", p, fault));
    _tds__GetSystemDateAndTimeResponse dateTime;
    ASSERT_TRUE(ParseSystemDateAndTime(p, dateTime));
    // The UTC time is an optional part, so its presence is asserted before it is dereferenced. The
    // two values that follow come from its separate Date and Time parts.
    ASSERT_TRUE(dateTime.SystemDateAndTime.UTCDateTime);
    EXPECT_EQ(2026, dateTime.SystemDateAndTime.UTCDateTime->Date.Year);
    EXPECT_EQ(59, dateTime.SystemDateAndTime.UTCDateTime->Time.Second);

    CXML set;
    ASSERT_EQ(SOAP_REPLY_RESPONSE,
              ReadSoapReply(set,
                            Reply("<tds:SetNetworkInterfacesResponse><tds:RebootNeeded>true</tds:RebootNeeded>"
                                  "</tds:SetNetworkInterfacesResponse>")
                                .c_str(),
                            L"SetNetworkInterfacesResponse", p, fault));
    _tds__SetNetworkInterfacesResponse setResponse;
    ASSERT_TRUE(ParseSetNetworkInterfaces(p, setResponse));
    EXPECT_TRUE(setResponse.RebootNeeded);
    // p now points into the last of several documents declared after it, so it is released before
    // they are destroyed.
    p = IXMLDOMNodePtr();
}

TEST(SoapReplies, FaultsAndTheirSubcodes)
{
    // szCode is the expected local part of the code, without the prefix: s:Sender in the reply is
    // reported as Sender.
    struct Case
    {
        const char* szName;
        std::string sFault;
        const wchar_t* szCode;
        bool bNotAuthorized;
    };
    // The first row uses the prefix e, so a comparison with the literal text "ter:NotAuthorized"
    // would not recognise it. The second has it in a subcode within a subcode, so looking at the
    // first level alone is not enough. The prefix ter is never declared in the envelope; that does
    // not hurt the parse, since it occurs only inside text.
    const Case cases[] = {
        {"NotAuthorized under another prefix",
         "<s:Fault><s:Code><s:Value>s:Sender</s:Value><s:Subcode><s:Value xmlns:e=\"http://www.onvif.org/ver10/error\">"
         "e:NotAuthorized</s:Value></s:Subcode></s:Code><s:Reason><s:Text xml:lang=\"en\">Sender not authorized"
         "</s:Text></s:Reason></s:Fault>",
         L"Sender", true},
        {"NotAuthorized one level deeper",
         "<s:Fault><s:Code><s:Value>s:Sender</s:Value><s:Subcode><s:Value>ter:OperationProhibited</s:Value>"
         "<s:Subcode><s:Value>ter:NotAuthorized</s:Value></s:Subcode></s:Subcode></s:Code></s:Fault>",
         L"Sender", true},
        {"a receiver fault",
         "<s:Fault><s:Code><s:Value>s:Receiver</s:Value><s:Subcode><s:Value>ter:ActionNotSupported</s:Value>"
         "</s:Subcode></s:Code><s:Reason><s:Text>no</s:Text></s:Reason></s:Fault>",
         L"Receiver", false},
        {"a fault without a code", "<s:Fault/>", L"", false},
    };
    for (const Case& c : cases) {
        CXML doc;
        IXMLDOMNodePtr p;
        _SOAP_FAULT fault;
        // A fault is recognised whatever response was expected. The response node stays null, so a
        // caller cannot take a fault for an answer.
        EXPECT_EQ(SOAP_REPLY_FAULT, ReadSoapReply(doc, Reply(c.sFault).c_str(), L"SystemRebootResponse", p, fault))
            << c.szName;
        EXPECT_FALSE(p) << c.szName;
        EXPECT_EQ(c.szCode, fault.sCode) << c.szName;
        EXPECT_EQ(c.bNotAuthorized, fault.IsNotAuthorized()) << c.szName;
    }
}

TEST(SoapReplies, MalformedRepliesAreRejected)
{
    // Well formed, and with the expected response in the right namespace. Only the envelope's
    // namespace is that of SOAP 1.1, so this is what the rejection has to rest on.
    const std::string kSoap11 = "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                                "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"><e:Body>"
                                "<tds:SystemRebootResponse/></e:Body></e:Envelope>";
    // The cut at 120 characters ends within the Envelope start tag. Where a document type is put
    // in front of a reply shortened by substr(38), the reply has lost its own declaration, so a
    // misplaced declaration is not what gets it rejected. Document types are refused in each form
    // listed, with or without entities, even though plain ones are legal XML.
    const struct
    {
        const char* szName;
        std::wstring sBody;
    } cases[] = {
        {"empty", L""},
        {"not XML", L"HTTP/1.1 200 OK"},
        {"cut short", Reply("<tds:SystemRebootResponse>").substr(0, 120)},
        {"unbalanced", Reply("<tds:SystemRebootResponse><tds:Message>x</tds:SystemRebootResponse>")},
        {"a SOAP 1.1 envelope", Utf8ToWide(kSoap11.c_str())},
        {"the response in no namespace", Reply("<SystemRebootResponse xmlns=\"\"/>")},
        {"the response of another operation", Reply("<tds:GetDeviceInformationResponse/>")},
        {"no body", Utf8ToWide((std::string(kEnvelopeOpen) + "<s:Header/></s:Envelope>").c_str())},
        {"a document type with entities",
         L"<?xml version=\"1.0\"?><!DOCTYPE s:Envelope [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>" +
             Reply("<tds:SystemRebootResponse><tds:Message>&b;</tds:Message></tds:SystemRebootResponse>")},
        {"a document type without a subset",
         L"<!DOCTYPE Envelope>" + Reply("<tds:SystemRebootResponse/>").substr(38)},
        {"a document type after the declaration, a comment and white space",
         L"<?xml version=\"1.0\"?>\r\n<!-- device --> <!DOCTYPE Envelope []>" +
             Reply("<tds:SystemRebootResponse/>").substr(38)},
        {"a document type after a byte order mark",
         L"\xFEFF<!DOCTYPE x>" + Reply("<tds:SystemRebootResponse/>").substr(38)},
        {"an external entity naming a local file",
         L"<?xml version=\"1.0\"?><!DOCTYPE s:Envelope [<!ENTITY e SYSTEM \"file:///C:/windows/win.ini\">]>" +
             Reply("<tds:SystemRebootResponse><tds:Message>&e;</tds:Message></tds:SystemRebootResponse>").substr(38)},
        {"a root that is no envelope", L"<tds:SystemRebootResponse xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"/>"},
    };
    for (const auto& c : cases) {
        CXML doc;
        IXMLDOMNodePtr p;
        _SOAP_FAULT fault;
        EXPECT_EQ(SOAP_REPLY_MALFORMED, ReadSoapReply(doc, c.sBody.c_str(), L"SystemRebootResponse", p, fault))
            << c.szName;
        EXPECT_FALSE(p) << c.szName;
    }
    CXML doc;
    IXMLDOMNodePtr p;
    _SOAP_FAULT fault;
    // A null text is reported as malformed, the same as the empty one in the table.
    EXPECT_EQ(SOAP_REPLY_MALFORMED, ReadSoapReply(doc, nullptr, L"SystemRebootResponse", p, fault));

    // A response that is not of its operation's kind.
    CXML one;
    IXMLDOMNodePtr pResponse;
    // Reading and parsing are two separate checks. ReadSoapReply accepts this reply because its
    // element has the expected name; only ParseDeviceInformation looks at the contents and returns
    // false. A caller therefore has to test both results.
    ASSERT_EQ(SOAP_REPLY_RESPONSE,
              ReadSoapReply(one,
                            Reply("<tds:GetDeviceInformationResponse><tds:Manufacturer>M</tds:Manufacturer>"
                                  "</tds:GetDeviceInformationResponse>")
                                .c_str(),
                            L"GetDeviceInformationResponse", pResponse, fault));
    _tds__GetDeviceInformationResponse information;
    EXPECT_FALSE(ParseDeviceInformation(pResponse, information)) << "no model";
}

// A list entry that lacks an element, or holds one that is not of its type,
// is handed on with what it holds; the entries around it are read in full.
TEST(SoapReplies, IncompleteEntriesAreHandedOnWithWhatTheyHold)
{
    // Placed after each incomplete entry. Finding it complete at index 1 shows that the entry
    // before it neither ended the reading nor leaked values into it.
    const char kFull[] = "<tds:NetworkInterfaces token=\"full\"><tt:Enabled>true</tt:Enabled>"
                         "<tt:Info><tt:HwAddress>02:4E:76:00:01:FE</tt:HwAddress></tt:Info>"
                         "<tt:IPv4><tt:Enabled>true</tt:Enabled><tt:Config><tt:Manual><tt:Address>192.168.0.10"
                         "</tt:Address><tt:PrefixLength>24</tt:PrefixLength></tt:Manual><tt:DHCP>false</tt:DHCP>"
                         "</tt:Config></tt:IPv4></tds:NetworkInterfaces>";
    const struct
    {
        const char* szName;
        std::string sEntry;  // the first of two interfaces; kFull is the second
        // The checks are lambdas that return void, as ASSERT requires. A failing ASSERT leaves
        // only the lambda, so the loop still goes on to check the full entry.
        std::function<void(const tt__NetworkInterface&)> fnCheck;
    } interfaces[] = {
        {"IPv4 without Config",
         "<tds:NetworkInterfaces token=\"a\"><tt:Enabled>true</tt:Enabled><tt:Info><tt:HwAddress>02:4E:76:00:00:01"
         "</tt:HwAddress></tt:Info><tt:IPv4><tt:Enabled>true</tt:Enabled></tt:IPv4></tds:NetworkInterfaces>",
         [](const tt__NetworkInterface& n) {
             EXPECT_EQ("02:4E:76:00:00:01", n.Info->HwAddress);
             ASSERT_TRUE(n.IPv4);
             EXPECT_TRUE(n.IPv4->Enabled);
             EXPECT_FALSE(n.IPv4->Config);
         }},
        {"Config without DHCP",
         "<tds:NetworkInterfaces token=\"a\"><tt:Enabled>true</tt:Enabled><tt:IPv4><tt:Enabled>true</tt:Enabled>"
         "<tt:Config><tt:Manual><tt:Address>10.0.0.1</tt:Address><tt:PrefixLength>8</tt:PrefixLength></tt:Manual>"
         "</tt:Config></tt:IPv4></tds:NetworkInterfaces>",
         [](const tt__NetworkInterface& n) {
             ASSERT_TRUE(n.IPv4 && n.IPv4->Config);
             // Without a DHCP element the setting reads as false, and the fixed address beside it
             // is still kept.
             EXPECT_FALSE(n.IPv4->Config->DHCP);
             ASSERT_EQ(1u, n.IPv4->Config->Manual.size());
             EXPECT_EQ("10.0.0.1", n.IPv4->Config->Manual[0].Address);
         }},
        {"Info without HwAddress",
         "<tds:NetworkInterfaces token=\"a\"><tt:Enabled>true</tt:Enabled><tt:Info><tt:Name>eth0</tt:Name>"
         "</tt:Info></tds:NetworkInterfaces>",
         [](const tt__NetworkInterface& n) {
             ASSERT_TRUE(n.Info);
             EXPECT_EQ("", n.Info->HwAddress);
             EXPECT_EQ("eth0", n.Info->Name.value_or(""));
         }},
        {"no token, Enabled that is no boolean",
         "<tds:NetworkInterfaces><tt:Enabled>yes</tt:Enabled><tt:Info><tt:HwAddress>x</tt:HwAddress></tt:Info>"
         "</tds:NetworkInterfaces>",
         [](const tt__NetworkInterface& n) {
             EXPECT_EQ("", n.token);
             // "yes" is not a boolean in XML Schema, so it is read as false rather than causing
             // the whole entry to be rejected. The absent token is handed on as an empty text.
             EXPECT_FALSE(n.Enabled);
             EXPECT_EQ("x", n.Info->HwAddress);
         }},
        {"fixed addresses without a usable prefix length, LinkLocal without an address",
         "<tds:NetworkInterfaces token=\"a\"><tt:Enabled>true</tt:Enabled><tt:IPv4><tt:Enabled>true</tt:Enabled>"
         "<tt:Config><tt:Manual><tt:Address>1.2.3.4</tt:Address><tt:PrefixLength>24x</tt:PrefixLength></tt:Manual>"
         "<tt:Manual><tt:Address>1.2.3.5</tt:Address></tt:Manual><tt:Manual><tt:PrefixLength>8</tt:PrefixLength>"
         "</tt:Manual><tt:Manual><tt:Address>1.2.3.6</tt:Address><tt:PrefixLength>16</tt:PrefixLength></tt:Manual>"
         "<tt:LinkLocal><tt:PrefixLength>16</tt:PrefixLength></tt:LinkLocal><tt:DHCP>maybe</tt:DHCP></tt:Config>"
         "</tt:IPv4></tds:NetworkInterfaces>",
         [](const tt__NetworkInterface& n) {
             ASSERT_TRUE(n.IPv4 && n.IPv4->Config);
             // Of four fixed addresses one remains: 24x is not a number as a whole, the second has
             // no prefix length and the third has no address. An address is kept only together
             // with a usable prefix length, and LinkLocal follows the same rule and stays unset.
             ASSERT_EQ(1u, n.IPv4->Config->Manual.size());
             EXPECT_EQ("1.2.3.6", n.IPv4->Config->Manual[0].Address);
             EXPECT_EQ(16, n.IPv4->Config->Manual[0].PrefixLength);
             EXPECT_FALSE(n.IPv4->Config->LinkLocal);
             EXPECT_FALSE(n.IPv4->Config->DHCP);
         }},
        {"prefix lengths outside 0 to 32",
         "<tds:NetworkInterfaces token=\"a\"><tt:Enabled>true</tt:Enabled><tt:IPv4><tt:Enabled>true</tt:Enabled>"
         "<tt:Config><tt:Manual><tt:Address>1.2.3.4</tt:Address><tt:PrefixLength>-1</tt:PrefixLength></tt:Manual>"
         "<tt:Manual><tt:Address>1.2.3.5</tt:Address><tt:PrefixLength>0</tt:PrefixLength></tt:Manual>"
         "<tt:Manual><tt:Address>1.2.3.6</tt:Address><tt:PrefixLength>33</tt:PrefixLength></tt:Manual>"
         "<tt:Manual><tt:Address>1.2.3.7</tt:Address><tt:PrefixLength>32</tt:PrefixLength></tt:Manual>"
         "<tt:Manual><tt:Address>1.2.3.8</tt:Address><tt:PrefixLength>255</tt:PrefixLength></tt:Manual>"
         "<tt:FromDHCP><tt:Address>1.2.3.9</tt:Address><tt:PrefixLength>40</tt:PrefixLength></tt:FromDHCP>"
         "</tt:Config></tt:IPv4></tds:NetworkInterfaces>",
         [](const tt__NetworkInterface& n) {
             ASSERT_TRUE(n.IPv4 && n.IPv4->Config);
             // 0 and 32 are inside the range and are kept, while -1, 33 and 255 drop their whole
             // address instead of being clamped. The single FromDHCP address, with 40, is left
             // unset for the same reason.
             ASSERT_EQ(2u, n.IPv4->Config->Manual.size());
             EXPECT_EQ("1.2.3.5", n.IPv4->Config->Manual[0].Address);
             EXPECT_EQ(0, n.IPv4->Config->Manual[0].PrefixLength);
             EXPECT_EQ("1.2.3.7", n.IPv4->Config->Manual[1].Address);
             EXPECT_EQ(32, n.IPv4->Config->Manual[1].PrefixLength);
             EXPECT_FALSE(n.IPv4->Config->FromDHCP);
         }},
        // Enabled is the interface's own child; its IPv4 part's says nothing
        // about the interface.
        {"no Enabled of its own, an enabled IPv4 part",
         "<tds:NetworkInterfaces token=\"a\"><tt:IPv4><tt:Enabled>true</tt:Enabled><tt:Config><tt:Manual>"
         "<tt:Address>1.2.3.4</tt:Address><tt:PrefixLength>8</tt:PrefixLength></tt:Manual></tt:Config></tt:IPv4>"
         "</tds:NetworkInterfaces>",
         [](const tt__NetworkInterface& n) {
             EXPECT_FALSE(n.Enabled);
             ASSERT_TRUE(n.IPv4);
             EXPECT_TRUE(n.IPv4->Enabled);
         }},
        // Fixed addresses count only inside the IPv4 configuration.
        {"IPv4 without Config, a fixed address outside it",
         "<tds:NetworkInterfaces token=\"a\"><tt:Enabled>true</tt:Enabled><tt:IPv4><tt:Enabled>true</tt:Enabled>"
         "<tt:Manual><tt:Address>1.2.3.4</tt:Address><tt:PrefixLength>8</tt:PrefixLength></tt:Manual></tt:IPv4>"
         "</tds:NetworkInterfaces>",
         [](const tt__NetworkInterface& n) {
             ASSERT_TRUE(n.IPv4);
             EXPECT_FALSE(n.IPv4->Config);
         }},
        {"IPv4 without Enabled",
         "<tds:NetworkInterfaces token=\"a\"><tt:Enabled>true</tt:Enabled><tt:IPv4><tt:Config><tt:DHCP>true"
         "</tt:DHCP></tt:Config></tt:IPv4></tds:NetworkInterfaces>",
         [](const tt__NetworkInterface& n) {
             ASSERT_TRUE(n.IPv4 && n.IPv4->Config);
             EXPECT_FALSE(n.IPv4->Enabled);
             EXPECT_TRUE(n.IPv4->Config->DHCP);
         }},
    };
    for (const auto& c : interfaces) {
        CXML doc;
        IXMLDOMNodePtr p;
        ASSERT_TRUE(ReadResponse(doc, "GetNetworkInterfacesResponse", c.sEntry + kFull, p)) << c.szName;
        _tds__GetNetworkInterfacesResponse r;
        ASSERT_TRUE(ParseNetworkInterfaces(p, r)) << c.szName;
        ASSERT_EQ(2u, r.NetworkInterfaces.size()) << c.szName;
        {
            // The checks do not print the row's name themselves; the trace adds it to any failure
            // inside this block and ends with the block, so the messages further down carry the
            // name only once.
            SCOPED_TRACE(c.szName);
            c.fnCheck(r.NetworkInterfaces[0]);
        }
        const tt__NetworkInterface& full = r.NetworkInterfaces[1];
        EXPECT_EQ("full", full.token) << c.szName;
        EXPECT_TRUE(full.Enabled) << c.szName;
        ASSERT_TRUE(full.Info && full.IPv4 && full.IPv4->Config) << c.szName;
        EXPECT_EQ("02:4E:76:00:01:FE", full.Info->HwAddress) << c.szName;
        ASSERT_EQ(1u, full.IPv4->Config->Manual.size()) << c.szName;
        EXPECT_EQ(24, full.IPv4->Config->Manual[0].PrefixLength) << c.szName;
    }

    const struct
    {
        const char* szName;
        std::string sEntries;
        // Name, Enabled and the ports of each protocol in document order. A bad port is dropped
        // without its protocol: 99999999999 does not fit into 32 bits, and x is no number, but 81
        // remains. 65616 is 65536 + 80 and would pass for port 80 if it were cut to 16 bits.
        // Children in the tds namespace are not read at all, which leaves an entry with nothing
        // set.
        std::vector<std::tuple<std::string, bool, std::vector<int>>> expected;
    } protocols[] = {
        {"a protocol without Enabled",
         "<tds:NetworkProtocols><tt:Name>HTTP</tt:Name><tt:Port>8080</tt:Port></tds:NetworkProtocols>"
         "<tds:NetworkProtocols><tt:Name>RTSP</tt:Name><tt:Enabled>true</tt:Enabled><tt:Port>554</tt:Port>"
         "</tds:NetworkProtocols>",
         {{"HTTP", false, {8080}}, {"RTSP", true, {554}}}},
        {"a protocol without a name, ports that are no numbers",
         "<tds:NetworkProtocols><tt:Enabled>true</tt:Enabled><tt:Port>1</tt:Port></tds:NetworkProtocols>"
         "<tds:NetworkProtocols><tt:Name>HTTP</tt:Name><tt:Enabled>true</tt:Enabled><tt:Port>99999999999</tt:Port>"
         "<tt:Port>x</tt:Port><tt:Port>81</tt:Port></tds:NetworkProtocols>",
         {{"", true, {1}}, {"HTTP", true, {81}}}},
        {"ports outside 1 to 65535",
         "<tds:NetworkProtocols><tt:Name>HTTP</tt:Name><tt:Port>70000</tt:Port><tt:Port>-1</tt:Port>"
         "<tt:Port>65616</tt:Port><tt:Port>0</tt:Port><tt:Port>65535</tt:Port><tt:Port>1</tt:Port>"
         "</tds:NetworkProtocols><tds:NetworkProtocols><tt:Name>RTSP</tt:Name><tt:Port>65536</tt:Port>"
         "</tds:NetworkProtocols>",
         {{"HTTP", false, {65535, 1}}, {"RTSP", false, {}}}},
        {"protocol elements in the wrong namespace",
         "<tds:NetworkProtocols><tds:Name>HTTP</tds:Name><tds:Enabled>true</tds:Enabled><tds:Port>80</tds:Port>"
         "</tds:NetworkProtocols>",
         {{"", false, {}}}},
    };
    for (const auto& c : protocols) {
        CXML doc;
        IXMLDOMNodePtr p;
        ASSERT_TRUE(ReadResponse(doc, "GetNetworkProtocolsResponse", c.sEntries, p)) << c.szName;
        _tds__GetNetworkProtocolsResponse r;
        ASSERT_TRUE(ParseNetworkProtocols(p, r)) << c.szName;
        // Collected in the form of the expectation, so that a single comparison covers the number
        // of entries, their order and all three fields.
        std::vector<std::tuple<std::string, bool, std::vector<int>>> got;
        for (const tt__NetworkProtocol& protocol : r.NetworkProtocols)
            got.emplace_back(protocol.Name, protocol.Enabled, protocol.Port);
        EXPECT_EQ(c.expected, got) << c.szName;
    }
}

// ---------------------------------------------------------------- arguments

TEST(ServiceUrl, SplitAndChecked)
{
    // Rejected rows give only the URL and false, which leaves their text pointers null. The
    // accepted ones show that the scheme is matched in any case while the host keeps its spelling,
    // that IPv6 brackets are removed and that the port falls back to 80 or 443.
    const struct
    {
        const char* szUrl;
        bool bOk;
        const char* szHost;
        unsigned short nPort;
        int bSSL;
        const char* szTarget;
    } cases[] = {
        {"http://10.77.1.10/onvif/device_service", true, "10.77.1.10", 80, 0, "/onvif/device_service"},
        {"https://cam.example:8443/onvif/device_service?x=a:b", true, "cam.example", 8443, 1,
         "/onvif/device_service?x=a:b"},
        {"http://[fe80::1]:8080/a", true, "fe80::1", 8080, 0, "/a"},
        {"http://[::1]/", true, "::1", 80, 0, "/"},
        {"http://host", true, "host", 80, 0, "/"},
        {"http://host?q", true, "host", 80, 0, "/?q"},
        {"http://host/p#frag", true, "host", 80, 0, "/p"},
        {"https://host:443", true, "host", 443, 1, "/"},
        {"HTTP://host/onvif/device_service", true, "host", 80, 0, "/onvif/device_service"},
        {"HtTpS://Host:8443/A", true, "Host", 8443, 1, "/A"},
        {"HTTPX://host/", false},
        {"rtsp://host/", false},
        {"10.0.0.1/onvif", false},
        {"http://", false},
        {"http://:80/", false},
        {"http://host:0/", false},
        {"http://host:65536/", false},
        {"http://host:8x/", false},
        {"http://host:/", false},
        {"http://user:pw@host/", false},
        {"http://[::1/", false},
        {"http://[::1]x/", false},
        {"http://host/a b", false},
        {"http://host/a\r\nX-Injected: 1", false},
        {"http://host/\xC3\xA9", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // The start values occur in none of the expected results, so an output that the function
        // failed to set would be noticed.
        std::string sHost = "?", sTarget = "?";
        unsigned short nPort = 1;
        int bSSL = -1;
        EXPECT_EQ(c.bOk, SplitServiceUrl(c.szUrl, sHost, nPort, bSSL, sTarget)) << c.szUrl;
        // The host and target of a rejected row are null and must not be compared. What the
        // outputs hold after a failure is left open.
        if (!c.bOk)
            continue;
        EXPECT_EQ(c.szHost, sHost) << c.szUrl;
        EXPECT_EQ(c.nPort, nPort) << c.szUrl;
        EXPECT_EQ(c.bSSL, bSSL) << c.szUrl;
        EXPECT_EQ(c.szTarget, sTarget) << c.szUrl;
    }
    std::string sHost, sTarget;
    unsigned short nPort = 0;
    int bSSL = 0;
    EXPECT_FALSE(SplitServiceUrl(nullptr, sHost, nPort, bSSL, sTarget));
}

TEST(ServiceUrl, AddressesAndMasks)
{
    const struct
    {
        const char* szText;
        bool bOk;
        unsigned long nAddress;
    } addresses[] = {
        {"10.77.1.10", true, 0x0A4D010Aul}, {"0.0.0.0", true, 0},      {"255.255.255.255", true, 0xFFFFFFFFul},
        {"256.1.1.1", false, 0},            {"1.2.3", false, 0},       {"1.2.3.4.5", false, 0},
        {"1.2.3.4 ", false, 0},             {"01234.1.1.1", false, 0}, {"-1.2.3.4", false, 0},
        {"a.b.c.d", false, 0},              {"", false, 0},            {"1..3.4", false, 0},
    };
    for (const auto& c : addresses) {
        unsigned long n = 7;
        EXPECT_EQ(c.bOk, ParseIPv4(c.szText, n)) << c.szText;
        if (c.bOk) {
            EXPECT_EQ(c.nAddress, n) << c.szText;
        }
    }
    unsigned long n = 0;
    EXPECT_FALSE(ParseIPv4(nullptr, n));

    const struct
    {
        const char* szMask;
        int nPrefix;  // -1: rejected
    } masks[] = {
        {"255.255.255.0", 24}, {"255.255.240.0", 20}, {"0.0.0.0", 0},  {"255.255.255.255", 32},
        {"128.0.0.0", 1},      {"255.0.255.0", -1},   {"0.0.0.255", -1}, {"255.255.255.1", -1},
    };
    for (const auto& c : masks) {
        int nPrefix = -7;
        // The sign of the expected value also states whether the call must succeed. The start
        // value of -7 cannot be mistaken for a result, not even for the 0 of the all-zero mask.
        EXPECT_EQ(c.nPrefix >= 0, MaskPrefixLength(c.szMask, nPrefix)) << c.szMask;
        if (c.nPrefix >= 0) {
            EXPECT_EQ(c.nPrefix, nPrefix) << c.szMask;
        }
    }
}

} // namespace
