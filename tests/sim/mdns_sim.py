#!/usr/bin/python3
"""Multicast DNS datagrams that real responders will not send.

Listens on 0.0.0.0:5353, joined to 224.0.0.251 on each --bind-ip, and records
every datagram (kind "query" for the 40-byte "_axis-video._tcp.local" PTR
query, else "other"). Each query is answered by multicast to
224.0.0.251:5353: first the odd datagrams chosen with --odd-replies (ODD
below, each built around a MAC of its own, sent from the first device
address), then one well-formed reply per device (--count, --device-ips):
instance "AXIS SIM-<i> - <mac>", TXT "macaddress=<mac>", SRV port 80 to host
"sim<i>.local", its A record the device address. With --record-tx every sent
datagram is recorded too: {"event":"tx","device":i|"odd:LABEL","hex":..}.

Example (inside a LAN namespace of the test bed):
  /usr/bin/python3 tests/sim/mdns_sim.py --bind-ip 10.77.1.254 \\
      --device-ips 10.77.1.10-12 --count 3 --odd-replies --record /tmp/r.jsonl
"""

import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simlib  # noqa: E402

GROUP = "224.0.0.251"
PORT = 5353
QUERY = bytes.fromhex("000000000001000000000000" "0b5f617869732d766964656f045f746370056c6f63616c00" "000c0001")
T_A, T_PTR, T_TXT, T_SRV, T_NSEC = 1, 12, 16, 33, 47


# ------------------------------------------------------------------ building

def labels(*names, root=True):
    out = b"".join(bytes([len(n)]) + n for n in (simlib.latin1(x) if isinstance(x, str) else x for x in names))
    return out + (b"\0" if root else b"")


def pointer(offset):
    return struct.pack(">H", 0xC000 | offset)


def header(flags=0x8400, qd=0, an=0, ns=0, ar=0):
    return struct.pack(">6H", 0, flags, qd, an, ns, ar)


def record(owner, rtype, data, length=None):
    return owner + struct.pack(">HHIH", rtype, 0x8001, 120, len(data) if length is None else length) + data


def txt(*strings):
    return b"".join(bytes([len(s)]) + simlib.latin1(s) for s in strings)


SERVICE = labels("_axis-video", "_tcp", "local")
SERVICE_AT = 12
LOCAL_AT = SERVICE_AT + 1 + 11 + 1 + 4
FIRST_DATA_AT = SERVICE_AT + len(SERVICE) + 10


def reply(instance, mac_txt, ip, port=80, host="cam", answers_only=False, flags=0x8400, txt_strings=None,
          srv_target=None, a_length=None):
    """PTR answer; TXT, SRV and A additional (or every record an answer).

    Returns (datagram, offsets) where offsets names where each record begins."""
    strings = txt_strings if txt_strings is not None else ["macaddress=" + mac_txt]
    n_other = 3
    d = header(flags, 0, 1 + n_other if answers_only else 1, 0, 0 if answers_only else n_other)
    d += record(SERVICE, T_PTR, labels(instance, root=False) + pointer(SERVICE_AT))
    offsets = {"txt": len(d)}
    d += record(pointer(FIRST_DATA_AT), T_TXT, txt(*strings))
    offsets["srv"] = len(d)
    host_at = len(d) + 12 + 6
    target = srv_target if srv_target is not None else labels(host, root=False) + pointer(LOCAL_AT)
    d += record(pointer(FIRST_DATA_AT), T_SRV, struct.pack(">HHH", 0, 0, port) + target)
    offsets["a"] = len(d)
    d += record(pointer(host_at), T_A, socket.inet_aton(ip), a_length)
    return d, offsets


def odd_mac(k):
    return "02AAFF0D%04X" % k


def gateway_mac(group, i):
    return "02AAFF%02X%04X" % (group, i)


def gateway_address(ip, i):
    return "%s.%d" % (ip.rsplit(".", 1)[0], 100 + i)


