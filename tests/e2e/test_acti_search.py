"""ACTi discovery end to end: the probe on the wire and its interval, the
route of the limited broadcast (only LAN1 is reached), every simulated device
reported per probe with its exact result record, odd replies as one table,
and devices that change between probes."""

import os
import struct

import bedlib

ACTI = 0x8
REPLY_SIZE = 268
# Text fields of the reply, in the driver's cleaning order: name -> (offset, size).
TEXT_FIELDS = {
    "mac": (92, 20), "ip": (44, 16), "text0": (0, 8), "name": (12, 24), "fw": (128, 20),
    "model": (36, 8), "text76": (76, 16), "text192": (192, 20),
}
TEMPLATE = ('<?xml version="1.0" encoding="UTF-8" ?><discovery ver="1.0"><info mf="ACTi"'
            ' ip="{ip}" mac="{mac}" name="{name}" model="{model}" video_port="{video_port}"'
            ' http_port="{http_port}" fw="{fw}" /></discovery>')


escape = bedlib.xml_escape


def reported(datagram):
    """The attributes the host is told for one datagram, or None when the
    datagram is not reported."""
    if len(datagram) != REPLY_SIZE:
        return None
    rec = bytearray(datagram)
    out = {}
    for name, (off, size) in TEXT_FIELDS.items():
        rec[off + size - 1] = 0
        for i in range(off, off + size):
            if not 33 <= rec[i] <= 124:
                rec[i] = 0
        out[name] = rec[off:rec.index(0, off)].decode("latin-1")
    if not out["mac"]:
        return None
    out["http_port"] = str(struct.unpack_from("<h", rec, 160)[0])
    out["video_port"] = str(struct.unpack_from("<h", rec, 170)[0])
    return out


def result_text(fields):
    return TEMPLATE.format(**{k: escape(v) for k, v in fields.items()})


