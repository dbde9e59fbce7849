#!/usr/bin/python3
"""ACTi UDP discovery responder playing many devices.

Listens on 0.0.0.0:6005 (broadcast permission, address reuse), so limited and
subnet broadcasts reach it as well as unicast. Every received datagram that is
exactly the 8-byte probe "80503736" gets one 268-byte reply per simulated
device, sent by unicast to the probe's source address and port. Device i has
its own address (from --device-ips, cycled), MAC and name; its reply leaves
from a socket bound to its address and port 6005 when that address exists in
this namespace.

Example (inside a LAN namespace of the test bed):
  /usr/bin/python3 tests/sim/acti_sim.py --device-ips 10.77.1.10-10.77.1.29 \\
      --count 20 --control /tmp/ctl.json --record /tmp/rec.jsonl --ready /tmp/ready

Reply layout: see TEXT_FIELDS and PORT_FIELDS below; text fields are 8-bit,
NUL-terminated when shorter than the field, the ports signed 16-bit
little-endian; every other byte is zero.

Control file (--control FILE, JSON, read again before each answer when it
changed; see simlib.Control): {"*": {...}, "0": {...}}. An entry holds:
  "<text field>": "text"  replaces the field (one byte per character, U+0000
                          to U+00FF; a longer text is cut to the field)
  "http_port": N, "video_port": N   the port values (-32768 to 65535, stored
                          as their low 16 bits)
  "fill": ["name", ...]   pads those text fields with '#' to their last byte
  "length": N             send the first N bytes, or pad with '!' up to N
  "raw": "hex..."         send these bytes instead of the reply
  "silent": true          the device does not answer

--odd-replies [LIST] adds, per probe and before the devices' replies, a fixed
set of odd datagrams (ODD_REPLIES; all of them, or the comma-separated
labels), each with a MAC of its own, sent from the first device's address.
"""

import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simlib  # noqa: E402

PORT = 6005
PROBE = b"80503736"
REPLY_SIZE = 268
FILL_CHAR = b"#"

# name -> (offset, size)
TEXT_FIELDS = {
    "text0": (0, 8),
    "name": (12, 24),
    "model": (36, 8),
    "ip": (44, 16),
    "text76": (76, 16),
    "mac": (92, 20),
    "fw": (128, 20),
    "text192": (192, 20),
}
PORT_FIELDS = {"http_port": 160, "video_port": 170}

DEFAULTS = {
    "text0": "ACTi",
    "model": "NVC-100",
    "text76": "255.255.255.0",
    "fw": "V1.2.03",
    "http_port": 80,
    "video_port": 6002,
}


def device_fields(pool, seed, i):
    ip = simlib.device_ip(pool, i)
    f = dict(DEFAULTS)
    f.update(name="ACTI-CAM-%d" % i, ip=ip, mac=simlib.device_mac(seed, i).upper(),
             text192=ip.rsplit(".", 1)[0] + ".254")
    return f


def build_reply(fields, fill=()):
    """fields: name -> text or port number -> 268-byte reply."""
    rec = bytearray(REPLY_SIZE)
    for name, off in PORT_FIELDS.items():
        if name in fields:
            struct.pack_into("<H", rec, off, int(fields[name]) & 0xFFFF)
    texts = {k: v for k, v in fields.items() if k not in PORT_FIELDS}
    simlib.put_texts(rec, TEXT_FIELDS, texts, fill, FILL_CHAR)
    return bytes(rec)


def reply_datagram(fields, entry):
    """The bytes a device sends, given its fields and its control entry."""
    return simlib.entry_reply(entry, lambda: build_reply(fields, simlib.fill_names(entry)))


def split_entry(entry):
    fields = {k: v for k, v in entry.items() if k in TEXT_FIELDS or k in PORT_FIELDS}
    modes = {k: v for k, v in entry.items() if k not in fields}
    unknown = set(modes) - {"fill", "length", "raw", "silent"}
    if unknown:
        print("acti_sim: unknown control keys %s" % sorted(unknown), file=sys.stderr, flush=True)
    return fields, modes


# --------------------------------------------------------------- odd replies

def odd_mac(k):
    return "02:4E:FF:FF:0A:%02X" % k


def odd_replies():
    """label -> (fields, control entry); one datagram per label and probe."""
    out = {}

    def add(label, name, entry=None, **fields):
        k = len(out) + 1
        f = dict(DEFAULTS)
        f.update(name=name, mac=odd_mac(k), ip="10.0.0.%d" % k, text192="10.0.0.254")
        f.update(fields)
        out[label] = (f, entry or {})

    # Sent first: the receive goes on after a datagram longer than its buffer.
    add("big9000", "odd-9000", {"length": 9000})
    add("len8", "odd-8", {"raw": b"ABCDEFGH".hex()})
    add("len267", "odd-267", {"length": 267})
    add("len269", "odd-269", {"length": 269})
    add("filled", "odd-filled", {"fill": list(TEXT_FIELDS)})
    add("blank", "odd blank")
    add("brace", "odd}brace")
    add("escape", 'odd"q&a<b>c', model="K&<>")
    add("crlf", "odd\r\nname", fw="1.0\n2", model="K\r1")
    add("high", "odd\xe9x", fw="2.0~1")
    # Port bytes that are line ends or all ones.
    add("ports0a", "odd-ports0a", http_port=0x0A0A, video_port=0x0D0A)
    add("portsff", "odd-portsff", http_port=-1, video_port=0x000A)
    add("nomac", "odd-nomac", mac="")
    add("blankmac", "odd-blankmac", mac=" 02:4E:FF:FF:0A:EE")
    return out


# --------------------------------------------------------------- main

def main():
    p = simlib.new_parser(__doc__.split("\n\n")[0])
    simlib.add_common_args(p, port=PORT)
    simlib.add_reply_args(p, odd_replies(), "datagrams")
    args = simlib.finish_reply_args(p.parse_args())
    sim = simlib.BroadcastSim(args, "acti_sim", odd_replies())
    pool = args.device_pool

    def device_datagram(i):
        fields, modes = split_entry(sim.control.entry(i))
        f = device_fields(pool, args.seed, i)
        f.update(fields)
        return reply_datagram(f, modes)

    def answer(src):
        if sim.send_odd(reply_datagram, src):
            sim.send_devices(args.count, device_datagram, src)

    def on_datagram(sock, data, src, dst):
        kind = "probe" if data == PROBE else "other"
        sim.rec.datagram(data, src, dst=dst, sock_ip=sock.getsockname()[0], kind=kind)
        if kind == "probe" and not args.silent:
            sim.worker.submit(time.monotonic() + args.delay_ms / 1000.0, answer, src)

    sim.run(on_datagram)
    return 0


if __name__ == "__main__":
    sys.exit(main())
