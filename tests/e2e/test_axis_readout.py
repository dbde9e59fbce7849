"""Axis read-out through nivora.dll's exports: the parameter list served by
nginx in the second LAN (one server per device address, HTTP and HTTPS, Basic
authentication); every result code with the record compared field by field,
the firmware and image-format checks, the optional HTTPS keys, CR LF line
ends, a very long parameter line, the request bytes, HTTPS, the CONNECT
proxy, the ANSI export, nivora-cli and read-outs while the family searches."""

import bedlib
import readoutlib

USER, PASSWORD = "admin", "1234"
S = "10.77.2.%d"
HOST_NAME = "axis-cam.test"
PAGE = "/axis-cgi/admin/param.cgi"
TARGET = PAGE + "?action=list"
STREAM = "/mpeg4/media.amp"
LONG_MODEL = "AXIS " + "M" * 70


def mac_of(ip):
    return "00:40:8C:12:34:%02X" % int(ip.split(".")[3])


def values(ip, drop=(), **kw):
    last = int(ip.split(".")[3])
    v = {"root.Brand.Brand": "AXIS", "root.Brand.ProdFullName": "AXIS 211 Network Camera",
         "root.Brand.ProdNbr": "211", "root.Brand.ProdShortName": "AXIS 211",
         "root.System.BoaPort": str(8000 + last), "root.Properties.API.HTTP.Version": "3",
         "root.Properties.Firmware.Version": "4.40", "root.Properties.Image.Format": "jpeg,mpeg4",
         "root.Network.RTSP.Port": str(5500 + last), "root.Network.eth0.MACAddress": mac_of(ip),
         "root.Network.eth0.IPAddress": ip, "root.HTTPS.Port": str(4400 + last), "root.HTTPS.Enabled": "yes"}
    v.update(kw)
    return {k: x for k, x in v.items() if k not in drop}


def param_page(ip, end="\n", between=None, drop=(), **kw):
    lines = ["%s=%s" % kv for kv in values(ip, drop, **kw).items()]
    if between is not None:
        lines.insert(len(lines) - 3, between)
    return (end.join(lines) + end).encode()


ENTRY = {"http_port": 80, "https_port": 443, "ptz_port": 7000, "rtsp_port": 554}


def complete(ip, asked=None, drop=(), **kw):
    v = values(ip, drop, **kw)
    mac = v["root.Network.eth0.MACAddress"].replace(":", "")
    out = dict(ENTRY, stream_path=STREAM, model=v["root.Brand.ProdShortName"][:62], mac=mac,
               mac_bytes=readoutlib.mac_bytes(mac), http_port=int(v["root.System.BoaPort"]),
               rtsp_port=int(v["root.Network.RTSP.Port"]), ssl=0, address=asked or ip, user=USER, password=PASSWORD)
    if "root.HTTPS.Port" in v:
        out["https_port"] = int(v["root.HTTPS.Port"])
    if "root.HTTPS.Enabled" in v:
        out["ssl"] = 0 if v["root.HTTPS.Enabled"].startswith("no") else 1
    return out


NO_HTTPS = ("root.HTTPS.Port", "root.HTTPS.Enabled")
CASES = [
    # address, page arguments, result, record (None: the port defaults only)
    (S % 10, {}, 0, True),
    (S % 11, {"drop": NO_HTTPS, "root.Properties.Firmware.Version": "10.4.2"}, 0, True),
    (S % 12, {"root.Properties.Firmware.Version": "5.40"}, 107, None),
    (S % 13, {"root.Properties.Image.Format": "jpeg,h264"}, 107, None),
    (S % 14, {"root.HTTPS.Enabled": "no"}, 0, True),
    (S % 15, {"root.HTTPS.Enabled": "No", "drop": ("root.HTTPS.Port",)}, 0, True),
    (S % 16, {"drop": ("root.Brand.ProdNbr",)}, 102, None),
    (S % 17, {"root.Brand.ProdNbr": "", "root.Brand.ProdShortName": LONG_MODEL}, 0, True),
    (S % 18, {"between": ""}, 102, None),                       # an empty line ends the list
    (S % 19, {"end": "\r\n"}, 0, True),                         # CR LF line ends
    (S % 20, {"between": "root.Image.Text=" + "t" * 400}, 0, True),   # an over-long line is skipped whole
    (S % 21, {"root.Network.eth0.IPAddress": "10.77.2.99"}, 104, True),
    (S % 22, {"root.Network.eth0.MACAddress": "00 40 8C:12:34:56"}, 0, True),
    (S % 23, {"root.HTTPS.Enabled": ""}, 0, True),
]
NGINX = {ip: {"page": param_page(ip, **kw)} for ip, kw, _r, _f in CASES}
NGINX[S % 24] = {"auth": (USER, "other")}
NGINX[S % 25] = {"page": b""}
NGINX[S % 26] = {}


