"""Shared pieces of the UDP device simulators (standard library only).

Simulators run inside the test bed's LAN namespaces (scripts/testbed.sh) and
are started as `/usr/bin/python3 tests/sim/<name>.py ...`.
"""

import argparse
import ipaddress
import json
import os
import random
import selectors
import signal
import socket
import struct
import subprocess
import threading
import time

IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)


# ------------------------------------------------------------------ ip pools

def parse_ip_pool(pool):
    """'10.77.1.10-10.77.1.29,10.77.2.5' or '10.77.1.10-29' -> list of str.

    Accepts a list of such texts too (a repeated option)."""
    if pool is None:
        return []
    if isinstance(pool, (list, tuple)):
        out = []
        for s in pool:
            out.extend(parse_ip_pool(s))
        return out
    out = []
    for part in pool.replace(" ", ",").split(","):
        part = part.strip()
        if not part:
            continue
        if "-" in part:
            lo, hi = part.split("-", 1)
            first = ipaddress.IPv4Address(lo)
            if "." not in hi:
                hi = lo.rsplit(".", 1)[0] + "." + hi
            last = ipaddress.IPv4Address(hi)
            if int(last) < int(first):
                raise ValueError("empty range %r" % part)
            out.extend(str(ipaddress.IPv4Address(n))
                       for n in range(int(first), int(last) + 1))
        else:
            out.append(str(ipaddress.IPv4Address(part)))
    return out


def read_envfile(path):
    """KEY=value lines written by testbed.sh up -> dict."""
    env = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#") or "=" not in line:
                continue
            k, v = line.split("=", 1)
            env[k.strip()] = v.strip().strip("'\"")
    return env


def address_exists(ip):
    """True when `ip` is a local address of this namespace."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind((ip, 0))
        return True
    except OSError:
        return False
    finally:
        s.close()


# ------------------------------------------------------------------ args

def add_common_args(p, port=None):
    """Options every simulator shares."""
    p.add_argument("--bind-ip", action="append", default=[], metavar="IP",
                   help="interface address to listen on (repeatable, or a comma list)")
    if port is not None:
        p.add_argument("--port", type=int, default=port,
                       help="UDP port to listen on (default %(default)s)")
    p.add_argument("--count", type=int, default=1,
                   help="number of simulated devices (default %(default)s)")
    p.add_argument("--device-ips", action="append", default=[], metavar="POOL",
                   help="device address pool, e.g. 10.77.1.10-10.77.1.29; cycled "
                        "when --count exceeds it (default: the --bind-ip addresses)")
    p.add_argument("--record", metavar="FILE",
                   help="append one JSON line per received datagram")
    p.add_argument("--ready", metavar="FILE",
                   help="created once the sockets listen")
    p.add_argument("--delay-ms", type=float, default=0.0,
                   help="wait this long after a request before replying")
    p.add_argument("--pace-us", type=float, default=0.0,
                   help="pause between two reply datagrams")
    p.add_argument("--spread-ms", type=float, default=0.0,
                   help="send each device's reply at a random moment within this "
                        "long after the request (after --delay-ms), as devices do")
    p.add_argument("--silent", action="store_true",
                   help="record only, never reply")
    p.add_argument("--seed", default=None,
                   help="identity seed for per-device ids (default: the device pool)")
    return p


def finish_common_args(args):
    args.bind_ips = parse_ip_pool(args.bind_ip)
    if not args.bind_ips:
        raise SystemExit("at least one --bind-ip is needed")
    args.device_pool = parse_ip_pool(args.device_ips) or list(args.bind_ips)
    if args.count < 0:
        raise SystemExit("--count must be >= 0")
    if args.seed is None:
        args.seed = ",".join(args.device_pool)
    return args


def device_ip(pool, i):
    return pool[i % len(pool)]


def device_mac(seed, i, sep=":"):
    """Locally administered MAC, distinct for each i below 2**32."""
    base = int.from_bytes(_digest(seed)[:4], "big")
    n = (base + i) & 0xFFFFFFFF
    b = bytes([0x02, 0x4E]) + n.to_bytes(4, "big")
    return sep.join("%02x" % x for x in b)


def device_uuid(seed, i):
    import uuid
    return str(uuid.uuid5(uuid.NAMESPACE_URL, "nivora-sim:%s:%d" % (seed, i)))


def _digest(s):
    import hashlib
    return hashlib.sha256(s.encode()).digest()


# ------------------------------------------------------------------ files

def stop_process(proc, timeout=5):
    """Ends a child process: SIGTERM, then SIGKILL after timeout seconds."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Recorder:
    """JSON lines, flushed after every line; safe from several threads."""

    def __init__(self, path):
        self._f = open(path, "a", buffering=1) if path else None
        self._lock = threading.Lock()

    def write(self, **rec):
        if self._f is None:
            return
        line = json.dumps(rec, separators=(",", ":"))
        with self._lock:
            self._f.write(line + "\n")
            self._f.flush()

    def datagram(self, data, src, dst=None, sock_ip=None, **extra):
        self.write(event="rx", t=time.time(), src=src[0], sport=src[1],
                   dst=dst, sock=sock_ip, len=len(data), hex=data.hex(), **extra)

    def close(self):
        with self._lock:
            if self._f is not None:
                self._f.flush()
                os.fsync(self._f.fileno())
                self._f.close()
                self._f = None


