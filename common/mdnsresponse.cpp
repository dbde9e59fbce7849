#include "mdnsresponse.h"

#include <algorithm>
#include <cstring>

namespace {

typedef std::vector<std::string> DNS_NAME;

enum : uint16_t
{
    DNS_FLAG_RESPONSE = 0x8000,
    DNS_TYPE_A = 1,
    DNS_TYPE_PTR = 12,
    DNS_TYPE_TXT = 16,
    DNS_TYPE_SRV = 33,
};

const char* const kServiceName[] = {"_axis-video", "_tcp", "local"};
const char kMacKey[] = "macaddress";
const size_t kMacDigits = 12;

// One resource record as far as the devices need it.
struct RECORD
{
    uint16_t nType = 0;
    uint32_t dwTtl = 0;
    DNS_NAME owner;
    DNS_NAME target;                // PTR data, SRV target
    uint32_t dwAddress = 0;         // A data, network byte order
    uint16_t wPort = 0;             // SRV port, network byte order
    CDnsReader txt{nullptr, 0};     // TXT data
};

// DNS names ignore case for ASCII letters only; other bytes, such as UTF-8 in an instance label,
// must match exactly, whatever the locale.
char LowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameLabel(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    return true;
}

// Comparing label by label keeps a dot inside a label apart from a separator: the single label
// "a.b" differs from the labels "a" and "b".
bool SameName(const DNS_NAME& a, const DNS_NAME& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!SameLabel(a[i], b[i]))
            return false;
    return true;
}

bool IsServiceName(const DNS_NAME& name)
{
    const size_t nLabels = sizeof(kServiceName) / sizeof(kServiceName[0]);
    if (name.size() != nLabels)
        return false;
    for (size_t i = 0; i < nLabels; ++i)
        if (!SameLabel(name[i], kServiceName[i]))
            return false;
    return true;
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void CopyText(char* pField, size_t cbField, const std::string& strText)
{
    memset(pField, 0, cbField);
    // At least one byte of the zero fill survives as the terminator, which needs cbField to be 1
    // or more.
    memcpy(pField, strText.data(), strText.size() < cbField - 1 ? strText.size() : cbField - 1);
}

// The value of the first "macaddress" key of TXT data, its strings walked by
// their length bytes, as 12 hexadecimal digits once ":" and "-" are removed;
// empty when the key is missing or its value is no MAC.
std::string MacOfTxt(CDnsReader txt)
{
    uint8_t nLength;
    while (txt.ReadU8(nLength))
    {
        std::string strEntry(nLength, '\0');
        if (!txt.ReadBytes(&strEntry[0], nLength))
            break;
        const size_t nEquals = strEntry.find('=');
        // Without "=", nEquals is npos and substr takes the whole entry, so a bare "macaddress"
        // also counts as the key and gives an empty result below.
        if (!SameLabel(strEntry.substr(0, nEquals), kMacKey))
            continue;
        // Only the first occurrence of a key counts.
        if (nEquals == std::string::npos)
            return std::string();
        std::string strDigits;
        for (size_t i = nEquals + 1; i < strEntry.size(); ++i)
        {
            const char c = strEntry[i];
            if (c == ':' || c == '-')
                continue;
            // A thirteenth digit refuses the value at once. "00:11:22:33:44:55" becomes
            // "001122334455"; the case of letters is kept.
            if (!IsHexDigit(c) || strDigits.size() == kMacDigits)
                return std::string();
            strDigits += c;
        }
        return strDigits.size() == kMacDigits ? strDigits : std::string();
    }
    return std::string();
}

// The instance label before its last " - ", or the whole label.
std::string ModelOfLabel(const std::string& strLabel)
{
    // Searching from the end keeps earlier separators in the model: "A - B - C" gives "A - B".
    const size_t nDash = strLabel.rfind(" - ");
    return nDash == std::string::npos ? strLabel : strLabel.substr(0, nDash);
}

// Reads nCount records into records; stops at the first record or name that
// does not fit the message.
void ReadRecords(CDnsReader& reader, unsigned nCount, std::vector<RECORD>& records)
{
    for (unsigned i = 0; i < nCount; ++i)
    {
        RECORD record;
        uint16_t nClass, nDataLength;
        CDnsReader data(nullptr, 0);
        if (!reader.ReadName(record.owner) || !reader.ReadU16(record.nType) || !reader.ReadU16(nClass) ||
            !reader.ReadU32(record.dwTtl) || !reader.ReadU16(nDataLength) || !reader.ReadBlock(nDataLength, data))
            return;
        switch (record.nType)
        {
        case DNS_TYPE_A:
            if (!data.ReadBytes(&record.dwAddress, 4) || data.Remaining() != 0)
                continue;
            break;
        case DNS_TYPE_PTR:
            if (!data.ReadName(record.target))
                return;
            break;
        case DNS_TYPE_SRV:
            if (!data.Skip(4) || !data.ReadBytes(&record.wPort, 2))
                continue;
            if (!data.ReadName(record.target))
                return;
            break;
        case DNS_TYPE_TXT:
            record.txt = data;
            break;
        default:
            continue;
        }
        records.push_back(std::move(record));
    }
}

bool IsServicePointer(const RECORD& record)
{
    return record.nType == DNS_TYPE_PTR && IsServiceName(record.owner);
}

// The PTR records of the service name, goodbyes included, name one instance
// (once or more often).
bool NamesOneInstance(const std::vector<RECORD>& records)
{
    const DNS_NAME* pInstance = nullptr;
    for (const RECORD& record : records)
    {
        if (!IsServicePointer(record))
            continue;
        if (pInstance == nullptr)
            pInstance = &record.target;
        else if (!SameName(*pInstance, record.target))
            return false;
    }
    return pInstance != nullptr;
}

// The first match in message order wins, answers before additionals. The pointer refers into the
// vector, which must not grow while it is used.
const RECORD* FindRecord(const std::vector<RECORD>& records, uint16_t nType, const DNS_NAME& owner)
{
    for (const RECORD& record : records)
        if (record.nType == nType && SameName(record.owner, owner))
            return &record;
    return nullptr;
}

// Fills the first two addresses from the A records of the given owner, or of
// any owner; answers how many such records there are.
size_t FindAddresses(const std::vector<RECORD>& records, const DNS_NAME* pOwner, MDNS_SERVICE& service)
{
    size_t nFound = 0;
    for (const RECORD& record : records)
    {
        if (record.nType != DNS_TYPE_A || (pOwner && !SameName(record.owner, *pOwner)))
            continue;
        ++nFound;
        // Zero marks a free slot, so the caller must pass a zeroed service. With three matching
        // non-zero addresses the first two are stored and the count is 3.
        if (service.dwFirstAddress == 0)
            service.dwFirstAddress = record.dwAddress;
        else if (service.dwSecondAddress == 0)
            service.dwSecondAddress = record.dwAddress;
    }
    return nFound;
}

} // namespace

