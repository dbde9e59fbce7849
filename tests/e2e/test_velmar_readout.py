"""Velmar read-out through nivora.dll's exports against simulated device web
pages (tests/sim/velmar_web.py) in the bed's LAN namespaces: every road and
result code, the record byte for byte, over HTTP, HTTPS and a CONNECT proxy
(tinyproxy in the host namespace), and the ANSI export in a Korean thread
code page.

readout_host.exe runs from two folders of its own: one without ModelList.xml
(built-in model types) and one with a catalogue written here."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import bedlib
import peers
from readoutlib import (calls_of, field_diffs, hexarg, mac_bytes, pack_a, pack_w, parse_output, proxy_args,
                        run_captured, text_args, wine_command)

HOST = "readout_host.exe"
USER, PASSWORD = "admin", "1234"
PROXY_USER, PROXY_PASSWORD = "puser", "pp4ss"
FILL = 0xAB
LINK_LOCAL = ["169.254.77.10", "169.254.77.11"]
HOST_NAME = "velmar-cam.test"
ENCODER_NAME = "velmar-enc.test"
KOREAN_MODEL = "카메라-H"
KOREAN_USER = "관리자"


def model_rows():
    src = open(os.path.join(bedlib.SOURCE_DIR, "common", "velmarmodels.cpp"), encoding="utf-8").read()
    block = re.search(r"g_szVelmarModelNames\[VELMAR_MODEL_COUNT\]\s*=\s*\{(.*?)\};", src, re.S).group(1)
    return re.findall(r'"([^"]*)"', block)


ROWS = model_rows()
H_ROW, S_ROW, E_ROW, SN_ROW = 25, 45, 3, 50   # built-in types H, S, E, E

CATALOGUE = """<?xml version="1.0" encoding="UTF-8"?>
<ModelList version="2">
  <Class>
    <ModelTypeList>
      <ModelType id="MT-E"><Name>EModel</Name></ModelType>
      <ModelType id="MT-H"><Name>HModel</Name></ModelType>
      <ModelType id="MT-S"><Name>SModel</Name></ModelType>
      <ModelType id="MT-SN"><Name>SNModel</Name></ModelType>
      <ModelType id="MT-X"><Name>XModel</Name></ModelType>
    </ModelTypeList>
  </Class>
  <Cameras>
    <Camera id="1"><ModelType>MT-H</ModelType><Model name="%(e_as_h)s"/></Camera>
    <Camera id="2"><ModelType>MT-S</ModelType><Model name="%(s)s"/></Camera>
    <Camera id="3"><ModelType>MT-E</ModelType><Model name="%(e)s"/></Camera>
    <Camera id="4"><ModelType>MT-SN</ModelType><Model name="%(sn)s"/></Camera>
    <Camera id="5"><ModelType>MT-X</ModelType><Model name="CAT-OTHER"/></Camera>
    <Camera id="6"><ModelType>MT-UNKNOWN</ModelType><Model name="CAT-X"/></Camera>
    <Camera id="7"><ModelType>MT-H</ModelType><Model name="%(korean)s"/></Camera>
  </Cameras>
