"""ACTi and Sony searching together on their broadcast sockets: a stop while
the thread waits returns at once and no callback follows it, a second start
adds no thread, and start/stop cycles while devices answer end with the
threads and handles they began with."""

import bedlib

ACTI_SONY = 0x8 | 0x10


class BroadcastFamilies(bedlib.BedTest):

    def setUp(self):
        super().setUp()
        self.sim(1, "acti_sim.py", "--count", "5", "--device-ips", "10.77.1.10-14")
        self.sim(1, "sony_sim.py", "--count", "5", "--device-ips", "10.77.1.15-19")

    def test_stop_during_wait_and_restart(self):
        rc, out, err = bedlib.wine("e2e_host.exe", "stopwait", ACTI_SONY)
        self.assertEqual(0, rc, err)
        kv = bedlib.key_values(out)
        self.assertEqual("1", kv["got_reply"], out)
        self.assertEqual("0", kv["stop_result"])
        self.assertLess(int(kv["stop_ms"]), 1000, "a stop during the wait returns at once")
        self.assertEqual("0", kv["calls_after_stop"])
        self.assertEqual("0", kv["late"])

        rc, out, err = bedlib.wine("e2e_host.exe", "restart", ACTI_SONY)
        self.assertEqual(0, rc, err)
        kv = bedlib.key_values(out)
        self.assertEqual("0", kv["first_result"])
        self.assertEqual("0", kv["second_result"])
        self.assertEqual(kv["threads_before"], kv["threads_after"], "no second discovery thread")

    def test_start_stop_cycles(self):
        rc, out, err = bedlib.wine("e2e_host.exe", "stress", ACTI_SONY, 150, timeout=400)
        self.assertEqual(0, rc, err + out)
        kv = bedlib.key_values(out)
        self.assertEqual("150", kv["cycles"])
        self.assertGreater(int(kv["calls"]), 0, "devices answered during the cycles")
        self.assertEqual("0", kv["late"], "no callback after Nivora_Stop returned")
        self.assertEqual(kv["threads_before"], kv["threads_after"])
        self.assertEqual(kv["handles_before"], kv["handles_after"])


if __name__ == "__main__":
    bedlib.main()
