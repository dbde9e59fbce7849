"""The multicast socket set as the kernel sees it: the group joined on each
adapter of the host namespace while the set is open and left after Close,
every send leaving through its own adapter with a time-to-live of 1 (captured
in the LAN namespaces), datagrams of LAN peers received on the adapter they
arrived on, a skipped address, and Close during traffic."""

import os
import re
import socket
import struct
import subprocess
import time

import bedlib
import simlib

GROUP = "224.0.0.251"
PORT = 5353
SO_BINDTODEVICE = getattr(socket, "SO_BINDTODEVICE", 25)


def memberships(group=GROUP):
    """Device -> number of sockets joined to `group` in this (the host) namespace."""
    out = {}
    device = None
    with open("/proc/net/igmp") as f:
        next(f)
        for line in f:
            if not line.startswith("\t"):
                device = line.split()[1]
                continue
            parts = line.split()
            if socket.inet_ntoa(struct.pack("<I", int(parts[0], 16))) == group:
                out[device] = int(parts[1])
    return out


class MulticastHost:
    """multicast_host.exe under Wine, driven one command at a time through files."""

    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "host")
        os.makedirs(self.dir)
        self.n = 0
        self.out = open(os.path.join(workdir, "host.log"), "w")
        self.proc = subprocess.Popen([bedlib.WINE, os.path.join(bedlib.BIN_DIR, "multicast_host.exe"), "Z:" + self.dir],
                                     stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.STDOUT,
                                     cwd=bedlib.BIN_DIR)

    def call(self, *words, timeout=30):
        """-> list of (key, value) lines of the answer."""
        self.n += 1
        base = os.path.join(self.dir, str(self.n))
        with open(base + ".tmp", "w") as f:
            f.write(" ".join(str(w) for w in words) + "\n")
        os.replace(base + ".tmp", base + ".cmd")
        deadline = time.time() + timeout
        while not os.path.exists(base + ".out"):
            if self.proc.poll() is not None or time.time() > deadline:
                raise AssertionError("multicast_host gave no answer to %r (rc %r)" % (words, self.proc.poll()))
            time.sleep(0.01)
        with open(base + ".out") as f:
            return [tuple(line.rstrip("\n").split("=", 1)) for line in f if "=" in line]

    def value(self, *words, **kw):
        return dict(self.call(*words, **kw))

    def received(self):
        """(total, late, {payload: count})."""
        lines = self.call("state")
        kv = dict(lines)
        counts = {}
        for k, v in lines:
            if k == "data":
                data, _, count = v.partition(" count=")
                counts[bytes.fromhex(data).decode("latin-1")] = int(count)
        return int(kv["received"]), int(kv["late"]), counts

    def traces(self):
        return [v for k, v in self.call("traces") if k == "trace"]

    def stop(self):
        try:
            if self.proc.poll() is None:
                self.call("quit", timeout=10)
            self.proc.wait(10)
        except Exception:
            pass
        simlib.stop_process(self.proc)
        self.out.close()


