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
        self.check_stop_during_wait_and_restart(ACTI_SONY)

    def test_start_stop_cycles(self):
        self.check_start_stop_cycles(ACTI_SONY, 150)


if __name__ == "__main__":
    bedlib.main()
