"""ONVIF read-out through nivora.dll's exports against the ONVIF device
simulator (tests/sim/onvif_sim.py) in the bed's LAN namespaces: one table of
devices, each case a device of its own, read out in parallel; the record byte
for byte (each case's fields written out) and the simulator's record of
requests as the oracle.

Covered: the MAC text and bytes, the ports from the protocol list with their
defaults, model, address and stream path from the URL, ssl from the scheme,
WS-Security and HTTP Digest logins with device clocks 0 and +3600 s, 103 at
the first request on a refused login, 100 without interfaces or without
Info, 102 with a missing or empty HwAddress, ports outside 1 to 65535 left out,
102 on faults, malformed replies, replies with a document type
declaration and silent devices within the bound the README states, list
entries with parts missing read with what they hold, MACs with ":" or "-",
an upper-case scheme, the A export, HTTPS, and a CONNECT proxy
(tinyproxy)."""

import os
import shutil
import tempfile
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

import bedlib
import onvifpeer
import peers
from readoutlib import W_FIELDS, hexarg, pack_a, proxy_args, text_args

HOST = "readout_host.exe"
USER, PASSWORD = "admin", "Pa55-word"
PROXY_USER, PROXY_PASSWORD = "puser", "pp4ss"
FILL = 0xAB
L1, L2 = "10.77.1.%d", "10.77.2.%d"
KOREAN_USER = "관리자"
ODD_PASSWORD = "p&<ss\"word>암호"
LONG_MODEL = "M" * 60 + "0123456789"
# The longest one ONVIF operation and a whole read-out (three operations)
# may block, as the README states them, and what the test adds for Wine.
OPERATION_BOUND_S = 10
READOUT_BOUND_S = 3 * OPERATION_BOUND_S
WINE_SLACK_S = 10


NIC = {"token": "eth0", "enabled": True, "info": {"hw": "00:0f:7c:11:22:33"},
       "ipv4": {"enabled": True, "manual": [["192.168.0.10", 24]]}}
PROTOCOLS = [["HTTP", True, [8080, 80]], ["RTSP", True, []]]
COMMON = {"user": USER, "password": PASSWORD, "interfaces": [NIC], "protocols": PROTOCOLS, "model": "NV-IPC100"}


def nic(hw="00:0f:7c:11:22:33", info=True):
    """NIC with another HwAddress (None: Info without one), or without Info."""
    n = dict(NIC)
    n["info"] = {"hw": hw} if info else False
    return n


# Entries with parts missing: the first interface's IPv4 part has no
# configuration, the second's Info no HwAddress and its Config no DHCP; the
# third is a complete one.
INCOMPLETE_NICS = [
    {"token": "nocfg", "enabled": True, "info": {"hw": "02:4E:76:00:00:10"},
     "ipv4": {"enabled": True, "config": False}},
    {"token": "nohw", "enabled": None, "info": {"hw": None, "mtu": None},
     "ipv4": {"enabled": None, "dhcp": None, "manual": [["192.168.1.10", 24]]}},
    {"token": "eth0", "enabled": True, "info": {"hw": "02:4E:76:00:00:11"},
     "ipv4": {"enabled": True, "manual": [["192.168.0.10", 24]]}},
]


def url(ip, scheme="http", path="/onvif/device_service", query=""):
    return "%s://%s%s%s" % (scheme, ip, path, "?" + query if query else "")


# The fields each case's record must hold, written out: every field not
# named keeps the fill byte. The parts a case shares with others:
MAC_0F = {"mac": "000f7c112233", "mac_bytes": bytes.fromhex("000f7c1122330000")}   # NIC
PORTS = {"http_port": 8080, "rtsp_port": 554}                                        # PROTOCOLS
LOGIN = {"user": USER, "password": PASSWORD}
PATH = "/onvif/device_service"


def rec(*parts, **fields):
    """One expected record: the parts and fields side by side."""
    out = {}
    for part in parts:
        out.update(part)
    out.update(fields)
    return out


def full(address, *parts, stream_path=PATH, **fields):
    """A whole read-out of the common device at `address`, plus `parts`."""
    return rec(MAC_0F, PORTS, LOGIN, {"model": "NV-IPC100", "address": address, "stream_path": stream_path,
                                      "ssl": 0}, *parts, **fields)


