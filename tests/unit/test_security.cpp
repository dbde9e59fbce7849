// TLS channel: states without a peer, handshake failures against in-process
// loopback servers, and real sessions against the peers whose ports the TLS
// end-to-end driver (tests/e2e/test_tls_channel.py) puts in the environment:
// certificate checks, records split across reads, several records and a
// close-notify in one read, large messages, and a seeded randomized run of
// the record path. Run only by that driver; a peer test fails without its
// peer.
#include "platform.h"
#include "security.h"
#include "buffer.h"
#include "tracecapture.h"
#include "trustedca.h"
#include "winsockstart.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Decrypt's answer when the bytes at hand end inside a record. It is no failure: the caller keeps
// the unconsumed rest, puts newly received bytes behind it and calls again, as Receive and
// FeedInChunks do.
const int kMoreData = 234;
// Decrypt's answer once the peer's close-notify has been read. Data decrypted in front of it in
// the same call is still in the output buffer, so callers must take the data before they judge the
// result.
const int kContextExpired = 0x00090317;

// Google Test runs SetUp before the first test and TearDown after the last one, and it owns the
// registered object: nothing here may delete it.
class CWinsock : public ::testing::Environment
{
public:
    void SetUp() override
    {
        WSADATA wsa;
        StartWinsock(&wsa);
        ASSERT_EQ(MAKEWORD(2, 2), wsa.wVersion);
    }
    void TearDown() override { EndWinsock(); }
};
::testing::Environment* const g_pWinsock = ::testing::AddGlobalTestEnvironment(new CWinsock);

// An unset variable and a text without a leading number both give 0, so callers read 0 as "not
// given".
int EnvInt(const char* szName)
{
    const char* p = getenv(szName);
    return p ? atoi(p) : 0;
}

// The null check is needed because a std::string must not be built from a null pointer.
std::string EnvText(const char* szName)
{
    const char* p = getenv(szName);
    return p ? p : "";
}

// Declares var in the scope of the caller, so it cannot be the body of an unbraced if. GTEST_FAIL
// returns from the function, so it fits only in functions that return void.
#define REQUIRE_PORT(var, name)                                                                   \
    const int var = EnvInt(name);                                                                 \
    if (var == 0)                                                                                 \
        GTEST_FAIL() << name << " is not set: run through the TLS end-to-end driver";

// Lower case, without prefix or leading zeros, as the traces print codes: 0x800B0109 becomes
// "800b0109".
std::string Hex(unsigned v)
{
    char sz[16];
    snprintf(sz, sizeof(sz), "%x", v);
    return sz;
}

std::string Joined(const std::vector<std::string>& lines)
{
    std::string s;
    for (const std::string& l : lines)
        s += l;
    return s;
}

