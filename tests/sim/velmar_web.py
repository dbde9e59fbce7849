#!/usr/bin/python3
"""Velmar device web pages: one HTTP server on port 80 and one HTTPS server on
port 443 per device address (standard library only).

Pages, in the order a read-out asks for them:

  GET  /config.txt          Basic credentials; "key=value" lines
  POST /system/network.php  Basic credentials, body app=get; "net_ip=...&..."
  POST /admin/network.html  form login in the body (app=get&user=..&pwd=..,
                            form-urlencoded); "res=s&net_ip=..&..._port=.."
                            or "res=f" for wrong credentials or extra fields
  GET  /admin/loadmac.cgi   no credentials; mac="00:1c:63:..";

Every request is recorded as one JSON line:
  {"event":"request","t":..,"dev":IP,"port":N,"tls":bool,"client":IP,
   "method":..,"path":..,"query":..,"headers":[[name,value],..],
   "body_hex":..,"auth_hex":<decoded Basic credentials or null>}

--control FILE (JSON, read again whenever it changed; replace it atomically)
gives each device its profile and its faults; "*" applies to every device,
"<ip>" to one device on top:

  user, password, auth_charset   credentials (bytes compared in auth_charset,
                                 default utf-8; the form login is UTF-8)
  model, mac, http_port, https_port, rtsp_port, options, m_ptz_option
                                 values of /config.txt (null leaves a key out)
  config                         [[key, value], ...] lines instead of the above
  config_raw_hex                 the exact bytes of /config.txt
  config_charset                 encoding of /config.txt (default utf-8)
  line_end                       line end of /config.txt (default "\\n")
  net_ip                         address reported by both network pages
  encoder                        {key: value} of the /admin/network.html reply
                                 (default res, net_ip and the four ports)
  mac_page                       text of /admin/loadmac.cgi
  refuse_page                    body of the 401 reply of /config.txt
  refuse                         true: every login is refused
  missing                        [path, ...]: 404 with an empty body
  status                         {path: code}: that status, normal body
  body                           {path: text}: that body
  charset                        {path: name}: body encoded so, with a
                                 Content-Type charset
  cut                            [path, ...]: half the body, then close
  slow                           {path: seconds}: wait before replying
"""

import argparse
import base64
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simlib  # noqa: E402


class Control:
    """The control file, read again when its modification time changes."""

    def __init__(self, path):
        self.file = simlib.JsonFile(path)
        self.lock = threading.Lock()

    def profile(self, ip):
        with self.lock:
            data = self.file.read()
            prof = defaults(ip)
            prof.update(data.get("*", {}))
            prof.update(data.get(ip, {}))
            return prof


def defaults(ip):
    last = [int(x) for x in ip.split(".")]
    return {
        "user": "admin",
        "password": "1234",
        "auth_charset": "utf-8",
        "model": "VLC-1000",
        "mac": "001C63%02X%02X%02X" % (last[1], last[2], last[3]),
        "http_port": "80",
        "https_port": "443",
        "rtsp_port": "554",
        "options": None,
        "m_ptz_option": None,
        "line_end": "\n",
        "net_ip": ip,
        "refuse_page": "<html><body>401 Unauthorized</body></html>",
    }


def config_page(prof):
    if prof.get("config_raw_hex") is not None:
        return bytes.fromhex(prof["config_raw_hex"])
    lines = prof.get("config")
    if lines is None:
        lines = [[k, prof.get(k)] for k in ("model", "mac", "http_port", "https_port", "rtsp_port", "options",
                                            "m_ptz_option")]
    end = prof.get("line_end", "\n")
    text = "".join("%s=%s%s" % (k, v, end) for k, v in lines if v is not None)
    return text.encode(prof.get("config_charset", "utf-8"))


def encoder_page(prof, ok):
    if not ok:
        return b"res=f"
    pairs = prof.get("encoder")
    if pairs is None:
        pairs = {"res": "s", "net_ip": prof["net_ip"], "http_port": prof["http_port"],
                 "https_port": prof["https_port"], "rtsp_port": prof["rtsp_port"], "ptz_port": "7001"}
    return "&".join("%s=%s" % (k, v) for k, v in pairs.items() if v is not None).encode("utf-8")


