"""ONVIF device commands through nivora.dll's exports (Nivora_Device_AssignIP,
_Reboot, _FactoryDefault, _Reset) against the ONVIF device simulator in the
bed's LAN 2, with the simulator's record of requests as the oracle: Soft and
Hard defaults, reboot, assign-IP with the mask from the prefix length (an
address whose prefix length lies outside 0 to 32 left out), no request when
nothing matches, interfaces with parts missing passed over,
two devices in a row over the one client object, refused logins, faults,
replies with a document type declaration (24), null texts, and the export
checks (6, 50).

Independent cases run in parallel, each with a device of its own."""

import os
import shutil
import tempfile
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

import bedlib
import onvifpeer

HOST = "command_host.exe"
USER, PASSWORD = "admin", "Pa55-word"
ONVIF, VELMAR = 0x10000000, 0x1
D = "10.77.2.%d"
NEW_IP = D % 28          # a bed address no simulated device listens on
RESERVED = (0, 6, 10, 50)

ODD_TOKEN = 'eth<3>&"x'
NICS = [
    # Passed over: disabled, IPv4 disabled, no IPv4.
    {"token": "off0", "enabled": False, "ipv4": {"enabled": True, "manual": [["192.168.0.11", 24]]}},
    {"token": "v4off", "enabled": True, "ipv4": {"enabled": False, "manual": [["192.168.0.12", 24]]}},
    {"token": "nov4", "enabled": True, "ipv4": None},
    {"token": ODD_TOKEN, "enabled": True, "ipv4": {"enabled": True, "manual": [["10.0.0.5", 8], ["192.168.0.10", 24]]}},
    {"token": "p20", "enabled": True, "ipv4": {"enabled": True, "manual": [["10.1.0.1", 20]]}},
    {"token": "p0", "enabled": True, "ipv4": {"enabled": True, "manual": [["10.2.0.1", 0]]}},
    {"token": "p33", "enabled": True,
     "ipv4": {"enabled": True, "manual": [["10.3.0.1", 33], ["10.3.0.2", -1], ["10.3.0.3", 255]]}},
    {"token": "p32", "enabled": True, "ipv4": {"enabled": True, "manual": [["10.4.0.1", 32], ["10.5.0.1", 1]]}},
]
DHCP_NIC = {"token": "dhcp0", "enabled": True,
            "ipv4": {"enabled": True, "dhcp": True, "from_dhcp": ["10.77.2.21", 24]}}
# Passed over: an IPv4 part without configuration; an interface without
# Enabled (read as false) and one whose IPv4 part lacks it.
INCOMPLETE_NICS = [
    {"token": "nocfg", "enabled": True, "ipv4": {"enabled": True, "config": False}},
    {"token": "noflag", "enabled": None, "ipv4": {"enabled": True, "manual": [["192.168.0.11", 24]]}},
    {"token": "nov4flag", "enabled": True, "ipv4": {"enabled": None, "manual": [["192.168.0.12", 24]]}},
    {"token": "fixed", "enabled": True, "ipv4": {"enabled": True, "dhcp": None, "manual": [["192.168.0.10", 20]]}},
]
INCOMPLETE = D % 29

PROFILES = {
    D % 10: {},
    D % 11: {},
    D % 12: {"password": "other"},
    D % 13: {"faults": {"SystemReboot": "receiver"}},
    D % 14: {"interfaces": NICS},
    D % 15: {"interfaces": [DHCP_NIC]},
    D % 16: {"auth": "none"},
    D % 17: {"interfaces": NICS, "auth": "digest", "reboot_needed": True},
    D % 18: {"interfaces": NICS, "password": "other"},
    D % 19: {"auth": "digest", "digest_algorithms": ["SHA-256", "MD5"], "clock_offset": 3600},
    D % 20: {"auth": "wsse", "clock_offset": 3600},
}
for _n in range(21, 28):
    PROFILES.setdefault(D % _n, {"interfaces": NICS})
PROFILES[INCOMPLETE] = {"interfaces": INCOMPLETE_NICS}


def url(ip):
    return "http://%s/onvif/device_service" % ip


def h(text):
    return "~" if text is None else text.encode("utf-8").hex()


def step(verb, ip=None, family=ONVIF, user=USER, password=PASSWORD, match=None, new=None, url_text=None):
    u = url_text if url_text is not None else (url(ip) if ip else None)
    if verb.endswith("assign"):
        return ":".join([verb, "0x%x" % family, h(u), h(match), h(new), h(user), h(password)])
    return ":".join([verb, "0x%x" % family, h(u), h(user), h(password)])


