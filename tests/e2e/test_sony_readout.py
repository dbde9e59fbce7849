"""Sony read-out through nivora.dll's exports: the inquiry page served by nginx
in the second LAN (one server per device address, HTTP and HTTPS, Basic
authentication) and, for what nginx will not do, by tests/sim/page_web.py;
every result code with the record compared field by field, the request bytes,
HTTPS, the CONNECT proxy, the ANSI export and nivora-cli."""

import json
import time

import bedlib
import readoutlib

USER, PASSWORD = "admin", "1234"
S = "10.77.2.%d"
HOST_NAME = "sony-cam.test"
INQUIRY = "/command/inquiry.cgi"
TARGET = INQUIRY + "?inqjs=system&inqjs=camera&inqjs=network"
LONG_MODEL = "SNC-" + "L" * 70


def mac_of(ip):
    return "08:00:46:ab:cd:%02x" % int(ip.split(".")[3])


def values(ip, **kw):
    last = int(ip.split(".")[3])
    v = {"SoftVersion": "1.82", "ModelName": "SNC-RZ25N", "MacAddress": mac_of(ip), "ImageCodec": "mpeg4,jpeg",
         "HttpPort": str(8000 + last), "UcVideoPort": str(50000 + 2 * last), "UcAudioPort": str(50001 + 2 * last),
         "Ip": ip}
    v.update(kw)
    return v


def inquiry_page(ip, end="\r\n", head="", raw=None, **kw):
    lines = ['var Serial="%d";' % (100000 + int(ip.split(".")[3]))]
    for k, v in values(ip, **kw).items():
        lines.append(raw[1] if raw and raw[0] == k else 'var %s="%s";' % (k, v))
    return (head + end.join(lines) + end).encode()


NGINX = {
    S % 10: {},
    S % 11: {"page": inquiry_page(S % 11, ImageCodec="jpeg,mpeg4")},
    S % 12: {"page": inquiry_page(S % 12, Ip="10.77.2.99")},
    S % 13: {"page": inquiry_page(S % 13, raw=("HttpPort", "var HttpPort=8080;"))},
    S % 14: {"page": inquiry_page(S % 14, end="\n", ModelName=LONG_MODEL, MacAddress="08 00 46 AB:cd:ef")},
    S % 15: {"auth": (USER, "other")},
    S % 16: {"page": b""},
    # A 260th byte, then what would read as the first "var Ip".
    S % 17: {"page": inquiry_page(S % 17, head='var Note="' + "n" * 249 + '!var Ip="10.77.2.99";\n')},
    S % 18: {},
}

WEB = {
    S % 24: {INQUIRY: {"cut": True, "body": inquiry_page(S % 24).decode()}},
    S % 25: {INQUIRY: {"slow": 9, "body": inquiry_page(S % 25).decode()}},
    S % 26: {INQUIRY: {"status": 401, "body": inquiry_page(S % 26).decode()}},
}

ENTRY = {"http_port": 80, "https_port": 443, "ptz_port": 7000, "rtsp_port": 7070, "unicast_video_port": 50000,
         "unicast_audio_port": 50002}


def identity(ip, **kw):
    v = values(ip, **kw)
    mac = v["MacAddress"].replace(":", "").replace(" ", "").upper()
    return dict(ENTRY, model=v["ModelName"][:62], mac=mac, mac_bytes=readoutlib.mac_bytes(mac))


def complete(ip, asked=None, **kw):
    v = values(ip, **kw)
    return dict(identity(ip, **kw), http_port=int(v["HttpPort"]), rtsp_port=int(v["HttpPort"]),
                unicast_video_port=int(v["UcVideoPort"]), unicast_audio_port=int(v["UcAudioPort"]), ssl=0,
                address=asked or ip, user=USER, password=PASSWORD)