def read_records(path):
    out = []
    try:
        with open(path) as f:
            for line in f:
                line = line.strip()
                if line:
                    out.append(json.loads(line))
    except FileNotFoundError:
        pass
    return out


def touch_ready(path):
    if not path:
        return
    tmp = "%s.tmp.%d" % (path, os.getpid())
    with open(tmp, "w") as f:
        f.write("%d\n" % os.getpid())
    os.replace(tmp, path)


# ------------------------------------------------------------------ control

class Control:
    """A JSON control file of per-device overrides, read again when its inode,
    size or mtime changed (replace it atomically: write a temporary file, then
    os.replace). Missing: no overrides; unreadable: the previous contents.
    "*" applies to every device, a decimal index to that device on top."""

    def __init__(self, path, name="sim"):
        self.path = path
        self.name = name
        self.key = None
        self.data = {}

    def load(self):
        if not self.path:
            return self.data
        try:
            st = os.stat(self.path)
        except FileNotFoundError:
            self.key, self.data = None, {}
            return self.data
        key = (st.st_ino, st.st_size, st.st_mtime_ns)
        if key != self.key:
            try:
                with open(self.path) as f:
                    data = json.load(f)
                if not isinstance(data, dict):
                    raise ValueError("not an object")
                self.data, self.key = data, key
            except (OSError, ValueError) as e:
                import sys
                print("%s: control file ignored: %r" % (self.name, e), file=sys.stderr, flush=True)
        return self.data

    def entry(self, i):
        data = self.load()
        out = {}
        for k in ("*", str(i)):
            out.update(data.get(k) or {})
        return out


class JsonFile:
    """A JSON file, read again when its mtime, size or inode changes; {} while
    it is missing or without a path. Not locked: callers hold their own lock."""

    def __init__(self, path):
        self.path = path
        self.stamp = None
        self.data = {}

    def read(self):
        if self.path:
            try:
                st = os.stat(self.path)
                stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
            except FileNotFoundError:
                stamp = None
            if stamp != self.stamp:
                self.stamp = stamp
                self.data = {}
                if stamp is not None:
                    with open(self.path) as f:
                        self.data = json.load(f)
        return self.data


def fit_length(data, length, pad=b"!"):
    """The first `length` bytes, or the data padded with `pad` up to it."""
    if length is None:
        return data
    length = max(0, int(length))
    return data[:length] + pad * (length - len(data))


def latin1(value):
    return value if isinstance(value, bytes) else str(value).encode("latin-1")


def put_texts(rec, layout, fields, fill=(), fill_char=b"#"):
    """Writes each text of `fields` into `rec` at its (offset, size) in
    `layout`, cut to the field; the fields named in `fill` then run to their
    last byte, padded with `fill_char`."""
    for name, value in fields.items():
        off, size = layout[name]
        b = latin1(value)[:size]
        rec[off:off + len(b)] = b
    for name in fill:
        off, size = layout[name]
        b = latin1(fields.get(name, ""))[:size]
        rec[off:off + size] = b + fill_char * (size - len(b))