# Independent assign-IP cases: name, device, match, new address, result,
# (interface token, prefix length) of the one SetNetworkInterfaces or None.
ASSIGN = [
    ("first matching interface and address", D % 14, "192.168.0.77", NEW_IP, 0, (ODD_TOKEN, "24")),
    ("four characters decide", D % 21, "10.0.9.9", NEW_IP, 0, (ODD_TOKEN, "8")),
    ("prefix 20", D % 22, "10.1.77.77", NEW_IP, 0, ("p20", "20")),
    ("prefix 0", D % 23, "10.2", NEW_IP, 0, ("p0", "0")),
    ("prefix 33, -1 or 255: the address is left out", D % 24, "10.3.", NEW_IP, 0, None),
    ("prefix 32", D % 25, "10.4.1.1", NEW_IP, 0, ("p32", "32")),
    ("no address matches", D % 26, "172.16.0.1", NEW_IP, 0, None),
    ("shorter match text", D % 27, "192", NEW_IP, 0, None),
    ("DHCP only", D % 15, "10.77.2.21", NEW_IP, 0, None),
    ("digest login", D % 17, "192.168.0.1", NEW_IP, 0, (ODD_TOKEN, "24")),
    ("incomplete interfaces passed over", INCOMPLETE, "192.168.0.77", NEW_IP, 0, ("fixed", "20")),
]


