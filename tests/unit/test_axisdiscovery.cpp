// The Axis driver's response handling without the network: the multicast DNS
// reader (bounded names, sections, TXT strings) on captured replies of real
// responders and on crafted ones, a seeded randomized run over mutated and
// cut replies, the record, its classification and its result text.
#include "deviceinfo_axis.h"
#include "searchobject.h"
#include "tracecapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// zeroconf reply basic
const char k_zeroconf_reply_basic[] =
    "0000840000000001000000040b5f617869732d766964656f045f746370056c6f63616c00000c00010000119400191641"
    "584953205831202d20303034303843313233343536c00cc02e00108001000011940018176d6163616464726573733d30"
    "3034303843313233343536c02e0021800100000078001100000000005008617869732d63616dc01dc07d002f80010000"
    "1194000ac07d0000000400000008c07d000180010000007800040a630702";

// zeroconf reply txt2 hyphen 2A
const char k_zeroconf_reply_txt2_hyphen_2A[] =
    "0000840000000001000000050b5f617869732d766964656f045f746370056c6f63616c00000c00010000119400242141"
    "5849532051363030302d45204d6b204949202d20303034303843394130423143c00c08617869732d63616dc01d000180"
    "010000007800040a630703c02e00218001000000780008000000001f90c052c02e001080010000119400291070617468"
    "3d2f617869732d6d65646961176d6163616464726573733d303034303843394130423143c05200018001000000780004"
    "0a630702c052002f800100001194000ac0520000000400000008";

// zeroconf reply two instances
const char k_zeroconf_reply_two_instances[] =
    "0000840000000002000000080b5f617869732d766964656f045f746370056c6f63616c00000c00010000119400191641"
    "584953204d30202d20303034303843303030303030c00cc00c000c00010000119400191641584953204d31202d203030"
    "34303843303030303031c00cc02e0021800100000078000d0000000000500463616d30c01dc07e000180010000007800"
    "040a630702c02e00108001000011940018176d6163616464726573733d303034303843303030303030c07e002f800100"
    "001194000ac07e00000004000000080463616d31c01d000180010000007800040a630702c0cf002f800100001194000a"
    "c0cf0000000400000008c05300218001000000780008000000000050c0cfc05300108001000011940018176d61636164"
    "64726573733d303034303843303030303031";

// zeroconf goodbye: the service unregistered, every record with TTL 0
const char k_zeroconf_goodbye[] =
    "0000840000000004000000000b5f617869732d766964656f045f746370056c6f63616c00000c00010000000000191641"
    "584953205831202d20303034303843313233343536c00cc02e0021800100000000001100000000005008617869732d63"
    "616dc01dc02e00108001000000000018176d6163616464726573733d303034303843313233343536c059000180010000"
    "000000040a4d010a";

// zeroconf announce
const char k_zeroconf_announce[] =
    "0000840000000004000000000b5f617869732d766964656f045f746370056c6f63616c00000c00010000119400191641"
    "584953205831202d20303034303843313233343536c00cc02e0021800100000078001100000000005008617869732d63"
    "616dc01dc02e00108001000011940018176d6163616464726573733d303034303843313233343536c059000180010000"
    "007800040a630702";

// zeroconf probe
const char k_zeroconf_probe[] =
    "0000040000010000000100000b5f617869732d766964656f045f746370056c6f63616c00000c8001c00c000c00010000"
    "119400191641584953205831202d20303034303843313233343536c00c";

// avahi reply
const char k_avahi_reply[] =
    "0000840000000004000000000b5f617869732d766964656f045f746370056c6f63616c00000c00010000119400191641"
    "584953205831202d20303034303843313233343536c00cc02e00108001000011940018176d6163616464726573733d30"
    "3034303843313233343536c02e0021800100000078001100000000005008617869732d63616dc01dc07d000180010000"
    "007800040a630702";

// avahi announce
const char k_avahi_announce[] =
    "0000840000000005000000001641584953205831202d203030343038433132333435360b5f617869732d766964656f04"
    "5f746370056c6f63616c0000108001000011940018176d6163616464726573733d303034303843313233343536c02300"
    "0c0001000011940002c00cc00c0021800100000078001100000000005008617869732d63616dc034c07d000180010000"
    "007800040a630702095f7365727669636573075f646e732d7364045f756470c034000c0001000011940002c023";

// avahi probe
const char k_avahi_probe[] =
    "0000000000010000000200001641584953205831202d203030343038433132333435360b5f617869732d766964656f04"
    "5f746370056c6f63616c0000ff0001c00c0021000100000078001100000000005008617869732d63616dc034c00c0010"
    "0001000011940018176d6163616464726573733d303034303843313233343536";

// avahi publish reply
const char k_avahi_publish_reply[] =
    "0000840000000005000000000b5f617869732d766964656f045f746370056c6f63616c00000c00010000119400191641"
    "584953205031202d20303034303843414142424343c00cc02e00108001000011940018176d6163616464726573733d30"
    "3034303843414142424343c02e0021800100000078001100000000005008617869732d63616dc01dc07d000180010000"
    "007800040a630703c07d000180010000007800040a630702";

// the 40-byte query
const char k_query_40[] =
    "0000000000010000000000000b5f617869732d766964656f045f746370056c6f63616c00000c0001";

// Reads two digits at a time and stops at the terminator, so a last digit without a partner is
// dropped: "0a63" gives two bytes, "0a6" gives one. The result may hold zero bytes, so callers go
// by its size and not by a terminator.
std::string FromHex(const char* szHex)
{
    std::string s;
    for (size_t i = 0; szHex[i] && szHex[i + 1]; i += 2)
        s += static_cast<char>(strtol(std::string(szHex + i, 2).c_str(), nullptr, 16));
    return s;
}