class ActiSearch(bedlib.FamilySearch):

    FAMILY = "acti"
    VENDOR = ACTI
    SIM = "acti_sim.py"
    PROBE_HEX = b"80503736".hex()
    PROBE_NOTE = "38 30 35 30 33 37 33 36"
    SOURCE_PORT = 6005
    reported = staticmethod(reported)
    result_text = staticmethod(result_text)

    def test_probes_route_and_replies(self):
        env = self.env
        lan1 = self.family_sim(1, "--count", "20", "--device-ips", env["NV_LAN1_DEVICE_IPS"])
        lan2 = self.family_sim(2, "--count", "3", "--device-ips", "10.77.2.10-12")
        texts = self.search(7)

        self.check_probes(lan1.records(), env["NV_HOST_IP1"])
        # The host routes 255.255.255.255 through nv-a: LAN2's devices are
        # never asked, so only LAN1's can be found.
        self.assertEqual([], lan2.records(), "the probe leaves through one adapter only")
        self.assertEqual([], self.sent(lan2))

        self.assertEqual(3 * 20, len(texts), "every LAN1 device once per probe")
        self.assertEqual(self.expected_texts(lan1), sorted(texts))
        macs = {label: reported(data)["mac"] for label, data in self.sent(lan1)}
        for i in range(20):
            text = ('<?xml version="1.0" encoding="UTF-8" ?><discovery ver="1.0"><info mf="ACTi"'
                    ' ip="10.77.1.%d" mac="%s" name="ACTI-CAM-%d" model="NVC-100" video_port="6002"'
                    ' http_port="80" fw="V1.2.03" /></discovery>' % (10 + i, macs[i], i))
            self.assertEqual(3, texts.count(text), text)

    def test_odd_replies(self):
        """One probe's odd datagrams, sent before the device's own reply."""
        sim = self.family_sim(1, "--count", "1", "--device-ips", "10.77.1.10", "--odd-replies")
        texts = self.search(1.5)

        self.assertEqual(1, len(sim.records("probe")))
        self.assertEqual(self.expected_texts(sim), sorted(texts))
        by_mac = bedlib.attributes_by_mac(texts)
        sent = dict((label, data) for label, data in self.sent(sim))
        self.assertEqual(1, len(by_mac.get(reported(sent[0])["mac"], [])),
                         "the device's reply after a 9000-byte datagram still arrives")
        odd_mac = "02:4E:FF:FF:0A:%02X"
        cases = [
            # label, MAC, reported attributes (a subset) or None when dropped
            ("big9000", odd_mac % 1, None),
            ("len8", None, None),
            ("len267", odd_mac % 3, None),
            ("len269", odd_mac % 4, None),
            ("filled", (odd_mac % 5).ljust(19, "#"),
             {"name": "odd-filled".ljust(23, "#"), "model": "NVC-100", "ip": "10.0.0.5".ljust(15, "#"),
              "fw": "V1.2.03".ljust(19, "#")}),
            ("blank", odd_mac % 6, {"name": "odd"}),
            ("brace", odd_mac % 7, {"name": "odd"}),
            ("escape", odd_mac % 8, {"name": "odd&quot;q&amp;a&lt;b&gt;c", "model": "K&amp;&lt;&gt;"}),
            ("crlf", odd_mac % 9, {"name": "odd", "fw": "1.0", "model": "K"}),
            ("high", odd_mac % 10, {"name": "odd", "fw": "2.0"}),
            ("ports0a", odd_mac % 11, {"http_port": "2570", "video_port": "3338"}),
            ("portsff", odd_mac % 12, {"http_port": "-1", "video_port": "10"}),
            ("nomac", "", None),
            ("blankmac", "", None),
        ]
        for label, mac, want in cases:
            with self.subTest(label):
                self.assertIn("odd:" + label, sent)
                if want is None:
                    self.assertIsNone(reported(sent["odd:" + label]))
                    if mac:
                        self.assertNotIn(mac, by_mac)
                    continue
                got = by_mac.get(mac, [])
                self.assertEqual(1, len(got), label)
                self.assertEqual(want, {k: got[0].get(k) for k in want})
        self.assertEqual(1 + 8, len(texts))
        self.assertNotIn("", by_mac, "a reply without a MAC text is dropped")
        for name in ("odd-9000", "odd-8", "odd-267", "odd-269", "odd-nomac", "odd-blankmac"):
            self.assertFalse([t for t in texts if name in t], name)

    def test_changes_between_probes(self):
        """The host gets every reply: a device whose address, port or name
        changes is reported with its new values, one that falls silent is not."""
        control = os.path.join(self.tmp, "acti-control.json")
        sim = self.family_sim(1, "--count", "2", "--device-ips", "10.77.1.10-11", "--control", control)
        changes = [
            {"0": {"ip": "10.77.1.99", "http_port": 8080}, "1": {"name": "renamed", "video_port": -1}},
            {"0": {"ip": "10.77.1.99", "http_port": 8080, "fw": "V2"}, "1": {"silent": True}},
        ]
        texts = self.search_with_changes(sim, control, changes)
        self.assertEqual(3, len(sim.records("probe")))
        self.assertEqual(self.expected_texts(sim), sorted(texts))
        mac0, mac1 = (reported(data)["mac"] for _label, data in self.sent(sim)[:2])
        devices = bedlib.attributes_by_mac(texts)
        dev0, dev1 = devices.get(mac0, []), devices.get(mac1, [])
        self.assertEqual(["10.77.1.10", "10.77.1.99", "10.77.1.99"], [a["ip"] for a in dev0])
        self.assertEqual(["80", "8080", "8080"], [a["http_port"] for a in dev0])
        self.assertEqual(["V1.2.03", "V1.2.03", "V2"], [a["fw"] for a in dev0])
        self.assertEqual(["ACTI-CAM-1", "renamed"], [a["name"] for a in dev1])
        self.assertEqual(["6002", "-1"], [a["video_port"] for a in dev1])


if __name__ == "__main__":
    bedlib.main()
