"""What the read-out tests of the HTTP families share: device pages served by
nginx in a LAN namespace (one server per device address, HTTP and HTTPS,
Basic authentication, every request logged with its request line, headers and
length), the host program that calls the read-out exports, and the records
packed field by field for comparison."""

import base64
import json
import os
import re
import shutil
import tempfile
import time
import unittest

import bedlib
import peers

HOST = "readout_host.exe"
FILL = 0xAB

# _DEVICE_INFO_W: (name, kind, characters or bytes).
W_FIELDS = [("address", "text", 64), ("stream_path", "text", 64), ("model", "text", 64), ("rtsp_port", "H", 2),
            ("http_port", "H", 2), ("https_port", "H", 2), ("ptz_port", "H", 2), ("ssl", "I", 4),
            ("user", "text", 64), ("password", "text", 64), ("model_number", "I", 4), ("mac", "text", 32),
            ("mac_bytes", "raw", 8), ("stream_index", "I", 4), ("unicast_video_port", "H", 2),
            ("unicast_audio_port", "H", 2), ("ptz", "I", 4), ("options", "text", 1024),
            ("ptz_options", "text", 512)]
A_FIELDS = [f for f in W_FIELDS if f[0] not in ("ptz", "options", "ptz_options")]


def pack_w(fields, fill):
    """The wide record: listed fields as given, every other one still fill."""
    out = b""
    for name, kind, n in W_FIELDS:
        size = n * 2 if kind == "text" else n
        if name not in fields:
            out += bytes([fill]) * size
        elif kind == "text":
            out += fields[name][:n - 1].encode("utf-16-le").ljust(size, b"\0")
        elif kind == "raw":
            out += fields[name]
        else:
            out += int(fields[name]).to_bytes(size, "little")
    return out


def pack_a(fields, codepage="cp1252"):
    """The ANSI record that the A export builds from a zeroed wide record."""
    out = b""
    for name, kind, n in A_FIELDS:
        if kind == "text":
            out += fields.get(name, "").encode(codepage)[:n - 2].ljust(n, b"\0")
        elif kind == "raw":
            out += fields.get(name, b"\0" * n)
        else:
            out += int(fields.get(name, 0)).to_bytes(n, "little")
    return out


def field_diffs(got, want):
    """The fields in which two wide records differ, as "name: got .. want .."."""
    diffs = []
    pos = 0
    for name, kind, n in W_FIELDS:
        size = n * 2 if kind == "text" else n
        if got[pos:pos + size] != want[pos:pos + size]:
            diffs.append("%s: got %s want %s" % (name, got[pos:pos + size].rstrip(b"\0")[:80],
                                                 want[pos:pos + size].rstrip(b"\0")[:80]))
        pos += size
    return diffs


def calls_of(text):
    """The "[thread.call] key=value" lines of readout_host -> {(thread, call): {key: value}}."""
    calls = {}
    for line in text.splitlines():
        m = re.match(r"\[(\d+)\.(\d+)\] ([^=]+)=(.*)", line)
        if m:
            calls.setdefault((m.group(1), m.group(2)), {})[m.group(3)] = m.group(4)
    return calls


def mac_bytes(text):
    return bytes.fromhex(text[:12]) + b"\0\0"


def hexarg(text):
    return text.encode("utf-8").hex()


def parse_output(text):
    out = {}
    for line in text.splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            out[k] = v
    return out


def text_args(user, password):
    """readout_host's user and pass arguments; None passes a null pointer."""
    return [name + "@null" if text is None else "%s@hex=%s" % (name, hexarg(text))
            for name, text in (("user", user), ("pass", password))]


def proxy_args(proxy):
    """readout_host's proxy arguments for (host, port, user, password), or none."""
    if not proxy:
        return []
    host, pport, puser, ppass = proxy
    return ["proxy@hex=" + hexarg(host), "proxyport=%d" % pport, "proxyuser@hex=" + hexarg(puser),
            "proxypass@hex=" + hexarg(ppass)]


def wine_command(program, args, hosts=None):
    """The command that runs a Windows program; with `hosts`, in a mount
    namespace of its own whose /etc/hosts is that file, so that only this
    client sees it."""
    cmd = [bedlib.WINE, program] + list(args)
    if hosts:
        cmd = ["unshare", "-m", "--propagation", "private", "sh", "-c",
               'mount --bind "$0" /etc/hosts && exec "$@"', hosts] + cmd
    return cmd


def run_captured(cmd, cwd, timeout):
    """Runs cmd -> (exit code, stdout as text, stderr with a failure's err channel)."""
    return bedlib.run_windows(cmd, cwd, timeout)


def request_bytes(host, target, user, password):
    """A read-out GET as the library sends it."""
    auth = ""
    if user is not None and password is not None:
        auth = "Authorization: Basic %s\r\n" % base64.b64encode(
            ("%s:%s" % (user, password)).encode("latin-1")).decode()
    return ("GET %s HTTP/1.1\r\nAccept: */*\r\nUser-Agent: YOX-HTTP Client\r\nHost: %s\r\n%s"
            "Connection: Keep-Alive\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n" % (
                target, host, auth)).encode("latin-1")


