// The search object over drivers of the tests' own.
#include "fakedriver.h"
#include "deviceinfofactory.h"
#include "searchobject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

namespace {

// Guards g_created and g_alive, since the hooks may be called on different threads.
std::mutex g_mutex;
std::vector<CFakeDriver*> g_created;
std::set<_IDeviceInfo*> g_alive;
DWORD g_dwInterval = 10000;

_IDeviceInfo* CreateFake(unsigned nType)
{
    // The ONVIF fake is built unlisted and the other types listed; the restart test relies on the
    // stored list of a listed one.
    bool bListed = nType != DEVICE_TYPE_ONVIF;
    CFakeDriver* p = new CFakeDriver(nType, g_dwInterval, bListed ? CFakeDriver::kListed : CFakeDriver::kUnlisted);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_created.push_back(p);
    g_alive.insert(p);
    return p;
}

bool DestroyFake(_IDeviceInfo* p)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Erasing tells whether the pointer is a living driver of these tests. An unknown or
        // already destroyed one gives false and is not deleted. The lock ends with this block, so
        // the driver's destructor runs without g_mutex held.
        if (!g_alive.erase(p))
            return false;
    }
    delete static_cast<CFakeDriver*>(p);
    return true;
}

const CDeviceInfoFactory::HOOKS g_hooks = {&CreateFake, &DestroyFake};

struct HOST_CALL
{
    unsigned nVendor;
    // A copy of the text, because the tests look at it after the callback has returned.
    std::string sText;
    long lUser;
};

std::mutex g_callMutex;
std::vector<HOST_CALL> g_calls;

void __stdcall HostCallback(unsigned nVendor, char* szText, long lUser)
{
    std::lock_guard<std::mutex> lock(g_callMutex);
    g_calls.push_back({nVendor, szText ? szText : "", lUser});
}

std::vector<HOST_CALL> TakeCalls()
{
    std::lock_guard<std::mutex> lock(g_callMutex);
    std::vector<HOST_CALL> out;
    // The swap empties the shared list under the lock, so each call yields only the reports made
    // since the one before.
    out.swap(g_calls);
    return out;
}

class SearchObject : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_dwInterval = 10000;
        CDeviceInfoFactory::SetHooks(&g_hooks);
        // Throws away reports left by an earlier test.
        TakeCalls();
    }
    void TearDown() override
    {
        CDeviceInfoFactory::SetHooks(nullptr);
        std::lock_guard<std::mutex> lock(g_mutex);
        // A test's local search objects are gone by the time this runs, so a driver still listed
        // here was not released by the stop or by the destructor.
        EXPECT_TRUE(g_alive.empty()) << "every driver destroyed";
        g_created.clear();
    }

    static CFakeDriver* Driver(CNivora& search, unsigned nType)
    {
        return static_cast<CFakeDriver*>(search.GetSlot(nType)->m_pDevice);
    }

    // Slots are indexed by device type, so the result is the set of types that have a driver:
    // VENDOR_VELMAR with VENDOR_ONVIF gives {0, 5}.
    static std::set<unsigned> Occupied(CNivora& search)
    {
        std::set<unsigned> types;
        for (unsigned i = 0; i < NIVORA_SLOT_COUNT; ++i)
            if (search.GetSlot(i)->m_pDevice)
                types.insert(i);
        return types;
    }
};

} // namespace