def entry_reply(entry, build, pad=b"!"):
    """The bytes a device sends for its control entry: None when "silent",
    the "raw" hex bytes, or build() cut or padded to the entry's "length"."""
    if entry.get("silent"):
        return None
    if "raw" in entry:
        return bytes.fromhex(entry["raw"])
    return fit_length(build(), entry.get("length"), pad)


def fill_names(entry):
    """The entry's "fill" field names: one name or a list."""
    fill = entry.get("fill", ())
    return [fill] if isinstance(fill, str) else fill


# ------------------------------------------------------------------ stop

class Stopper:
    """SIGTERM/SIGINT set the flag and wake a selector through a pipe."""

    def __init__(self):
        self.event = threading.Event()
        self._r, self._w = os.pipe()
        os.set_blocking(self._r, False)
        os.set_blocking(self._w, False)
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, self._on_signal)

    def _on_signal(self, signum, frame):
        self.stop()

    def stop(self):
        self.event.set()
        try:
            os.write(self._w, b"x")
        except OSError:
            pass

    @property
    def stopped(self):
        return self.event.is_set()

    def fileno(self):
        return self._r

    def sleep(self, seconds):
        """Sleep unless stopped; True when stopped."""
        return self.event.wait(seconds) if seconds > 0 else self.stopped


# ------------------------------------------------------------------ sockets

def udp_socket(reuse=True, broadcast=False, rcvbuf=4 << 20, sndbuf=4 << 20):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    if reuse:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if broadcast:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    for opt, val in ((socket.SO_RCVBUF, rcvbuf), (socket.SO_SNDBUF, sndbuf)):
        if val:
            try:
                s.setsockopt(socket.SOL_SOCKET, opt, val)
            except OSError:
                pass
    s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    return s


def open_multicast_receiver(group, port, iface_ips):
    """Wildcard bind on `port`, joined to `group` on each interface address.

    Linux delivers no multicast to a socket bound to a unicast address, so
    the bind is to 0.0.0.0; the socket also gets unicast and broadcasts to
    the port."""
    s = udp_socket(broadcast=True)
    s.bind(("0.0.0.0", port))
    for ip in iface_ips:
        mreq = socket.inet_aton(group) + socket.inet_aton(ip)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    if iface_ips:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF,
                     socket.inet_aton(iface_ips[0]))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    return s


def open_broadcast_receiver(port):
    """Wildcard bind on `port`: gets limited, subnet broadcasts and unicast."""
    s = udp_socket(broadcast=True)
    s.bind(("0.0.0.0", port))
    return s


class ReplySockets:
    """One sending socket per device address present in this namespace
    (so replies come from that address), plus a shared wildcard socket."""

    def __init__(self, ips, port=0, broadcast=False):
        self.shared = udp_socket(broadcast=broadcast)
        self.shared.bind(("0.0.0.0", 0))
        self.by_ip = {}
        for ip in dict.fromkeys(ips):
            if not address_exists(ip):
                continue
            s = udp_socket(broadcast=broadcast)
            try:
                s.bind((ip, port))
            except OSError:
                s.close()
                continue
            self.by_ip[ip] = s

    def for_ip(self, ip):
        return self.by_ip.get(ip, self.shared)

    def sockets(self):
        return [self.shared] + list(self.by_ip.values())

    def close(self):
        for s in self.sockets():
            s.close()


def recv_with_dst(sock, bufsize=65535):
    """-> (data, (src_ip, src_port), dst_ip or None)."""
    data, anc, _flags, src = sock.recvmsg(bufsize, socket.CMSG_SPACE(12))
    dst = None
    for level, typ, cdata in anc:
        if level == socket.IPPROTO_IP and typ == IP_PKTINFO and len(cdata) >= 12:
            _ifindex, _spec, addr = struct.unpack("=I4s4s", cdata[:12])
            dst = socket.inet_ntoa(addr)
    return data, src, dst


class Pacer:
    def __init__(self, pace_us, stopper=None):
        self.gap = max(0.0, pace_us) / 1e6
        self.stopper = stopper

    def pause(self):
        if self.gap <= 0:
            return
        if self.gap >= 0.002:
            time.sleep(self.gap)
            return
        end = time.perf_counter() + self.gap
        while time.perf_counter() < end:
            pass


