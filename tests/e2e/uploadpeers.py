"""Peers for the streaming and upload tests, all on loopback: PHP's CLI server
as a real multipart parser, nginx serving large files (with and without a
length, over HTTP and HTTPS) and guarding an upload URL with Basic
credentials in front of PHP, and a scripted server for what real servers will
not show (the raw upload on the wire, late replies, bodies in timed parts).

Built on peers.py; every peer is stopped by stop() (use peers.PeerSet)."""

import os
import time

import peers

# Answers what PHP parsed, one line per field and file, texts in hex.
INDEX_PHP = r"""<?php
header("Content-Type: text/plain");
echo "type ", $_SERVER["CONTENT_TYPE"] ?? "-", "\n";
echo "length ", $_SERVER["CONTENT_LENGTH"] ?? "-", "\n";
foreach ($_POST as $k => $v) {
    echo "post ", bin2hex($k), " ", bin2hex($v), "\n";
}
foreach ($_FILES as $k => $f) {
    echo "file ", bin2hex($k), " ", bin2hex($f["name"]), " ", $f["size"], " ", $f["error"], " ",
        $f["error"] === 0 ? sha1_file($f["tmp_name"]) : "-", "\n";
}
"""


class PhpServer:
    """php -S with index.php; uploads up to 256 MiB."""

    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "php")
        self.port = peers.free_port()
        self.proc = None

    def start(self):
        www = os.path.join(self.dir, "www")
        uploads = os.path.join(self.dir, "uploads")
        os.makedirs(www, exist_ok=True)
        os.makedirs(uploads, exist_ok=True)
        with open(os.path.join(www, "index.php"), "w") as f:
            f.write(INDEX_PHP)
        log = os.path.join(self.dir, "php.log")
        cmd = ["php", "-n", "-d", "upload_max_filesize=256M", "-d", "post_max_size=256M", "-d", "max_file_uploads=50",
               "-d", "memory_limit=1G", "-d", "upload_tmp_dir=" + uploads, "-S", "127.0.0.1:%d" % self.port, "-t", www]
        self.proc = peers.Process(cmd, log)
        self.proc.spawn()
        peers.wait_port(self.port, proc=self.proc.proc, log=log)

    def stop(self):
        if self.proc:
            self.proc.stop()


class UploadNginx:
    """Files below /files/ as they are (Content-Length), below /chunked/
    through sub_filter (chunked), below /auth/ behind Basic credentials;
    /upload behind Basic credentials, passed on to PHP. One plain and one
    TLS server (self-signed certificate). /upload-small takes 1 KiB at most:
    a larger upload gets 413 at once, and the connection closes a second
    later."""

    def __init__(self, workdir, certs, user, password, files, php_port):
        self.dir = os.path.join(workdir, "nginx-upload")
        self.certs = certs
        self.user = user
        self.password = password
        self.files = files   # name -> bytes
        self.php_port = php_port
        self.ports = {"plain": peers.free_port(), "tls": peers.free_port()}
        self.proc = None

    def start(self):
        # Its workers run as nobody: the files must be reachable for them.
        peers.own_folder(self.dir)
        root = os.path.join(self.dir, "files")
        os.makedirs(root, exist_ok=True)
        os.makedirs(os.path.join(self.dir, "logs"), exist_ok=True)
        for name, data in self.files.items():
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)
        htpasswd = os.path.join(self.dir, "htpasswd")
        peers.run(["htpasswd", "-bc", htpasswd, self.user, self.password])
        os.chmod(htpasswd, 0o644)
        servers = []
        for key, port in self.ports.items():
            tls = ""
            if key == "tls":
                tls = ("ssl_certificate %s; ssl_certificate_key %s; ssl_protocols TLSv1.2;"
                       % (self.certs.p("self.pem"), self.certs.p("self.key")))
            servers.append("""
    server {
        listen 127.0.0.1:%(port)d%(ssl)s;
        %(tls)s
        location /files/ { alias %(root)s/; }
        location /chunked/ {
            alias %(root)s/;
            sub_filter_types *; sub_filter_once off; sub_filter "@@never@@" "-";
        }
        location /auth/ { alias %(root)s/; auth_basic "device"; auth_basic_user_file %(htpasswd)s; }
        location = /upload {
            auth_basic "device"; auth_basic_user_file %(htpasswd)s;
            client_max_body_size 0;
            proxy_pass http://127.0.0.1:%(php)d/index.php;
        }
        # Answers 413 from the head, reads and drops the body for a second
        # at most, and closes while the body still comes.
        location = /upload-small {
            client_max_body_size 1k; lingering_time 1s;
            proxy_pass http://127.0.0.1:%(php)d/index.php;
        }
    }""" % {"port": port, "ssl": " ssl" if key == "tls" else "", "tls": tls, "root": root, "htpasswd": htpasswd,
            "php": self.php_port})
        conf = """
daemon off;
master_process on;
worker_processes 1;
pid %(d)s/nginx.pid;
error_log %(d)s/logs/error.log warn;
events { worker_connections 256; }
http {
    access_log %(d)s/logs/access.log;
    client_body_temp_path %(d)s/tmp_body;
    proxy_temp_path %(d)s/tmp_proxy;
    fastcgi_temp_path %(d)s/tmp_fcgi;
    uwsgi_temp_path %(d)s/tmp_uwsgi;
    scgi_temp_path %(d)s/tmp_scgi;
    default_type application/octet-stream;
    keepalive_timeout 30;
    gzip off;
%(servers)s
}
""" % {"d": self.dir, "servers": "".join(servers)}
        path = os.path.join(self.dir, "nginx.conf")
        with open(path, "w") as f:
            f.write(conf)
        self.proc = peers.Process(["nginx", "-p", self.dir, "-c", path], os.path.join(self.dir, "logs", "stdout.log"))
        self.proc.spawn()
        for port in self.ports.values():
            peers.wait_port(port, proc=self.proc.proc, log=os.path.join(self.dir, "logs", "error.log"))

    def stop(self):
        if self.proc:
            self.proc.stop()


