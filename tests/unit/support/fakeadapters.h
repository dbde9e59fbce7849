// A replaceable adapter list for the socket-set tests.
#pragma once

#include "platform.h"

#include <vector>

struct FAKE_ADAPTER
{
    IFTYPE ifType;
    IF_OPER_STATUS operStatus;
    std::vector<const char*> addresses;
};

// What the injected GetAdaptersAddresses answers.
struct FAKE_LIST
{
    std::vector<FAKE_ADAPTER> adapters;
    ULONG ulSizeResult = ERROR_BUFFER_OVERFLOW; // answer of the size query
    bool bZeroSize = false;                     // the size query reports 0 bytes
    ULONG ulFillResult = NO_ERROR;              // answer of the query with a buffer
};

// Replaces the machine's adapter list for the lifetime of the object.
class CFakeAdapters
{
public:
    explicit CFakeAdapters(const FAKE_LIST& list);
    // One up Ethernet adapter with the given addresses.
    explicit CFakeAdapters(std::vector<const char*> addresses);
    ~CFakeAdapters();
    CFakeAdapters(const CFakeAdapters&) = delete;
    CFakeAdapters& operator=(const CFakeAdapters&) = delete;
};
