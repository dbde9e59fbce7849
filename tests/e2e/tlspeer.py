"""TLS peers for the TLS channel tests: test certificates made with the
openssl tool, openssl s_server instances, and a scripted TLS server whose TCP
writes are under the test's control (records split into tiny segments,
several records or a close-notify in one write, application data bundled
with the final handshake flight).

The scripted server runs TLS over memory BIOs, so every TCP send is chosen
here. After the handshake it reads command lines from the client:

  ECHO <n>\\n<n bytes>     sends the n bytes back
  TWO\\n                   two records in one TCP send
  CLOSE\\n                 a record and the close-notify in one TCP send; the
                          TCP connection stays open until the client closes it
  RECORDS <s1> <s2> ...\\n one record per size, the bytes following the
                          pattern of stream_byte(); then close-notify and the
                          TCP connection is closed
  PING\\n                  answers "pong"
"""

import os
import random
import socket
import ssl
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "sim"))
import simlib  # noqa: E402


def stream_byte(k):
    """Byte k of the RECORDS stream."""
    return (k * 131 + (k >> 8)) & 0xFF


def pattern(start, n):
    return bytes(stream_byte(k) for k in range(start, start + n))


def _openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certificates(folder):
    """Self-signed server certificate, a test CA with a leaf for localhost,
    and two certificates whose issuer names form a cycle. Answers a dict of
    file paths."""
    ext_leaf = os.path.join(folder, "leaf.ext")
    with open(ext_leaf, "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost\n")
    ext_cycle = os.path.join(folder, "cycle.ext")
    with open(ext_cycle, "w") as f:
        f.write("basicConstraints=CA:TRUE\nkeyUsage=digitalSignature,keyEncipherment,keyCertSign\n"
                "extendedKeyUsage=serverAuth\n")
    days = "30"
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "self.key", "-out", "self.pem",
             "-days", days, "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", cwd=folder)
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
             "-days", days, "-subj", "/O=Nivora Tests/CN=Nivora Test CA",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             cwd=folder)
    _openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "leaf.key", "-out", "leaf.csr",
             "-subj", "/CN=localhost", cwd=folder)
    _openssl("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
             "-out", "leaf.pem", "-days", days, "-extfile", ext_leaf, cwd=folder)
    _openssl("x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der", cwd=folder)
    _openssl("x509", "-in", "leaf.pem", "-outform", "DER", "-out", "leaf.der", cwd=folder)
    _openssl("x509", "-in", "self.pem", "-outform", "DER", "-out", "self.der", cwd=folder)

    # Cycle: A is issued by "Cycle B" and B by "Cycle A"; the server sends both.
    for name in ("a", "b"):
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "cyc%s.key" % name,
                 "-out", "cyc%s-root.pem" % name, "-days", days, "-subj", "/CN=Cycle %s" % name.upper(), cwd=folder)
        _openssl("req", "-new", "-key", "cyc%s.key" % name, "-out", "cyc%s.csr" % name,
                 "-subj", "/CN=Cycle %s" % name.upper(), cwd=folder)
    _openssl("x509", "-req", "-in", "cyca.csr", "-CA", "cycb-root.pem", "-CAkey", "cycb.key", "-CAcreateserial",
             "-out", "cyca.pem", "-days", days, "-extfile", ext_cycle, cwd=folder)
    _openssl("x509", "-req", "-in", "cycb.csr", "-CA", "cyca-root.pem", "-CAkey", "cyca.key", "-CAcreateserial",
             "-out", "cycb.pem", "-days", days, "-extfile", ext_cycle, cwd=folder)

    p = lambda n: os.path.join(folder, n)  # noqa: E731
    return {"self_cert": p("self.pem"), "self_key": p("self.key"), "self_der": p("self.der"),
            "ca_cert": p("ca.pem"), "ca_der": p("ca.der"),
            "leaf_cert": p("leaf.pem"), "leaf_key": p("leaf.key"), "leaf_der": p("leaf.der"),
            "cycle_cert": p("cyca.pem"), "cycle_key": p("cyca.key"), "cycle_chain": p("cycb.pem")}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SServer:
    """openssl s_server -WWW on 127.0.0.1: serves the files of a folder and
    ends each reply with a close-notify, keeping the TCP connection open."""

    def __init__(self, cert, key, docroot, chain=None, extra=()):
        self.port = free_port()
        cmd = ["openssl", "s_server", "-accept", "127.0.0.1:%d" % self.port, "-cert", cert, "-key", key,
               "-WWW", "-quiet", "-naccept", "1000"]
        if chain:
            cmd += ["-cert_chain", chain]
        cmd += list(extra)
        self.log = open(os.path.join(docroot, "s_server-%d.log" % self.port), "w")
        self.proc = subprocess.Popen(cmd, cwd=docroot, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        _wait_listening(self.port, self.proc)

    def stop(self):
        simlib.stop_process(self.proc)
        self.log.close()


class RenegotiatingServer:
    """openssl s_server limited to TLS 1.2 that asks the client for a
    renegotiation when the client has sent a line "ready", and then sends the
    line "after"."""

    def __init__(self, cert, key, folder):
        self.port = free_port()
        self.seen = []
        cmd = ["openssl", "s_server", "-accept", "127.0.0.1:%d" % self.port, "-cert", cert, "-key", key,
               "-tls1_2", "-ign_eof"]
        self.proc = subprocess.Popen(cmd, cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()
        _wait_listening(self.port, self.proc)

    def _watch(self):
        for raw in self.proc.stdout:
            line = raw.decode("latin-1").rstrip()
            self.seen.append(line)
            if line == "ready":
                try:
                    self.proc.stdin.write(b"r\n")
                    self.proc.stdin.flush()
                    # Long enough for the client to read the request alone,
                    # also on a busy machine.
                    time.sleep(2)
                    self.proc.stdin.write(b"after\n")
                    self.proc.stdin.flush()
                except OSError:
                    return

    def stop(self):
        simlib.stop_process(self.proc)


def _wait_listening(port, proc, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("peer on port %d ended early" % port)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("peer on port %d does not listen" % port)


class ScriptedServer:
    """The scripted TLS server; mode "plain", "trickle" (every TCP write cut
    into segments of 1 to 7 bytes) or "bundle" (application data sent in the
    same TCP write as the final handshake flight)."""

    def __init__(self, cert, key, mode):
        self.mode = mode
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.errors = []
        self.stopping = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def stop(self):
        self.stopping = True
        try:
            self.listener.close()
        except OSError:
            pass

    def _accept(self):
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            with conn:
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                conn.settimeout(30)
                _Session(self, conn).run()
        except (EOFError, ConnectionError, socket.timeout):
            pass
        except Exception as e:  # noqa: BLE001 - reported by the driver
            self.errors.append(repr(e))


class _Session:
    def __init__(self, server, conn):
        self.mode = server.mode
        self.conn = conn
        self.inc = ssl.MemoryBIO()
        self.out = ssl.MemoryBIO()
        self.tls = server.ctx.wrap_bio(self.inc, self.out, server_side=True)
        self.rnd = random.Random(7)
        self.plain = b""

    def send(self, data):
        if self.mode == "trickle":
            i = 0
            while i < len(data):
                n = self.rnd.randint(1, 7)
                self.conn.sendall(data[i:i + n])
                i += n
                time.sleep(0.0005)
        else:
            self.conn.sendall(data)

    def flush(self):
        data = self.out.read()
        if data:
            self.send(data)

    def fill(self):
        data = self.conn.recv(65536)
        if not data:
            raise EOFError()
        self.inc.write(data)

    def read_more(self):
        while True:
            try:
                data = self.tls.read(65536)
                if not data:
                    raise EOFError()
                self.plain += data
                return
            except ssl.SSLWantReadError:
                self.flush()
                self.fill()

    def read_line(self):
        while b"\n" not in self.plain:
            self.read_more()
        line, _, self.plain = self.plain.partition(b"\n")
        return line.decode("ascii").split()

    def read_exact(self, n):
        while len(self.plain) < n:
            self.read_more()
        data, self.plain = self.plain[:n], self.plain[n:]
        return data

    def close_notify(self):
        try:
            self.tls.unwrap()
        except ssl.SSLWantReadError:
            pass

    def run(self):
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.flush()
                self.fill()
        if self.mode == "bundle":
            self.tls.write(b"bundled-app-data|")
        self.flush()

        while True:
            words = self.read_line()
            if not words:
                continue
            cmd = words[0]
            if cmd == "ECHO":
                data = self.read_exact(int(words[1]))
                self.tls.write(data)
                self.flush()
            elif cmd == "TWO":
                self.tls.write(b"first record|")
                self.tls.write(b"second record")
                self.flush()
            elif cmd == "PING":
                self.tls.write(b"pong")
                self.flush()
            elif cmd == "CLOSE":
                self.tls.write(b"data before close-notify")
                self.close_notify()
                self.flush()
                while self.conn.recv(65536):
                    pass
                return
            elif cmd == "RECORDS":
                pos = 0
                for size in (int(w) for w in words[1:]):
                    self.tls.write(pattern(pos, size))
                    pos += size
                self.close_notify()
                self.flush()
                self.conn.shutdown(socket.SHUT_WR)
                return
            else:
                raise RuntimeError("unknown command %r" % cmd)