// ---------------------------------------------------------------- reader

CDnsReader::CDnsReader(const unsigned char* pMessage, size_t nLength)
    : CDnsReader(pMessage, pMessage ? nLength : 0, 0, pMessage ? nLength : 0)
{
}

// Callers must keep nPos <= nEnd <= nLength; Remaining subtracts unsigned values and would wrap
// otherwise.
CDnsReader::CDnsReader(const unsigned char* pMessage, size_t nLength, size_t nPos, size_t nEnd)
    : m_pMessage(pMessage), m_nLength(nLength), m_nPos(nPos), m_nEnd(nEnd)
{
}

bool CDnsReader::ReadBytes(void* pOut, size_t nCount)
{
    if (nCount > Remaining())
        return false;
    // An empty reader may hold a null message pointer, which memcpy must not be given even for
    // zero bytes.
    if (nCount != 0)
        memcpy(pOut, m_pMessage + m_nPos, nCount);
    m_nPos += nCount;
    return true;
}

bool CDnsReader::ReadU8(uint8_t& nValue)
{
    return ReadBytes(&nValue, 1);
}

bool CDnsReader::ReadU16(uint16_t& nValue)
{
    unsigned char ab[2];
    if (!ReadBytes(ab, sizeof(ab)))
        return false;
    nValue = static_cast<uint16_t>((ab[0] << 8) | ab[1]);
    return true;
}

bool CDnsReader::ReadU32(uint32_t& nValue)
{
    unsigned char ab[4];
    if (!ReadBytes(ab, sizeof(ab)))
        return false;
    // The casts come before the shifts because a byte of 0x80 or more, shifted by 24 as an int,
    // would run into the sign bit.
    nValue = (static_cast<uint32_t>(ab[0]) << 24) | (static_cast<uint32_t>(ab[1]) << 16) |
             (static_cast<uint32_t>(ab[2]) << 8) | ab[3];
    return true;
}

bool CDnsReader::Skip(size_t nCount)
{
    if (nCount > Remaining())
        return false;
    m_nPos += nCount;
    return true;
}

bool CDnsReader::ReadBlock(size_t nCount, CDnsReader& block)
{
    if (nCount > Remaining())
        return false;
    // The block narrows only the readable window. It keeps the whole message, since compression
    // offsets count from the message's first byte.
    block = CDnsReader(m_pMessage, m_nLength, m_nPos, m_nPos + nCount);
    m_nPos += nCount;
    return true;
}