// The caller owns the socket it gets. Failing to create it and failing to connect both give
// INVALID_SOCKET, with nothing left open.
SOCKET ConnectTcp(int nPort, DWORD dwTimeoutMs = 10000)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return s;
    // Without a receive timeout a silent peer would block the test for good. Winsock takes the
    // value as a DWORD of milliseconds.
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwTimeoutMs), sizeof(dwTimeoutMs));
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<u_short>(nPort));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
    {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// send may accept only part of the bytes, so the loop goes on behind what was taken. With n of 0
// it sends nothing and succeeds.
bool SendRaw(SOCKET s, const char* p, unsigned n)
{
    while (n)
    {
        int k = send(s, p, static_cast<int>(n), 0);
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<unsigned>(k);
    }
    return true;
}

// A TLS client session the way the HTTP client drives one.
class CSession
{
public:
    // Connects the TCP socket at once. A constructor has no result to return, so a failure stays
    // in m_s and comes out as -1 from Connect.
    explicit CSession(int nPort, DWORD dwTimeoutMs = 10000) : m_s(ConnectTcp(nPort, dwTimeoutMs)) {}
    ~CSession()
    {
        // The disconnect may still send a close-notify over the socket, so it has to come before
        // closesocket.
        m_sec.Disconnect();
        if (m_s != INVALID_SOCKET)
            closesocket(m_s);
    }

    // -1 means there was no TCP connection to start on. It differs from CSecurity's own answers, 1
    // for a completed handshake and 0 for a failed one.
    int Connect(const char* szHost) { return m_s == INVALID_SOCKET ? -1 : m_sec.Connect(m_s, szHost); }

    // The message is encrypted in full before the first byte goes out, so a failed Encrypt sends
    // nothing.
    bool Send(const std::string& strData)
    {
        CBuffer out(512);
        if (m_sec.Encrypt(strData.data(), static_cast<unsigned>(strData.size()), &out) != SEC_E_OK)
            return false;
        return SendRaw(m_s, out.Data(), out.Size());
    }

    // Receives until bDone(plain) holds or the stream ends: the receive loop
    // that keeps only the unconsumed rest of the received bytes. Answers the
    // last Decrypt result, -1 for a closed TCP connection or the socket error.
    int Receive(std::string& strPlain, const std::function<bool(const std::string&)>& bDone)
    {
        // Both buffers live for one call. Decrypt appends to plain, so plain gathers everything
        // this call decrypts, while a later call starts from nothing.
        CBuffer recvBuf(8192);
        CBuffer plain(8192);
        for (;;)
        {
            // One byte of the capacity stays free. With a capacity of 8192 and 8000 bytes kept,
            // recv may write 191. The subtraction is unsigned, so the size must stay below the
            // capacity; the growth further down sees to that.
            unsigned nRoom = recvBuf.Capacity() - recvBuf.Size() - 1;
            int n = recv(m_s, recvBuf.Data() + recvBuf.Size(), static_cast<int>(nRoom), 0);
            if (n == 0)
                return -1;
            // An expired receive timeout ends here too, as a socket error code.
            if (n < 0)
                return WSAGetLastError();
            recvBuf.SetSize(recvBuf.Size() + static_cast<unsigned>(n));
            ++m_nReads;

            // Starts out of range, so that a Decrypt that leaves it unset is caught by the check
            // below.
            unsigned nUsed = 0xFFFFFFFF;
            int r = m_sec.Decrypt(recvBuf.Data(), recvBuf.Size(), &plain, &nUsed);
            // EXPECT_LE only records the failure and goes on. The return after it is what keeps
            // nRest from wrapping around to a huge length for memmove.
            EXPECT_LE(nUsed, recvBuf.Size());
            if (nUsed > recvBuf.Size())
                return -2;
            unsigned nRest = recvBuf.Size() - nUsed;
            // The ranges can overlap, hence memmove. With 5000 bytes received and 4200 used, the
            // last 800 move to the front and the next recv writes behind them.
            std::memmove(recvBuf.Data(), recvBuf.Data() + nUsed, nRest);
            recvBuf.SetSize(nRest);
            // Assigns instead of appending, because plain already holds the output of the earlier
            // rounds. It comes before the result is judged, so data in front of a close-notify or
            // an error still reaches the caller.
            strPlain.assign(plain.Data(), plain.Size());
            if (r == kMoreData)
            {
                ++m_nIncomplete;
                // A record can be larger than the first buffer. At a capacity of 8192 a rest of
                // 4064 bytes still fits the rule (2 * 4064 + 64 = 8192), and one of 4065 makes the
                // buffer grow. This leaves room for the next recv.
                if (recvBuf.Capacity() < 2 * recvBuf.Size() + 64)
                    recvBuf.Reserve(2 * recvBuf.Size() + 64);
                // bDone is not asked here: whole records in front of a partial one are in strPlain
                // already, but the call ends only after a Decrypt that answers 0.
                continue;
            }
            if (r != 0 || bDone(strPlain))
                return r;
        }
    }

    // Every byte the server sends until it closes the TCP connection.
    std::string ReceiveRaw()
    {
        // Goes past CSecurity and leaves the records encrypted, so that a test can damage and
        // split them before it gives them to Decrypt. A socket error or timeout ends the loop just
        // as the close does.
        std::string s;
        char sz[16384];
        int n;
        while ((n = recv(m_s, sz, sizeof(sz), 0)) > 0)
            s.append(sz, static_cast<size_t>(n));
        return s;
    }

    CSecurity& Security() { return m_sec; }
    // The session keeps ownership and closes the socket in its destructor.
    SOCKET Socket() const { return m_s; }
    int m_nReads = 0;
    // Counts over the whole life of the session, not per Receive. Tests read it to prove that
    // records really arrived in pieces.
    int m_nIncomplete = 0;

private:
    SOCKET m_s;
    CSecurity m_sec;
};

// Each byte depends on its position in the stream, so any slice can be checked alone and a lost,
// repeated or shifted piece shows. The k >> 8 term stops the pattern from repeating every 256
// bytes: position 0 gives 0, position 256 gives 1. The peer has to produce the same bytes for its
// RECORDS command.
std::string Pattern(size_t nStart, size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
    {
        size_t k = nStart + i;
        s[i] = static_cast<char>((k * 131 + (k >> 8)) & 0xFF);
    }
    return s;
}

// TLS record headers of an encrypted run: the payload length of each record.
std::vector<unsigned> RecordLengths(const char* p, unsigned n)
{
    // A header has 5 bytes, with the payload length in the last two, high byte first: 0x40 0x11 is
    // 16401. If the run does not end at a record's end, 0xFFFFFFFF follows as an extra entry. For
    // example, 10 bytes whose header announces 20 give {20, 0xFFFFFFFF}, so a caller's check of
    // the count fails.
    std::vector<unsigned> lengths;
    unsigned i = 0;
    while (i + 5 <= n)
    {
        unsigned nLen = (static_cast<unsigned char>(p[i + 3]) << 8) | static_cast<unsigned char>(p[i + 4]);
        lengths.push_back(nLen);
        i += 5 + nLen;
    }
    if (i != n)
        lengths.push_back(0xFFFFFFFF);
    return lengths;
}

// A one-connection TCP server on loopback, running a script on its thread.
class CLoopbackServer
{
public:
    explicit CLoopbackServer(std::function<void(SOCKET)> script) : m_script(std::move(script))
    {
        m_listen = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in sa is still 0, so the system picks a free one, and getsockname then tells
        // which. Tests therefore cannot collide on a fixed port.
        bind(m_listen, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        int nLen = sizeof(sa);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&sa), &nLen);
        m_nPort = ntohs(sa.sin_port);
        // Listening starts before the thread does, so a client can connect as soon as the
        // constructor has returned, even if accept has not been reached.
        listen(m_listen, 1);
        m_thread = std::thread([this] {
            SOCKET s = accept(m_listen, nullptr, nullptr);
            if (s != INVALID_SOCKET)
            {
                // The script only borrows the socket; it is closed after the script returns.
                m_script(s);
                closesocket(s);
            }
        });
    }
    ~CLoopbackServer()
    {
        // Closing the listening socket first makes an accept that still waits fail, so the join
        // returns even if no client came. A script that is already running is waited for, so it
        // must be able to end by itself.
        closesocket(m_listen);
        m_thread.join();
    }
    int Port() const { return m_nPort; }

private:
    std::function<void(SOCKET)> m_script;
    SOCKET m_listen;
    int m_nPort = 0;
    std::thread m_thread;
};

// Reads the first TLS record (the ClientHello) whole.
bool ReadClientHello(SOCKET s)
{
    std::string data;
    char sz[4096];
    // The first test keeps data[3] and data[4] from being read before they exist. After that the
    // length in the header decides: for 512 the loop runs until 517 bytes are there.
    while (data.size() < 5 || data.size() < 5u + ((static_cast<unsigned char>(data[3]) << 8) |
                                                  static_cast<unsigned char>(data[4])))
    {
        int n = recv(s, sz, sizeof(sz), 0);
        if (n <= 0)
            return false;
        data.append(sz, static_cast<size_t>(n));
    }
    // 22 is the TLS content type of handshake records.
    return data[0] == 22;
}