# Every request of the device pages, one JSON line each.
REQUEST_LOG = """    log_format device escape=json '{"t":$msec,"dev":"$server_addr","port":$server_port,"tls":"$https",'
        '"request":"$request","length":$request_length,"accept":"$http_accept","ua":"$http_user_agent",'
        '"host":"$http_host","auth":"$http_authorization","connection":"$http_connection",'
        '"ctype":"$http_content_type","status":$status}';
    access_log %s/logs/requests.jsonl device;
"""


class NginxDevices:
    """Static device pages, one nginx server per device address on ports 80
    and 443, run inside a LAN namespace.

    devices: {ip: {"auth": (user, password), "pages": {path: bytes},
                   "page_auth": {path: (user, password)},
                   "args": {path: (query, error body)}}}
    A page with "args" answers the error body (status 200) to any other query.
    """

    def __init__(self, workdir, ns, devices, cert, key):
        self.dir = os.path.join(workdir, "nginx-" + ns[-4:])
        self.ns = ns
        self.devices = devices
        self.cert, self.key = cert, key
        self.proc = None
        self.log = os.path.join(self.dir, "logs", "requests.jsonl")

    def start(self):
        os.makedirs(os.path.join(self.dir, "logs"), exist_ok=True)
        servers = []
        for ip, dev in self.devices.items():
            root = os.path.join(self.dir, "www", ip)
            os.makedirs(root, exist_ok=True)
            for path, data in dev.get("pages", {}).items():
                name = os.path.join(root, path.lstrip("/"))
                os.makedirs(os.path.dirname(name), exist_ok=True)
                with open(name, "wb") as f:
                    f.write(data)
            locations = []
            auth = {"": dev["auth"]}
            auth.update(dev.get("page_auth", {}))
            for path, cred in auth.items():
                pw = os.path.join(self.dir, "htpasswd-%s-%d" % (ip, len(locations)))
                peers.run(["htpasswd", "-bc", pw, cred[0], cred[1]])
                os.chmod(pw, 0o644)
                if path == "":
                    locations.append('auth_basic "device"; auth_basic_user_file %s;' % pw)
                    continue
                extra = ""
                if path in dev.get("args", {}):
                    query, error = dev["args"][path]
                    extra = "if ($args != '%s') { return 200 '%s'; }" % (query, error)
                locations.append('location = %s { auth_basic "device"; auth_basic_user_file %s; %s }'
                                 % (path, pw, extra))
            for path, (query, error) in dev.get("args", {}).items():
                if path not in auth:
                    locations.append("location = %s { if ($args != '%s') { return 200 '%s'; } }"
                                     % (path, query, error))
            servers.append("""
    server {
        listen %(ip)s:80;
        listen %(ip)s:443 ssl;
        ssl_certificate %(cert)s; ssl_certificate_key %(key)s; ssl_protocols TLSv1 TLSv1.1 TLSv1.2;
        root %(root)s;
        %(loc)s
    }""" % {"ip": ip, "cert": self.cert, "key": self.key, "root": root, "loc": "\n        ".join(locations)})
        conf = peers.nginx_conf(self.dir, REQUEST_LOG % self.dir, "".join(servers))
        # The workers run as nobody: the pages must be readable for them.
        for folder, dirs, files in os.walk(os.path.dirname(self.dir)):
            os.chmod(folder, 0o755)
            for f in files:
                os.chmod(os.path.join(folder, f), os.stat(os.path.join(folder, f)).st_mode | 0o044)
        path = os.path.join(self.dir, "nginx.conf")
        with open(path, "w") as f:
            f.write(conf)
        self.proc = peers.Process(["ip", "netns", "exec", self.ns, "nginx", "-p", self.dir, "-c", path],
                                  os.path.join(self.dir, "logs", "stdout.log"))
        self.proc.spawn()
        for ip in self.devices:
            for port in (80, 443):
                peers.wait_port(port, host=ip, proc=self.proc.proc, log=os.path.join(self.dir, "logs", "error.log"))

    def requests(self, dev, since):
        out = []
        if os.path.exists(self.log):
            with open(self.log) as f:
                for line in f:
                    r = json.loads(line)
                    if r["dev"] == dev and r["t"] >= since:
                        out.append(r)
        return out

    def stop(self):
        if self.proc:
            self.proc.stop()


