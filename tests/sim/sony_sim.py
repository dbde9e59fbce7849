#!/usr/bin/python3
"""Sony UDP discovery responder playing many devices.

Listens on 0.0.0.0:2380 (broadcast permission, address reuse), so limited and
subnet broadcasts reach it as well as unicast. Every received datagram that is
exactly the 14-byte enquiry 02 "ENQ:allinfo" FF 03 gets one reply per
simulated device, sent by unicast to the enquiry's source address and port.
A reply is STX (0x02), then "KEY:VALUE" fields each followed by 0xFF, then
ETX (0x03). Device i has its own address (from --device-ips, cycled), MAC and
serial number; its reply leaves from a socket bound to its address and port
2380 when that address exists in this namespace.

Example (inside a LAN namespace of the test bed):
  /usr/bin/python3 tests/sim/sony_sim.py --device-ips 10.77.1.10-10.77.1.29 \\
      --count 20 --control /tmp/ctl.json --record /tmp/rec.jsonl --ready /tmp/ready

Fields of device i, in this order: MAC (lower case, "-" between the bytes),
MODEL, SERIAL, IPADR, NETMASK, GATEWAY, WEBPORT, SOFTVERSION (DEFAULTS).

Control file (--control FILE, JSON, read again before each answer when it
changed; see simlib.Control): {"*": {...}, "0": {...}}. An entry holds:
  "KEY": "value"        sets that field (an upper-case key; a new key is
                        appended), one byte per character U+0000 to U+00FF
  "omit": ["KEY", ...]  leaves those fields out
  "repeat": {"KEY": "value"}  appends a second field with that key
  "cr_key": ["KEY", ...]      writes a CR between the key and its ":"
  "nul_after": "KEY"    a NUL byte follows that field's 0xFF
  "no_etx": true        the reply ends after the last field's 0xFF
  "length": N           send the first N bytes, or pad with '!' up to N
  "raw": "hex..."       send these bytes instead of the reply
  "silent": true        the device does not answer

--odd-replies [LIST] adds, per probe and before the devices' replies, a fixed
set of odd datagrams (ODD_REPLIES; all of them, or the comma-separated
labels), each with a MAC of its own, sent from the first device's address.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simlib  # noqa: E402

PORT = 2380
PROBE = b"\x02ENQ:allinfo\xff\x03"
STX = b"\x02"
ETX = b"\x03"
SEPARATOR = b"\xff"
MODES = {"omit", "repeat", "cr_key", "nul_after", "no_etx", "length", "raw", "silent"}

DEFAULTS = [
    ("MAC", None),
    ("MODEL", "SNV-100"),
    ("SERIAL", None),
    ("IPADR", None),
    ("NETMASK", "255.255.255.0"),
    ("GATEWAY", None),
    ("WEBPORT", "80"),
    ("SOFTVERSION", "1.82"),
]


def device_fields(pool, seed, i):
    """-> list of (key, value) in reply order."""
    ip = simlib.device_ip(pool, i)
    values = {"MAC": simlib.device_mac(seed, i, sep="-"), "SERIAL": "%07d" % (1000000 + i), "IPADR": ip,
              "GATEWAY": ip.rsplit(".", 1)[0] + ".254"}
    return [(k, values.get(k, v)) for k, v in DEFAULTS]


def build_reply(fields, entry):
    """fields: list of (key, value); entry: the control modes."""
    omit = set(entry.get("omit", ()))
    cr_key = set(entry.get("cr_key", ()))
    nul_after = entry.get("nul_after")
    pairs = [(k, v) for k, v in fields if k not in omit]
    pairs += list((entry.get("repeat") or {}).items())
    out = bytearray(STX)
    for k, v in pairs:
        out += simlib.latin1(k) + (b"\r" if k in cr_key else b"") + b":" + simlib.latin1(v) + SEPARATOR
        if k == nul_after:
            out += b"\x00"
    if not entry.get("no_etx"):
        out += ETX
    return bytes(out)


def reply_datagram(fields, entry):
    """The bytes a device sends, given its fields and its control entry."""
    return simlib.entry_reply(entry, lambda: build_reply(fields, entry))


def apply_entry(fields, entry):
    """-> (fields with the entry's values, the entry's modes)."""
    out = list(fields)
    for k, v in entry.items():
        if k in MODES:
            continue
        if k != k.upper():
            print("sony_sim: unknown control key %r" % k, file=sys.stderr, flush=True)
            continue
        for n, (key, _old) in enumerate(out):
            if key == k:
                out[n] = (k, v)
                break
        else:
            out.append((k, v))
    return out, {k: v for k, v in entry.items() if k in MODES}


# --------------------------------------------------------------- odd replies

def odd_mac(k):
    return "02-4e-ff-ff-0b-%02x" % k


def odd_replies():
    """label -> (fields, control entry); one datagram per label and probe."""
    out = {}

    def add(label, model, entry=None, **values):
        k = len(out) + 1
        fields = [("MAC", odd_mac(k)), ("MODEL", model), ("SERIAL", "99%05d" % k), ("IPADR", "10.0.0.%d" % k),
                  ("WEBPORT", "80"), ("SOFTVERSION", "1.82")]
        fields, _ = apply_entry(fields, values)
        out[label] = (fields, entry or {})

    # Sent first: the receive goes on after a datagram longer than its buffer.
    add("big9000", "odd-9000", {"repeat": {"PAD": "p" * 9000}})
    add("empty", "odd-empty", {"raw": "02"})
    add("stxnul", "odd-stxnul", {"raw": "0200" + b"MAC:02-4e-ff-ff-0b-ee\xff".hex()})
    add("len14", "odd-14", {"length": 14})
    add("noserial", "odd-noserial", {"omit": ["SERIAL"]})
    add("repeat", "odd-first", {"repeat": {"MODEL": "odd-second", "IPADR": "10.0.0.250"}})
    add("crkey", "odd-crkey", {"cr_key": ["MODEL", "IPADR"]})
    add("nul", "odd-nul", {"nul_after": "IPADR"})
    add("noetx", "odd-noetx", {"no_etx": True})
    add("blank", "odd blank}x")
    add("crlf", "odd\r\nname", SOFTVERSION="1.0\n2")
    add("escape", 'odd"q&a<b>c')
    add("upper", "odd-upper", MAC="02-4E-FF-FF-0B-0D")
    add("webport", "odd-webport", WEBPORT="65616")
    add("badport", "odd-badport", WEBPORT=" -1x")
    add("longmodel", "m" * 200, SERIAL="s" * 40, SOFTVERSION="f" * 30)
    add("longfield", "odd-longfield", NOTE="n" * 300)
    add("nomac", "odd-nomac", MAC="")
    return out


# --------------------------------------------------------------- main

def main():
    p = simlib.new_parser(__doc__.split("\n\n")[0])
    simlib.add_common_args(p, port=PORT)
    simlib.add_reply_args(p, odd_replies(), "datagrams")
    args = simlib.finish_reply_args(p.parse_args())
    sim = simlib.BroadcastSim(args, "sony_sim", odd_replies())
    pool = args.device_pool

    def device_datagram(i):
        return reply_datagram(*apply_entry(device_fields(pool, args.seed, i), sim.control.entry(i)))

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