// Works on a local position and stores it only at the end, so a failed read leaves the cursor in
// place, though labels may then hold part of the name.
bool CDnsReader::ReadName(std::vector<std::string>& labels)
{
    labels.clear();
    size_t nPos = m_nPos;
    size_t nEnd = m_nEnd;        // the labels in sight must lie before this
    size_t nSegment = m_nPos;    // where the labels being read began
    size_t nAfter = 0;           // where the cursor goes once the name is read
    size_t nWireBytes = 1;       // the root label
    size_t nHops = 0;
    for (;;)
    {
        if (nPos >= nEnd)
            return false;
        const unsigned char nLength = m_pMessage[nPos];
        if ((nLength & 0xC0) == 0xC0)
        {
            if (nPos + 1 >= nEnd)
                return false;
            // The low 14 bits are the offset: bytes 0xC0 0x0C give 12, the first byte after the
            // header.
            const size_t nTarget = (static_cast<size_t>(nLength & 0x3F) << 8) | m_pMessage[nPos + 1];
            // Each target must lie before the start of the labels just read, so nSegment strictly
            // falls and pointers cannot form a loop.
            if (nTarget >= nSegment || ++nHops > DNS_NAME_MAX_HOPS)
                return false;
            // Only the first pointer decides where reading resumes; later ones lie elsewhere in
            // the message. Zero can mean "not set" because a real value is at least 1.
            if (nAfter == 0)
                nAfter = nPos + 2;
            nPos = nSegment = nTarget;
            // After a jump the labels lie outside the record's data, so the bound becomes the
            // message's end.
            nEnd = m_nLength;
            continue;
        }
        if (nLength & 0xC0)
            return false; // reserved label types
        if (nLength == 0)
        {
            if (nAfter == 0)
                nAfter = nPos + 1;
            break;
        }
        nWireBytes += 1 + nLength;
        // The length byte itself takes one of the nEnd - nPos bytes, hence ">=": with 5 bytes left
        // a label of 4 fits and one of 5 does not. The subtraction cannot wrap, as nPos < nEnd was
        // checked above.
        if (nWireBytes > DNS_NAME_MAX_BYTES || nLength >= nEnd - nPos)
            return false;
        labels.emplace_back(reinterpret_cast<const char*>(m_pMessage) + nPos + 1, nLength);
        nPos += 1 + nLength;
    }
    m_nPos = nAfter;
    return true;
}

// ---------------------------------------------------------------- response

CMDNSResponse::CMDNSResponse()
{
}

CMDNSResponse::~CMDNSResponse()
{
    Clear();
}

void CMDNSResponse::Clear()
{
    m_services.clear();
}

int CMDNSResponse::Parse(const char* pMessage, size_t nLength)
{
    Clear();
    if (pMessage == nullptr)
        return 0;
    CDnsReader reader(reinterpret_cast<const unsigned char*>(pMessage), nLength);
    uint16_t nId, nFlags, nQuestions, nAnswers, nAuthorities, nAdditionals;
    if (!reader.ReadU16(nId) || !reader.ReadU16(nFlags) || !reader.ReadU16(nQuestions) ||
        !reader.ReadU16(nAnswers) || !reader.ReadU16(nAuthorities) || !reader.ReadU16(nAdditionals))
        return 0;
    if ((nFlags & DNS_FLAG_RESPONSE) == 0 || nAuthorities != 0)
        return 0;

    std::vector<RECORD> records;
    bool bQuestionsRead = true;
    DNS_NAME question;
    for (unsigned i = 0; i < nQuestions && bQuestionsRead; ++i)
        bQuestionsRead = reader.ReadName(question) && reader.Skip(4);
    if (bQuestionsRead)
        ReadRecords(reader, static_cast<unsigned>(nAnswers) + nAdditionals, records);

    // Only a response that names one device can be trusted with addresses
    // that are not tied to it.
    const bool bOneInstance = NamesOneInstance(records);
    std::vector<const DNS_NAME*> reported;
    for (const RECORD& ptr : records)
    {
        // A PTR with TTL 0 is a goodbye (RFC 6762 section 10.1): the device
        // is leaving, so there is nothing to report.
        if (!IsServicePointer(ptr) || ptr.dwTtl == 0)
            continue;
        // An instance that more than one PTR record names is one device.
        if (std::any_of(reported.begin(), reported.end(),
                        [&](const DNS_NAME* pName) { return SameName(*pName, ptr.target); }))
            continue;
        reported.push_back(&ptr.target);
        MDNS_SERVICE service;
        memset(&service, 0, sizeof(service));
        if (!ptr.target.empty())
        {
            CopyText(service.name, sizeof(service.name), ptr.target[0]);
            CopyText(service.model, sizeof(service.model), ModelOfLabel(ptr.target[0]));
        }
        if (const RECORD* pTxt = FindRecord(records, DNS_TYPE_TXT, ptr.target))
            CopyText(service.mac, sizeof(service.mac), MacOfTxt(pTxt->txt));
        // The addresses of the SRV target; a responder of one device that
        // leaves them out is taken at its first two A records.
        const RECORD* pSrv = FindRecord(records, DNS_TYPE_SRV, ptr.target);
        if (pSrv)
            service.wPort = pSrv->wPort;
        if ((pSrv == nullptr || FindAddresses(records, &pSrv->target, service) == 0) && bOneInstance)
            FindAddresses(records, nullptr, service);
        m_services.push_back(service);
    }
    return 1;
}