// ---------------------------------------------------------------------------

TEST(SecurityIdle, InvalidSocketAndRepeatedDisconnectDoNothing)
{
    // The capture exists before the object, so a trace written by its constructor would count as
    // well.
    CTraceCapture traces;
    CSecurity sec;
    sec.Disconnect();
    sec.Disconnect();
    EXPECT_EQ(0, sec.Connect(INVALID_SOCKET, "localhost"));
    sec.Disconnect();
    EXPECT_TRUE(traces.Lines().empty());
}

// Without a channel neither call may change the caller's buffer, and Decrypt must set the used
// count to 0, so that a receive loop would drop none of its bytes.
TEST(SecurityIdle, RecordCallsWithoutChannelFailAndTouchNothing)
{
    CSecurity sec;
    CBuffer out(64);
    out.Set("keep", 4);
    EXPECT_NE(SEC_E_OK, sec.Encrypt("abc", 3, &out));
    // A whole record: a 5-byte header that announces 5 bytes, then "hello". sizeof - 1 leaves out
    // the literal's terminator and gives 10.
    char data[] = "\x17\x03\x03\x00\x05hello";
    unsigned nUsed = 99;
    int r = sec.Decrypt(data, sizeof(data) - 1, &out, &nUsed);
    EXPECT_NE(0, r);
    // This answer would make a receive loop wait for more bytes that cannot help.
    EXPECT_NE(kMoreData, r);
    EXPECT_EQ(0u, nUsed);
    EXPECT_EQ(std::string("keep"), std::string(out.Data(), out.Size()));
}

TEST(SecurityCertificate, MissingCertificateOrNameIsWrongPrincipal)
{
    CTraceCapture traces;
    CSecurity sec;
    EXPECT_EQ(SEC_E_WRONG_PRINCIPAL, sec.CheckServerCertificate(nullptr, L"localhost", 0));

    // Any certificate will do for the name checks.
    HCERTSTORE hRoot = CertOpenSystemStoreW(0, L"ROOT");
    ASSERT_NE(nullptr, hRoot);
    PCCERT_CONTEXT pCert = CertEnumCertificatesInStore(hRoot, nullptr);
    // With flag 0 the store's memory stays until its last certificate context is freed, so pCert
    // remains usable below.
    CertCloseStore(hRoot, 0);
    ASSERT_NE(nullptr, pCert) << "no certificate in the root store";
    EXPECT_EQ(SEC_E_WRONG_PRINCIPAL, sec.CheckServerCertificate(pCert, L"", 0));
    EXPECT_EQ(SEC_E_WRONG_PRINCIPAL, sec.CheckServerCertificate(pCert, nullptr, 0));
    // The enumeration stops after its first certificate, so no later call frees that context and
    // it has to be done here.
    CertFreeCertificateContext(pCert);
    EXPECT_TRUE(traces.Lines().empty());
}

TEST(SecurityCertificate, PolicyErrorsAreTracedByName)
{
// Pairs the value with its name as written, since # does not expand x. The constants are negative
// HRESULTs, and without the cast the braces would reject their narrowing to DWORD.
#define NV_POLICY_ERROR(x) {static_cast<DWORD>(x), #x}
    const struct
    {
        DWORD dwError;
        const char* szName;
    } cases[] = {
        NV_POLICY_ERROR(CERT_E_EXPIRED),          NV_POLICY_ERROR(CERT_E_VALIDITYPERIODNESTING),
        NV_POLICY_ERROR(CERT_E_ROLE),             NV_POLICY_ERROR(CERT_E_PATHLENCONST),
        NV_POLICY_ERROR(CERT_E_CRITICAL),         NV_POLICY_ERROR(CERT_E_PURPOSE),
        NV_POLICY_ERROR(CERT_E_ISSUERCHAINING),   NV_POLICY_ERROR(CERT_E_MALFORMED),
        NV_POLICY_ERROR(CERT_E_UNTRUSTEDROOT),    NV_POLICY_ERROR(CERT_E_CHAINING),
        NV_POLICY_ERROR(TRUST_E_FAIL),            NV_POLICY_ERROR(CERT_E_REVOKED),
        NV_POLICY_ERROR(CERT_E_UNTRUSTEDTESTROOT), NV_POLICY_ERROR(CERT_E_REVOCATION_FAILURE),
        NV_POLICY_ERROR(CERT_E_CN_NO_MATCH),      NV_POLICY_ERROR(CERT_E_WRONG_USAGE),
        {0x800B0111, "(unknown)"},                {0x80090322, "(unknown)"},
    };
#undef NV_POLICY_ERROR
    CSecurity sec;
    for (const auto& c : cases)
    {
        // A new capture for each code, so that exactly one line is expected.
        CTraceCapture traces;
        sec.LogPolicyError(c.dwError);
        // The name is put in brackets even if it has its own, so an unlisted code reads "Error
        // 0x800b0111 ((unknown)) returned by ...".
        std::string strExpected =
            "Error 0x" + Hex(c.dwError) + " (" + c.szName + ") returned by CertVerifyCertificateChainPolicy!\n";
        EXPECT_EQ(std::vector<std::string>{strExpected}, traces.Lines()) << c.szName;
    }
}

