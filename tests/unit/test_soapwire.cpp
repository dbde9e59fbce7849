// The ONVIF client, the ONVIF read-out and the ONVIF commands against a
// scripted device on loopback inside this process: the logins (UsernameToken
// with the device's clock, HTTP Digest MD5 and SHA-256, refused and missing
// logins, Basic-only devices), the failures and their codes, the bytes on the
// wire, the proxy tunnel, the record a read-out fills and what each command
// sends.
#include "platform.h"
#include "base64.h"
#include "deviceinfo_onvif.h"
#include "httpdigest.h"
#include "httprequest.h"
#include "onvifcrypto.h"
#include "onvifmanage.h"
#include "searchobject.h"
#include "textutil.h"
#include "winsockstart.h"

#include "comstate.h"
#include "tracecapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---------------------------------------------------------------- the peer

struct REQUEST
{
    std::string sLine;    // request line
    std::string sHeader;  // header lines, each ending in CR LF
    std::string sBody;

    // The lookup is case-sensitive and wants the name, a colon and exactly one space. A missing
    // header and one with an empty value both give an empty string, so a caller can't tell them
    // apart.
    std::string Header(const char* szName) const
    {
        const std::string sKey = std::string("\r\n") + szName + ": ";
        // The added CR LF makes the first header look like the others. The key then matches only
        // at the start of a line, so a search for "Content-Type" doesn't stop at a longer name
        // that ends in it.
        const std::string s = "\r\n" + sHeader;
        const size_t n = s.find(sKey);
        if (n == std::string::npos)
            return std::string();
        const size_t nStart = n + sKey.size();
        // The value runs to the next CR LF. Read keeps the line end of the last header in sHeader,
        // so this search finds an end there as well.
        return s.substr(nStart, s.find("\r\n", nStart) - nStart);
    }
    // The operation named by the content type's action.
    std::string Action() const
    {
        const std::string sType = Header("Content-Type");
        const std::string sKey = "action=\"http://www.onvif.org/ver10/device/wsdl/";
        const size_t n = sType.find(sKey);
        if (n == std::string::npos)
            return std::string();
        return sType.substr(n + sKey.size(), sType.find('"', n + sKey.size()) - n - sKey.size());
    }
    // The text of the first element with this qualified name.
    std::string Element(const std::string& sName) const
    {
        // An absent element gives "(none)" rather than an empty string, so a test can tell it from
        // an element that is there but empty. The text comes back raw: entities stay escaped and
        // nested markup stays in.
        size_t nOpen = 0;
        for (;; ++nOpen) {
            nOpen = sBody.find("<" + sName, nOpen);
            if (nOpen == std::string::npos)
                return "(none)";
            // The character after the name must end it. Without this check a search for
            // "wsse:Security" would also stop at an element whose name merely starts that way; on
            // a mismatch the loop moves on by one character.
            const char c = sBody[nOpen + 1 + sName.size()];
            if (c == '>' || c == ' ' || c == '/')
                break;
        }
        // The text starts after the next '>', not right after the name, so attributes on the
        // opening tag are skipped.
        const size_t nStart = sBody.find('>', nOpen) + 1;
        return sBody.substr(nStart, sBody.find("</" + sName + ">", nStart) - nStart);
    }
};

// The order of the fields matters: the tables below write {HttpReply(...)} as an aggregate, which
// sets sBytes and leaves the delay at 0 and bClose at false. A new field placed first would break
// them.
struct ANSWER
{
    std::string sBytes;
    DWORD dwDelay = 0;    // ms before the answer
    bool bClose = false;  // close without an answer
};

// Accepts on 127.0.0.1, one thread per connection; a CONNECT is answered
// 200 and the connection then carries the tunnelled request.
class CScriptedPeer
{
public:
    // The function runs on the connection threads, possibly on several at once, so it has to guard
    // whatever it shares. CDevice does that with its own lock.
    explicit CScriptedPeer(std::function<ANSWER(const REQUEST&)> fnAnswer) : m_fnAnswer(std::move(fnAnswer))
    {
        WSADATA wsa;
        StartWinsock(&wsa);
        // The event is manual-reset: once set it stays set, so it ends the accept loop and also
        // the delayed answer of each connection that waits on it.
        m_hStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_listen = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // The port is left at 0, so the system picks a free one at bind and getsockname reads it
        // back below. Tests can then run side by side without a fixed port.
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(m_listen, 16);
        int nLength = sizeof(addr);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &nLength);
        m_nPort = ntohs(addr.sin_port);
        // The thread starts last, in the constructor's body. By then the socket listens, the port
        // is known and the members declared after m_acceptor, such as the lock and the request
        // list, are constructed.
        m_acceptor = std::thread([this] { AcceptLoop(); });
    }
    // The order counts. The acceptor is joined first so that m_connections no longer grows while
    // it is walked, and the event is closed only after the connection threads, which may still
    // wait on it, have ended.
    ~CScriptedPeer()
    {
        SetEvent(m_hStop);
        m_acceptor.join();
        closesocket(m_listen);
        for (std::thread& t : m_connections)
            t.join();
        CloseHandle(m_hStop);
        EndWinsock();
    }

    unsigned short Port() const { return m_nPort; }
    std::string Url(const char* szPath = "/onvif/device_service") const
    {
        return "http://127.0.0.1:" + std::to_string(m_nPort) + szPath;
    }
    // Returns a copy taken under the lock, so a test can go through it, or keep it for a later
    // comparison, while connections are still adding requests.
    std::vector<REQUEST> Requests()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_requests;
    }
    std::vector<std::string> Actions()
    {
        std::vector<std::string> actions;
        // A CONNECT carries no action in a content type, so it is recognised by its request line
        // and listed under its own name.
        for (const REQUEST& r : Requests())
            actions.push_back(r.sLine.compare(0, 8, "CONNECT ") == 0 ? "CONNECT" : r.Action());
        return actions;
    }
    // The largest number of requests that were being answered at the same moment. A value of 1
    // shows that the client side never overlapped two of them.
    int MaxInFlight() const { return m_nMaxInFlight; }

private:
    void AcceptLoop()
    {
        while (WaitForSingleObject(m_hStop, 0) == WAIT_TIMEOUT) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(m_listen, &set);
            // The wait is cut into pieces of 50 ms so that the loop gets back to the stop event. A
            // blocking accept would leave the destructor waiting in join for a client that never
            // comes.
            timeval tv = {0, 50000};
            if (select(0, &set, nullptr, nullptr, &tv) <= 0)
                continue;
            SOCKET s = accept(m_listen, nullptr, nullptr);
            if (s == INVALID_SOCKET)
                continue;
            // Only this thread appends to the vector. Finished threads stay in it until the
            // destructor joins them, because destroying a joinable std::thread would end the
            // process.
            m_connections.emplace_back([this, s] { Serve(s); });
        }
    }

    // One request from the connection; false when it closed first.
    bool Read(SOCKET s, std::string& sPending, REQUEST& request)
    {
        // The pending bytes are examined before anything is received: a request that arrived
        // together with the one before it is already there, and a recv at that point could wait
        // for bytes nobody sends.
        for (;;) {
            const size_t nEnd = sPending.find("\r\n\r\n");
            if (nEnd != std::string::npos) {
                // The + 2 keeps the CR LF of the last header line, which Header needs to find the
                // end of that value. The blank line itself is left out.
                const std::string sHead = sPending.substr(0, nEnd + 2);
                request.sLine = sHead.substr(0, sHead.find("\r\n"));
                request.sHeader = sHead.substr(request.sLine.size() + 2);
                // Without a Content-Length the text is empty and strtoul gives 0, so a CONNECT is
                // complete as soon as its head is.
                const size_t nLength = strtoul(request.Header("Content-Length").c_str(), nullptr, 10);
                // The 4 stands for the CR LF CR LF after the head. With nEnd at 100 and a length
                // of 20 the request is whole at 124 bytes; with fewer, the loop receives more and
                // parses the head again.
                if (sPending.size() >= nEnd + 4 + nLength) {
                    request.sBody = sPending.substr(nEnd + 4, nLength);
                    // Only the bytes of this request are removed. What follows them belongs to the
                    // next request on the connection and is kept for the next call.
                    sPending.erase(0, nEnd + 4 + nLength);
                    return true;
                }
            }
            char buf[8192];
            const int n = recv(s, buf, sizeof(buf), 0);
            // 0 means the client has closed, a negative value an error, which includes the receive
            // timeout set in Serve. An incomplete request is dropped in either case.
            if (n <= 0)
                return false;
            sPending.append(buf, static_cast<size_t>(n));
        }
    }

    void Serve(SOCKET s)
    {
        // Winsock takes this timeout as a DWORD in milliseconds. It bounds how long a silent
        // client can hold this thread, and with it the join in the destructor.
        DWORD dwTimeout = 10000;
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwTimeout), sizeof(dwTimeout));
        // Kept outside the loop so that bytes received after a CONNECT aren't lost before the
        // tunnelled request is read.
        std::string sPending;
        REQUEST request;
        while (Read(s, sPending, request)) {
            // A request counts as in flight from the moment it has been read completely until just
            // before its answer is sent.
            const int nNow = ++m_nInFlight;
            // Raises the maximum without a lock. When another thread changes it first, the
            // exchange fails and loads the new value into nMax; the loop tries again only while
            // nNow is still larger. With nNow 2 and a stored 1 it stores 2, with a stored 3 it
            // stops.
            for (int nMax = m_nMaxInFlight; nNow > nMax && !m_nMaxInFlight.compare_exchange_weak(nMax, nNow);)
                ;
            {
                // The request is recorded before it is answered, so a test that has its reply
                // finds the request in Requests(). The lock is released before the answer function
                // is called.
                std::lock_guard<std::mutex> lock(m_lock);
                m_requests.push_back(request);
            }
            if (request.sLine.compare(0, 8, "CONNECT ") == 0) {
                // The tunnel set-up ends its count here. The request that follows on the same
                // connection is counted by itself in the next pass.
                --m_nInFlight;
                const char kEstablished[] = "HTTP/1.0 200 Connection established\r\n\r\n";
                send(s, kEstablished, sizeof(kEstablished) - 1, 0);
                continue;
            }
            const ANSWER answer = m_fnAnswer(request);
            if (answer.dwDelay)
                WaitForSingleObject(m_hStop, answer.dwDelay);
            // Counted down before the send. Once the client has the reply it may send its next
            // request on a new connection, and that one would otherwise seem to overlap with this
            // one.
            --m_nInFlight;
            if (!answer.bClose)
                send(s, answer.sBytes.data(), static_cast<int>(answer.sBytes.size()), 0);
            // One answer per connection, which is what HttpReply announces with "Connection:
            // close". Only a CONNECT keeps the loop going.
            break;
        }
        // Ends the sending side after the queued bytes, so the client sees an orderly end of the
        // stream. With bClose nothing was sent, and the client sees a close without a reply.
        shutdown(s, SD_SEND);
        closesocket(s);
    }

    std::function<ANSWER(const REQUEST&)> m_fnAnswer;
    HANDLE m_hStop;
    SOCKET m_listen;
    unsigned short m_nPort = 0;
    std::thread m_acceptor;
    std::vector<std::thread> m_connections;
    // Guards m_requests, which the connection threads write and the tests read. The counters are
    // atomic and do without it.
    std::mutex m_lock;
    std::vector<REQUEST> m_requests;
    std::atomic<int> m_nInFlight{0};
    std::atomic<int> m_nMaxInFlight{0};
};