def mac_page(prof):
    if prof.get("mac_page") is not None:
        return prof["mac_page"].encode("utf-8")
    m = prof["mac"].lower()
    return ('mac="%s";\n' % ":".join(m[i:i + 2] for i in range(0, len(m), 2))).encode("utf-8")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "VelmarWeb/1.0"

    def log_message(self, fmt, *args):
        pass

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def basic_credentials(self):
        value = self.headers.get("Authorization") or ""
        if not value.startswith("Basic "):
            return None
        try:
            return base64.b64decode(value[6:].strip(), validate=True)
        except ValueError:
            return b"<malformed>"

    def basic_ok(self, prof, cred):
        if prof.get("refuse") or cred is None:
            return False
        cs = prof.get("auth_charset", "utf-8")
        return cred == prof["user"].encode(cs) + b":" + prof["password"].encode(cs)

    def form_ok(self, prof, body):
        if prof.get("refuse"):
            return False
        try:
            fields = urllib.parse.parse_qsl(body.decode("utf-8"), keep_blank_values=True, strict_parsing=True,
                                            errors="strict")
        except (ValueError, UnicodeDecodeError):
            return False
        return fields == [("app", "get"), ("user", prof["user"]), ("pwd", prof["password"])]

    def do_GET(self):
        self.serve("GET")

    def do_POST(self):
        self.serve("POST")

    def serve(self, method):
        srv = self.server
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        body = self.read_body()
        cred = self.basic_credentials()
        srv.recorder.write(event="request", t=time.time(), dev=srv.device_ip, port=srv.server_address[1],
                           tls=srv.tls is not None, client=self.client_address[0], method=method, path=path,
                           query=url.query, headers=[[k, v] for k, v in self.headers.items()],
                           body_hex=body.hex(), auth_hex=None if cred is None else cred.hex())
        prof = srv.control.profile(srv.device_ip)

        status, extra, reply = 404, [], b""
        if path == "/config.txt" and method == "GET":
            if self.basic_ok(prof, cred):
                status, reply = 200, config_page(prof)
            else:
                status, reply = 401, prof["refuse_page"].encode("utf-8")
                extra.append(("WWW-Authenticate", 'Basic realm="device"'))
        elif path == "/system/network.php" and method == "POST":
            if self.basic_ok(prof, cred) and body == b"app=get":
                status = 200
                reply = ("net_ip=%s&net_mask=255.255.255.0&net_gw=%s&dhcp=0" % (
                    prof["net_ip"], prof["net_ip"].rsplit(".", 1)[0] + ".254")).encode("utf-8")
            else:
                status, reply = 401, b"<html>401</html>"
                extra.append(("WWW-Authenticate", 'Basic realm="device"'))
        elif path == "/admin/network.html" and method == "POST":
            status, reply = 200, encoder_page(prof, self.form_ok(prof, body))
        elif path == "/admin/loadmac.cgi" and method == "GET":
            status, reply = 200, mac_page(prof)

        if path in prof.get("missing", []):
            status, reply = 404, b""
        status = int(prof.get("status", {}).get(path, status))
        if path in prof.get("body", {}):
            reply = prof["body"][path].encode("utf-8")
        charset = prof.get("charset", {}).get(path)
        if charset:
            reply = reply.decode("utf-8").encode(charset)
            extra.append(("Content-Type", "text/plain; charset=%s" % charset))
        else:
            extra.append(("Content-Type", "text/plain"))
        delay = float(prof.get("slow", {}).get(path, 0))
        if delay > 0:
            time.sleep(delay)

        cut = path in prof.get("cut", [])
        self.send_response_only(status)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(reply) + (100 if cut else 0)))
        if cut:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(reply[:len(reply) // 2] if cut else reply)
        self.wfile.flush()
        if cut:
            self.close_connection = True


class DeviceServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, ip, port, tls, control, recorder):
        self.device_ip = ip
        self.tls = tls
        self.control = control
        self.recorder = recorder
        super().__init__((ip, port), Handler)

    def finish_request(self, request, client_address):
        # The handshake runs on the request's own thread.
        if self.tls is not None:
            request.settimeout(30)
            request = simlib.accept_tls(self.tls, request)
            if request is None:
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bind-ip", action="append", default=[], metavar="POOL",
                   help="device addresses (repeatable, comma lists and ranges)")
    p.add_argument("--http-port", type=int, default=80)
    p.add_argument("--https-port", type=int, default=443)
    p.add_argument("--cert", help="PEM certificate of the HTTPS servers (none: no HTTPS)")
    p.add_argument("--key", help="its private key")
    p.add_argument("--control", metavar="FILE")
    p.add_argument("--record", metavar="FILE")
    p.add_argument("--ready", metavar="FILE")
    args = p.parse_args()
    ips = simlib.parse_ip_pool(args.bind_ip)
    if not ips:
        raise SystemExit("at least one --bind-ip is needed")

    tls = simlib.tls_server_context(args.cert, args.key)

    recorder = simlib.Recorder(args.record)
    control = Control(args.control)
    servers = []
    for ip in ips:
        servers.append(DeviceServer(ip, args.http_port, None, control, recorder))
        if tls is not None:
            servers.append(DeviceServer(ip, args.https_port, tls, control, recorder))
    simlib.run_servers(servers, args.ready, (recorder,))


if __name__ == "__main__":
    main()