// Handshakes that a loopback server breaks off: the connect fails with the
// loop's trace, and the object (credentials kept) connects again the same way.
TEST(SecurityHandshake, BrokenHandshakesFailAndLeaveTheObjectReusable)
{
    const struct
    {
        const char* szName;
        // The replies below give their length explicitly because they contain zero bytes, at which
        // a plain literal would be cut off: 5 + 2 = 7 and 5 + 4 = 9.
        std::string strReply;  // sent after the ClientHello; then the server closes
        const char* szTrace;
        // 0 means that any status other than success will do; otherwise the traced status must
        // match exactly.
        SECURITY_STATUS status;
    } cases[] = {
        {"close", "", "**** Server unexpectedly disconnected\n", SEC_E_INTERNAL_ERROR},
        {"fatal alert", std::string("\x15\x03\x03\x00\x02\x02\x28", 7),
         "returned by InitializeSecurityContext (2)\n", 0},
        {"bogus handshake message", std::string("\x16\x03\x03\x00\x04\xff\x00\x00\x00", 9),
         "returned by InitializeSecurityContext (2)\n", 0},
    };
    for (const auto& c : cases)
    {
        CSecurity sec;
        for (int nRound = 0; nRound < 2; ++nRound)
        {
            CTraceCapture traces;
            CLoopbackServer server([&](SOCKET s) {
                if (ReadClientHello(s) && !c.strReply.empty())
                    SendRaw(s, c.strReply.data(), static_cast<unsigned>(c.strReply.size()));
                // Ends the server's side of the stream but keeps reading until the client closes.
                // Closing with unread input could reset the connection, and the client might then
                // lose the reply.
                shutdown(s, SD_SEND);
                char sz[256];
                while (recv(s, sz, sizeof(sz), 0) > 0)
                {
                }
            });
            SOCKET s = ConnectTcp(server.Port());
            ASSERT_NE(INVALID_SOCKET, s);
            EXPECT_EQ(0, sec.Connect(s, "localhost")) << c.szName;
            // Must come before the end of the round: the server's script reads until this close,
            // and the server's destructor waits for the script.
            closesocket(s);

            std::vector<std::string> lines = traces.Lines();
            EXPECT_TRUE(traces.Contains(c.szTrace)) << c.szName << "\n" << Joined(lines);
            std::string strStatus;
            // rfind with position 0 tests for a prefix. If several lines match, the last one
            // counts.
            for (const std::string& l : lines)
                if (l.rfind("PerformClientHandshake Status :", 0) == 0)
                    strStatus = l;
            ASSERT_FALSE(strStatus.empty()) << c.szName;
            EXPECT_NE("PerformClientHandshake Status :0\n", strStatus) << c.szName;
            if (c.status)
            {
                EXPECT_EQ("PerformClientHandshake Status :" + Hex(static_cast<unsigned>(c.status)) + "\n",
                          strStatus)
                    << c.szName;
            }
            EXPECT_FALSE(traces.Contains("Handshake was successful")) << c.szName;
        }
        CTraceCapture traces;
        sec.Disconnect();
        // No session was established, so there is nothing to say goodbye to.
        EXPECT_FALSE(traces.Contains("Close Notify")) << c.szName;
    }
}

// ---------------------------------------------------------------------------
// Against the end-to-end driver's peers.


