"""A LAN peer of the multicast tests (standard library only).

capture: records every IPv4 UDP packet to --port seen on --iface, in and out,
with the IP header's source, destination and time-to-live, as JSON lines:
  {"event":"rx","t":..,"src":IP,"dst":IP,"ttl":N,"sport":N,"dport":N,
   "len":N,"hex":"..","dir":"in"|"out"}

send: sends --data to --group:--port from --send-from (an address of this
namespace) --count times (0: until stopped), --interval-ms apart, with a
time-to-live of 1; records {"event":"tx","t":..,"n":N} at the end.
"""

import socket
import struct
import sys
import time

import simlib

ETH_P_IP = 0x0800
PACKET_OUTGOING = 4


def capture(args, recorder, stopper):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_IP))
    s.bind((args.iface, ETH_P_IP))
    s.settimeout(0.2)
    simlib.touch_ready(args.ready)
    while not stopper.stopped:
        try:
            frame, addr = s.recvfrom(65535)
        except socket.timeout:
            continue
        except OSError:
            continue
        ip = frame[14:]
        if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != socket.IPPROTO_UDP:
            continue
        ihl = (ip[0] & 0x0F) * 4
        if len(ip) < ihl + 8:
            continue
        sport, dport, ulen = struct.unpack("!HHH", ip[ihl:ihl + 6])
        if dport != args.port:
            continue
        payload = ip[ihl + 8:ihl + ulen]
        recorder.write(event="rx", t=time.time(), src=socket.inet_ntoa(ip[12:16]),
                       dst=socket.inet_ntoa(ip[16:20]), ttl=ip[8], sport=sport, dport=dport,
                       len=len(payload), hex=payload.hex(),
                       dir="out" if addr[2] == PACKET_OUTGOING else "in")


def send(args, recorder, stopper):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    s.bind((args.send_from, 0))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.send_from))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    simlib.touch_ready(args.ready)
    n = 0
    while not stopper.stopped and (args.count == 0 or n < args.count):
        simlib.send_all(s, args.data.encode(), (args.group, args.port))
        n += 1
        stopper.sleep(args.interval_ms / 1000.0)
    recorder.write(event="tx", t=time.time(), n=n)
    s.close()


def main():
    p = simlib.new_parser(__doc__)
    p.add_argument("mode", choices=["capture", "send"])
    p.add_argument("--iface", help="capture: the adapter to watch")
    p.add_argument("--port", type=int, default=5353)
    p.add_argument("--group", default="224.0.0.251")
    p.add_argument("--send-from", help="send: the address to send from")
    p.add_argument("--data", default="peer")
    p.add_argument("--count", type=int, default=1)
    p.add_argument("--interval-ms", type=float, default=0.0)
    p.add_argument("--record")
    p.add_argument("--ready")
    args = p.parse_args()
    stopper = simlib.Stopper()
    recorder = simlib.Recorder(args.record)
    try:
        if args.mode == "capture":
            capture(args, recorder, stopper)
        else:
            send(args, recorder, stopper)
    finally:
        recorder.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