</ModelList>
""" % {"e_as_h": ROWS[E_ROW], "s": ROWS[S_ROW], "e": ROWS[0], "sn": ROWS[SN_ROW], "korean": KOREAN_MODEL}

SPECIAL_USER = "ad min&x=1"
SPECIAL_PASSWORD = "p&w=d%+ x\r\nX-Injected: 1"
LONG_PASSWORD = "L" * 60 + "0123456789"   # 70 characters

# Device profiles by address (velmar_web.py control file).
L1 = "10.77.1.%d"
L2 = "10.77.2.%d"
MAC_H = "001C63A1B2C3"
DEVICES = {
    # Roads and their results.
    L1 % 10: {"model": ROWS[H_ROW], "options": "IR,PTZ,WDR", "m_ptz_option": "PELCO-D 9600", "mac": MAC_H,
              "http_port": "8080", "https_port": "8443", "rtsp_port": "8554"},
    L1 % 11: {"model": ROWS[S_ROW], "options": "ptz,ir", "mac": "001C63A1B2C4", "rtsp_port": "555"},
    L1 % 12: {"model": ROWS[E_ROW], "options": "PTZ", "mac": "001C630C0D0E",
              "encoder": {"res": "s", "net_ip": L1 % 12, "http_port": "81", "https_port": "444",
                          "rtsp_port": "556", "ptz_port": "7001"}},
    L1 % 13: {"model": ROWS[H_ROW], "password": "other"},
    L1 % 14: {"model": ROWS[H_ROW], "password": "other", "refuse_page": "model=%s\n" % ROWS[H_ROW]},
    L1 % 15: {"model": ROWS[H_ROW], "status": {"/system/network.php": 401}},
    L1 % 16: {"model": ROWS[H_ROW], "net_ip": "10.77.1.99"},
    LINK_LOCAL[0]: {"model": ROWS[H_ROW], "net_ip": "10.77.1.99"},
    LINK_LOCAL[1]: {"model": ROWS[E_ROW], "net_ip": "10.77.1.99"},
    L1 % 19: {"model": None, "options": "PTZ", "m_ptz_option": "ptz-opt"},
    L1 % 20: {"model": ROWS[H_ROW], "line_end": "\r\n"},
    L1 % 21: {"config_raw_hex": ("http_port=80\n\r\nmodel=%s\n" % ROWS[H_ROW]).encode().hex()},
    L1 % 22: {"model": ROWS[E_ROW], "encoder": {"res": "S", "net_ip": L1 % 22, "http_port": "82"}},
    L1 % 23: {"model": ROWS[E_ROW], "encoder": {"net_ip": L1 % 23, "http_port": "83"}},
    L1 % 24: {"model": ROWS[E_ROW], "mac_page": "no address here\n"},
    L1 % 25: {"model": ROWS[E_ROW], "mac_page": 'mac="00:1c:63:aa:bb:cc\n'},
    L1 % 26: {"model": ROWS[E_ROW], "mac_page": '"00:1c:63:0a:0b:0c"'},
    L1 % 27: {"model": ROWS[E_ROW], "net_ip": "10.77.1.99", "mac": "001C6311AA22"},
    L1 % 28: {"model": ROWS[E_ROW], "missing": ["/admin/network.html"]},
    L1 % 29: {"model": ROWS[E_ROW], "cut": ["/admin/loadmac.cgi"]},
    # Credentials.
    L2 % 10: {"model": ROWS[H_ROW], "user": SPECIAL_USER, "password": SPECIAL_PASSWORD},
    L2 % 11: {"model": ROWS[E_ROW], "user": SPECIAL_USER, "password": SPECIAL_PASSWORD},
    L2 % 12: {"model": ROWS[H_ROW], "password": LONG_PASSWORD},
    L2 % 13: {"model": ROWS[E_ROW], "password": LONG_PASSWORD},
    # Failing replies.
    L2 % 14: {"model": ROWS[H_ROW], "slow": {"/config.txt": 9}},
    L2 % 15: {"model": ROWS[H_ROW], "cut": ["/config.txt"]},
    L2 % 23: {"model": ROWS[H_ROW], "cut": ["/system/network.php"]},
    # Catalogue cases.
    L2 % 16: {"model": ROWS[SN_ROW], "mac": "001C6300005E", "http_port": "8081", "https_port": "8444",
              "rtsp_port": "8555"},
    L2 % 17: {"model": "CAT-X"},
    L2 % 18: {"model": ROWS[E_ROW], "mac": "001C6300AA18"},
    L2 % 22: {"model": "CAT-OTHER"},
    # Korean texts in code page 949.
    L2 % 19: {"model": KOREAN_MODEL, "options": "PTZ 회전", "config_charset": "cp949", "user": KOREAN_USER,
              "auth_charset": "cp949", "mac": "001C6300AA19"},
    # Reached by a host name.
    L2 % 20: {"model": ROWS[H_ROW]},
    L2 % 21: {"model": ROWS[E_ROW]},
}


# What every read-out writes first.
ENTRY = {"http_port": 80, "https_port": 443, "ptz_port": 7000, "rtsp_port": 7070, "ptz": 0, "address": "",
         "stream_path": "", "mac": "", "model": "", "user": "", "password": "", "options": "",
         "ptz_options": ""}


def profile(ip):
    prof = {"user": USER, "password": PASSWORD, "http_port": "80", "https_port": "443", "rtsp_port": "554",
            "net_ip": ip, "options": None, "m_ptz_option": None}
    prof["mac"] = "001C63%02X%02X%02X" % tuple(int(x) for x in ip.split(".")[1:])
    prof.update(DEVICES[ip])
    return prof


def config_fields(prof, ssl, number):
    f = {"ssl": ssl, "model_number": number}
    if prof.get("options") is not None:
        f["options"] = prof["options"]
        f["ptz"] = 1 if "PTZ" in prof["options"] else 0
    if prof.get("m_ptz_option") is not None:
        f["ptz_options"] = prof["m_ptz_option"]
    return f


def streaming_fields(prof, asked, path, user=USER, password=PASSWORD, model=None):
    model = prof["model"] if model is None else model
    http = int(prof["http_port"]) & 0xFFFF
    return {"address": asked, "stream_path": path, "rtsp_port": int(prof["rtsp_port"]), "http_port": http,
            "https_port": int(prof["https_port"]), "ptz_port": http, "user": user, "password": password,
            "model": model, "mac": prof["mac"], "mac_bytes": mac_bytes(prof["mac"])}


def encoder_fields(prof, asked, mac, user=USER, password=PASSWORD, model=None, with_bytes=True):
    enc = prof.get("encoder") or {"http_port": prof["http_port"], "https_port": prof["https_port"],
                                  "rtsp_port": prof["rtsp_port"], "ptz_port": "7001"}
    port = lambda k: int(enc.get(k, 0)) & 0xFFFF
    f = {"address": asked, "rtsp_port": port("rtsp_port"), "ptz_port": port("ptz_port"),
         "http_port": port("http_port"), "https_port": port("https_port"),
         "model": prof["model"] if model is None else model, "mac": mac, "user": user, "password": password}
    if with_bytes and len(mac) >= 12:
        f["mac_bytes"] = mac_bytes(mac)
    return f


class VelmarReadout(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.env = bedlib.bed()
        bedlib.require_wine(HOST, "nivora.dll", unset=unittest.SkipTest)
        cls.tmp = tempfile.mkdtemp(prefix="nv-vread-")
        cls.sims = []
        cls.peers = peers.PeerSet()
        cls.routes = []
        try:
            cls.start()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls):
        env = cls.env
        for name, catalogue in (("plain", None), ("catalogue", CATALOGUE)):
            folder = os.path.join(cls.tmp, name)
            os.makedirs(folder)
            for f in (HOST, "nivora.dll"):
                shutil.copy(os.path.join(bedlib.BIN_DIR, f), folder)
            if catalogue:
                with open(os.path.join(folder, "ModelList.xml"), "w", encoding="utf-8") as f:
                    f.write(catalogue)
        cls.hosts = os.path.join(cls.tmp, "hosts")
        with open(cls.hosts, "w") as f:
            f.write("127.0.0.1 localhost\n%s %s\n%s %s\n" % (L2 % 20, HOST_NAME, L2 % 21, ENCODER_NAME))

        # Link-local device addresses on LAN1, routed from the host namespace.
        for ip in LINK_LOCAL:
            subprocess.run(["ip", "-n", env["NV_NS_LAN1"], "addr", "replace", ip + "/32", "dev",
                            env["NV_LAN1_IFACE"]], check=True)
            subprocess.run(["ip", "-n", env["NV_NS_HOST"], "route", "replace", ip + "/32", "dev",
                            env["NV_HOST_IFACE1"]], check=True)
            cls.routes.append(ip)

        cert, key = os.path.join(cls.tmp, "device.pem"), os.path.join(cls.tmp, "device.key")
        peers.self_signed(cert, key, "velmar-device")
        cls.control = os.path.join(cls.tmp, "control.json")
        with open(cls.control + ".tmp", "w") as f:
            json.dump({ip: DEVICES[ip] for ip in DEVICES}, f)
        os.replace(cls.control + ".tmp", cls.control)

        for lan, pool in ((1, env["NV_LAN1_DEVICE_IPS"] + "," + ",".join(LINK_LOCAL)),
                          (2, env["NV_LAN2_DEVICE_IPS"])):
            cls.sims.append(bedlib.Sim(env["NV_NS_LAN%d" % lan], "velmar_web.py",
                                       ["--bind-ip", pool, "--cert", cert, "--key", key,
                                        "--control", cls.control], cls.tmp))
        cls.proxy = cls.peers.add(peers.Tinyproxy(cls.tmp, "tinyproxy", (PROXY_USER, PROXY_PASSWORD)))

    @classmethod
    def tearDownClass(cls):
        for sim in cls.sims:
            sim.stop()
        cls.peers.stop()
        for ip in cls.routes:
            subprocess.run(["ip", "-n", cls.env["NV_NS_HOST"], "route", "del", ip + "/32"],
                           stderr=subprocess.DEVNULL)
            subprocess.run(["ip", "-n", cls.env["NV_NS_LAN1"], "addr", "del", ip + "/32", "dev",
                            cls.env["NV_LAN1_IFACE"]], stderr=subprocess.DEVNULL)
        cls.routes = []
        shutil.rmtree(cls.tmp, ignore_errors=True)

    # ------------------------------------------------------------ helpers

    def run_host(self, addr, folder="plain", call="W", port=80, user=USER, password=PASSWORD, ssl=0, flags=0,
                 stream=0, fill=FILL, locale=None, proxy=None, resolve=False, extra=(), timeout=120):
        addrs = addr if isinstance(addr, (list, tuple)) else [addr]
        args = ["call=" + call, "addr@hex=" + ",".join(hexarg(a) for a in addrs), "port=%d" % port, "ssl=%d" % ssl,
                "flags=%d" % flags, "stream=%d" % stream, "fill=%d" % fill]
        args += text_args(user, password)
        if locale:
            args.append("locale=%d" % locale)
        args += proxy_args(proxy)
        args += list(extra)
        cmd = wine_command(os.path.join(self.tmp, folder, HOST), args, self.hosts if resolve else None)
        self.t0 = time.time()
        rc, text, err = run_captured(cmd, os.path.join(self.tmp, folder), timeout)
        self.assertEqual(rc, 0, "readout_host failed: %s %s" % (text, err))
        return parse_output(text), text

    def requests(self, dev):
        recs = []
        for sim in self.sims:
            recs += [r for r in bedlib.simlib.read_records(sim.record)
                     if r.get("event") == "request" and r["dev"] == dev and r["t"] >= self.t0]
        return sorted(recs, key=lambda r: r["t"])

    def expect(self, out, result, fields, fill=FILL, stream=0):
        self.assertEqual(int(out["result"]), result, "result")
        full = {"stream_index": stream}
        full.update(fields)
        want = pack_w(full, fill)
        got = bytes.fromhex(out["record.hex"])
        if got != want:
            self.fail("record differs: " + "; ".join(field_diffs(got, want)))

    def expect_pages(self, dev, pages, auth=(USER, PASSWORD), port=80, tls=False, charset="utf-8"):
        """pages: [(method, path, basic credentials sent)] in order."""
        recs = self.requests(dev)
        self.assertEqual([(r["method"], r["path"]) for r in recs], [(m, p) for m, p, _ in pages])
        for r, (_m, _p, basic) in zip(recs, pages):
            want = (auth[0] + ":" + auth[1]).encode(charset).hex() if basic else None
            self.assertEqual(r["auth_hex"], want, r["path"])
            self.assertEqual(r["port"], port)
            self.assertEqual(r["tls"], tls)
        return recs

    # ------------------------------------------------------------ roads

    def test_hmodel_and_smodel(self):
        ip = L1 % 10
        prof = profile(ip)
        out, _ = self.run_host(ip, stream=3)
        fields = dict(ENTRY, **config_fields(prof, 0, H_ROW + 1))
        fields.update(streaming_fields(prof, ip, "/1/stream3"))
        self.expect(out, 0, fields, stream=3)
        recs = self.expect_pages(ip, [("GET", "/config.txt", True), ("POST", "/system/network.php", True)])
        self.assertEqual(bytes.fromhex(recs[1]["body_hex"]), b"app=get")
        headers = dict(recs[0]["headers"])
        self.assertEqual(headers.get("User-Agent"), "YOX-HTTP Client")

        ip = L1 % 11
        prof = profile(ip)
        out, _ = self.run_host(ip)
        fields = dict(ENTRY, **config_fields(prof, 0, S_ROW + 1))
        fields.update(streaming_fields(prof, ip, "/1/stream1"))
        self.expect(out, 0, fields)
        self.assertEqual(out["ptz"], "0")   # "ptz" is not "PTZ"

    def test_stream_index_selects_the_path(self):
        for ip, stream, path in ((L1 % 10, 0, "/1/stream0"), (L1 % 10, 4, "/1/stream4"),
                                 (L1 % 10, 5, "/1/stream0"), (L1 % 10, 0xFFFFFFFF, "/1/stream0"),
                                 (L1 % 11, 1, "/1/stream2"), (L1 % 11, 2, "/1/stream1")):
            with self.subTest(ip=ip, stream=stream):
                out, _ = self.run_host(ip, stream=stream)
                self.assertEqual(out["result"], "0")
                self.assertEqual(out["stream_path"], path)
                self.assertEqual(int(out["stream_index"]), stream)

    def test_emodel(self):
        ip = L1 % 12
        prof = profile(ip)
        out, _ = self.run_host(ip)
        fields = dict(ENTRY, **config_fields(prof, 0, E_ROW + 1))
        fields.update(encoder_fields(prof, ip, prof["mac"]))
        self.expect(out, 0, fields)
        recs = self.expect_pages(ip, [("GET", "/config.txt", True), ("POST", "/admin/network.html", False),
                                      ("GET", "/admin/loadmac.cgi", False)])
        self.assertEqual(bytes.fromhex(recs[1]["body_hex"]), b"app=get&user=admin&pwd=1234")

    def test_emodel_login_reply(self):
        # "res" other than "s", or none: refused unless flag bit 0 is set.
        for ip in (L1 % 22, L1 % 23):
            prof = profile(ip)
            with self.subTest(ip=ip):
                out, _ = self.run_host(ip)
                self.expect(out, 103, dict(ENTRY, **config_fields(prof, 0, E_ROW + 1)))
                self.assertEqual([r["path"] for r in self.requests(ip)], ["/config.txt", "/admin/network.html"])
                out, _ = self.run_host(ip, flags=1)
                fields = dict(ENTRY, **config_fields(prof, 0, E_ROW + 1))
                fields.update(encoder_fields(prof, ip, prof["mac"]))
                self.expect(out, 0, fields)
        # A missing login page has no "res" either.
        ip = L1 % 28
        out, _ = self.run_host(ip)
        self.expect(out, 103, dict(ENTRY, **config_fields(profile(ip), 0, E_ROW + 1)))

    def test_emodel_mac_page(self):
        # No MAC on the page: no MAC text and the MAC bytes untouched.
        for ip, mac in ((L1 % 24, ""), (L1 % 25, ""), (L1 % 26, "001C630A0B0C")):
            prof = profile(ip)
            with self.subTest(ip=ip):
                out, _ = self.run_host(ip)
                fields = dict(ENTRY, **config_fields(prof, 0, E_ROW + 1))
                fields.update(encoder_fields(prof, ip, mac))
                self.expect(out, 0, fields)
        ip = L1 % 29
        out, _ = self.run_host(ip)
        self.expect(out, 102, dict(ENTRY, **config_fields(profile(ip), 0, E_ROW + 1)))

    def test_unsupported_and_catalogue_models(self):
        ip = L2 % 16   # SNModel in the catalogue: part of the record, then 107
        prof = profile(ip)
        out, _ = self.run_host(ip, folder="catalogue")
        fields = dict(ENTRY, **config_fields(prof, 0, SN_ROW + 1))
        fields.update({"http_port": 8081, "https_port": 8444, "user": USER, "password": PASSWORD,
                       "model": prof["model"], "mac": prof["mac"]})
        self.expect(out, 107, fields)
        self.assertEqual([r["path"] for r in self.requests(ip)], ["/config.txt"])

        # A model type the road does not know, a model without a known type,
        # and a built-in HModel that the catalogue does not list.
        for ip, number in ((L2 % 22, 0), (L2 % 17, 0), (L1 % 10, H_ROW + 1)):
            with self.subTest(ip=ip):
                out, _ = self.run_host(ip, folder="catalogue")
                self.expect(out, 107, dict(ENTRY, **config_fields(profile(ip), 0, number)))
                self.assertEqual([r["path"] for r in self.requests(ip)], ["/config.txt"])

        # Without a catalogue the same names take the built-in types.
        ip = L2 % 17
        out, _ = self.run_host(ip)
        self.assertEqual(out["result"], "0")
        self.assertEqual([r["path"] for r in self.requests(ip)],
                         ["/config.txt", "/admin/network.html", "/admin/loadmac.cgi"])

        # The catalogue decides over the built-in lists: an EModel name listed as HModel.
        ip = L2 % 18
        prof = profile(ip)
        out, _ = self.run_host(ip, folder="catalogue")
        fields = dict(ENTRY, **config_fields(prof, 0, E_ROW + 1))
        fields.update(streaming_fields(prof, ip, "/1/stream0"))
        self.expect(out, 0, fields)
        out, _ = self.run_host(ip)
        self.assertEqual((out["result"], out["stream_path"]), ("0", ""))

    # ------------------------------------------------------------ failures

    def test_configuration_page_failures(self):
        # Refused credentials: 102, unless the refusal page holds a model.
        ip = L1 % 13
        out, _ = self.run_host(ip)
        self.expect(out, 102, dict(ENTRY, ssl=0))
        ip = L1 % 14
        out, _ = self.run_host(ip)
        fields = dict(ENTRY, ssl=0, model_number=H_ROW + 1, address=ip, stream_path="/1/stream0", rtsp_port=0,
                      http_port=0, https_port=0, ptz_port=0, user=USER, password=PASSWORD, model=ROWS[H_ROW])
        self.expect(out, 103, fields)

        # No "model" line: 102 with the option fields read.
        out, _ = self.run_host(L1 % 19)
        fields = dict(ENTRY, ssl=0, options="PTZ", ptz=1, ptz_options="ptz-opt")
        self.expect(out, 102, fields)

        # A lone CR line ends the page before its model.
        out, _ = self.run_host(L1 % 21)
        self.expect(out, 102, dict(ENTRY, ssl=0))

        # CR LF lines: the model keeps its CR, matches no list entry and no
        # catalogue entry.
        ip = L1 % 20
        out, _ = self.run_host(ip, folder="catalogue")
        self.expect(out, 107, dict(ENTRY, ssl=0, model_number=0))
        out, _ = self.run_host(ip)
        self.assertEqual(out["result"], "0")
        self.assertEqual(out["model"], ROWS[H_ROW] + "\\u000d")
        self.assertEqual([r["path"] for r in self.requests(ip)],
                         ["/config.txt", "/admin/network.html", "/admin/loadmac.cgi"])

    def test_connection_failures(self):
        # Nothing listens: 102 with the entry values only.
        out, _ = self.run_host(L1 % 10, port=81)
        self.expect(out, 102, ENTRY)
        # A cut configuration page or network page.
        out, _ = self.run_host(L2 % 15)
        self.expect(out, 102, ENTRY)
        ip = L2 % 23
        prof = profile(ip)
        out, _ = self.run_host(ip)
        fields = dict(ENTRY, **config_fields(prof, 0, H_ROW + 1))
        fields.update(streaming_fields(prof, ip, "/1/stream0"))
        self.expect(out, 102, fields)

    def test_slow_configuration_page(self):
        start = time.time()
        out, _ = self.run_host(L2 % 14)
        elapsed = time.time() - start
        self.expect(out, 102, ENTRY)
        self.assertGreater(elapsed, 6.5)
        self.assertLess(elapsed, 9)

    def test_login_check_refused(self):
        ip = L1 % 15
        prof = profile(ip)
        out, _ = self.run_host(ip)
        fields = dict(ENTRY, **config_fields(prof, 0, H_ROW + 1))
        fields.update(streaming_fields(prof, ip, "/1/stream0"))
        self.expect(out, 103, fields)

    # ------------------------------------------------------------ addresses

    def test_other_address(self):
        ip = L1 % 16
        prof = profile(ip)
        out, _ = self.run_host(ip)
        fields = dict(ENTRY, **config_fields(prof, 0, H_ROW + 1))
        fields.update(streaming_fields(prof, ip, "/1/stream0"))
        self.expect(out, 104, fields)

        # EModel: 104 with the MAC text but without the MAC bytes.
        ip = L1 % 27
        prof = profile(ip)
        out, _ = self.run_host(ip)
        fields = dict(ENTRY, **config_fields(prof, 0, E_ROW + 1))
        fields.update(encoder_fields(prof, ip, prof["mac"], with_bytes=False))
        self.expect(out, 104, fields)

    def test_link_local_address(self):
        # HModel accepts any reported address when asked at a link-local one...
        ip = LINK_LOCAL[0]
        prof = profile(ip)
        out, _ = self.run_host(ip)
        fields = dict(ENTRY, **config_fields(prof, 0, H_ROW + 1))
        fields.update(streaming_fields(prof, ip, "/1/stream0"))
        self.expect(out, 0, fields)
        # ...EModel does not.
        ip = LINK_LOCAL[1]
        prof = profile(ip)
        out, _ = self.run_host(ip)
        fields = dict(ENTRY, **config_fields(prof, 0, E_ROW + 1))
        fields.update(encoder_fields(prof, ip, prof["mac"], with_bytes=False))
        self.expect(out, 104, fields)

    def test_host_name(self):
        # The name resolves to the address that the device reports; the
        # record keeps the name as asked.
        for name, ip, row in ((HOST_NAME, L2 % 20, H_ROW), (ENCODER_NAME, L2 % 21, E_ROW)):
            prof = profile(ip)
            with self.subTest(name=name):
                out, _ = self.run_host(name, resolve=True)
                fields = dict(ENTRY, **config_fields(prof, 0, row + 1))
                if row == H_ROW:
                    fields.update(streaming_fields(prof, name, "/1/stream0"))
                else:
                    fields.update(encoder_fields(prof, name, prof["mac"]))
                self.expect(out, 0, fields)
                self.assertEqual(dict(self.requests(ip)[0]["headers"]).get("Host"), name)

    # ------------------------------------------------------------ credentials

    def test_credentials_reach_the_device_as_they_are(self):
        # Form login: &, =, %, +, blank and CR LF are form-encoded and arrive
        # unchanged; Basic credentials carry them as they are.
        for ip, row in ((L2 % 10, H_ROW), (L2 % 11, E_ROW)):
            prof = profile(ip)
            with self.subTest(ip=ip):
                out, _ = self.run_host(ip, user=SPECIAL_USER, password=SPECIAL_PASSWORD)
                fields = dict(ENTRY, **config_fields(prof, 0, row + 1))
                if row == H_ROW:
                    fields.update(streaming_fields(prof, ip, "/1/stream0", SPECIAL_USER, SPECIAL_PASSWORD))
                else:
                    fields.update(encoder_fields(prof, ip, prof["mac"], SPECIAL_USER, SPECIAL_PASSWORD))
                self.expect(out, 0, fields)
        recs = self.requests(L2 % 11)
        self.assertEqual(bytes.fromhex(recs[1]["body_hex"]),
                         b"app=get&user=ad+min%26x%3D1&pwd=p%26w%3Dd%25%2B+x%0D%0AX-Injected%3A+1")
        self.assertNotIn("X-Injected", dict(recs[1]["headers"]))

        # A password beyond the record's 63 characters: every request sends
        # it whole, the record holds its first 63.
        for ip, row in ((L2 % 12, H_ROW), (L2 % 13, E_ROW)):
            prof = profile(ip)
            with self.subTest(ip=ip):
                out, _ = self.run_host(ip, password=LONG_PASSWORD)
                fields = dict(ENTRY, **config_fields(prof, 0, row + 1))
                if row == H_ROW:
                    fields.update(streaming_fields(prof, ip, "/1/stream0", password=LONG_PASSWORD[:63]))
                else:
                    fields.update(encoder_fields(prof, ip, prof["mac"], password=LONG_PASSWORD[:63]))
                self.expect(out, 0, fields)
                for r in self.requests(ip):
                    if r["auth_hex"] is not None:
                        self.assertEqual(bytes.fromhex(r["auth_hex"]), (USER + ":" + LONG_PASSWORD).encode())

        # No user and password from the wide export: no credentials at all.
        ip = L1 % 10
        out, _ = self.run_host(ip, user=None, password=None)
        self.expect(out, 102, dict(ENTRY, ssl=0))
        self.assertEqual([r["auth_hex"] for r in self.requests(ip)], [None])

    # ------------------------------------------------------------ transports

    def test_https_and_proxy(self):
        proxy = ("127.0.0.1", self.proxy.port, PROXY_USER, PROXY_PASSWORD)
        for call, ssl, port, via in (("W", 1, 443, None), ("PW", 0, 80, proxy), ("PW", 1, 443, proxy)):
            with self.subTest(call=call, ssl=ssl):
                ip = L1 % 10
                prof = profile(ip)
                out, _ = self.run_host(ip, call=call, ssl=ssl, port=port, proxy=via, stream=2)
                fields = dict(ENTRY, **config_fields(prof, ssl, H_ROW + 1))
                fields.update(streaming_fields(prof, ip, "/1/stream2"))
                self.expect(out, 0, fields, stream=2)
                self.expect_pages(ip, [("GET", "/config.txt", True), ("POST", "/system/network.php", True)],
                                  port=port, tls=bool(ssl))

                ip = L1 % 12
                prof = profile(ip)
                out, _ = self.run_host(ip, call=call, ssl=ssl, port=port, proxy=via)
                fields = dict(ENTRY, **config_fields(prof, ssl, E_ROW + 1))
                fields.update(encoder_fields(prof, ip, prof["mac"]))
                self.expect(out, 0, fields)
                self.expect_pages(ip, [("GET", "/config.txt", True), ("POST", "/admin/network.html", False),
                                       ("GET", "/admin/loadmac.cgi", False)], port=port, tls=bool(ssl))
        with open(os.path.join(self.proxy.dir, "tinyproxy.log"), errors="replace") as f:
            log = f.read()
        for target in (L1 % 10 + ":80", L1 % 10 + ":443", L1 % 12 + ":80", L1 % 12 + ":443"):
            self.assertIn(target, log)

        # Proxy credentials refused: nothing reaches the device.
        ip = L1 % 10
        out, _ = self.run_host(ip, call="PW", proxy=("127.0.0.1", self.proxy.port, PROXY_USER, "wrong"))
        self.expect(out, 102, ENTRY)
        self.assertEqual(self.requests(ip), [])

    def test_ansi_export_in_the_thread_code_page(self):
        # Korean texts: the W record in a Korean thread locale, and the A
        # record in code page 949, agree field for field.
        ip = L2 % 19
        prof = profile(ip)
        for call, proxy in (("A", None), ("PA", ("127.0.0.1", self.proxy.port, PROXY_USER, PROXY_PASSWORD))):
            with self.subTest(call=call):
                out_w, _ = self.run_host(ip, folder="catalogue", user=KOREAN_USER, locale=0x412,
                                         call="W" if call == "A" else "PW", proxy=proxy, stream=1)
                fields = dict(ENTRY, **config_fields(prof, 0, 0))
                fields.update(streaming_fields(prof, ip, "/1/stream1", user=KOREAN_USER))
                self.expect(out_w, 0, fields, stream=1)
                self.expect_pages(ip, [("GET", "/config.txt", True), ("POST", "/system/network.php", True)],
                                  auth=(KOREAN_USER, PASSWORD), charset="cp949")

                out_a, _ = self.run_host(ip, folder="catalogue", user=KOREAN_USER, locale=0x412, call=call,
                                         proxy=proxy, stream=1)
                self.assertEqual(out_a["result"], "0")
                want = dict(fields, stream_index=1)
                self.assertEqual(bytes.fromhex(out_a["record.hex"]), pack_a(want, "cp949"))
                self.assertEqual(bytes.fromhex(out_a["model.hex"]).decode("cp949"), KOREAN_MODEL)
                self.expect_pages(ip, [("GET", "/config.txt", True), ("POST", "/system/network.php", True)],
                                  auth=(KOREAN_USER, PASSWORD), charset="cp949")

    # ------------------------------------------------------------ concurrency

    def test_parallel_readouts_during_a_search(self):
        # Read-outs of different devices share the driver's params map.
        ips = [L1 % 10, L1 % 11, L1 % 12, L2 % 18]
        udp = bedlib.Sim(self.env["NV_NS_LAN1"], "velmar_sim.py",
                         ["--device-ips", self.env["NV_LAN1_DEVICE_IPS"], "--count", "20"], self.tmp)
        try:
            out, text = self.run_host(ips, extra=["threads=8", "repeat=3", "search=1"])
        finally:
            udp.stop()
        self.assertEqual(out.get("search_start"), "0")
        self.assertGreater(int(out["search_found"]), 0)
        models = {L1 % 10: ROWS[H_ROW], L1 % 11: ROWS[S_ROW], L1 % 12: ROWS[E_ROW], L2 % 18: ROWS[E_ROW]}
        calls = calls_of(text)
        self.assertEqual(len(calls), 24)
        for key, call in calls.items():
            asked = bytes.fromhex(call["asked.hex"]).decode("utf-16-le")
            self.assertEqual(call["result"], "0", key)
            self.assertEqual((call["address"], call["model"], call["mac"]),
                             (asked, models[asked], profile(asked)["mac"]), key)


if __name__ == "__main__":
    bedlib.main()
