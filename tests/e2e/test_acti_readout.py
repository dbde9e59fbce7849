"""ACTi read-out through nivora.dll's exports: the system page and
/update.conf served by nginx in the first LAN (one server per device address,
HTTP and HTTPS, Basic authentication, the system page's query checked) and,
for what nginx will not do, by tests/sim/page_web.py; every result code with
the record compared field by field, the request bytes of every page, HTTPS,
the CONNECT proxy, the ANSI export and nivora-cli."""

import json
import time

import bedlib
import readoutlib
from readoutlib import FILL

USER, PASSWORD = "admin", "1234"
A = "10.77.1.%d"
HOST_NAME = "acti-cam.test"
SPECIAL_USER, SPECIAL_PASSWORD = "ad min", "p&w=d%+ #x~"
INJECTING_PASSWORD = "a\r\nX-Injected: 1&#"
SYSTEM = "/cgi-bin/system"
UPDATE = "/update.conf"


def quote(text):
    return "".join(c if c.isalnum() and c.isascii() or c in "-._~" else "%%%02X" % ord(c) for c in text)


def system_target(user=USER, password=PASSWORD):
    return "%s?USER=%s&PWD=%s&SYSTEM_INFO" % (SYSTEM, quote(user), quote(password))


def mac_of(ip):
    return "00:0F:7C:01:0A:%02X" % int(ip.split(".")[3])


def system_page(ip, end="\n", mac=None, prod=" ACM5611-000", drop=(), head=""):
    lines = [("Kernel Version", "2.6.28"), ("Firmware Version", "A1D-310-V3.12.15-AC"),
             ("MAC Address", mac or mac_of(ip)), ("Production ID", prod), ("Time Zone", "8")]
    return (head + "".join("%s = %s%s" % (k, v, end) for k, v in lines if k not in drop)).encode()


def update_page(ip, end="\n", wan=None, drop=(), head=""):
    last = int(ip.split(".")[3])
    lines = [("PORT_HTTP", str(8000 + last)), ("V2_PORT_RTSP", str(7000 + last)), ("WAN_IP", wan or ip),
             ("DHCP", "0")]
    return (head + "# network\n" + "".join("%s='%s'%s" % (k, v, end) for k, v in lines if k not in drop)).encode()


LONG = "Kernel Info = " + "x" * 245 + "!" + "MAC Address = 00:0F:7C:FF:FF:FF\n"   # a 260th byte, then a key

NGINX = {
    A % 10: {},
    A % 11: {"system": system_page(A % 11, "\r\n"), "update": update_page(A % 11, "\r\n")},
    A % 12: {"update": update_page(A % 12, wan="10.77.1.99")},
    A % 13: {"query": (USER, "other")},
    A % 14: {"auth": (SPECIAL_USER, SPECIAL_PASSWORD), "query": (SPECIAL_USER, SPECIAL_PASSWORD)},
    A % 15: {"auth": (USER, "other")},
    A % 16: {"page_auth": {UPDATE: (USER, "other")}},
    A % 17: {"system": system_page(A % 17, drop=("Production ID",))},
    A % 18: {"update": update_page(A % 18, drop=("WAN_IP",))},
    A % 19: {"system": b""},
    A % 20: {"update": None},
    A % 21: {"system": system_page(A % 21, head=LONG),
             "update": update_page(A % 21, head="NOTE='" + "y" * 300 + "'\n")},
    A % 22: {"system": system_page(A % 22, mac="0F:7C", prod=" XYZ-1")},
    A % 23: {},
}

WEB = {
    A % 24: {SYSTEM: {"cut": True, "body": system_page(A % 24).decode()}},
    A % 25: {SYSTEM: {"slow": 9, "body": system_page(A % 25).decode()}},
    # A 401 reply whose body carries every key.
    A % 26: {SYSTEM: {"status": 401, "body": system_page(A % 26).decode()},
             UPDATE: {"body": update_page(A % 26).decode()}},
    A % 27: {SYSTEM: {"body": system_page(A % 27).decode()},
             UPDATE: {"status": 401, "body": update_page(A % 27).decode()}},
    A % 28: {SYSTEM: {"auth": [USER, INJECTING_PASSWORD], "body": system_page(A % 28).decode()},
             UPDATE: {"auth": [USER, INJECTING_PASSWORD], "body": update_page(A % 28).decode()}},
}