class OnvifCommands(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.env = bedlib.bed()
        bedlib.require_wine(HOST, "nivora.dll")
        cls.tmp = tempfile.mkdtemp(prefix="nv-onvif-cmd-")
        control = {"*": {"user": USER, "password": PASSWORD}}
        control.update(PROFILES)
        cls.sim = onvifpeer.OnvifSim(cls.env, 2, cls.tmp, control,
                                     ["--device-ips", "%s-27,%s" % (D % 10, INCOMPLETE)])

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_host(self, *steps, driver=None, locale=None):
        args = ["driver=" + ("readout:" + url(driver).encode().hex() if driver else "none")]
        if locale:
            args.append("locale=%d" % locale)
        rc, out, err = bedlib.wine(HOST, *(args + list(steps)), timeout=180)
        self.assertEqual(rc, 0, "command_host failed: %s %s" % (out[-2000:], err[-2000:]))
        kv = bedlib.key_values(out)
        return [int(kv["result.%d" % k]) for k in range(len(steps))], kv

    def commands(self, ip, since=0.0):
        return [r for r in self.sim.requests(dev=ip, since=since) if r["op"] != "GetSystemDateAndTime"]

    def assert_clean(self, recs):
        for r in recs:
            self.assertEqual(r["checks"], [], r["op"])
            self.assertFalse(r["basic"])

    def test_export_checks_and_lifecycle(self):
        # Without a driver in slot 5, with a null handle, with another family.
        t0 = time.time()
        results, _ = self.run_host(step("reboot", D % 10), step("null-reboot", D % 10))
        self.assertEqual(results, [6, 6])
        results, kv = self.run_host(step("reboot", D % 10, family=VELMAR), step("reset", D % 10, family=0),
                                    step("factory", D % 10, family=ONVIF | VELMAR),
                                    step("assign", D % 10, family=VELMAR, match="10.77.2.10", new=NEW_IP),
                                    step("null-assign", D % 10, match="10.77.2.10", new=NEW_IP),
                                    "stop", step("reboot", D % 10), driver=D % 16)
        self.assertEqual(kv["readout"], "0")
        self.assertEqual(results, [50, 50, 50, 50, 6, 0, 6])
        self.assertEqual(self.commands(D % 10, since=t0), [])

    def test_commands_in_a_row(self):
        # One client object, opened anew for each command and device.
        steps = [step("reset", D % 10), step("factory", D % 10), step("reboot", D % 10), step("reboot", D % 11),
                 step("factory", D % 19), step("reset", D % 20), step("reboot", D % 12), step("reboot", D % 13),
                 step("reboot", D % 10)]
        results, _ = self.run_host(*steps, driver=D % 16)
        self.assertEqual(results[:7], [0, 0, 0, 0, 0, 0, 10])
        self.assertNotIn(results[7], RESERVED)
        self.assertEqual(results[8], 0)

        ops = lambda ip: [(r["op"], r["fields"].get("FactoryDefault"), r["status"]) for r in self.commands(ip)
                          if r["status"] == 200]
        self.assertEqual(ops(D % 10), [("SetSystemFactoryDefault", "Soft", 200),
                                       ("SetSystemFactoryDefault", "Hard", 200), ("SystemReboot", None, 200),
                                       ("SystemReboot", None, 200)])
        self.assertEqual(ops(D % 11), [("SystemReboot", None, 200)])
        self.assertEqual(ops(D % 19), [("SetSystemFactoryDefault", "Hard", 200)])
        self.assertEqual(ops(D % 20), [("SetSystemFactoryDefault", "Soft", 200)])
        for ip in (D % 10, D % 11, D % 19, D % 20):
            recs = self.commands(ip)
            self.assert_clean(recs)
            for r in recs:
                if r["status"] == 200:
                    self.assertEqual(r["login"], "ok")
                    if r["wsse"] is not None and ip != D % 19:
                        self.assertLess(abs(r["wsse"]["skew"]), 5)
        self.assertEqual([r["login"] for r in self.commands(D % 12)][-1], "refused")
        self.assertEqual([r["reply"] for r in self.commands(D % 13)], ["receiver"])

    def test_assign_ip(self):
        def run(case):
            _name, ip, match, new, *_ = case
            return self.run_host(step("assign", ip, match=match, new=new), driver=D % 16)[0][0]

        with ThreadPoolExecutor(max_workers=5) as pool:
            results = list(pool.map(run, ASSIGN))
        for case, result in zip(ASSIGN, results):
            name, ip, _match, new, want, setting = case
            with self.subTest(name):
                self.assertEqual(result, want)
                recs = self.commands(ip)
                self.assert_clean(recs)
                self.assertEqual([r["op"] for r in recs if r["status"] == 200][:1], ["GetNetworkInterfaces"])
                sets = [r for r in recs if r["op"] == "SetNetworkInterfaces"]
                if setting is None:
                    self.assertEqual(sets, [])
                    continue
                self.assertEqual(len([r for r in sets if r["status"] == 200]), 1)
                f = sets[-1]["fields"]
                self.assertEqual((f["InterfaceToken"], f["NetworkInterface/IPv4/Manual/Address"],
                                  f["NetworkInterface/IPv4/Manual/PrefixLength"]), (setting[0], new, setting[1]))
                self.assertEqual(f.get("NetworkInterface/IPv4/Enabled"), "true")
                self.assertEqual(f.get("NetworkInterface/IPv4/DHCP"), "false")

    def test_assign_ip_without_a_request(self):
        # Null texts: no request at all; a refused login answers 10.
        ip = D % 18
        t0 = time.time()
        results, _ = self.run_host(step("assign", D % 14, match=None, new=NEW_IP),
                                   step("assign", D % 14, match="192.168.0.1", new=None),
                                   step("assign", None, match="192.168.0.1", new=NEW_IP),
                                   step("assign", ip, match="192.168.0.1", new=NEW_IP), driver=D % 16)
        self.assertEqual(results[0], 0)
        self.assertNotIn(results[1], RESERVED)
        self.assertNotIn(results[2], RESERVED)
        self.assertEqual(results[3], 10)
        self.assertEqual([r["op"] for r in self.commands(ip, since=t0)], ["GetNetworkInterfaces"])
        self.assertEqual(self.commands(D % 14, since=t0), [])

    def test_replies_with_a_document_type(self):
        # Refused as malformed (24) on every command, whatever the reply
        # holds: a plain subset, or an external entity naming a local file.
        ip = INCOMPLETE
        ctl = {"*": {"user": USER, "password": PASSWORD}}
        ctl.update(PROFILES)
        try:
            for kind in ("internal", "external"):
                with self.subTest(kind):
                    ctl[ip] = dict(PROFILES[ip], doctype={"*": kind})
                    self.sim.set_control(ctl)
                    t0 = time.time()
                    results, _ = self.run_host(step("reset", ip), step("factory", ip), step("reboot", ip),
                                               step("assign", ip, match="192.168.0.1", new=NEW_IP), driver=D % 16)
                    self.assertEqual(results, [24, 24, 24, 24])
                    recs = self.commands(ip, since=t0)
                    self.assert_clean(recs)
                    self.assertEqual([(r["op"], r["status"], r.get("doctype")) for r in recs],
                                     [("SetSystemFactoryDefault", 200, kind), ("SetSystemFactoryDefault", 200, kind),
                                      ("SystemReboot", 200, kind), ("GetNetworkInterfaces", 200, kind)])
        finally:
            ctl[ip] = PROFILES[ip]
            self.sim.set_control(ctl)

    def test_texts_reach_the_device_as_utf8(self):
        # 8-bit texts in a Korean thread code page; a null login sends none.
        user, password = "관리자", "p&<s\"s>암호"
        ctl = {"*": {"user": USER, "password": PASSWORD}}
        ctl.update(PROFILES)
        ctl[D % 27] = {"user": user, "password": password, "interfaces": NICS}
        self.sim.set_control(ctl)
        try:
            results, _ = self.run_host(step("reboot", D % 27, user=user, password=password),
                                       step("reboot", D % 16, user=None, password=None),
                                       driver=D % 16, locale=0x412)
        finally:
            ctl[D % 27] = PROFILES[D % 27]
            self.sim.set_control(ctl)
        self.assertEqual(results, [0, 0])
        recs = [r for r in self.commands(D % 27) if r["op"] == "SystemReboot"]
        self.assertEqual(recs[-1]["login"], "ok")
        self.assertEqual(recs[-1]["wsse"]["username"], user)
        recs = [r for r in self.commands(D % 16) if r["op"] == "SystemReboot"]
        self.assertEqual((recs[-1]["wsse"], recs[-1]["digest"]), (None, None))
        self.assertNotIn("Authorization", dict(recs[-1]["headers"]))


if __name__ == "__main__":
    bedlib.main()