PCCERT_CONTEXT LoadCertificate(const std::string& strDerFile)
{
    // A missing file and an empty one both give null. The context has its own copy of the encoded
    // bytes, so der may go; the caller frees the context.
    std::ifstream f(strDerFile, std::ios::binary);
    // The extra brackets around the first iterator keep this from being parsed as a function
    // declaration.
    std::string der((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (der.empty())
        return nullptr;
    return CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                        static_cast<DWORD>(der.size()));
}

TEST(TlsPeer, CertificateChecksByTrustAndName)
{
    const std::string strDir = EnvText("NV_TLS_CERT_DIR");
    if (strDir.empty())
        GTEST_FAIL() << "NV_TLS_CERT_DIR is not set: run through the TLS end-to-end driver";
    CTrustedCa ca(strDir + "\\ca.der", L"Nivora Test CA");
    ASSERT_TRUE(ca.Added());

    // The second row shows that the host name is compared without regard to case. The last row
    // stays untrusted although the test CA has been added. Without a szTrace the check must write
    // no trace at all.
    const struct
    {
        const char* szFile;
        const wchar_t* szName;
        DWORD dwExpected;
        const char* szTrace;
    } cases[] = {
        {"leaf.der", L"localhost", 0, nullptr},
        {"leaf.der", L"LOCALHOST", 0, nullptr},
        {"leaf.der", L"otherhost", static_cast<DWORD>(CERT_E_CN_NO_MATCH), "(CERT_E_CN_NO_MATCH)"},
        {"self.der", L"localhost", static_cast<DWORD>(CERT_E_UNTRUSTEDROOT), "(CERT_E_UNTRUSTEDROOT)"},
    };
    // Never connected: the certificate check needs no channel.
    CSecurity sec;
    for (const auto& c : cases)
    {
        PCCERT_CONTEXT pCert = LoadCertificate(strDir + "\\" + c.szFile);
        ASSERT_NE(nullptr, pCert) << c.szFile;
        CTraceCapture traces;
        EXPECT_EQ(c.dwExpected, static_cast<DWORD>(sec.CheckServerCertificate(pCert, c.szName, 0))) << c.szFile;
        if (c.szTrace)
            EXPECT_EQ(1u, traces.Count(c.szTrace)) << c.szFile;
        else
            EXPECT_TRUE(traces.Lines().empty()) << c.szFile;
        CertFreeCertificateContext(pCert);
    }
}

TEST(TlsPeer, SelfSignedServerConnectsWithTracedPolicyError)
{
    REQUIRE_PORT(nPort, "NV_TLS_SELF_PORT");
    CTraceCapture traces;
    CSession session(nPort);
    ASSERT_EQ(1, session.Connect("localhost"));

    EXPECT_TRUE(traces.Contains("PerformClientHandshake Status :0\n"));
    EXPECT_TRUE(traces.Contains("Handshake was successful\n"));
    EXPECT_TRUE(traces.Contains("Server subject: CN=localhost\n"));
    EXPECT_TRUE(traces.Contains("Server issuer: CN=localhost\n"));
    EXPECT_EQ(1u, traces.Count("Error 0x800b0109 (CERT_E_UNTRUSTEDROOT) returned by CertVerifyCertificateChainPolicy!\n"));
    EXPECT_EQ(1u, traces.Count("**** Error 0x800b0109 authenticating server credentials!\n"));
    EXPECT_EQ(1u, traces.Count("Protocol: "));
    EXPECT_EQ(1u, traces.Count("Key exchange strength: "));

    // A file served by -WWW: its reply ends with the server's close-notify.
    ASSERT_TRUE(session.Send("GET /hello.txt HTTP/1.0\r\n\r\n"));
    std::string strPlain;
    // The condition never holds, so Receive goes on until Decrypt answers something other than 0
    // or kMoreData, which here is the server's close-notify.
    EXPECT_EQ(kContextExpired, session.Receive(strPlain, [](const std::string&) { return false; }));
    EXPECT_NE(std::string::npos, strPlain.find("\r\n\r\nhello over tls\n")) << strPlain;

    // Drops the traces of the handshake and the transfer, so that the next match can only come
    // from this Disconnect. The session's destructor calls it once more, so a repeated call must
    // be allowed.
    traces.Clear();
    session.Security().Disconnect();
    EXPECT_TRUE(traces.Contains("Sending Close Notify\n"));
}

// The server sends its leaf only, so the chain runs to the CA in the root
// store. (Wine's chain engine leaves a chain untrusted when the server sends
// the CA as well, although the same CA is in the root store.)
TEST(TlsPeer, TrustedChainByHostName)
{
    REQUIRE_PORT(nPort, "NV_TLS_CA_PORT");
    // The CA has to be in place before the first connect, because the chain is judged during the
    // handshake.
    CTrustedCa ca(EnvText("NV_TLS_CERT_DIR") + "\\ca.der", L"Nivora Test CA");
    ASSERT_TRUE(ca.Added());

    const struct
    {
        const char* szHost;
        const char* szError;  // null: the chain is accepted
    } cases[] = {
        {"localhost", nullptr},
        {"otherhost", "Error 0x800b010f (CERT_E_CN_NO_MATCH) returned by CertVerifyCertificateChainPolicy!\n"},
    };
    for (const auto& c : cases)
    {
        CTraceCapture traces;
        CSession session(nPort);
        ASSERT_EQ(1, session.Connect(c.szHost)) << c.szHost;
        EXPECT_TRUE(traces.Contains("Server subject: CN=localhost\n")) << c.szHost;
        EXPECT_TRUE(traces.Contains("Server issuer: O=Nivora Tests, CN=Nivora Test CA\n")) << c.szHost;
        if (c.szError)
        {
            EXPECT_EQ(1u, traces.Count(c.szError)) << c.szHost << Joined(traces.Lines());
            EXPECT_EQ(1u, traces.Count("**** Error 0x800b010f authenticating server credentials!\n")) << c.szHost;
        }
        else
        {
            EXPECT_FALSE(traces.Contains("authenticating server credentials")) << c.szHost << Joined(traces.Lines());
        }
        // The connection works whatever the check said.
        ASSERT_TRUE(session.Send("PING\n"));
        std::string strPlain;
        // Waits for a length rather than for a text: the 4 bytes of "pong" could come in more than
        // one record.
        EXPECT_EQ(0, session.Receive(strPlain, [](const std::string& s) { return s.size() >= 4; }));
        EXPECT_EQ("pong", strPlain);
    }
}

// The issuer walk goes over the certificates that the server sent, and ends
// also when their names form a cycle.
TEST(TlsPeer, IssuerWalkOverTheSentCertificates)
{
    REQUIRE_PORT(nChainPort, "NV_TLS_CHAIN_PORT");
    REQUIRE_PORT(nCyclePort, "NV_TLS_CYCLE_PORT");
    REQUIRE_PORT(nLeafPort, "NV_TLS_CA_PORT");
    // The lower bounds show that the walk follows the certificates sent, none for a lone leaf and
    // at least two in the cycle. The upper bound of 16 shows that the cycle is cut off instead of
    // being traced without end.
    const struct
    {
        int nPort;
        size_t nMin, nMax;  // "CA subject" lines
    } cases[] = {{nLeafPort, 0, 0}, {nChainPort, 1, 1}, {nCyclePort, 2, 16}};
    for (const auto& c : cases)
    {
        CTraceCapture traces;
        CSession session(c.nPort);
        ASSERT_EQ(1, session.Connect("localhost")) << c.nPort;
        size_t nIssuers = traces.Count("CA subject: ");
        EXPECT_GE(nIssuers, c.nMin) << Joined(traces.Lines());
        EXPECT_LE(nIssuers, c.nMax) << Joined(traces.Lines());
        if (c.nPort == nChainPort)
        {
            EXPECT_TRUE(traces.Contains("CA subject: O=Nivora Tests, CN=Nivora Test CA\n"));
        }
    }
}

TEST(TlsPeer, MessagesBecomeRecordsOfAtMostTheRecordLimit)
{
    REQUIRE_PORT(nPort, "NV_TLS_PLAIN_PORT");
    CSession session(nPort);
    ASSERT_EQ(1, session.Connect("localhost"));

    // Nothing to send: no record, and the channel stays in step.
    CBuffer empty(64);
    // Encrypt replaces what the buffer held, even for an empty message. Decrypt differs here: it
    // appends.
    empty.Set("old", 3);
    EXPECT_EQ(SEC_E_OK, session.Security().Encrypt("", 0, &empty));
    EXPECT_EQ(0u, empty.Size());
    ASSERT_TRUE(session.Send("PING\n"));
    std::string strPong;
    ASSERT_EQ(0, session.Receive(strPong, [](const std::string& s) { return s.size() >= 4; }));
    EXPECT_EQ("pong", strPong);

    const unsigned nMax = 16384;  // the record limit of TLS
    // Sizes around the limit. Rounded up, 100 and 16384 give 1 record, 16385 gives 2 (32768 /
    // 16384) and 40000 gives 3.
    for (unsigned nLength : {100u, nMax, nMax + 1, 40000u})
    {
        // Each length starts the pattern at another position, so bytes left from an earlier round
        // would not match.
        std::string strData = Pattern(nLength, nLength);
        std::string strCommand = "ECHO " + std::to_string(nLength) + "\n";
        ASSERT_TRUE(session.Send(strCommand));
        // The message as one encryption: one record per 16384 bytes.
        CBuffer out(512);
        ASSERT_EQ(SEC_E_OK, session.Security().Encrypt(strData.data(), nLength, &out)) << nLength;
        std::vector<unsigned> lengths = RecordLengths(out.Data(), out.Size());
        EXPECT_EQ((nLength + nMax - 1) / nMax, lengths.size()) << nLength;
        // A payload is larger than its plain text; TLS 1.2 allows 2048 bytes on top. The
        // 0xFFFFFFFF mark of an incomplete run fails this check as well.
        for (unsigned n : lengths)
            EXPECT_LE(n, nMax + 2048) << nLength;
        ASSERT_TRUE(SendRaw(session.Socket(), out.Data(), out.Size()));

        std::string strPlain;
        ASSERT_EQ(0, session.Receive(strPlain, [&](const std::string& s) { return s.size() >= nLength; }))
            << nLength;
        // Compared inside EXPECT_TRUE, so that a failure prints the sizes and not thousands of
        // binary bytes.
        EXPECT_TRUE(strPlain == strData) << nLength << ": " << strPlain.size() << " bytes";
    }
}

TEST(TlsPeer, RecordsInTinySegments)
{
    REQUIRE_PORT(nPort, "NV_TLS_TRICKLE_PORT");
    CTraceCapture traces;
    CSession session(nPort);
    ASSERT_EQ(1, session.Connect("localhost"));
    // The server's flights came in many segments.
    EXPECT_GT(traces.Count("bytes of handshake data received"), 3u);

    std::string strData = Pattern(0, 3000);
    ASSERT_TRUE(session.Send("ECHO 3000\n" + strData));
    std::string strPlain;
    ASSERT_EQ(0, session.Receive(strPlain, [](const std::string& s) { return s.size() >= 3000; }));
    EXPECT_TRUE(strPlain == strData);
    // Proves that the partial-record path was taken; with whole records in each read the test
    // would show nothing about it.
    EXPECT_GT(session.m_nIncomplete, 10);
}

TEST(TlsPeer, TwoRecordsInOneRead)
{
    REQUIRE_PORT(nPort, "NV_TLS_PLAIN_PORT");
    CSession session(nPort);
    ASSERT_EQ(1, session.Connect("localhost"));
    ASSERT_TRUE(session.Send("TWO\n"));
    // Gives both records time to arrive, because the single recv below must return them together.
    // The record count then checks that it did, so a late record fails there and not in Decrypt.
    Sleep(300);

    char sz[4096];
    int n = recv(session.Socket(), sz, sizeof(sz), 0);
    ASSERT_GT(n, 0);
    ASSERT_EQ(2u, RecordLengths(sz, static_cast<unsigned>(n)).size()) << "both records in one read";
    CBuffer plain(64);
    // Text already in the buffer shows that Decrypt appends. A receive loop that gathers its data
    // over several calls depends on this.
    plain.Set("head|", 5);
    unsigned nUsed = 0;
    EXPECT_EQ(0, session.Security().Decrypt(sz, static_cast<unsigned>(n), &plain, &nUsed));
    // One call has to consume both records, not just the first.
    EXPECT_EQ(static_cast<unsigned>(n), nUsed);
    EXPECT_EQ("head|first record|second record", std::string(plain.Data(), plain.Size()));
}

TEST(TlsPeer, CloseNotifyBehindDataInOneRead)
{
    REQUIRE_PORT(nPort, "NV_TLS_PLAIN_PORT");
    CSession session(nPort);
    ASSERT_EQ(1, session.Connect("localhost"));
    ASSERT_TRUE(session.Send("CLOSE\n"));
    Sleep(300);

    char sz[4096];
    int n = recv(session.Socket(), sz, sizeof(sz), 0);
    ASSERT_GT(n, 0);
    ASSERT_EQ(2u, RecordLengths(sz, static_cast<unsigned>(n)).size());
    CBuffer plain(64);
    unsigned nUsed = 0;
    EXPECT_EQ(kContextExpired, session.Security().Decrypt(sz, static_cast<unsigned>(n), &plain, &nUsed));
    // The close-notify record counts as consumed too.
    EXPECT_EQ(static_cast<unsigned>(n), nUsed);
    EXPECT_EQ("data before close-notify", std::string(plain.Data(), plain.Size()));
}

TEST(TlsPeer, AppDataBundledWithTheHandshakeComesFirst)
{
    REQUIRE_PORT(nPort, "NV_TLS_BUNDLE_PORT");
    CTraceCapture traces;
    CSession session(nPort);
    ASSERT_EQ(1, session.Connect("localhost"));
    EXPECT_TRUE(traces.Contains("bytes of app data was bundled with handshake data\n"));
    // The bundled bytes left the socket during the handshake, and Receive begins with a recv. The
    // answer to this message is what lets that recv return.
    ASSERT_TRUE(session.Send("PING\n"));
    std::string strPlain;
    // 21 is the 17 bytes of "bundled-app-data|" plus the 4 of "pong".
    ASSERT_EQ(0, session.Receive(strPlain, [](const std::string& s) { return s.size() >= 21; }));
    EXPECT_EQ("bundled-app-data|pong", strPlain);
}

// The provider library is loaded once for the process: sessions on several
// threads at once all complete, and the provider stays loaded when every
// session has ended and released what it held. The driver runs this test in a
// process of its own, so that the threads' first handshakes race to load it.
TEST(TlsPeer, ProviderLoadedOnceForSessionsOnSeveralThreads)
{
    REQUIRE_PORT(nPort, "NV_TLS_PLAIN_PORT");
    const int kThreads = 8;
    const int kSessionsPerThread = 4;
    std::atomic<int> nStarted(0);
    std::atomic<int> nComplete(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back([&] {
            // Every thread begins its first handshake at about the same moment.
            ++nStarted;
            // Sleep(0) gives up the time slice, so the waiting threads do not hold back those that
            // have yet to start.
            while (nStarted.load() < kThreads)
                Sleep(0);
            for (int i = 0; i < kSessionsPerThread; ++i)
            {
                CSession session(nPort);
                // A failed session is only skipped here. It shows after the join, when fewer than
                // 8 * 4 = 32 are complete.
                if (session.Connect("localhost") != 1 || !session.Send("PING\n"))
                    continue;
                std::string strPlain;
                if (session.Receive(strPlain, [](const std::string& s) { return s.size() >= 4; }) == 0 &&
                    strPlain == "pong")
                    ++nComplete;
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(kThreads * kSessionsPerThread, nComplete.load());

    // By now every thread's sessions are destroyed. GetModuleHandleW takes no reference of its
    // own, so it does not keep the module loaded and there is nothing to free.
    HMODULE hProvider = GetModuleHandleW(L"secur32.dll");
    EXPECT_NE(nullptr, hProvider) << "the provider was freed with the last session";

    // A later session uses the same module.
    CSession session(nPort);
    ASSERT_EQ(1, session.Connect("localhost"));
    EXPECT_EQ(hProvider, GetModuleHandleW(L"secur32.dll"));
}

// The driver makes the server ask for a renegotiation once it has seen the
// line "ready". Wine's provider answers the request with SEC_I_RENEGOTIATE,
// and the new handshake then fails in InitializeSecurityContext with
// SEC_E_INTERNAL_ERROR: the receive ends with that status, without the line
// "after", and the failed channel stays failed and safe.
TEST(TlsPeer, RenegotiationRequest)
{
    REQUIRE_PORT(nPort, "NV_TLS_RENEG_PORT");
    CTraceCapture traces;
    // With the shorter timeout a server that stays silent ends Receive with a socket error instead
    // of the expected status.
    CSession session(nPort, 5000);
    ASSERT_EQ(1, session.Connect("localhost"));
    ASSERT_TRUE(session.Send("ready\n"));

    std::string strPlain;
    int r = session.Receive(strPlain, [](const std::string& s) { return s.find("after") != std::string::npos; });
    const std::string strTraces = Joined(traces.Lines());
    EXPECT_EQ(SEC_E_INTERNAL_ERROR, r) << std::hex << r << "\n" << strTraces;
    EXPECT_EQ("", strPlain);
    EXPECT_TRUE(traces.Contains("Server requested renegotiate!\n")) << strTraces;
    EXPECT_TRUE(traces.Contains("**** Error 0x80090304 returned by InitializeSecurityContext (2)\n")) << strTraces;

    CBuffer out(64);
    // After the failed handshake both record calls must answer with an error at once, even though
    // the TCP connection may still be open.
    EXPECT_EQ(SEC_E_INVALID_HANDLE, session.Security().Encrypt("x", 1, &out));
    char sz[] = "\x17\x03\x03\x00\x01x";
    unsigned nUsed = 0;
    EXPECT_EQ(SEC_E_INVALID_HANDLE, session.Security().Decrypt(sz, 6, &out, &nUsed));

    traces.Clear();
    session.Security().Disconnect();
    EXPECT_FALSE(traces.Contains("ApplyControlToken")) << "no close-notify on a failed channel";
}

// Input that ends at an inaccessible page: a read behind the bytes given
// faults the test.
class CGuardedInput
{
public:
    explicit CGuardedInput(size_t nMax)
    {
        SYSTEM_INFO si;
        GetSystemInfo(&si);
        m_nPage = si.dwPageSize;
        // Rounds up to whole pages, since protection works by page. With pages of 4096, a maximum
        // of 5000 gives 8192 bytes of room and an allocation of 12288, whose last page is made
        // inaccessible.
        m_nRoom = (nMax + m_nPage - 1) / m_nPage * m_nPage;
        m_pBase = static_cast<char*>(VirtualAlloc(nullptr, m_nRoom + m_nPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        DWORD dwOld;
        if (m_pBase)
            VirtualProtect(m_pBase + m_nRoom, m_nPage, PAGE_NOACCESS, &dwOld);
    }
    ~CGuardedInput()
    {
        // MEM_RELEASE requires a size of 0 and frees the whole reservation, guard page included.
        if (m_pBase)
            VirtualFree(m_pBase, 0, MEM_RELEASE);
    }
    bool Ok() const { return m_pBase != nullptr; }
    // Places the kept rest and the new bytes so that they end at the guard page.
    char* Place(const char* pRest, size_t nRest, const char* pNew, size_t nNew)
    {
        // nRest + nNew must not exceed the maximum given to the constructor. With 8192 bytes of
        // room, a rest of 100 and 900 new bytes start at 7192 and end exactly at the guard page.
        char* p = m_pBase + m_nRoom - (nRest + nNew);
        // The rest usually lies in this same area, from the previous placement, so it has to move
        // before the new bytes are copied. In the example it goes from 8092 to 7192, and the new
        // bytes then fill 7292 to 8191, over its old place.
        std::memmove(p, pRest, nRest);
        std::memcpy(p + nRest, pNew, nNew);
        return p;
    }

private:
    size_t m_nPage = 4096;
    size_t m_nRoom = 0;
    char* m_pBase = nullptr;
};

// Feeds a captured run of records to Decrypt in chunks as a receive loop
// does; answers the last result. The kept rest moves with every chunk.
int FeedInChunks(CSecurity& sec, const std::string& raw, std::mt19937& rng, CBuffer& plain, int& nCalls)
{
    // The rest and the new chunk are both parts of raw, so together they never need more than its
    // size.
    CGuardedInput input(raw.size() + 1);
    if (!input.Ok())
        return -3;
    const char* pRest = nullptr;
    size_t nRest = 0;
    size_t nPos = 0;
    // An empty run never enters the loop and answers 0 with no calls.
    int r = 0;
    nCalls = 0;
    while (nPos < raw.size())
    {
        // About one chunk in four has 1 to 7 bytes, which cuts through record headers; the others
        // have up to 6000. The order of the draws from rng is what lets a seed repeat a run, so an
        // added draw changes all that follow.
        std::uniform_int_distribution<size_t> chunk(1, rng() % 4 == 0 ? 7 : 6000);
        size_t nNew = std::min(chunk(rng), raw.size() - nPos);
        char* p = input.Place(pRest, nRest, raw.data() + nPos, nNew);
        nPos += nNew;
        unsigned nLen = static_cast<unsigned>(nRest + nNew);
        unsigned nUsed = 0xFFFFFFFF;
        r = sec.Decrypt(p, nLen, &plain, &nUsed);
        ++nCalls;
        if (nUsed > nLen)
            return -2;
        // An error or the close-notify ends the feeding, even if raw has bytes left.
        if (r != kMoreData && r != 0)
            return r;
        // 0 means that no partial record is left, so everything given must have been used. The
        // negative answers -2, -3 and -4 are this function's own.
        if (r == 0 && nUsed != nLen)
            return -4;
        // Points into the input area and stays valid until the next Place moves the rest.
        pRest = p + nUsed;
        nRest = nLen - nUsed;
    }
    return r;
}

TEST(TlsRecords, SeededRandomSplitsAndDamage)
{
    REQUIRE_PORT(nPort, "NV_TLS_PLAIN_PORT");
    // Without a seed in the environment a fixed one is used, so that a plain run repeats. The seed
    // is part of each failure message.
    unsigned nSeed = EnvInt("NV_TLS_SEED") ? static_cast<unsigned>(EnvInt("NV_TLS_SEED")) : 20240611u;
    std::mt19937 rng(nSeed);
    enum Damage { kNone, kFlip, kTruncate, kInsert, kGarbage };
    // Indexed by Damage, so it must keep the order of the enum.
    const char* names[] = {"none", "flip", "truncate", "insert", "garbage"};

    for (int nSession = 0; nSession < 25; ++nSession)
    {
        // Goes round the five kinds, so 25 sessions run each of them five times.
        Damage damage = static_cast<Damage>(nSession % 5);
        SCOPED_TRACE("seed " + std::to_string(nSeed) + " session " + std::to_string(nSession) + " damage " +
                     names[damage]);

        std::vector<unsigned> sizes;
        unsigned nRecords = 1 + rng() % 12;
        size_t nTotal = 0;
        std::string strCommand = "RECORDS";
        for (unsigned i = 0; i < nRecords; ++i)
        {
            // A third of the records are tiny, 1 to 40 bytes. None exceeds 16384, so each fits a
            // single TLS record, and sizes[i] and lengths[i] describe the same one.
            unsigned n = rng() % 3 == 0 ? 1 + rng() % 40 : 1 + rng() % 16384;
            sizes.push_back(n);
            nTotal += n;
            strCommand += " " + std::to_string(n);
        }
        CSession session(nPort);
        ASSERT_EQ(1, session.Connect("localhost"));
        ASSERT_TRUE(session.Send(strCommand + "\n"));
        std::string raw = session.ReceiveRaw();
        // Taken before the damage, so the lengths describe the stream as it was sent. The
        // truncation check below relies on that.
        std::vector<unsigned> lengths = RecordLengths(raw.data(), static_cast<unsigned>(raw.size()));
        ASSERT_EQ(nRecords + 1, lengths.size()) << "the records and the close-notify";

        switch (damage)
        {
        case kNone:
            break;
        case kFlip:
            // The mask is between 1 and 255, never 0, so the byte is certain to change.
            raw[rng() % raw.size()] ^= static_cast<char>(1 + rng() % 255);
            break;
        case kTruncate:
            // The new size is between 0 and one less than the old one: at least a byte is lost,
            // and possibly everything.
            raw.resize(rng() % raw.size());
            break;
        case kInsert:
        {
            std::string junk(1 + rng() % 64, '\0');
            for (char& ch : junk)
                ch = static_cast<char>(rng());
            // The position is below the size, so at least one original byte follows the junk.
            raw.insert(rng() % raw.size(), junk);
            break;
        }
        case kGarbage:
            for (char& ch : raw)
                ch = static_cast<char>(rng());
            break;
        }

        CBuffer plain(8192);
        int nCalls = 0;
        int r = FeedInChunks(session.Security(), raw, rng, plain, nCalls);
        // Each call brings at least one new byte. More calls than bytes would mean that the
        // feeding made no progress.
        EXPECT_LE(nCalls, static_cast<int>(raw.size()));
        std::string strPlain(plain.Data(), plain.Size());
        // Never data that the server did not send, never twice.
        ASSERT_LE(strPlain.size(), nTotal);
        // Damage may cut the output short, but what came out must match the stream from its first
        // byte on.
        EXPECT_TRUE(strPlain == Pattern(0, strPlain.size())) << "output is a prefix of the stream";

        if (damage == kNone)
        {
            EXPECT_EQ(kContextExpired, r);
            EXPECT_EQ(nTotal, strPlain.size());
        }
        else if (damage == kTruncate)
        {
            // A cut inside a record leaves Decrypt asking for more, while a cut at a record's end,
            // or one that leaves nothing, gives 0.
            EXPECT_TRUE(r == kMoreData || r == 0 || r == kContextExpired) << std::hex << r;
            // Exactly the records that arrived whole.
            size_t nWhole = 0, nEnd = 0;
            // With payloads of 100 and 200 the records end at 105 and 310. If raw was cut to 300,
            // only sizes[0] counts. The loop stops before the close-notify, which carries no data.
            for (unsigned i = 0; i < nRecords; ++i)
            {
                nEnd += 5 + lengths[i];
                if (nEnd <= raw.size())
                    nWhole += sizes[i];
            }
            EXPECT_EQ(nWhole, strPlain.size());
        }
        else if (damage == kGarbage)
        {
            // Random bytes must not pass for an orderly close, nor yield any plain text.
            EXPECT_NE(kContextExpired, r);
            EXPECT_EQ(0u, strPlain.size());
        }
    }
}

} // namespace