def gateway(group, ip, count):
    """One responder's answer for `count` cameras (as a recorder or gateway
    sends it): every PTR an answer, then the TXT, the SRV and last the A
    records of all of them, each camera with a host and an address of its own
    (`gateway_address`): about 307 bytes a camera."""
    macs = [gateway_mac(group, i) for i in range(count)]
    d = header(0x8400, 0, count, 0, 3 * count)
    instance_at = []
    for mac in macs:
        owner = pointer(SERVICE_AT) if instance_at else SERVICE
        instance_at.append(len(d) + len(owner) + 10)
        d += record(owner, T_PTR, labels("AXIS P3265-LVE Dome Camera - " + mac, root=False) + pointer(SERVICE_AT))
    for at, mac in zip(instance_at, macs):
        # A description of 141 bytes: 28 cameras take 8602 bytes, and a cut
        # at 8191 falls just behind the first two A records.
        desc = ("desc=" + "camera %s behind a gateway, " % mac * 4)[:141]
        d += record(pointer(at), T_TXT, txt("macaddress=" + mac, "path=/axis-media/media.amp", desc))
    host_at = []
    for i, at in enumerate(instance_at):
        host_at.append(len(d) + 2 + 10 + 6)
        d += record(pointer(at), T_SRV, struct.pack(">HHH", 0, 0, 80) + labels("gw-cam%02d" % i, root=False) +
                    pointer(LOCAL_AT))
    for i, at in enumerate(host_at):
        d += record(pointer(at), T_A, socket.inet_aton(gateway_address(ip, i)))
    return d


def odd_replies(ip):
    """label -> (datagram, reported): reported is None when the host must
    drop the datagram, else the attributes it must report (a list of them for
    the gateways)."""
    out = {}

    def add(label, data, reported=None):
        out[label] = (data, reported)

    def base(k, **kw):
        return reply("AXIS ODD-%d - %s" % (k, odd_mac(k)), odd_mac(k), ip, **kw)

    def attrs(k, name=None, model=None, port=80, mac=None):
        m = mac or odd_mac(k)
        return {"ip": ip, "mac": ":".join(m[i:i + 2] for i in range(0, 12, 2)),
                "name": name or "AXIS ODD-%d - %s" % (k, odd_mac(k)), "model": model or "AXIS ODD-%d" % k,
                "video_port": str(port), "fw": ""}

    # Sent first: the receive goes on after a datagram longer than its buffer
    # (9000 bytes, the longest multicast DNS message).
    add("big9001", header(0x8400, 0, 0, 0, 1) + record(labels("pad"), T_NSEC, b"\0" * (9001 - 12 - 15)))
    # 28 cameras in 8602 bytes, every one reported; 30 in 9214 bytes, cut to
    # 9000 inside the A records: the 16 cameras whose A record is whole.
    def gateway_attrs(group, n):
        return [{"ip": gateway_address(ip, i), "mac": ":".join(gateway_mac(group, i)[j:j + 2] for j in range(0, 12, 2)),
                 "name": "AXIS P3265-LVE Dome Camera - " + gateway_mac(group, i),
                 "model": "AXIS P3265-LVE Dome Camera", "video_port": "80", "fw": ""} for i in range(n)]

    add("gateway28", gateway(0x1E, ip, 28), gateway_attrs(0x1E, 28))
    add("gateway30", gateway(0x1F, ip, 30), gateway_attrs(0x1F, 16))
    d, o = base(2)
    add("cut", d[:o["srv"] + 15])
    d, o = base(3)
    add("rdlen", d[:o["a"] + 10] + struct.pack(">H", 0x7FFF) + d[o["a"] + 12:])
    d, o = base(4)
    add("forward", d[:o["srv"] + 22] + pointer(o["a"]) + d[o["srv"] + 24:])
    d, o = base(5)
    add("self", d[:FIRST_DATA_AT + 1 + len("AXIS ODD-5 - ") + 12] + pointer(FIRST_DATA_AT) +
        d[FIRST_DATA_AT + 1 + len("AXIS ODD-5 - ") + 14:])
    # "sim" goes on at the TXT record's owner, a pointer to the instance
    # name, which goes on at the service name: a chain of three pointers.
    d, o = base(6, srv_target=labels("chain", root=False) + pointer(FIRST_DATA_AT + 1 + len("AXIS ODD-6 - ") + 12 + 2))
    add("chain", d, attrs(6))
    d, o = base(7)
    add("label", d[:o["txt"]] + b"\x3fAXIS")
    d, o = base(8, txt_strings=["path=/", "macaddress=" + odd_mac(8)])
    i = d.index(b"macaddress") - 1
    add("txtlong", d[:i] + bytes([d[i] + 1]) + d[i + 1:])
    d, o = base(9, flags=0x0000)
    add("query", d)
    d, o = base(10, flags=0x0000)
    add("probe", d[:4] + struct.pack(">HHHH", 0, 0, 1, 0) + d[12:])
    http = labels("_http", "_tcp", "local")
    web_at = 12 + len(http) + 10
    d = header(0x8400, 0, 1, 0, 3) + record(http, T_PTR, labels("web", root=False) + pointer(12))
    d += record(pointer(web_at), T_TXT, txt("macaddress=" + odd_mac(11)))
    web_host = len(d) + 18
    d += record(pointer(web_at), T_SRV, struct.pack(">HHH", 0, 0, 80) + labels("web", root=False) + pointer(23))
    d += record(pointer(web_host), T_A, socket.inet_aton(ip))
    add("other", d)
    d, o = base(12, txt_strings=["path=/axis-media", "MacAddress=" + ":".join(odd_mac(12)[i:i + 2] for i in range(0, 12, 2))])
    add("colons", d, attrs(12))
    d, o = base(13, answers_only=True)
    add("answers", d, attrs(13))
    name14 = "AXIS ODD\r14 - " + odd_mac(14)
    d, o = reply(name14, odd_mac(14), ip, port=0x0A0A)
    add("crlf", d, attrs(14, name="AXIS ODD", model="AXIS ODD", port=2570))
    name15 = 'AXIS "Q&A" <15> - ' + odd_mac(15)
    d, o = reply(name15, odd_mac(15), ip)
    add("escape", d, attrs(15, name="AXIS &quot;Q&amp;A&quot; &lt;15&gt; - " + odd_mac(15),
                           model="AXIS &quot;Q&amp;A&quot; &lt;15&gt;"))
    d, o = base(16, txt_strings=["macaddress=nomac"])
    add("badmac", d)
    return out


