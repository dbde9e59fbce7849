"""Peers for the HTTP client tests, all on loopback: nginx, tinyproxy and squid
with configurations of their own, test certificates made with openssl, and
small scripted servers for what real servers will not do.

Every peer writes its configuration, pid and logs below a work folder and is
stopped by stop(), also after a failure (use PeerSet)."""

import os
import shutil
import signal
import socket
import ssl
import subprocess
import threading
import time


def free_port(host="127.0.0.1"):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_port(port, host="127.0.0.1", timeout=15.0, proc=None, log=None):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc is not None and proc.poll() is not None:
            break
        try:
            with socket.socket(family, socket.SOCK_STREAM) as s:
                s.settimeout(0.5)
                s.connect((host, port))
                return
        except OSError:
            time.sleep(0.05)
    text = open(log, errors="replace").read() if log and os.path.exists(log) else ""
    raise RuntimeError("nothing listens on %s:%d\n%s" % (host, port, text))


def own_folder(path):
    """A folder that a daemon which drops its privileges can write to."""
    os.makedirs(path, exist_ok=True)
    os.chmod(os.path.dirname(path), 0o755)
    os.chmod(path, 0o777)


def run(cmd, **kw):
    subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE, **kw)


def self_signed(cert, key, cn, extra=()):
    """Writes a self-signed RSA certificate for CN `cn` (two days) and its key."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + cn]
                   + list(extra) + ["-keyout", key, "-out", cert], check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class PeerSet:
    """Peers started together and stopped together, in reverse order."""

    def __init__(self):
        self.peers = []

    def add(self, peer):
        self.peers.append(peer)
        try:
            peer.start()
        except Exception:
            self.stop()
            raise
        return peer

    def stop(self):
        while self.peers:
            try:
                self.peers.pop().stop()
            except Exception as e:  # keep stopping the others
                print("stopping a peer failed: %s" % e)


class Process:
    """A daemon run in the foreground by us, stopped by its pid."""

    def __init__(self, cmd, log):
        self.cmd = cmd
        self.log_path = log
        self.proc = None

    def spawn(self):
        self.log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(self.cmd, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        if self.proc:
            self.log.close()


# ---------------------------------------------------------------- certificates

class Certs:
    """A self-signed certificate for localhost, a test CA ("Nivora HTTP Test
    CA"), and two leaves from that CA: one for localhost, one for another
    name."""

    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "certs")

    def start(self):
        os.makedirs(self.dir, exist_ok=True)
        ossl = ["openssl"]
        run(ossl + ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost", "-addext", "extendedKeyUsage=serverAuth",
                    "-keyout", self.p("self.key"), "-out", self.p("self.pem")])
        run(ossl + ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Nivora HTTP Test CA",
                    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                    "-keyout", self.p("ca.key"), "-out", self.p("ca.pem")])
        run(ossl + ["x509", "-in", self.p("ca.pem"), "-outform", "DER", "-out", self.p("ca.der")])
        for name, dns in (("local", "localhost"), ("other", "other.invalid")):
            run(ossl + ["req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + dns,
                        "-keyout", self.p(name + ".key"), "-out", self.p(name + ".csr")])
            ext = self.p(name + ".ext")
            with open(ext, "w") as f:
                f.write("subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n" % dns)
            run(ossl + ["x509", "-req", "-in", self.p(name + ".csr"), "-CA", self.p("ca.pem"), "-CAkey",
                        self.p("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", ext,
                        "-out", self.p(name + ".leaf.pem")])
            # The server sends its leaf only: Wine's chain engine leaves a
            # chain untrusted when the CA comes along, although the same CA
            # is in the root store.
            shutil.copyfile(self.p(name + ".leaf.pem"), self.p(name + ".pem"))

    def p(self, name):
        return os.path.join(self.dir, name)

    def stop(self):
        pass


# ---------------------------------------------------------------- nginx

NGINX_CONF = """
daemon off;
master_process on;
worker_processes 1;
pid %(d)s/nginx.pid;
error_log %(d)s/logs/error.log warn;
events { worker_connections 256; }
http {
%(log)s    client_body_temp_path %(d)s/tmp_body;
    proxy_temp_path %(d)s/tmp_proxy;
    fastcgi_temp_path %(d)s/tmp_fcgi;
    uwsgi_temp_path %(d)s/tmp_uwsgi;
    scgi_temp_path %(d)s/tmp_scgi;
    default_type text/plain;
    keepalive_timeout 30;
    gzip off;
%(servers)s
}
"""


def nginx_conf(folder, log, servers):
    """An nginx.conf that runs in the foreground out of `folder`, with the
    http block's logging lines `log` and its server blocks `servers`."""
    return NGINX_CONF % {"d": folder, "log": log, "servers": servers}


class Nginx:
    """Device pages over HTTP and HTTPS. /config.txt and /chunked.txt need
    Basic credentials; /open/ does not. /chunked.txt goes through sub_filter,
    which makes nginx send it chunked."""

    def __init__(self, workdir, certs, user, password, pages):
        self.dir = os.path.join(workdir, "nginx")
        self.certs = certs
        self.user = user
        self.password = password
        self.pages = pages   # name -> bytes, served from the document root
        self.ports = {k: free_port() for k in ("plain", "tls_self", "tls_ca", "tls_other")}
        self.proc = None

    def start(self):
        root = os.path.join(self.dir, "www")
        os.makedirs(os.path.join(root, "open"), exist_ok=True)
        os.makedirs(os.path.join(self.dir, "logs"), exist_ok=True)
        for name, data in self.pages.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        run(["htpasswd", "-bc", os.path.join(self.dir, "htpasswd"), self.user, self.password])
        tls = {"tls_self": "self", "tls_ca": "local", "tls_other": "other"}
        servers = []
        for key, port in self.ports.items():
            ssl = ""
            if key in tls:
                ssl = ("ssl_certificate %s; ssl_certificate_key %s; ssl_protocols TLSv1 TLSv1.1 TLSv1.2;"
                       % (self.certs.p(tls[key] + ".pem"), self.certs.p(tls[key] + ".key")))
            servers.append("""
    server {
        listen 127.0.0.1:%d%s;
        %s
        root %s;
        location = /config.txt { auth_basic "device"; auth_basic_user_file %s; }
        location = /chunked.txt {
            auth_basic "device"; auth_basic_user_file %s;
            sub_filter_types text/plain; sub_filter_once off; sub_filter "@@" "at";
        }
        location /open/ { }
    }""" % (port, " ssl" if key in tls else "", ssl, root, os.path.join(self.dir, "htpasswd"),
            os.path.join(self.dir, "htpasswd")))
        conf = nginx_conf(self.dir, "    access_log %s/logs/access.log;\n" % self.dir, "".join(servers))
        path = os.path.join(self.dir, "nginx.conf")
        with open(path, "w") as f:
            f.write(conf)
        self.proc = Process(["nginx", "-p", self.dir, "-c", path], os.path.join(self.dir, "logs", "stdout.log"))
        self.proc.spawn()
        for port in self.ports.values():
            wait_port(port, proc=self.proc.proc, log=os.path.join(self.dir, "logs", "error.log"))

    def stop(self):
        if self.proc:
            self.proc.stop()


# ---------------------------------------------------------------- proxies

class Tinyproxy:
    def __init__(self, workdir, name, auth=None):
        self.dir = os.path.join(workdir, name)
        self.auth = auth
        self.port = free_port()
        self.proc = None

    def start(self):
        # It drops to nobody: its log and pid folder must be reachable and
        # writable for it.
        own_folder(self.dir)
        lines = ["User nobody", "Group nogroup", "Port %d" % self.port, "Listen 127.0.0.1", "Timeout 60",
                 "LogFile \"%s/tinyproxy.log\"" % self.dir, "PidFile \"%s/tinyproxy.pid\"" % self.dir,
                 "LogLevel Info", "MaxClients 20", "Allow 127.0.0.1", "DisableViaHeader Yes"]
        if self.auth:
            lines.append("BasicAuth %s %s" % self.auth)
        conf = os.path.join(self.dir, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = Process(["tinyproxy", "-d", "-c", conf], os.path.join(self.dir, "stdout.log"))
        self.proc.spawn()
        wait_port(self.port, proc=self.proc.proc, log=os.path.join(self.dir, "tinyproxy.log"))

    def stop(self):
        if self.proc:
            self.proc.stop()


class Squid:
    def __init__(self, workdir, name, auth=None):
        self.dir = os.path.join(workdir, name)
        self.auth = auth
        self.port = free_port()
        self.proc = None

    def start(self):
        # It runs as the user proxy.
        own_folder(self.dir)
        lines = ["http_port 127.0.0.1:%d" % self.port, "pid_filename %s/squid.pid" % self.dir,
                 "cache_log %s/cache.log" % self.dir, "access_log %s/access.log" % self.dir,
                 "cache_store_log none", "pinger_enable off", "cache deny all", "shutdown_lifetime 0 seconds",
                 "coredump_dir %s" % self.dir, "netdb_filename none", "dns_nameservers 127.0.0.1",
                 "acl localnet src 127.0.0.1/32"]
        if self.auth:
            pw = os.path.join(self.dir, "passwd")
            run(["htpasswd", "-bc", pw, self.auth[0], self.auth[1]])
            os.chmod(pw, 0o644)
            lines += ["auth_param basic program /usr/lib/squid/basic_ncsa_auth %s" % pw,
                      "auth_param basic realm proxy", "acl authed proxy_auth REQUIRED",
                      "http_access allow localnet authed"]
        else:
            lines.append("http_access allow localnet")
        lines.append("http_access deny all")
        conf = os.path.join(self.dir, "squid.conf")
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = Process(["squid", "-N", "-f", conf], os.path.join(self.dir, "stdout.log"))
        self.proc.spawn()
        wait_port(self.port, timeout=30, proc=self.proc.proc, log=os.path.join(self.dir, "cache.log"))

    def stop(self):
        if self.proc:
            self.proc.stop()


# ---------------------------------------------------------------- node

NODE_PEER_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "node-peer")


class NodeHttp:
    """node's own HTTP server (tests/node-peer/server.js): interim replies,
    204 and 304, a 20 MiB chunk, uploads parsed by busboy."""

    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "node-peer")
        self.port = None
        self.proc = None

    def start(self):
        if not os.path.isdir(os.path.join(NODE_PEER_DIR, "node_modules", "busboy")):
            raise RuntimeError("busboy is not installed in tests/node-peer: run scripts/install-deps.sh")
        if not shutil.which("node"):
            raise RuntimeError("node is not installed: run scripts/install-deps.sh")
        os.makedirs(self.dir, exist_ok=True)
        port_file = os.path.join(self.dir, "port")
        log = os.path.join(self.dir, "node.log")
        self.proc = Process(["node", os.path.join(NODE_PEER_DIR, "server.js"), port_file], log)
        self.proc.spawn()
        deadline = time.time() + 15
        while time.time() < deadline and self.proc.proc.poll() is None:
            if os.path.exists(port_file) and open(port_file).read().strip():
                self.port = int(open(port_file).read())
                wait_port(self.port, proc=self.proc.proc, log=log)
                return
            time.sleep(0.05)
        raise RuntimeError("node peer did not start:\n" + open(log, errors="replace").read())

    def stop(self):
        if self.proc:
            self.proc.stop()