ENTRY = {"http_port": 80, "https_port": 443, "ptz_port": 7000, "rtsp_port": 7070}


def after_system(ip, model="ACM5611", mac=None):
    mac = (mac or mac_of(ip)).replace(":", "")
    f = dict(ENTRY, model=model, mac=mac)
    if len(mac) >= 12:
        f["mac_bytes"] = readoutlib.mac_bytes(mac)
    return f


def complete(ip, asked=None, user=USER, password=PASSWORD, **kw):
    last = int(ip.split(".")[3])
    return dict(after_system(ip, **kw), http_port=8000 + last, rtsp_port=7000 + last, ssl=0, address=asked or ip,
                user=user, password=password)


class ActiReadout(readoutlib.ReadoutTest):
    TYPE = 3
    HOSTS = {HOST_NAME: A % 23}

    @classmethod
    def start(cls):
        devices = {}
        for ip, d in NGINX.items():
            pages = {SYSTEM: d.get("system", system_page(ip))}
            update = d.get("update", update_page(ip))
            if update is not None:
                pages[UPDATE] = update
            dev = {"auth": d.get("auth", (USER, PASSWORD)), "pages": pages, "page_auth": d.get("page_auth", {})}
            q_user, q_pass = d.get("query", (USER, PASSWORD))
            dev["args"] = {SYSTEM: ("USER=%s&PWD=%s&SYSTEM_INFO" % (quote(q_user), quote(q_pass)),
                                    "ERROR: user name or password")}
            devices[ip] = dev
        cls.nginx = cls.peers.add(readoutlib.NginxDevices(cls.tmp, cls.env["NV_NS_LAN1"], devices, cls.cert,
                                                          cls.key))
        cls.control = cls.tmp + "/web.json"
        with open(cls.control, "w") as f:
            json.dump(WEB, f)
        cls.web = bedlib.Sim(cls.env["NV_NS_LAN1"], "page_web.py",
                             ["--bind-ip", ",".join(WEB), "--control", cls.control], cls.tmp)
        cls.sims.append(cls.web)

    def pages(self, ip, targets, **kw):
        return self.expect_nginx_requests(self.nginx, ip, targets, **kw)

    # ------------------------------------------------------------ results

    def test_result_codes(self):
        # (device, result, record, pages asked for)
        both = [system_target(), UPDATE]
        cases = [
            (A % 10, 0, complete(A % 10), both),
            (A % 11, 0, complete(A % 11), both),                     # CR LF lines
            (A % 12, 104, complete(A % 12), both),
            (A % 13, 103, ENTRY, [system_target()]),                 # "ERROR" on the system page
            (A % 15, 103, ENTRY, [system_target()]),                 # 401 on the system page
            (A % 16, 103, after_system(A % 16), both),               # 401 on /update.conf
            (A % 17, 102, ENTRY, [system_target()]),                 # no "Production ID "
            (A % 18, 102, after_system(A % 18), both),               # no "WAN_IP"
            (A % 19, 102, ENTRY, [system_target()]),                 # empty system page
            (A % 20, 102, after_system(A % 20), both),               # /update.conf missing
            (A % 21, 0, complete(A % 21), both),                     # over-long lines skipped
            (A % 22, 0, complete(A % 22, model="", mac="0F:7C"), both),
        ]
        for ip, result, fields, targets in cases:
            with self.subTest(ip=ip):
                out, _ = self.run_host(ip)
                self.expect(out, result, fields)
                self.pages(ip, targets)

    def test_faults_nginx_will_not_make(self):
        out, _ = self.run_host(A % 24)                      # cut system page
        self.expect(out, 102, ENTRY)
        start = time.time()
        out, _ = self.run_host(A % 25)                      # no reply within 7 s
        self.expect(out, 102, ENTRY)
        self.assertGreater(time.time() - start, 6.5)
        # A 401 answers 103 whatever its body carries, on either page.
        out, _ = self.run_host(A % 26)
        self.expect(out, 103, ENTRY)
        self.assertEqual([r["path"] for r in self.sim_requests(self.web, A % 26)], [SYSTEM])
        out, _ = self.run_host(A % 27)
        self.expect(out, 103, after_system(A % 27))
        # Connection refused.
        out, _ = self.run_host(A % 10, port=81)
        self.expect(out, 102, ENTRY)

    # ------------------------------------------------------------ credentials

    def test_credentials_in_the_query_are_percent_encoded(self):
        ip = A % 14
        out, _ = self.run_host(ip, user=SPECIAL_USER, password=SPECIAL_PASSWORD)
        self.expect(out, 0, complete(ip, user=SPECIAL_USER, password=SPECIAL_PASSWORD))
        self.pages(ip, [system_target(SPECIAL_USER, SPECIAL_PASSWORD), UPDATE], user=SPECIAL_USER,
                   password=SPECIAL_PASSWORD)

        # CR LF in a password adds no header line; the bytes on the wire are
        # exactly the request.
        ip = A % 28
        out, _ = self.run_host(ip, password=INJECTING_PASSWORD)
        self.expect(out, 0, complete(ip, password=INJECTING_PASSWORD))
        recs = self.sim_requests(self.web, ip)
        target = system_target(USER, INJECTING_PASSWORD)
        self.assertEqual(target, "/cgi-bin/system?USER=admin&PWD=a%0D%0AX-Injected%3A%201%26%23&SYSTEM_INFO")
        self.assertEqual([r["target"] for r in recs], [target, UPDATE])
        for r in recs:
            self.assertEqual(bytes.fromhex(r["raw_hex"]),
                             readoutlib.request_bytes(ip, r["target"], USER, INJECTING_PASSWORD))

        # Null credentials from the wide export: no Authorization line, an
        # empty login in the query.
        ip = A % 10
        out, _ = self.run_host(ip, user=None, password=None)
        self.expect(out, 103, ENTRY)
        self.pages(ip, [system_target("", "")], user=None, password=None)

    # ------------------------------------------------------------ roads

    def test_https_proxy_and_names(self):
        ip = A % 10
        for call, ssl, port, via in (("W", 1, 443, None), ("PW", 0, 80, self.proxy_via()),
                                     ("PW", 1, 443, self.proxy_via())):
            with self.subTest(call=call, ssl=ssl):
                out, _ = self.run_host(ip, call=call, ssl=ssl, port=port, proxy=via)
                self.expect(out, 0, complete(ip))       # the ssl flag is 0 whatever the road
                self.pages(ip, [system_target(), UPDATE], port=port, tls=bool(ssl))
        log = self.proxy_log()
        self.assertIn(ip + ":80", log)
        self.assertIn(ip + ":443", log)

        # Proxy credentials refused: nothing reaches the device.
        out, _ = self.run_host(ip, call="PW", proxy=self.proxy_via("wrong"))
        self.expect(out, 102, ENTRY)
        self.assertEqual(self.nginx.requests(ip, self.t0), [])

        # A host name: resolved for the address check, kept in the record.
        ip = A % 23
        out, _ = self.run_host(HOST_NAME, resolve=True)
        self.expect(out, 0, complete(ip, asked=HOST_NAME))
        self.pages(ip, [system_target(), UPDATE], host=HOST_NAME)

    def test_ansi_export_and_cli(self):
        ip = A % 10
        for call, via in (("A", None), ("PA", self.proxy_via())):
            with self.subTest(call=call):
                out, _ = self.run_host(ip, call=call, proxy=via)
                self.assertEqual(out["result"], "0")
                self.assertEqual(bytes.fromhex(out["record.hex"]), readoutlib.pack_a(complete(ip)))
        # 103 after the system page: the ANSI record holds only what was written.
        out, _ = self.run_host(A % 16, call="A")
        self.assertEqual(out["result"], "103")
        self.assertEqual(bytes.fromhex(out["record.hex"]), readoutlib.pack_a(after_system(A % 16)))

        out, _ = self.run_wine("nivora-cli.exe", ["info", "acti", ip, "--user", USER, "--password", PASSWORD])
        want = complete(ip)
        self.assertEqual(out["result"], "0")
        self.assertEqual((out["address"], out["model"], out["mac"], out["http_port"], out["rtsp_port"]),
                         (ip, want["model"], want["mac"], str(want["http_port"]), str(want["rtsp_port"])))
        self.assertEqual(out["password"], "********")

    def test_readout_while_searching(self):
        self.expect_readouts_while_searching("acti_sim.py", 0x8, [A % 10, A % 11, A % 21, A % 22],
                                             lambda ip: complete(ip, model="", mac="0F:7C") if ip == A % 22
                                             else complete(ip))


if __name__ == "__main__":
    bedlib.main()
