"""ONVIF discovery end to end: the probe on the wire from both host adapters,
every simulated device reported per probe, the probe interval, stops."""

import re

import bedlib

PROBE_RE = re.compile(
    r"^<\?xml version='1.0' encoding='utf-8'\?><soap:Envelope"
    r' xmlns:soap="http://www.w3.org/2003/05/soap-envelope"'
    r' xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery"'
    r' xmlns:wsadis="http://schemas.xmlsoap.org/ws/2004/08/addressing"'
    r' xmlns:dn="http://www.onvif.org/ver10/network/wsdl">'
    r"<soap:Header><wsadis:MessageID>uuid:([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})"
    r"</wsadis:MessageID><wsadis:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsadis:To>"
    r"<wsadis:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</wsadis:Action></soap:Header>"
    r"<soap:Body><d:Probe><d:Types /><d:Scopes /></d:Probe></soap:Body></soap:Envelope>$")

ONVIF = 0x10000000


class OnvifSearch(bedlib.BedTest):

    def test_probes_and_replies(self):
        env = self.env
        lan1 = self.sim(1, "wsd_sim.py", "--bind-ip", env["NV_LAN1_IP"], "--count", "3",
                        "--device-ips", "10.77.1.10-12")
        lan2 = self.sim(2, "wsd_sim.py", "--bind-ip", env["NV_LAN2_IP"], "--count", "2",
                        "--device-ips", "10.77.2.10-11")
        rc, out, err = bedlib.wine("nivora-cli.exe", "search", "onvif", "--seconds", "12")
        self.assertEqual(0, rc, err)

        ids = {}
        for sim, host_ip in ((lan1, env["NV_HOST_IP1"]), (lan2, env["NV_HOST_IP2"])):
            probes = sim.records("probe")
            self.assertEqual(2, len(probes), "one probe at once and one after the interval")
            for p in probes:
                self.assertEqual(616, p["len"])
                self.assertEqual(host_ip, p["src"], "each adapter probes its own LAN")
                m = PROBE_RE.match(bytes.fromhex(p["hex"]).decode("ascii"))
                self.assertIsNotNone(m, bytes.fromhex(p["hex"]))
                ids.setdefault(host_ip, []).append(m.group(1))
            gap = probes[1]["t"] - probes[0]["t"]
            self.assertTrue(9.5 <= gap <= 11.0, "probe interval %.2f s" % gap)
        # One probe text per send on every adapter, a fresh identifier per send.
        first, second = ids[env["NV_HOST_IP1"]], ids[env["NV_HOST_IP2"]]
        self.assertEqual(first, second)
        self.assertNotEqual(first[0], first[1])

        replies = bedlib.cli_lines(out)
        self.assertEqual(10, len(replies), out)
        for vendor, text in replies:
            self.assertEqual(ONVIF, vendor)
            self.assertIn("ProbeMatches", text)
        # Each device's reply reaches the host once per probe it answered.
        xaddrs = [re.search(r"http://(10\.77\.\d+\.\d+)/onvif/device_service", t).group(1) for _, t in replies]
        for ip in ["10.77.1.10", "10.77.1.11", "10.77.1.12", "10.77.2.10", "10.77.2.11"]:
            self.assertEqual(2, xaddrs.count(ip), ip)

    def test_nothing_on_the_down_or_tun_adapter(self):
        env = self.env
        lan3 = self.sim(3, "wsd_sim.py", "--bind-ip", env["NV_LAN3_IP"], "--count", "1",
                        "--device-ips", "10.77.3.10")
        lan1 = self.sim(1, "wsd_sim.py", "--bind-ip", env["NV_LAN1_IP"], "--count", "1",
                        "--device-ips", "10.77.1.10")
        rc, out, err = bedlib.wine("nivora-cli.exe", "search", "onvif", "--seconds", "1")
        self.assertEqual(0, rc, err)
        self.assertEqual(1, len(lan1.records("probe")))
        self.assertEqual([], lan3.records(), "the admin-down adapter carries nothing")
        self.assertEqual(1, len(bedlib.cli_lines(out)))

    def test_stop_during_wait_and_restart(self):
        env = self.env
        self.sim(1, "wsd_sim.py", "--bind-ip", env["NV_LAN1_IP"], "--count", "2", "--device-ips", "10.77.1.10-11")
        self.check_stop_during_wait_and_restart(ONVIF, "Nivora_Start answers 0 whatever the drivers answer")

    def test_odd_datagrams(self):
        """An empty datagram is not reported; a 9000-byte one arrives cut to 8191."""
        env = self.env
        self.sim(1, "wsd_sim.py", "--bind-ip", env["NV_LAN1_IP"], "--count", "1", "--device-ips", "10.77.1.10",
                 "--empty", "--oversize")
        rc, out, err = bedlib.wine("nivora-cli.exe", "search", "onvif", "--seconds", "1.5")
        self.assertEqual(0, rc, err)
        lengths = sorted(len(t) for _, t in bedlib.cli_lines(out))
        self.assertEqual(2, len(lengths), out[:300])
        self.assertEqual(8191, lengths[1])


if __name__ == "__main__":
    bedlib.main()
