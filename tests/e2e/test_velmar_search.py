"""Velmar discovery end to end: the probe on the wire from both host adapters
and its interval, every simulated device reported per probe with its exact
result record, odd replies, and devices that change between probes."""

import os
import struct

import bedlib

VELMAR = 0x1
RECORD_SIZE = 576

# Text fields of the 576-byte record: name -> (offset, size).
FIELDS = {
    "name": (4, 128), "mac": (132, 20), "ip": (152, 32), "http_port": (184, 8),
    "rtsp_port": (192, 48), "fw": (240, 64), "ssl": (400, 8), "https_port": (408, 8),
    "model": (416, 32), "customer_model": (448, 32), "cam_name": (480, 64),
    "linklocal_ip": (544, 32),
}
# Fields cut at the first byte outside '!'..'|', in the driver's order.
TRIMMED = ("mac", "ip", "name", "fw", "http_port", "model", "https_port")

TEMPLATE = ('<?xml version="1.0" encoding="UTF-8" ?><discovery ver="1.0"><info mf="VeLMAR"'
            ' ip="{ip}" mac="{mac}" name="{name}" model="{model}" customer_model="{customer_model}"'
            ' video_port="{rtsp_port}" http_port="{http_port}" https_port="{https_port}" ssl="{ssl}"'
            ' fw="{fw}" linklocal_ip="{linklocal_ip}" cam_name="{cam_name}" /></discovery>')


def escape(text):
    """An attribute value as the record writes it: without the control bytes
    XML forbids, escaped."""
    return bedlib.xml_escape("".join(c for c in text if c >= " " or c in "\t\n\r"))


def record_fields(datagram):
    """What the host is told about one received datagram: a dict of the
    reported field texts, or None when the datagram is not reported.

    The firmware texts used here hold no customer firmware tag, so the
    customer model is reported as the device sent it."""
    rec = bytearray(RECORD_SIZE)
    n = min(len(datagram), RECORD_SIZE)
    rec[:n] = datagram[:n]
    if n == 0 or struct.unpack_from("<I", rec, 0)[0] != 1001:
        return None
    rec[n - 1] = 0
    for i in range(n):
        if rec[i] in (10, 13):
            rec[i] = 0
    for name in TRIMMED:
        off, size = FIELDS[name]
        rec[off + size - 1] = 0
        for i in range(off, off + size):
            if not 33 <= rec[i] <= 124:
                rec[i] = 0
    out = {}
    for name, (off, _size) in FIELDS.items():
        end = rec.index(0, off)  # a text runs on into the next field
        out[name] = rec[off:end].decode("latin-1")
    return out


def result_text(fields):
    return TEMPLATE.format(**{k: escape(v) for k, v in fields.items()})