class SonyReadout(readoutlib.ReadoutTest):
    TYPE = 4
    HOSTS = {HOST_NAME: S % 18}

    @classmethod
    def start(cls):
        devices = {ip: {"auth": d.get("auth", (USER, PASSWORD)), "pages": {INQUIRY: d.get("page", inquiry_page(ip))}}
                   for ip, d in NGINX.items()}
        cls.nginx = cls.peers.add(readoutlib.NginxDevices(cls.tmp, cls.env["NV_NS_LAN2"], devices, cls.cert,
                                                          cls.key))
        cls.control = cls.tmp + "/web.json"
        with open(cls.control, "w") as f:
            json.dump(WEB, f)
        cls.web = bedlib.Sim(cls.env["NV_NS_LAN2"], "page_web.py",
                             ["--bind-ip", ",".join(WEB), "--control", cls.control], cls.tmp)
        cls.sims.append(cls.web)

    def pages(self, ip, n=1, **kw):
        return self.expect_nginx_requests(self.nginx, ip, [TARGET] * n, **kw)

    def test_result_codes(self):
        cases = [
            (S % 10, 0, complete(S % 10)),
            (S % 11, 107, identity(S % 11)),        # codec check on the first five characters
            (S % 12, 104, complete(S % 12)),
            (S % 13, 102, ENTRY),                   # an unquoted value ends the page
            (S % 14, 0, complete(S % 14, ModelName=LONG_MODEL, MacAddress="08 00 46 AB:cd:ef")),
            (S % 15, 103, ENTRY),
            (S % 16, 102, ENTRY),
            (S % 17, 0, complete(S % 17)),          # an over-long line is skipped whole
        ]
        for ip, result, fields in cases:
            with self.subTest(ip=ip):
                out, _ = self.run_host(ip)
                self.expect(out, result, fields)
                self.pages(ip)

    def test_faults_nginx_will_not_make(self):
        out, _ = self.run_host(S % 24)
        self.expect(out, 102, ENTRY)
        start = time.time()
        out, _ = self.run_host(S % 25)
        self.expect(out, 102, ENTRY)
        self.assertGreater(time.time() - start, 6.5)
        out, _ = self.run_host(S % 26)          # a 401 whose body holds every key
        self.expect(out, 103, ENTRY)
        recs = self.sim_requests(self.web, S % 26)
        self.assertEqual([bytes.fromhex(r["raw_hex"]) for r in recs],
                         [readoutlib.request_bytes(S % 26, TARGET, USER, PASSWORD)])
        out, _ = self.run_host(S % 10, port=81)
        self.expect(out, 102, ENTRY)

    def test_https_proxy_and_names(self):
        ip = S % 10
        for call, ssl, port, via in (("W", 1, 443, None), ("PW", 0, 80, self.proxy_via()),
                                     ("PW", 1, 443, self.proxy_via())):
            with self.subTest(call=call, ssl=ssl):
                out, _ = self.run_host(ip, call=call, ssl=ssl, port=port, proxy=via)
                self.expect(out, 0, complete(ip))
                self.pages(ip, port=port, tls=bool(ssl))
        log = self.proxy_log()
        self.assertIn(ip + ":80", log)
        self.assertIn(ip + ":443", log)
        out, _ = self.run_host(ip, call="PW", proxy=self.proxy_via("wrong"))
        self.expect(out, 102, ENTRY)
        self.assertEqual(self.nginx.requests(ip, self.t0), [])

        ip = S % 18
        out, _ = self.run_host(HOST_NAME, resolve=True)
        self.expect(out, 0, complete(ip, asked=HOST_NAME))
        self.pages(ip, host=HOST_NAME)

        # Null credentials from the wide export: none sent, 401, 103.
        out, _ = self.run_host(S % 10, user=None, password=None)
        self.expect(out, 103, ENTRY)
        self.pages(S % 10, user=None, password=None)

    def test_ansi_export_and_cli(self):
        ip = S % 10
        for call, via in (("A", None), ("PA", self.proxy_via())):
            with self.subTest(call=call):
                out, _ = self.run_host(ip, call=call, proxy=via)
                self.assertEqual(out["result"], "0")
                self.assertEqual(bytes.fromhex(out["record.hex"]), readoutlib.pack_a(complete(ip)))
        out, _ = self.run_host(S % 11, call="A")
        self.assertEqual(out["result"], "107")
        self.assertEqual(bytes.fromhex(out["record.hex"]), readoutlib.pack_a(identity(S % 11)))

        out, _ = self.run_wine("nivora-cli.exe", ["info", "sony", ip, "--user", USER, "--password", PASSWORD])
        want = complete(ip)
        self.assertEqual(out["result"], "0")
        for key in ("address", "model", "mac", "http_port", "rtsp_port", "unicast_video_port",
                    "unicast_audio_port"):
            self.assertEqual(out[key], str(want[key]), key)

    def test_readout_while_searching(self):
        # The Sony discovery refills the same params map from every reply.
        special = {S % 14: {"ModelName": LONG_MODEL, "MacAddress": "08 00 46 AB:cd:ef"}}
        self.expect_readouts_while_searching("sony_sim.py", 0x10, [S % 10, S % 14, S % 17, S % 18],
                                             lambda ip: complete(ip, **special.get(ip, {})))


if __name__ == "__main__":
    bedlib.main()
