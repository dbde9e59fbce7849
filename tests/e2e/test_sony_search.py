"""Sony discovery end to end: the enquiry on the wire and its interval, the
route of the limited broadcast (only LAN1 is reached), every simulated device
reported per probe with its exact result record, odd replies as one table,
and devices that change between probes."""

import os
import re

import bedlib

SONY = 0x10
REQUIRED = ("MAC", "MODEL", "SERIAL", "IPADR", "WEBPORT", "SOFTVERSION")
TEMPLATE = ('<?xml version="1.0" encoding="UTF-8" ?><discovery ver="1.0"><info mf="Sony"'
            ' ip="{ip}" mac="{mac}" name="{name}" model="{model}" http_port="{http_port}"'
            ' fw="{fw}" /></discovery>')


escape = bedlib.xml_escape


def parse_fields(data):
    """The key/value pairs the driver takes from a reply."""
    pairs = {}
    pos = 1
    while pos < len(data):
        end = pos
        field = bytearray()
        while end < len(data) and data[end] not in (0, 0xFF) and len(field) < 259:
            field.append(data[end])
            end += 1
        if field[:1] == b"\x03":
            pos += 1
            continue
        colon = field.find(b":")
        if colon < 0:
            break
        key = field[:colon]
        if key.endswith(b"\r"):
            key = key[:-1]
        pairs.setdefault(bytes(key), bytes(field[colon + 1:]))
        if end >= len(data) or data[end] == 0:
            break
        pos = end + 1
    return pairs


def atoi16(text):
    m = re.match(rb"\s*([+-]?\d+)", text)
    return int(m.group(1)) & 0xFFFF if m else 0


def reported(datagram):
    """The attributes the host is told for one datagram, or None."""
    if len(datagram) == 14 or len(datagram) < 2 or datagram[1] == 0 or len(datagram) > 8191:
        return None
    pairs = parse_fields(datagram)
    if any(k.encode() not in pairs for k in REQUIRED):
        return None

    def text(key, size):
        return pairs[key.encode()][:size - 1].decode("latin-1")

    mac = "".join(":" if c == "-" else c.upper() if "a" <= c <= "z" else c for c in text("MAC", 20))
    if not mac:
        return None
    return {"ip": text("IPADR", 16), "mac": mac, "name": text("MODEL", 128), "model": text("MODEL", 128),
            "http_port": str(atoi16(pairs[b"WEBPORT"])), "fw": text("SOFTVERSION", 24)}


def result_text(fields):
    return TEMPLATE.format(**{k: escape(v) for k, v in fields.items()})