// ---------------------------------------------------------------- a device

std::string HttpReply(int nStatus, const std::string& sBody, const std::string& sExtra = "")
{
    // The length is taken from the body, so a test that wants a reply cut short has to cut the
    // finished text. sExtra must hold whole header lines, each with its CR LF, or it would run
    // into Content-Length.
    return "HTTP/1.1 " + std::to_string(nStatus) + " X\r\nContent-Type: application/soap+xml; charset=utf-8\r\n" +
           sExtra + "Content-Length: " + std::to_string(sBody.size()) + "\r\nConnection: close\r\n\r\n" + sBody;
}

std::string Envelope(const std::string& sBody)
{
    // The XML declaration at the front is 38 characters long, and the document type cases remove
    // it with substr(38). Changing it means changing them as well. The prefixes tds, tt and ter
    // declared here are the ones the bodies below rely on.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\""
           " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:tt=\"http://www.onvif.org/ver10/schema\""
           " xmlns:ter=\"http://www.onvif.org/ver10/error\"><env:Body>" +
           sBody + "</env:Body></env:Envelope>";
}

std::string Fault(const char* szCode, const char* szSubcode)
{
    // The prefixes env and ter get their namespaces from Envelope. The subcode, not the HTTP
    // status, is what makes a fault a refused login: the failure table sends NotAuthorized with
    // 400, 500 and 200.
    return Envelope(std::string("<env:Fault><env:Code><env:Value>env:") + szCode +
                    "</env:Value><env:Subcode><env:Value>ter:" + szSubcode +
                    "</env:Value></env:Subcode></env:Code><env:Reason><env:Text xml:lang=\"en\">x</env:Text>"
                    "</env:Reason></env:Fault>");
}

std::string Base64Decode(const std::string& s)
{
    DWORD cb = 0;
    // The first call has no buffer and only asks for the size; the second one fills the string.
    // The result is binary and may hold NUL bytes, so its size counts and not a terminator.
    CryptStringToBinaryA(s.c_str(), static_cast<DWORD>(s.size()), CRYPT_STRING_BASE64, nullptr, &cb, nullptr, nullptr);
    std::string sOut(cb, '\0');
    if (cb)
        CryptStringToBinaryA(s.c_str(), static_cast<DWORD>(s.size()), CRYPT_STRING_BASE64,
                             reinterpret_cast<BYTE*>(&sOut[0]), &cb, nullptr, nullptr);
    return sOut;
}

// name="value" or name=value of an Authorization value.
std::string Param(const std::string& sValue, const char* szName)
{
    const std::string sKey = std::string(szName) + "=";
    size_t n = 0;
    while ((n = sValue.find(sKey, n)) != std::string::npos) {
        // The name must stand at the start or after a space or comma. A search for "nonce" in
        // cnonce="x", nonce="y" thus passes over the "nonce=" inside "cnonce" and returns y.
        if (n == 0 || sValue[n - 1] == ' ' || sValue[n - 1] == ',')
            break;
        ++n;
    }
    if (n == std::string::npos)
        return "(none)";
    n += sKey.size();
    if (sValue[n] == '"')
        return sValue.substr(n + 1, sValue.find('"', n + 1) - n - 1);
    // An unquoted value such as nc=00000001 ends at the comma. For the last parameter find gives
    // npos, and substr then takes everything up to the end.
    return sValue.substr(n, sValue.find(',', n) - n);
}

time_t ParseCreated(const std::string& s)
{
    SYSTEMTIME st = {};
    // Takes the form 2024-05-06T07:08:09Z. Anything that doesn't yield six numbers gives 0, that
    // is 1970, which Authorized then sees as far off the device's clock and refuses.
    if (sscanf(s.c_str(), "%4hu-%2hu-%2huT%2hu:%2hu:%2huZ", &st.wYear, &st.wMonth, &st.wDay, &st.wHour, &st.wMinute,
               &st.wSecond) != 6)
        return 0;
    FILETIME ft;
    SystemTimeToFileTime(&st, &ft);
    // A FILETIME counts steps of 100 ns from 1601. The constant is the distance to 1970 in those
    // steps, and the division by ten million turns the rest into seconds, comparable with time().
    return static_cast<time_t>(((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) -
                                116444736000000000ull) / 10000000ull);
}

// Three interfaces, of which only the last can be set: eth1 is disabled, eth2 has its IPv4 part
// disabled, eth<0> has two fixed addresses. The first one still supplies the MAC of a read-out.
// The opening tag is 34 characters long, which the substr(34) calls below depend on.
const char kInterfaces[] =
    "<tds:GetNetworkInterfacesResponse>"
    "<tds:NetworkInterfaces token=\"eth1\"><tt:Enabled>false</tt:Enabled>"
    "<tt:Info><tt:HwAddress>00:0f:7c:11:22:33</tt:HwAddress></tt:Info>"
    "<tt:IPv4><tt:Enabled>true</tt:Enabled><tt:Config><tt:Manual><tt:Address>10.0.0.5</tt:Address>"
    "<tt:PrefixLength>8</tt:PrefixLength></tt:Manual><tt:DHCP>false</tt:DHCP></tt:Config></tt:IPv4>"
    "</tds:NetworkInterfaces>"
    "<tds:NetworkInterfaces token=\"eth2\"><tt:Enabled>true</tt:Enabled>"
    "<tt:IPv4><tt:Enabled>false</tt:Enabled><tt:Config><tt:Manual><tt:Address>10.0.0.6</tt:Address>"
    "<tt:PrefixLength>8</tt:PrefixLength></tt:Manual><tt:DHCP>false</tt:DHCP></tt:Config></tt:IPv4>"
    "</tds:NetworkInterfaces>"
    "<tds:NetworkInterfaces token=\"eth&lt;0&gt;\"><tt:Enabled>true</tt:Enabled>"
    "<tt:IPv4><tt:Enabled>true</tt:Enabled><tt:Config>"
    "<tt:Manual><tt:Address>172.16.0.1</tt:Address><tt:PrefixLength>16</tt:PrefixLength></tt:Manual>"
    "<tt:Manual><tt:Address>192.168.0.10</tt:Address><tt:PrefixLength>20</tt:PrefixLength></tt:Manual>"
    "<tt:DHCP>false</tt:DHCP></tt:Config></tt:IPv4></tds:NetworkInterfaces>"
    "</tds:GetNetworkInterfacesResponse>";

// HTTP lists two ports, and the read-out is expected to take the first, 8080. RTSP is disabled and
// has no port, yet 554 is expected for it.
const char kProtocols[] =
    "<tds:GetNetworkProtocolsResponse>"
    "<tds:NetworkProtocols><tt:Name>HTTP</tt:Name><tt:Enabled>true</tt:Enabled><tt:Port>8080</tt:Port>"
    "<tt:Port>80</tt:Port></tds:NetworkProtocols>"
    "<tds:NetworkProtocols><tt:Name>RTSP</tt:Name><tt:Enabled>false</tt:Enabled></tds:NetworkProtocols>"
    "</tds:GetNetworkProtocolsResponse>";

// An ONVIF device as the standard describes it, checking what it gets.
class CDevice
{
public:
    // Authorized handles both Digest kinds in its default branch, so a further enumerator without
    // a case of its own would be treated as Digest with MD5.
    enum AUTH { AUTH_NONE, AUTH_TOKEN, AUTH_DIGEST_MD5, AUTH_DIGEST_SHA256, AUTH_BASIC };

    // llClock is how many seconds the device's clock runs ahead of this machine's, negative for
    // behind. It shifts both the time the device reports and the time it checks a token against.
    explicit CDevice(AUTH eAuth, const std::string& sPassword = "s3cret", long long llClock = 0)
        : m_eAuth(eAuth), m_sPassword(sPassword), m_llClock(llClock),
          m_peer([this](const REQUEST& r) { return Answer(r); })
    {
    }

    // Compared with the raw text of the Username element. A name with markup characters must
    // therefore be stored here in its escaped form, as the test with a&lt;b&gt; does.
    std::string sUser = "admin";
    std::string sInterfaces = kInterfaces;
    std::string sProtocols = kProtocols;
    std::string sModel = "NV-Onvif 1";
    bool bRebootNeeded = false;
    // Answers in place of the device's for one operation.
    std::map<std::string, ANSWER> overrides;
    // The connection thread only collects its findings here, and the test looks at them once the
    // client has returned.
    std::vector<std::string> problems;  // what the device found wrong
    // Held for the whole of Answer, so the device handles one request at a time. A test that
    // changes the interfaces after the first request takes it too. The delay of an answer is
    // waited out in Serve, after this lock is released.
    std::mutex lock;