// Bytes placed so that the byte after them cannot be read.
class CGuardedBytes
{
public:
    // Maps whole pages for the bytes plus one more, and puts the bytes right up against that last
    // page. With 4096-byte pages and 200 bytes, nPages is 2 and the data starts at offset 3896, so
    // reading byte 200 faults at once. For an empty string nPages is 1 and Data() points straight
    // at the unreadable page, where even a one-byte read faults.
    explicit CGuardedBytes(const std::string& s)
    {
        SYSTEM_INFO si;
        GetSystemInfo(&si);
        m_nPage = si.dwPageSize;
        const size_t nPages = (s.size() + m_nPage - 1) / m_nPage + 1;
        m_pBase = static_cast<char*>(VirtualAlloc(nullptr, nPages * m_nPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        DWORD dwOld;
        // PAGE_NOACCESS works on whole pages, which is why the data is aligned by its end and not
        // by its start. Bytes before the data stay readable, so a read that runs backwards past
        // the beginning goes unnoticed.
        VirtualProtect(m_pBase + (nPages - 1) * m_nPage, m_nPage, PAGE_NOACCESS, &dwOld);
        m_pData = m_pBase + (nPages - 1) * m_nPage - s.size();
        memcpy(m_pData, s.data(), s.size());
    }
    // MEM_RELEASE requires size 0 and the base address that VirtualAlloc returned, so m_pBase is
    // kept beside m_pData. Pointers from Data() end with the object.
    ~CGuardedBytes() { VirtualFree(m_pBase, 0, MEM_RELEASE); }
    char* Data() { return m_pData; }

private:
    size_t m_nPage;
    char* m_pBase;
    char* m_pData;
};

// ---------------------------------------------------------------- building messages

std::string U16(unsigned n)
{
    // High byte first, as DNS sends its numbers. The braces build the string from two characters,
    // so zero bytes are kept: U16(0) is two bytes long, not empty.
    return std::string{static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
}

// The high half goes first: 120 becomes 00 00 00 78.
std::string U32(unsigned n)
{
    return U16(n >> 16) + U16(n & 0xFFFF);
}

// The fixed 12 bytes before the first record, with message id 0. In nFlags 0x8000 marks a response
// and 0x0400 an authoritative answer, hence the 0x8400 of the tests. The counts are written as
// given and not checked against the records that follow, so a test can declare what it likes.
std::string Header(unsigned nFlags, unsigned nQuestions, unsigned nAnswers, unsigned nAuthorities,
                   unsigned nAdditionals)
{
    return U16(0) + U16(nFlags) + U16(nQuestions) + U16(nAnswers) + U16(nAuthorities) + U16(nAdditionals);
}

// Labels, and the root label unless the name goes on with a pointer.
std::string Labels(const std::vector<std::string>& labels, bool bRoot = true)
{
    std::string s;
    // Each label is preceded by its length in one byte. Labels must stay at 63 bytes or fewer,
    // because the top two bits of that byte mark a pointer or a reserved type.
    for (const std::string& label : labels)
        s += static_cast<char>(label.size()) + label;
    // The closing zero is the root label. A caller that appends Pointer() passes false, or the
    // name would end before the pointer.
    if (bRoot)
        s += '\0';
    return s;
}

std::string Pointer(size_t nOffset)
{
    // A compression pointer is 0xC000 with a 14-bit offset from the start of the message: offset
    // 12 gives C0 0C. Offsets have to stay below 0x4000, since higher bits would be lost in the
    // marker bits.
    return U16(0xC000 | static_cast<unsigned>(nOffset));
}

// The DNS record type numbers, with unsigned as the underlying type so that they pass to Record()
// as they are.
enum : unsigned
{
    T_A = 1,
    T_PTR = 12,
    T_TXT = 16,
    T_SRV = 33,
    T_NSEC = 47,
};

std::string Record(const std::string& sOwner, unsigned nType, const std::string& sData, unsigned nTtl = 120)
{
    // After the owner come ten fixed bytes: type, class, TTL and data length. Data therefore
    // starts 10 bytes after the owner, or 12 after the record's start when the owner is a two-byte
    // pointer; the offset sums in the tests rest on this. Class 0x8001 is IN with the multicast
    // DNS cache-flush bit.
    return sOwner + U16(nType) + U16(0x8001) + U32(nTtl) + U16(unsigned(sData.size())) + sData;
}

// Each string gets a one-byte length, so it can be 255 bytes at most. An empty list gives a TXT
// record with no data at all, which is the "no strings" case below.
std::string Txt(const std::vector<std::string>& strings)
{
    std::string s;
    for (const std::string& t : strings)
        s += static_cast<char>(t.size()) + t;
    return s;
}

std::string Address(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return std::string{char(a), char(b), char(c), char(d)};
}

std::string Srv(unsigned nPort, const std::string& sTarget)
{
    // Priority, weight and port take 6 bytes, so the target name starts 6 bytes into the data.
    // That is the 6 in each host offset computed below.
    return U16(0) + U16(0) + U16(nPort) + sTarget;
}

// Offsets in a response with no question: the service name at 12, its
// "local" label at 29, the first record's data at 46.
const size_t kServiceAt = 12;
// 24 bytes on the wire: 12 for "_axis-video", 5 for "_tcp", 6 for "local" and 1 for the root.
// kFirstDataAt has this 24 written in, so a change of the name must change it too.
const std::string kService = Labels({"_axis-video", "_tcp", "local"});
const size_t kLocalAt = kServiceAt + 1 + 11 + 1 + 4;
// 12 + 24 + 10 = 46. In Reply() the instance label starts here, so later records name their owner
// with a pointer to 46 instead of spelling the name again.
const size_t kFirstDataAt = kServiceAt + 24 + 10;

// One device: a PTR answer, and TXT, SRV and A records (additional, or
// answers too).
struct DEVICE
{
    // The defaults describe the same device as kX1, so Reply(DEVICE()) parses to kX1. A test
    // changes one field and expects one difference.
    std::string sLabel = "AXIS X1 - 00408C123456";
    std::vector<std::string> txt = {"macaddress=00408C123456"};
    std::vector<std::string> addresses = {Address(10, 99, 7, 2)};
    unsigned nPort = 80;
    std::string sHost = "cam";
    unsigned nPtrTtl = 120;   // 0: a goodbye
};

std::string Reply(const DEVICE& d, bool bAllInAnswers = false)
{
    // The TXT and the SRV record plus one A record per address. The sum goes into the answer count
    // or the additional count; the records keep the same order either way, so bAllInAnswers alters
    // the header and nothing else.
    const unsigned nOthers = 2 + unsigned(d.addresses.size());
    std::string s = Header(0x8400, 0, bAllInAnswers ? 1 + nOthers : 1, 0, bAllInAnswers ? 0 : nOthers);
    const std::string sPtr = Labels({d.sLabel}, false) + Pointer(kServiceAt);
    // This is the one record that takes nPtrTtl; the others keep Record()'s default of 120. A
    // goodbye made here is thus told by the TTL of its PTR alone.
    s += Record(kService, T_PTR, sPtr, d.nPtrTtl);
    s += Record(Pointer(kFirstDataAt), T_TXT, Txt(d.txt));
    // Must be taken before the SRV record is appended: 2 bytes of owner, 10 fixed bytes and 6
    // bytes before the target lead to the host name. For the default device the size is 107 here,
    // so the host name sits at 125, and the A records point there as their owner.
    const size_t nHostAt = s.size() + 2 + 10 + 6;
    s += Record(Pointer(kFirstDataAt), T_SRV, Srv(d.nPort, Labels({d.sHost}, false) + Pointer(kLocalAt)));
    for (const std::string& a : d.addresses)
        s += Record(Pointer(nHostAt), T_A, a);
    return s;
}

// ---------------------------------------------------------------- expectations

struct SERVICE
{
    // A service in comparable form. An empty address or MAC means the reader found none, and port
    // 0 that no SRV record was read.
    std::string sName, sModel, sAddress, sSecond, sMac;
    unsigned nPort;
};

std::string AddressText(uint32_t dwAddress)
{
    if (dwAddress == 0)
        return "";
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&dwAddress);
    char sz[16];
    snprintf(sz, sizeof(sz), "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
    return sz;
}

std::vector<SERVICE> Services(const CMDNSResponse& response)
{
    std::vector<SERVICE> out;
    for (const MDNS_SERVICE& s : response.Services())
    {
        // The last byte of each array is checked before the arrays are read as C strings below. On
        // any input the reader has to leave room for the terminator, however long the label was.
        EXPECT_EQ('\0', s.name[sizeof(s.name) - 1]);
        EXPECT_EQ('\0', s.model[sizeof(s.model) - 1]);
        EXPECT_EQ('\0', s.mac[sizeof(s.mac) - 1]);
        // wPort is kept in network order, hence ntohs.
        out.push_back({s.name, s.model, AddressText(s.dwFirstAddress), AddressText(s.dwSecondAddress), s.mac,
                       unsigned(ntohs(s.wPort))});
    }
    return out;
}

std::string Describe(const std::vector<SERVICE>& services)
{
    std::string s;
    for (const SERVICE& x : services)
        s += "[" + x.sName + "|" + x.sModel + "|" + x.sAddress + "|" + x.sSecond + "|" + x.sMac + "|" +
             std::to_string(x.nPort) + "]";
    return s;
}

// Tells a message that was turned away from one that was read and held no services, which
// Describe() gives as "".
const std::string kRefused = "refused";

// Parses from guarded memory: the services, or kRefused.
std::string ParseGuarded(const std::string& s)
{
    CGuardedBytes bytes(s);
    CMDNSResponse response;
    // Parse() returns 0 for a refused message, and then the service list has to be empty as well.
    if (response.Parse(bytes.Data(), s.size()) == 0)
    {
        EXPECT_TRUE(response.Services().empty());
        return kRefused;
    }
    return Describe(Services(response));
}

struct CASE
{
    const char* szLabel;
    std::string sMessage;
    std::string sExpected; // Describe() of the services, or kRefused
};

void Check(const std::vector<CASE>& cases)
{
    // EXPECT and not ASSERT, so one failing case does not hide the ones after it.
    for (const CASE& c : cases)
        EXPECT_EQ(c.sExpected, ParseGuarded(c.sMessage)) << c.szLabel;
}

const SERVICE kX1 = {"AXIS X1 - 00408C123456", "AXIS X1", "10.99.7.2", "", "00408C123456", 80};

struct REPORT
{
    unsigned nStatus;
    _AXIS_DISCOVERY_MSG msg;
};

class CTestAxis : public CAxisDevice
{
public:
    std::vector<REPORT> reports;

    // Puts the test's own callback in place of a host's. The context is this object, which is how
    // the static OnFound gets back to reports.
    CTestAxis()
    {
        m_pfnFound = &CTestAxis::OnFound;
        m_pContext = this;
    }
    // reports is destroyed before the base class destructor runs. The callback is cleared first,
    // so that a report made while the base shuts down cannot be pushed into a vector that is gone.
    ~CTestAxis() override { m_pfnFound = nullptr; }

    // The datagram ends where the readable memory ends.
    void Feed(const std::string& s, int nError = 0)
    {
        // The guarded copy lives for this one call, so the driver must take what it needs from the
        // datagram before OnReceive returns.
        CGuardedBytes bytes(s);
        OnReceive(bytes.Data(), static_cast<DWORD>(s.size()), nError);
    }

    static void __stdcall OnFound(unsigned nType, const void* pRecord, unsigned nLength, unsigned nStatus, void* pCtx)
    {
        EXPECT_EQ(2u, nType);
        EXPECT_EQ(320u, nLength);
        REPORT report;
        report.nStatus = nStatus;
        // Copies the record by value, so tests can look at it after the callback has returned. The
        // size is that of the structure and not nLength, which is why the length is checked above.
        memcpy(&report.msg, pRecord, sizeof(report.msg));
        static_cast<CTestAxis*>(pCtx)->reports.push_back(report);
    }
};

std::string g_sReceived;
unsigned g_nVendor = 0;

void __stdcall OnHostResult(unsigned nVendor, char* szXml, long)
{
    g_nVendor = nVendor;
    // Each result overwrites the one before, so a test has to look at it before it causes another.
    g_sReceived = szXml;
}

std::string ResultText(const _AXIS_DISCOVERY_MSG& msg)
{
    char sz[8192];
    FormatAxisResult(msg, sz, sizeof(sz));
    return sz;
}

} // namespace

TEST(AxisQuery, TheFortyBytesOnTheWire)
{
    // 12 bytes of header, 24 of service name, 2 of type and 2 of class make the 40. The comparison
    // covers the length too, because both sides are built with explicit sizes.
    EXPECT_EQ(FromHex(k_query_40), std::string(reinterpret_cast<const char*>(kAxisQuery), sizeof(kAxisQuery)));
    EXPECT_STREQ("224.0.0.251", kAxisMdnsGroup);
    EXPECT_EQ(5353, AXIS_MDNS_PORT);
}

TEST(AxisResponse, RepliesOfRealResponders)
{
    // The two addresses are not in numeric order: they stand in the order in which the message
    // lists them.
    const SERVICE kQ6000 = {"AXIS Q6000-E Mk II - 00408C9A0B1C", "AXIS Q6000-E Mk II", "10.99.7.3", "10.99.7.2",
                            "00408C9A0B1C", 8080};
    // The goodbye and the probes come out differently on purpose. The goodbye is a valid response
    // and gives an empty list, while a query is refused as a whole even when its records describe
    // a device.
    Check({
        {"zeroconf: PTR answer; TXT, SRV, NSEC, A additional", FromHex(k_zeroconf_reply_basic), Describe({kX1})},
        {"zeroconf: MAC in the second TXT string, '-' in the model, two A records",
         FromHex(k_zeroconf_reply_txt2_hyphen_2A), Describe({kQ6000})},
        {"zeroconf: two services in one datagram", FromHex(k_zeroconf_reply_two_instances),
         Describe({{"AXIS M0 - 00408C000000", "AXIS M0", "10.99.7.2", "", "00408C000000", 80},
                   {"AXIS M1 - 00408C000001", "AXIS M1", "10.99.7.2", "", "00408C000001", 80}})},
        {"zeroconf: announcement", FromHex(k_zeroconf_announce), Describe({kX1})},
        {"zeroconf: goodbye", FromHex(k_zeroconf_goodbye), ""},
        {"avahi: every record an answer", FromHex(k_avahi_reply), Describe({kX1})},
        {"avahi: announcement whose PTR data is a bare pointer", FromHex(k_avahi_announce), Describe({kX1})},
        {"avahi-publish: two A records of the host", FromHex(k_avahi_publish_reply),
         Describe({{"AXIS P1 - 00408CAABBCC", "AXIS P1", "10.99.7.3", "10.99.7.2", "00408CAABBCC", 80}})},
        {"zeroconf probe: a query", FromHex(k_zeroconf_probe), kRefused},
        {"avahi probe: a query with authority records", FromHex(k_avahi_probe), kRefused},
        {"our own query", FromHex(k_query_40), kRefused},
    });
}

TEST(AxisResponse, SectionsOwnersAndAddresses)
{
    const DEVICE d;
    const std::string sBasic = Reply(d);
    DEVICE three = d;
    three.addresses = {Address(10, 0, 0, 1), Address(10, 0, 0, 2), Address(10, 0, 0, 3)};

    // Another service type with an A, an SRV and a "macaddress" TXT.
    std::string sOther = Header(0x8400, 0, 1, 0, 3);
    sOther += Record(Labels({"_http", "_tcp", "local"}), T_PTR, Labels({"web"}, false) + Pointer(12));
    // The "_http" name takes 6 + 5 + 6 + 1 = 18 bytes, so the PTR data starts at 12 + 18 + 10 =
    // 40. The offset 12 + 6 + 5 used below is the "local" label of the same name.
    const size_t nWebAt = 12 + 18 + 10;
    sOther += Record(Pointer(nWebAt), T_TXT, Txt({"macaddress=00408C000001"}));
    const size_t nWebHostAt = sOther.size() + 12 + 6;
    sOther += Record(Pointer(nWebAt), T_SRV, Srv(80, Labels({"web"}, false) + Pointer(12 + 6 + 5)));
    sOther += Record(Pointer(nWebHostAt), T_A, Address(10, 0, 0, 9));

    // The A record of another host comes first; the SRV target's is taken.
    std::string sForeignA = Header(0x8400, 0, 1, 0, 4);
    sForeignA += Record(kService, T_PTR, Labels({"AXIS Y - 00408C000002"}, false) + Pointer(kServiceAt));
    sForeignA += Record(Labels({"other"}, false) + Pointer(kLocalAt), T_A, Address(10, 0, 0, 66));
    const size_t nCamAt = sForeignA.size() + 12 + 6;
    sForeignA += Record(Pointer(kFirstDataAt), T_SRV, Srv(8000, Labels({"cam"}, false) + Pointer(kLocalAt)));
    sForeignA += Record(Pointer(nCamAt), T_A, Address(10, 0, 0, 7));
    // The colons are dropped and the key matches in any letter case, but the digits keep theirs:
    // the expected MAC is "00408c000002".
    sForeignA += Record(Pointer(kFirstDataAt), T_TXT, Txt({"MacAddress=00:40:8c:00:00:02"}));

    // No A record of the SRV target: the first two A records of the message.
    std::string sNoHostA = Header(0x8400, 0, 1, 0, 5);
    sNoHostA += Record(kService, T_PTR, Labels({"AXIS Z - 00408C000003"}, false) + Pointer(kServiceAt));
    sNoHostA += Record(Pointer(kFirstDataAt), T_SRV, Srv(81, Labels({"cam"}, false) + Pointer(kLocalAt)));
    sNoHostA += Record(Labels({"x"}), T_A, Address(10, 0, 0, 31));
    sNoHostA += Record(Labels({"y"}), T_A, Address(10, 0, 0, 32));
    sNoHostA += Record(Labels({"z"}), T_A, Address(10, 0, 0, 33));
    sNoHostA += Record(Pointer(kFirstDataAt), T_TXT, Txt({"macaddress=00-40-8C-00-00-03"}));

    // Two devices, the second without an A record of its SRV target: the
    // first one's address is not the second's.
    std::string sTwoOneA = Header(0x8400, 0, 2, 0, 5);
    sTwoOneA += Record(kService, T_PTR, Labels({"AXIS Y - 00408C000002"}, false) + Pointer(kServiceAt));
    // Where the second instance label will start: 2 bytes of pointer owner and 10 fixed bytes
    // after the present end. It must be computed before the record is added, as the later TXT and
    // SRV records point to it.
    const size_t nSecondAt = sTwoOneA.size() + 2 + 10;
    sTwoOneA += Record(Pointer(kServiceAt), T_PTR, Labels({"AXIS Z - 00408C000003"}, false) + Pointer(kServiceAt));
    sTwoOneA += Record(Pointer(kFirstDataAt), T_TXT, Txt({"macaddress=00408C000002"}));
    const size_t nFirstHostAt = sTwoOneA.size() + 12 + 6;
    sTwoOneA += Record(Pointer(kFirstDataAt), T_SRV, Srv(80, Labels({"cam"}, false) + Pointer(kLocalAt)));
    sTwoOneA += Record(Pointer(nFirstHostAt), T_A, Address(10, 0, 0, 41));
    sTwoOneA += Record(Pointer(nSecondAt), T_TXT, Txt({"macaddress=00408C000003"}));
    sTwoOneA += Record(Pointer(nSecondAt), T_SRV, Srv(81, Labels({"gone"}, false) + Pointer(kLocalAt)));

    // One device named by two PTR records is still one device.
    std::string sTwicePtr = Header(0x8400, 0, 2, 0, 3);
    sTwicePtr += Record(kService, T_PTR, Labels({"AXIS Z - 00408C000003"}, false) + Pointer(kServiceAt));
    sTwicePtr += Record(Pointer(kServiceAt), T_PTR, Pointer(kFirstDataAt));
    sTwicePtr += Record(Pointer(kFirstDataAt), T_SRV, Srv(81, Labels({"cam"}, false) + Pointer(kLocalAt)));
    sTwicePtr += Record(Labels({"x"}), T_A, Address(10, 0, 0, 31));
    sTwicePtr += Record(Pointer(kFirstDataAt), T_TXT, Txt({"macaddress=00408C000003"}));
    const SERVICE kZ = {"AXIS Z - 00408C000003", "AXIS Z", "10.0.0.31", "", "00408C000003", 81};

    // One device named by 600 PTR records, among them its name in another
    // letter case, in one datagram of less than 9000 bytes.
    std::string sManyPtr = Header(0x8400, 0, 601, 0, 3);
    // The 601 answers are this record, the lower-case one and 599 bare pointers of 14 bytes each.
    // The spelling seen first is the one kept, which is why kZ in capitals is expected. The whole
    // message comes to 8569 bytes.
    sManyPtr += Record(kService, T_PTR, Labels({"AXIS Z - 00408C000003"}, false) + Pointer(kServiceAt));
    sManyPtr += Record(Pointer(kServiceAt), T_PTR, Labels({"axis z - 00408c000003"}, false) + Pointer(kServiceAt));
    for (int i = 0; i < 599; ++i)
        sManyPtr += Record(Pointer(kServiceAt), T_PTR, Pointer(kFirstDataAt));
    sManyPtr += Record(Pointer(kFirstDataAt), T_SRV, Srv(81, Labels({"cam"}, false) + Pointer(kLocalAt)));
    sManyPtr += Record(Labels({"x"}), T_A, Address(10, 0, 0, 31));
    sManyPtr += Record(Pointer(kFirstDataAt), T_TXT, Txt({"macaddress=00408C000003"}));
    EXPECT_GT(9000u, sManyPtr.size());

    // A goodbye (its PTR with TTL 0) beside a device that stays.
    DEVICE leaving = d;
    leaving.nPtrTtl = 0;
    std::string sGoodbyeAndStay = Reply(leaving);
    // Bytes 10 and 11 of the header are the additional count. Reply() wrote 3, and three records
    // are appended below, so it becomes 6. The second PTR thereby lies in the additional section,
    // and it still has to be found there.
    sGoodbyeAndStay.replace(10, 2, U16(6));
    const size_t nStayingAt = sGoodbyeAndStay.size() + 2 + 10;
    sGoodbyeAndStay += Record(Pointer(kServiceAt), T_PTR, Labels({"AXIS Y - 00408C000002"}, false) + Pointer(kServiceAt));
    sGoodbyeAndStay += Record(Pointer(nStayingAt), T_TXT, Txt({"macaddress=00408C000002"}));
    // "camy" has no A record, and the one address in the message belongs to the leaving device.
    // The staying device is expected without an address, so the device saying goodbye still stands
    // in the way of the single-device fallback.
    sGoodbyeAndStay += Record(Pointer(nStayingAt), T_SRV, Srv(80, Labels({"camy"}, false) + Pointer(kLocalAt)));
    DEVICE ttl1 = d;
    ttl1.nPtrTtl = 1;

    DEVICE model = d;
    // The separator is a hyphen with a blank on each side. Cutting at the last one gives "Front
    // door - AXIS M3"; the bare hyphen of "AXIS-M3" below does not separate anything.
    model.sLabel = "Front door - AXIS M3 - 00408C123456";
    DEVICE nodash = d;
    nodash.sLabel = "AXIS-M3";
    DEVICE upper = d;
    upper.txt = {"MACADDRESS=00408c12345f"};
    std::string sUpperCaseService = sBasic;
    // The length byte of the first label is at 12, so its 11 letters start at 13. The replacement
    // has 11 letters as well and leaves all offsets as they were.
    sUpperCaseService.replace(13, 11, "_AXIS-Video");
    DEVICE high = d;
    // Octets above 127 and the highest port show up any sign extension of char bytes.
    high.addresses = {Address(192, 168, 0, 255)};
    high.nPort = 65535;

    // The refused variants keep the records of sBasic from offset 12 and put another header before
    // them, so the flags or the authority count alone decide. At the lower edge, 11 bytes are
    // refused, while the 12 bytes of a header alone are a valid response without services.
    Check({
        {"additional section", sBasic, Describe({kX1})},
        {"answer section only", Reply(d, true), Describe({kX1})},
        {"three A records: the first two are kept", Reply(three),
         Describe({{kX1.sName, kX1.sModel, "10.0.0.1", "10.0.0.2", kX1.sMac, 80}})},
        {"another service type", sOther, ""},
        {"A records of another host", sForeignA,
         Describe({{"AXIS Y - 00408C000002", "AXIS Y", "10.0.0.7", "", "00408c000002", 8000}})},
        {"no A record of the SRV target", sNoHostA,
         Describe({{"AXIS Z - 00408C000003", "AXIS Z", "10.0.0.31", "10.0.0.32", "00408C000003", 81}})},
        {"two devices, no A record of the second's SRV target", sTwoOneA,
         Describe({{"AXIS Y - 00408C000002", "AXIS Y", "10.0.0.41", "", "00408C000002", 80},
                   {"AXIS Z - 00408C000003", "AXIS Z", "", "", "00408C000003", 81}})},
        {"one device named twice, no A record of its SRV target", sTwicePtr, Describe({kZ})},
        {"one device named by 600 PTR records", sManyPtr, Describe({kZ})},
        {"a goodbye: the PTR with TTL 0", Reply(leaving), ""},
        {"a goodbye beside a device that stays", sGoodbyeAndStay,
         Describe({{"AXIS Y - 00408C000002", "AXIS Y", "", "", "00408C000002", 80}})},
        {"a PTR with TTL 1", Reply(ttl1), Describe({kX1})},
        {"the model ends at the last \" - \"", Reply(model),
         Describe({{model.sLabel, "Front door - AXIS M3", "10.99.7.2", "", kX1.sMac, 80}})},
        {"no \" - \": the whole label", Reply(nodash),
         Describe({{"AXIS-M3", "AXIS-M3", "10.99.7.2", "", kX1.sMac, 80}})},
        {"key in another letter case", Reply(upper),
         Describe({{kX1.sName, kX1.sModel, kX1.sAddress, "", "00408c12345f", 80}})},
        {"service name in another letter case", sUpperCaseService, Describe({kX1})},
        {"high address bytes and port", Reply(high),
         Describe({{kX1.sName, kX1.sModel, "192.168.0.255", "", kX1.sMac, 65535}})},
        {"a query", Header(0x0000, 0, 1, 0, 3) + sBasic.substr(12), kRefused},
        {"authority records", Header(0x8400, 0, 1, 1, 3) + sBasic.substr(12), kRefused},
        {"shorter than a header", sBasic.substr(0, 11), kRefused},
        {"a header alone", Header(0x8400, 0, 0, 0, 0), ""},
    });
}

TEST(AxisResponse, TxtStrings)
{
    // The value must be exactly 12 hexadecimal digits once ':' and '-' are taken out; nothing else
    // is skipped, not even a blank or a CR. The first string with the key settles it, so a bad
    // value is not made good by a correct one after it.
    struct
    {
        const char* szLabel;
        std::vector<std::string> txt;
        const char* szMac;
    } const cases[] = {
        {"the only string", {"macaddress=00408C123456"}, "00408C123456"},
        {"after other strings", {"path=/axis-media", "x", "macaddress=00408C123456"}, "00408C123456"},
        {"with colons", {"macaddress=00:40:8C:12:34:56"}, "00408C123456"},
        {"with dashes", {"macaddress=00-40-8C-12-34-56"}, "00408C123456"},
        {"only the first occurrence counts", {"macaddress=bad", "macaddress=00408C123456"}, ""},
        {"11 digits", {"macaddress=00408C12345"}, ""},
        {"13 digits", {"macaddress=00408C1234567"}, ""},
        {"not hexadecimal", {"macaddress=00408C12345G"}, ""},
        {"a CR in the value", {"macaddress=00408C12345\r"}, ""},
        {"a blank in the value", {"macaddress=00408C 123456"}, ""},
        {"no value", {"macaddress"}, ""},
        {"no value, then a MAC: the first occurrence counts", {"macaddress", "macaddress=00408C123456"}, ""},
        {"a key that contains the name", {"xmacaddress=00408C123456"}, ""},
        {"a key with a blank", {"macaddress =00408C123456"}, ""},
        {"no strings", {}, ""},
    };
    for (const auto& c : cases)
    {
        DEVICE d;
        d.txt = c.txt;
        // A bad MAC leaves just the MAC empty. The service stays in the list with its name,
        // address and port.
        const SERVICE expected = {kX1.sName, kX1.sModel, kX1.sAddress, "", c.szMac, 80};
        EXPECT_EQ(Describe({expected}), ParseGuarded(Reply(d))) << c.szLabel;
    }

    // A string longer than its record: it and what would follow are not
    // read, and the records after the TXT still are.
    DEVICE d;
    d.txt = {"path=/", "macaddress=00408C123456"};
    std::string s = Reply(d);
    // The byte before the text is the string's length. Raised from 23 to 24, it reaches one byte
    // past the TXT data but not past the message, so the reader has to check strings against the
    // record's own length and not the datagram's.
    const size_t nLengthByte = s.find("macaddress") - 1;
    s[nLengthByte] = static_cast<char>(s[nLengthByte] + 1);
    EXPECT_EQ(Describe({{kX1.sName, kX1.sModel, kX1.sAddress, "", "", 80}}), ParseGuarded(s));
}

TEST(AxisResponse, NamesAndRecordBounds)
{
    const std::string sBasic = Reply(DEVICE());
    // The offsets of Reply(DEVICE()) come out as 46, 71, 107, 125 and 131, and the message is 147
    // bytes long. The assertion below stops the test if the default device changes, because every
    // patch would then hit the wrong bytes.
    const size_t nPtrData = kFirstDataAt;              // the instance label
    const size_t nTxt = nPtrData + 1 + 22 + 2;         // the TXT record's owner
    const size_t nSrv = nTxt + 2 + 10 + 1 + 23;        // the SRV record's owner
    const size_t nSrvTarget = nSrv + 12 + 6;           // "cam", then a pointer
    const size_t nA = nSrvTarget + 4 + 2;              // the A record's owner
    ASSERT_EQ(sBasic.size(), nA + 2 + 10 + 4);

    // Overwrites as many bytes as it is given, so the message keeps its length and the other
    // offsets stay valid.
    auto Patched = [&](size_t nAt, const std::string& sBytes) {
        std::string s = sBasic;
        s.replace(nAt, sBytes.size(), sBytes);
        return s;
    };
    auto Cut = [&](size_t nLength) { return sBasic.substr(0, nLength); };
    // Three degrees of loss: the address, then also the port, then also the MAC. Records read
    // before the damage keep their effect, so most broken messages still give a partial service
    // and not a refusal.
    const std::string sNoAddress = Describe({{kX1.sName, kX1.sModel, "", "", kX1.sMac, 80}});
    // The A record's owner is a pointer to the SRV target. A patch that breaks the target name
    // therefore costs the address as well as the port.
    const std::string sNoSrv = Describe({{kX1.sName, kX1.sModel, "", "", kX1.sMac, 0}});
    const std::string sPtrOnly = Describe({{kX1.sName, kX1.sModel, "", "", "", 0}});

    // A chain of pointers: the SRV target "cam" goes on at the TXT owner, a
    // pointer to the instance label, which goes on at the service name.
    std::string sChain = Header(0x8400, 0, 1, 0, 3);
    sChain += Record(kService, T_PTR, Labels({kX1.sName}, false) + Pointer(kServiceAt));
    sChain += Record(Pointer(nPtrData), T_TXT, Txt({"macaddress=00408C123456"}));
    // Up to the target this message is laid out like sBasic, so nTxt and nSrvTarget hold here too.
    // From 125 the name goes on at 71, then 46, then 12: each jump leads backwards, which is what
    // separates it from the refused pointers below.
    sChain += Record(Pointer(nPtrData), T_SRV, Srv(80, Labels({"cam"}, false) + Pointer(nTxt)));
    sChain += Record(Pointer(nSrvTarget), T_A, Address(10, 99, 7, 2));

    // A PTR whose data is a name of nWire bytes on the wire.
    auto LongName = [&](size_t nWire) {
        std::vector<std::string> labels = {kX1.sName};
        // What is left for filler labels after the 23-byte instance label and the 24-byte service
        // name. For 255 that is 208: three labels of 64 bytes with their length, then one of 16.
        // For 256 the last one takes 17, which puts the name one byte over the DNS limit.
        size_t nLeft = nWire - (1 + 22) - kService.size();
        while (nLeft >= 64)
        {
            labels.push_back(std::string(63, 'a'));
            nLeft -= 64;
        }
        if (nLeft > 0)
            labels.push_back(std::string(nLeft - 1, 'b'));
        labels.insert(labels.end(), {"_axis-video", "_tcp", "local"});
        return Header(0x8400, 0, 1, 0, 0) + Record(kService, T_PTR, Labels(labels));
    };
    // The owner of a PTR reached through nHops pointers, each to the one
    // before it.
    auto Hops = [&](size_t nHops) {
        std::string sPointers;
        // 46, the start of the first record's data. The NSEC record is just a carrier: its data
        // holds the pointers as plain bytes at known offsets.
        const size_t nFirst = 12 + kService.size() + 10;
        // Pointer 0 leads to the service name at 12, and each later one to the two bytes before
        // it. All jumps go backwards, so a rule against forward pointers does not end the chain;
        // it takes a limit on jumps. The PTR owner adds one, so Hops(100) makes 101 jumps and is
        // read, while Hops(200) makes 201 and is not.
        for (size_t i = 0; i < nHops; ++i)
            sPointers += Pointer(i == 0 ? kServiceAt : nFirst + 2 * (i - 1));
        std::string s = Header(0x8400, 0, 2, 0, 0) + Record(kService, T_NSEC, sPointers);
        return s + Record(Pointer(nFirst + 2 * (nHops - 1)), T_PTR, Labels({kX1.sName}, false) + Pointer(kServiceAt));
    };

    // An A record length of 5 stands here twice. Without an extra byte the data would run past the
    // end of the message; with "x" appended it fits, and the record is still ignored because an
    // address has 4 bytes.
    Check({
        {"a backward pointer chain", sChain, Describe({kX1})},
        {"the SRV target points forward", Patched(nSrvTarget + 4, Pointer(nA)), sNoSrv},
        {"the SRV target points at itself", Patched(nSrvTarget + 4, Pointer(nSrvTarget + 4)), sNoSrv},
        {"the SRV target points back into its own labels", Patched(nSrvTarget + 4, Pointer(nSrvTarget)), sNoSrv},
        {"the PTR data points at itself", Patched(nPtrData + 23, Pointer(nPtrData)), ""},
        {"the TXT owner points forward", Patched(nTxt, Pointer(nSrv)), sPtrOnly},
        {"a reserved label type", Patched(nA, U16(0x4000)), sNoAddress},
        {"a label running past the end", Cut(nTxt) + "\x05" "ab", sPtrOnly},
        {"a pointer cut in half", Cut(nTxt + 1), sPtrOnly},
        {"cut in the TXT data", Cut(nTxt + 12 + 5), sPtrOnly},
        {"cut in the SRV header", Cut(nSrv + 7), Describe({{kX1.sName, kX1.sModel, "", "", kX1.sMac, 0}})},
        {"cut in the A data", Cut(sBasic.size() - 1), sNoAddress},
        {"an rdata length past the end", Patched(nA + 10, U16(5)), sNoAddress},
        {"an A record of 5 bytes", Patched(nA + 10, U16(5)) + "x", sNoAddress},
        {"an SRV record of 5 bytes", Patched(nSrv + 10, U16(5)), sNoSrv},
        {"an SRV target past its record", Patched(nSrv + 10, U16(8)), sNoSrv},
        {"PTR data shorter than its name", Patched(nPtrData - 2, U16(10)), ""},
        {"a name of 255 bytes", LongName(255), sPtrOnly},
        {"a name of 256 bytes", LongName(256), ""},
        {"100 pointer hops", Hops(100), sPtrOnly},
        {"200 pointer hops", Hops(200), ""},
    });
}

namespace {

// The one-answer parse, the record of the simplest reading of a reply: one
// answer at most, no compression followed, the MAC after the first "=" of
// the TXT data, the model cut between the first "A" and the character before
// the first "-".
bool OneAnswerRecord(const std::string& s, _AXIS_DISCOVERY_MSG& msg)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    // Has no bounds check of its own. The test for 12 bytes covers the header fields, and i + 10 >
    // n is tested before a record's fields are read.
    auto U16At = [&](size_t i) { return unsigned(p[i] << 8 | p[i + 1]); };
    // Several answers or any authority records are outside what this simple reading handles; false
    // tells the caller that there is no record to compare with.
    if (n < 12 || U16At(6) > 1 || U16At(8) != 0)
        return false;
    const unsigned nTotal = U16At(6) + U16At(8) + U16At(10);
    // Steps over labels until the root or a byte with one of its top two bits set. It returns the
    // place after the root byte, or after the two bytes of a pointer, and does not follow the
    // pointer.
    auto SkipName = [&](size_t i) {
        while (i < n && p[i] != 0 && (p[i] & 0xC0) == 0)
            i += 1 + p[i];
        return i < n && p[i] == 0 ? i + 1 : i + 2;
    };
    size_t i = 12;
    // Each question has 4 bytes of type and class after its name.
    for (unsigned q = 0; q < U16At(4); ++q)
        i = SkipName(i) + 4;
    char name[128] = {}, model[128] = {}, mac[20] = {};
    uint32_t dwFirst = 0, dwSecond = 0;
    uint16_t wPort = 0;
    for (unsigned r = 0; r == 0 || r < nTotal; ++r)
    {
        i = SkipName(i);
        if (i + 10 > n)
            break;
        const unsigned nType = U16At(i), nData = U16At(i + 8);
        const size_t d = i + 10;
        if (d + nData > n)
            break;
        // The text ends at the first zero byte, as a C string would, and it includes the length
        // byte in front. Positions found in it are therefore one higher than in the label itself.
        const std::string sText(reinterpret_cast<const char*>(p + d), strnlen(reinterpret_cast<const char*>(p + d), nData));
        if (nType == 1 && nData >= 4)
        {
            if (dwFirst == 0)
                memcpy(&dwFirst, p + d, 4);
            else if (dwSecond == 0)
                memcpy(&dwSecond, p + d, 4);
        }
        else if (nType == 12)
        {
            // The cap of 127 leaves the last byte of the zeroed array as terminator.
            memcpy(name, p + d + 1, std::min<size_t>({p[d], 127, nData - 1}));
            if (sText.find("AXIS") != std::string::npos)
            {
                const size_t a = std::min(sText.find('A'), sText.size());
                const size_t dash = std::min(sText.find('-'), sText.size());
                // For "AXIS X1 - 00408C123456" 'A' is at 1 and '-' at 9, so 9 - 1 - 1 = 7
                // characters are copied: "AXIS X1" without the blank before the hyphen. A length
                // byte that is itself '-' puts dash at 0, and the model stays empty.
                if (a != 0 && dash != 0 && dash > a)
                    memcpy(model, sText.data() + a, std::min<size_t>(dash - a - 1, 127));
            }
        }
        else if (nType == 16 && sText.find("macaddress") != std::string::npos)
        {
            const size_t e = std::min(sText.find('='), sText.size());
            // With "macaddress=" as the first string, '=' is at 11, behind the length byte, and
            // the 12 digits follow from 12. The copy ends with the record's data if fewer are
            // left.
            if (e != 0)
                memcpy(mac, p + d + e + 1, std::min<size_t>(12, nData > e + 1 ? nData - e - 1 : 0));
        }
        else if (nType == 33)
            memcpy(&wPort, p + d + 4, 2);
        i = d + nData;
    }
    // Clears the whole structure, including bytes that no field below writes, because the test
    // compares the records with memcmp.
    memset(&msg, 0, sizeof(msg));
    memcpy(msg.name, name, sizeof(name));
    memcpy(msg.model, model, sizeof(model));
    const unsigned char* a = reinterpret_cast<const unsigned char*>(&dwFirst);
    msg.ip = ntohl(dwFirst);
    snprintf(msg.ip_text, 16, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    snprintf(msg.mac, 18, "%c%c:%c%c:%c%c:%c%c:%c%c:%c%c", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], mac[6],
             mac[7], mac[8], mac[9], mac[10], mac[11]);
    msg.port = ntohs(wPort);
    // Without a MAC, an address and a port there is no device record. The driver drops the same
    // three cases, see the DroppedDatagrams test.
    return mac[0] != '\0' && dwFirst != 0 && wPort != 0;
}

// A random reply that the one-answer parse reads correctly: one answer,
// "macaddress=" first, a model without "-" that begins with "AXIS".
std::string OneAnswerReply(std::mt19937& rng)
{
    // A random length first, then random characters, all drawn from the one generator, so a seed
    // gives the same replies again with the same build.
    auto Pick = [&](const char* szSet, size_t nMin, size_t nMax) {
        const size_t nSet = strlen(szSet);
        std::string s(std::uniform_int_distribution<size_t>(nMin, nMax)(rng), ' ');
        for (char& c : s)
            c = szSet[std::uniform_int_distribution<size_t>(0, nSet - 1)(rng)];
        return s;
    };
    DEVICE d;
    const std::string sMac = Pick("0123456789ABCDEFabcdef", 12, 12);
    // A label of 45 bytes is not read correctly by the one-answer parse: its
    // length byte is "-".
    do
        d.sLabel = "AXIS " + Pick("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _.", 1, 30) + " - " + sMac;
    while (d.sLabel.size() == '-');
    // Has to come first, since the simple reading takes the first '=' of the data. The extra
    // strings use keys of the letters a to h, so none of them can be a second "macaddress".
    d.txt = {"macaddress=" + sMac};
    for (size_t k = std::uniform_int_distribution<size_t>(0, 3)(rng); k > 0; --k)
        d.txt.push_back(Pick("abcdefgh", 1, 8) + "=" + Pick("abcdefgh/=0123", 0, 20));
    d.addresses.clear();
    // One or two addresses, with the first octet at least 1. An address of zero would count as
    // none, and the reply would then give no report.
    for (size_t k = std::uniform_int_distribution<size_t>(1, 2)(rng); k > 0; --k)
        d.addresses.push_back(Address(std::uniform_int_distribution<unsigned>(1, 255)(rng),
                                      std::uniform_int_distribution<unsigned>(0, 255)(rng),
                                      std::uniform_int_distribution<unsigned>(0, 255)(rng),
                                      std::uniform_int_distribution<unsigned>(1, 255)(rng)));
    d.nPort = std::uniform_int_distribution<unsigned>(1, 65535)(rng);
    d.sHost = Pick("abcdefgh", 1, 12);
    return Reply(d);
}

unsigned Seed()
{
    // NV_AXIS_SEED, read as a decimal number, repeats a failed run or tries other data. Without it
    // the seed is fixed, so ordinary runs use the same replies; the failure messages print the
    // seed.
    const char* szSeed = getenv("NV_AXIS_SEED");
    return szSeed ? static_cast<unsigned>(strtoul(szSeed, nullptr, 10)) : 20261226u;
}

} // namespace

TEST(AxisRecord, ReadsLikeTheOneAnswerParseWhereThatReadsCorrectly)
{
    const unsigned nSeed = Seed();
    std::mt19937 rng(nSeed);
    std::vector<std::string> replies = {FromHex(k_zeroconf_reply_basic), Reply(DEVICE())};
    for (int i = 0; i < 500; ++i)
        replies.push_back(OneAnswerReply(rng));
    for (const std::string& s : replies)
    {
        _AXIS_DISCOVERY_MSG expected;
        ASSERT_TRUE(OneAnswerRecord(s, expected)) << "seed " << nSeed;
        // A new driver for each reply, so that no device from an earlier one is known to it and
        // each reply has to bring exactly one report.
        CTestAxis driver;
        driver.Feed(s);
        ASSERT_EQ(1u, driver.reports.size()) << "seed " << nSeed;
        // Compares every byte, so the driver must also leave the unused tails of its text fields
        // and its reserved bytes zero, as OneAnswerRecord() does.
        EXPECT_EQ(0, memcmp(&expected, &driver.reports[0].msg, sizeof(expected)))
            << "seed " << nSeed << ": " << ResultText(expected) << " / " << ResultText(driver.reports[0].msg);
    }
}

TEST(AxisResponse, MutatedAndCutRepliesStayInTheirBytes)
{
    const unsigned nSeed = Seed();
    std::mt19937 rng(nSeed);
    std::vector<std::string> valid = {
        FromHex(k_zeroconf_reply_basic), FromHex(k_zeroconf_reply_txt2_hyphen_2A),
        FromHex(k_zeroconf_reply_two_instances), FromHex(k_zeroconf_announce), FromHex(k_avahi_reply),
        FromHex(k_avahi_announce), FromHex(k_avahi_publish_reply)};
    for (int i = 0; i < 20; ++i)
        valid.push_back(OneAnswerReply(rng));
    std::vector<std::string> expected;
    for (const std::string& s : valid)
    {
        // The results before any damaged input, kept for comparison during the run.
        expected.push_back(ParseGuarded(s));
        ASSERT_NE("", expected.back());
    }

    // Both objects live through all 4000 datagrams, so that state left by a broken one meets the
    // next. A new object per datagram would not show that.
    CTestAxis driver;
    CMDNSResponse response;
    for (int i = 0; i < 4000; ++i)
    {
        const size_t k = std::uniform_int_distribution<size_t>(0, valid.size() - 1)(rng);
        std::string s = valid[k];
        // Mode 0 changes bytes, mode 1 cuts, and modes 2 and 3 do both. Bytes are changed before
        // the cut because a cut may leave nothing, and size() - 1 would then wrap around to a huge
        // index.
        const int nMode = std::uniform_int_distribution<int>(0, 3)(rng);
        if (nMode != 1)
            for (int m = std::uniform_int_distribution<int>(1, 6)(rng); m > 0; --m)
                s[std::uniform_int_distribution<size_t>(0, s.size() - 1)(rng)] =
                    static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
        if (nMode != 0)
            s.resize(std::uniform_int_distribution<size_t>(0, s.size())(rng));

        CGuardedBytes bytes(s);
        if (response.Parse(bytes.Data(), s.size()) != 0)
        {
            // No more services than PTR records could fit in the datagram.
            EXPECT_LE(response.Services().size(), s.size() / 12) << "seed " << nSeed << " datagram " << i;
            // Called for its checks of the terminators; the list it returns is not needed.
            Services(response);
        }
        driver.Feed(s);
        // Unmutated replies in between still read the same.
        const size_t j = i % valid.size();
        ASSERT_EQ(expected[j], ParseGuarded(valid[j])) << "seed " << nSeed << " after datagram " << i;
    }
    // Whatever the damage, a report that did go out has terminated text and a port and address
    // other than zero.
    for (const REPORT& report : driver.reports)
    {
        EXPECT_EQ('\0', report.msg.mac[17]);
        EXPECT_EQ('\0', report.msg.ip_text[15]);
        EXPECT_NE(0u, report.msg.port);
        EXPECT_NE(0u, report.msg.ip);
    }
}

TEST(AxisRecord, FieldsClassificationAndResultText)
{
    CTraceCapture traces;
    CTestAxis driver;
    DEVICE d;
    d.addresses = {Address(192, 168, 0, 90)};
    driver.Feed(Reply(d));
    ASSERT_EQ(1u, driver.reports.size());
    // A reference into the vector. It is valid until the next Feed(), whose push_back may move the
    // elements, so msg must not be used after the checks that follow here.
    const _AXIS_DISCOVERY_MSG& msg = driver.reports[0].msg;
    EXPECT_EQ(1u, driver.reports[0].nStatus);
    EXPECT_STREQ("AXIS X1 - 00408C123456", msg.name);
    EXPECT_STREQ("AXIS X1", msg.model);
    EXPECT_EQ(0xC0A8005Au, msg.ip);
    EXPECT_STREQ("192.168.0.90", msg.ip_text);
    EXPECT_STREQ("00:40:8C:12:34:56", msg.mac);
    EXPECT_STREQ("", msg.fw);
    EXPECT_EQ(80, msg.port);
    EXPECT_EQ(0, msg.zero[0] | msg.zero[1]);

    // The name is not compared; address and port are.
    DEVICE renamed = d;
    renamed.sLabel = "AXIS X2 - 00408C123456";
    // The device is known by its MAC. A new name alone gives status 3, unchanged, yet the report
    // carries the new name.
    driver.Feed(Reply(renamed));
    DEVICE moved = d;
    moved.nPort = 8080;
    driver.Feed(Reply(moved));
    moved.addresses = {Address(192, 168, 0, 91)};
    driver.Feed(Reply(moved));
    // 1 is a new device, 3 a known one without a change, and 2 one whose port or address changed:
    // first 80 to 8080, then .90 to .91.
    const unsigned statuses[] = {1, 3, 2, 2};
    ASSERT_EQ(4u, driver.reports.size());
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(statuses[i], driver.reports[i].nStatus) << i;
    EXPECT_STREQ("AXIS X2 - 00408C123456", driver.reports[1].msg.name);
    // One line for each difference found. The port line appears once although two datagrams carry
    // 8080, so the first of them must have updated the stored record; the MAC line comes with both
    // changes.
    EXPECT_EQ(1u, traces.Count(">> http_port 80 8080\n"));
    EXPECT_EQ(1u, traces.Count(">> ip 192.168.0.90 192.168.0.91\n"));
    EXPECT_EQ(2u, traces.Count(">> mac 00:40:8C:12:34:56 00:40:8C:12:34:56\n"));

    // Port bytes that are line ends stay; text fields end at CR or LF.
    DEVICE crlf = d;
    crlf.sLabel = "AXIS\rX3 - 00408C000010";
    crlf.txt = {"macaddress=00408C000010"};
    // Both bytes of this port are 0x0A, the line feed, and have to arrive as 2570. Ending at CR or
    // LF applies to the text fields and must not touch the binary ones.
    crlf.nPort = 0x0A0A;
    DEVICE top = d;
    top.txt = {"macaddress=00408C000011"};
    // A MAC of its own makes this a new device. Its label still ends in 123456, so the
    // 00:40:8C:00:00:11 in the result text below can come from the TXT record alone.
    top.nPort = 65535;
    driver.Feed(Reply(crlf));
    driver.Feed(Reply(top));
    ASSERT_EQ(6u, driver.reports.size());
    EXPECT_STREQ("AXIS", driver.reports[4].msg.name);
    EXPECT_STREQ("AXIS", driver.reports[4].msg.model);
    EXPECT_EQ(2570, driver.reports[4].msg.port);
    EXPECT_EQ(65535, driver.reports[5].msg.port);

    // Two devices in one datagram: two reports.
    driver.Feed(FromHex(k_zeroconf_reply_two_instances));
    ASSERT_EQ(8u, driver.reports.size());
    EXPECT_STREQ("00:40:8C:00:00:00", driver.reports[6].msg.mac);
    EXPECT_STREQ("00:40:8C:00:00:01", driver.reports[7].msg.mac);

    CNivora search;
    search.StartSearch(0, &OnHostResult, 0, 7);
    // Hands the record over as the driver's callback would, without a driver running, and the
    // result reaches OnHostResult through the search object.
    CNivora::OnDeviceFound(DEVICE_TYPE_AXIS, &driver.reports[5].msg, sizeof(_AXIS_DISCOVERY_MSG), 1, &search);
    EXPECT_EQ(VENDOR_AXIS, g_nVendor);
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\" ?><discovery ver=\"1.0\"><info mf=\"Axis\" "
              "ip=\"192.168.0.90\" mac=\"00:40:8C:00:00:11\" name=\"AXIS X1 - 00408C123456\" model=\"AXIS X1\" "
              "video_port=\"65535\" fw=\"\" /></discovery>",
              g_sReceived);
}

