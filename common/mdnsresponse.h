// Multicast DNS responses to the query for "_axis-video._tcp.local": the
// devices a response names, read through a bounded reader over the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Cursor over one DNS message (or one record's data within it). Every read
// answers whether it fitted; the cursor moves only on success.
class CDnsReader
{
public:
    CDnsReader(const unsigned char* pMessage, size_t nLength);

    size_t Offset() const { return m_nPos; }
    size_t Remaining() const { return m_nEnd - m_nPos; }

    bool ReadU8(uint8_t& nValue);
    bool ReadU16(uint16_t& nValue);
    bool ReadU32(uint32_t& nValue);
    bool ReadBytes(void* pOut, size_t nCount);
    bool Skip(size_t nCount);
    // A reader over the next nCount bytes, which the cursor steps over. Names
    // read through it may point anywhere earlier in the whole message.
    bool ReadBlock(size_t nCount, CDnsReader& block);
    // A domain name as its labels. Compression pointers are followed, each
    // only to an offset before the labels it continues, at most
    // DNS_NAME_MAX_HOPS of them; the name is at most DNS_NAME_MAX_BYTES long
    // on the wire and its own bytes lie within this reader.
    bool ReadName(std::vector<std::string>& labels);

    enum : size_t
    {
        DNS_NAME_MAX_BYTES = 255,
        DNS_NAME_MAX_HOPS = 128,
    };

private:
    CDnsReader(const unsigned char* pMessage, size_t nLength, size_t nPos, size_t nEnd);

    const unsigned char* m_pMessage;
    size_t m_nLength; // the whole message
    size_t m_nPos;
    size_t m_nEnd; // end of what this reader covers
};

// One device named by a response; text fields are NUL-terminated.
struct MDNS_SERVICE
{
    char name[128];              // the instance label
    char model[128];             // the label before its last " - "
    uint32_t dwFirstAddress;     // network byte order
    uint32_t dwSecondAddress;    // network byte order
    char mac[20];                // 12 hexadecimal digits, or empty
    uint16_t wPort;              // network byte order
};

class CMDNSResponse
{
public:
    CMDNSResponse();
    ~CMDNSResponse();

    void Clear();
    // Reads a response (QR set, no authority records): 1 with one service
    // per instance that the PTR records of "_axis-video._tcp.local" in its
    // answer and additional sections name (however many name it), 0 when
    // the message is refused. A PTR with TTL 0 (a goodbye)
    // gives no service. A service's addresses are those of its SRV target;
    // only in a response that names one instance, the first A records of the
    // message stand in for missing ones. A record or name that breaks the
    // message's bounds ends the parse; what came before it counts.
    int Parse(const char* pMessage, size_t nLength);

    const std::vector<MDNS_SERVICE>& Services() const { return m_services; }

private:
    std::vector<MDNS_SERVICE> m_services;
};