# ---------------------------------------------------------------- Python's CGI server

CGI_PAGE = r"""#!/bin/sh
# A page as small device servers send it: no length, written line by line,
# a pause halfway, and the end of the page is the close.
printf 'Content-Type: text/plain\r\n\r\n'
i=0
while [ $i -lt 70 ]; do
  printf 'line %02d of a page that a CGI script writes.\n' $i
  i=$((i + 1))
  [ $i -eq 35 ] && sleep 0.2
done
"""


class CgiHttp:
    """Python's http.server with its CGI handler (HTTP/1.0): /cgi-bin/page.cgi
    answers 70 lines of 44 bytes without a length."""

    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "cgi")
        self.port = free_port()
        self.proc = None

    def start(self):
        # The handler runs the scripts as nobody.
        own_folder(self.dir)
        own_folder(os.path.join(self.dir, "cgi-bin"))
        script = os.path.join(self.dir, "cgi-bin", "page.cgi")
        with open(script, "w") as f:
            f.write(CGI_PAGE)
        os.chmod(script, 0o755)
        log = os.path.join(self.dir, "server.log")
        self.proc = Process(["/usr/bin/python3", "-m", "http.server", "--cgi", "--bind", "127.0.0.1",
                             "--directory", self.dir, str(self.port)], log)
        self.proc.spawn()
        wait_port(self.port, proc=self.proc.proc, log=log)

    def stop(self):
        if self.proc:
            self.proc.stop()


