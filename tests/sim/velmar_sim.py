#!/usr/bin/python3
"""Velmar UDP discovery responder playing many devices.

Listens on 0.0.0.0:20000 (broadcast permission, address reuse), so limited
and subnet broadcasts reach it as well as unicast. Every received record whose
command (little-endian uint32 at offset 0) is 1000 gets one 576-byte reply
record (command 1001) per simulated device, sent by unicast to the probe's
source address and port 20001 (--reply-port), or with --reply-broadcast to
255.255.255.255:20001. Device i has its own address (from --device-ips,
cycled), MAC, name and link-local address; its reply leaves from a socket
bound to its address and port 20000 when that address exists in this
namespace.

Example (inside a LAN namespace of the test bed):
  /usr/bin/python3 tests/sim/velmar_sim.py --device-ips 10.77.1.10-10.77.1.29 \\
      --count 20 --control /tmp/ctl.json --record /tmp/rec.jsonl --ready /tmp/ready

Record layout (text fields are 8-bit, NUL-terminated when shorter than the
field): see FIELDS below.

Control file (--control FILE, JSON, read again before each answer when its
inode, size or mtime changed; a missing file means no overrides, an unreadable
one keeps the previous contents):
  {"*": {...}, "0": {...}, "7": {...}}
"*" applies to every device, a decimal index to that device (after "*").
An entry holds field values and modes:
  "<field>": "text"   replaces the field (one byte per character, U+0000 to
                      U+00FF; a longer text is cut to the field, without NUL)
  "fill": ["name", ...]  pads those fields with '#' to their last byte
  "command": 1005     command value of the reply instead of 1001
  "length": N         send the first N bytes, or pad with '!' up to N
  "raw": "hex..."     send these bytes instead of the record
  "silent": true      the device does not answer
The source address of a reply stays the device's pool address whatever its
ip field says.

--odd-replies [LIST] adds, per probe and after the devices' replies, a fixed
set of odd records (ODD_REPLIES; all of them, or the comma-separated labels),
each with a MAC of its own, sent from the first device's address.
"""

import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simlib  # noqa: E402

DEVICE_PORT = 20000
HOST_PORT = 20001
RECORD_SIZE = 576
CMD_PROBE = 1000
CMD_REPLY = 1001
CMD_ASSIGN_IP = 1004
FILL_CHAR = b"#"
PAD_CHAR = b"!"

# name -> (offset, size); the command is the uint32 at offset 0.
FIELDS = {
    "name": (4, 128),
    "mac": (132, 20),
    "ip": (152, 32),
    "http_port": (184, 8),
    "rtsp_port": (192, 48),
    "fw": (240, 64),
    "reserved": (304, 64),
    "assign_ip": (368, 32),
    "ssl": (400, 8),
    "https_port": (408, 8),
    "model": (416, 32),
    "customer_model": (448, 32),
    "cam_name": (480, 64),
    "linklocal_ip": (544, 32),
}
REPLY_FIELDS = ("name", "mac", "ip", "http_port", "rtsp_port", "fw", "ssl", "https_port",
                "model", "customer_model", "cam_name", "linklocal_ip")

DEFAULTS = {
    "http_port": "80",
    "rtsp_port": "554",
    "fw": "2.1.0",
    "ssl": "0",
    "https_port": "443",
    "model": "VLC-2100",
    "customer_model": "",
}


def device_mac(seed, i):
    """00:1C:63:xx:xx:xx, distinct for each i below 2**23 (top bit of the
    last three bytes clear; odd replies use it set)."""
    base = int.from_bytes(simlib._digest(seed)[:3], "big")
    n = (base + i) & 0x7FFFFF
    return "00:1C:63:%02X:%02X:%02X" % (n >> 16, (n >> 8) & 0xFF, n & 0xFF)


