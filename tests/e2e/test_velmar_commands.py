"""Velmar commands end to end: the assign-IP and maintenance records on the
wire, sent twice from both host adapters, through a temporary driver and
through the searching driver."""

import struct

import bedlib

RECORD_SIZE = 576


def expected_record(command, mac, ip, assign=None):
    record = bytearray(RECORD_SIZE)
    record[0:4] = struct.pack("<I", command)
    record[132:132 + len(mac)] = mac.encode()
    record[152:152 + len(ip)] = ip.encode()
    if assign is not None:
        record[368:368 + len(assign)] = assign.encode()
    return bytes(record)


class VelmarCommands(bedlib.BedTest):

    def start_sims(self):
        env = self.env
        lan1 = self.sim(1, "velmar_sim.py", "--count", "1", "--device-ips", "10.77.1.10")
        lan2 = self.sim(2, "velmar_sim.py", "--count", "1", "--device-ips", "10.77.2.10")
        return ((lan1, env["NV_HOST_IP1"]), (lan2, env["NV_HOST_IP2"]))

    def check_commands(self, sims, kind, record):
        for sim, host_ip in sims:
            commands = [r for r in sim.records() if r.get("kind") == kind]
            self.assertEqual(2, len(commands), "the record goes out twice on each adapter")
            for c in commands:
                self.assertEqual(host_ip, c["src"])
                self.assertEqual(20001, c["sport"])
                self.assertEqual(record.hex(), c["hex"])

    def test_through_a_temporary_driver(self):
        sims = self.start_sims()
        cases = [
            (["assign-ip", "001A2B3C4D5E", "192.168.1.50", "assign-text"], "assign_ip",
             expected_record(1004, "00:1A:2B:3C:4D:5E", "192.168.1.50", "assign-text")),
            (["maintenance", "1006", "00:1A:2B:3C:4D:5E", "10.77.1.10"], "command",
             expected_record(1006, "00:1A:2B:3C:4D:5E", "10.77.1.10")),
        ]
        for args, kind, record in cases:
            with self.subTest(args=args):
                rc, out, err = bedlib.wine("nivora-cli.exe", *args)
                self.assertEqual(0, rc, err)
                self.assertIn("result=0", out)
                self.check_commands(sims, kind, record)
                for sim, _ in sims:
                    self.assertEqual([], sim.records("probe"), "a temporary driver does not search")

    def test_through_the_searching_driver(self):
        sims = self.start_sims()
        rc, out, err = bedlib.wine("nivora-cli.exe", "maintenance", "1006", "001A2B3C4D5E", "10.77.1.10",
                                   "--while-searching", "3.5")
        self.assertEqual(0, rc, err)
        self.assertIn("result=0", out)
        self.check_commands(sims, "command", expected_record(1006, "00:1A:2B:3C:4D:5E", "10.77.1.10"))
        for sim, _ in sims:
            recs = sim.records()
            times = [r["t"] for r in recs if r.get("kind") == "command"]
            probes = [r["t"] for r in recs if r.get("kind") == "probe"]
            self.assertTrue(any(t > max(times) for t in probes), "the search goes on after the command")
        # The searching driver kept reporting its device.
        self.assertGreaterEqual(sum(1 for v, _ in bedlib.cli_lines(out) if v == 1), 4)


if __name__ == "__main__":
    bedlib.main()