class ReadoutTest(unittest.TestCase):
    """Base of one family's read-out tests: a work folder with the host
    program, a device certificate, a hosts file for names, tinyproxy."""

    TYPE = None
    HOSTS = {}   # name -> address

    @classmethod
    def setUpClass(cls):
        cls.env = bedlib.bed()
        bedlib.require_wine(HOST, "nivora.dll", "nivora-cli.exe", unset=unittest.SkipTest)
        cls.tmp = tempfile.mkdtemp(prefix="nv-read-")
        cls.sims = []
        cls.peers = peers.PeerSet()
        try:
            cls.cert, cls.key = os.path.join(cls.tmp, "device.pem"), os.path.join(cls.tmp, "device.key")
            peers.self_signed(cls.cert, cls.key, "device")
            cls.hosts = os.path.join(cls.tmp, "hosts")
            with open(cls.hosts, "w") as f:
                f.write("127.0.0.1 localhost\n" + "".join("%s %s\n" % (ip, n) for n, ip in cls.HOSTS.items()))
            cls.proxy = cls.peers.add(peers.Tinyproxy(cls.tmp, "tinyproxy", cls.PROXY_AUTH))
            cls.start()
        except Exception:
            cls.tearDownClass()
            raise

    PROXY_AUTH = ("puser", "pp4ss")

    @classmethod
    def start(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        for sim in cls.sims:
            sim.stop()
        cls.peers.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_host(self, addr, call="W", port=80, user="admin", password="1234", ssl=0, fill=FILL, stream=0,
                 proxy=None, resolve=False, extra=(), timeout=120):
        addrs = addr if isinstance(addr, (list, tuple)) else [addr]
        args = ["call=" + call, "type=%d" % self.TYPE, "addr@hex=" + ",".join(hexarg(a) for a in addrs),
                "port=%d" % port, "ssl=%d" % ssl, "stream=%d" % stream, "fill=%d" % fill]
        args += text_args(user, password)
        args += proxy_args(proxy)
        args += list(extra)
        return self.run_wine(HOST, args, resolve, timeout)

    def run_wine(self, program, args, resolve=False, timeout=120):
        cmd = wine_command(os.path.join(bedlib.BIN_DIR, program), args, self.hosts if resolve else None)
        self.t0 = time.time()
        rc, text, err = run_captured(cmd, bedlib.BIN_DIR, timeout)
        self.assertEqual(rc, 0, "%s failed: %s %s" % (program, text, err))
        return parse_output(text), text

    def proxy_via(self, password=None):
        user, pw = self.PROXY_AUTH
        return ("127.0.0.1", self.proxy.port, user, password or pw)

    def proxy_log(self):
        with open(os.path.join(self.proxy.dir, "tinyproxy.log"), errors="replace") as f:
            return f.read()

    def expect(self, out, result, fields, fill=FILL):
        """The result code and the wide record, field by field."""
        full = {"stream_index": 0}
        full.update(fields)
        want = pack_w(full, fill)
        diffs = field_diffs(bytes.fromhex(out["record.hex"]), want)
        self.assertEqual(int(out["result"]), result, "result; record: " + "; ".join(diffs))
        if diffs:
            self.fail("record differs: " + "; ".join(diffs))

    def expect_nginx_requests(self, nginx, dev, targets, user="admin", password="1234", port=80, tls=False,
                              host=None):
        """The requests that reached a device, in order, checked against the
        bytes the library must send: request line, every header and length."""
        recs = nginx.requests(dev, self.t0)
        self.assertEqual([r["request"].split(" ")[1] for r in recs], list(targets))
        for r, target in zip(recs, targets):
            raw = request_bytes(host or dev, target, user, password)
            self.assertEqual(r["request"], "GET %s HTTP/1.1" % target)
            self.assertEqual((r["accept"], r["ua"], r["host"], r["connection"], r["ctype"]),
                             ("*/*", "YOX-HTTP Client", host or dev, "Keep-Alive",
                              "application/x-www-form-urlencoded"))
            auth = raw.split(b"Authorization: ")[1].split(b"\r\n")[0].decode() if b"Authorization" in raw else ""
            self.assertEqual(r["auth"], auth)
            self.assertEqual(r["length"], len(raw), target)
            self.assertEqual((r["port"], r["tls"]), (port, "on" if tls else ""))
        return recs

    def expect_readouts_while_searching(self, script, mask, addrs, want):
        """Read-outs on four threads for 4 s on the driver of a family that
        searches the first LAN meanwhile (simulator script with 20 devices):
        every record as want(asked address) says, and search callbacks in
        between. The reads pause 10 ms each, so that a few thousand closed
        connections do not use up the host's ephemeral ports."""
        sim = bedlib.Sim(self.env["NV_NS_LAN1"], script,
                         ["--device-ips", self.env["NV_LAN1_DEVICE_IPS"], "--count", "20"], self.tmp)
        try:
            out, text = self.run_host(addrs, extra=["threads=4", "for_ms=4000", "pause_ms=10",
                                                       "search=%d" % mask])
        finally:
            sim.stop()
        self.assertEqual(out.get("search_start"), "0")
        self.assertGreater(int(out["search_during"]), 0)
        calls = calls_of(text)
        self.assertGreaterEqual(len(calls), 8)
        for key, call in calls.items():
            asked = bytes.fromhex(call["asked.hex"]).decode("utf-16-le")
            with self.subTest(call=key, asked=asked, ms=call.get("ms")):
                self.expect(call, 0, want(asked))

    def sim_requests(self, sim, dev):
        return [r for r in bedlib.simlib.read_records(sim.record)
                if r.get("event") == "request" and r["dev"] == dev and r["t"] >= self.t0]

    def write_control(self, path, data):
        with open(path + ".tmp", "w") as f:
            json.dump(data, f)
        os.replace(path + ".tmp", path)