def device_fields(pool, seed, i):
    f = dict(DEFAULTS)
    f.update(name="NVR-CAM-%d" % i, mac=device_mac(seed, i), ip=simlib.device_ip(pool, i),
             cam_name="cam%d" % i,
             linklocal_ip="169.254.%d.%d" % (i // 250 % 254 + 1, i % 250 + 1))
    return f


def build_record(fields, command=CMD_REPLY, fill=()):
    """fields: name -> text (str or bytes) -> 576-byte record."""
    rec = bytearray(RECORD_SIZE)
    struct.pack_into("<I", rec, 0, command & 0xFFFFFFFF)
    simlib.put_texts(rec, FIELDS, fields, fill, FILL_CHAR)
    return bytes(rec)


def reply_datagram(fields, entry):
    """The bytes a device sends, given its fields and its control entry."""
    return simlib.entry_reply(
        entry, lambda: build_record(fields, int(entry.get("command", CMD_REPLY)), simlib.fill_names(entry)),
        PAD_CHAR)


# --------------------------------------------------------------- odd replies

def _odd_mac(k):
    return "00:1C:63:FF:0D:%02X" % k


def _odd(k, name, **kw):
    f = dict(DEFAULTS)
    f.update(name=name, mac=_odd_mac(k), ip="10.0.0.%d" % k, cam_name="odd%d" % k,
             linklocal_ip="169.254.250.%d" % k)
    f.update(kw.pop("fields", {}))
    return f, kw


def odd_replies():
    """label -> (fields, control entry); one record per label and probe."""
    out = {}
    k = 1
    # A 600-byte record whose last record byte is not NUL: a reader keeps 576.
    out["len600"] = _odd(k, "odd-600", fill=["linklocal_ip"], length=600)
    k += 1
    # The first 100 bytes of a record whose name runs past byte 99.
    out["len100"] = _odd(k, "odd-100", fill=["name"], length=100)
    for cmd in (1005, 1007, 1009, 1011, 1013):
        k += 1
        out["cmd%d" % cmd] = _odd(k, "odd-cmd-%d" % cmd, command=cmd)
    k += 1
    out["blank"] = _odd(k, "odd blank", fields={"cam_name": "cam with blank}"})
    k += 1
    out["brace"] = _odd(k, "odd}brace")
    k += 1
    out["escape"] = _odd(k, 'odd"q&a<b>c', fields={"cam_name": 'c"&<>'})
    k += 1
    out["trim"] = _odd(k, "odd-trim", fields={
        "model": "VLC~2100", "fw": "2.1.0\x7f9", "http_port": "80\xe9",
        "cam_name": "line1\r\nline2", "linklocal_ip": "169.254.9.9\xe9",
        "ssl": "0 1", "rtsp_port": "5 54"})
    k += 1
    out["filled"] = _odd(k, "odd-filled", fill=list(REPLY_FIELDS))
    return out


# --------------------------------------------------------------- control file

def split_entry(entry):
    fields = {k: v for k, v in entry.items() if k in FIELDS}
    modes = {k: v for k, v in entry.items() if k not in FIELDS}
    unknown = set(modes) - {"fill", "command", "length", "raw", "silent"}
    if unknown:
        print("velmar_sim: unknown control keys %s" % sorted(unknown), file=sys.stderr, flush=True)
    return fields, modes


# --------------------------------------------------------------- main

def kind_of(data):
    if len(data) < 4:
        return "other", None
    cmd = struct.unpack_from("<I", data, 0)[0]
    return {CMD_PROBE: "probe", CMD_ASSIGN_IP: "assign_ip"}.get(cmd, "command"), cmd


def main():
    p = simlib.new_parser(__doc__.split("\n\n")[0])
    simlib.add_common_args(p, port=DEVICE_PORT)
    for action in p._actions:
        if action.dest == "bind_ip":
            action.help = ("default device pool (the receiver is always on the wildcard "
                           "address); repeatable, or a comma list")
    p.add_argument("--reply-port", type=int, default=HOST_PORT,
                   help="destination port of the replies (default %(default)s)")
    p.add_argument("--reply-broadcast", action="store_true",
                   help="send replies to 255.255.255.255 instead of the probe's source")
    simlib.add_reply_args(p, odd_replies(), "records")
    args = simlib.finish_reply_args(p.parse_args())
    sim = simlib.BroadcastSim(args, "velmar_sim", odd_replies())
    pool = args.device_pool

    def device_datagram(i):
        fields, modes = split_entry(sim.control.entry(i))
        f = device_fields(pool, args.seed, i)
        f.update(fields)
        return reply_datagram(f, modes)

    def answer(src):
        dest = ("255.255.255.255" if args.reply_broadcast else src[0], args.reply_port)
        if sim.send_devices(args.count, device_datagram, dest):
            sim.send_odd(reply_datagram, dest)

    def on_datagram(sock, data, src, dst):
        kind, cmd = kind_of(data)
        sim.rec.datagram(data, src, dst=dst, sock_ip=sock.getsockname()[0], kind=kind, command=cmd)
        if kind == "probe" and not args.silent:
            sim.worker.submit(time.monotonic() + args.delay_ms / 1000.0, answer, src)

    sim.run(on_datagram)
    return 0


if __name__ == "__main__":
    sys.exit(main())