# Each case: name, device address, profile on top of COMMON, read-out
# options, result, the record's fields, the operations that must have come
# (in order, among the answered ones) and those that must not.
CASES = [
    ("wsse, query in the URL", L1 % 10, {"auth": "wsse"},
     {"url": url(L1 % 10, query="a=1&b=2"), "port": 1234, "ssl": 1}, 0,
     full("10.77.1.10", stream_path="/onvif/device_service?a=1&b=2"), None, None),
    ("wsse, clock +3600, ports", L1 % 11,
     {"auth": "wsse", "clock_offset": 3600,
      "protocols": [["HTTP", True, [81]], ["HTTPS", False, [8443]], ["RTSP", True, [8554]], ["HTTP", True, [82]]]},
     {}, 0, full("10.77.1.11", http_port=82, https_port=8443, rtsp_port=8554), None, None),
    ("digest MD5", L1 % 12, {"auth": "digest"}, {}, 0, full("10.77.1.12"), None, None),
    ("digest SHA-256, clock +3600", L1 % 13,
     {"auth": "digest", "digest_algorithms": ["SHA-256", "MD5"], "clock_offset": 3600}, {}, 0, full("10.77.1.13"),
     None, None),
    ("wsse or digest, clock +3600", L1 % 14, {"auth": "any", "clock_offset": 3600}, {}, 0, full("10.77.1.14"),
     None, None),
    ("wsse refused", L1 % 15, {"auth": "wsse"}, {"password": "wrong"}, 103, {},
     ["GetNetworkInterfaces"], ["GetNetworkProtocols", "GetDeviceInformation"]),
    ("digest refused", L1 % 16, {"auth": "digest"}, {"password": "wrong"}, 103, {},
     ["GetNetworkInterfaces"], ["GetNetworkProtocols", "GetDeviceInformation"]),
    ("NotAuthorized with 500", L1 % 17, {"auth": "none", "faults": {"GetNetworkInterfaces": "notauthorized500"}},
     {}, 103, {}, ["GetNetworkInterfaces"], ["GetNetworkProtocols"]),
    ("no interfaces", L1 % 18, {"interfaces": []}, {}, 100, {}, ["GetNetworkInterfaces"],
     ["GetNetworkProtocols", "GetDeviceInformation"]),
    ("first interface without Info", L1 % 19, {"interfaces": [nic(info=False), NIC]}, {}, 100, {},
     ["GetNetworkInterfaces"], ["GetNetworkProtocols"]),
    ("MAC with dashes, long model, ports outside 1 to 65535", L1 % 20,
     {"interfaces": [nic("02-4E-76-00-01-FE")], "model": LONG_MODEL,
      "protocols": [["RTSP", True, [70000]], ["HTTP", True, [-1, 65616, 8000]], ["HTTPS", True, [0]]]},
     {}, 0,
     rec(LOGIN, mac="024E760001FE", mac_bytes=bytes.fromhex("024e760001fe0000"), http_port=8000, https_port=443,
         rtsp_port=554, model="M" * 60 + "012", address="10.77.1.20", stream_path=PATH, ssl=0), None, None),
    ("short MAC", L1 % 21, {"interfaces": [nic("00:0f:7c:11:22")]}, {}, 0,
     full("10.77.1.21", {"mac": "000f7c1122"}, mac_bytes=bytes([FILL]) * 8), None, None),
    ("receiver fault", L1 % 22, {"faults": {"GetNetworkInterfaces": "receiver"}}, {}, 102, {}, None,
     ["GetNetworkProtocols"]),
    ("500 without a body", L1 % 23, {"faults": {"GetNetworkProtocols": "empty500"}}, {}, 102, MAC_0F,
     ["GetNetworkInterfaces"], ["GetDeviceInformation"]),
    ("closed without a reply", L1 % 24, {"faults": {"GetDeviceInformation": "close"}}, {}, 102, rec(MAC_0F, PORTS),
     ["GetNetworkInterfaces", "GetNetworkProtocols"], None),
    ("malformed XML", L1 % 25, {"faults": {"GetNetworkInterfaces": "malformed"}}, {}, 102, {}, None,
     ["GetNetworkProtocols"]),
    ("XML that is no envelope", L1 % 26, {"faults": {"GetNetworkProtocols": "notsoap"}}, {}, 102, MAC_0F,
     ["GetNetworkInterfaces"], ["GetDeviceInformation"]),
    ("an HTML page", L1 % 27, {"faults": {"GetDeviceInformation": "html"}}, {}, 102, rec(MAC_0F, PORTS),
     ["GetNetworkInterfaces", "GetNetworkProtocols"], None),
    ("silent device", L1 % 28, {"faults": {"GetNetworkInterfaces": "silent"}}, {}, 102, {}, None,
     ["GetNetworkProtocols"]),
    ("slow device, byte order marks", L1 % 29, {"slow": {"GetDeviceInformation": 2}, "bom": True}, {}, 0,
     full("10.77.1.29"), None, None),
    ("https", L2 % 10, {}, {"url": url(L2 % 10, "https")}, 0, full("10.77.2.10", ssl=1), None, None),
    ("through the proxy", L2 % 11, {}, {"call": "PW", "proxy": True}, 0, full("10.77.2.11"), None, None),
    ("A export", L2 % 12, {}, {"call": "A"}, 0, full("10.77.2.12"), None, None),
    ("nothing listens", L2 % 13, {}, {"url": "http://%s:81/onvif/device_service" % (L2 % 13)}, 102, {}, None,
     None),
    ("UTF-8 user, escaped password", L2 % 14, {"user": KOREAN_USER, "password": ODD_PASSWORD},
     {"user": KOREAN_USER, "password": ODD_PASSWORD, "locale": 0x412}, 0,
     full("10.77.2.14", user="관리자", password="p&<ss\"word>암호"), None, None),
    ("no login", L2 % 15, {"auth": "none"}, {"user": None, "password": None}, 0,
     full("10.77.2.15", user="", password=""), None, None),
    ("incomplete interfaces, protocols without Enabled", L2 % 16,
     {"interfaces": INCOMPLETE_NICS, "protocols": [["HTTP", None, [8081]], ["RTSP", None, []]]}, {}, 0,
     full("10.77.2.16", mac="024E76000010", mac_bytes=bytes.fromhex("024e760000100000"), http_port=8081),
     None, None),
    ("a document type declaration", L2 % 17, {"doctype": {"GetDeviceInformation": "internal"}}, {}, 102,
     rec(MAC_0F, PORTS), ["GetNetworkInterfaces", "GetNetworkProtocols", "GetDeviceInformation"], None),
    ("an external entity naming a local file", L2 % 18, {"doctype": {"*": "external"}}, {}, 102, {},
     ["GetNetworkInterfaces"], ["GetNetworkProtocols"]),
    ("scheme in upper case, a second dashed MAC", L2 % 19, {"interfaces": [nic("02-4E-76-00-02-FE")]},
     {"url": url(L2 % 19, "HTTP")}, 0,
     full("10.77.2.19", mac="024E760002FE", mac_bytes=bytes.fromhex("024e760002fe0000")), None, None),
    ("first interface without HwAddress", L2 % 20, {"interfaces": [nic(None), NIC]}, {}, 102, {},
     ["GetNetworkInterfaces"], ["GetNetworkProtocols"]),
    ("first interface with an empty HwAddress", L2 % 21, {"interfaces": [nic(""), NIC]}, {}, 102, {},
     ["GetNetworkInterfaces"], ["GetNetworkProtocols"]),
]