class VelmarSearch(bedlib.FamilySearch):

    FAMILY = "velmar"
    VENDOR = VELMAR
    SIM = "velmar_sim.py"
    PROBE_HEX = (struct.pack("<I", 1000) + bytes(476)).hex()
    PROBE_NOTE = "E8 03 00 00, then zeros"
    SOURCE_PORT = 20001
    reported = staticmethod(record_fields)
    result_text = staticmethod(result_text)

    def test_probes_and_replies(self):
        env = self.env
        lan1 = self.family_sim(1, "--count", "20", "--device-ips", env["NV_LAN1_DEVICE_IPS"])
        lan2 = self.family_sim(2, "--count", "3", "--device-ips", "10.77.2.10-12")
        texts = self.search(7)

        for sim, host_ip in ((lan1, env["NV_HOST_IP1"]), (lan2, env["NV_HOST_IP2"])):
            self.check_probes(sim.records(), host_ip, length=480, src_note="each adapter probes its own LAN")

        self.assertEqual(3 * 23, len(texts), "every device once per probe")
        self.assertEqual(self.expected_texts(lan1, lan2), sorted(texts))
        # The default devices, written out: each reported once per probe.
        for sim, count, net in ((lan1, 20, "10.77.1"), (lan2, 3, "10.77.2")):
            macs = {label: record_fields(data)["mac"] for label, data in self.sent(sim)}
            for i in range(count):
                text = ('<?xml version="1.0" encoding="UTF-8" ?><discovery ver="1.0"><info mf="VeLMAR"'
                        ' ip="%s.%d" mac="%s" name="NVR-CAM-%d" model="VLC-2100" customer_model=""'
                        ' video_port="554" http_port="80" https_port="443" ssl="0" fw="2.1.0"'
                        ' linklocal_ip="169.254.1.%d" cam_name="cam%d" /></discovery>'
                        % (net, 10 + i, macs[i], i, i + 1, i))
                self.assertEqual(3, texts.count(text), text)

    def test_odd_replies(self):
        """Cut, short, dropped and unclean records (LAN1, by unicast), and
        replies sent by limited broadcast (LAN2)."""
        odd = self.family_sim(1, "--count", "1", "--device-ips", "10.77.1.10", "--odd-replies")
        bcast = self.family_sim(2, "--count", "2", "--device-ips", "10.77.2.10-11", "--reply-broadcast")
        texts = self.search(1.5)

        self.assertEqual(1, len(odd.records("probe")))
        self.assertEqual(self.expected_texts(odd, bcast), sorted(texts))
        self.assertEqual(1 + 7 + 2, len(texts), "the five records with commands 1005.. are dropped")
        for i in range(2):
            self.assertEqual(1, sum(bedlib.attributes(t)["ip"] == "10.77.2.1%d" % i for t in texts))

        by_mac = bedlib.attributes_by_mac(texts)
        sent = {label[4:]: record_fields(data) for label, data in self.sent(odd)
                if str(label).startswith("odd:")}
        cases = [
            # label, reported attributes (a subset)
            ("len600", {"name": "odd-600", "cam_name": "odd1",
                        "linklocal_ip": "169.254.250.1" + "#" * 18}),
            ("len100", {"name": "odd-100" + "#" * 88, "mac": "", "ip": "", "model": "", "customer_model": "",
                        "video_port": "", "http_port": "", "https_port": "", "ssl": "", "fw": "",
                        "linklocal_ip": "", "cam_name": ""}),
            ("blank", {"name": "odd", "cam_name": "cam with blank}"}),
            ("brace", {"name": "odd"}),
            ("escape", {"name": "odd&quot;q&amp;a&lt;b&gt;c", "cam_name": "c&quot;&amp;&lt;&gt;"}),
            ("trim", {"name": "odd-trim", "model": "VLC", "fw": "2.1.0", "http_port": "80",
                      "cam_name": "line1", "linklocal_ip": "169.254.9.9\xe9", "ssl": "0 1",
                      "video_port": "5 54"}),
            ("filled", {"name": "odd-filled".ljust(127, "#"), "mac": "00:1C:63:FF:0D:0C".ljust(19, "#"),
                        "ip": "10.0.0.12".ljust(31, "#"), "http_port": "80".ljust(7, "#"),
                        "video_port": "554".ljust(48, "#") + "2.1.0".ljust(63, "#"),
                        "fw": "2.1.0".ljust(63, "#"), "ssl": "0".ljust(8, "#") + "443".ljust(7, "#"),
                        "https_port": "443".ljust(7, "#"), "model": "VLC-2100".ljust(31, "#"),
                        "customer_model": "#" * 32 + "odd12".ljust(64, "#") + "169.254.250.12".ljust(31, "#"),
                        "cam_name": "odd12".ljust(64, "#") + "169.254.250.12".ljust(31, "#"),
                        "linklocal_ip": "169.254.250.12".ljust(31, "#")}),
        ]
        for label, want in cases:
            with self.subTest(label):
                reported = by_mac.get(sent[label]["mac"], [])
                self.assertEqual(1, len(reported), label)
                got = {k: reported[0].get(k) for k in want}
                self.assertEqual(want, got)
        for cmd in (1005, 1007, 1009, 1011, 1013):
            self.assertIsNone(sent["cmd%d" % cmd])
            self.assertFalse([t for t in texts if "odd-cmd-%d" % cmd in t], cmd)

    def test_changes_between_probes(self):
        """The host gets every reply: a device whose ip, port or name changes
        is reported with its new texts, one that falls silent is not."""
        control = os.path.join(self.tmp, "velmar-control.json")
        sim = self.family_sim(1, "--count", "2", "--device-ips", "10.77.1.10-11", "--control", control)
        changes = [
            {"0": {"ip": "10.77.1.99"}, "1": {"name": "renamed"}},
            {"0": {"ip": "10.77.1.99", "rtsp_port": "8554"}, "1": {"silent": True}},
        ]
        texts = self.search_with_changes(sim, control, changes)
        self.assertEqual(3, len(sim.records("probe")))
        self.assertEqual(self.expected_texts(sim), sorted(texts))
        mac0, mac1 = (record_fields(data)["mac"] for label, data in self.sent(sim)[:2])
        devices = bedlib.attributes_by_mac(texts)
        dev0, dev1 = devices.get(mac0, []), devices.get(mac1, [])
        self.assertEqual(["10.77.1.10", "10.77.1.99", "10.77.1.99"], [a["ip"] for a in dev0])
        self.assertEqual(["554", "554", "8554"], [a["video_port"] for a in dev0])
        self.assertEqual(["NVR-CAM-1", "renamed"], [a["name"] for a in dev1])


if __name__ == "__main__":
    bedlib.main()
