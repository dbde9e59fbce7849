/*
 * Runs small functions through RunGuarded and reads the int they write, which shows both the
 * returned verdict and how far each function got.
 */
#include "platform.h"
#include "faultguard.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

void Normal(void* p) { *static_cast<int*>(p) = 1; }
// The volatile pointer makes the compiler load it and perform the store instead of reasoning from
// the null.
int* volatile g_pNowhere = nullptr;

// The caller must find 2: the first store took effect and the last was not reached.
void Faulting(void* p)
{
    *static_cast<volatile int*>(p) = 2;
    *g_pNowhere = 3;
    *static_cast<volatile int*>(p) = 4;
}
void Throwing(void*) { throw std::runtime_error("x"); }
void DebugStringThenReturn(void* p)
{
    OutputDebugStringA("not a fault\n");
    *static_cast<int*>(p) = 5;
}

} // namespace

TEST(FaultGuard, NormalFaultAndException)
{
    int n = 0;
    EXPECT_TRUE(RunGuarded(Normal, &n));
    EXPECT_EQ(1, n);
    EXPECT_FALSE(RunGuarded(Faulting, &n));
    EXPECT_EQ(2, n);
    EXPECT_FALSE(RunGuarded(Throwing, &n));
    // Continuable exceptions such as debug output pass through.
    EXPECT_TRUE(RunGuarded(DebugStringThenReturn, &n));
    EXPECT_EQ(5, n);
    // The guard is usable again after a fault.
    EXPECT_FALSE(RunGuarded(Faulting, &n));
    EXPECT_TRUE(RunGuarded(Normal, &n));
}