TEST(AxisRecord, DroppedDatagrams)
{
    DEVICE nomac;
    nomac.txt = {"path=/"};
    DEVICE noaddress;
    noaddress.addresses = {Address(0, 0, 0, 0)};
    DEVICE noport;
    noport.nPort = 0;
    // A response of exactly the query's length.
    std::string s40 = Header(0x8400, 0, 1, 0, 0) + Record(Pointer(12), T_NSEC, std::string(16, 'x'));
    ASSERT_EQ(40u, s40.size());

    CTestAxis driver;
    driver.Feed(Reply(nomac));
    driver.Feed(Reply(noaddress));
    driver.Feed(Reply(noport));
    driver.Feed(s40);
    // The same bytes are accepted right below without the error, so here the error argument alone
    // makes the driver drop them.
    driver.Feed(Reply(DEVICE()), 10040);
    driver.Feed(FromHex(k_avahi_probe));
    EXPECT_TRUE(driver.reports.empty());
    driver.Feed(Reply(DEVICE()));
    EXPECT_EQ(1u, driver.reports.size());

    // A goodbye reports nothing and leaves the device listed.
    DEVICE leaving;
    leaving.nPtrTtl = 0;
    driver.Feed(Reply(leaving));
    ASSERT_EQ(1u, driver.reports.size());
    // Status 3 shows that the device was still known. Had the goodbye removed it, this reply would
    // have been reported as new, with status 1.
    driver.Feed(Reply(DEVICE()));
    ASSERT_EQ(2u, driver.reports.size());
    EXPECT_EQ(3u, driver.reports[1].nStatus);
}