def field_bytes(name, kind, n, value):
    if kind == "text":
        return value[:n - 1].encode("utf-16-le") + b"\0\0"
    if kind == "raw":
        return value
    return int(value).to_bytes(n, "little")


def record_diff(got, fields, fill):
    """Fields of a wide record that differ from `fields`: a text field up to
    its NUL (what follows it is no part of the text), the others byte for
    byte; a field not in `fields` must still hold the fill byte."""
    diffs, pos = [], 0
    for name, kind, n in W_FIELDS:
        size = n * 2 if kind == "text" else n
        have = got[pos:pos + size]
        if name not in fields:
            want = bytes([fill]) * size
            ok = have == want
        else:
            want = field_bytes(name, kind, n, fields[name])
            ok = have[:len(want)] == want
        if not ok:
            diffs.append("%s: got %s want %s" % (name, have[:80].hex(), want[:80].hex()))
        pos += size
    return "; ".join(diffs)


class OnvifReadout(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.env = bedlib.bed()
        bedlib.require_wine(HOST, "nivora.dll")
        cls.tmp = tempfile.mkdtemp(prefix="nv-onvif-read-")
        cls.peers = peers.PeerSet()
        cls.sims = []
        try:
            cert, key = os.path.join(cls.tmp, "device.pem"), os.path.join(cls.tmp, "device.key")
            peers.self_signed(cert, key, "onvif-device")
            control = {"*": COMMON}
            for _name, ip, prof, _opts, *_ in CASES:
                control[ip] = prof
            cls.profiles = {ip: dict(COMMON, **prof) for _n, ip, prof, *_ in CASES}
            listen2 = ",".join(L2 % n for n in range(10, 22) if n != 13)
            cls.sims.append(onvifpeer.OnvifSim(cls.env, 1, cls.tmp, control,
                                               ["--device-ips", cls.env["NV_LAN1_DEVICE_IPS"]]))
            cls.sims.append(onvifpeer.OnvifSim(cls.env, 2, cls.tmp, control,
                                               ["--device-ips", L2 % 10 + "-21", "--bind-ip", listen2,
                                                "--cert", cert, "--key", key]))
            cls.proxy = cls.peers.add(peers.Tinyproxy(cls.tmp, "tinyproxy", (PROXY_USER, PROXY_PASSWORD)))
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for sim in cls.sims:
            sim.stop()
        cls.peers.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def requests(self, ip):
        return sorted((r for s in self.sims for r in s.requests(dev=ip)), key=lambda r: r["t"])

    def read(self, opts):
        args = ["call=" + opts["call"], "type=5", "addr@hex=" + hexarg(opts["url"]), "port=%d" % opts["port"],
                "ssl=%d" % opts["ssl"], "fill=%d" % FILL]
        args += text_args(opts["user"], opts["password"])
        if opts.get("locale"):
            args.append("locale=%d" % opts["locale"])
        if opts.get("proxy"):
            args += proxy_args(("127.0.0.1", self.proxy.port, PROXY_USER, PROXY_PASSWORD))
        t0 = time.time()
        rc, out, err = bedlib.wine(HOST, *args, timeout=READOUT_BOUND_S + 60)
        elapsed = time.time() - t0
        self.assertEqual(rc, 0, "readout_host failed: %s %s" % (out[-2000:], err[-2000:]))
        return bedlib.key_values(out), elapsed

    def test_readout_table(self):
        def run(case):
            name, ip, _prof, opts = case[:4]
            full = {"call": "W", "url": url(ip), "port": 80, "ssl": 0, "user": USER, "password": PASSWORD}
            full.update(opts)
            return full, self.read(full)

        with ThreadPoolExecutor(max_workers=6) as pool:
            results = list(pool.map(run, CASES))

        for case, (opts, (out, elapsed)) in zip(CASES, results):
            name, ip, _prof, _opts, result, fields, must, must_not = case
            prof = self.profiles[ip]
            with self.subTest(name):
                self.assertEqual(int(out["result"]), result)
                want = dict(fields, stream_index=0)
                got = bytes.fromhex(out["record.hex"])
                if opts["call"] == "A":
                    self.assertEqual(got, pack_a(want))
                else:
                    self.assertEqual(record_diff(got, want, FILL), "")
                self.assertLess(elapsed, READOUT_BOUND_S + WINE_SLACK_S)
                if name == "silent device":
                    # Silent at the first operation: that one operation's bound.
                    self.assertLess(elapsed, OPERATION_BOUND_S + WINE_SLACK_S)
                self.check_requests(name, ip, prof, opts, result, must, must_not)

    def check_requests(self, name, ip, prof, opts, result, must, must_not):
        recs = self.requests(ip)
        if name == "nothing listens":
            self.assertEqual(recs, [])
            return
        self.assertTrue(recs)
        for r in recs:
            self.assertEqual(r["checks"], [], r["op"])
            self.assertFalse(r["basic"])
            self.assertEqual(r["tls"], opts["url"].startswith("https"))
            self.assertEqual(r["path"], opts["url"].split(ip, 1)[1])
        answered = [r["op"] for r in recs if r["status"] == 200 and r["reply"] == "ok"]
        asked = [r["op"] for r in recs]
        if result == 0:
            for op in ("GetNetworkInterfaces", "GetNetworkProtocols", "GetDeviceInformation"):
                self.assertIn(op, answered)
            self.assertEqual([o for o in answered if o in ("GetNetworkInterfaces", "GetNetworkProtocols",
                                                            "GetDeviceInformation")][:3],
                             ["GetNetworkInterfaces", "GetNetworkProtocols", "GetDeviceInformation"])
        for op in must or []:
            self.assertIn(op, asked)
        for op in must_not or []:
            self.assertNotIn(op, asked)
        if result == 103:
            # Refused at the first request of the read-out.
            self.assertEqual([o for o in asked if o != "GetSystemDateAndTime"][-1:], ["GetNetworkInterfaces"])
        # Logins: every answered request after the clock carries good credentials.
        auth = prof.get("auth", "wsse")
        for r in recs:
            if r["status"] != 200 or r["reply"] != "ok" or r["op"] == "GetSystemDateAndTime":
                continue
            if opts["user"] is None:
                self.assertIsNone(r["wsse"])
                self.assertIsNone(r["digest"])
                continue
            if auth in ("wsse", "any") and r["wsse"] is not None:
                self.assertEqual(r["wsse"]["verdict"], "ok")
                self.assertLess(abs(r["wsse"]["skew"]), 5)
                self.assertEqual(r["wsse"]["username"], opts["user"])
            if auth == "wsse":
                self.assertEqual(r["login"], "ok")
            if auth == "digest":
                self.assertEqual(r["digest"]["verdict"], "ok")
                want = prof.get("digest_algorithms", ["MD5"])[0]
                self.assertEqual((r["digest"]["algorithm"] or "MD5").upper(), want.upper())
        if opts.get("proxy"):
            with open(os.path.join(self.proxy.dir, "tinyproxy.log"), errors="replace") as f:
                self.assertIn(ip + ":80", f.read())


if __name__ == "__main__":
    bedlib.main()