def content_length(head):
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            return int(line.split(b":", 1)[1].strip() or b"0")
    return 0


def trickle(conn, data, delay):
    for i in range(len(data)):
        conn.send(data[i:i + 1])
        time.sleep(delay)


# Replies for the callback road, by name, and what each sends when.
STREAMS = {
    "two-parts": lambda c: (c.send(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + b"a" * 60), time.sleep(0.3),
                            c.send(b"b" * 40), c.hold()),
    "head-only": lambda c: (c.send(b"HTTP/1.1 200 OK\r\nX-Part: head\r\nContent-Length: 100\r\n\r\n"), c.hold()),
    "chunks": lambda c: (c.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n3\r\nab"),
                         time.sleep(0.2), c.send(b"c\r\n6\r\nsecond\r\n"), time.sleep(0.2), c.send(b"0\r\n\r\n"),
                         c.hold()),
    "until-close": lambda c: (c.send(b"HTTP/1.1 200 OK\r\nServer: plain\r\n\r\nfirst"), time.sleep(0.3),
                              c.send(b"second"), time.sleep(0.3), c.send(b"third"), time.sleep(0.3)),
    # 40 bytes, one each 100 ms: longer than the deadline of a 1000 ms time-out.
    "slow-long": lambda c: (c.send(b"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n"),
                            trickle(c, b"0123456789" * 4, 0.1), c.hold()),
    "stall": lambda c: (c.send(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"), c.hold()),
    "huge-chunk": lambda c: (c.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000001\r\nabc"), c.hold()),
}
# The replies of the client tests that the callback road reads as well.
for _name in ("length-extra", "chunk-no-crlf", "chunk-crlf-one-wrong", "chunked-huge", "neither", "status-line-only",
              "length-list", "interim-split", "endless-interim"):
    STREAMS[_name] = peers.SCRIPTS[_name]


class UploadScript(peers.TcpServer):
    """/echo...: reads the request (the head and Content-Length bytes) and
    answers with its raw bytes as the body; then records what else arrives
    until the client closes. /late/SECONDS...: the same, answering "late"
    after that many seconds. /head-close: reads the head and closes.
    /silent: never answers. /stream/NAME: the reply NAME of STREAMS.
    /answer-at/BYTES: reads that many bytes of the body, answers 200 with
    "early", reads on for 0.3 s at about 64 MiB/s at most (so that no client
    sends a 64 MiB body whole in that time) and closes.

    Each record: path, head, body (as far as it arrived), length (announced),
    extra (bytes behind the body), done (the connection has ended)."""

    def __init__(self, tls=None):
        super().__init__(self.handle, tls=tls)

    def handle(self, conn, record):
        try:
            self.serve_one(conn, record)
        finally:
            record["done"] = True

    def serve_one(self, conn, record):
        head = conn.read_head()
        if head is None:
            return
        record["head"] = head
        record["path"] = path = head.split(b" ", 2)[1].decode("latin-1") if head.count(b" ") >= 2 else ""
        if path.startswith("/head-close"):
            return
        if path.startswith("/silent"):
            conn.hold()
            return
        if path.startswith("/stream/"):
            STREAMS[path[8:]](conn)
            return
        if path.startswith("/answer-at/"):
            self.answer_early(conn, record, int(path[11:]))
            return
        record["length"] = length = content_length(head)
        try:
            while len(conn.buf) < length:
                data = conn.sock.recv(1 << 20)
                if not data:
                    break
                conn.buf += data
        except OSError:
            pass
        if len(conn.buf) < length:
            record["body"] = conn.buf
            return
        record["body"], conn.buf = conn.buf[:length], conn.buf[length:]
        if path.startswith("/late/"):
            time.sleep(float(path[6:].split("/")[0]))
            conn.send(peers.http_reply(b"late"))
        else:
            conn.send(peers.http_reply(head + record["body"], headers=("Content-Type: application/octet-stream",)))
        record["extra"] = conn.buf
        conn.sock.settimeout(120)
        try:
            while True:
                data = conn.sock.recv(65536)
                if not data:
                    break
                record["extra"] += data
        except OSError:
            pass

    @staticmethod
    def answer_early(conn, record, nbytes):
        got = len(conn.buf)
        while got < nbytes:
            data = conn.sock.recv(1 << 20)
            if not data:
                return
            got += len(data)
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nearly")
        record["answered_at"] = got
        end = time.time() + 0.3
        conn.sock.settimeout(0.3)
        try:
            while time.time() < end and conn.sock.recv(65536):
                time.sleep(0.001)
        except OSError:
            pass

    def wait_done(self, timeout=20.0):
        """The records, once every connection has ended."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            with self.lock:
                if all(r.get("done") for r in self.records):
                    return list(self.records)
            time.sleep(0.05)
        with self.lock:
            busy = [r.get("path") for r in self.records if not r.get("done")]
        raise AssertionError("connections still open: %s" % busy)


class Apache:
    """Apache httpd (Debian's apache2) with a configuration of its own and
    LimitRequestBody 1024: a POST with a larger body gets 413 from its head,
    while Apache goes on reading what comes."""

    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "apache")
        self.port = peers.free_port()
        self.proc = None

    def start(self):
        peers.own_folder(self.dir)
        www = os.path.join(self.dir, "www")
        logs = os.path.join(self.dir, "logs")
        os.makedirs(www, exist_ok=True)
        os.makedirs(logs, exist_ok=True)
        with open(os.path.join(www, "index.html"), "w") as f:
            f.write("upload here\n")
        modules = "/usr/lib/apache2/modules"
        conf = os.path.join(self.dir, "httpd.conf")
        with open(conf, "w") as f:
            f.write("""ServerRoot %(d)s
ServerName localhost
DefaultRuntimeDir %(d)s
PidFile %(d)s/httpd.pid
Listen 127.0.0.1:%(port)d
LoadModule mpm_event_module %(m)s/mod_mpm_event.so
LoadModule authz_core_module %(m)s/mod_authz_core.so
User nobody
Group nogroup
ErrorLog %(d)s/logs/error.log
DocumentRoot %(d)s/www
LimitRequestBody 1024
<Directory %(d)s/www>
    Require all granted
</Directory>
""" % {"d": self.dir, "port": self.port, "m": modules})
        log = os.path.join(logs, "stdout.log")
        self.proc = peers.Process(["apache2", "-f", conf, "-DFOREGROUND"], log)
        self.proc.spawn()
        peers.wait_port(self.port, proc=self.proc.proc, log=os.path.join(logs, "error.log"))

    def stop(self):
        if self.proc:
            self.proc.stop()


class Lighttpd:
    """lighttpd with a configuration of its own and a request limit of
    1 KiB: a POST with a larger body gets 413 from its head."""

    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "lighttpd")
        self.port = peers.free_port()
        self.proc = None

    def start(self):
        peers.own_folder(self.dir)
        www = os.path.join(self.dir, "www")
        os.makedirs(www, exist_ok=True)
        with open(os.path.join(www, "index.html"), "w") as f:
            f.write("upload here\n")
        conf = os.path.join(self.dir, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write("""server.document-root = "%(d)s/www"
server.bind = "127.0.0.1"
server.port = %(port)d
server.pid-file = "%(d)s/lighttpd.pid"
server.errorlog = "%(d)s/error.log"
server.max-request-size = 1
server.username = "nobody"
server.groupname = "nogroup"
""" % {"d": self.dir, "port": self.port})
        log = os.path.join(self.dir, "stdout.log")
        self.proc = peers.Process(["lighttpd", "-D", "-f", conf], log)
        self.proc.spawn()
        peers.wait_port(self.port, proc=self.proc.proc, log=log)

    def stop(self):
        if self.proc:
            self.proc.stop()
