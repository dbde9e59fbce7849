"""A flood of Velmar replies with ever new MACs: the driver lists at most
65536 devices per search, drops new ones beyond that with one trace, goes on
reporting the listed ones, and the search's memory stops growing there;
Nivora_Destroy gives the list back."""

import bedlib

LIMIT = 65536
DEVICES = 80000  # distinct MACs, answered to every probe
REPEATS = 5000   # reports of listed devices wanted after the list is full
PACE_US = 200    # about what the host drains under Wine


class VelmarFlood(bedlib.BedTest):

    def test_device_list_ceiling(self):
        self.sim(1, "velmar_sim.py", "--count", str(DEVICES), "--device-ips", self.env["NV_LAN1_DEVICE_IPS"],
                 "--pace-us", str(PACE_US))
        rc, out, err = bedlib.wine("flood_host.exe", LIMIT, REPEATS, 150, timeout=240)
        self.assertEqual(0, rc, err)
        kv = {k: int(v) for k, v in bedlib.key_values(out).items()}
        print(kv)

        self.assertEqual(LIMIT, kv["distinct"], "new MACs beyond the limit are dropped")
        self.assertGreaterEqual(kv["repeats"], REPEATS, "listed devices go on being reported")
        self.assertEqual(0, kv["other"])
        self.assertEqual(1, kv["list_full_traces"], "one trace per search")

        # The list at the ceiling: about 650 bytes of heap a device, and the
        # working set grows by less than the 64 MiB the README states.
        grown_heap = kv["end_heap_kb"] - kv["before_heap_kb"]
        self.assertTrue(LIMIT * 600 // 1024 <= grown_heap <= LIMIT * 800 // 1024, grown_heap)
        self.assertLess(kv["end_working_set_kb"] - kv["before_working_set_kb"], 64 * 1024)
        # Nivora_Destroy frees it.
        self.assertLess(kv["after_heap_kb"] - kv["before_heap_kb"], 1024)


if __name__ == "__main__":
    bedlib.main()
