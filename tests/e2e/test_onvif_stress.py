"""200 start/stop cycles of an ONVIF search while devices answer: no late
callback, no crash, handles and threads back where they started."""

import bedlib


class OnvifStress(bedlib.BedTest):

    def test_start_stop_cycles(self):
        env = self.env
        self.sim(1, "wsd_sim.py", "--bind-ip", env["NV_LAN1_IP"], "--count", "5", "--device-ips", "10.77.1.10-14")
        self.sim(2, "wsd_sim.py", "--bind-ip", env["NV_LAN2_IP"], "--count", "5", "--device-ips", "10.77.2.10-14")
        rc, out, err = bedlib.wine("e2e_host.exe", "stress", 0x10000000, 200, timeout=400)
        self.assertEqual(0, rc, err + out)
        kv = bedlib.key_values(out)
        self.assertEqual("200", kv["cycles"])
        self.assertGreater(int(kv["calls"]), 0, "devices answered during the cycles")
        self.assertEqual("0", kv["late"], "no callback after Nivora_Stop returned")
        self.assertEqual(kv["threads_before"], kv["threads_after"])
        self.assertEqual(kv["handles_before"], kv["handles_after"])


if __name__ == "__main__":
    bedlib.main()