    CScriptedPeer& Peer() { return m_peer; }
    std::string Url() const { return m_peer.Url(); }

private:
    ANSWER Answer(const REQUEST& r)
    {
        std::lock_guard<std::mutex> guard(lock);
        const std::string sAction = r.Action();
        const std::string kType = "application/soap+xml; charset=utf-8; action=\"";
        // Only the start up to the opening quote of the action is compared, since the rest differs
        // between operations. A mismatch is noted, and the request is answered all the same.
        if (r.Header("Content-Type").compare(0, kType.size(), kType) != 0)
            problems.push_back("content type " + r.Header("Content-Type"));
        if (r.sLine.compare(0, 5, "POST ") != 0)
            problems.push_back("request line " + r.sLine);
        if (r.Header("Authorization").compare(0, 6, "Basic ") == 0)
            problems.push_back("Basic credentials");
        if (r.sBody.find("xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"") == std::string::npos)
            problems.push_back("no SOAP 1.2 envelope");
        // Overrides come before the login check, so such an answer is given whatever credentials
        // the request carries. They are keyed by action and also work for the clock request.
        auto it = overrides.find(sAction);
        if (it != overrides.end())
            return it->second;
        // The clock is given to anyone. The client needs the device's time before it can build a
        // token, so asking for a login here would leave it no way to start.
        if (sAction != "GetSystemDateAndTime") {
            ANSWER refused;
            if (!Authorized(r, refused))
                return refused;
        }
        ANSWER a;
        a.sBytes = HttpReply(200, Envelope(Body(r, sAction)));
        return a;
    }

    std::string Body(const REQUEST& r, const std::string& sAction)
    {
        if (sAction == "GetSystemDateAndTime") {
            SYSTEMTIME st;
            FILETIME ft;
            GetSystemTimeAsFileTime(&ft);
            // Seconds become steps of 100 ns. A negative offset wraps round as an unsigned number,
            // and the sum wraps back: -7200 subtracts 72,000,000,000 steps, two hours.
            ULONGLONG q = (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) +
                          static_cast<ULONGLONG>(m_llClock * 10000000);
            ft.dwLowDateTime = static_cast<DWORD>(q);
            ft.dwHighDateTime = static_cast<DWORD>(q >> 32);
            FileTimeToSystemTime(&ft, &st);
            char sz[512];
            // The numbers go out without leading zeros, so 07:05 is sent as Hour 7 and Minute 5,
            // and the client has to read them as integers.
            snprintf(sz, sizeof(sz),
                     "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:DateTimeType>Manual"
                     "</tt:DateTimeType><tt:DaylightSavings>false</tt:DaylightSavings><tt:UTCDateTime><tt:Time>"
                     "<tt:Hour>%u</tt:Hour><tt:Minute>%u</tt:Minute><tt:Second>%u</tt:Second></tt:Time><tt:Date>"
                     "<tt:Year>%u</tt:Year><tt:Month>%u</tt:Month><tt:Day>%u</tt:Day></tt:Date></tt:UTCDateTime>"
                     "</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>",
                     st.wHour, st.wMinute, st.wSecond, st.wYear, st.wMonth, st.wDay);
            return sz;
        }
        if (sAction == "GetNetworkInterfaces")
            return sInterfaces;
        if (sAction == "GetNetworkProtocols")
            return sProtocols;
        if (sAction == "GetDeviceInformation")
            return "<tds:GetDeviceInformationResponse><tds:Manufacturer>Nivora</tds:Manufacturer><tds:Model>" + sModel +
                   "</tds:Model><tds:FirmwareVersion>1</tds:FirmwareVersion><tds:SerialNumber>2</tds:SerialNumber>"
                   "<tds:HardwareId>3</tds:HardwareId></tds:GetDeviceInformationResponse>";
        if (sAction == "SetNetworkInterfaces")
            return std::string("<tds:SetNetworkInterfacesResponse><tds:RebootNeeded>") +
                   (bRebootNeeded ? "true" : "false") + "</tds:RebootNeeded></tds:SetNetworkInterfacesResponse>";
        if (sAction == "SetSystemFactoryDefault")
            return "<tds:SetSystemFactoryDefaultResponse/>";
        if (sAction == "SystemReboot")
            return "<tds:SystemRebootResponse><tds:Message>Rebooting</tds:Message></tds:SystemRebootResponse>";
        // An operation the device doesn't know is recorded as a problem as well as answered with a
        // fault, so a test notices it even where it expects a failure.
        problems.push_back("unknown action " + sAction);
        return Fault("Receiver", "ActionNotSupported");
    }

    // The refusal is filled in before the checks, so each return false below has a matching answer
    // ready. The caller ignores it when the result is true.
    bool Authorized(const REQUEST& r, ANSWER& refused)
    {
        switch (m_eAuth) {
        case AUTH_NONE:
            return true;
        case AUTH_BASIC:
            // No credentials are accepted in this mode, and the only scheme offered is Basic.
            // Answer reports a problem if the client actually sends Basic.
            refused.sBytes = HttpReply(401, "", "WWW-Authenticate: Basic realm=\"device\"\r\n");
            return false;
        case AUTH_TOKEN: {
            refused.sBytes = HttpReply(400, Fault("Sender", "NotAuthorized"));
            // A request without a token gives "(none)" here, which differs from the user name, so
            // it is refused without being noted as a problem.
            if (r.Element("wsse:Username") != sUser)
                return false;
            const std::string sCreated = r.Element("wsu:Created");
            // The digest is worked out again from the nonce and the time the client sent and the
            // password the device knows. A wrong password only shows as a different digest at the
            // end.
            const std::string sExpected = PasswordDigestOf(r.Element("wsse:Nonce"), sCreated);
            // Compares Created with the device's clock, not with this machine's. On a device an
            // hour ahead, a client that ignores the offset gives -3600 here, which is noted and
            // refused; up to 30 s either way passes.
            const long long llSkew = static_cast<long long>(ParseCreated(sCreated)) - (time(nullptr) + m_llClock);
            if (llSkew > 30 || llSkew < -30) {
                problems.push_back("Created off the device's clock by " + std::to_string(llSkew) + " s");
                return false;
            }
            return r.Element("wsse:Password") == sExpected;
        }
        default: {
            const bool bSha = m_eAuth == AUTH_DIGEST_SHA256;
            // The nonce is the same in every challenge, so a client may keep using it for later
            // requests while it raises its count.
            refused.sBytes = HttpReply(
                401, "",
                std::string("WWW-Authenticate: Digest realm=\"onvif\", qop=\"auth\", algorithm=") +
                    (bSha ? "SHA-256" : "MD5") + ", nonce=\"" + m_sNonce + "\", opaque=\"op\"\r\n");
            const std::string sAuthorization = r.Header("Authorization");
            // The first try carries no Digest line and ends here with the challenge, which is why
            // a Digest login costs one request more than a token.
            if (sAuthorization.compare(0, 7, "Digest ") != 0)
                return false;
            // A client that has switched to Digest must leave the token out of the body. The
            // request is still checked, but the finding fails the tests that look at problems.
            if (r.sBody.find("wsse:Security") != std::string::npos)
                problems.push_back("Digest and a token at once");
            // These fields repeat by hand what the challenge header above says. The two have to
            // stay in step, or a correct login would be refused.
            _DIGEST_CHALLENGE c;
            c.sAlgorithm = bSha ? "SHA-256" : "MD5";
            c.eHash = bSha ? COnvifCrypto::HASH_SHA256 : COnvifCrypto::HASH_MD5;
            c.sRealm = "onvif";
            c.sNonce = m_sNonce;
            // Cuts the target out of the request line, from after "POST " to the last space: "POST
            // /onvif/device_service HTTP/1.1" gives "/onvif/device_service". The uri parameter has
            // to match it exactly.
            const std::string sUri = r.sLine.substr(5, r.sLine.rfind(' ') - 5);
            if (Param(sAuthorization, "uri") != sUri || Param(sAuthorization, "opaque") != "op" ||
                Param(sAuthorization, "qop") != "auth" || Param(sAuthorization, "algorithm") != c.sAlgorithm)
                problems.push_back("Digest fields " + sAuthorization);
            COnvifCrypto crypto;
            // The count and the client nonce are the client's choice, so they are taken from its
            // own header; user, password, realm and nonce are the device's.
            const std::string sExpected =
                DigestResponse(crypto, c, sUser, m_sPassword, "POST", sUri, Param(sAuthorization, "nc"),
                               Param(sAuthorization, "cnonce"));
            return Param(sAuthorization, "username") == sUser && Param(sAuthorization, "nonce") == m_sNonce &&
                   Param(sAuthorization, "response") == sExpected;
        }
        }
    }

    std::string PasswordDigestOf(const std::string& sNonce64, const std::string& sCreated)
    {
        COnvifCrypto crypto;
        std::string sDigest;
        // The nonce goes into the hash as raw bytes, so its Base64 form is decoded first. Then
        // come the time as text and the password, and the 20 raw bytes of the SHA-1 are encoded,
        // not their hex form.
        crypto.Hash(COnvifCrypto::HASH_SHA1, Base64Decode(sNonce64) + sCreated + m_sPassword, sDigest);
        return Base64Encode(sDigest.data(), sDigest.size());
    }

    AUTH m_eAuth;
    std::string m_sPassword;
    long long m_llClock;
    std::string m_sNonce = "a1b2c3d4e5";
    // Declared last on purpose of order: the peer's threads call Answer, which uses the members
    // above. They are thus constructed before the first request can come in, and the destructor
    // joins the threads before any of them goes away.
    CScriptedPeer m_peer;
};

size_t CountOf(const std::string& s, const std::string& sWhat)
{
    size_t n = 0;
    // The search goes on one character after each hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for (size_t i = s.find(sWhat); i != std::string::npos; i = s.find(sWhat, i + 1))
        ++n;
    return n;
}

int Information(COnvifManage& client, std::string* psModel = nullptr)
{
    _tds__GetDeviceInformationResponse* p = nullptr;
    const int n = client.GetDeviceInformation(p);
    // The response pointer is read only after success; after a failure it may still be null.
    if (n == ONVIF_OK && psModel)
        *psModel = p->Model;
    return n;
}

// ---------------------------------------------------------------- logins

TEST(OnvifWire, LoginsThatPassAndFail)
{
    // The expected actions show what a login costs. A token passes or fails at the first try.
    // Digest needs a refused try and one with the answer, and a wrong password isn't tried a third
    // time. Basic ends after the first refusal.
    const struct
    {
        const char* szName;
        CDevice::AUTH eAuth;
        long long llClock;
        const char* szPassword;
        int nResult;
        std::vector<std::string> actions;
    } cases[] = {
        {"token", CDevice::AUTH_TOKEN, 0, "s3cret", 0, {"GetSystemDateAndTime", "GetDeviceInformation"}},
        {"token, device clock an hour ahead", CDevice::AUTH_TOKEN, 3600, "s3cret", 0,
         {"GetSystemDateAndTime", "GetDeviceInformation"}},
        {"token, clock behind", CDevice::AUTH_TOKEN, -7200, "s3cret", 0,
         {"GetSystemDateAndTime", "GetDeviceInformation"}},
        {"token, wrong password", CDevice::AUTH_TOKEN, 3600, "wrong", 10,
         {"GetSystemDateAndTime", "GetDeviceInformation"}},
        {"Digest MD5", CDevice::AUTH_DIGEST_MD5, 0, "s3cret", 0,
         {"GetSystemDateAndTime", "GetDeviceInformation", "GetDeviceInformation"}},
        {"Digest SHA-256", CDevice::AUTH_DIGEST_SHA256, 0, "s3cret", 0,
         {"GetSystemDateAndTime", "GetDeviceInformation", "GetDeviceInformation"}},
        {"Digest, wrong password", CDevice::AUTH_DIGEST_SHA256, 0, "wrong", 10,
         {"GetSystemDateAndTime", "GetDeviceInformation", "GetDeviceInformation"}},
        {"Basic only", CDevice::AUTH_BASIC, 0, "s3cret", ONVIF_AUTH_UNSUPPORTED,
         {"GetSystemDateAndTime", "GetDeviceInformation"}},
    };
    for (const auto& c : cases) {
        // A new device and a new client per case, so neither a learned clock offset nor a login
        // carries over into the next one.
        CDevice device(c.eAuth, "s3cret", c.llClock);
        COnvifManage client(10);
        ASSERT_EQ(0, client.Open(device.Url().c_str(), "admin", c.szPassword, nullptr, 0, nullptr, nullptr));
        std::string sModel;
        EXPECT_EQ(c.nResult, Information(client, &sModel)) << c.szName;
        EXPECT_EQ(c.actions, device.Peer().Actions()) << c.szName;
        if (c.nResult == 0) {
            EXPECT_EQ("NV-Onvif 1", sModel) << c.szName;
        }
        // Googletest evaluates the streamed part only when the check fails, so front() is reached
        // only when the list has an entry.
        EXPECT_TRUE(device.problems.empty()) << c.szName << ": " << device.problems.front();
        if (c.eAuth == CDevice::AUTH_TOKEN) {
            // The offset is the device's time minus this machine's, so +3600 for a device an hour
            // ahead. The 2 s allow for whole seconds and the time the request takes.
            EXPECT_NEAR(static_cast<double>(c.llClock), static_cast<double>(client.GetClockOffset()), 2) << c.szName;
        }
        const std::vector<REQUEST> requests = device.Peer().Requests();
        EXPECT_EQ("(none)", requests.front().Element("wsse:Security")) << "the clock is asked without a login";

        // The session keeps its login: the next operation goes straight to it.
        if (c.nResult == 0) {
            const size_t nBefore = requests.size();
            _tds__GetNetworkProtocolsResponse* p = nullptr;
            EXPECT_EQ(0, client.GetNetworkProtocols(p)) << c.szName;
            const std::vector<REQUEST> after = device.Peer().Requests();
            // Exactly one more request: no new clock request and, with Digest, no new challenge.
            ASSERT_EQ(nBefore + 1, after.size()) << c.szName;
            if (c.eAuth != CDevice::AUTH_TOKEN) {
                // The server's nonce is used again, so the count goes from 1 to 2, while the
                // client nonce checked next has to be a new one.
                EXPECT_EQ("00000002", Param(after.back().Header("Authorization"), "nc")) << c.szName;
                EXPECT_NE(Param(requests.back().Header("Authorization"), "cnonce"),
                          Param(after.back().Header("Authorization"), "cnonce"));
            }
        }
    }
}

TEST(OnvifWire, NoLoginSendsNoCredentials)
{
    for (CDevice::AUTH eAuth : {CDevice::AUTH_TOKEN, CDevice::AUTH_DIGEST_MD5, CDevice::AUTH_NONE}) {
        // A null user and an empty one both mean no login, even though a password is given.
        for (const char* szUser : {static_cast<const char*>(nullptr), ""}) {
            CDevice device(eAuth);
            COnvifManage client(10);
            client.Open(device.Url().c_str(), szUser, "s3cret", "", 0, nullptr, nullptr);
            EXPECT_EQ(eAuth == CDevice::AUTH_NONE ? 0 : 10, Information(client)) << eAuth;
            const std::vector<REQUEST> requests = device.Peer().Requests();
            // There is no second try either. The Digest device does send a challenge, but without
            // a user there is nothing to answer it with.
            ASSERT_EQ(1u, requests.size()) << "no clock request without a login";
            EXPECT_EQ("", requests[0].Header("Authorization"));
            EXPECT_EQ(std::string::npos, requests[0].sBody.find("Security"));
        }
    }
}

TEST(OnvifWire, TextsReachTheWireAsEscapedUtf8)
{
    // The calling thread's code page is 949: the user and password are
    // Korean there, UTF-8 on the wire, and the digest is over those bytes.
    std::thread worker([] {
        // The locale belongs to the thread, so the test sets it on a worker that ends with the
        // test and leaves the main thread's code page alone. 0x412 is Korean.
        SetThreadLocale(0x412);
        // Checks the premise first: if the six bytes didn't convert as code page 949, the results
        // below would say nothing. An ASSERT here leaves only the lambda, not the test.
        ASSERT_EQ(L"\xAD00\xB9AC\xC790", AnsiToWide("\xB0\xFC\xB8\xAE\xC0\xDA"));
        // The device holds the UTF-8 bytes of the password that the client gets in code page 949.
        // The login passes only if the client converts before it hashes.
        CDevice device(CDevice::AUTH_TOKEN, "\xEB\xB9\x84\xEB\xB0\x80");
        device.sUser = "\xEA\xB4\x80\xEB\xA6\xAC\xEC\x9E\x90";
        COnvifManage client(10);
        client.Open(device.Url().c_str(), "\xB0\xFC\xB8\xAE\xC0\xDA", "\xBA\xF1\xB9\xD0", nullptr, 0, nullptr, nullptr);
        EXPECT_EQ(0, Information(client));
        EXPECT_EQ(device.sUser, device.Peer().Requests().back().Element("wsse:Username"));

        CDevice odd(CDevice::AUTH_TOKEN);
        odd.sUser = "a&lt;b&gt;&amp;&quot;c";   // as it stands in the element
        COnvifManage other(10);
        other.Open(odd.Url().c_str(), "a<b>&\"c", "s3cret", nullptr, 0, nullptr, nullptr);
        EXPECT_EQ(0, other.SetNetworkInterfaces("eth<0>&", 0, "10.77.1.99", "255.255.255.0", 0));
        const REQUEST set = odd.Peer().Requests().back();
        EXPECT_EQ("SetNetworkInterfaces", set.Action());
        EXPECT_EQ("eth&lt;0&gt;&amp;", set.Element("tds:InterfaceToken"));
        EXPECT_EQ("10.77.1.99", set.Element("tt:Address"));
        EXPECT_EQ("24", set.Element("tt:PrefixLength"));
    });
    worker.join();
}

TEST(OnvifWire, BadArgumentsSendNothing)
{
    CDevice device(CDevice::AUTH_NONE);
    COnvifManage client(10);
    const std::string sUrl = device.Url();
    EXPECT_EQ(ONVIF_BAD_ARGUMENT, client.Open(nullptr, "admin", "p", nullptr, 0, nullptr, nullptr));
    // An Open that fails leaves nothing to work with, so the operation after it is refused with
    // the same code instead of going to some earlier address.
    EXPECT_EQ(ONVIF_BAD_ARGUMENT, Information(client));
    EXPECT_EQ(ONVIF_BAD_ARGUMENT, client.Open("ftp://127.0.0.1/", "admin", "p", nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(ONVIF_BAD_ARGUMENT, Information(client));
    // A line break in the user name could end a header line and start another, so Open refuses it.
    EXPECT_EQ(ONVIF_BAD_ARGUMENT, client.Open(sUrl.c_str(), "ad\r\nmin", "p", nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(ONVIF_BAD_ARGUMENT, Information(client));
    COnvifManage fresh(10);
    EXPECT_EQ(ONVIF_BAD_ARGUMENT, Information(fresh)) << "not opened";

    ASSERT_EQ(0, client.Open(sUrl.c_str(), "admin", "p", nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(ONVIF_BAD_ARGUMENT, client.SetNetworkInterfaces(nullptr, 0, "10.0.0.1", "255.0.0.0", 0));
    EXPECT_EQ(ONVIF_BAD_ARGUMENT, client.SetNetworkInterfaces("eth0", 0, nullptr, "255.0.0.0", 0));
    EXPECT_EQ(ONVIF_BAD_ARGUMENT, client.SetNetworkInterfaces("eth0", 0, "10.0.0.256", "255.0.0.0", 0));
    EXPECT_EQ(ONVIF_BAD_ARGUMENT, client.SetNetworkInterfaces("eth0", 0, "10.0.0.1", "255.0.255.0", 0));
    EXPECT_EQ(ONVIF_BAD_ARGUMENT, client.SetNetworkInterfaces("eth0", 0, "10.0.0.1", nullptr, 0));
    EXPECT_EQ(ONVIF_BAD_ARGUMENT, client.SetNetworkInterfaces("eth\x01", 0, "10.0.0.1", "255.0.0.0", 0));
    EXPECT_EQ(ONVIF_BAD_ARGUMENT, client.SetSystemFactoryDefault(static_cast<tt__FactoryDefaultType>(7)));
    // Nothing at all reached the device, not even the clock request that comes first with a login.
    // The arguments are therefore checked before any traffic.
    EXPECT_TRUE(device.Peer().Requests().empty());
}

// ---------------------------------------------------------------- failures

TEST(OnvifWire, FailuresAndTheirCodes)
{
    const std::string kOk = HttpReply(200, Envelope("<tds:GetDeviceInformationResponse><tds:Model>m</tds:Model>"
                                                    "</tds:GetDeviceInformationResponse>"));
    ANSWER slow;
    slow.sBytes = kOk;
    // Well above the 1.3 s or so that one request may take in the 4 s operation below, so the
    // client has to give up first. The peer's stop event cuts the rest of the wait short.
    slow.dwDelay = 4000;
    ANSWER closed;
    closed.bClose = true;
    // Replies whose bodies are exactly the client's bound and one byte more:
    // the response padded with white space inside the body.
    const std::string kResponse = "<tds:GetDeviceInformationResponse><tds:Model>m</tds:Model>"
                                  "</tds:GetDeviceInformationResponse>";
    // The frame is the envelope with the response in it, so kMaxReply minus this size is the
    // number of spaces that fills the body up to the bound. The HTTP header isn't counted.
    const size_t nFrame = Envelope(kResponse).size();
    const std::string kAtBound =
        HttpReply(200, Envelope(std::string(COnvifManage::kMaxReply - nFrame, ' ') + kResponse));
    const std::string kAboveBound =
        HttpReply(200, Envelope(std::string(COnvifManage::kMaxReply + 1 - nFrame, ' ') + kResponse));
    // Many children beside the response: the walk over them stays within
    // the operation's time.
    std::string sSiblings;
    // 160,000 times 4 characters are 640,000 bytes, which together with the envelope stays below
    // the size bound. The case therefore tests the walk, not the limit.
    for (int i = 0; i < 160000; ++i)
        sSiblings += "<a/>";
    // A refused login gives 10 whatever the status. Another fault gives ONVIF_FAULT, an error
    // status without a fault gives ONVIF_HTTP_ERROR, a 200 without a usable response gives
    // ONVIF_BAD_REPLY, and a missing or shortened reply gives ONVIF_NO_REPLY.
    const struct
    {
        const char* szName;
        ANSWER answer;
        int nResult;
    } cases[] = {
        {"a receiver fault with 500", {HttpReply(500, Fault("Receiver", "ActionNotSupported"))}, ONVIF_FAULT},
        {"a sender fault with 400", {HttpReply(400, Fault("Sender", "InvalidArgVal"))}, ONVIF_FAULT},
        {"NotAuthorized with 400", {HttpReply(400, Fault("Sender", "NotAuthorized"))}, 10},
        {"NotAuthorized with 500", {HttpReply(500, Fault("Sender", "NotAuthorized"))}, 10},
        {"NotAuthorized with 200", {HttpReply(200, Fault("Sender", "NotAuthorized"))}, 10},
        {"500 without a body", {HttpReply(500, "")}, ONVIF_HTTP_ERROR},
        {"415 with a page", {HttpReply(415, "<html>no</html>")}, ONVIF_HTTP_ERROR},
        {"401 without a challenge", {HttpReply(401, "")}, 10},
        {"malformed XML", {HttpReply(200, "<env:Envelope><env:Body>")}, ONVIF_BAD_REPLY},
        {"an HTML page", {HttpReply(200, "<html><body>hello</body></html>")}, ONVIF_BAD_REPLY},
        {"the response in the wrong namespace",
         {HttpReply(200, Envelope("<GetDeviceInformationResponse xmlns=\"urn:x\"><Model>m</Model>"
                                  "</GetDeviceInformationResponse>"))},
         ONVIF_BAD_REPLY},
        {"a response without its model",
         {HttpReply(200, Envelope("<tds:GetDeviceInformationResponse/>"))}, ONVIF_BAD_REPLY},
        {"a body of NUL bytes", {HttpReply(200, std::string(64, '\0'))}, ONVIF_BAD_REPLY},
        {"a document type declaration",
         {HttpReply(200, "<?xml version=\"1.0\"?><!DOCTYPE Envelope>" +
                             Envelope("<tds:GetDeviceInformationResponse><tds:Model>m</tds:Model>"
                                      "</tds:GetDeviceInformationResponse>").substr(38))},
         ONVIF_BAD_REPLY},
        {"a close without a reply", closed, ONVIF_NO_REPLY},
        {"a reply cut short", {kOk.substr(0, kOk.size() - 20)}, ONVIF_NO_REPLY},
        {"a reply later than the operation may wait", slow, ONVIF_NO_REPLY},
        {"a good reply", {kOk}, 0},
        {"a reply of 1 MiB", {kAtBound}, 0},
        {"a reply of 1 MiB and one byte", {kAboveBound}, ONVIF_BAD_REPLY},
        {"160,000 empty elements beside the response", {HttpReply(200, Envelope(sSiblings + kResponse))}, 0},
    };
    for (const auto& c : cases) {
        CDevice device(CDevice::AUTH_TOKEN);
        // Only this operation is replaced. The clock request still gets the device's real answer,
        // and the login isn't judged.
        device.overrides["GetDeviceInformation"] = c.answer;
        // An operation of 4 s: each request gets about 1.3 s.
        COnvifManage client(4);
        client.Open(device.Url().c_str(), "admin", "s3cret", nullptr, 0, nullptr, nullptr);
        const ULONGLONG qwStart = GetTickCount64();
        EXPECT_EQ(c.nResult, Information(client)) << c.szName;
        // The limit holds for the operation as a whole, clock request included, also in the cases
        // with the slow answer, the large replies and the many elements.
        EXPECT_LE(GetTickCount64() - qwStart, 4000u) << c.szName;
        // Each failure ends the operation at once; none of them leads to a second try.
        EXPECT_EQ((std::vector<std::string>{"GetSystemDateAndTime", "GetDeviceInformation"}), device.Peer().Actions())
            << c.szName;
    }

    // Nobody listening: the port of a peer that is gone.
    unsigned short nPort = 0;
    {
        // The peer lives only in this block. Its destructor closes the listening socket, so a
        // connection to the remembered port finds no listener, and the answer function isn't
        // called.
        CScriptedPeer gone([](const REQUEST&) { return ANSWER(); });
        nPort = gone.Port();
    }
    COnvifManage client(10);
    client.Open(("http://127.0.0.1:" + std::to_string(nPort) + "/onvif/device_service").c_str(), "admin", "s3cret",
                nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(ONVIF_NO_REPLY, Information(client));

    // A clock request that fails otherwise leaves the offset at 0 and the
    // operation goes on.
    CDevice device(CDevice::AUTH_TOKEN);
    device.overrides["GetSystemDateAndTime"] = {HttpReply(500, Fault("Receiver", "ActionNotSupported"))};
    COnvifManage noClock(10);
    noClock.Open(device.Url().c_str(), "admin", "s3cret", nullptr, 0, nullptr, nullptr);
    // This device's clock agrees with this machine's, so a token made with offset 0 is within the
    // 30 s and the login passes.
    EXPECT_EQ(0, Information(noClock));
    EXPECT_EQ(0, noClock.GetClockOffset());
}

TEST(OnvifWire, ThroughAProxyTunnel)
{
    // Digest makes three requests of one operation: clock, refused try, answered try. Each takes a
    // connection of its own, and so a CONNECT of its own, which gives the six requests below.
    CDevice device(CDevice::AUTH_DIGEST_MD5);
    COnvifManage client(10);
    // The device is also the proxy: it answers the CONNECT and then the
    // tunnelled requests.
    client.Open("http://127.0.0.1:9/onvif/device_service", "admin", "s3cret", "127.0.0.1", device.Peer().Port(),
                "puser", "ppass");
    EXPECT_EQ(0, Information(client));
    const std::vector<REQUEST> requests = device.Peer().Requests();
    ASSERT_EQ(6u, requests.size());
    for (size_t i = 0; i < requests.size(); i += 2) {
        // The CONNECT names the host and port of the URL, not those of the proxy. Nothing connects
        // to port 9 itself; the peer just carries on with the device's answers.
        EXPECT_EQ("CONNECT 127.0.0.1:9 HTTP/1.0", requests[i].sLine);
        // The 11 is the length of "puser:ppass". The proxy's login belongs to the CONNECT alone,
        // while the device's own login travels inside the tunnel.
        EXPECT_EQ("Basic " + Base64Encode("puser:ppass", 11), requests[i].Header("Proxy-Authorization"));
        // Inside the tunnel the request line holds just the path, as it would on a direct
        // connection, not the full URL a proxy otherwise gets.
        EXPECT_EQ("POST /onvif/device_service HTTP/1.1", requests[i + 1].sLine);
    }
    EXPECT_EQ("Digest ", requests[5].Header("Authorization").substr(0, 7));
}

TEST(OnvifWire, HttpClientKeepsTheFormTypeByDefault)
{
    CScriptedPeer peer([](const REQUEST&) {
        ANSWER a;
        a.sBytes = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        return a;
    });
    CHTTPRequest http;
    ASSERT_EQ(1, http.Request("127.0.0.1", "/a", peer.Port(), "x=1", 3, CHTTPRequest::HTTP_POST, "u", "p", 0, 5000));
    // A line break in either text would add a header of the caller's making, so both calls have to
    // refuse it with 0. Request /b then shows that the earlier state still holds.
    EXPECT_EQ(0, http.SetContentType("text/plain\r\nX-Injected: 1"));
    EXPECT_EQ(0, http.SetAuthorizationLine("Digest a\nb"));
    ASSERT_EQ(1, http.Request("127.0.0.1", "/b", peer.Port(), "x=1", 3, CHTTPRequest::HTTP_POST, nullptr, nullptr, 0,
                              5000));
    ASSERT_EQ(1, http.SetContentType("application/soap+xml; charset=utf-8"));
    ASSERT_EQ(1, http.SetAuthorizationLine("Digest username=\"u\""));
    // Gives a user and password although a complete Authorization line is set, to see which of the
    // two is sent.
    ASSERT_EQ(1, http.Request("127.0.0.1", "/c", peer.Port(), "x=1", 3, CHTTPRequest::HTTP_POST, "u", "p", 0, 5000));
    // Null for the type and an empty text for the line take the settings back. Request /d checks
    // that the form type returns and that no Authorization is left over.
    ASSERT_EQ(1, http.SetContentType(nullptr));
    ASSERT_EQ(1, http.SetAuthorizationLine(""));
    ASSERT_EQ(1, http.Request("127.0.0.1", "/d", peer.Port(), "x=1", 3, CHTTPRequest::HTTP_POST, nullptr, nullptr, 0,
                              5000));
    const std::vector<REQUEST> r = peer.Requests();
    ASSERT_EQ(4u, r.size());
    EXPECT_EQ("application/x-www-form-urlencoded", r[0].Header("Content-Type"));
    // "dTpw" is the Base64 form of "u:p".
    EXPECT_EQ("Basic dTpw", r[0].Header("Authorization"));
    EXPECT_EQ("application/x-www-form-urlencoded", r[1].Header("Content-Type")) << "a refused type changes nothing";
    EXPECT_EQ("", r[1].Header("Authorization"));
    EXPECT_EQ(std::string::npos, r[1].sHeader.find("X-Injected"));
    EXPECT_EQ("application/soap+xml; charset=utf-8", r[2].Header("Content-Type"));
    EXPECT_EQ("Digest username=\"u\"", r[2].Header("Authorization")) << "the caller's line wins over Basic";
    // Counted as well as compared: Header returns only the first line of that name and would miss
    // a second one added for Basic.
    EXPECT_EQ(1u, CountOf(r[2].sHeader, "Authorization:"));
    EXPECT_EQ("application/x-www-form-urlencoded", r[3].Header("Content-Type"));
    EXPECT_EQ("", r[3].Header("Authorization"));
}

// ---------------------------------------------------------------- the driver

struct ReadOutCase
{
    const char* szName;
    // Changes the device before the driver contacts it, so it can write the fields without taking
    // the device's lock.
    std::function<void(CDevice&)> fnSetUp;
    const char* szPassword;
    int nResult;
    // The requests in order. Their number also tells the checks how far the read-out came, and so
    // which fields must be filled.
    std::vector<std::string> actions;
    // Last and with a default, so that only the case that needs another scheme has to name one.
    const char* szScheme = "http";  // of the service URL
};

// A first interface as kInterfaces has it, with IPv4 enabled but no
// configuration, before the interfaces of kInterfaces.
const char kNoConfigFirst[] =
    "<tds:GetNetworkInterfacesResponse>"
    "<tds:NetworkInterfaces token=\"nocfg\"><tt:Enabled>true</tt:Enabled>"
    "<tt:Info><tt:HwAddress>00:0f:7c:11:22:33</tt:HwAddress></tt:Info>"
    "<tt:IPv4><tt:Enabled>true</tt:Enabled></tt:IPv4></tds:NetworkInterfaces>"
    "<tds:NetworkInterfaces token=\"fixed\"><tt:Enabled>true</tt:Enabled>"
    "<tt:IPv4><tt:Enabled>true</tt:Enabled><tt:Config><tt:Manual><tt:Address>192.168.0.10</tt:Address>"
    "<tt:PrefixLength>24</tt:PrefixLength></tt:Manual></tt:Config></tt:IPv4></tds:NetworkInterfaces>"
    "</tds:GetNetworkInterfacesResponse>";

TEST(OnvifReadOut, RecordAndResults)
{
    // The order a full read-out keeps. A failing step ends it, so the shorter lists below are
    // beginnings of this one.
    const std::vector<std::string> kAll = {"GetSystemDateAndTime", "GetNetworkInterfaces", "GetNetworkProtocols",
                                           "GetDeviceInformation"};
    const ReadOutCase cases[] = {
        {"a full read-out", [](CDevice&) {}, "s3cret", 0, kAll},
        {"a refused login ends at the first request", [](CDevice&) {}, "wrong", 103,
         {"GetSystemDateAndTime", "GetNetworkInterfaces"}},
        // No interface, or no information for the first: 100; a MAC that the
        // device's information leaves out is a value missing (102).
        {"no interface", [](CDevice& d) { d.sInterfaces = "<tds:GetNetworkInterfacesResponse/>"; }, "s3cret", 100,
         {"GetSystemDateAndTime", "GetNetworkInterfaces"}},
        {"a first interface without Info",
         [](CDevice& d) {
             // substr(34) removes the opening response tag from kInterfaces, so its interfaces
             // follow the new first one in a single response. They are complete, so the expected
             // 100 shows that the read-out looks at the first interface only.
             d.sInterfaces = "<tds:GetNetworkInterfacesResponse><tds:NetworkInterfaces token=\"a\"><tt:Enabled>true"
                             "</tt:Enabled></tds:NetworkInterfaces>" + std::string(kInterfaces).substr(34);
         },
         "s3cret", 100, {"GetSystemDateAndTime", "GetNetworkInterfaces"}},
        {"a first interface without HwAddress",
         [](CDevice& d) {
             d.sInterfaces = "<tds:GetNetworkInterfacesResponse><tds:NetworkInterfaces token=\"a\"><tt:Enabled>true"
                             "</tt:Enabled><tt:Info><tt:Name>eth0</tt:Name></tt:Info></tds:NetworkInterfaces>" +
                             std::string(kInterfaces).substr(34);
         },
         "s3cret", 102, {"GetSystemDateAndTime", "GetNetworkInterfaces"}},
        {"a first interface with an empty HwAddress",
         [](CDevice& d) {
             // The address is a single space, which has to count as empty and so as a missing
             // value.
             d.sInterfaces = "<tds:GetNetworkInterfacesResponse><tds:NetworkInterfaces token=\"a\"><tt:Enabled>true"
                             "</tt:Enabled><tt:Info><tt:HwAddress> </tt:HwAddress></tt:Info></tds:NetworkInterfaces>" +
                             std::string(kInterfaces).substr(34);
         },
         "s3cret", 102, {"GetSystemDateAndTime", "GetNetworkInterfaces"}},
        {"a first interface whose HwAddress is separators only",
         [](CDevice& d) {
             // With the separators taken out nothing is left, so this too counts as a missing
             // value rather than as an empty MAC that was read.
             d.sInterfaces = "<tds:GetNetworkInterfacesResponse><tds:NetworkInterfaces token=\"a\"><tt:Enabled>true"
                             "</tt:Enabled><tt:Info><tt:HwAddress>:-:</tt:HwAddress></tt:Info></tds:NetworkInterfaces>"
                             "</tds:GetNetworkInterfacesResponse>";
         },
         "s3cret", 102, {"GetSystemDateAndTime", "GetNetworkInterfaces"}},
        {"a fault at the protocols",
         [](CDevice& d) { d.overrides["GetNetworkProtocols"] = {HttpReply(500, Fault("Receiver", "X"))}; }, "s3cret",
         102, {"GetSystemDateAndTime", "GetNetworkInterfaces", "GetNetworkProtocols"}},
        {"a malformed information reply",
         [](CDevice& d) { d.overrides["GetDeviceInformation"] = {HttpReply(200, "<a><b></a>")}; }, "s3cret", 102,
         kAll},
        {"a first interface with IPv4 but no configuration", [](CDevice& d) { d.sInterfaces = kNoConfigFirst; },
         "s3cret", 0, kAll},
        {"an incomplete second interface",
         [](CDevice& d) {
             // The second interface lacks Enabled and has an empty Info and Config. It must not
             // disturb the read-out, since the record takes its MAC from the first.
             d.sInterfaces = "<tds:GetNetworkInterfacesResponse><tds:NetworkInterfaces token=\"a\"><tt:Enabled>true"
                             "</tt:Enabled><tt:Info><tt:HwAddress>00:0f:7c:11:22:33</tt:HwAddress></tt:Info>"
                             "</tds:NetworkInterfaces><tds:NetworkInterfaces token=\"b\"><tt:Info/><tt:IPv4>"
                             "<tt:Enabled>true</tt:Enabled><tt:Config/></tt:IPv4></tds:NetworkInterfaces>"
                             "</tds:GetNetworkInterfacesResponse>";
         },
         "s3cret", 0, kAll},
        {"a protocol without Enabled",
         [](CDevice& d) {
             // HTTP still gives 8080 without the Enabled element, and RTSP, which has no port
             // here, gives the expected 554.
             d.sProtocols = "<tds:GetNetworkProtocolsResponse><tds:NetworkProtocols><tt:Name>HTTP</tt:Name>"
                            "<tt:Port>8080</tt:Port></tds:NetworkProtocols><tds:NetworkProtocols><tt:Name>RTSP"
                            "</tt:Name></tds:NetworkProtocols></tds:GetNetworkProtocolsResponse>";
         },
         "s3cret", 0, kAll},
        // A port outside 1 to 65535 is left out, never cut to 16 bits:
        // 65616 would be 80, 70000 would be 4464, -1 would be 65535.
        {"ports outside 1 to 65535",
         [](CDevice& d) {
             // The first port inside the range counts, here the fourth in the list, 8080. The only
             // RTSP port is dropped, which leaves an empty list and so 554.
             d.sProtocols = "<tds:GetNetworkProtocolsResponse><tds:NetworkProtocols><tt:Name>HTTP</tt:Name>"
                            "<tt:Port>65616</tt:Port><tt:Port>-1</tt:Port><tt:Port>0</tt:Port><tt:Port>8080</tt:Port>"
                            "</tds:NetworkProtocols><tds:NetworkProtocols><tt:Name>RTSP</tt:Name><tt:Port>70000"
                            "</tt:Port></tds:NetworkProtocols></tds:GetNetworkProtocolsResponse>";
         },
         "s3cret", 0, kAll},
        {"a document type declaration in the information reply",
         [](CDevice& d) {
             // A document type has to stand before the root element and after any XML declaration.
             // substr(38) drops the envelope's own declaration, so the text stays in order and is
             // refused for its document type.
             d.overrides["GetDeviceInformation"] = {HttpReply(
                 200, "<!DOCTYPE x [<!ENTITY m \"NV\">]>" +
                          Envelope("<tds:GetDeviceInformationResponse><tds:Model>&m;</tds:Model>"
                                   "</tds:GetDeviceInformationResponse>").substr(38))};
         },
         "s3cret", 102, kAll},
        {"the scheme in upper case", [](CDevice&) {}, "s3cret", 0, kAll, "HTTP"},
    };
    for (const ReadOutCase& c : cases) {
        CDevice device(CDevice::AUTH_TOKEN, "s3cret", 3600);
        c.fnSetUp(device);
        COnvifDevice driver;
        _DEVICE_INFO_W info;
        memset(&info, 0, sizeof(info));
        // Values set beforehand show which fields the read-out leaves alone: HTTPS isn't in the
        // protocol list, the PTZ port and the model number aren't touched, and the model name
        // changes only on success.
        info.nHttpsPort = 1234;
        info.nPtzPort = 99;
        info.nModelNumber = 7;
        wcscpy(info.szModel, L"before");
        // substr(4) cuts "http" off the device's URL so that the case's own scheme can go in
        // front. The query is added to see that it survives in szStreamPath.
        const std::wstring sUrl = AnsiToWide(c.szScheme + device.Url().substr(4) + "?a=b");
        const std::wstring sPassword = AnsiToWide(c.szPassword);
        // The structure holds bare pointers into sUrl and sPassword, so both strings have to live
        // until the call has returned.
        _CONNECT_INFO conn = {sUrl.c_str(), 1, L"admin", sPassword.c_str(), 1, nullptr, 0, nullptr, nullptr};
        EXPECT_EQ(c.nResult, driver.GetDeviceInfo(&conn, 0, &info)) << c.szName;
        EXPECT_EQ(c.actions, device.Peer().Actions()) << c.szName;
        EXPECT_EQ(99, info.nPtzPort) << c.szName;
        EXPECT_EQ(7u, info.nModelNumber) << c.szName;
        EXPECT_EQ(1234, info.nHttpsPort) << "no HTTPS in the list: " << c.szName;
        // More than two requests mean that the protocols were asked for, so the interfaces had
        // been read and the MAC stored. The record is filled step by step, and a later failure
        // doesn't clear it.
        const bool bMac = c.nResult == 0 || c.actions.size() > 2;
        EXPECT_EQ(bMac ? L"000f7c112233" : L"", std::wstring(info.szMac)) << c.szName;
        if (bMac) {
            EXPECT_EQ(0, memcmp(info.abMac, "\x00\x0f\x7c\x11\x22\x33\x00\x00", 8)) << c.szName;
        }
        // In the same way a fourth request means that the protocols were read. A fault at the
        // protocols leaves the MAC set and both ports at 0; a bad information reply leaves the
        // ports set and the model at "before".
        const bool bPorts = c.nResult == 0 || c.actions.size() > 3;
        EXPECT_EQ(bPorts ? 8080 : 0, info.nHttpPort) << c.szName;
        EXPECT_EQ(bPorts ? 554 : 0, info.nRtspPort) << c.szName;
        // Model and address are written only when the whole read-out succeeds, so after a failure
        // they keep what the caller put there.
        if (c.nResult != 0) {
            EXPECT_EQ(L"before", std::wstring(info.szModel)) << c.szName;
            EXPECT_EQ(L"", std::wstring(info.szAddress)) << c.szName;
            continue;
        }
        EXPECT_EQ(L"NV-Onvif 1", std::wstring(info.szModel));
        EXPECT_EQ(L"127.0.0.1", std::wstring(info.szAddress));
        EXPECT_EQ(L"/onvif/device_service?a=b", std::wstring(info.szStreamPath));
        EXPECT_EQ(0u, info.nSsl) << "the scheme decides, not the flag";
        EXPECT_EQ(L"admin", std::wstring(info.szUser));
        EXPECT_EQ(L"s3cret", std::wstring(info.szPassword));
    }
}

TEST(OnvifReadOut, MacTextsAndCuts)
{
    // The text keeps its letter case and loses its separators. Bytes are made only from at least
    // 12 characters: "0:f:7c" leaves 4, so abMac stays as it was. "zz" gives the byte 0. Of the 36
    // digits in the last case the text keeps 31 and the bytes take the first 12.
    const struct
    {
        const char* szHwAddress;
        const wchar_t* szMac;
        const char* abMac;  // 8 bytes; null: left as they were (0x5A)
    } cases[] = {
        {"00:0F:7C:11:22:33", L"000F7C112233", "\x00\x0f\x7c\x11\x22\x33\x00\x00"},
        // "-" separates the pairs as ":" does; two devices stay apart.
        {"00-0f-7c-11-22-33", L"000f7c112233", "\x00\x0f\x7c\x11\x22\x33\x00\x00"},
        {"02-4E-76-00-01-FE", L"024E760001FE", "\x02\x4e\x76\x00\x01\xfe\x00\x00"},
        {"02-4E-76-00-02-FE", L"024E760002FE", "\x02\x4e\x76\x00\x02\xfe\x00\x00"},
        {"02:4E:76:00:01:FE", L"024E760001FE", "\x02\x4e\x76\x00\x01\xfe\x00\x00"},
        {"0:f:7c", L"0f7c", nullptr},
        {"zz:0f:7c:11:22:33", L"zz0f7c112233", "\x00\x0f\x7c\x11\x22\x33\x00\x00"},
        {"0123456789abcdef0123456789abcdef0123", L"0123456789abcdef0123456789abcde",
         "\x01\x23\x45\x67\x89\xab\x00\x00"},
    };
    for (const auto& c : cases) {
        CDevice device(CDevice::AUTH_NONE);
        device.sInterfaces = std::string("<tds:GetNetworkInterfacesResponse><tds:NetworkInterfaces token=\"a\">"
                                         "<tt:Enabled>true</tt:Enabled><tt:Info><tt:HwAddress>") +
                             c.szHwAddress + "</tt:HwAddress></tt:Info></tds:NetworkInterfaces>"
                                             "</tds:GetNetworkInterfacesResponse>";
        // Three protocols for three rules: HTTPS without a port gets 443, the first HTTP entry has
        // only a port out of range, and the second HTTP entry is disabled but still supplies 81.
        device.sProtocols = "<tds:GetNetworkProtocolsResponse><tds:NetworkProtocols><tt:Name>HTTPS</tt:Name>"
                            "<tt:Enabled>true</tt:Enabled></tds:NetworkProtocols><tds:NetworkProtocols><tt:Name>HTTP"
                            "</tt:Name><tt:Enabled>true</tt:Enabled><tt:Port>65616</tt:Port></tds:NetworkProtocols>"
                            "<tds:NetworkProtocols><tt:Name>HTTP</tt:Name><tt:Enabled>false</tt:Enabled>"
                            "<tt:Port>81</tt:Port></tds:NetworkProtocols></tds:GetNetworkProtocolsResponse>";
        // Longer than the model field: of the 70 characters 63 are expected, followed by a
        // terminator.
        device.sModel = std::string(70, 'M');
        COnvifDevice driver;
        _DEVICE_INFO_W info;
        // Filled with 0x5A instead of 0, so an untouched field shows as 0x5A5A and a text without
        // its terminator can't pass by luck.
        memset(&info, 0x5A, sizeof(info));
        const std::wstring sUrl = AnsiToWide(device.Url());
        _CONNECT_INFO conn = {sUrl.c_str(), 0, nullptr, nullptr, 0, L"", 0, nullptr, nullptr};
        ASSERT_EQ(0, driver.GetDeviceInfo(&conn, 0, &info)) << c.szHwAddress;
        EXPECT_EQ(c.szMac, std::wstring(info.szMac)) << c.szHwAddress;
        if (c.abMac) {
            EXPECT_EQ(0, memcmp(info.abMac, c.abMac, 8)) << c.szHwAddress;
        } else {
            // Too few digits for a MAC, so all eight bytes have to keep the fill value.
            EXPECT_EQ(0, memcmp(info.abMac, "\x5A\x5A\x5A\x5A\x5A\x5A\x5A\x5A", 8)) << c.szHwAddress;
        }
        EXPECT_EQ(443, info.nHttpsPort) << "an empty port list gives the default";
        EXPECT_EQ(81, info.nHttpPort) << "a later protocol of the same name wins, Enabled or not";
        EXPECT_EQ(0x5A5A, info.nRtspPort) << "no RTSP listed";
        EXPECT_EQ(63u, wcslen(info.szModel));
        EXPECT_EQ(L"", std::wstring(info.szUser)) << "a null user is an empty text";
    }
}

// ---------------------------------------------------------------- commands

class OnvifCommands : public ::testing::Test
{
protected:
    void SetUp() override
    {
        hSearch = Nivora_Initialize();
        // A read-out makes the slot's driver; an empty address sends nothing.
        _DEVICE_INFO_W info;
        memset(&info, 0, sizeof(info));
        // The call fails with 102 because of the empty address, but the slot then has its driver.
        // Without one the commands return 6, as ExportChecks shows.
        ASSERT_EQ(102, Nivora_GetDeviceInfoW(hSearch, DEVICE_TYPE_ONVIF, L"", 0, nullptr, nullptr, 0, 0, &info));
    }
    void TearDown() override { Nivora_Destroy(hSearch); }
    NIVORA_HANDLE hSearch = nullptr;
};

TEST_F(OnvifCommands, ExportChecks)
{
    CDevice device(CDevice::AUTH_NONE);
    const std::string sUrl = device.Url();
    const char* u = sUrl.c_str();
    EXPECT_EQ(6, Nivora_Device_Reboot(nullptr, VENDOR_ONVIF, u, "admin", "s3cret"));
    // The family is wrong here too, yet the result is 6 and not 50, so the handle is checked
    // before the family.
    EXPECT_EQ(6, Nivora_Device_AssignIP(nullptr, 0, u, "1.2.3.4", "1.2.3.5", "a", "b"));
    // The family has to be VENDOR_ONVIF and nothing else. Further bits beside it, or all bits set,
    // are refused like 0.
    for (unsigned nFamily : {0u, VENDOR_VELMAR, VENDOR_ONVIF | VENDOR_VELMAR, VENDOR_ONVIF | 0x2u, 0xFFFFFFFFu}) {
        EXPECT_EQ(50, Nivora_Device_Reboot(hSearch, nFamily, u, "admin", "s3cret")) << nFamily;
        EXPECT_EQ(50, Nivora_Device_FactoryDefault(hSearch, nFamily, u, "admin", "s3cret")) << nFamily;
        EXPECT_EQ(50, Nivora_Device_Reset(hSearch, nFamily, u, "admin", "s3cret")) << nFamily;
        EXPECT_EQ(50, Nivora_Device_AssignIP(hSearch, nFamily, u, "192.168.0.77", "192.168.0.99", "admin", "s3cret"))
            << nFamily;
    }
    // A handle without a read-out has no driver. The commands report 6 and don't create one, which
    // the null m_pDevice below confirms.
    NIVORA_HANDLE hEmpty = Nivora_Initialize();
    EXPECT_EQ(6, Nivora_Device_Reboot(hEmpty, VENDOR_ONVIF, u, "admin", "s3cret"));
    EXPECT_EQ(6, Nivora_Device_AssignIP(hEmpty, VENDOR_ONVIF, u, "192.168.0.77", "192.168.0.99", "admin", "s3cret"));
    EXPECT_EQ(nullptr, static_cast<CNivora*>(hEmpty)->GetSlot(DEVICE_TYPE_ONVIF)->m_pDevice) << "never created";
    Nivora_Destroy(hEmpty);
    EXPECT_TRUE(device.Peer().Requests().empty());

    // Null texts: no crash, no request.
    CTraceCapture traces;
    // Without an address to match there is no interface to pick, so the result is 0 as for an
    // address that matches none. The other null texts are errors.
    EXPECT_EQ(0, Nivora_Device_AssignIP(hSearch, VENDOR_ONVIF, u, nullptr, "192.168.0.99", "admin", "s3cret"));
    EXPECT_EQ(ONVIF_BAD_ARGUMENT, Nivora_Device_AssignIP(hSearch, VENDOR_ONVIF, nullptr, "192.168.0.77",
                                                         "192.168.0.99", "admin", "s3cret"));
    EXPECT_EQ(ONVIF_BAD_ARGUMENT,
              Nivora_Device_AssignIP(hSearch, VENDOR_ONVIF, u, "192.168.0.77", nullptr, "admin", "s3cret"));
    EXPECT_EQ(ONVIF_BAD_ARGUMENT, Nivora_Device_Reboot(hSearch, VENDOR_ONVIF, nullptr, "admin", "s3cret"));
    EXPECT_EQ(ONVIF_BAD_ARGUMENT, Nivora_Device_Reset(hSearch, VENDOR_ONVIF, nullptr, nullptr, nullptr));
    EXPECT_TRUE(device.Peer().Requests().empty());
    EXPECT_EQ(0, Nivora_Device_Reboot(hSearch, VENDOR_ONVIF, u, nullptr, nullptr)) << "a null login";
    // A single request: without a user the clock isn't asked for and no credentials are sent.
    ASSERT_EQ(1u, device.Peer().Requests().size());
    EXPECT_EQ("", device.Peer().Requests()[0].Header("Authorization"));
    EXPECT_EQ(std::string::npos, device.Peer().Requests()[0].sBody.find("Security"));
    // Goes through what was traced by the calls above, the failing ones included; the password
    // must not be in any line.
    for (const std::string& sLine : traces.Lines())
        EXPECT_EQ(std::string::npos, sLine.find("s3cret")) << sLine;
}

TEST_F(OnvifCommands, WhatEachCommandSends)
{
    CDevice device(CDevice::AUTH_DIGEST_SHA256);
    const std::string sUrl = device.Url();
    const char* u = sUrl.c_str();
    EXPECT_EQ(0, Nivora_Device_Reset(hSearch, VENDOR_ONVIF, u, "admin", "s3cret"));
    // Reset and factory default are one operation with different values, Soft here and Hard below.
    // The last request recorded is the one the device accepted, after its Digest challenge.
    EXPECT_EQ("Soft", device.Peer().Requests().back().Element("tds:FactoryDefault"));
    EXPECT_EQ(0, Nivora_Device_FactoryDefault(hSearch, VENDOR_ONVIF, u, "admin", "s3cret"));
    EXPECT_EQ("Hard", device.Peer().Requests().back().Element("tds:FactoryDefault"));
    EXPECT_EQ(0, Nivora_Device_Reboot(hSearch, VENDOR_ONVIF, u, "admin", "s3cret"));
    EXPECT_EQ("SystemReboot", device.Peer().Requests().back().Action());
    // The wrong password is refused although the same driver has just logged in to this device, so
    // a login isn't carried over from an earlier command.
    EXPECT_EQ(10, Nivora_Device_Reboot(hSearch, VENDOR_ONVIF, u, "admin", "wrong"));
    EXPECT_TRUE(device.problems.empty()) << device.problems.front();

    // The first enabled interface with an enabled IPv4 part and a fixed
    // address that agrees in four characters; the mask from its prefix.
    CTraceCapture traces;
    const size_t nBefore = device.Peer().Requests().size();
    device.bRebootNeeded = true;
    EXPECT_EQ(0, Nivora_Device_AssignIP(hSearch, VENDOR_ONVIF, u, "192.168.0.77", "192.168.5.9", "admin", "s3cret"));
    const std::vector<REQUEST> r = device.Peer().Requests();
    ASSERT_EQ("SetNetworkInterfaces", r.back().Action());
    EXPECT_EQ("eth&lt;0&gt;", r.back().Element("tds:InterfaceToken")) << "the device's token, escaped again";
    EXPECT_EQ("192.168.5.9", r.back().Element("tt:Address"));
    EXPECT_EQ("20", r.back().Element("tt:PrefixLength")) << "255.255.240.0";
    EXPECT_EQ("false", r.back().Element("tt:DHCP"));
    EXPECT_TRUE(traces.Contains("reboot")) << "RebootNeeded is traced";

    // Disabled interfaces and disabled IPv4 parts do not match; "10.0" does
    // not agree with "10.9" in four characters. Nothing is sent then.
    for (const char* szMatch : {"10.0.0.1", "10.9.9.9", "1", ""}) {
        // Cleared in each pass so that a "nothing sent" from an earlier one can't satisfy the
        // check below.
        traces.Clear();
        const size_t nSent = device.Peer().Requests().size();
        EXPECT_EQ(0, Nivora_Device_AssignIP(hSearch, VENDOR_ONVIF, u, szMatch, "10.0.0.99", "admin", "s3cret"))
            << szMatch;
        const std::vector<std::string> actions = device.Peer().Actions();
        // The interfaces were asked for, so the list has grown, and its last entry really belongs
        // to this call. "1" and the empty text are shorter than four characters and match nothing.
        ASSERT_LT(nSent, actions.size());
        EXPECT_EQ("GetNetworkInterfaces", actions.back()) << szMatch;
        EXPECT_TRUE(traces.Contains("nothing sent")) << szMatch;
    }
    EXPECT_EQ(0, Nivora_Device_AssignIP(hSearch, VENDOR_ONVIF, u, "172.16.200.200", "172.16.0.2", "admin", "s3cret"));
    EXPECT_EQ("16", device.Peer().Requests().back().Element("tt:PrefixLength")) << "172. matches 172.16.0.1";
    EXPECT_GE(nBefore, 1u);

    // An interface without an IPv4 configuration is passed over, the next
    // one that has one is set.
    {
        // The device reads this text on a connection thread under the same lock, so it is replaced
        // under it as well.
        std::lock_guard<std::mutex> guard(device.lock);
        device.sInterfaces = kNoConfigFirst;
    }
    EXPECT_EQ(0, Nivora_Device_AssignIP(hSearch, VENDOR_ONVIF, u, "192.168.0.77", "192.168.0.99", "admin", "s3cret"));
    EXPECT_EQ("SetNetworkInterfaces", device.Peer().Requests().back().Action());
    EXPECT_EQ("fixed", device.Peer().Requests().back().Element("tds:InterfaceToken"));
    EXPECT_EQ("24", device.Peer().Requests().back().Element("tt:PrefixLength"));

    // A fixed address whose prefix length lies outside 0 to 32 is left out,
    // so no mask is made up for it (-1 would give 0.0.0.0, 33 and 255 would
    // give 255.255.255.255): the next address that matches is set, and with
    // none left nothing is sent.
    const std::string kPrefixes =
        "<tds:GetNetworkInterfacesResponse><tds:NetworkInterfaces token=\"odd\"><tt:Enabled>true</tt:Enabled>"
        "<tt:IPv4><tt:Enabled>true</tt:Enabled><tt:Config>"
        "<tt:Manual><tt:Address>192.168.0.10</tt:Address><tt:PrefixLength>-1</tt:PrefixLength></tt:Manual>"
        "<tt:Manual><tt:Address>192.168.0.11</tt:Address><tt:PrefixLength>33</tt:PrefixLength></tt:Manual>"
        "<tt:Manual><tt:Address>192.168.0.12</tt:Address><tt:PrefixLength>255</tt:PrefixLength></tt:Manual>";
    const std::string kEnd = "</tt:Config></tt:IPv4></tds:NetworkInterfaces></tds:GetNetworkInterfacesResponse>";
    {
        std::lock_guard<std::mutex> guard(device.lock);
        // The first three addresses match in "192." but have unusable prefixes. The fourth is the
        // first that counts, which the prefix 16 below proves.
        device.sInterfaces = kPrefixes +
                             "<tt:Manual><tt:Address>192.168.0.13</tt:Address><tt:PrefixLength>16</tt:PrefixLength>"
                             "</tt:Manual>" + kEnd;
    }
    EXPECT_EQ(0, Nivora_Device_AssignIP(hSearch, VENDOR_ONVIF, u, "192.168.0.77", "192.168.0.99", "admin", "s3cret"));
    EXPECT_EQ("SetNetworkInterfaces", device.Peer().Requests().back().Action());
    EXPECT_EQ("16", device.Peer().Requests().back().Element("tt:PrefixLength"));
    {
        std::lock_guard<std::mutex> guard(device.lock);
        // The same interface without its usable address: all that is left is dropped, and the
        // command ends after reading the interfaces.
        device.sInterfaces = kPrefixes + kEnd;
    }
    EXPECT_EQ(0, Nivora_Device_AssignIP(hSearch, VENDOR_ONVIF, u, "192.168.0.77", "192.168.0.99", "admin", "s3cret"));
    EXPECT_EQ("GetNetworkInterfaces", device.Peer().Actions().back()) << "nothing sent";
}

TEST_F(OnvifCommands, TwoDevicesInARowAndTwoThreadsAtOnce)
{
    CDevice a(CDevice::AUTH_TOKEN, "pass-a");
    CDevice b(CDevice::AUTH_DIGEST_MD5, "pass-b");
    EXPECT_EQ(0, Nivora_Device_Reboot(hSearch, VENDOR_ONVIF, a.Url().c_str(), "admin", "pass-a"));
    EXPECT_EQ(0, Nivora_Device_Reboot(hSearch, VENDOR_ONVIF, b.Url().c_str(), "admin", "pass-b"));
    EXPECT_EQ(0, Nivora_Device_Reset(hSearch, VENDOR_ONVIF, a.Url().c_str(), "admin", "pass-a"));
    // The clock is asked for again on the second visit to this device: each command opens a new
    // session and keeps nothing from the last one, which here went to another device with another
    // login.
    EXPECT_EQ((std::vector<std::string>{"GetSystemDateAndTime", "SystemReboot", "GetSystemDateAndTime",
                                        "SetSystemFactoryDefault"}),
              a.Peer().Actions());
    // The first reboot request is refused with the challenge, and only the second is carried out.
    EXPECT_EQ((std::vector<std::string>{"GetSystemDateAndTime", "SystemReboot", "SystemReboot"}), b.Peer().Actions());

    // Commands from two threads share the driver's client one at a time.
    std::atomic<int> nFailed{0};
    // Failures are only counted on the threads and checked after both have been joined.
    auto run = [&] {
        for (int i = 0; i < 4; ++i)
            if (Nivora_Device_Reboot(hSearch, VENDOR_ONVIF, a.Url().c_str(), "admin", "pass-a") != 0)
                ++nFailed;
    };
    std::thread t1(run), t2(run);
    t1.join();
    t2.join();
    EXPECT_EQ(0, nFailed.load());
    // The peer saw no two requests at the same time, although each command has its own connections
    // and the threads run side by side.
    EXPECT_EQ(1, a.Peer().MaxInFlight());
    // Four requests from the two commands above, plus two threads with four reboots each at two
    // requests, clock and reboot: 4 + 2 * 4 * 2 = 20.
    EXPECT_EQ(20u, a.Peer().Requests().size());
}

// A read-out and a command on a worker thread leave its COM as they found
// it, and destroying the search on the host thread afterwards leaves the
// host's own COM initialisation in place.
TEST(OnvifThreads, ComOfTheHostAndOfAWorkerStaysAsItWas)
{
    CDevice device(CDevice::AUTH_TOKEN);
    const std::string sUrl = device.Url();
    const std::wstring sWideUrl = AnsiToWide(sUrl);
    // Starts as a failure. An ASSERT inside the lambda only ends that thread, so the comparison at
    // the end still fails if the probe was never reached.
    HRESULT hrHostAfter = E_FAIL;
    std::vector<HRESULT> worker;
    std::thread host([&] {
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
        NIVORA_HANDLE hSearch = Nivora_Initialize();
        _DEVICE_INFO_W info;
        memset(&info, 0, sizeof(info));
        // The driver is made on the host thread, while the worker below uses it and the host
        // destroys it. That puts creation, use and destruction on different threads, where COM
        // counts each thread by itself.
        ASSERT_EQ(102, Nivora_GetDeviceInfoW(hSearch, DEVICE_TYPE_ONVIF, L"", 0, nullptr, nullptr, 0, 0, &info));
        std::thread([&] {
            _DEVICE_INFO_W record;
            memset(&record, 0, sizeof(record));
            worker.push_back(Nivora_GetDeviceInfoW(hSearch, DEVICE_TYPE_ONVIF, sWideUrl.c_str(), 0, L"admin",
                                                   L"s3cret", 0, 0, &record));
            // Taken right after each call on the same thread, because the COM state belongs to the
            // thread and is gone when it ends. Results and states share one vector so that a
            // single comparison covers the order.
            worker.push_back(ComState());
            worker.push_back(Nivora_Device_Reboot(hSearch, VENDOR_ONVIF, sUrl.c_str(), "admin", "s3cret"));
            worker.push_back(ComState());
        }).join();
        Nivora_Destroy(hSearch);
        // CoInitialize returns S_FALSE on a thread that is already initialised. S_OK would mean
        // that destroying the search had undone the host's own call.
        hrHostAfter = CoInitialize(nullptr);
        // Two calls for two initialisations: S_FALSE counts as one that must be balanced, and the
        // second call matches the CoInitializeEx at the top.
        CoUninitialize();
        CoUninitialize();
    });
    host.join();
    EXPECT_EQ((std::vector<HRESULT>{0, S_OK, 0, S_OK}), worker) << "result and COM after a read-out and a reboot";
    EXPECT_EQ(S_FALSE, hrHostAfter) << "the host thread is still initialised by its own call";
    EXPECT_TRUE(device.problems.empty()) << device.problems.front();
}

} // namespace
