"""The ONVIF device simulator (tests/sim/onvif_sim.py) checked by a real
ONVIF client, the npm package `onvif` (tests/onvif-client), run in the bed's
host namespace against simulated devices in LAN 1 only: connect, device
information, interfaces, protocols and the commands, over WS-Security and
HTTP Digest, right and wrong passwords, device clocks 0 and +3600 s, HTTPS,
a device that moves after setNetworkInterfaces, list entries with parts
missing, a MAC with dashes and replies with a document type declaration, and
the simulator's faults.
What the client reports and what the simulator recorded must agree.

A second test sends the simulator requests of our own that a strict device
refuses (the oracle's own checks): a token without the clock offset, a
replayed nonce, a form content type, a SOAP 1.1 envelope, Basic credentials."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import bedlib
import onvifpeer
import peers

CLIENT_DIR = os.path.join(bedlib.SOURCE_DIR, "tests", "onvif-client")
USER, PASSWORD = "admin", "Pa55-word"
POOL = "10.77.1.10-10.77.1.20"
LISTEN = "10.77.1.10-10.77.1.29"
D = "10.77.1.%d"
MOVED_TO = D % 25
ALL_STEPS = ["connect", "info", "interfaces", "protocols", "reboot", "factory:soft", "factory:hard"]

PROFILES = {
    D % 10: {"auth": "wsse"},
    D % 11: {"auth": "wsse", "clock_offset": 3600},
    D % 12: {"auth": "digest"},
    D % 13: {"auth": "digest", "clock_offset": 3600, "digest_algorithms": ["SHA-256", "MD5"]},
    D % 14: {"auth": "any", "clock_offset": 3600},
    D % 15: {"auth": "wsse", "clock_offset": 3600},
    D % 16: {"auth": "digest"},
    D % 17: {"auth": "wsse"},
    D % 18: {"auth": "none", "faults": {"GetDeviceInformation": "receiver", "GetNetworkInterfaces": "empty500",
                                        "GetNetworkProtocols": "close", "SystemReboot": "malformed",
                                        "SetSystemFactoryDefault": "silent"}},
    D % 19: {"auth": "wsse"},
    # What some devices send: list entries with parts missing, the MAC with
    # dashes, a document type declaration in every reply.
    D % 20: {"auth": "wsse", "mac_separator": "-", "doctype": {"*": "internal"},
             "interfaces": [{"token": "eth0", "ipv4": {"enabled": True, "config": False}},
                            {"token": "eth1", "enabled": None, "info": {"hw": None},
                             "ipv4": {"enabled": True, "dhcp": None, "manual": [["192.168.0.10", 24]]}}],
             "protocols": [["HTTP", None, [8080]], ["RTSP", True, [554]]]},
}
COMMON = {"user": USER, "password": PASSWORD, "model": "NV-Check 7",
          "protocols": [["HTTP", True, [8080, 80]], ["HTTPS", True, [443]], ["RTSP", True, [554]]]}

# Successful runs: (device, client options, Digest algorithm the client must pick or None).
GOOD = [
    (D % 10, {"wsse": True}, None),
    (D % 11, {"wsse": True}, None),
    (D % 12, {"wsse": True}, "MD5"),
    (D % 12, {"wsse": False}, "MD5"),
    (D % 13, {"wsse": False}, "SHA-256"),
    (D % 14, {"wsse": True}, None),
    (D % 14, {"wsse": False}, "MD5"),
]


def check_node():
    if not os.path.isdir(os.path.join(CLIENT_DIR, "node_modules", "onvif")):
        raise RuntimeError("the npm onvif client is not installed: run scripts/install-deps.sh")
    if not shutil.which("node"):
        raise RuntimeError("node is not installed: run scripts/install-deps.sh")


def run_client(host, steps, timeout=10000, **opts):
    job = {"host": host, "user": USER, "password": PASSWORD, "steps": steps, "timeout": timeout,
            "allow": ["10.77.1.0/24"]}
    job.update(opts)
    proc = subprocess.run(["node", os.path.join(CLIENT_DIR, "check.js"), json.dumps(job)], cwd=CLIENT_DIR,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    lines = [json.loads(l) for l in proc.stdout.decode().splitlines() if l.startswith("{")]
    if not lines or not lines[-1].get("done"):
        raise AssertionError("onvif client failed: %s %s" % (proc.stdout[-2000:], proc.stderr[-2000:]))
    return lines[:-1]


class NpmClient(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.env = bedlib.bed()
        check_node()
        cls.tmp = tempfile.mkdtemp(prefix="nv-onvif-npm-")
        cls.cert = os.path.join(cls.tmp, "device.pem")
        key = os.path.join(cls.tmp, "device.key")
        peers.self_signed(cls.cert, key, "onvif-device", ["-addext", "subjectAltName=IP:%s" % (D % 19)])
        control = {"*": COMMON}
        control.update(PROFILES)
        cls.sim = onvifpeer.OnvifSim(cls.env, 1, cls.tmp, control,
                                     ["--device-ips", POOL, "--bind-ip", LISTEN, "--cert", cls.cert, "--key", key])

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def mac(self, ip):
        i = bedlib.simlib.parse_ip_pool(POOL).index(ip)
        return bedlib.simlib.device_mac(",".join(bedlib.simlib.parse_ip_pool(POOL)), i)

    def assert_clean(self, recs):
        self.assertTrue(recs)
        for r in recs:
            self.assertEqual(r["checks"], [], r["op"])
            self.assertFalse(r["basic"])

    def test_readout_and_commands(self):
        for ip, opts, algorithm in GOOD:
            with self.subTest(ip=ip, opts=opts):
                t0 = time.time()
                out = run_client(ip, ALL_STEPS, **opts)
                self.assertEqual([(o["step"], o["ok"]) for o in out], [(s, True) for s in ALL_STEPS],
                                 [o.get("error") for o in out])
                got = {o["step"]: o.get("data") for o in out}
                self.assertEqual(got["info"]["model"], "NV-Check 7")
                nic = got["interfaces"][0]
                self.assertEqual(nic["info"]["hwAddress"], self.mac(ip))
                self.assertEqual(nic["IPv4"]["config"]["manual"], {"address": ip, "prefixLength": 24})
                self.assertEqual(got["protocols"]["networkProtocols"][0], {"name": "HTTP", "enabled": True,
                                                                           "port": [8080, 80]})

                recs = self.sim.requests(dev=ip, since=t0)
                self.assert_clean(recs)
                done = [r for r in recs if r["status"] == 200]
                ops = [r["op"] for r in done]
                for op in ("GetSystemDateAndTime", "GetDeviceInformation", "GetNetworkInterfaces",
                           "GetNetworkProtocols", "SystemReboot"):
                    self.assertIn(op, ops)
                self.assertEqual([r["fields"]["FactoryDefault"] for r in done if r["op"] == "SetSystemFactoryDefault"],
                                 ["Soft", "Hard"])
                for r in done:
                    if r["op"] == "GetSystemDateAndTime":
                        continue
                    self.assertEqual(r["login"], "ok", r["op"])
                    if algorithm is None:
                        self.assertEqual(r["wsse"]["verdict"], "ok")
                        self.assertLess(abs(r["wsse"]["skew"]), 5)
                    else:
                        self.assertEqual(r["digest"]["verdict"], "ok")
                        self.assertEqual((r["digest"]["algorithm"] or "MD5").upper().replace("-", ""),
                                         algorithm.replace("-", ""))
                        self.assertEqual(r["digest"]["qop"], "auth")

    def test_incomplete_entries_dashed_mac_and_document_types(self):
        ip = D % 20
        t0 = time.time()
        out = run_client(ip, ["connect", "info", "interfaces", "protocols"])
        self.assertEqual([(o["step"], o["ok"]) for o in out],
                         [("connect", True), ("info", True), ("interfaces", True), ("protocols", True)],
                         [o.get("error") for o in out])
        self.assertEqual(out[1]["data"]["model"], "NV-Check 7")
        first, second = out[2]["data"]
        self.assertEqual(first["info"]["hwAddress"], self.mac(ip).replace(":", "-"))
        self.assertEqual(first["IPv4"], {"enabled": True})
        self.assertNotIn("enabled", second)
        self.assertNotIn("hwAddress", second["info"])
        self.assertEqual(second["IPv4"]["config"], {"manual": {"address": "192.168.0.10", "prefixLength": 24}})
        self.assertEqual(out[3]["data"]["networkProtocols"],
                         [{"name": "HTTP", "port": 8080}, {"name": "RTSP", "enabled": True, "port": 554}])
        recs = self.sim.requests(dev=ip, since=t0)
        self.assert_clean(recs)
        self.assertTrue(all(r.get("doctype") == "internal" for r in recs if r["status"] == 200))

    def test_wrong_passwords(self):
        for ip, wsse, error, verdict in ((D % 15, True, "not authorized", ("wsse", "wrong")),
                                         (D % 16, True, "Digest authentication failed 401", ("digest", "wrong"))):
            with self.subTest(ip=ip):
                t0 = time.time()
                out = run_client(ip, ["time", "info"], password="not-" + PASSWORD, wsse=wsse)
                self.assertTrue(out[0]["ok"], out[0].get("error"))
                self.assertFalse(out[1]["ok"])
                self.assertIn(error, out[1]["error"])
                recs = self.sim.requests(dev=ip, since=t0, op="GetDeviceInformation")
                self.assert_clean(recs)
                self.assertEqual(recs[-1]["login"], "refused")
                self.assertEqual(recs[-1][verdict[0]]["verdict"], verdict[1])
                self.assertNotEqual(recs[-1]["status"], 200)

    def test_moved_device(self):
        # The client follows the device to its new address, a bed address.
        ip = D % 17
        t0 = time.time()
        out = run_client(ip, ["connect", "setip:eth0:%s:24" % MOVED_TO, "info", "interfaces"])
        self.assertTrue(all(o["ok"] for o in out), out)
        self.assertEqual(out[1]["data"]["hostname"], MOVED_TO)
        self.assertEqual(out[3]["data"][0]["IPv4"]["config"]["manual"], {"address": MOVED_TO, "prefixLength": 24})
        recs = self.sim.requests(since=t0)
        self.assert_clean(recs)
        setip = [r for r in recs if r["op"] == "SetNetworkInterfaces"]
        self.assertEqual(len(setip), 1)
        self.assertEqual((setip[0]["dev"], setip[0]["fields"]["InterfaceToken"],
                          setip[0]["fields"]["NetworkInterface/IPv4/Manual/Address"],
                          setip[0]["fields"]["NetworkInterface/IPv4/Manual/PrefixLength"]),
                         (ip, "eth0", MOVED_TO, "24"))
        self.assertEqual([r["dev"] for r in recs[-2:]], [MOVED_TO, MOVED_TO])
        self.assertEqual({r["device"] for r in recs}, {7})

    def test_https(self):
        ip = D % 19
        t0 = time.time()
        out = run_client(ip, ["connect", "info"], ca=self.cert)
        self.assertTrue(all(o["ok"] for o in out), out)
        recs = self.sim.requests(dev=ip, since=t0)
        self.assert_clean(recs)
        self.assertTrue(all(r["tls"] and r["port"] == 443 for r in recs))

    def test_faults_fail_the_client(self):
        ip = D % 18
        steps = ["connect", "info", "interfaces", "protocols", "reboot", "factory:soft"]
        out = run_client(ip, steps, timeout=2000)
        self.assertEqual([o["ok"] for o in out], [True, False, False, False, False, False])
        self.assertIn("Fault", out[1]["error"])
        self.assertIn("Network timeout", out[5]["error"])
        self.assertEqual([r["reply"] for r in self.sim.requests(dev=ip)][2:],
                         ["receiver", "empty500", "close", "malformed", "silent"])

    def test_simulator_rejects(self):
        # What a strict device refuses, sent by us to a device an hour ahead.
        ip = D % 15
        now = time.time()
        good = onvifpeer.created_text(now + 3600)
        nonce = os.urandom(16)
        cases = [
            ("token with the device's clock", onvifpeer.soap("GetDeviceInformation",
                                                              header=onvifpeer.wsse_header(USER, PASSWORD, good,
                                                                                           nonce)), {}, 200, []),
            ("the same nonce again", onvifpeer.soap("GetDeviceInformation",
                                                    header=onvifpeer.wsse_header(USER, PASSWORD, good, nonce)),
             {}, 400, []),
            ("token without the clock offset", onvifpeer.soap(
                "GetDeviceInformation", header=onvifpeer.wsse_header(USER, PASSWORD, onvifpeer.created_text(now))),
             {}, 400, []),
            ("form content type", onvifpeer.soap("GetDeviceInformation"),
             {"Content-Type": "application/x-www-form-urlencoded"}, 415, ["media-type"]),
            ("SOAP 1.1 envelope", onvifpeer.soap("GetDeviceInformation",
                                                 ns="http://schemas.xmlsoap.org/soap/envelope/"), {}, 400,
             ["envelope"]),
            ("Basic credentials", onvifpeer.soap("GetDeviceInformation"),
             {"Authorization": "Basic YWRtaW46UGE1NS13b3Jk"}, 400, ["basic-credentials"]),
            ("no action", onvifpeer.soap("GetDeviceInformation"),
             {"Content-Type": "application/soap+xml; charset=utf-8"}, 400, ["no-action"]),
            ("not XML", b"<s:Envelope", {}, 400, ["xml"]),
        ]
        verdicts = []
        for name, body, headers, status, checks in cases:
            with self.subTest(name):
                t0 = time.time()
                ctype = headers.pop("Content-Type", None)
                got, _, _ = onvifpeer.post(ip, body, content_type=ctype, headers=headers)
                self.assertEqual(got, status)
                rec = onvifpeer.wait_for(lambda: self.sim.requests(dev=ip, since=t0))[-1]
                self.assertEqual(rec["checks"], checks)
                verdicts.append(rec["wsse"]["verdict"] if rec["wsse"] else None)
        self.assertEqual(verdicts[:3], ["ok", "replay", "skew"])
        # The device clock itself needs no login and runs an hour ahead.
        before = time.gmtime(time.time() + 3600).tm_hour
        status, _, body = onvifpeer.post(ip, onvifpeer.soap("GetSystemDateAndTime"), op="GetSystemDateAndTime")
        after = time.gmtime(time.time() + 3600).tm_hour
        self.assertEqual(status, 200)
        self.assertTrue(any(("<tt:Hour>%d</tt:Hour>" % h).encode() in body for h in (before, after)), body)


if __name__ == "__main__":
    bedlib.main()