class SonySearch(bedlib.FamilySearch):

    FAMILY = "sony"
    VENDOR = SONY
    SIM = "sony_sim.py"
    PROBE_HEX = "02454e513a616c6c696e666fff03"
    PROBE_NOTE = "02 ENQ:allinfo FF 03"
    SOURCE_PORT = 2381
    reported = staticmethod(reported)
    result_text = staticmethod(result_text)

    def test_probes_route_and_replies(self):
        env = self.env
        lan1 = self.family_sim(1, "--count", "20", "--device-ips", env["NV_LAN1_DEVICE_IPS"])
        lan2 = self.family_sim(2, "--count", "3", "--device-ips", "10.77.2.10-12")
        texts = self.search(7)

        self.check_probes(lan1.records(), env["NV_HOST_IP1"], "an enquiry")
        # The host routes 255.255.255.255 through nv-a: LAN2's devices are
        # never asked, so only LAN1's can be found.
        self.assertEqual([], lan2.records(), "the enquiry leaves through one adapter only")
        self.assertEqual([], self.sent(lan2))

        self.assertEqual(3 * 20, len(texts), "every LAN1 device once per probe")
        self.assertEqual(self.expected_texts(lan1), sorted(texts))
        for i in range(20):
            mac = bedlib.simlib.device_mac(",".join(bedlib.simlib.parse_ip_pool(env["NV_LAN1_DEVICE_IPS"])), i)
            text = ('<?xml version="1.0" encoding="UTF-8" ?><discovery ver="1.0"><info mf="Sony"'
                    ' ip="10.77.1.%d" mac="%s" name="SNV-100" model="SNV-100" http_port="80"'
                    ' fw="1.82" /></discovery>' % (10 + i, mac.upper()))
            self.assertEqual(3, texts.count(text), text)

    def test_odd_replies(self):
        """One probe's odd datagrams, sent before the device's own reply."""
        sim = self.family_sim(1, "--count", "1", "--device-ips", "10.77.1.10", "--odd-replies")
        texts = self.search(1.5)

        self.assertEqual(1, len(sim.records("probe")))
        self.assertEqual(self.expected_texts(sim), sorted(texts))
        by_serial_mac = bedlib.attributes_by_mac(texts)
        sent = dict(self.sent(sim))
        self.assertEqual(1, len(by_serial_mac.get(reported(sent[0])["mac"], [])),
                         "the device's reply after a 9000-byte datagram still arrives")
        mac = "02:4E:FF:FF:0B:%02X"
        cases = [
            # label, MAC, reported attributes (a subset) or None when dropped
            ("big9000", mac % 1, None),
            ("empty", None, None),
            ("stxnul", "02:4E:FF:FF:0B:EE", None),
            ("len14", None, None),
            ("noserial", mac % 5, None),
            ("repeat", mac % 6, {"name": "odd-first", "ip": "10.0.0.6"}),
            ("crkey", mac % 7, {"name": "odd-crkey", "ip": "10.0.0.7"}),
            ("nul", mac % 8, None),
            ("noetx", mac % 9, {"name": "odd-noetx", "fw": "1.82"}),
            ("blank", mac % 10, {"name": "odd blank}x", "model": "odd blank}x"}),
            ("crlf", mac % 11, {"name": "odd\r\nname", "fw": "1.0\n2"}),
            ("escape", mac % 12, {"name": "odd&quot;q&amp;a&lt;b&gt;c"}),
            ("upper", mac % 13, {"name": "odd-upper"}),
            ("webport", mac % 14, {"http_port": "80"}),
            ("badport", mac % 15, {"http_port": "65535"}),
            ("longmodel", mac % 16, {"name": "m" * 127, "model": "m" * 127, "fw": "f" * 23}),
            ("longfield", mac % 17, {"name": "odd-longfield"}),
            ("nomac", "", None),
        ]
        for label, want_mac, want in cases:
            with self.subTest(label):
                self.assertIn("odd:" + label, sent)
                if want is None:
                    self.assertIsNone(reported(sent["odd:" + label]))
                    if want_mac is not None:
                        self.assertNotIn(want_mac, by_serial_mac)
                    continue
                got = by_serial_mac.get(want_mac, [])
                self.assertEqual(1, len(got), label)
                self.assertEqual(want, {k: got[0].get(k) for k in want})
        self.assertEqual(1 + 11, len(texts))

    def test_changes_between_probes(self):
        """The host gets every reply: a device whose address, port or name
        changes is reported with its new values, one that falls silent is not."""
        control = os.path.join(self.tmp, "sony-control.json")
        sim = self.family_sim(1, "--count", "2", "--device-ips", "10.77.1.10-11", "--control", control)
        changes = [
            {"0": {"IPADR": "10.77.1.99", "WEBPORT": "8080"}, "1": {"MODEL": "renamed"}},
            {"0": {"IPADR": "10.77.1.99", "WEBPORT": "8080", "SOFTVERSION": "2.0"}, "1": {"silent": True}},
        ]
        texts = self.search_with_changes(sim, control, changes)
        self.assertEqual(3, len(sim.records("probe")))
        self.assertEqual(self.expected_texts(sim), sorted(texts))
        mac0, mac1 = (reported(data)["mac"] for _label, data in self.sent(sim)[:2])
        devices = bedlib.attributes_by_mac(texts)
        dev0, dev1 = devices.get(mac0, []), devices.get(mac1, [])
        self.assertEqual(["10.77.1.10", "10.77.1.99", "10.77.1.99"], [a["ip"] for a in dev0])
        self.assertEqual(["80", "8080", "8080"], [a["http_port"] for a in dev0])
        self.assertEqual(["1.82", "1.82", "2.0"], [a["fw"] for a in dev0])
        self.assertEqual(["SNV-100", "renamed"], [a["name"] for a in dev1])


if __name__ == "__main__":
    bedlib.main()
