#!/usr/bin/python3
"""Device web pages with the faults that a real server will not produce: one
plain HTTP server per device address (standard library only).

Every request is read up to its blank line and recorded as one JSON line with
its exact bytes:
  {"event":"request","t":..,"dev":IP,"port":N,"client":IP,"raw_hex":..,
   "method":..,"target":..,"path":..,"auth_hex":<decoded Basic credentials
   or null>}

--control FILE (JSON, read again whenever it changed; replace it atomically)
gives each device address its pages by path (the target without its query):

  {"10.77.1.24": {"/update.conf": {"status": 401, "body": "PORT_HTTP='80'\\n"},
                  "/cgi-bin/system": {"cut": true, "body": "..."}}}

A page takes:
  body / body_hex   the reply body (text as UTF-8, or its bytes in hex)
  status            the status code (default 200)
  auth              [user, password]: other Basic credentials answer 401
                    with the same body
  cut               true: announce 100 bytes more than sent, then close
  slow              seconds to wait before the reply
Paths without a page answer 404 with an empty body.
"""

import argparse
import base64
import os
import socket
import socketserver
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simlib  # noqa: E402

REASONS = {200: "OK", 401: "Unauthorized", 404: "Not Found", 500: "Internal Server Error"}


class Control:
    """The control file, read again when it changes."""

    def __init__(self, path):
        self.file = simlib.JsonFile(path)
        self.lock = threading.Lock()

    def pages(self, ip):
        with self.lock:
            return self.file.read().get(ip, {})


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data and len(data) < 65536:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def basic_credentials(head):
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"authorization":
            value = value.strip()
            if value.startswith(b"Basic "):
                try:
                    return base64.b64decode(value[6:], validate=True)
                except ValueError:
                    return b"<malformed>"
    return None


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        srv = self.server
        sock = self.request
        sock.settimeout(30)
        try:
            head = read_head(sock)
        except OSError:
            return
        line = head.split(b"\r\n", 1)[0].decode("latin-1")
        parts = line.split(" ")
        method, target = (parts[0], parts[1]) if len(parts) == 3 else ("", "")
        path = target.split("?", 1)[0]
        cred = basic_credentials(head)
        srv.recorder.write(event="request", t=time.time(), dev=srv.device_ip, port=srv.server_address[1],
                           client=self.client_address[0], raw_hex=head.hex(), method=method, target=target,
                           path=path, auth_hex=None if cred is None else cred.hex())

        page = srv.control.pages(srv.device_ip).get(path)
        if page is None:
            status, body = 404, b""
            page = {}
        else:
            status = int(page.get("status", 200))
            if page.get("body_hex") is not None:
                body = bytes.fromhex(page["body_hex"])
            else:
                body = page.get("body", "").encode("utf-8")
            auth = page.get("auth")
            if auth is not None and cred != ("%s:%s" % tuple(auth)).encode("utf-8"):
                status = 401
        if page.get("slow"):
            time.sleep(float(page["slow"]))
        cut = bool(page.get("cut"))
        reply = ("HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n%s\r\n" % (
            status, REASONS.get(status, "Status"), len(body) + (100 if cut else 0),
            'WWW-Authenticate: Basic realm="device"\r\n' if status == 401 else "")).encode("latin-1")
        try:
            sock.sendall(reply + (body[:len(body) // 2] if cut else body))
            if cut:
                sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class DeviceServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, ip, port, control, recorder):
        self.device_ip = ip
        self.control = control
        self.recorder = recorder
        super().__init__((ip, port), Handler)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bind-ip", action="append", default=[], metavar="POOL",
                   help="device addresses (repeatable, comma lists and ranges)")
    p.add_argument("--port", type=int, default=80)
    p.add_argument("--control", metavar="FILE")
    p.add_argument("--record", metavar="FILE")
    p.add_argument("--ready", metavar="FILE")
    args = p.parse_args()
    ips = simlib.parse_ip_pool(args.bind_ip)
    if not ips:
        raise SystemExit("at least one --bind-ip is needed")

    recorder = simlib.Recorder(args.record)
    control = Control(args.control)
    servers = [DeviceServer(ip, args.port, control, recorder) for ip in ips]
    simlib.run_servers(servers, args.ready, (recorder,))


if __name__ == "__main__":
    main()
