"""200 start/stop cycles of an ONVIF search while devices answer: no late
callback, no crash, handles and threads back where they started."""

import bedlib


class OnvifStress(bedlib.BedTest):

    def test_start_stop_cycles(self):
        env = self.env
        self.sim(1, "wsd_sim.py", "--bind-ip", env["NV_LAN1_IP"], "--count", "5", "--device-ips", "10.77.1.10-14")
        self.sim(2, "wsd_sim.py", "--bind-ip", env["NV_LAN2_IP"], "--count", "5", "--device-ips", "10.77.2.10-14")
        self.check_start_stop_cycles(0x10000000, 200)


if __name__ == "__main__":
    bedlib.main()