def wait_until(predicate, timeout=5.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


class MulticastSocket(bedlib.BedTest):

    def setUp(self):
        super().setUp()
        self.host = None
        self.held = []
        self.lan_ip = {1: self.env["NV_LAN1_IP"], 2: self.env["NV_LAN2_IP"]}
        self.host_ip = {1: self.env["NV_HOST_IP1"], 2: self.env["NV_HOST_IP2"]}
        self.host_if = {1: self.env["NV_HOST_IFACE1"], 2: self.env["NV_HOST_IFACE2"],
                        3: self.env["NV_HOST_IFACE_DOWN"]}

    def tearDown(self):
        if self.host:
            self.host.stop()
        for s in self.held:
            s.close()
        super().tearDown()

    def start_host(self):
        self.host = MulticastHost(self.tmp)
        return self.host

    def capture(self, lan, port=PORT):
        return self.sim(lan, "mcast_peer.py", "capture", "--iface", self.env["NV_LAN%d_IFACE" % lan],
                        "--port", str(port))

    def peer_send(self, lan, data, port=PORT, count=1, interval_ms=0):
        return self.sim(lan, "mcast_peer.py", "send", "--send-from", self.lan_ip[lan], "--group", GROUP,
                        "--port", str(port), "--data", data, "--count", str(count),
                        "--interval-ms", str(interval_ms))

    def from_host(self, cap):
        return [r for r in cap.records() if r["dir"] == "in"]

    def assert_sent_through_own_adapters(self, caps, lans, payload, port=PORT):
        """Exactly one datagram on each LAN of `lans`, none on the others."""
        for lan in lans:
            self.assertTrue(wait_until(lambda: len(self.from_host(caps[lan])) >= 1), "nothing on LAN%d" % lan)
        time.sleep(0.3)  # anything else would have arrived with the first
        for lan, cap in caps.items():
            got = self.from_host(cap)
            if lan not in lans:
                self.assertEqual([], got, "LAN%d" % lan)
                continue
            self.assertEqual(1, len(got), got)
            r = got[0]
            self.assertEqual(self.host_ip[lan], r["src"], "each socket sends through its own adapter")
            self.assertEqual(GROUP, r["dst"])
            self.assertEqual(1, r["ttl"])
            self.assertEqual((port, port), (r["sport"], r["dport"]))
            self.assertEqual(payload, bytes.fromhex(r["hex"]).decode())

    def test_group_joined_sent_and_received_on_each_adapter(self):
        caps = {lan: self.capture(lan) for lan in (1, 2, 3)}
        host = self.start_host()
        self.assertEqual({}, memberships())

        # A group text that is not a dotted multicast address joins nothing.
        for bad in ("224.0.0.2511", "10.77.1.254", "224.0.0"):
            self.assertEqual("0", host.value("open", bad, PORT)["result"], bad)
            self.assertEqual({}, memberships())
            self.assertEqual("1", host.value("send", "before-open")["result"])

        self.assertEqual("1", host.value("open", GROUP, PORT)["result"])
        # Every Ethernet adapter, the admin-down one too; not the tun device.
        self.assertEqual({self.host_if[1]: 1, self.host_if[2]: 1, self.host_if[3]: 1}, memberships())
        self.assertEqual([], host.traces())

        # The admin-down adapter's send fails; the set answers 1 and the
        # other adapters send all the same.
        self.assertEqual("1", host.value("send", "query-1")["result"])
        self.assert_sent_through_own_adapters(caps, (1, 2), "query-1")
        # The query comes back once on each up adapter's socket.
        self.assertEqual("2", host.value("wait", 2, 5000)["received"])

        # A peer's datagram arrives on the socket of its own adapter only.
        self.peer_send(1, "from-lan1")
        self.peer_send(2, "from-lan2")
        self.assertEqual("4", host.value("wait", 4, 5000)["received"])
        time.sleep(0.3)
        total, late, counts = host.received()
        self.assertEqual({"query-1": 2, "from-lan1": 1, "from-lan2": 1}, counts)

        self.assertLess(int(host.value("close")["ms"]), 5000)
        self.assertEqual({}, memberships(), "Close leaves the group on every adapter")
        self.peer_send(1, "after-close")
        time.sleep(0.3)
        self.assertEqual((4, 0), host.received()[:2])
        self.assertEqual("1", host.value("send", "after-close")["result"])
        time.sleep(0.3)
        self.assertEqual(1, len(self.from_host(caps[1])), "a closed set sends nothing")

    def test_an_address_that_cannot_be_bound_is_skipped(self):
        # A wildcard bind on the port held on the second adapter only makes
        # that adapter's bind fail.
        port = 5354
        holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.held.append(holder)
        holder.setsockopt(socket.SOL_SOCKET, SO_BINDTODEVICE, self.host_if[2].encode())
        holder.bind(("0.0.0.0", port))
        caps = {lan: self.capture(lan, port) for lan in (1, 2)}
        host = self.start_host()

        self.assertEqual("1", host.value("open", GROUP, port)["result"])
        traces = host.traces()
        self.assertEqual(1, len(traces), traces)
        self.assertRegex(traces[0], r"^CMultiCastSocket::Open %s skipped: bind error \d+$"
                         % re.escape(self.host_ip[2]))
        self.assertEqual({self.host_if[1]: 1, self.host_if[3]: 1}, memberships())

        self.assertEqual("1", host.value("send", "query-2")["result"])
        self.assert_sent_through_own_adapters(caps, (1,), "query-2", port)
        self.peer_send(2, "from-lan2", port)
        self.peer_send(1, "from-lan1", port)
        self.assertEqual("2", host.value("wait", 2, 5000)["received"])
        time.sleep(0.3)
        self.assertEqual({"query-2": 1, "from-lan1": 1}, host.received()[2])

        host.value("close")
        self.assertEqual({}, memberships())

    def test_close_during_traffic(self):
        host = self.start_host()
        for lan in (1, 2):
            self.peer_send(lan, "flood-%d" % lan, count=0, interval_ms=0.2)
        received = 0
        for round_ in range(3):
            self.assertEqual("1", host.value("open", GROUP, PORT)["result"])
            received = int(host.value("wait", received + 50, 5000)["received"])
            total, _, counts = host.received()
            self.assertGreaterEqual(counts.get("flood-1", 0), 1, round_)
            self.assertGreaterEqual(counts.get("flood-2", 0), 1, round_)
            self.assertLess(int(host.value("close")["ms"]), 5000)
            self.assertEqual({}, memberships())
            total, late, _ = host.received()
            time.sleep(0.2)
            self.assertEqual((total, 0), host.received()[:2], "nothing is delivered after Close returns")
            received = total


if __name__ == "__main__":
    bedlib.main()