class Spread:
    """The order and moments of one request's replies: with `ms` > 0 each
    device answers at its own random moment in the first `ms` milliseconds, a
    new draw per request; else all answer back to back in device order."""

    def __init__(self, ms, stopper):
        self.span = max(0.0, ms) / 1000.0
        self.stopper = stopper

    def indices(self, count):
        """Yields the device indices, each when its reply is due."""
        if self.span <= 0:
            yield from range(count)
            return
        rng = random.Random()
        due = sorted((rng.uniform(0.0, self.span), i) for i in range(count))
        t0 = time.monotonic()
        for at, i in due:
            wait = t0 + at - time.monotonic()
            if wait > 0.0005 and self.stopper.sleep(wait):
                return
            yield i


def send_all(sock, data, addr, retries=200):
    """sendto that rides out a full send buffer (ENOBUFS/EAGAIN)."""
    for _ in range(retries):
        try:
            return sock.sendto(data, addr)
        except (BlockingIOError, InterruptedError):
            time.sleep(0.0005)
        except OSError as e:
            if e.errno in (105,):  # ENOBUFS
                time.sleep(0.0005)
                continue
            raise
    raise OSError("send to %s:%d kept failing" % addr)


# ------------------------------------------------------------------ loop

class Worker:
    """Runs reply jobs in order on one thread, so receiving never waits."""

    def __init__(self, stopper):
        import queue
        self.q = queue.Queue()
        self.stopper = stopper
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def submit(self, when, fn, *a):
        self.q.put((when, fn, a))

    def _run(self):
        import queue
        while not self.stopper.stopped:
            try:
                when, fn, a = self.q.get(timeout=0.2)
            except queue.Empty:
                continue
            if self.stopper.sleep(when - time.monotonic()):
                return
            try:
                fn(*a)
            except Exception as e:  # keep serving later requests
                import sys
                print("sim: reply failed: %r" % (e,), file=sys.stderr, flush=True)

    def join(self, timeout=2.0):
        self.t.join(timeout)


def serve(socks, stopper, on_datagram):
    """Receive on `socks` until stopped; on_datagram(sock, data, src, dst)."""
    sel = selectors.DefaultSelector()
    sel.register(stopper.fileno(), selectors.EVENT_READ, None)
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, s)
    try:
        while not stopper.stopped:
            for key, _ in sel.select(timeout=0.5):
                s = key.data
                if s is None:
                    continue
                while True:
                    try:
                        data, src, dst = recv_with_dst(s)
                    except (BlockingIOError, InterruptedError):
                        break
                    except OSError:
                        break
                    on_datagram(s, data, src, dst)
    finally:
        sel.close()


def new_parser(description):
    return argparse.ArgumentParser(description=description)


def run_until_stopped(ready, socks, stopper, worker, on_datagram, closing):
    """Signals `ready`, serves `socks` until stopped, then ends the worker and
    closes everything in `closing`."""
    touch_ready(ready)
    try:
        serve(socks, stopper, on_datagram)
    finally:
        stopper.stop()
        worker.join()
        for c in closing:
            c.close()


# ------------------------------------------------------------------ broadcast families

def add_reply_args(p, odd_labels, what="datagrams"):
    """--control, --odd-replies and --record-tx of the broadcast family simulators."""
    p.add_argument("--control", metavar="FILE",
                   help="JSON overrides per device, read again before each answer")
    p.add_argument("--odd-replies", nargs="?", const="all", default=None, metavar="LIST",
                   help="also send the odd %s (all, or labels: %s)" % (what, ",".join(odd_labels)))
    p.add_argument("--record-tx", action="store_true",
                   help="also record every reply datagram sent (event tx, with its bytes)")
    return p


def finish_reply_args(args):
    """finish_common_args, with the device pool as the default --bind-ip."""
    if not args.bind_ip:
        args.bind_ip = list(args.device_ips)
    return finish_common_args(args)


