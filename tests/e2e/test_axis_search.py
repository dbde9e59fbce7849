"""Axis discovery end to end: the 40-byte query on the wire from every
adapter, replies of real responders (python3-zeroconf and avahi-daemon, several
devices per LAN) and the datagrams of our own simulator that real responders
will not send, each found or dropped as the host must see it."""

import json
import os
import re
import subprocess
import time

import bedlib

AXIS = 0x4
QUERY_HEX = ("000000000001000000000000" "0b5f617869732d766964656f045f746370056c6f63616c00" "000c0001")
TEMPLATE = ('<?xml version="1.0" encoding="UTF-8" ?><discovery ver="1.0"><info mf="Axis" ip="{ip}" mac="{mac}"'
            ' name="{name}" model="{model}" video_port="{video_port}" fw="" /></discovery>')
ATTR_RE = re.compile(r' (\w+)="([^"]*)"')


def mac_text(digits):
    return ":".join(digits[i:i + 2] for i in range(0, 12, 2))


def text(ip, mac, name, model, port):
    return TEMPLATE.format(ip=ip, mac=mac, name=name, model=model, video_port=port)


def attributes(t):
    return dict(ATTR_RE.findall(t))


class AxisSearch(bedlib.BedTest):

    def search(self, seconds):
        rc, out, err = bedlib.wine("nivora-cli.exe", "search", "axis", "--seconds", seconds)
        self.assertEqual(0, rc, err)
        lines = bedlib.cli_lines(out)
        for vendor, _text in lines:
            self.assertEqual(AXIS, vendor)
        return [t for _vendor, t in lines]

    def wait_file(self, path, proc, what, timeout=20):
        deadline = time.time() + timeout
        while not os.path.exists(path):
            if proc.poll() is not None or time.time() > deadline:
                raise RuntimeError("%s did not start" % what)
            time.sleep(0.05)

    # ------------------------------------------------------------ our simulator

    def test_query_and_raw_replies(self):
        env = self.env
        lan1 = self.sim(1, "mdns_sim.py", "--bind-ip", env["NV_LAN1_IP"], "--device-ips", "10.77.1.10-12",
                        "--count", "3", "--odd-replies", "--record-tx")
        lan2 = self.sim(2, "mdns_sim.py", "--bind-ip", env["NV_LAN2_IP"], "--device-ips", "10.77.2.10-11",
                        "--count", "2")
        texts = self.search(7)

        for sim, host_ip in ((lan1, env["NV_HOST_IP1"]), (lan2, env["NV_HOST_IP2"])):
            queries = sim.records("query")
            self.assertEqual(3, len(queries), "a query at once and every 3 s from each adapter: %s" % queries)
            self.assertEqual([], [r for r in sim.records() if r["kind"] != "query"], "nothing else is sent")
            for r in queries:
                self.assertEqual(QUERY_HEX, r["hex"])
                self.assertEqual(host_ip, r["src"])
                self.assertEqual(5353, r["sport"])
                self.assertEqual("224.0.0.251", r["dst"])
            for a, b in zip(queries, queries[1:]):
                self.assertTrue(2.8 <= b["t"] - a["t"] <= 3.6, "query interval %.2f s" % (b["t"] - a["t"]))

        sent = {}
        for r in bedlib.simlib.read_records(lan1.record):
            if r.get("event") == "tx":
                sent.setdefault(r["device"], r)
        sim = bedlib.simlib
        expected = []
        for ips, seed, n in (("10.77.1.10-12", None, 3), ("10.77.2.10-11", None, 2)):
            pool = sim.parse_ip_pool(ips)
            for i in range(n):
                mac = sim.device_mac(",".join(pool), i, sep="").upper()
                expected.append(text(pool[i], mac_text(mac), "AXIS SIM-%d - %s" % (i, mac), "AXIS SIM-%d" % i, 80))
        odd = {
            # label: reported attributes, or None when dropped
            "big9001": None, "cut": None, "rdlen": None, "forward": None, "self": None, "label": None,
            "txtlong": None, "query": None, "probe": None, "other": None, "badmac": None,
            "chain": ("AXIS ODD-6 - 02AAFF0D0006", "AXIS ODD-6", "02AAFF0D0006", 80),
            "colons": ("AXIS ODD-12 - 02AAFF0D000C", "AXIS ODD-12", "02AAFF0D000C", 80),
            "answers": ("AXIS ODD-13 - 02AAFF0D000D", "AXIS ODD-13", "02AAFF0D000D", 80),
            "crlf": ("AXIS ODD", "AXIS ODD", "02AAFF0D000E", 2570),
            "escape": ("AXIS &quot;Q&amp;A&quot; &lt;15&gt; - 02AAFF0D000F", "AXIS &quot;Q&amp;A&quot; &lt;15&gt;",
                       "02AAFF0D000F", 80),
        }
        for label, want in odd.items():
            self.assertIn("odd:" + label, sent)
            if want:
                expected.append(text("10.77.1.10", mac_text(want[2]), want[0], want[1], want[3]))
        # One responder's cameras, each with its own address: all 28 of a
        # datagram of 8602 bytes; of one of 9214 bytes, cut to 9000 inside its
        # A records, the 16 whose address arrived.
        for label, group, size, count in (("gateway28", 0x1E, 8602, 28), ("gateway30", 0x1F, 9214, 16)):
            self.assertEqual(size, sent["odd:" + label]["len"])
            for i in range(count):
                mac = "02AAFF%02X%04X" % (group, i)
                expected.append(text("10.77.1.%d" % (100 + i), mac_text(mac), "AXIS P3265-LVE Dome Camera - " + mac,
                                     "AXIS P3265-LVE Dome Camera", 80))
        self.assertEqual(sorted(set(expected)), sorted(set(texts)), "exactly these devices")
        for t in set(expected):
            self.assertEqual(3, texts.count(t), "once per query: %s" % t)
        self.assertEqual(3 * len(expected), len(texts))

    def test_stop_restart_and_cycles(self):
        """A stop during the wait returns at once with no callback after it,
        a second start adds no thread, and start/stop cycles while devices
        answer end with the threads and handles they began with."""
        self.sim(1, "mdns_sim.py", "--bind-ip", self.env["NV_LAN1_IP"], "--device-ips", "10.77.1.10-14",
                 "--count", "5")
        rc, out, err = bedlib.wine("e2e_host.exe", "stopwait", AXIS)
        self.assertEqual(0, rc, err)
        kv = bedlib.key_values(out)
        self.assertEqual("1", kv["got_reply"], out)
        self.assertEqual("0", kv["stop_result"])
        self.assertLess(int(kv["stop_ms"]), 1000, "a stop during the wait returns at once")
        self.assertEqual("0", kv["calls_after_stop"])
        self.assertEqual("0", kv["late"])

        rc, out, err = bedlib.wine("e2e_host.exe", "restart", AXIS)
        self.assertEqual(0, rc, err)
        kv = bedlib.key_values(out)
        self.assertEqual("0", kv["first_result"])
        self.assertEqual("0", kv["second_result"])
        self.assertEqual(kv["threads_before"], kv["threads_after"], "no second discovery thread")

        rc, out, err = bedlib.wine("e2e_host.exe", "stress", AXIS, 60, timeout=400)
        self.assertEqual(0, rc, err + out)
        kv = bedlib.key_values(out)
        self.assertEqual("60", kv["cycles"])
        self.assertGreater(int(kv["calls"]), 0, "devices answered during the cycles")
        self.assertEqual("0", kv["late"], "no callback after Nivora_Stop returned")
        self.assertEqual(kv["threads_before"], kv["threads_after"])
        self.assertEqual(kv["handles_before"], kv["handles_after"])

    # ------------------------------------------------------------ python3-zeroconf

    def start_zeroconf(self, lan, devices, *args):
        """devices: (responder address, instance, port, TXT pairs, A records
        or None for the responder's address); answers the simulator and the
        texts the host must see (none for a device without an address)."""
        job, expected = [], []
        for n, (ip, inst, port, txt, addresses) in enumerate(devices):
            dev = {"ip": ip, "instance": inst, "port": port, "host": "zc-%d-%d" % (lan, n), "txt": txt}
            if addresses is not None:
                dev["addresses"] = addresses
            job.append(dev)
            address = (addresses if addresses is not None else [ip])[:1]
            digits = [v for k, v in txt if k.lower() == "macaddress"][0].replace(":", "").replace("-", "")
            expected += [text(a, mac_text(digits), inst, inst.rsplit(" - ", 1)[0], port) for a in address]
        path = os.path.join(self.tmp, "zeroconf-%d.json" % lan)
        with open(path, "w") as f:
            json.dump(job, f)
        return self.sim(lan, "zeroconf_devices.py", "--devices", path, *args), expected

    def test_zeroconf_responders(self):
        lan1 = [
            ("10.77.1.10", "AXIS M3045-V - 00408C1A0001", 80, [["macaddress", "00408C1A0001"]], None),
            ("10.77.1.11", "AXIS Q6000-E Mk II - 00408C1A0002", 8080,
             [["path", "/axis-media"], ["macaddress", "00408C1A0002"]], None),
            ("10.77.1.12", "AXIS P1 - 00408C1A0003", 443, [["a", "1"], ["b", "x=y"], ["macaddress", "00:40:8c:1a:00:03"]],
             None),
            ("10.77.1.13", "Lobby - AXIS P3 - 00408C1A0004", 65535, [["macaddress", "00408C1A0004"], ["path", "/"]], None),
        ]
        # One responder publishing five cameras (as a gateway does), each
        # with a host and an address of its own, but one without an address:
        # that one is not reported (at another camera's address).
        lan1 += [("10.77.1.14", "AXIS P1448-LE - 00408C1B000%d" % i, 80 + i, [["macaddress", "00408C1B000%d" % i]],
                  [] if i == 2 else ["10.77.1.%d" % (15 + i)]) for i in range(5)]
        lan2 = [
            ("10.77.2.10", "AXIS F41 - 00408C1A0005", 81, [["MACADDRESS", "00-40-8C-1A-00-05"]], None),
            ("10.77.2.11", "AXIS M1065-L - 00408C1A0006", 80, [["Path", "/mjpg"], ["macaddress", "00408C1A0006"]], None),
        ]
        expected = []
        for lan, devices in ((1, lan1), (2, lan2)):
            expected += self.start_zeroconf(lan, devices)[1]
        texts = self.search(7)
        self.assertEqual(sorted(expected), sorted(set(texts)), "every device with its own fields")
        for t in expected:
            self.assertGreaterEqual(texts.count(t), 2, "answered again after the first query: %s" % t)

    def test_zeroconf_goodbyes(self):
        """Services that leave send their records with TTL 0 (three times):
        nothing is reported for them, so each device is reported once, for
        its answer to the first query. Each responder publishes two of them,
        and its goodbyes name both."""
        devices = [("10.77.2.%d" % (10 + i // 2 * 2), "AXIS M30%d - 00408C1C000%d" % (i, i), 80,
                    [["macaddress", "00408C1C000%d" % i]], ["10.77.2.%d" % (10 + i)]) for i in range(4)]
        sim, expected = self.start_zeroconf(2, devices, "--goodbye")
        texts = self.search(7)
        goodbyes = [r for r in bedlib.simlib.read_records(sim.record) if r.get("event") == "goodbye"]
        self.assertEqual(1, len(goodbyes), "the services left during the search")
        self.assertEqual(sorted(expected), sorted(texts), "once each, and nothing for the goodbyes")

    # ------------------------------------------------------------ avahi-daemon

    def start_avahi(self, lan, devices):
        """One avahi-daemon in the LAN namespace, without D-Bus, its services
        from static service files, each device a static host of its own (the
        daemon publishes no addresses of its own, whose reverse records would
        collide with the static hosts')."""
        env = self.env
        etc = os.path.join(self.tmp, "avahi-etc-%d" % lan)
        os.makedirs(os.path.join(etc, "services"))
        with open(os.path.join(etc, "avahi-daemon.conf"), "w") as f:
            f.write("[server]\nhost-name=nv-avahi-%d\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=no\n"
                    "allow-interfaces=%s\nenable-dbus=no\nratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
                    "[wide-area]\nenable-wide-area=no\n[publish]\npublish-addresses=no\npublish-hinfo=no\n"
                    "publish-workstation=no\npublish-domain=no\npublish-aaaa-on-ipv4=no\npublish-a-on-ipv6=no\n"
                    "[reflector]\nenable-reflector=no\n[rlimits]\n" % (lan, env["NV_LAN%d_IFACE" % lan]))
        with open(os.path.join(etc, "hosts"), "w") as f:
            for ip, host, _inst, _port, _txt in devices:
                f.write("%s %s.local\n" % (ip, host))
        for n, (ip, host, inst, port, txt) in enumerate(devices):
            records = "".join("<txt-record>%s</txt-record>" % t for t in txt)
            with open(os.path.join(etc, "services", "dev%d.service" % n), "w") as f:
                f.write('<?xml version="1.0" standalone="no"?><service-group><name>%s</name><service>'
                        '<type>_axis-video._tcp</type><host-name>%s.local</host-name><port>%d</port>%s'
                        '</service></service-group>\n' % (inst, host, port, records))
        log = os.path.join(self.tmp, "avahi-%d.log" % lan)
        script = ("mount --bind %s /etc/avahi && mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && "
                  "exec avahi-daemon -f /etc/avahi/avahi-daemon.conf --no-drop-root --no-chroot --no-rlimits --debug"
                  % etc)
        logf = open(log, "w")
        proc = subprocess.Popen(["ip", "netns", "exec", env["NV_NS_LAN%d" % lan], "unshare", "-m",
                                 "--propagation", "private", "sh", "-c", script],
                                stdin=subprocess.DEVNULL, stdout=logf, stderr=subprocess.STDOUT)
        self.addCleanup(logf.close)
        self.addCleanup(bedlib.simlib.stop_process, proc)
        deadline = time.time() + 30
        while True:
            with open(log) as f:
                content = f.read()
            if content.count("successfully established") >= len(devices):
                return
            if proc.poll() is not None or time.time() > deadline:
                raise RuntimeError("avahi-daemon did not publish its services: %s" % content[-2000:])
            time.sleep(0.1)

    def test_avahi_responder(self):
        devices = [
            ("10.77.2.10", "av-cam0", "AXIS P3227-LVE - 00408C2B0001", 80, ["macaddress=00408C2B0001"]),
            ("10.77.2.11", "av-cam1", "AXIS M1135 Mk II - 00408C2B0002", 8000,
             ["path=/axis-media", "macaddress=00408C2B0002"]),
            ("10.77.2.12", "av-cam2", "AXIS Q-1 - 00408C2B0003", 554, ["macaddress=00:40:8C:2B:00:03", "x=1"]),
        ]
        self.start_avahi(2, devices)
        texts = self.search(7)
        expected = []
        for ip, _host, inst, port, txt in devices:
            digits = [t.split("=", 1)[1] for t in txt if t.startswith("macaddress=")][0].replace(":", "")
            expected.append(text(ip, mac_text(digits), inst, inst.rsplit(" - ", 1)[0], port))
        self.assertEqual(sorted(expected), sorted(set(texts)), "every device with its own fields")
        for t in expected:
            self.assertGreaterEqual(texts.count(t), 2, "answered again after the first query: %s" % t)


if __name__ == "__main__":
    bedlib.main()