TEST_F(SearchObject, StartAndStopByMask)
{
    CNivora search;
    EXPECT_EQ(0, search.StopSearch()) << "stop of a search that never started";

    EXPECT_EQ(0, search.StartSearch(0, &HostCallback, 0, 1));
    EXPECT_EQ(0, search.StartSearch(0x2 | 0x20 | 0x80000000u, &HostCallback, 0, 1));
    EXPECT_TRUE(Occupied(search).empty()) << "bits without a family select nothing";

    EXPECT_EQ(0, search.StartSearch(VENDOR_VELMAR | VENDOR_ONVIF, &HostCallback, 0, 1));
    EXPECT_EQ((std::set<unsigned>{0, 5}), Occupied(search));
    EXPECT_TRUE(Driver(search, 0)->IsRunning());
    EXPECT_TRUE(Driver(search, 5)->IsRunning());

    // Stopping a family that was never started answers 0 and leaves the others alone. In the mixed
    // mask that follows, slot 0 is emptied although nothing runs for VENDOR_SONY.
    EXPECT_EQ(0, search.StopSearch(VENDOR_ACTI));
    EXPECT_EQ((std::set<unsigned>{0, 5}), Occupied(search));
    EXPECT_EQ(0, search.StopSearch(VENDOR_VELMAR | VENDOR_SONY));
    EXPECT_EQ((std::set<unsigned>{5}), Occupied(search));

    // A start adds to what already runs: slot 5 keeps its driver and 2, 3 and 4 join it.
    EXPECT_EQ(0, search.StartSearch(VENDOR_AXIS | VENDOR_ACTI | VENDOR_SONY, &HostCallback, 0, 1));
    EXPECT_EQ((std::set<unsigned>{2, 3, 4, 5}), Occupied(search));
    EXPECT_EQ(0, search.StopSearch());
    EXPECT_TRUE(Occupied(search).empty());
}

TEST_F(SearchObject, SecondStartReplacesCallbackAndUserValue)
{
    CNivora search;
    ASSERT_EQ(0, search.StartSearch(VENDOR_ONVIF, &HostCallback, 0, 1));
    CFakeDriver* pDriver = Driver(search, DEVICE_TYPE_ONVIF);
    // Waits up to about a second for the driver's thread to open. Without this, the check that
    // nOpens is still 1 could run before the first open.
    for (int i = 0; i < 500 && pDriver->nOpens == 0; ++i)
        Sleep(2);
    CNivora::OnDeviceFound(DEVICE_TYPE_ONVIF, "reply", 5, 1, &search);

    // Same mask again: nothing new starts, the thread stays the one it was.
    ASSERT_EQ(0, search.StartSearch(VENDOR_ONVIF, &HostCallback, 0, 2));
    EXPECT_EQ(pDriver, Driver(search, DEVICE_TYPE_ONVIF));
    EXPECT_EQ(1, pDriver->nOpens);
    CNivora::OnDeviceFound(DEVICE_TYPE_ONVIF, "reply", 5, 1, &search);

    // A mask of 0 still replaces the pair.
    ASSERT_EQ(0, search.StartSearch(0, &HostCallback, 0, 3));
    CNivora::OnDeviceFound(DEVICE_TYPE_ONVIF, "reply", 5, 1, &search);

    std::vector<HOST_CALL> calls = TakeCalls();
    ASSERT_EQ(3u, calls.size());
    // Each report carries the user value of the latest start before it: 1, 2, then 3.
    for (long i = 0; i < 3; ++i)
    {
        EXPECT_EQ(VENDOR_ONVIF, calls[i].nVendor);
        EXPECT_EQ("reply", calls[i].sText) << "the ONVIF reply is passed on as it came";
        EXPECT_EQ(i + 1, calls[i].lUser);
    }

    // A null callback makes the search silent.
    ASSERT_EQ(0, search.StartSearch(0, nullptr, 0, 4));
    CNivora::OnDeviceFound(DEVICE_TYPE_ONVIF, "reply", 5, 1, &search);
    EXPECT_TRUE(TakeCalls().empty());
}

TEST_F(SearchObject, RecordCallbackIgnoresTypesWithoutFamily)
{
    CNivora search;
    ASSERT_EQ(0, search.StartSearch(0, &HostCallback, 0, 7));
    for (unsigned nType : {1u, 6u, 7u, 8u, 0xFFFFFFFFu})
        CNivora::OnDeviceFound(nType, "x", 1, 1, &search);
    // The type is a valid one here, but there is no search object to report to, so the call must
    // return without a callback.
    CNivora::OnDeviceFound(DEVICE_TYPE_ONVIF, "x", 1, 1, nullptr);
    EXPECT_TRUE(TakeCalls().empty());
}