def device_reply(pool, seed, i):
    ip = simlib.device_ip(pool, i)
    mac = simlib.device_mac(seed, i, sep="").upper()
    data, _ = reply("AXIS SIM-%d - %s" % (i, mac), mac, ip, host="sim%d" % i)
    return data


# ------------------------------------------------------------------ main

def main():
    p = simlib.new_parser(__doc__.split("\n\n")[0])
    simlib.add_common_args(p, port=PORT)
    p.add_argument("--odd-replies", nargs="?", const="all", default=None, metavar="LIST",
                   help="also send the odd datagrams (all, or a comma list of labels)")
    p.add_argument("--record-tx", action="store_true", help="record every datagram sent")
    args = p.parse_args()
    if not args.bind_ip:
        # One membership per adapter: the first device address's.
        args.bind_ip = simlib.parse_ip_pool(args.device_ips)[:1]
    args = simlib.finish_common_args(args)
    pool = args.device_pool
    first = simlib.device_ip(pool, 0)
    table = odd_replies(first)
    if args.odd_replies is None:
        odd = []
    elif args.odd_replies == "all":
        odd = list(table)
    else:
        odd = [s for s in args.odd_replies.split(",") if s]
        unknown = [s for s in odd if s not in table]
        if unknown:
            raise SystemExit("unknown odd replies %s (known: %s)" % (unknown, ", ".join(table)))

    stopper = simlib.Stopper()
    rec = simlib.Recorder(args.record)
    rx = simlib.open_multicast_receiver(GROUP, args.port, args.bind_ips)
    senders = {}
    for ip in dict.fromkeys(pool):
        s = simlib.udp_socket()
        s.bind((ip, 0))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ip))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
        senders[ip] = s
    worker = simlib.Worker(stopper)
    pacer = simlib.Pacer(args.pace_us, stopper)
    spread = simlib.Spread(args.spread_ms, stopper)

    def send(ip, data, label):
        simlib.send_all(senders[ip], data, (GROUP, args.port))
        if args.record_tx:
            rec.write(event="tx", t=time.time(), src=ip, device=label, len=len(data), hex=data.hex())
        pacer.pause()

    def answer():
        for label in odd:
            send(first, table[label][0], "odd:" + label)
        for i in spread.indices(args.count):
            send(simlib.device_ip(pool, i), device_reply(pool, args.seed, i), i)

    def on_datagram(sock, data, src, dst):
        kind = "query" if data == QUERY else "other"
        rec.datagram(data, src, dst=dst, sock_ip=sock.getsockname()[0], kind=kind)
        if kind == "query" and not args.silent:
            worker.submit(time.monotonic() + args.delay_ms / 1000.0, answer)

    simlib.touch_ready(args.ready)
    try:
        simlib.serve([rx], stopper, on_datagram)
    finally:
        stopper.stop()
        worker.join()
        rx.close()
        for s in senders.values():
            s.close()
        rec.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
