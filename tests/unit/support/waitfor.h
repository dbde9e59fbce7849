// Waiting in tests for what other threads bring about.
#pragma once

#include "platform.h"

#include <atomic>
#include <functional>

// Polls fnDone every 2 ms until it holds (true) or dwMs have passed (false).
bool WaitFor(const std::function<bool()>& fnDone, DWORD dwMs = 10000);

// A driver that counts the probes it has sent.
template <class TDriver>
class CProbeCounting : public TDriver
{
public:
    std::atomic<int> nProbes{0};

protected:
    bool SendProbe() override
    {
        bool bSent = TDriver::SendProbe();
        ++nProbes;
        return bSent;
    }
};