TEST_F(SearchObject, RestartReportsDevicesAsNew)
{
    CNivora search;
    ASSERT_EQ(0, search.StartSearch(VENDOR_ACTI, &HostCallback, 0, 1));
    CFakeDriver* pDriver = Driver(search, DEVICE_TYPE_ACTI);
    pDriver->Deliver(MakeFakeRecord("00:11:22:33:44:55", "10.0.0.2", "1.0", "cam"));
    EXPECT_EQ(1u, pDriver->StoredCount());
    // The stop destroys the driver, so pDriver is not used again. Its old address is not compared
    // with the new driver's either, as the allocator may hand out the same one; the empty list is
    // what shows a new object.
    search.StopSearch(VENDOR_ACTI);
    EXPECT_EQ(nullptr, search.GetSlot(DEVICE_TYPE_ACTI)->m_pDevice);
    ASSERT_EQ(0, search.StartSearch(VENDOR_ACTI, &HostCallback, 0, 1));
    EXPECT_NE(nullptr, Driver(search, DEVICE_TYPE_ACTI));
    EXPECT_EQ(0u, Driver(search, DEVICE_TYPE_ACTI)->StoredCount()) << "a new driver with an empty list";
    search.StopSearch();
}

TEST_F(SearchObject, CallbackPairChangesAtomically)
{
    // Reports from a receive thread while the host restarts with alternating
    // pairs: every report must carry a matching callback and user value.
    static std::atomic<int> nMismatch{0};
    static std::atomic<int> nCalls{0};
    // Each callback accepts only its own user value. If a report took A from one start and 0x2222
    // from another, A would count a mismatch.
    struct Pair
    {
        static void __stdcall A(unsigned, char*, long lUser)
        {
            ++nCalls;
            if (lUser != 0x1111)
                ++nMismatch;
        }
        static void __stdcall B(unsigned, char*, long lUser)
        {
            ++nCalls;
            if (lUser != 0x2222)
                ++nMismatch;
        }
    };
    CNivora search;
    ASSERT_EQ(0, search.StartSearch(VENDOR_ONVIF, &Pair::A, 0, 0x1111));
    CFakeDriver* pDriver = Driver(search, DEVICE_TYPE_ONVIF);
    std::atomic<bool> bDone{false};
    std::thread reporter([&] {
        while (!bDone)
            CNivora::OnDeviceFound(DEVICE_TYPE_ONVIF, "r", 1, 1, &search);
    });
    // The reporter runs before the pairs start changing, however busy the machine.
    for (int nWaited = 0; nCalls == 0 && nWaited < 10000; ++nWaited)
        Sleep(1);
    // The mask of 0 replaces only the pair and leaves the driver running. Even rounds set A with
    // 0x1111, odd ones B with 0x2222.
    for (int i = 0; i < 20000; ++i)
        search.StartSearch(0, (i & 1) ? &Pair::B : &Pair::A, 0, (i & 1) ? 0x2222 : 0x1111);
    // The reporter uses search by reference, so it has to end before the search is stopped and
    // goes out of scope.
    bDone = true;
    reporter.join();
    (void)pDriver;
    EXPECT_GT(nCalls, 0);
    EXPECT_EQ(0, nMismatch);
    search.StopSearch();
}

TEST_F(SearchObject, AssignmentSharesSlots)
{
    // Both objects are on the heap because local ones would both be destroyed at the end of the
    // test, and the two share their slots.
    CNivora* pSource = new CNivora;
    ASSERT_EQ(0, pSource->StartSearch(VENDOR_SONY, &HostCallback, 0, 9));
    CNivora* pTarget = new CNivora;
    *pTarget = *pSource;
    // The assignment copies the pointers to the slots, not the drivers in them. It takes the
    // callback pair along as well: the report through pTarget arrives with the 9 given to pSource.
    EXPECT_EQ(pSource->GetSlot(0), pTarget->GetSlot(0));
    CNivora::OnDeviceFound(DEVICE_TYPE_ONVIF, "r", 1, 1, pTarget);
    std::vector<HOST_CALL> calls = TakeCalls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(9, calls[0].lUser);
    // Only one of the two may be destroyed; the other is abandoned.
    delete pTarget;
    // Deleting pTarget also destroys the driver that pSource started, since it sits in a shared
    // slot.
    EXPECT_TRUE(g_alive.empty());
}
