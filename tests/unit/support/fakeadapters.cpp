/*
 * Answers GetAdaptersAddresses from test data. A constructor copies its list into one file-wide
 * variable and passes the replacement function to SetAdapterListSource; the destructor passes null
 * there. The function serves both the size query and the fill query from that variable, so the
 * list constructed last is the one answered.
 */
#include "platform.h"
#include "fakeadapters.h"

#include "socketset.h"

namespace {

FAKE_LIST g_fake;

ULONG FakeListSize()
{
    ULONG ulSize = 0;
    for (const FAKE_ADAPTER& a : g_fake.adapters)
        ulSize += sizeof(IP_ADAPTER_ADDRESSES) +
                  a.addresses.size() * (sizeof(IP_ADAPTER_UNICAST_ADDRESS) + sizeof(SOCKADDR_IN));
    return ulSize;
}

ULONG WINAPI FakeGetAdaptersAddresses(ULONG /*family*/, ULONG /*flags*/, PVOID /*reserved*/,
                                      PIP_ADAPTER_ADDRESSES pList, PULONG pSize)
{
    ULONG ulNeeded = FakeListSize();
    // A null or short buffer counts as the size query, whose result code and byte count the test
    // chooses.
    if (pList == nullptr || *pSize < ulNeeded)
    {
        *pSize = g_fake.bZeroSize ? 0 : ulNeeded;
        return g_fake.ulSizeResult;
    }
    if (g_fake.ulFillResult != NO_ERROR)
        return g_fake.ulFillResult;

    // Zeroing leaves Next and FirstUnicastAddress null, which ends both linked lists with no
    // further write.
    ZeroMemory(pList, *pSize);
    BYTE* p = reinterpret_cast<BYTE*>(pList);
    PIP_ADAPTER_ADDRESSES pPrevious = nullptr;
    for (const FAKE_ADAPTER& a : g_fake.adapters)
    {
        // Each adapter is followed directly by its pairs of unicast entry and socket address.
        // FakeListSize counts the same blocks, so a block added here must be added there too, or p
        // runs past the size it reported.
        auto* pAdapter = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(p);
        p += sizeof(IP_ADAPTER_ADDRESSES);
        pAdapter->Length = sizeof(IP_ADAPTER_ADDRESSES);
        pAdapter->IfType = a.ifType;
        pAdapter->OperStatus = a.operStatus;
        PIP_ADAPTER_UNICAST_ADDRESS pPreviousAddress = nullptr;
        for (const char* szAddress : a.addresses)
        {
            auto* pUnicast = reinterpret_cast<PIP_ADAPTER_UNICAST_ADDRESS>(p);
            p += sizeof(IP_ADAPTER_UNICAST_ADDRESS);
            auto* pSockaddr = reinterpret_cast<SOCKADDR_IN*>(p);
            p += sizeof(SOCKADDR_IN);
            pSockaddr->sin_family = AF_INET;
            pSockaddr->sin_addr.s_addr = inet_addr(szAddress);
            pUnicast->Length = sizeof(IP_ADAPTER_UNICAST_ADDRESS);
            pUnicast->Address.lpSockaddr = reinterpret_cast<LPSOCKADDR>(pSockaddr);
            pUnicast->Address.iSockaddrLength = sizeof(SOCKADDR_IN);
            (pPreviousAddress ? pPreviousAddress->Next : pAdapter->FirstUnicastAddress) = pUnicast;
            pPreviousAddress = pUnicast;
        }
        if (pPrevious)
            pPrevious->Next = pAdapter;
        pPrevious = pAdapter;
    }
    return NO_ERROR;
}

} // namespace

CFakeAdapters::CFakeAdapters(const FAKE_LIST& list)
{
    g_fake = list;
    SetAdapterListSource(&FakeGetAdaptersAddresses);
}

CFakeAdapters::CFakeAdapters(std::vector<const char*> addresses)
    : CFakeAdapters(FAKE_LIST{{{IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp, addresses}}})
{
}

CFakeAdapters::~CFakeAdapters()
{
    SetAdapterListSource(nullptr);
}