# ---------------------------------------------------------------- scripted servers

class Conn:
    """One accepted connection of a scripted server."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def read_head(self, limit=1 << 20):
        while b"\r\n\r\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buf += data
            if len(self.buf) > limit:
                return None
        end = self.buf.index(b"\r\n\r\n") + 4
        head, self.buf = self.buf[:end], self.buf[end:]
        return head

    def read_request(self):
        """The raw bytes of one request (head and Content-Length body), or None."""
        head = self.read_head()
        if head is None:
            return None
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":", 1)[1].strip() or b"0")
        while len(self.buf) < length:
            data = self.sock.recv(65536)
            if not data:
                break
            self.buf += data
        body, self.buf = self.buf[:length], self.buf[length:]
        return head + body

    def send(self, data):
        self.sock.sendall(data)

    def hold(self, limit=60.0):
        """Keeps the connection open until the client closes it."""
        self.sock.settimeout(limit)
        try:
            while self.sock.recv(65536):
                pass
        except OSError:
            pass


class TcpServer:
    """Accepts on one loopback address and runs handler(conn, record) per
    connection on its own thread."""

    def __init__(self, handler, host="127.0.0.1", tls=None):
        self.host = host
        self.handler = handler
        self.tls = None
        if tls:
            # TLS 1.2 at most: the client's provider under Wine has no 1.3.
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.maximum_version = ssl.TLSVersion.TLSv1_2
            self.tls.load_cert_chain(*tls)
        self.records = []
        self.lock = threading.Lock()
        self.stopping = False
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.port = self.sock.getsockname()[1]
        self.threads = []

    def start(self):
        self.sock.listen(64)
        t = threading.Thread(target=self.accept_loop, daemon=True)
        t.start()
        self.threads.append(t)

    def accept_loop(self):
        while not self.stopping:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            t = threading.Thread(target=self.serve, args=(c,), daemon=True)
            t.start()

    def serve(self, c):
        record = {"rx": b""}
        with self.lock:
            record["index"] = len(self.records)
            self.records.append(record)
        try:
            c.settimeout(60)
            if self.tls:
                c = self.tls.wrap_socket(c, server_side=True)
            self.handler(Conn(c), record)
        except OSError:
            pass
        finally:
            try:
                c.close()
            except OSError:
                pass

    def stop(self):
        self.stopping = True
        try:
            self.sock.close()
        except OSError:
            pass


def http_reply(body, status="200 OK", headers=()):
    head = "HTTP/1.1 %s\r\n" % status
    for h in headers:
        head += h + "\r\n"
    head += "Content-Length: %d\r\n\r\n" % len(body)
    return head.encode("latin-1") + body


def trickle(conn, data, delay):
    for i in range(len(data)):
        conn.send(data[i:i + 1])
        time.sleep(delay)


def forever(conn, fragment, delay):
    while True:
        conn.send(fragment)
        if delay:
            time.sleep(delay)


KOREAN = "안녕하세요"

# Scripted replies by name: what each sends, fragment by fragment, and whether it
# then holds the connection open ("hold") or closes it.
SCRIPTS = {
    "chunked-trailer": lambda c: (c.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                         b"5\r\nhello\r\n0\r\nX-Digest: abc\r\n\r\n"), c.hold()),
    "chunked-fragments": lambda c: (c.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1"),
                                 time.sleep(0.05), c.send(b"0;name=value\r\n0123456789"), time.sleep(0.05),
                                 c.send(b"abcdef\r"), time.sleep(0.05), c.send(b"\n3\r\nxyz\r\n000\r\n"),
                                 time.sleep(0.05), c.send(b"\r\n"), c.hold()),
    "chunked-case": lambda c: (c.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n"
                                      b"A\r\n0123456789\r\n0\r\n\r\n"), c.hold()),
    "chunked-cut": lambda c: c.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n01234"),
    "chunked-huge": lambda c: (c.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                      b"FFFFFFFFFFFFFFFFFF\r\nabc\r\n0\r\n\r\n"), c.hold()),
    "cut-length": lambda c: c.send(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + b"x" * 50),
    "close-delimited": lambda c: (c.send(b"HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nfirst "),
                                  time.sleep(0.05), c.send(b"second "), time.sleep(0.05), c.send(b"third")),
    # Neither a length nor chunked: the body runs until the close.
    "neither": lambda c: (c.send(b"HTTP/1.1 200 OK\r\nServer: odd\r\n\r\n"), time.sleep(0.1),
                          c.send(b"body"), time.sleep(0.05), c.send(b"more")),
    "neither-held": lambda c: (c.send(b"HTTP/1.1 200 OK\r\nServer: odd\r\n\r\n"), time.sleep(0.05),
                               c.send(b"body"), c.hold()),
    "switching-protocols": lambda c: (c.send(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n"
                                             b"Connection: upgrade\r\n\r\n"), time.sleep(0.05), c.send(b"raw")),
    "status-line-only": lambda c: (c.send(b"HTTP/1.1 200 OK\r\nHttp2-Settings: 404\r\nHTTP-Version-Note: 2\r\n"
                                          b"Content-Length: 2\r\n\r\nok"), c.hold()),
    "length-list": lambda c: (c.send(b"HTTP/1.1 200 OK\r\nContent-Length: 11, 11\r\n\r\nhello world"), c.hold()),
    "interim-split": lambda c: (c.send(b"HTTP/1.1 100 Cont"), time.sleep(0.05), c.send(b"inue\r\n\r"),
                                time.sleep(0.05), c.send(b"\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), c.hold()),
    "no-blank-length": lambda c: (c.send(b"HTTP/1.1 200 OK\r\nContent-Length:12\r\n\r\nhello world!"), c.hold()),
    "http10-401": lambda c: (c.send(b"HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"d\"\r\n"
                                    b"Content-Length: 0\r\n\r\n"), c.hold()),
    "bare-lf": lambda c: (c.send(b"HTTP/1.1 200 OK\nContent-Length: 3\n\nabc"), c.hold()),
    "silent": lambda c: c.hold(),
    "close-no-word": lambda c: None,
    "trickle": lambda c: (trickle(c, http_reply(b"slow but complete"), 0.003), c.hold()),
    "trickle-forever": lambda c: (c.send(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"),
                                  forever(c, b".", 0.1)),
    "trickle-header": lambda c: forever(c, b"X", 0.1),
    "endless": lambda c: (c.send(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"), forever(c, b"z" * 65536, 0)),
    "endless-chunks": lambda c: (c.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"),
                                 forever(c, b"10000\r\n" + b"z" * 65536 + b"\r\n", 0)),
    "endless-header": lambda c: (c.send(b"HTTP/1.1 200 OK\r\n"), forever(c, b"X-Filler: " + b"f" * 1000 + b"\r\n", 0)),
    # Endless framing that no single line or reply makes large.
    "endless-interim": lambda c: forever(c, b"HTTP/1.1 100 Continue\r\n\r\n" * 100, 0),
    "endless-trailer": lambda c: (c.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n"),
                                  forever(c, b"X-Sum: 1\r\n" * 100, 0)),
    "endless-extensions": lambda c: (c.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"),
                                     forever(c, b"1;name=value\r\nz\r\n" * 100, 0)),
    "big-length": lambda c: (c.send(b"HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\nabc"), c.hold()),
    # Bytes no real server sends: chunk data without CR LF, lengths that
    # are no number, a body longer than its length.
    "chunk-no-crlf": lambda c: (c.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                       b"3\r\nabcXY5\r\nhello\r\n0\r\n\r\n"), c.hold()),
    "length-negative": lambda c: (c.send(b"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello"), c.hold()),
    "length-text": lambda c: (c.send(b"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nhello"), c.hold()),
    "length-extra": lambda c: (c.send(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789abcde"), c.hold()),
    # The same with the body apart from the header block: it is received
    # straight into the body buffer.
    "length-extra-apart": lambda c: (c.send(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"), time.sleep(0.1),
                                     c.send(b"0123456789abcde"), c.hold()),
    "chunk-crlf-one-wrong": lambda c: (c.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                              b"3\r\nabcd\n0\r\n\r\n"), c.hold()),
    # Charsets: the body and the Content-Type the reply carries.
    "charset-utf8": lambda c: (c.send(http_reply(KOREAN.encode("utf-8"), headers=(
        "Content-Type: text/plain; charset=UTF-8",))), c.hold()),
    "charset-euckr": lambda c: (c.send(http_reply(KOREAN.encode("euc-kr"), headers=(
        "Content-Type: text/html; Charset=EUC-KR",))), c.hold()),
    "charset-utf16": lambda c: (c.send(http_reply(KOREAN.encode("utf-16"), headers=(
        "Content-Type: text/plain; charset=utf-16",))), c.hold()),
    "charset-utf16be": lambda c: (c.send(http_reply(KOREAN.encode("utf-16-be"), headers=(
        "Content-Type: text/plain; charset=UTF-16BE",))), c.hold()),
    "charset-utf16le": lambda c: (c.send(http_reply(KOREAN.encode("utf-16-le"), headers=(
        "Content-Type: text/plain;charset=utf-16le",))), c.hold()),
    "charset-latin1": lambda c: (c.send(http_reply("café".encode("latin-1"), headers=(
        "Content-Type: text/plain; charset=ISO-8859-1",))), c.hold()),
}


class ScriptedHttp(TcpServer):
    """/echo...: answers with the raw bytes of the request as its body, and
    the connection's serial number in an X-Connection header. With tls
    (certificate file, key file) it speaks TLS.
    /reply/NAME: the scripted reply NAME of SCRIPTS."""

    def __init__(self, host="127.0.0.1", tls=None):
        super().__init__(self.handle, host, tls)

    def handle(self, conn, record):
        raw = conn.read_request()
        if raw is None:
            return
        record["rx"] = raw
        path = raw.split(b" ", 2)[1].decode("latin-1") if raw.count(b" ") >= 2 else ""
        if path.startswith("/echo"):
            conn.send(http_reply(raw, headers=("X-Connection: %d" % record["index"],
                                               "Content-Type: application/octet-stream")))
            conn.hold()
        elif path.startswith("/reply/") and path[7:] in SCRIPTS:
            SCRIPTS[path[7:]](conn)
        else:
            conn.send(http_reply(b"no such script", "404 Not Found"))


class ScriptedProxy(TcpServer):
    """A CONNECT proxy that answers the tunnel itself: the request that comes
    through the tunnel gets the raw CONNECT head followed by the raw request
    as its body. With refuse set it answers 407 instead."""

    def __init__(self, refuse=False):
        super().__init__(self.handle)
        self.refuse = refuse

    def handle(self, conn, record):
        head = conn.read_head()
        if head is None:
            return
        record["rx"] = head
        if self.refuse:
            conn.send(b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
                      b"Content-Length: 0\r\n\r\n")
            return
        conn.send(b"HTTP/1.1 200 Tunnel ready, go ahead\r\n\r\n")
        raw = conn.read_request()
        if raw is None:
            return
        record["tunnel"] = raw
        conn.send(http_reply(head + raw))
        conn.hold()


class TlsTrickle(TcpServer):
    """Reads the client's first TLS flight, then sends the start of a
    handshake record and one more byte every 100 ms, forever."""

    def __init__(self):
        super().__init__(self.handle)

    def handle(self, conn, record):
        conn.sock.recv(65536)
        conn.send(b"\x16\x03\x01\x40\x00")
        forever(conn, b"\x02", 0.1)


class ClosedPort:
    """A loopback port that nothing listens on (bound, never listening)."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def start(self):
        pass

    def stop(self):
        self.sock.close()


def cleanup_dir(path):
    shutil.rmtree(path, ignore_errors=True)