class AxisReadout(readoutlib.ReadoutTest):
    TYPE = 2
    HOSTS = {HOST_NAME: S % 26}

    @classmethod
    def start(cls):
        devices = {ip: {"auth": d.get("auth", (USER, PASSWORD)), "pages": {PAGE: d.get("page", param_page(ip))}}
                   for ip, d in NGINX.items()}
        cls.nginx = cls.peers.add(readoutlib.NginxDevices(cls.tmp, cls.env["NV_NS_LAN2"], devices, cls.cert,
                                                          cls.key))

    def pages(self, ip, n=1, **kw):
        return self.expect_nginx_requests(self.nginx, ip, [TARGET] * n, **kw)

    def test_result_codes(self):
        cases = [(ip, result, complete(ip, **{k: v for k, v in kw.items() if k not in ("between", "end")})
                  if record else ENTRY) for ip, kw, result, record in CASES]
        # Blanks stay in the MAC text, and its pairs are read as they stand.
        cases[-2] = (S % 22, 0, dict(cases[-2][2], mac="00 40 8C123456",
                                     mac_bytes=bytes([0x00, 0x04, 0x00, 0x8C, 0x12, 0x34, 0, 0])))
        cases += [(S % 24, 103, ENTRY), (S % 25, 102, ENTRY)]
        for ip, result, fields in cases:
            with self.subTest(ip=ip):
                out, _ = self.run_host(ip)
                self.expect(out, result, fields)
                self.pages(ip)
        # Nothing listens on this port.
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

        ip = S % 26
        out, _ = self.run_host(HOST_NAME, resolve=True)
        self.expect(out, 0, complete(ip, asked=HOST_NAME))
        self.pages(ip, host=HOST_NAME)

        out, _ = self.run_host(S % 10, user=None, password=None)
        self.expect(out, 103, ENTRY)
        self.pages(S % 10, user=None, password=None)

    def test_ansi_export_and_cli(self):
        ip = S % 10
        out, _ = self.run_host(ip, call="A")
        self.assertEqual(out["result"], "0")
        self.assertEqual(bytes.fromhex(out["record.hex"]), readoutlib.pack_a(complete(ip)))
        out, _ = self.run_host(S % 12, call="A")
        self.assertEqual(out["result"], "107")
        self.assertEqual(bytes.fromhex(out["record.hex"]), readoutlib.pack_a(ENTRY))

        out, _ = self.run_wine("nivora-cli.exe", ["info", "axis", ip, "--user", USER, "--password", PASSWORD])
        want = complete(ip)
        self.assertEqual(out["result"], "0")
        for key in ("address", "model", "mac", "http_port", "https_port", "rtsp_port", "ssl", "stream_path"):
            self.assertEqual(out[key], str(want[key]), key)

    def test_readout_while_searching(self):
        self.expect_readouts_while_searching("mdns_sim.py", 0x4, [S % 10, S % 17, S % 19, S % 26],
                                             lambda ip: complete(ip, **(
                                                 {"root.Brand.ProdNbr": "", "root.Brand.ProdShortName": LONG_MODEL}
                                                 if ip == S % 17 else {})))


if __name__ == "__main__":
    bedlib.main()
