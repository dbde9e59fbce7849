// The search exports, reached by name through GetProcAddress.
#include "nivoradll.h"

#include <gtest/gtest.h>

namespace {
// Gives Start a valid callback where no report is expected.
void __stdcall Ignore(unsigned, char*, long) {}
} // namespace

TEST(Exports, NullHandlesAndEmptyMasks)
{
    CNivoraDll dll;
    ASSERT_TRUE(dll.Loaded());

    // A null handle is answered with 6 by the start and both stops, while Destroy just has to
    // return.
    EXPECT_EQ(6, dll.Start(nullptr, VENDOR_ONVIF, &Ignore, 0, 0));
    EXPECT_EQ(6, dll.Stop(nullptr));
    EXPECT_EQ(6, dll.Stop2(nullptr, VENDOR_ONVIF));
    dll.Destroy(nullptr);

    NIVORA_HANDLE hSearch = dll.Initialize();
    ASSERT_NE(nullptr, hSearch);
    EXPECT_EQ(0, dll.Stop(hSearch)) << "stop of a search that never started";
    // A mask that selects no family is a successful start of nothing, even with a null callback.
    EXPECT_EQ(0, dll.Start(hSearch, 0, &Ignore, 5000, 1));
    EXPECT_EQ(0, dll.Start(hSearch, 0x2, nullptr, 5000, 1)) << "bit 0x2 has no family";
    EXPECT_EQ(0, dll.Stop2(hSearch, 0xFFFFFFFFu));
    EXPECT_EQ(0, dll.Stop(hSearch));
    dll.Destroy(hSearch);

    // Many objects, created and destroyed in any order.
    NIVORA_HANDLE handles[16];
    for (NIVORA_HANDLE& h : handles)
        ASSERT_NE(nullptr, h = dll.Initialize());
    for (int i = 15; i >= 0; --i)
        dll.Destroy(handles[i]);
}

TEST(Exports, ClassIsExported)
{
    CNivoraDll dll;
    ASSERT_TRUE(dll.Loaded());
    // These are Itanium ABI names, which callers link by: constructor, destructor, copy
    // assignment, and StopSearch without and with an unsigned argument. Changing a signature
    // changes its name.
    for (const char* szName : {"_ZN7CNivoraC1Ev", "_ZN7CNivoraD1Ev", "_ZN7CNivoraaSERKS_", "_ZN7CNivora10StopSearchEv",
                               "_ZN7CNivora10StopSearchEj"})
        EXPECT_NE(nullptr, dll.Proc(szName)) << szName;
}