def pick_labels(wanted, table):
    """The --odd-replies value -> the labels of `table` it names, in order."""
    if wanted is None:
        return []
    if wanted == "all":
        return list(table)
    labels = [s.strip() for s in wanted.split(",") if s.strip()]
    for s in labels:
        if s not in table:
            raise SystemExit("unknown odd reply %r (known: %s)" % (s, ", ".join(table)))
    return labels


class BroadcastReplies:
    """The sending side of a broadcast family simulator: one socket per device
    address on the family's port, paced, each datagram recorded as event tx
    when --record-tx is given."""

    def __init__(self, args, rec, stopper):
        self.pool = args.device_pool
        self.out = ReplySockets(self.pool, port=args.port, broadcast=True)
        self.pacer = Pacer(args.pace_us, stopper)
        self.spread = Spread(args.spread_ms, stopper)
        self.rec = rec if args.record_tx else None
        self.stopper = stopper

    def sockets(self):
        return list(self.out.by_ip.values())

    def send(self, sock_ip, data, dest, label):
        sock = self.out.for_ip(sock_ip) if sock_ip else self.out.shared
        send_all(sock, data, dest)
        if self.rec is not None:
            self.rec.write(event="tx", t=time.time(), src=sock.getsockname()[0], to=dest[0],
                           dport=dest[1], device=label, len=len(data), hex=data.hex())
        self.pacer.pause()

    def send_devices(self, count, datagram, dest):
        """datagram(i) of each device from its own address (None: no answer);
        False once stopped."""
        for i in self.spread.indices(count):
            if self.stopper.stopped:
                return False
            data = datagram(i)
            if data is not None:
                self.send(device_ip(self.pool, i), data, dest, i)
        return True

    def send_odd(self, labels, table, datagram, dest):
        """datagram(*table[label]) of each label from the first device's
        address, as device "odd:<label>"; False once stopped."""
        first = device_ip(self.pool, 0) if self.pool else None
        for label in labels:
            if self.stopper.stopped:
                return False
            self.send(first, datagram(*table[label]), dest, "odd:" + label)
        return True

    def close(self):
        self.out.close()


class BroadcastSim:
    """A broadcast family simulator's parts, from its parsed options: the
    stopper, the recorder, the control file, the wildcard receiver, the reply
    side, the reply worker and the chosen odd replies of `odd_table`."""

    def __init__(self, args, name, odd_table):
        self.stopper = Stopper()
        self.rec = Recorder(args.record)
        self.control = Control(args.control, name)
        self.rx = open_broadcast_receiver(args.port)
        self.replies = BroadcastReplies(args, self.rec, self.stopper)
        self.worker = Worker(self.stopper)
        self.odd_table = odd_table
        self.odd_labels = pick_labels(args.odd_replies, odd_table)
        self.ready = args.ready

    def send_devices(self, count, datagram, dest):
        return self.replies.send_devices(count, datagram, dest)

    def send_odd(self, datagram, dest):
        return self.replies.send_odd(self.odd_labels, self.odd_table, datagram, dest)

    def run(self, on_datagram):
        """Serves the receiver and the device sockets until stopped."""
        run_until_stopped(self.ready, [self.rx] + self.replies.sockets(), self.stopper, self.worker,
                          on_datagram, (self.rx, self.replies, self.rec))


# ------------------------------------------------------------------ web servers

def tls_server_context(cert, key):
    """The HTTPS servers' context, or None without a certificate. TLS 1.2 at
    most: the client's provider under Wine has no 1.3."""
    if not cert:
        return None
    import ssl
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.maximum_version = ssl.TLSVersion.TLSv1_2
    tls.load_cert_chain(cert, key)
    return tls


def accept_tls(tls, request):
    """The server side of the handshake on an accepted socket; None when it fails."""
    import ssl
    try:
        return tls.wrap_socket(request, server_side=True)
    except (ssl.SSLError, OSError):
        return None


def run_servers(servers, ready, closing=()):
    """Serves each socketserver on a thread of its own until SIGTERM, SIGINT
    or SIGHUP, once `ready` is signalled; then closes them and `closing`."""
    for s in servers:
        threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
    stopper = Stopper()
    touch_ready(ready)
    stopper.event.wait()
    for s in servers:
        s.shutdown()
        s.server_close()
    for c in closing:
        c.close()
